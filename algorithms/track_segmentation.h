// Track segmentation: recognises the lawnmower survey lines of one drone
// flight and labels every sensor point with its pattern, scan line and
// segment, or leaves it unlabelled (transit legs, turns, hover, noise).
//
// Stages: local projection into metres, decimation, the classifier's main
// pass (candidate patterns built step by step) and build_result (ranking,
// gap filling, labels). Pure computation on the caller's thread; the work
// grows with steps x candidate patterns, so decimation keeps steps down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/geometry.h"
#include "core/model.h"

namespace qv::algo {

// The eight tunables. The record has no defaults of its own: callers fill
// it, normally from kDefaultTrackSegmentationParams plus per-run overrides.
struct TrackSegmentationParams {
  double heading_min_deviation_deg = 0;  // lower bound of the heading spread, degrees
  double heading_max_deviation_deg = 0;  // upper bound of the heading spread, degrees
  double phase_min_deviation_m = 0;      // cross-track spread bounds until the first turn, m
  double phase_max_deviation_m = 0;
  double offset_max_overlap_m = 0;          // how far a step may start behind the previous one, m
  double scan_line_gap_fill_tolerance = 0;  // factor on the straight distance across a gap
  double decimation_step_m = 0;             // minimum spacing of kept points; <= 0 keeps all
  uint32_t min_pattern_scan_lines = 0;      // fewest scan lines of a reported pattern
  friend bool operator==(const TrackSegmentationParams&, const TrackSegmentationParams&) = default;
};

inline constexpr TrackSegmentationParams kDefaultTrackSegmentationParams{2.0, 4.0, 1.0, 2.0,
                                                                         2.0, 1.1, 1.0, 4};

// Running weighted mean whose tolerance adapts to the spread of what it
// accepted, clamped to [min_deviation, max_deviation] and scaled by
// sigma_factor. A rejection leaves the tracker unchanged.
struct DeviationTracker {
  std::optional<double> min_deviation;
  std::optional<double> max_deviation;
  double mean = 0;
  double reference = 0;  // the mean may not drift further than the tolerance from this
  double weight = 0;     // sum of the accepted weights
  double m2 = 0;         // weighted sum of squared deviations
  double sigma_factor = 2.0;

  // Offers sample x with weight w; true when accepted (and recorded).
  bool accept(double x, double w);
};

// A run of consecutive steps of one scan line; step indices inclusive.
struct Segment {
  size_t start = 0;
  size_t end = 0;
  double length = 0;  // m
  friend bool operator==(const Segment&, const Segment&) = default;
};

// One pass of a pattern.
struct ScanLine {
  std::optional<size_t> first_point;  // first and latest step added
  std::optional<size_t> last_point;
  std::optional<double> mean_offset;  // unweighted mean cross-track offset of its steps, m
  std::vector<Segment> segments;      // in the order they were started
  double length = 0;                  // m, including gap fills
  uint32_t point_count = 0;           // steps added
};

// One candidate lawnmower pattern.
struct Pattern {
  // Signed cross-track spacing of neighbouring scan lines, m (positive when
  // the next line lies right of the first, looking along the heading).
  // Unset while the pattern has one scan line.
  std::optional<double> period;
  DeviationTracker heading;          // step headings, radians counterclockwise from east
  DeviationTracker phase;            // cross-track residual of the current scan line, m
  std::vector<ScanLine> scan_lines;  // the last one is the current scan line
  uint64_t id = 0;
  TrackSegmentationParams params;  // copy; degrees, not radians
  size_t first_point = 0;          // first and latest step added
  size_t last_point = 0;
  double length = 0;      // sum of all step lengths, m
  XY origin;              // cross- and along-track positions are measured from here
  double last_along = 0;  // along-track end of the latest step of the current line
  bool selected = false;
  bool dissolved = false;
};

// One segment of a dissolved pattern, available to later gap fills.
struct DestructedSegment {
  bool claimed = false;
  size_t owner = 0;  // position of the kept pattern whose fill dissolved or claimed it
  size_t start = 0;
  size_t end = 0;
  double length = 0;
  friend bool operator==(const DestructedSegment&, const DestructedSegment&) = default;
};

// The label of one point: all three ids set, or none.
struct PointAssignment {
  std::optional<uint32_t> pattern_id;
  std::optional<uint32_t> scan_line_id;
  std::optional<uint32_t> segment_id;
  friend bool operator==(const PointAssignment&, const PointAssignment&) = default;
};

struct TrackSegmentationResult {
  std::vector<PointAssignment> assignments;  // one per point, in point order
  uint32_t pattern_count = 0;                // kept patterns
  uint32_t scan_line_count = 0;              // scan lines of the kept patterns
  uint32_t unclassified_count = 0;           // assignments without a pattern
};

// The state of one segmentation: created with the decimated points, filled
// by one process_with_progress, consumed by one build_result.
class Classifier {
 public:
  // Receives the number of steps processed so far.
  using Progress = std::function<void(uint64_t)>;

  Classifier(std::vector<XY> points, const TrackSegmentationParams& params);

  // The main pass: offers every step to the candidate patterns in order.
  // Calls progress(0) first, then at most 511 times during the loop, then
  // progress(n - 1). No cancellation inside.
  void process_with_progress(const Progress& progress);

  // Offers step i (point i to point i + 1; requires i + 1 < points().size())
  // of heading angle (radians in [0, 2pi]) and finite, non-zero length len
  // to the patterns, or founds a new pattern with it.
  void process_vector(size_t i, double angle, double len);

  // Ranks and selects patterns, fills gaps, and labels the n decimated
  // points. Call once, after process_with_progress.
  TrackSegmentationResult build_result(size_t n);

  // The candidate patterns in list order (the order of the latest sort).
  size_t pattern_count() const { return order_.size(); }
  const Pattern& pattern(size_t position) const { return store_[order_[position]]; }
  const std::vector<DestructedSegment>& destructed() const { return destructed_; }
  const std::vector<XY>& points() const { return points_; }
  uint64_t next_pattern_id() const { return next_pattern_id_; }

 private:
  struct Found {
    size_t position;
    Segment segment;
  };

  Pattern& at(size_t position) { return store_[order_[position]]; }
  void restore_order();
  bool offer(Pattern& p, size_t i, double angle, double len, XY mid);
  void add_step(Pattern& p, size_t i, double len, double offset);
  void new_pattern(size_t i, double angle, double len, XY mid);
  void fill_gaps(size_t h);
  void fill_gap(size_t h, size_t c, size_t t, std::vector<Segment>& out, double& line_length);
  std::optional<Found> find_pattern_segment(size_t start) const;
  std::optional<size_t> find_destructed(size_t start) const;

  // Patterns live in store_ (index = id); order_ holds the list order.
  std::vector<Pattern> store_;
  std::vector<size_t> order_;
  // Position in order_ of the one pattern changed since the last sort;
  // every other entry is still in pattern order.
  std::optional<size_t> unsorted_;
  std::vector<DestructedSegment> destructed_;
  // Gap-fill lookups by segment start, so that a fill need not scan every
  // pattern: the positions of the patterns holding a segment that starts
  // there (ascending), and the destructed entries that start there.
  std::unordered_map<size_t, std::vector<size_t>> patterns_by_start_;
  std::unordered_map<size_t, std::vector<size_t>> destructed_by_start_;
  std::vector<XY> points_;
  TrackSegmentationParams params_;
  uint64_t next_pattern_id_ = 0;
};

namespace track_segmentation {

// Projects positions about their mean into metres (x east, y north).
std::vector<XY> project_local(std::span<const SensorPoint> points);

// Indices of the points kept so that consecutive kept points are at least
// step_m apart; the first and the last point are always kept. step_m <= 0
// (or NaN) keeps every point.
std::vector<size_t> decimate(std::span<const XY> points, double step_m);

// All stages for one flight: one assignment per input point. Points removed
// by decimation take the label of the nearest kept point before them.
TrackSegmentationResult run(std::span<const SensorPoint> points,
                            const TrackSegmentationParams& params);

}  // namespace track_segmentation
}  // namespace qv::algo
