// Leak detection pipeline and the even-odd point-in-polygon test of its
// sector clip. Only the candidates (readings above the threshold) go past
// the first step; they are held as indices into the input, not copies.
#include "algorithms/leak.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/dbscan.h"
#include "core/longitude.h"

namespace qv::algo::leak {
namespace {

constexpr double kDegPerMetre = 8.98311174991017e-6;  // nearest double to 1/111320
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

double normalise_deg(double a) {
  double r = std::fmod(a, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

struct MeanWind {
  double direction_deg = 0;
  double speed_ms = 0;
};

// The wind of the samples taken in the survey's time span: the circular-mean
// direction and the arithmetic-mean speed. wind is absent when no finite
// direction or no finite speed was found, or when the finite speeds sum
// past the largest double, which speed_overflows tells apart.
struct WindMean {
  std::optional<MeanWind> wind;
  bool speed_overflows = false;
};

WindMean mean_wind(std::span<const SensorPoint> points, std::span<const WindSample> wind) {
  std::optional<int64_t> t_min;
  std::optional<int64_t> t_max;
  for (const SensorPoint& p : points) {
    if (!p.ts_ms) continue;
    if (!t_min || *p.ts_ms < *t_min) t_min = p.ts_ms;
    if (!t_max || *p.ts_ms > *t_max) t_max = p.ts_ms;
  }
  std::vector<const WindSample*> taken;
  if (t_min) {
    for (const WindSample& s : wind) {
      if (s.ts_ms && *s.ts_ms >= *t_min && *s.ts_ms <= *t_max) taken.push_back(&s);
    }
  }
  if (taken.empty()) {
    for (const WindSample& s : wind) taken.push_back(&s);
  }

  double sum_sin = 0;
  double sum_cos = 0;
  size_t dir_count = 0;
  double sum_speed = 0;
  size_t speed_count = 0;
  for (const WindSample* s : taken) {
    if (std::isfinite(s->direction_deg)) {
      const double r = s->direction_deg * kDegToRad;
      sum_sin += std::sin(r);
      sum_cos += std::cos(r);
      ++dir_count;
    }
    if (std::isfinite(s->speed_ms)) {
      sum_speed += s->speed_ms;
      ++speed_count;
    }
  }
  if (dir_count == 0 || speed_count == 0) return {};
  // An infinite mean would weigh every reading 0 and be reported as no
  // number at all: such a wind is as unusable as none.
  if (!std::isfinite(sum_speed)) return {.wind = std::nullopt, .speed_overflows = true};
  return {MeanWind{normalise_deg(std::atan2(sum_sin, sum_cos) * kRadToDeg + 360.0),
                   sum_speed / static_cast<double>(speed_count)}};
}

// Scales xs by the power of two that brings the largest magnitude into
// [0.5, 1). A power-of-two scale is exact short of the subnormal range, so
// sums and ratios of the scaled values keep every bit they had unscaled;
// only their overflow is gone.
void scale_to_unit(std::span<double> xs) {
  double largest = 0;
  for (double x : xs) largest = std::fmax(largest, std::fabs(x));
  if (!(largest > 0 && std::isfinite(largest))) return;
  int exponent = 0;
  std::frexp(largest, &exponent);
  for (double& x : xs) x = std::ldexp(x, -exponent);
}

// An infinite weight (a member on the upwind edge with a downwind clamp of
// 0) outweighs every finite one: in the limit the centroid is that of the
// infinitely weighted members alone, each by its reading.
void limit_infinite_weights(std::span<double> weights) {
  if (std::none_of(weights.begin(), weights.end(), [](double w) { return std::isinf(w); })) return;
  for (double& w : weights) w = std::isinf(w) ? std::copysign(1.0, w) : 0.0;
}

struct Cluster {
  double lat = 0;
  double lon = 0;  // unwrapped like the candidates' longitudes
  double value = 0;
  uint32_t point_count = 0;
};

// Marks every cluster taken for a drifting secondary cloud: smaller than
// secondary_max_fraction of a cluster i, within secondary_max_distance_m of
// it and inside the downwind cone from it.
std::vector<bool> secondary_clouds(const std::vector<Cluster>& clusters,
                                   const LeakDetectionInput& in, double wind_dir_deg,
                                   double cos_lat) {
  const size_t k = clusters.size();
  std::vector<bool> marked(k, false);
  const double downwind = normalise_deg(wind_dir_deg + 180.0);
  const double half_cone = in.downwind_cone_full_width_deg * 0.5;
  for (size_t i = 0; i < k; ++i) {
    if (marked[i]) continue;
    const Cluster& ci = clusters[i];
    for (size_t j = 0; j < k; ++j) {
      if (j == i || marked[j]) continue;
      const Cluster& cj = clusters[j];
      const double dn = (cj.lat - ci.lat) / kDegPerMetre;
      const double de = (cj.lon - ci.lon) / kDegPerMetre * cos_lat;
      const double dist = std::sqrt(dn * dn + de * de);
      if (dist > in.secondary_max_distance_m) continue;
      const double bearing = normalise_deg(std::atan2(de, dn) * kRadToDeg);
      double delta = std::fabs(bearing - downwind);
      if (delta > 180.0) delta = 360.0 - delta;
      if (delta > half_cone) continue;
      if (static_cast<double>(ci.point_count) * in.secondary_max_fraction >
          static_cast<double>(cj.point_count)) {
        marked[j] = true;
      }
    }
  }
  return marked;
}

bool ring_contains(const Ring& ring, double px, double py) {
  const size_t n = ring.size();
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const XY a = ring[i];
    const XY b = ring[j];
    if ((py < a.y) != (py < b.y)) {
      const double xc = (py - a.y) * (b.x - a.x) / (b.y - a.y) + a.x;
      if (xc > px) inside = !inside;
    }
  }
  return inside;
}

// A polygon with its longitudes made continuous: every vertex is moved by
// whole turns to within 180 degrees of the one before it (an edge takes the
// short way round), holes starting from the outer ring's first vertex. A
// ring written in [-180, 180] that crosses the antimeridian has an edge
// that jumps by almost 360 degrees as stored, and the even-odd test would
// then take its inside for its outside. A ring that does not cross comes
// back unchanged.
struct UnwrappedPolygon {
  PolygonRings rings;
  double centre_lon = 0;  // middle of the outer ring's longitude span
};

UnwrappedPolygon unwrap_polygon(const PolygonRings& poly) {
  UnwrappedPolygon u;
  u.rings = poly;
  if (u.rings.empty() || u.rings.front().empty()) return u;
  const double ref = u.rings.front().front().x;
  for (Ring& ring : u.rings) {
    double prev = ref;
    for (XY& v : ring) {
      v.x = unwrap_lon(v.x, prev);
      if (std::isfinite(v.x)) prev = v.x;
    }
  }
  double lo = ref;
  double hi = ref;
  for (const XY& v : u.rings.front()) {
    lo = std::fmin(lo, v.x);
    hi = std::fmax(hi, v.x);
  }
  u.centre_lon = lo + (hi - lo) * 0.5;
  return u;
}

bool polygon_contains(const UnwrappedPolygon& poly, double lat, double lon) {
  if (poly.rings.empty() || poly.rings.front().size() < 3) return false;
  // The position taken on the same turn as the polygon.
  const double x = unwrap_lon(lon, poly.centre_lon);
  if (!ring_contains(poly.rings.front(), x, lat)) return false;
  for (size_t h = 1; h < poly.rings.size(); ++h) {
    if (poly.rings[h].size() >= 3 && ring_contains(poly.rings[h], x, lat)) return false;
  }
  return true;
}

}  // namespace

bool wind_speed_mean_overflows(const LeakDetectionInput& in) {
  return !in.wind.empty() && mean_wind(in.points, in.wind).speed_overflows;
}

bool point_in_polygon(std::span<const PolygonRings> polygons, double lat, double lon) {
  for (const PolygonRings& poly : polygons) {
    if (polygon_contains(unwrap_polygon(poly), lat, lon)) return true;
  }
  return false;
}

std::vector<ClusterData> run(const LeakDetectionInput& in) {
  // 1. Threshold.
  std::vector<uint32_t> cand;
  for (size_t i = 0; i < in.points.size(); ++i) {
    const auto& v = in.points[i].value;
    if (v && std::isfinite(*v) && *v > in.threshold_ppm_m) cand.push_back(static_cast<uint32_t>(i));
  }
  if (cand.empty()) return {};

  // 2. Mean wind, used only when it blows harder than the skip threshold.
  std::optional<MeanWind> wind;
  if (!in.wind.empty()) {
    wind = mean_wind(in.points, in.wind).wind;
    if (wind && !(wind->speed_ms > in.wind_skip_threshold_ms)) wind.reset();
  }

  // 3. Local projection about the candidates' mean position, over
  // longitudes unwrapped around the first candidate's.
  double sum_lat = 0;
  double sum_lon = 0;
  std::vector<double> lon(cand.size());
  LonUnwrap unwrap;
  for (size_t k = 0; k < cand.size(); ++k) {
    sum_lat += in.points[cand[k]].lat;
    lon[k] = unwrap(in.points[cand[k]].lon);
    sum_lon += lon[k];
  }
  const auto nc = static_cast<double>(cand.size());
  const double mean_lat = sum_lat / nc;
  const double mean_lon = sum_lon / nc;
  const double cos_lat = std::cos(mean_lat * kDegToRad);
  std::vector<XY> xy(cand.size());
  for (size_t k = 0; k < cand.size(); ++k) {
    const SensorPoint& p = in.points[cand[k]];
    xy[k] = {(lon[k] - mean_lon) / kDegPerMetre * cos_lat, (p.lat - mean_lat) / kDegPerMetre};
  }

  // 4. Clustering; noise is dropped.
  const std::vector<int32_t> labels = dbscan::cluster(xy, in.dbscan_eps_m, in.dbscan_min_samples);
  int32_t n_clusters = 0;
  for (int32_t l : labels) n_clusters = std::max(n_clusters, l + 1);
  if (n_clusters == 0) return {};

  // Members of every cluster, in candidate order (a counting sort by label).
  std::vector<uint32_t> start(static_cast<size_t>(n_clusters) + 1, 0);
  for (int32_t l : labels) {
    if (l >= 0) ++start[static_cast<size_t>(l) + 1];
  }
  for (size_t c = 0; c < static_cast<size_t>(n_clusters); ++c) start[c + 1] += start[c];
  std::vector<uint32_t> members(start.back());
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t k = 0; k < labels.size(); ++k) {
      if (labels[k] >= 0)
        members[fill[static_cast<size_t>(labels[k])]++] = static_cast<uint32_t>(k);
    }
  }

  // 5. Per cluster: wind-position weights, weighted centroid, peak value.
  const double sin_t = wind ? std::sin(wind->direction_deg * kDegToRad) : 0.0;
  const double cos_t = wind ? std::cos(wind->direction_deg * kDegToRad) : 0.0;
  std::vector<Cluster> clusters(static_cast<size_t>(n_clusters));
  std::vector<double> weight;
  std::vector<double> value;
  for (size_t c = 0; c < clusters.size(); ++c) {
    const std::span<const uint32_t> mem(members.data() + start[c], start[c + 1] - start[c]);
    weight.assign(mem.size(), 1.0);
    value.resize(mem.size());
    double peak = -std::numeric_limits<double>::infinity();
    for (size_t m = 0; m < mem.size(); ++m) {
      value[m] = *in.points[cand[mem[m]]].value;
      peak = std::fmax(peak, value[m]);
    }
    if (wind) {
      // Upwind coordinate of each member; the most upwind member weighs most.
      double d_max = -std::numeric_limits<double>::infinity();
      for (uint32_t k : mem) d_max = std::fmax(d_max, xy[k].x * sin_t + xy[k].y * cos_t);
      // The weight is 1 / (max(D - d, clamp) * U). The mean speed U is one
      // factor of every weight of the cluster and cancels in the centroid,
      // so where a product would overflow (a speed near the largest double
      // would weigh every member past a metre or two downwind 0) or lose
      // its precision below the normal range, the cluster's weights leave
      // it out; otherwise they keep it, to the last bit of the formula.
      double speed = wind->speed_ms;
      for (size_t m = 0; m < mem.size(); ++m) {
        const double d = xy[mem[m]].x * sin_t + xy[mem[m]].y * cos_t;
        const double a = std::fmax(d_max - d, in.wind_position_d_clamp_m);
        if (std::isnormal(a) && !std::isnormal(a * speed)) speed = 1.0;
      }
      for (size_t m = 0; m < mem.size(); ++m) {
        const double d = xy[mem[m]].x * sin_t + xy[mem[m]].y * cos_t;
        weight[m] = 1.0 / (std::fmax(d_max - d, in.wind_position_d_clamp_m) * speed);
      }
      limit_infinite_weights(weight);
    }
    // Readings near the largest double times a latitude would overflow the
    // sums and put the leak at infinity.
    scale_to_unit(value);
    scale_to_unit(weight);
    double s = 0;
    double s_lat = 0;
    double s_lon = 0;
    for (size_t m = 0; m < mem.size(); ++m) {
      const double vw = value[m] * weight[m];
      s += vw;
      s_lat += vw * in.points[cand[mem[m]]].lat;
      s_lon += vw * lon[mem[m]];
    }
    Cluster& out = clusters[c];
    if (s > 0) {
      out.lat = s_lat / s;
      out.lon = s_lon / s;
    } else {
      double a_lat = 0;
      double a_lon = 0;
      for (uint32_t k : mem) {
        a_lat += in.points[cand[k]].lat;
        a_lon += lon[k];
      }
      out.lat = a_lat / static_cast<double>(mem.size());
      out.lon = a_lon / static_cast<double>(mem.size());
    }
    out.value = peak;
    out.point_count = static_cast<uint32_t>(mem.size());
  }

  // 7. Secondary-cloud removal.
  std::vector<bool> removed(clusters.size(), false);
  if (wind && clusters.size() >= 2) {
    removed = secondary_clouds(clusters, in, wind->direction_deg, cos_lat);
  }

  // 8 and 9. Sector clip, then renumbering of the kept clusters.
  std::vector<UnwrappedPolygon> sectors;
  sectors.reserve(in.sectors.size());
  for (const PolygonRings& poly : in.sectors) sectors.push_back(unwrap_polygon(poly));
  const auto in_a_sector = [&](double lat, double lon) {
    return std::any_of(sectors.begin(), sectors.end(),
                       [&](const UnwrappedPolygon& p) { return polygon_contains(p, lat, lon); });
  };
  std::vector<ClusterData> result;
  for (size_t c = 0; c < clusters.size(); ++c) {
    if (removed[c]) continue;
    const Cluster& cl = clusters[c];
    const double cl_lon = wrap_lon(cl.lon);
    if (!sectors.empty() && !in_a_sector(cl.lat, cl_lon)) continue;
    ClusterData d;
    d.lat = cl.lat;
    d.lon = cl_lon;
    d.value = cl.value;
    d.point_count = cl.point_count;
    d.cluster_id = static_cast<uint32_t>(result.size());
    d.spatial_precision_buffer_m = in.spatial_precision_buffer_m;
    if (wind) {
      d.wind_direction_deg = wind->direction_deg;
      d.wind_speed_ms = wind->speed_ms;
    }
    result.push_back(d);
  }
  return result;
}

}  // namespace qv::algo::leak
