// Plume flow rate: ring handling, plane placement, chords of convex and
// concave polygons, statistics over the planes, parameter limits, and the
// flow of a synthetic Gaussian plume of known emission rate.
#include "algorithms/plume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/tests/synth.h"

namespace qv::algo::plume {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kM = 8.98311174991017e-6;   // degrees per metre
constexpr double kK = 6.784260515603799e-7;  // kg per ppm m^3

using Scene = synth::MirroredScene;

std::vector<XY> ring(std::initializer_list<XY> metres) {
  std::vector<XY> out;
  for (XY m : metres) out.push_back({m.x * kM, m.y * kM});
  return out;
}

PlumeParams params(const Scene& s, const std::vector<XY>& vertices, uint32_t n_planes = 10) {
  PlumeParams p;
  p.points = s.points;
  p.vertices = vertices;
  p.wind_direction_deg = 0;  // from the north
  p.wind_speed_ms = 2.0;
  p.n_planes = n_planes;
  p.buffer_m = 0.4;
  p.bin_width_m = 1.0;
  p.background_quantile = 0.0;
  p.min_wind_speed_ms = 0.5;
  p.min_samples = 5;
  p.min_mean_angle_deg = 10.0;
  return p;
}

Scene background_only() {
  Scene s;
  s.add(300, -300, 0);
  return s;
}

TEST(PlumeTest, ClosedAndOpenRingsGiveTheSameResult) {
  Scene s = background_only();
  for (double y = -20; y <= 20; y += 1.0) s.line(-20, 20, y, 100 + 10 * y);
  const auto open = ring({{-20, -20}, {20, -20}, {20, 20}, {-20, 20}});
  auto closed = open;
  closed.push_back(open.front());
  const auto a = run(params(s, open));
  const auto b = run(params(s, closed));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->n_planes_with_signal, 10u);

  // The same for a triangle, closed with a fourth vertex.
  const auto tri = ring({{-20, -20}, {20, -20}, {0, 20}});
  auto tri_closed = tri;
  tri_closed.push_back(tri.front());
  const auto t = run(params(s, tri));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, *run(params(s, tri_closed)));
}

TEST(PlumeTest, RingsAndExtentsThatCannotCarryPlanes) {
  const Scene s = background_only();
  struct Case {
    const char* name;
    std::vector<XY> vertices;
    PlumeError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"two vertices", ring({{0, 0}, {10, 0}}), PlumeError::Kind::TooFewVertices,
       "plume polygon needs at least 3 vertices (got 2)"},
      {"three vertices, the last closing the ring", ring({{0, 0}, {10, -10}, {0, 0}}),
       PlumeError::Kind::TooFewVertices, "plume polygon needs at least 3 vertices (got 2)"},
      {"downwind extent of 1.0 m", ring({{0, 0}, {10, 0}, {10, 1.0}, {0, 1.0}}),
       PlumeError::Kind::ZeroDownwindExtent,
       "polygon downwind extent is zero \u2014 polygon collapsed onto the perp axis"},
      {"a line along the cross-wind axis", ring({{0, 0}, {10, 0}, {20, 0}}),
       PlumeError::Kind::ZeroDownwindExtent,
       "polygon downwind extent is zero \u2014 polygon collapsed onto the perp axis"},
      // Its planes would cut chords of no length: no flow, no background.
      {"a line along the wind", ring({{0, 0}, {0, 10}, {0, 20}}), PlumeError::Kind::ZeroArea,
       "the shape has no area: its vertices lie on one line; draw a polygon around the plume"},
      {"a line along the wind, a vertex off it by less than a micrometre",
       ring({{0, 0}, {0, 10}, {5e-7, 15}, {0, 20}}), PlumeError::Kind::ZeroArea,
       "the shape has no area: its vertices lie on one line; draw a polygon around the plume"},
      {"NaN vertices only",
       {{kNaN, kNaN}, {kNaN, 1}, {1, kNaN}},
       PlumeError::Kind::ZeroDownwindExtent,
       "polygon downwind extent is zero \u2014 polygon collapsed onto the perp axis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(params(s, c.vertices));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
  const auto thin = run(params(s, ring({{0, 0}, {10, 0}, {10, 1.01}, {0, 1.01}})));
  ASSERT_TRUE(thin.has_value());
  EXPECT_DOUBLE_EQ(thin->polygon_downwind_extent_m, 1.01);
  // A figure eight's signed area is zero, yet it encloses two lobes.
  EXPECT_TRUE(run(params(s, ring({{0, 0}, {10, 20}, {10, 0}, {0, 20}}))).has_value());
  // A sliver a millimetre wide is a shape, however thin.
  EXPECT_TRUE(run(params(s, ring({{0, 0}, {0, 20}, {1e-3, 10}}))).has_value());
}

TEST(PlumeTest, ParametersAreCheckedAfterTheWindBeforeTheRing) {
  const Scene s = background_only();
  const auto square = ring({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  const auto bad_ring = ring({{0, 0}, {10, -10}, {0, 0}});
  struct Case {
    const char* name;
    std::vector<XY> vertices;
    double wind;
    uint32_t n_planes;
    double bin_width;
    PlumeError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"weak wind beats a bad ring", bad_ring, 0.3, 10, 1.0, PlumeError::Kind::WindTooWeak,
       "wind speed 0.30 m/s is below the 0.50 m/s threshold; mass balance requires advective "
       "transport"},
      {"weak wind beats a flat ring", ring({{0, 0}, {10, 0}, {20, 0}}), 0.3, 10, 1.0,
       PlumeError::Kind::WindTooWeak,
       "wind speed 0.30 m/s is below the 0.50 m/s threshold; mass balance requires advective "
       "transport"},
      {"too many planes", bad_ring, 2, 100001, 1.0, PlumeError::Kind::TooManyPlanes,
       "100001 flux planes requested; nPlanes must be at most 100000"},
      {"the most planes a 32-bit count holds", square, 2, UINT32_MAX, 1.0,
       PlumeError::Kind::TooManyPlanes,
       "4294967295 flux planes requested; nPlanes must be at most 100000"},
      {"zero bin width", bad_ring, 2, 10, 0.0, PlumeError::Kind::InvalidBinWidth,
       "bin width 0 m is not usable: binWidthM must be a positive, finite number of metres giving "
       "at most 10000000 bins per chord"},
      {"NaN bin width", square, 2, 10, kNaN, PlumeError::Kind::InvalidBinWidth,
       "bin width NaN m is not usable: binWidthM must be a positive, finite number of metres "
       "giving at most 10000000 bins per chord"},
      {"bin width too small for a chord", square, 2, 10, 1e-7, PlumeError::Kind::InvalidBinWidth,
       "bin width 0.0000001 m is not usable: binWidthM must be a positive, finite number of "
       "metres giving at most 10000000 bins per chord"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = params(s, c.vertices, c.n_planes);
    p.wind_speed_ms = c.wind;
    p.bin_width_m = c.bin_width;
    const auto r = run(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
  Scene none;
  auto p = params(none, square);
  p.points = {};
  ASSERT_FALSE(run(p).has_value());
  EXPECT_EQ(run(p).error().kind(), PlumeError::Kind::NoSensorPoints);

  // The largest plane count is computed.
  p = params(s, square, 100000);
  p.bin_width_m = 100;
  const auto most = run(p);
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->planes.size(), 100000u);
}

TEST(PlumeTest, PlanesAreEvenlySpacedAcrossTheDownwindExtent) {
  const Scene s = background_only();
  // Wind from the north: the northernmost edge (y = 100) is upwind.
  const auto square = ring({{-30, 0}, {30, 0}, {30, 100}, {-30, 100}});
  const auto r = run(params(s, square, 10));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->polygon_downwind_extent_m, 100.0);
  EXPECT_EQ(r->n_planes_total, 10u);
  ASSERT_EQ(r->planes.size(), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const PlumePerPlane& pl = r->planes[i];
    EXPECT_EQ(pl.plane_idx, i);
    EXPECT_DOUBLE_EQ(pl.downwind_offset_m, 5.0 + 10.0 * i);
    ASSERT_EQ(pl.chords.size(), 1u);
    // An east-west line south of the north edge, running west to east.
    const auto& ch = pl.chords[0];
    EXPECT_NEAR(ch[0].x / kM, -30.0, 1e-9);
    EXPECT_NEAR(ch[1].x / kM, 30.0, 1e-9);
    EXPECT_NEAR(ch[0].y / kM, 100.0 - pl.downwind_offset_m, 1e-9);
    EXPECT_NEAR(ch[1].y / kM, 100.0 - pl.downwind_offset_m, 1e-9);
    EXPECT_NEAR(pl.chord_length_m, 60.0, 1e-9);
    EXPECT_DOUBLE_EQ(pl.mean_angle_deg, 90.0);
  }

  for (uint32_t n : {0u, 1u}) {
    SCOPED_TRACE(n);
    const auto one = run(params(s, square, n));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->n_planes_total, 1u);
    ASSERT_EQ(one->planes.size(), 1u);
    EXPECT_EQ(one->planes[0].downwind_offset_m, 50.0);
  }
}

TEST(PlumeTest, ConcavePolygonsGiveSeveralChordsPerPlane) {
  // A U opening to the north, against a wind from the north: the upper
  // planes cross both arms, the lower ones the base. Readings lie on the
  // top plane's line (y = 90) in both arms.
  Scene s = background_only();
  s.line(-30, -10, 90, 200).line(10, 30, 90, 100);
  const auto u =
      ring({{-30, 0}, {30, 0}, {30, 100}, {10, 100}, {10, 40}, {-10, 40}, {-10, 100}, {-30, 100}});
  const auto r = run(params(s, u, 5));  // planes at y = 90, 70, 50, 30, 10
  ASSERT_TRUE(r.has_value());
  const size_t chords[] = {2, 2, 2, 1, 1};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->planes[i].chords.size(), chords[i]);
  }
  // Each arm is 20 m wide; the chords come in ascending order along the plane.
  const PlumePerPlane& top = r->planes[0];
  ASSERT_EQ(top.chords.size(), 2u);
  EXPECT_NEAR(top.chords[0][0].x / kM, -30, 1e-9);
  EXPECT_NEAR(top.chords[0][1].x / kM, -10, 1e-9);
  EXPECT_NEAR(top.chords[1][0].x / kM, 10, 1e-9);
  EXPECT_NEAR(top.chords[1][1].x / kM, 30, 1e-9);
  EXPECT_NEAR(top.chord_length_m, 40, 1e-9);
  EXPECT_NEAR(r->planes[4].chord_length_m, 60, 1e-9);

  // The plane's flow and hits are the sums over its chords, each integrated
  // on its own.
  double sum = 0;
  uint32_t hits = 0;
  for (const Chord& c : top.chords) {
    flux_plane::FluxPlaneParams fp;
    fp.points = s.points;
    fp.vertices = c;
    fp.wind_speed_ms = 2.0;
    fp.buffer_m = 0.4;
    fp.bin_width_m = 1.0;
    fp.min_wind_speed_ms = 0.5;
    fp.min_mean_angle_deg = 10;
    fp.min_samples = 5;
    const auto one = flux_plane::run(fp);
    ASSERT_TRUE(one.has_value());
    EXPECT_GT(one->q_kg_per_hour, 0);
    sum += one->q_kg_per_hour;
    hits += one->n_samples;
  }
  EXPECT_EQ(top.q_kg_per_hour, sum);
  EXPECT_EQ(top.n_samples, hits);
  EXPECT_EQ(hits, 40u);
  EXPECT_TRUE(top.with_signal);
}

TEST(PlumeTest, ALineThroughATouchingVertexCountsItOnce) {
  // Wind from the north; one plane at y = 10. The vertex (10, 10) touches
  // the line from above: it is counted once (as the start of its outgoing
  // edge), so the crossings are x = 0, 10, 20 and the odd last is dropped.
  const Scene s = background_only();
  const auto m = ring({{0, 0}, {20, 0}, {20, 20}, {15, 20}, {10, 10}, {5, 20}, {0, 20}});
  const auto r = run(params(s, m, 1));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->planes.size(), 1u);
  const auto& chords = r->planes[0].chords;
  ASSERT_EQ(chords.size(), 1u);
  EXPECT_NEAR(chords[0][0].x / kM, 0, 1e-9);
  EXPECT_NEAR(chords[0][1].x / kM, 10, 1e-9);
  EXPECT_NEAR(chords[0][0].y / kM, 10, 1e-9);
}

TEST(PlumeTest, APlaneWithoutChords) {
  // A vertex that cannot be projected leaves one edge crossing the plane:
  // its single crossing has no partner, so the plane has no chord.
  Scene s = background_only();
  s.line(-10, 10, 10, 100);
  std::vector<XY> v = ring({{0, 0}, {0, 20}});
  v.push_back({kNaN, kNaN});
  const auto r = run(params(s, v, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->polygon_downwind_extent_m, 20.0);
  ASSERT_EQ(r->planes.size(), 1u);
  const PlumePerPlane& pl = r->planes[0];
  EXPECT_TRUE(pl.chords.empty());
  EXPECT_EQ(pl.downwind_offset_m, 10.0);
  EXPECT_EQ(pl.q_kg_per_hour, 0.0);
  EXPECT_EQ(pl.chord_length_m, 0.0);
  EXPECT_EQ(pl.mean_angle_deg, 90.0);
  EXPECT_EQ(pl.n_samples, 0u);
  EXPECT_FALSE(pl.with_signal);
  EXPECT_EQ(r->n_planes_with_signal, 0u);
  EXPECT_EQ(r->background_ppm_m, 0.0);  // no chord was integrated
}

TEST(PlumeTest, StatisticsOverThePlanesWithSignal) {
  // Four planes 40 m wide at y = 35, 25, 15, 5 m; readings on each plane's
  // line give every plane its own level: flows in the ratio 3 : 10 : 1 : 2.
  const auto square = ring({{-20, 0}, {20, 0}, {20, 40}, {-20, 40}});
  Scene s = background_only();
  s.line(-20, 20, 35, 300).line(-20, 20, 25, 1000).line(-20, 20, 15, 100).line(-20, 20, 5, 200);
  const auto r = run(params(s, square, 4));
  ASSERT_TRUE(r.has_value());
  const double unit = 39 * kK * 1.0 * 2.0 * 3600.0;  // 39 one-metre trapezoids per ppm m
  EXPECT_EQ(r->n_planes_with_signal, 4u);
  EXPECT_DOUBLE_EQ(r->planes[0].q_kg_per_hour, 300 * unit);
  EXPECT_DOUBLE_EQ(r->q_kg_per_hour, 300 * unit);  // the upper of the two middle values
  EXPECT_DOUBLE_EQ(r->mean_q_kg_per_hour, 400 * unit);
  EXPECT_DOUBLE_EQ(r->min_q_kg_per_hour, 100 * unit);
  EXPECT_DOUBLE_EQ(r->max_q_kg_per_hour, 1000 * unit);
  EXPECT_DOUBLE_EQ(r->spread_pct, 300.0);
  EXPECT_EQ(r->background_ppm_m, 0.0);
  EXPECT_EQ(r->wind_speed_ms, 2.0);
  EXPECT_EQ(r->wind_direction_deg, 0.0);

  // Planes without enough hits carry no signal and do not count.
  Scene sparse = background_only();
  sparse.line(-20, 20, 35, 300).line(-20, -16, 25, 1000).line(-20, 20, 15, 100);
  const auto r2 = run(params(sparse, square, 4));
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->n_planes_with_signal, 2u);
  EXPECT_FALSE(r2->planes[1].with_signal);  // 4 hits < 5
  EXPECT_FALSE(r2->planes[3].with_signal);  // no hits
  EXPECT_DOUBLE_EQ(r2->q_kg_per_hour, 300 * unit);
  EXPECT_DOUBLE_EQ(r2->mean_q_kg_per_hour, 200 * unit);
  EXPECT_DOUBLE_EQ(r2->spread_pct, (300.0 - 100.0) / 300.0 * 100.0);

  // One plane with signal: every statistic is its flow, spread 0.
  Scene middle = background_only();
  middle.line(-20, 20, 20, 300);
  const auto r1 = run(params(middle, square, 1));
  ASSERT_TRUE(r1.has_value());
  ASSERT_EQ(r1->n_planes_with_signal, 1u);
  EXPECT_EQ(r1->mean_q_kg_per_hour, r1->q_kg_per_hour);
  EXPECT_EQ(r1->min_q_kg_per_hour, r1->q_kg_per_hour);
  EXPECT_EQ(r1->max_q_kg_per_hour, r1->q_kg_per_hour);
  EXPECT_EQ(r1->spread_pct, 0.0);

  // A median of zero: spread 0, not a division by zero.
  Scene flat;
  for (double y : {35.0, 25.0, 15.0, 5.0}) flat.line(-20, 20, y, 50);
  const auto r0 = run(params(flat, square, 4));
  ASSERT_TRUE(r0.has_value());
  EXPECT_EQ(r0->n_planes_with_signal, 4u);
  EXPECT_EQ(r0->q_kg_per_hour, 0.0);
  EXPECT_EQ(r0->spread_pct, 0.0);
  EXPECT_EQ(r0->background_ppm_m, 50.0);

  // No plane with signal: all statistics 0.
  auto p = params(s, square, 4);
  p.min_samples = 1000;
  const auto rn = run(p);
  ASSERT_TRUE(rn.has_value());
  EXPECT_EQ(rn->n_planes_with_signal, 0u);
  EXPECT_EQ(rn->q_kg_per_hour, 0.0);
  EXPECT_EQ(rn->mean_q_kg_per_hour, 0.0);
  EXPECT_EQ(rn->max_q_kg_per_hour, 0.0);
  EXPECT_EQ(rn->spread_pct, 0.0);
}

TEST(PlumeTest, ANaNWindSpeedGivesNaNFlowsWithoutFailing) {
  // A wind layer with a NaN speed averages to NaN, which no threshold
  // refuses; the flows are NaN and the statistics must still be computed.
  const auto square = ring({{-20, 0}, {20, 0}, {20, 40}, {-20, 40}});
  Scene s = background_only();
  for (double y : {35.0, 25.0, 15.0, 5.0}) s.line(-20, 20, y, 300);
  auto p = params(s, square, 4);
  p.wind_speed_ms = kNaN;
  const auto r = run(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->n_planes_with_signal, 4u);
  EXPECT_TRUE(std::isnan(r->q_kg_per_hour));
  EXPECT_TRUE(std::isnan(r->max_q_kg_per_hour));
}

TEST(PlumeTest, RecoversTheEmissionRateOfASyntheticPlume) {
  // A 12 kg/h source in a 4 m/s wind from 250 degrees; readings on a 1 m
  // grid, background 500 ppm m upwind. The polygon reaches 10 to 110 m
  // downwind and 45 m to either side, at least 3.9 sigma at every plane, so
  // it holds all but 0.01 % of the flow. The remaining error is the flux
  // plane's own sampling: each bin takes the nearest reading, up to 0.7 m
  // off the plane, and with the wind oblique to the grid those offsets form
  // a regular pattern instead of averaging out. On the narrowest plane
  // (sigma 2.5 m) that costs about 5 %, on planes wider than 5 m well under
  // 1 %, and the median of the ten planes lands within 0.1 %. Hence 8 % per
  // plane and 1 % for the median; a wrong unit, factor or wind component
  // would be off by far more.
  const synth::PlumeSurvey s = synth::twelve_kg_plume(synth::Frame{47.0, 8.0});
  const auto r = run(synth::usual_plume_params(s.points, s.polygon, s.plume));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->background_ppm_m, 500.0);
  EXPECT_NEAR(r->polygon_downwind_extent_m, 100.0, 0.01);
  EXPECT_EQ(r->n_planes_with_signal, 10u);
  EXPECT_NEAR(r->q_kg_per_hour, 12.0, 12.0 * 0.01);
  for (const PlumePerPlane& pl : r->planes) {
    SCOPED_TRACE(pl.plane_idx);
    EXPECT_NEAR(pl.q_kg_per_hour, 12.0, 12.0 * 0.08);
    EXPECT_NEAR(pl.mean_angle_deg, 90.0, 1e-6);
    EXPECT_NEAR(pl.chord_length_m, 90.0, 0.01);
  }
}

}  // namespace
}  // namespace qv::algo::plume
