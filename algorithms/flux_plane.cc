// Flux-plane integration and the texts of PlumeError. The nearest-reading
// search of every bin uses a grid over the readings where that is provably
// exact (same distance expression, same tie-break as a scan of all readings
// in input order), and falls back to the scan otherwise.
#include "algorithms/flux_plane.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/longitude.h"
#include "core/numfmt.h"
#include "core/saturate.h"

namespace qv::algo {

PlumeError PlumeError::no_sensor_points() {
  return PlumeError(Kind::NoSensorPoints);
}

PlumeError PlumeError::too_few_vertices(uint64_t count) {
  PlumeError e(Kind::TooFewVertices);
  e.count_ = count;
  return e;
}

PlumeError PlumeError::wind_too_weak(double speed_ms, double threshold_ms) {
  PlumeError e(Kind::WindTooWeak);
  e.a_ = speed_ms;
  e.b_ = threshold_ms;
  return e;
}

PlumeError PlumeError::zero_downwind_extent() {
  return PlumeError(Kind::ZeroDownwindExtent);
}

PlumeError PlumeError::zero_area() {
  return PlumeError(Kind::ZeroArea);
}

PlumeError PlumeError::invalid_bin_width(double bin_width_m) {
  PlumeError e(Kind::InvalidBinWidth);
  e.a_ = bin_width_m;
  return e;
}

PlumeError PlumeError::too_many_planes(uint32_t n_planes) {
  PlumeError e(Kind::TooManyPlanes);
  e.count_ = n_planes;
  return e;
}

std::string PlumeError::message() const {
  switch (kind_) {
    case Kind::NoSensorPoints:
      return "no sensor points provided";
    case Kind::TooFewVertices:
      return fmt::format("plume polygon needs at least 3 vertices (got {})", count_);
    case Kind::WindTooWeak:
      return fmt::format(
          "wind speed {:.2f} m/s is below the {:.2f} m/s threshold; mass balance requires "
          "advective transport",
          a_, b_);
    case Kind::ZeroDownwindExtent:
      return "polygon downwind extent is zero \u2014 polygon collapsed onto the perp axis";
    case Kind::ZeroArea:
      return "the shape has no area: its vertices lie on one line; draw a polygon around the "
             "plume";
    case Kind::InvalidBinWidth:
      return fmt::format(
          "bin width {} m is not usable: binWidthM must be a positive, finite number of metres "
          "giving at most {} bins per chord",
          display_float(a_), kMaxBinsPerChord);
    case Kind::TooManyPlanes:
      return fmt::format("{} flux planes requested; nPlanes must be at most {}", count_,
                         kMaxFluxPlanes);
  }
  return {};
}

}  // namespace qv::algo

namespace qv::algo::flux_plane {
namespace {

constexpr double kDegPerMetre = 8.98311174991017e-6;  // nearest double to 1/111320
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kKgPerPpmM3 = 6.784260515603799e-7;  // methane
// Coordinates at most 2^40 cell sides from the origin keep the rounding of
// x / side far below one cell, so a reading that passes the distance test
// is always within two cells of the bin centre's cell.
constexpr double kMaxGridSpan = 1099511627776.0;

bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

double dist_sq(XY a, XY p) {
  const double dx = a.x - p.x;
  const double dy = a.y - p.y;
  return dx * dx + dy * dy;
}

std::optional<PlumeError> check(const FluxPlaneParams& p) {
  if (p.points.empty()) return PlumeError::no_sensor_points();
  if (p.vertices.size() < 2) return PlumeError::too_few_vertices(p.vertices.size());
  if (p.wind_speed_ms < p.min_wind_speed_ms) {
    return PlumeError::wind_too_weak(p.wind_speed_ms, p.min_wind_speed_ms);
  }
  if (!(std::isfinite(p.bin_width_m) && p.bin_width_m > 0)) {
    return PlumeError::invalid_bin_width(p.bin_width_m);
  }
  return std::nullopt;
}

Result<FluxPlaneResult, PlumeError> integrate(const FluxPlaneParams& p, const Readings& r) {
  FluxPlaneResult res;
  res.wind_speed_ms = p.wind_speed_ms;
  res.wind_direction_deg = p.wind_direction_deg;

  const double theta = p.wind_direction_deg * kDegToRad;
  const double s = std::sin(theta);
  const double c = std::cos(theta);

  std::vector<Segment> segments;
  for (size_t i = 0; i + 1 < p.vertices.size(); ++i) {
    const XY a = r.frame().to_local(p.vertices[i].x, p.vertices[i].y);
    const XY b = r.frame().to_local(p.vertices[i + 1].x, p.vertices[i + 1].y);
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double sq = dx * dx + dy * dy;
    if (sq == 0) continue;
    const double len = std::sqrt(sq);
    const XY u{dx / len, dy / len};
    segments.push_back({a, u, len, std::fabs(c * u.x - s * u.y)});
  }

  double total = 0;
  for (const Segment& seg : segments) total += seg.length_m;
  if (!(total > 0)) return res;  // no segment: Rejected, all zeros

  double weighted = 0;
  for (const Segment& seg : segments) weighted += seg.length_m * seg.normal_fraction;
  double m = weighted / total;
  m = std::isnan(m) ? 0.0 : std::clamp(m, 0.0, 1.0);
  res.chord_length_m = total;
  res.mean_angle_deg = std::asin(m) * kRadToDeg;
  res.background_ppm_m = r.background();

  const double bw = p.bin_width_m;
  double flow_kg_s = 0;
  uint64_t hits = 0;
  for (const Segment& seg : segments) {
    const uint64_t bins = saturating_cast<uint64_t>(std::ceil(seg.length_m / bw));
    if (bins > kMaxBinsPerChord) return Err(PlumeError::invalid_bin_width(bw));
    if (bins == 0) continue;
    double integral = 0;
    double prev = 0;
    for (uint64_t b = 0; b < bins; ++b) {
      const double t = std::min((static_cast<double>(b) + 0.5) * bw, seg.length_m);
      const XY centre{seg.start.x + t * seg.direction.x, seg.start.y + t * seg.direction.y};
      double v = 0;
      if (const std::optional<double> e = r.nearest_enhancement(centre)) {
        v = *e;
        ++hits;
      }
      if (bins == 1) {
        integral = seg.length_m * v;
      } else if (b > 0) {
        // Trapezoids at the bin spacing, also after a last centre clamped to L.
        integral += (prev + v) * 0.5 * bw;
      }
      prev = v;
    }
    flow_kg_s += integral * kKgPerPpmM3 * seg.normal_fraction * p.wind_speed_ms;
  }
  res.q_kg_per_hour = flow_kg_s * 3600.0;
  res.n_samples = static_cast<uint32_t>(std::min<uint64_t>(hits, UINT32_MAX));

  const uint64_t need = p.min_samples;
  if (res.n_samples < need || res.mean_angle_deg < p.min_mean_angle_deg) {
    res.quality = PlaneQuality::Rejected;
  } else if (res.n_samples < 3 * need || res.mean_angle_deg < 30.0) {
    res.quality = PlaneQuality::Marginal;
  } else {
    res.quality = PlaneQuality::Good;
  }
  return res;
}

}  // namespace

LocalFrame LocalFrame::of(std::span<const SensorPoint> points) {
  double sum_lat = 0;
  double sum_lon = 0;
  LonUnwrap unwrap;
  for (const SensorPoint& p : points) {
    sum_lat += p.lat;
    sum_lon += unwrap(p.lon);
  }
  const auto n = static_cast<double>(points.size());
  LocalFrame f;
  f.mean_lat = sum_lat / n;
  f.mean_lon = sum_lon / n;
  f.cos_lat = std::cos(f.mean_lat * kDegToRad);
  return f;
}

XY LocalFrame::to_local(double lon, double lat) const {
  return {(unwrap_lon(lon, mean_lon) - mean_lon) / kDegPerMetre * cos_lat,
          (lat - mean_lat) / kDegPerMetre};
}

XY LocalFrame::to_degrees(XY local) const {
  return {wrap_lon((local.x * kDegPerMetre) / cos_lat + mean_lon),
          local.y * kDegPerMetre + mean_lat};
}

double compute_background(std::span<const SensorPoint> points, double background_quantile) {
  std::vector<double> v;
  for (const SensorPoint& p : points) {
    if (p.value && std::isfinite(*p.value)) v.push_back(*p.value);
  }
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double q =
      std::isnan(background_quantile) ? 0.0 : std::clamp(background_quantile, 0.0, 1.0);
  const size_t last = v.size() - 1;
  const auto index = saturating_round<uint64_t>(static_cast<double>(last) * q);
  return v[std::min<uint64_t>(index, last)];
}

Readings Readings::prepare(std::span<const SensorPoint> points, double background_quantile,
                           double buffer_m) {
  Readings r;
  r.points_ = points;
  r.frame_ = LocalFrame::of(points);
  r.background_quantile_ = background_quantile;
  r.buffer_m_ = buffer_m;
  r.buffer_sq_ = buffer_m * buffer_m;
  r.background_ = compute_background(points, background_quantile);
  for (const SensorPoint& p : points) {
    if (!p.value || !std::isfinite(*p.value)) continue;
    const double e = *p.value - r.background_;
    r.samples_.push_back({r.frame_.to_local(p.lon, p.lat), e > 0 ? e : 0.0});
  }

  // With a finite squared buffer, a reading at a non-finite position never
  // passes the distance test, so the grid may leave it out.
  if (!(buffer_m > 0 && std::isfinite(r.buffer_sq_))) return r;
  std::vector<XY> grid_pos;
  double max_abs = 0;
  r.lo_ = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  r.hi_ = {-r.lo_.x, -r.lo_.y};
  for (size_t i = 0; i < r.samples_.size(); ++i) {
    const XY q = r.samples_[i].pos;
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
    grid_pos.push_back(q);
    r.grid_sample_.push_back(static_cast<uint32_t>(i));
    max_abs = std::max({max_abs, std::fabs(q.x), std::fabs(q.y)});
    r.lo_ = {std::min(r.lo_.x, q.x), std::min(r.lo_.y, q.y)};
    r.hi_ = {std::max(r.hi_.x, q.x), std::max(r.hi_.y, q.y)};
  }
  if (max_abs / buffer_m <= kMaxGridSpan) {
    r.grid_ = dbscan::CellGrid::build(grid_pos, buffer_m);
  } else {
    r.grid_sample_.clear();
  }
  return r;
}

bool Readings::fits(const FluxPlaneParams& params) const {
  return params.points.data() == points_.data() && params.points.size() == points_.size() &&
         same_bits(params.background_quantile, background_quantile_) &&
         same_bits(params.buffer_m, buffer_m_);
}

std::optional<double> Readings::nearest_enhancement(XY p) const {
  size_t best = SIZE_MAX;
  double best_d2 = 0;
  if (grid_) {
    const double margin = 2 * buffer_m_;
    if (!(p.x >= lo_.x - margin && p.x <= hi_.x + margin && p.y >= lo_.y - margin &&
          p.y <= hi_.y + margin)) {
      return std::nullopt;
    }
    // Rounding in the cell keys can put a qualifying reading two cells away.
    const dbscan::CellKey key = grid_->key_of(p);
    for (int64_t dx = -2; dx <= 2; ++dx) {
      for (int64_t dy = -2; dy <= 2; ++dy) {
        const uint32_t c = grid_->cell_id({key.cx + dx, key.cy + dy});
        if (c == dbscan::CellGrid::kNoCell) continue;
        for (uint32_t k = grid_->slot_begin(c), end = grid_->slot_begin(c + 1); k < end; ++k) {
          const double d2 = dist_sq(grid_->position_at(k), p);
          if (!(d2 <= buffer_sq_)) continue;
          const size_t i = grid_sample_[grid_->index_at(k)];
          if (best == SIZE_MAX || d2 < best_d2 || (d2 == best_d2 && i > best)) {
            best = i;
            best_d2 = d2;
          }
        }
      }
    }
  } else {
    // The later reading wins a tie.
    for (size_t i = 0; i < samples_.size(); ++i) {
      const double d2 = dist_sq(samples_[i].pos, p);
      if (d2 <= buffer_sq_ && (best == SIZE_MAX || d2 <= best_d2)) {
        best = i;
        best_d2 = d2;
      }
    }
  }
  if (best == SIZE_MAX) return std::nullopt;
  return samples_[best].enhancement;
}

Result<FluxPlaneResult, PlumeError> run(const FluxPlaneParams& params) {
  if (auto e = check(params)) return Err(std::move(*e));
  return integrate(params,
                   Readings::prepare(params.points, params.background_quantile, params.buffer_m));
}

Result<FluxPlaneResult, PlumeError> run(const FluxPlaneParams& params, const Readings& readings) {
  if (auto e = check(params)) return Err(std::move(*e));
  if (readings.fits(params)) return integrate(params, readings);
  return integrate(params,
                   Readings::prepare(params.points, params.background_quantile, params.buffer_m));
}

}  // namespace qv::algo::flux_plane
