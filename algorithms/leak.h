// Leak detection: turns the readings of one survey into a short list of
// suspected leak locations. Threshold, DBSCAN clustering, wind-position
// weighting, weighted centroid, secondary-cloud removal and sector clip, in
// that order. Pure: no I/O, no state, no failure (degenerate input gives an
// empty list). The sums behind a centroid are scaled, so readings near the
// largest double cannot overflow them and put a leak at infinity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/geometry.h"
#include "core/model.h"

namespace qv::algo::leak {

// The argument of run(). The spans are views: the caller keeps the points,
// samples and polygons alive for the call. An empty wind or sector span
// means "none".
struct LeakDetectionInput {
  std::span<const SensorPoint> points;    // lat, lon, ts_ms and value are read
  std::span<const WindSample> wind;       // ts_ms, speed_ms, direction_deg are read
  std::span<const PolygonRings> sectors;  // x = lon, y = lat, degrees
  double threshold_ppm_m = 300.0;         // a reading must be strictly greater
  double dbscan_eps_m = 15.0;             // neighbourhood radius, m
  uint32_t dbscan_min_samples = 1;        // core-point size, the point itself counts
  double wind_skip_threshold_ms = 1.0;    // wind used only when its mean speed is greater
  double wind_position_d_clamp_m = 1.0;   // lower bound of the downwind distance, m
  double downwind_cone_full_width_deg = 120.0;
  double secondary_max_distance_m = 100.0;
  double secondary_max_fraction = 0.5;
  double spatial_precision_buffer_m = 15.0;  // copied into every result
};

// One detected leak.
struct ClusterData {
  double lat = 0;  // weighted centroid, degrees
  double lon = 0;
  double value = 0;  // largest reading of the cluster
  uint32_t point_count = 0;
  uint32_t cluster_id = 0;  // position in the result, from 0
  double spatial_precision_buffer_m = 0;
  // Both present, in every element, exactly when the run used the wind:
  // mean direction in [0, 360) (where the wind comes from) and mean speed.
  std::optional<double> wind_direction_deg;
  std::optional<double> wind_speed_ms;
  friend bool operator==(const ClusterData&, const ClusterData&) = default;
};

// The suspected leaks, in cluster order. The input is only read.
std::vector<ClusterData> run(const LeakDetectionInput& input);

// True when the wind samples that run() takes have finite speeds whose sum
// overflows; run() then places the leaks without wind, as for no wind, and
// this tells the caller why the results carry none.
bool wind_speed_mean_overflows(const LeakDetectionInput& input);

// Even-odd test of the position against the polygons (first ring outer,
// further rings holes), planar in degrees with x = lon and y = lat. True
// when at least one polygon contains the position. Each edge runs the short
// way round, so a polygon written in [-180, 180] may cross the antimeridian.
// Rings may or may not repeat their first point; rings of fewer than 3
// points are ignored (an outer ring of fewer than 3 points contains
// nothing).
bool point_in_polygon(std::span<const PolygonRings> polygons, double lat, double lon);

}  // namespace qv::algo::leak
