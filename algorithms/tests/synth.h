// Seeded synthetic survey data for the algorithm tests and benchmarks:
// lawnmower transects, Gaussian leak blobs, a multirotor whose attitude
// follows a known wind, and the column field of a Gaussian plume of known
// emission rate. Positions are laid out in local metres (x east, y north)
// about an origin and converted to degrees on a flat earth.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/plume.h"
#include "core/geometry.h"
#include "core/model.h"

namespace qv::algo::synth {

inline constexpr double kDegToRad = std::numbers::pi / 180.0;

// Local metres <-> degrees about (lat0, lon0).
struct Frame {
  double lat0 = 47.0;
  double lon0 = 8.0;
  double metres_per_deg = 111320.0;

  double lat(double y_m) const { return lat0 + y_m / metres_per_deg; }
  double lon(double x_m) const {
    return lon0 + x_m / (metres_per_deg * std::cos(lat0 * kDegToRad));
  }
  XY lonlat(double x_m, double y_m) const { return {lon(x_m), lat(y_m)}; }
  double x_of(double lon_deg) const {
    return (lon_deg - lon0) * metres_per_deg * std::cos(lat0 * kDegToRad);
  }
  double y_of(double lat_deg) const { return (lat_deg - lat0) * metres_per_deg; }
};

// Back-and-forth east-west lines over [0, width] x [0, height] metres, one
// reading every point_spacing_m along a line, flown at speed_ms from t0_ms.
// jitter_m moves every reading by a uniform offset in both axes.
inline std::vector<SensorPoint> lawnmower(const Frame& f, double width_m, double height_m,
                                          double line_spacing_m, double point_spacing_m,
                                          double speed_ms, int64_t t0_ms, double jitter_m,
                                          uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jit(-jitter_m, jitter_m);
  std::vector<SensorPoint> out;
  double t_ms = static_cast<double>(t0_ms);
  const double dt_ms = point_spacing_m / speed_ms * 1000.0;
  bool east = true;
  for (double y = 0; y <= height_m + 1e-9; y += line_spacing_m) {
    for (double s = 0; s <= width_m + 1e-9; s += point_spacing_m) {
      const double x = east ? s : width_m - s;
      SensorPoint p;
      const double jx = jitter_m > 0 ? jit(rng) : 0.0;
      const double jy = jitter_m > 0 ? jit(rng) : 0.0;
      p.lat = f.lat(y + jy);
      p.lon = f.lon(x + jx);
      p.ts_ms = static_cast<int64_t>(t_ms);
      p.altitude = 30.0;
      p.heading = east ? 90.0 : 270.0;
      p.value = 0.0;
      out.push_back(p);
      t_ms += dt_ms;
    }
    east = !east;
  }
  return out;
}

struct Blob {
  double x_m = 0;
  double y_m = 0;
  double peak = 0;     // added at the centre
  double sigma_m = 1;  // Gaussian width
};

// value = background + sum of the blobs (+ Gaussian noise of noise_sd).
inline void paint_blobs(std::vector<SensorPoint>& points, const Frame& f,
                        std::span<const Blob> blobs, double background, double noise_sd,
                        uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, noise_sd > 0 ? noise_sd : 1.0);
  for (SensorPoint& p : points) {
    const double x = f.x_of(p.lon);
    const double y = f.y_of(p.lat);
    double v = background;
    for (const Blob& b : blobs) {
      const double r2 = (x - b.x_m) * (x - b.x_m) + (y - b.y_m) * (y - b.y_m);
      v += b.peak * std::exp(-r2 / (2 * b.sigma_m * b.sigma_m));
    }
    if (noise_sd > 0) v += noise(rng);
    p.value = v;
  }
}

// Plane points uniformly over [0, side]^2 metres.
inline std::vector<XY> uniform_xy(size_t n, double side_m, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, side_m);
  std::vector<XY> out(n);
  for (XY& p : out) p = {u(rng), u(rng)};
  return out;
}

// Plane points uniformly in a disc of the given radius about (cx, cy).
inline std::vector<XY> disc_xy(size_t n, double cx, double cy, double radius_m, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<XY> out(n);
  for (XY& p : out) {
    const double r = radius_m * std::sqrt(u(rng));
    const double a = 2 * std::numbers::pi * u(rng);
    p = {cx + r * std::cos(a), cy + r * std::sin(a)};
  }
  return out;
}

// A multirotor flying circles of radius_m at ground_speed_ms, nose along the
// track, through a wind blowing from wind_from_deg at wind_speed_ms. It tilts
// its thrust along its velocity relative to the air, by tilt_per_ms degrees
// per m/s of airspeed, which is what the wind solver assumes. One reading
// every 1000 / rate_hz ms for duration_s seconds, altitude altitude_m.
struct MultirotorFlight {
  double wind_from_deg = 0;
  double wind_speed_ms = 0;
  double ground_speed_ms = 8.0;
  double radius_m = 150.0;
  double duration_s = 600.0;
  double rate_hz = 1.0;
  double altitude_m = 40.0;
  double tilt_per_ms = 1.5;
  int64_t t0_ms = 1700000000000;
};

inline std::vector<SensorPoint> fly(const Frame& f, const MultirotorFlight& m) {
  const double w = m.ground_speed_ms / m.radius_m;  // rad/s
  const double wind_e = -m.wind_speed_ms * std::sin(m.wind_from_deg * kDegToRad);
  const double wind_n = -m.wind_speed_ms * std::cos(m.wind_from_deg * kDegToRad);
  const auto count = static_cast<size_t>(m.duration_s * m.rate_hz);
  std::vector<SensorPoint> out;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / m.rate_hz;
    // Clockwise circle: position (R sin wt, R cos wt), velocity along it.
    const double x = m.radius_m * std::sin(w * t);
    const double y = m.radius_m * std::cos(w * t);
    const double ve = m.ground_speed_ms * std::cos(w * t);
    const double vn = -m.ground_speed_ms * std::sin(w * t);
    const double heading = std::atan2(ve, vn);
    const double ae = ve - wind_e;
    const double an = vn - wind_n;
    const double air = std::hypot(ae, an);
    const double tilt = std::sin(m.tilt_per_ms * air * kDegToRad);
    // Tilt vector = -sin(pitch) * nose + sin(roll) * right wing.
    const double sh = std::sin(heading);
    const double ch = std::cos(heading);
    const double fwd = (ae * sh + an * ch) / air;
    const double right = (ae * ch - an * sh) / air;
    SensorPoint p;
    p.lat = f.lat(y);
    p.lon = f.lon(x);
    p.ts_ms = m.t0_ms + static_cast<int64_t>(std::llround(t * 1000.0));
    p.altitude = m.altitude_m;
    p.pitch = -std::asin(tilt * fwd) / kDegToRad;
    p.roll = std::asin(tilt * right) / kDegToRad;
    p.heading = heading / kDegToRad;
    out.push_back(p);
  }
  return out;
}

// Lines of 50 s at 5 m/s flown at headings 340 and 160 degrees in turn,
// with a constant pitch of -2 and roll of 0.5 degrees, for 600 s: the tilt
// vector only flips sign from line to line, so every tilt direction lies on
// one axis and the wind is not determined, however diverse the headings.
inline std::vector<SensorPoint> collinear_tilt_flight(const Frame& f) {
  std::vector<SensorPoint> out;
  const double h = 340.0 * kDegToRad;
  double x = 0;
  double y = 0;
  for (int i = 0; i < 600; ++i) {
    const bool back = (i / 50) % 2 == 1;
    const double dir = back ? -1.0 : 1.0;
    x += dir * 5.0 * std::sin(h);
    y += dir * 5.0 * std::cos(h);
    SensorPoint p;
    p.lat = f.lat(y);
    p.lon = f.lon(x);
    p.ts_ms = 1700000000000 + 1000 * int64_t{i};
    p.altitude = 40;
    p.pitch = -2.0;
    p.roll = 0.5;
    p.heading = back ? 160.0 : 340.0;
    out.push_back(p);
  }
  return out;
}

// Methane column field of a steady Gaussian plume: a source at (src_x,
// src_y) metres emitting q_kg_per_hour into a wind from wind_from_deg at
// wind_speed_ms, crosswind width sigma = sigma0_m + sigma_slope * downwind
// distance, fully mixed vertically. Through any crosswind line downwind of
// the source the column integrates to exactly the emission rate.
struct GaussianPlume {
  double src_x = 0;
  double src_y = 0;
  double q_kg_per_hour = 0;
  double wind_from_deg = 0;
  double wind_speed_ms = 1;
  double sigma0_m = 1.0;
  double sigma_slope = 0.1;
  double background_ppm_m = 0;

  static constexpr double kKgPerPpmM3 = 6.784260515603799e-7;

  double downwind(double x, double y) const {
    const double t = wind_from_deg * kDegToRad;
    return -(x - src_x) * std::sin(t) - (y - src_y) * std::cos(t);
  }
  double crosswind(double x, double y) const {
    const double t = wind_from_deg * kDegToRad;
    return (x - src_x) * std::cos(t) - (y - src_y) * std::sin(t);
  }
  // (x, y) of a point given by its downwind and crosswind coordinates.
  XY at(double along, double across) const {
    const double t = wind_from_deg * kDegToRad;
    return {src_x - along * std::sin(t) + across * std::cos(t),
            src_y - along * std::cos(t) - across * std::sin(t)};
  }
  double column_ppm_m(double x, double y) const {
    const double d = downwind(x, y);
    if (d <= 0) return background_ppm_m;
    const double sigma = sigma0_m + sigma_slope * d;
    const double c = crosswind(x, y);
    const double kg_per_m2 = q_kg_per_hour / 3600.0 /
                             (wind_speed_ms * std::sqrt(2 * std::numbers::pi) * sigma) *
                             std::exp(-c * c / (2 * sigma * sigma));
    return background_ppm_m + kg_per_m2 / kKgPerPpmM3;
  }
};

// Readings of the plume on a square grid of spacing_m over [x0, x1] x [y0, y1].
inline std::vector<SensorPoint> sample_plume(const Frame& f, const GaussianPlume& g, double x0,
                                             double x1, double y0, double y1, double spacing_m) {
  std::vector<SensorPoint> out;
  for (double y = y0; y <= y1 + 1e-9; y += spacing_m) {
    for (double x = x0; x <= x1 + 1e-9; x += spacing_m) {
      SensorPoint p;
      p.lat = f.lat(y);
      p.lon = f.lon(x);
      p.value = g.column_ppm_m(x, y);
      out.push_back(p);
    }
  }
  return out;
}

// A 12 kg/h source in a 4 m/s wind from 250 degrees, background 500 ppm m,
// read on a 1 m grid over 260 m square about the source, and a polygon from
// 10 to 110 m downwind and 45 m to either side.
struct PlumeSurvey {
  GaussianPlume plume;
  std::vector<SensorPoint> points;
  std::vector<XY> polygon;
};

// The flow-rate run over points and a polygon in the plume's own wind, with
// the usual settings: ten planes, a 15 m buffer, 1 m bins, the 5 % quantile
// as background.
inline plume::PlumeParams usual_plume_params(std::span<const SensorPoint> points,
                                             std::span<const XY> polygon, const GaussianPlume& g) {
  plume::PlumeParams p;
  p.points = points;
  p.vertices = polygon;
  p.wind_direction_deg = g.wind_from_deg;
  p.wind_speed_ms = g.wind_speed_ms;
  p.n_planes = 10;
  p.buffer_m = 15.0;
  p.bin_width_m = 1.0;
  p.background_quantile = 0.05;
  p.min_wind_speed_ms = 0.5;
  p.min_samples = 5;
  p.min_mean_angle_deg = 10.0;
  return p;
}

inline PlumeSurvey twelve_kg_plume(const Frame& f) {
  PlumeSurvey s;
  GaussianPlume& g = s.plume;
  g.q_kg_per_hour = 12.0;
  g.wind_from_deg = 250.0;
  g.wind_speed_ms = 4.0;
  g.sigma0_m = 1.0;
  g.sigma_slope = 0.1;
  g.background_ppm_m = 500.0;
  s.points = sample_plume(f, g, -130, 130, -130, 130, 1.0);
  for (auto [along, across] :
       {std::pair{10.0, -45.0}, {110.0, -45.0}, {110.0, 45.0}, {10.0, 45.0}}) {
    const XY m = g.at(along, across);
    s.polygon.push_back(f.lonlat(m.x, m.y));
  }
  return s;
}

// Readings laid out in local metres about (0, 0) degrees. Every reading is
// followed by a point without a value at the mirrored position, which keeps
// the mean position at exactly (0, 0), so local metres are degrees / kDegPerM.
inline constexpr double kDegPerM = 8.98311174991017e-6;

struct MirroredScene {
  std::vector<SensorPoint> points;

  MirroredScene& add(double x, double y, std::optional<double> value) {
    SensorPoint p;
    p.lon = x * kDegPerM;
    p.lat = y * kDegPerM;
    p.value = value;
    points.push_back(p);
    p.lon = -p.lon;
    p.lat = -p.lat;
    p.value.reset();
    points.push_back(p);
    return *this;
  }
  // Readings of `value` every metre (at half metres) along the line y from
  // x0 to x1.
  MirroredScene& line(double x0, double x1, double y, double value) {
    for (double x = x0 + 0.5; x < x1; x += 1.0) add(x, y, value);
    return *this;
  }
};

}  // namespace qv::algo::synth
