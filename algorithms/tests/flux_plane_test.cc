// Flux-plane integration: bins, trapezoids, background, nearest readings,
// quality grades and errors, and a comparison of the grid-backed search with
// a plain scan of every reading on random scenes.
#include "algorithms/flux_plane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "algorithms/tests/synth.h"

namespace qv::algo::flux_plane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kM = 8.98311174991017e-6;   // degrees per metre
constexpr double kK = 6.784260515603799e-7;  // kg per ppm m^3

using Scene = synth::MirroredScene;

std::vector<XY> chord(std::initializer_list<XY> metres) {
  std::vector<XY> out;
  for (XY m : metres) out.push_back({m.x * kM, m.y * kM});
  return out;
}

FluxPlaneParams params(const Scene& s, const std::vector<XY>& vertices, double wind_dir = 0) {
  FluxPlaneParams p;
  p.points = s.points;
  p.vertices = vertices;
  p.wind_direction_deg = wind_dir;
  p.wind_speed_ms = 2.0;
  p.buffer_m = 0.4;
  p.bin_width_m = 1.0;
  p.background_quantile = 0.0;
  p.min_wind_speed_ms = 0.5;
  p.min_mean_angle_deg = 10.0;
  p.min_samples = 5;
  return p;
}

// Readings of `value` at the bin centres x0 + 0.5, x0 + 1.5, ... on line y,
// plus one reading of 0 far away that sets the background.
Scene bin_readings(double x0, double y, int count, double value) {
  Scene s;
  s.add(300, -300, 0.0);
  for (int k = 0; k < count; ++k) s.add(x0 + k + 0.5, y, value);
  return s;
}

TEST(FluxPlaneTest, TenMetreChordAcrossTheWind) {
  // Ten bins, nine intervals of 1 m at 100 ppm m: integral 900 ppm m^2.
  const Scene s = bin_readings(-5, 10, 10, 100.0);
  const auto v = chord({{-5, 10}, {5, 10}});
  const auto r = run(params(s, v));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->q_kg_per_hour, 900.0 * kK * 1.0 * 2.0 * 3600.0);
  EXPECT_NEAR(r->q_kg_per_hour, 4.3962, 1e-4);
  EXPECT_EQ(r->chord_length_m, 10.0);
  EXPECT_DOUBLE_EQ(r->mean_angle_deg, 90.0);
  EXPECT_EQ(r->n_samples, 10u);
  EXPECT_EQ(r->background_ppm_m, 0.0);
  EXPECT_EQ(r->wind_speed_ms, 2.0);
  EXPECT_EQ(r->wind_direction_deg, 0.0);
  EXPECT_EQ(r->quality, PlaneQuality::Marginal);  // 10 hits < 3 * 5
}

TEST(FluxPlaneTest, BinsTrapezoidsAndDegenerateChords) {
  struct Case {
    const char* name;
    Scene scene;
    std::vector<XY> vertices;
    double wind_dir;
    double q;
    double length;
    double angle;
    uint32_t hits;
  };
  const double per_ppm_m2 = kK * 1.0 * 2.0 * 3600.0;
  const Case cases[] = {
      {"0.4 m chord: one bin clamped to 0.4 m", Scene().add(300, -300, 0).add(0.4, 10, 100),
       chord({{0, 10}, {0.4, 10}}), 0, 0.4 * 100 * per_ppm_m2, 0.4, 90, 1},
      {"2.5 m chord: bins at 0.5, 1.5 and 2.5 m",
       Scene().add(300, -300, 0).add(0.5, 10, 10).add(1.5, 10, 20).add(2.5, 10, 40),
       chord({{0, 10}, {2.5, 10}}), 0, ((10 + 20) * 0.5 + (20 + 40) * 0.5) * per_ppm_m2, 2.5, 90,
       3},
      {"both vertices at one place", bin_readings(0, 10, 3, 100), chord({{1, 10}, {1, 10}}), 0, 0,
       0, 0, 0},
      {"every reading beyond the buffer", bin_readings(0, 20, 10, 100), chord({{0, 10}, {10, 10}}),
       0, 0, 10, 90, 0},
      {"wind along the chord", Scene().add(300, -300, 0).add(0, 0.5, 100), chord({{0, 0}, {0, 10}}),
       0, 0, 10, 0, 1},
      {"all readings equal: no enhancement, hits still count",
       Scene().add(0.5, 10, 50).add(1.5, 10, 50), chord({{0, 10}, {2, 10}}), 0, 0, 2, 90, 2},
      {"no reading with a value", Scene().add(0.5, 10, std::nullopt).add(1.5, 10, kNaN),
       chord({{0, 10}, {2, 10}}), 0, 0, 2, 90, 0},
      {"a bend: angle weighted by length, flow from the crossing part",
       bin_readings(-5, 10, 10, 100), chord({{-5, 10}, {5, 10}, {5, 20}}), 0, 900 * per_ppm_m2, 20,
       std::asin(0.5) * 57.29577951308232, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(params(c.scene, c.vertices, c.wind_dir));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->q_kg_per_hour, c.q);
    EXPECT_EQ(r->chord_length_m, c.length);
    EXPECT_DOUBLE_EQ(r->mean_angle_deg, c.angle);
    EXPECT_EQ(r->n_samples, c.hits);
    EXPECT_EQ(r->wind_speed_ms, 2.0);
    EXPECT_EQ(r->wind_direction_deg, c.wind_dir);
    if (c.hits < 5) {
      EXPECT_EQ(r->quality, PlaneQuality::Rejected);
    }
  }
}

TEST(FluxPlaneTest, NearestReadingWithinTheBuffer) {
  // One bin centred at (0.5, 10).
  const auto v = chord({{0, 10}, {1, 10}});
  auto q_of = [&](const Scene& s, double buffer) {
    auto p = params(s, v);
    p.buffer_m = buffer;
    const auto r = run(p);
    EXPECT_TRUE(r.has_value());
    return r->q_kg_per_hour / (kK * 1.0 * 2.0 * 3600.0);  // the bin's enhancement
  };
  Scene at3;
  at3.add(300, -300, 0).add(0.5, 13, 70);
  EXPECT_EQ(q_of(at3, 3.0), 70.0);  // exactly buffer_m away: found
  EXPECT_EQ(q_of(at3, std::nextafter(3.0, 0.0)), 0.0);

  // The bin centre lies outside the box around the readings, within reach.
  Scene below;
  below.add(300, -300, 0).add(0.5, 7.5, 90);
  EXPECT_EQ(q_of(below, 3.0), 90.0);

  Scene nearer;
  nearer.add(300, -300, 0).add(0.5, 12, 70).add(0.5, 11, 20).add(0.5, 7.5, 90);
  EXPECT_EQ(q_of(nearer, 5.0), 20.0);

  Scene tie;  // same place: the later reading wins
  tie.add(300, -300, 0).add(0.5, 11, 70).add(0.5, 11, 20);
  EXPECT_EQ(q_of(tie, 5.0), 20.0);
  Scene tie2;
  tie2.add(300, -300, 0).add(0.5, 11, 20).add(0.5, 11, 70);
  EXPECT_EQ(q_of(tie2, 5.0), 70.0);
}

TEST(FluxPlaneTest, BackgroundIsANearestRankQuantile) {
  std::vector<SensorPoint> pts;
  for (int k = 100; k >= 0; --k) {
    SensorPoint p;
    p.value = k;
    pts.push_back(p);
  }
  SensorPoint odd;
  odd.value = kNaN;
  pts.push_back(odd);
  odd.value.reset();
  pts.push_back(odd);
  struct Case {
    double quantile;
    double background;
  };
  const Case cases[] = {{0.05, 5},  {0.5, 50}, {0.994, 99}, {0.995, 100},
                        {1.5, 100}, {-1, 0},   {kNaN, 0},   {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantile);
    EXPECT_EQ(compute_background(pts, c.quantile), c.background);
  }
  EXPECT_EQ(compute_background(std::span(pts).last(2), 0.5), 0.0);
}

TEST(FluxPlaneTest, QualityFromHitsAndAngle) {
  // A 20 m chord, readings on the first `hits` bins; the wind's angle to the
  // chord is 90 minus its direction.
  struct Case {
    uint32_t hits;
    double wind_dir;
    PlaneQuality quality;
  };
  const Case cases[] = {
      {4, 45, PlaneQuality::Rejected},    {5, 45, PlaneQuality::Marginal},
      {14, 45, PlaneQuality::Marginal},   {15, 45, PlaneQuality::Good},
      {15, 60.1, PlaneQuality::Marginal}, {15, 80.1, PlaneQuality::Rejected},
      {20, 0, PlaneQuality::Good},
  };
  const auto v = chord({{0, 10}, {20, 10}});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hits << " hits, wind " << c.wind_dir);
    const Scene s = bin_readings(0, 10, static_cast<int>(c.hits), 100.0);
    const auto r = run(params(s, v, c.wind_dir));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->n_samples, c.hits);
    EXPECT_NEAR(r->mean_angle_deg, 90 - c.wind_dir, 1e-9);
    EXPECT_EQ(r->quality, c.quality);
  }
}

TEST(FluxPlaneTest, ErrorsInOrder) {
  const Scene s = bin_readings(0, 10, 3, 100.0);
  const auto v = chord({{0, 10}, {10, 10}});
  const auto one = chord({{0, 10}});
  struct Case {
    const char* name;
    bool points;
    const std::vector<XY>* vertices;
    double wind;
    double bin_width;
    PlumeError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"no points", false, &one, 0.1, 0, PlumeError::Kind::NoSensorPoints,
       "no sensor points provided"},
      {"one vertex", true, &one, 0.1, 0, PlumeError::Kind::TooFewVertices,
       "plume polygon needs at least 3 vertices (got 1)"},
      {"weak wind", true, &v, 0.49, 0, PlumeError::Kind::WindTooWeak,
       "wind speed 0.49 m/s is below the 0.50 m/s threshold; mass balance requires advective "
       "transport"},
      {"zero bin width", true, &v, 2, 0, PlumeError::Kind::InvalidBinWidth,
       "bin width 0 m is not usable: binWidthM must be a positive, finite number of metres giving "
       "at most 10000000 bins per chord"},
      {"negative bin width", true, &v, 2, -1, PlumeError::Kind::InvalidBinWidth,
       "bin width -1 m is not usable: binWidthM must be a positive, finite number of metres "
       "giving at most 10000000 bins per chord"},
      {"NaN bin width", true, &v, 2, kNaN, PlumeError::Kind::InvalidBinWidth,
       "bin width NaN m is not usable: binWidthM must be a positive, finite number of metres "
       "giving at most 10000000 bins per chord"},
      {"infinite bin width", true, &v, 2, kInf, PlumeError::Kind::InvalidBinWidth,
       "bin width inf m is not usable: binWidthM must be a positive, finite number of metres "
       "giving at most 10000000 bins per chord"},
      {"a billion bins on 10 m", true, &v, 2, 1e-8, PlumeError::Kind::InvalidBinWidth,
       "bin width 0.00000001 m is not usable: binWidthM must be a positive, finite number of "
       "metres giving at most 10000000 bins per chord"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = params(s, *c.vertices);
    if (!c.points) p.points = {};
    p.wind_speed_ms = c.wind;
    p.bin_width_m = c.bin_width;
    const auto r = run(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // A wind speed equal to the threshold passes.
  auto p = params(s, v);
  p.wind_speed_ms = 0.5;
  EXPECT_TRUE(run(p).has_value());
}

// The computation as written: every bin scans every reading in input order.
FluxPlaneResult reference(const FluxPlaneParams& p) {
  double slat = 0, slon = 0;
  for (const auto& q : p.points) slat += q.lat, slon += q.lon;
  const double mlat = slat / static_cast<double>(p.points.size());
  const double mlon = slon / static_cast<double>(p.points.size());
  const double cl = std::cos(mlat * 0.017453292519943295);
  auto proj = [&](double lon, double lat) { return XY{(lon - mlon) / kM * cl, (lat - mlat) / kM}; };
  const double th = p.wind_direction_deg * 0.017453292519943295;
  const double s = std::sin(th), c = std::cos(th);
  std::vector<Segment> segs;
  for (size_t i = 0; i + 1 < p.vertices.size(); ++i) {
    const XY a = proj(p.vertices[i].x, p.vertices[i].y);
    const XY b = proj(p.vertices[i + 1].x, p.vertices[i + 1].y);
    const double dx = b.x - a.x, dy = b.y - a.y;
    if (dx * dx + dy * dy == 0) continue;
    const double L = std::sqrt(dx * dx + dy * dy);
    segs.push_back({a, {dx / L, dy / L}, L, std::fabs(c * (dx / L) - s * (dy / L))});
  }
  FluxPlaneResult r;
  r.wind_speed_ms = p.wind_speed_ms;
  r.wind_direction_deg = p.wind_direction_deg;
  double J = 0;
  for (const auto& g : segs) J += g.length_m;
  if (!(J > 0)) return r;
  double w = 0;
  for (const auto& g : segs) w += g.length_m * g.normal_fraction;
  double M = w / J;
  M = std::isnan(M) ? 0 : std::clamp(M, 0.0, 1.0);
  r.chord_length_m = J;
  r.mean_angle_deg = std::asin(M) * 57.29577951308232;
  r.background_ppm_m = compute_background(p.points, p.background_quantile);
  struct S {
    XY pos;
    double e;
  };
  std::vector<S> samples;
  for (const auto& q : p.points) {
    if (q.value && std::isfinite(*q.value)) {
      const double e = *q.value - r.background_ppm_m;
      samples.push_back({proj(q.lon, q.lat), e > 0 ? e : 0});
    }
  }
  double flow = 0;
  uint32_t hits = 0;
  for (const auto& g : segs) {
    const auto bins = static_cast<size_t>(std::ceil(g.length_m / p.bin_width_m));
    std::vector<double> val(bins, 0.0);
    for (size_t m = 0; m < bins; ++m) {
      const double t = std::min((static_cast<double>(m) + 0.5) * p.bin_width_m, g.length_m);
      const XY P{g.start.x + t * g.direction.x, g.start.y + t * g.direction.y};
      int best = -1;
      double bd = 0;
      for (size_t k = 0; k < samples.size(); ++k) {
        const double dx = samples[k].pos.x - P.x, dy = samples[k].pos.y - P.y;
        const double d2 = dx * dx + dy * dy;
        if (d2 <= p.buffer_m * p.buffer_m && (best < 0 || d2 <= bd))
          best = static_cast<int>(k), bd = d2;
      }
      if (best >= 0) val[m] = samples[static_cast<size_t>(best)].e, ++hits;
    }
    double integral = 0;
    if (bins == 1) {
      integral = g.length_m * val[0];
    } else {
      for (size_t m = 0; m + 1 < bins; ++m) integral += (val[m] + val[m + 1]) * 0.5 * p.bin_width_m;
    }
    flow += integral * kK * g.normal_fraction * p.wind_speed_ms;
  }
  r.q_kg_per_hour = flow * 3600.0;
  r.n_samples = hits;
  if (hits < p.min_samples || r.mean_angle_deg < p.min_mean_angle_deg) {
    r.quality = PlaneQuality::Rejected;
  } else if (hits < 3 * p.min_samples || r.mean_angle_deg < 30.0) {
    r.quality = PlaneQuality::Marginal;
  } else {
    r.quality = PlaneQuality::Good;
  }
  return r;
}

TEST(FluxPlaneTest, GridSearchEqualsAScanOfEveryReading) {
  std::mt19937_64 rng(424242);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double buffers[] = {1e-13, 0.3, 2.0, 7.5, 15.0, 60.0, 1e200};
  int with_hits = 0;
  for (int trial = 0; trial < 80; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<SensorPoint> pts;
    const int n = 50 + static_cast<int>(u(rng) * 400);
    for (int k = 0; k < n; ++k) {
      SensorPoint p;
      p.lat = 51.5 + u(rng) * 6e-4;
      p.lon = -0.1 + u(rng) * 9e-4;
      // Snap some readings onto a coarse lattice so that ties happen.
      if (u(rng) < 0.3) {
        p.lat = 51.5 + std::floor(u(rng) * 6) * 1e-4;
        p.lon = -0.1 + std::floor(u(rng) * 9) * 1e-4;
      }
      const double kind = u(rng);
      if (kind < 0.8)
        p.value = 100 + u(rng) * 900;
      else if (kind < 0.9)
        p.value = kNaN;
      pts.push_back(p);
    }
    if (trial % 10 == 9) pts[static_cast<size_t>(n / 2)].lat = kNaN;
    std::vector<XY> verts;
    const int nv = 2 + static_cast<int>(u(rng) * 3);
    for (int k = 0; k < nv; ++k) verts.push_back({-0.1 + u(rng) * 9e-4, 51.5 + u(rng) * 6e-4});
    FluxPlaneParams p;
    p.points = pts;
    p.vertices = verts;
    p.wind_direction_deg = u(rng) * 360;
    p.wind_speed_ms = 1 + u(rng) * 6;
    p.buffer_m = buffers[trial % std::size(buffers)];
    p.bin_width_m = 0.3 + u(rng) * 3;
    p.background_quantile = u(rng);
    p.min_wind_speed_ms = 0.5;
    p.min_mean_angle_deg = 10;
    p.min_samples = 5;

    const FluxPlaneResult want = reference(p);
    if (std::any_of(pts.begin(), pts.end(),
                    [](const SensorPoint& q) { return std::isnan(q.lat); })) {
      // A NaN position makes the whole frame NaN: nothing is ever found.
      EXPECT_EQ(want.n_samples, 0u);
    }
    with_hits += want.n_samples > 0;
    const auto got = run(p);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    // Prepared once, used for the chord; prepared for other parameters,
    // ignored.
    const Readings prepared = Readings::prepare(pts, p.background_quantile, p.buffer_m);
    EXPECT_EQ(*run(p, prepared), want);
    const Readings stale = Readings::prepare(pts, p.background_quantile, p.buffer_m + 1);
    EXPECT_EQ(*run(p, stale), want);
  }
  EXPECT_GT(with_hits, 40);
}

}  // namespace
}  // namespace qv::algo::flux_plane
