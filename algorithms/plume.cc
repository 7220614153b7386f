// Plume flow rate through flux planes. The readings' background, samples and
// search grid are prepared once per run and shared by every chord, since all
// chords are integrated against the same readings.
#include "algorithms/plume.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

namespace qv::algo::plume {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// The width below which a ring counts as a line: a micrometre, far below
// any drawn shape and far above the rounding of degrees to local metres.
constexpr double kLineWidthM = 1e-6;

// True when every vertex lies within kLineWidthM of the line through the
// first vertex and the one farthest from it: such a ring encloses no area
// (a signed area would also be zero for a figure eight, which does). A
// ring with a vertex that is not finite is no line; its planes find what
// chords its finite edges give.
bool lies_on_a_line(std::span<const XY> v) {
  if (!std::all_of(v.begin(), v.end(),
                   [](const XY& p) { return std::isfinite(p.x) && std::isfinite(p.y); })) {
    return false;
  }
  const XY a = v.front();
  XY b = a;
  double far_sq = 0;
  for (const XY& p : v) {
    const double dx = p.x - a.x;
    const double dy = p.y - a.y;
    const double d_sq = dx * dx + dy * dy;
    if (d_sq > far_sq) far_sq = d_sq, b = p;
  }
  if (!(far_sq > 0)) return true;
  const double length = std::sqrt(far_sq);
  for (const XY& p : v) {
    const double off = std::fabs((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / length;
    if (off > kLineWidthM) return false;
  }
  return true;
}

}  // namespace

Result<PlumeResult, PlumeError> run(const PlumeParams& p) {
  // 1. Checks, then the parameters that would make the run unbounded.
  if (p.points.empty()) return Err(PlumeError::no_sensor_points());
  if (p.vertices.size() < 3) return Err(PlumeError::too_few_vertices(p.vertices.size()));
  if (p.wind_speed_ms < p.min_wind_speed_ms) {
    return Err(PlumeError::wind_too_weak(p.wind_speed_ms, p.min_wind_speed_ms));
  }
  if (p.n_planes > kMaxFluxPlanes) return Err(PlumeError::too_many_planes(p.n_planes));
  if (!(std::isfinite(p.bin_width_m) && p.bin_width_m > 0)) {
    return Err(PlumeError::invalid_bin_width(p.bin_width_m));
  }

  // 2. Origin and wind.
  const flux_plane::LocalFrame frame = flux_plane::LocalFrame::of(p.points);
  const double theta = p.wind_direction_deg * kDegToRad;
  const double s = std::sin(theta);
  const double c = std::cos(theta);

  // 3. A closing vertex equal to the first is dropped.
  std::span<const XY> ring = p.vertices;
  if (std::fabs(ring.front().x - ring.back().x) < 1e-12 &&
      std::fabs(ring.front().y - ring.back().y) < 1e-12) {
    ring = ring.first(ring.size() - 1);
  }
  if (ring.size() < 3) return Err(PlumeError::too_few_vertices(ring.size()));

  // 4 and 5. Downwind extent.
  std::vector<XY> v(ring.size());
  double d_min = std::numeric_limits<double>::infinity();
  double d_max = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < ring.size(); ++k) {
    v[k] = frame.to_local(ring[k].x, ring[k].y);
    const double d = -(v[k].x * s + v[k].y * c);
    d_min = std::fmin(d_min, d);
    d_max = std::fmax(d_max, d);
  }
  const double extent = d_max - d_min;
  if (!(std::isfinite(extent) && extent > 1.0)) return Err(PlumeError::zero_downwind_extent());
  // Its planes would be cut into chords of no length, which integrate to
  // nothing and carry no background either.
  if (lies_on_a_line(v)) return Err(PlumeError::zero_area());

  PlumeResult res;
  res.wind_speed_ms = p.wind_speed_ms;
  res.wind_direction_deg = p.wind_direction_deg;
  res.polygon_downwind_extent_m = extent;
  const uint32_t n_planes = p.n_planes == 0 ? 1 : p.n_planes;
  res.n_planes_total = n_planes;
  res.planes.reserve(n_planes);

  flux_plane::FluxPlaneParams fp;
  fp.points = p.points;
  fp.wind_direction_deg = p.wind_direction_deg;
  fp.wind_speed_ms = p.wind_speed_ms;
  fp.buffer_m = p.buffer_m;
  fp.bin_width_m = p.bin_width_m;
  fp.background_quantile = p.background_quantile;
  fp.min_wind_speed_ms = p.min_wind_speed_ms;
  fp.min_mean_angle_deg = p.min_mean_angle_deg;
  fp.min_samples = p.min_samples;
  std::optional<flux_plane::Readings> readings;  // prepared at the first chord

  const XY cross{c, -s};  // the downwind vector (-s, -c) turned 90 degrees left
  std::vector<double> crossings;
  for (uint32_t i = 0; i < n_planes; ++i) {
    PlumePerPlane plane;
    plane.plane_idx = i;
    const double offset = (static_cast<double>(i) + 0.5) / static_cast<double>(n_planes) * extent;
    plane.downwind_offset_m = offset;
    const double along = d_min + offset;
    const XY ref{along * -s, along * -c};

    // 7. Crossings of the plane's line with every edge, the closing edge
    // included; an edge's start counts, its end does not.
    crossings.clear();
    for (size_t k = 0; k < v.size(); ++k) {
      const XY a = v[k];
      const XY b = v[(k + 1) % v.size()];
      const XY e{b.x - a.x, b.y - a.y};
      const double den = e.x * s + e.y * c;
      if (std::fabs(den) < 1e-12) continue;
      const XY r{ref.x - a.x, ref.y - a.y};
      const double t = (r.x * s + r.y * c) / den;
      if (!(t >= 0 && t < 1)) continue;
      const double pos = (r.y * e.x - e.y * r.x) / den;
      if (!std::isnan(pos)) crossings.push_back(pos);
    }
    std::sort(crossings.begin(), crossings.end());
    for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
      const XY from{ref.x + crossings[k] * cross.x, ref.y + crossings[k] * cross.y};
      const XY to{ref.x + crossings[k + 1] * cross.x, ref.y + crossings[k + 1] * cross.y};
      plane.chords.push_back({frame.to_degrees(from), frame.to_degrees(to)});
    }

    if (plane.chords.empty()) {
      // 8. The plane misses the polygon.
      plane.mean_angle_deg = 90.0;
      res.planes.push_back(std::move(plane));
      continue;
    }

    // 9. Integrate every chord.
    if (!readings) {
      readings = flux_plane::Readings::prepare(p.points, p.background_quantile, p.buffer_m);
    }
    double weighted_angle = 0;
    uint64_t hits = 0;
    for (const Chord& chord : plane.chords) {
      fp.vertices = chord;
      const auto r = flux_plane::run(fp, *readings);
      if (!r) return Err(r.error());
      plane.q_kg_per_hour += r->q_kg_per_hour;
      plane.chord_length_m += r->chord_length_m;
      hits += r->n_samples;
      weighted_angle += r->chord_length_m * r->mean_angle_deg;
      res.background_ppm_m = r->background_ppm_m;
    }
    plane.n_samples = static_cast<uint32_t>(std::min<uint64_t>(hits, UINT32_MAX));
    plane.mean_angle_deg = plane.chord_length_m > 0 ? weighted_angle / plane.chord_length_m : 0.0;
    // The plane has at least one integrated chord here.
    plane.with_signal =
        plane.n_samples >= p.min_samples && plane.mean_angle_deg >= p.min_mean_angle_deg;
    res.planes.push_back(std::move(plane));
  }

  // 10. Statistics over the planes with signal.
  std::vector<double> q;
  for (const PlumePerPlane& plane : res.planes) {
    if (plane.with_signal) q.push_back(plane.q_kg_per_hour);
  }
  res.n_planes_with_signal = static_cast<uint32_t>(q.size());
  if (!q.empty()) {
    // A NaN wind speed gives NaN flows; they sort last instead of breaking
    // the sort.
    std::sort(q.begin(), q.end(), [](double a, double b) {
      if (std::isnan(a)) return false;
      return std::isnan(b) || a < b;
    });
    double sum = 0;
    for (double x : q) sum += x;
    res.mean_q_kg_per_hour = sum / static_cast<double>(q.size());
    res.q_kg_per_hour = q[q.size() / 2];
    res.min_q_kg_per_hour = q.front();
    res.max_q_kg_per_hour = q.back();
    const double median_abs = std::fabs(res.q_kg_per_hour);
    if (q.size() > 1 && median_abs > 1e-9) {
      res.spread_pct = (res.max_q_kg_per_hour - res.min_q_kg_per_hour) / median_abs * 100.0;
    }
  }
  return res;
}

}  // namespace qv::algo::plume
