// Plume flow rate: lays flux planes across a drawn plume polygon, each
// perpendicular to the wind and evenly spaced along the polygon's downwind
// extent, cuts them into chords against the polygon, integrates every chord
// and summarises the planes that carry a signal. Pure: no I/O, no state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/flux_plane.h"
#include "core/geometry.h"
#include "core/model.h"
#include "core/result.h"

namespace qv::algo::plume {

// Every field is filled by the caller; the algorithm has no defaults. points
// and vertices are views that the caller keeps alive for the call.
struct PlumeParams {
  std::span<const SensorPoint> points;  // the readings of the run
  std::span<const XY> vertices;         // the polygon ring, (lon, lat) degrees, closed or not
  double wind_direction_deg = 0;        // wind comes from, clockwise from north
  double wind_speed_ms = 0;
  uint32_t n_planes = 0;  // 0 lays one plane; at most kMaxFluxPlanes
  double buffer_m = 0;
  double bin_width_m = 0;
  double background_quantile = 0;
  double min_wind_speed_ms = 0;
  uint32_t min_samples = 0;
  double min_mean_angle_deg = 0;
};

// A chord as two (lon, lat) points in degrees.
using Chord = std::array<XY, 2>;

struct PlumePerPlane {
  std::vector<Chord> chords;     // in ascending position along the plane
  double downwind_offset_m = 0;  // from the polygon's most upwind vertex
  double q_kg_per_hour = 0;      // sum over the chords
  double chord_length_m = 0;     // sum over the chords
  double mean_angle_deg = 0;     // length-weighted; 90 for a plane without chords
  uint32_t plane_idx = 0;
  uint32_t n_samples = 0;
  bool with_signal = false;  // counts towards the statistics
  friend bool operator==(const PlumePerPlane&, const PlumePerPlane&) = default;
};

struct PlumeResult {
  std::vector<PlumePerPlane> planes;  // one per plane, in plane order
  double q_kg_per_hour = 0;           // median of the planes with signal (upper middle)
  double mean_q_kg_per_hour = 0;
  double min_q_kg_per_hour = 0;
  double max_q_kg_per_hour = 0;
  double spread_pct = 0;  // (max - min) / |median| * 100
  double wind_speed_ms = 0;
  double wind_direction_deg = 0;
  double background_ppm_m = 0;  // 0 when no plane had a chord
  double polygon_downwind_extent_m = 0;
  uint32_t n_planes_total = 0;
  uint32_t n_planes_with_signal = 0;
  friend bool operator==(const PlumeResult&, const PlumeResult&) = default;
};

// Fails with NoSensorPoints, TooFewVertices or WindTooWeak (checked first,
// in that order), then TooManyPlanes or InvalidBinWidth for parameters that
// cannot be computed, then TooFewVertices for a closed ring of fewer than 3
// distinct vertices, ZeroDownwindExtent for an extent of 1 m or less and
// ZeroArea for a ring whose vertices all lie on one line.
Result<PlumeResult, PlumeError> run(const PlumeParams& params);

}  // namespace qv::algo::plume
