// Track segmentation of a Sensor layer: the survey lines of each source file
// found on their own (retried with coarser decimation when too few points
// fall into a pattern), ids renumbered across the layer, and every point of
// a pattern copied into a new Sensor layer with its ids in the extras.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algorithms/track_segmentation.h"
#include "app/commands/analysis.h"
#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/handle.h"
#include "app/spine/progress.h"
#include "app/spine/state.h"
#include "core/model.h"

namespace qv::storage {
class IngestSink;
}

namespace qv::app::commands {

// "overrides" of algo_track_segmentation (optional as a whole): each present
// member replaces the built-in value of the same meaning. An object
// (unknown keys ignored, null absent) or an array of exactly eight values
// in this order; minPatternScanLines must be a JSON integer in 0..2^32-1.
struct TrackSegmentationOverrides {
  std::optional<double> heading_min_deviation_deg;
  std::optional<double> heading_max_deviation_deg;
  std::optional<double> phase_min_deviation_m;
  std::optional<double> phase_max_deviation_m;
  std::optional<double> offset_max_overlap_m;
  std::optional<double> scan_line_gap_fill_tolerance;
  std::optional<uint32_t> min_pattern_scan_lines;
  std::optional<double> decimation_step_m;
  friend bool operator==(const TrackSegmentationOverrides&,
                         const TrackSegmentationOverrides&) = default;

  static Result<TrackSegmentationOverrides, std::string> decode(const nlohmann::json& v);
};

// kDefaultTrackSegmentationParams with the present overrides applied.
algo::TrackSegmentationParams track_segmentation_params(
    const std::optional<TrackSegmentationOverrides>& overrides);

struct TrackSegmentationArgs {
  LayerId source_layer_id;
  std::optional<std::string> output_layer_name;  // absent or blank: "{source}_tracks"
  std::optional<TrackSegmentationOverrides> overrides;
  // false: each file is classified once at the given step, without the
  // coarser retries (the agent tool's single pass).
  bool retry_coarser = true;
};

// The reply {outputLayerId, outputLayerName, rowCount, patternCount,
// scanLineCount, unclassifiedCount, fileCount}.
struct TrackSegmentationResult {
  std::string output_layer_name;
  LayerId output_layer_id;
  uint32_t row_count = 0;           // source rows with a pattern id, written
  uint32_t pattern_count = 0;       // pattern ids handed out over all files
  uint32_t scan_line_count = 0;     // scan-line ids handed out over all files
  uint32_t unclassified_count = 0;  // source rows without a pattern id
  uint32_t file_count = 0;

  void append_json(std::string& out) const;
};

// The retries of a file whose first run (at step_m) classified less than
// 80 % of its n points: classify(2 step_m), adopted only when it
// classifies strictly more; then, unless 80 % is reached, classify(4
// step_m) likewise. No retry for a step that is not above 0.
struct DecimationEscalation {
  std::vector<algo::PointAssignment> best;
  double step_used_m = 0;
};
DecimationEscalation escalate_decimation(
    size_t n, double step_m, std::vector<algo::PointAssignment> first,
    const std::function<std::vector<algo::PointAssignment>(double)>& classify);

// The source extras (kept only when they are a JSON object) with patternId,
// scanLineId and segmentId set (null when absent), compact, keys in
// ascending byte order.
std::string merge_assignment_into_extras(const std::optional<std::string>& extras_json,
                                         const algo::PointAssignment& assignment);
// The same appended to out.
void merge_assignment_into_extras(const std::optional<std::string>& extras_json,
                                  const algo::PointAssignment& assignment, std::string& out);

class ExtrasStream;

// Writes every row whose assignment has a pattern id (the two sequences in
// step, up to the shorter), with the extras extras gives for it in the
// same order, the ids merged in (tracked_extras). Cancelled when the token
// is given and set; tells progress, when given, in rows written every
// ExtrasStream batch.
AppStatus push_tracked_rows(storage::IngestSink& sink, std::span<const SensorPoint> rows,
                            std::span<const algo::PointAssignment> assignments,
                            ExtrasStream& extras, const CancelToken* cancel = nullptr,
                            WriteProgress* progress = nullptr);

// The overrides segmentation cannot compute with: Internal "track
// segmentation: `decimationStepM` must be a finite number, 0 or more (got
// {})". The body checks them before any read; the agent tools check them
// first to answer them as bad arguments.
AppStatus check_track_segmentation_overrides(
    const std::optional<TrackSegmentationOverrides>& overrides);

// In the long-write turn from its start: reads the layer's rows by file on
// a snapshot, segments each file with no lock held and writes the rows
// that fell into a pattern as a new Sensor layer into the project it read. With an application
// handle the run is a job of its own, opened once the source is checked and before its rows are
// read (files and rows as its files record them): progress in rows segmented, then in rows
// written out of those to write; the cancel token tested before each file and while the rows are
// written. Without one it emits nothing and cannot be cancelled. Refuses a non-finite or negative
// decimationStepM before any read.
AppResult<TrackSegmentationResult> run_track_segmentation_impl(AppHandle* app, AppState& state,
                                                               const TrackSegmentationArgs& args);

void register_track_segmentation_command(Dispatcher& d);

}  // namespace qv::app::commands
