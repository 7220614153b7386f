// Survey start-position check: survey points from track segmentation, the
// concave hull around them, and the start points tested against it.
#include "algorithms/qc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "algorithms/concave_hull.h"
#include "algorithms/track_segmentation.h"
#include "core/longitude.h"

namespace qv::algo::qc {
namespace {

constexpr double kMetresPerDegree = 111320.0;
constexpr double kDegToRad = 0.017453292519943295;

// About the mean position; longitudes are unwrapped around the mean, so a
// survey across the antimeridian stays in one piece.
struct Projection {
  double mean_lat = 0;
  double mean_lon = 0;
  double cos_lat = 1;
  XY operator()(const SensorPoint& p) const {
    return {(unwrap_lon(p.lon, mean_lon) - mean_lon) * kMetresPerDegree * cos_lat,
            (p.lat - mean_lat) * kMetresPerDegree};
  }
};

const SensorPoint& start_point(const std::vector<SensorPoint>& flight) {
  const SensorPoint* best = nullptr;
  for (const SensorPoint& p : flight) {
    if (p.ts_ms && (best == nullptr || *p.ts_ms < *best->ts_ms)) best = &p;
  }
  return best != nullptr ? *best : flight.front();
}

struct Sum {
  double x = 0;
  double y = 0;
  size_t count = 0;
};

}  // namespace

double median_nearest_distance(std::span<const XY> centroids) {
  if (centroids.size() < 2) return 5.0;
  std::vector<double> nearest;
  nearest.reserve(centroids.size());
  for (size_t i = 0; i < centroids.size(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < centroids.size(); ++j) {
      if (j == i) continue;
      const double d = std::hypot(centroids[i].x - centroids[j].x, centroids[i].y - centroids[j].y);
      if (d < best) best = d;
    }
    if (std::isfinite(best)) nearest.push_back(best);
  }
  std::sort(nearest.begin(), nearest.end());
  const double median = nearest.empty() ? 0.0 : nearest[nearest.size() / 2];
  return std::max(2.5 * median, 5.0);
}

std::optional<StartPositionCounts> start_positions_inside_survey(
    std::span<const std::vector<SensorPoint>> flights) {
  double sum_lat = 0;
  double sum_lon = 0;
  size_t total = 0;
  LonUnwrap unwrap;
  for (const auto& flight : flights) {
    for (const SensorPoint& p : flight) {
      sum_lat += p.lat;
      sum_lon += unwrap(p.lon);
      ++total;
    }
  }
  if (total == 0) return std::nullopt;
  Projection project;
  project.mean_lat = sum_lat / static_cast<double>(total);
  project.mean_lon = sum_lon / static_cast<double>(total);
  project.cos_lat = std::cos(project.mean_lat * kDegToRad);

  std::vector<XY> starts;
  std::vector<XY> survey;
  std::vector<XY> centroids;
  for (const auto& flight : flights) {
    if (flight.empty()) continue;
    starts.push_back(project(start_point(flight)));
    if (flight.size() == 1) continue;
    const TrackSegmentationResult seg =
        track_segmentation::run(flight, kDefaultTrackSegmentationParams);
    if (seg.pattern_count == 0) continue;
    // Keyed by the scan-line id alone: lines of different patterns that
    // share an index fall into one group.
    std::map<uint32_t, Sum> groups;
    for (size_t i = 0; i < flight.size(); ++i) {
      const PointAssignment& a = seg.assignments[i];
      if (!a.pattern_id) continue;
      const XY xy = project(flight[i]);
      survey.push_back(xy);
      if (a.scan_line_id) {
        Sum& g = groups[*a.scan_line_id];
        g.x += xy.x;
        g.y += xy.y;
        ++g.count;
      }
    }
    for (const auto& [id, g] : groups) {
      const double n = static_cast<double>(g.count);
      centroids.push_back({g.x / n, g.y / n});
    }
  }
  if (survey.size() < 3) return std::nullopt;

  const double concavity = median_nearest_distance(centroids);
  Ring ring = concave_hull(survey, concavity);
  if (!ring.empty() && !(ring.front() == ring.back())) ring.push_back(ring.front());
  if (ring.size() < 4) return std::nullopt;

  StartPositionCounts counts;
  counts.flight_count = static_cast<uint32_t>(starts.size());
  for (const XY& s : starts) {
    if (locate_in_ring(s, ring) == RingPosition::Inside) ++counts.inside_count;
  }
  return counts;
}

}  // namespace qv::algo::qc
