// Seeded synthetic drone flights for the survey-analysis tests and
// benchmarks: lawnmower passes with square or arc turns, an optional
// take-off point with hover and a transit leg, and Gaussian GPS noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/geometry.h"
#include "core/model.h"

namespace qv::algo::synth {

enum class Turn { Square, Arc };

// Pass k lies at y = k * spacing_m (before rotation), flown east for even k
// and west for odd k, from x = 0 to x = pass_length_m.
struct Lawnmower {
  int passes = 4;
  double pass_length_m = 200;
  double spacing_m = 20;
  double speed_ms = 5;
  double rate_hz = 10;
  double gps_noise_m = 0;  // standard deviation per axis
  Turn turn = Turn::Square;
  std::optional<XY> takeoff_m;  // flown straight to the first pass (transit)
  double hover_s = 0;           // at the take-off point, or the first pass start
  double rotation_deg = 0;      // heading of pass 0, counterclockwise from east
  double origin_lat = 47.37;
  double origin_lon = 8.54;
  int64_t start_ts_ms = 1'700'000'000'000;
  uint64_t seed = 1;
};

// What each sample was flown as: a pass index (>= 0) or one of these.
inline constexpr int kTurn = -1;
inline constexpr int kTransit = -2;
inline constexpr int kHover = -3;

struct Flight {
  std::vector<XY> xy;               // local metres, rotated, noise included
  std::vector<SensorPoint> points;  // the same positions in degrees, with ts_ms
  std::vector<int> truth;           // per sample, see above
};

// Local metres about (origin_lat, origin_lon) to degrees.
inline SensorPoint to_degrees(const Lawnmower& plan, XY m) {
  SensorPoint p;
  p.lat = plan.origin_lat + m.y / 111320.0;
  p.lon = plan.origin_lon + m.x / (111320.0 * std::cos(plan.origin_lat * 0.017453292519943295));
  return p;
}

inline Flight make_lawnmower(const Lawnmower& plan) {
  using Piece = std::pair<std::vector<XY>, int>;
  std::vector<Piece> pieces;
  const double l = plan.pass_length_m;
  const double s = plan.spacing_m;
  const XY first_start{0, 0};
  if (plan.takeoff_m) pieces.push_back({{*plan.takeoff_m, first_start}, kTransit});
  for (int k = 0; k < plan.passes; ++k) {
    const double y = k * s;
    const bool east = k % 2 == 0;
    pieces.push_back({{{east ? 0 : l, y}, {east ? l : 0, y}}, k});
    if (k + 1 == plan.passes) break;
    const double x = east ? l : 0;
    if (plan.turn == Turn::Square) {
      pieces.push_back({{{x, y}, {x, y + s}}, kTurn});
    } else {
      std::vector<XY> arc;
      const int n = 64;
      for (int i = 0; i <= n; ++i) {
        const double phi = -std::numbers::pi / 2 + std::numbers::pi * i / n;  // bottom to top
        const double dx = (s / 2) * std::cos(phi);
        arc.push_back({east ? x + dx : x - dx, y + s / 2 + (s / 2) * std::sin(phi)});
      }
      pieces.push_back({arc, kTurn});
    }
  }

  std::mt19937_64 rng(plan.seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double rot = plan.rotation_deg * 0.017453292519943295;
  const double dt_ms = 1000.0 / plan.rate_hz;
  Flight f;
  const auto emit = [&](XY p, int label) {
    if (plan.gps_noise_m > 0) {
      p.x += plan.gps_noise_m * noise(rng);
      p.y += plan.gps_noise_m * noise(rng);
    }
    const XY r{p.x * std::cos(rot) - p.y * std::sin(rot),
               p.x * std::sin(rot) + p.y * std::cos(rot)};
    SensorPoint sp = to_degrees(plan, r);
    sp.ts_ms = plan.start_ts_ms +
               static_cast<int64_t>(std::llround(static_cast<double>(f.xy.size()) * dt_ms));
    f.xy.push_back(r);
    f.points.push_back(sp);
    f.truth.push_back(label);
  };

  const XY home = plan.takeoff_m.value_or(first_start);
  const auto hover_samples = static_cast<int>(std::llround(plan.hover_s * plan.rate_hz));
  for (int i = 0; i < hover_samples; ++i) emit(home, kHover);

  const double ds = plan.speed_ms / plan.rate_hz;
  double walked = 0;  // path length before the current segment
  double next = 0;    // path position of the next sample
  for (const auto& [poly, label] : pieces) {
    for (size_t i = 0; i + 1 < poly.size(); ++i) {
      const XY a = poly[i];
      const XY b = poly[i + 1];
      const double len = std::hypot(b.x - a.x, b.y - a.y);
      while (next <= walked + len) {
        const double t = len > 0 ? (next - walked) / len : 0;
        emit({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}, label);
        next += ds;
      }
      walked += len;
    }
  }
  return f;
}

}  // namespace qv::algo::synth
