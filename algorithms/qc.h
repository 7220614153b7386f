// Survey start-position check: how many flights take off strictly inside
// the surveyed area (the concave hull of the points on detected survey
// lines). Pure computation; track segmentation runs once per flight.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/geometry.h"
#include "core/model.h"

namespace qv::algo::qc {

struct StartPositionCounts {
  uint32_t flight_count = 0;  // flights with at least one point
  uint32_t inside_count = 0;  // of their start points, those strictly inside
  friend bool operator==(const StartPositionCounts&, const StartPositionCounts&) = default;
};

// flights: one list of points per flight, each in flight order (the caller
// sorts by ts_ms). A flight's start point is its earliest ts_ms (the first
// of equals), or its first point when none has a time. Absent when the
// surveyed area cannot be determined: no points, fewer than 3 points on
// survey lines, or a degenerate hull.
std::optional<StartPositionCounts> start_positions_inside_survey(
    std::span<const std::vector<SensorPoint>> flights);

// The hull concavity from scan-line centroids (metres): 2.5 times the
// median nearest-neighbour distance, at least 5.0; 5.0 with fewer than two
// centroids.
double median_nearest_distance(std::span<const XY> centroids);

}  // namespace qv::algo::qc
