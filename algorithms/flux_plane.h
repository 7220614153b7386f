// Flux-plane integration: the methane mass flow through one vertical plane
// standing on a chord across a plume, from column readings and one wind
// vector. Also PlumeError, the error of this module and of the plume flow
// rate. Pure: no I/O, no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/dbscan.h"
#include "core/geometry.h"
#include "core/model.h"
#include "core/result.h"

namespace qv::algo {

// Limits on the work a plume run may be asked for: beyond them a run would
// not finish in any useful time, so the parameters are refused.
inline constexpr uint32_t kMaxFluxPlanes = 100000;
inline constexpr uint64_t kMaxBinsPerChord = 10000000;

class PlumeError {
 public:
  enum class Kind : uint8_t {
    NoSensorPoints,
    TooFewVertices,
    WindTooWeak,
    ZeroDownwindExtent,
    // Every vertex of the ring on one line: the shape encloses nothing.
    ZeroArea,
    // A bin width that is not a positive finite number, or so small that a
    // chord would need more than kMaxBinsPerChord bins.
    InvalidBinWidth,
    // More planes than kMaxFluxPlanes.
    TooManyPlanes,
  };

  static PlumeError no_sensor_points();
  static PlumeError too_few_vertices(uint64_t count);
  static PlumeError wind_too_weak(double speed_ms, double threshold_ms);
  static PlumeError zero_downwind_extent();
  static PlumeError zero_area();
  static PlumeError invalid_bin_width(double bin_width_m);
  static PlumeError too_many_planes(uint32_t n_planes);

  Kind kind() const { return kind_; }
  uint64_t count() const { return count_; }   // TooFewVertices, TooManyPlanes
  double speed_ms() const { return a_; }      // WindTooWeak
  double threshold_ms() const { return b_; }  // WindTooWeak
  double bin_width_m() const { return a_; }   // InvalidBinWidth

  std::string message() const;

 private:
  explicit PlumeError(Kind k) : kind_(k) {}

  Kind kind_;
  uint64_t count_ = 0;
  double a_ = 0;
  double b_ = 0;
};

}  // namespace qv::algo

namespace qv::algo::flux_plane {

// All arguments of run(). points and vertices are views: the caller keeps
// them alive for the call.
struct FluxPlaneParams {
  std::span<const SensorPoint> points;  // lat, lon and value are read
  std::span<const XY> vertices;         // the chord, (lon, lat) degrees, >= 2 vertices
  double wind_direction_deg = 0;        // wind comes from, clockwise from north
  double wind_speed_ms = 0;
  double buffer_m = 0;             // a bin takes the nearest reading within this distance
  double bin_width_m = 0;          // bin width along the chord, m
  double background_quantile = 0;  // 0..1, nearest rank
  double min_wind_speed_ms = 0;
  double min_mean_angle_deg = 0;
  uint32_t min_samples = 0;  // bins with a reading a non-rejected plane needs
};

enum class PlaneQuality : uint8_t { Good = 0, Marginal = 1, Rejected = 2 };

struct FluxPlaneResult {
  double q_kg_per_hour = 0;
  double chord_length_m = 0;
  double mean_angle_deg = 0;  // 0 = wind along the chord, 90 = across it
  double background_ppm_m = 0;
  double wind_speed_ms = 0;
  double wind_direction_deg = 0;
  uint32_t n_samples = 0;  // bins, over all segments, that found a reading
  PlaneQuality quality = PlaneQuality::Rejected;
  friend bool operator==(const FluxPlaneResult&, const FluxPlaneResult&) = default;
};

// One straight piece of the chord in the local plane.
struct Segment {
  XY start;      // m
  XY direction;  // unit vector
  double length_m = 0;
  double normal_fraction = 0;  // share of the wind crossing the segment, 0..1
};

// The flat projection shared with the plume flow rate: origin at the mean
// latitude and longitude of all the points (with or without a value), one
// metre = 8.98311174991017e-6 degrees, east scaled by cos(mean latitude).
// Longitudes are unwrapped (around the first point's for the mean, around
// the mean for a projection), so a survey across the antimeridian is one
// piece.
struct LocalFrame {
  double mean_lat = 0;
  double mean_lon = 0;  // unwrapped: may lie outside [-180, 180]
  double cos_lat = 1;

  static LocalFrame of(std::span<const SensorPoint> points);
  XY to_local(double lon, double lat) const;
  // Back to (lon, lat) degrees, the longitude in [-180, 180].
  XY to_degrees(XY local) const;
};

// The nearest-rank background quantile of the finite values (0 when none).
double compute_background(std::span<const SensorPoint> points, double background_quantile);

// The work of run() that depends only on the readings, buffer_m and
// background_quantile: the frame, the background, the background-subtracted
// samples and a grid over them for the nearest-reading search. A plume run
// prepares it once and integrates every chord against it.
class Readings {
 public:
  static Readings prepare(std::span<const SensorPoint> points, double background_quantile,
                          double buffer_m);

  const LocalFrame& frame() const { return frame_; }
  double background() const { return background_; }
  // Whether this was prepared for these points and parameters.
  bool fits(const FluxPlaneParams& params) const;
  // Enhancement of the nearest sample within buffer_m of p (the later in
  // input order on a tie); absent when there is none.
  std::optional<double> nearest_enhancement(XY p) const;

 private:
  struct Sample {
    XY pos;
    double enhancement = 0;
  };

  std::span<const SensorPoint> points_;
  LocalFrame frame_;
  double background_quantile_ = 0;
  double buffer_m_ = 0;
  double buffer_sq_ = 0;
  double background_ = 0;
  std::vector<Sample> samples_;  // input order
  // Grid over the finite samples, cell side buffer_m; absent when the
  // buffer is too small or too large for it to stay exact.
  std::optional<dbscan::CellGrid> grid_;
  std::vector<uint32_t> grid_sample_;  // grid point -> index in samples_
  XY lo_{};
  XY hi_{};
};

// Flow through the plane over params.vertices. Fails with NoSensorPoints,
// TooFewVertices, WindTooWeak (speed below the threshold; equal passes) or
// InvalidBinWidth, in that order.
Result<FluxPlaneResult, PlumeError> run(const FluxPlaneParams& params);

// As run(params), reusing readings when they were prepared for params.
Result<FluxPlaneResult, PlumeError> run(const FluxPlaneParams& params, const Readings& readings);

}  // namespace qv::algo::flux_plane
