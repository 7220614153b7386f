// Leak detection: candidates, mean wind and its fallbacks, weighted
// centroids, secondary-cloud removal at its boundaries, sector clipping,
// and a synthetic survey with two leaks.
#include "algorithms/leak.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/tests/synth.h"

namespace qv::algo::leak {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kM = 8.98311174991017e-6;  // degrees per metre
constexpr double kLat0 = 47.0;
constexpr double kLon0 = 8.0;

SensorPoint reading(double lat, double lon, std::optional<double> value,
                    std::optional<int64_t> ts = std::nullopt) {
  SensorPoint p;
  p.lat = lat;
  p.lon = lon;
  p.value = value;
  p.ts_ms = ts;
  return p;
}

WindSample sample(double dir, double speed, std::optional<int64_t> ts = std::nullopt) {
  WindSample w;
  w.direction_deg = dir;
  w.speed_ms = speed;
  w.ts_ms = ts;
  return w;
}

double angular_distance(double a, double b) {
  const double d = std::fabs(std::fmod(a - b, 360.0));
  return std::min(d, 360.0 - d);
}

TEST(LeakTest, OnlyFiniteReadingsStrictlyAboveTheThresholdAreCandidates) {
  const std::vector<SensorPoint> pts = {
      reading(kLat0, kLon0, 300.0), reading(kLat0, kLon0, std::nullopt),
      reading(kLat0, kLon0, kNaN),  reading(kLat0, kLon0, kInf),
      reading(kLat0, kLon0, -kInf), reading(kLat0 + 1e-5, kLon0, 300.0000001),
  };
  LeakDetectionInput in;
  in.points = pts;
  const auto out = run(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].point_count, 1u);
  EXPECT_EQ(out[0].value, 300.0000001);
  EXPECT_DOUBLE_EQ(out[0].lat, kLat0 + 1e-5);
  EXPECT_EQ(out[0].spatial_precision_buffer_m, 15.0);

  // No candidate: empty, whatever the wind.
  const std::vector<SensorPoint> none(pts.begin(), pts.begin() + 5);
  const std::vector<WindSample> bad_wind = {sample(kNaN, kNaN)};
  in.points = none;
  in.wind = bad_wind;
  EXPECT_TRUE(run(in).empty());
}

struct WindCase {
  const char* name;
  bool points_have_time;
  std::vector<WindSample> wind;
  std::optional<double> direction;  // absent: the wind is not used
  double speed;
};

TEST(LeakTest, MeanWindTakesSamplesInTheSurveySpanWithFallbacks) {
  const WindCase cases[] = {
      {"in span only", true, {sample(90, 3, 1500), sample(270, 10, 5000), sample(270, 10)}, 90, 3},
      {"span ends included", true, {sample(90, 2, 1000), sample(90, 4, 2000)}, 90, 3},
      {"none in span: all samples", true, {sample(80, 2, 10), sample(100, 4)}, 90, 3},
      {"points without time: all samples", false, {sample(80, 2, 1500), sample(100, 4)}, 90, 3},
      {"350 and 10 average to north", true, {sample(350, 2, 1500), sample(10, 2, 1500)}, 0, 2},
      {"directions not weighted by speed", true, {sample(0, 10, 1500), sample(90, 2, 1500)}, 45, 6},
      {"non-finite fields skipped", true, {sample(kNaN, 2, 1500), sample(90, kNaN, 1500)}, 90, 2},
      {"no finite direction: unused", true, {sample(kNaN, 5, 1500)}, std::nullopt, 0},
      {"no finite speed: unused", true, {sample(90, kInf, 1500)}, std::nullopt, 0},
      {"finite speeds whose sum overflows: unused",
       true,
       {sample(90, 1.7e308, 1500), sample(90, 1.7e308, 1500)},
       std::nullopt,
       0},
      {"speed equal to the skip threshold: unused", true, {sample(90, 1.0, 1500)}, std::nullopt, 0},
      {"empty list: unused", true, {}, std::nullopt, 0},
  };
  for (const WindCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SensorPoint> pts = {
        reading(kLat0, kLon0, 500.0,
                c.points_have_time ? std::optional<int64_t>(1000) : std::nullopt),
        reading(kLat0 + 0.01, kLon0, 10.0,
                c.points_have_time ? std::optional<int64_t>(2000) : std::nullopt)};
    LeakDetectionInput in;
    in.points = pts;
    in.wind = c.wind;
    const auto out = run(in);
    ASSERT_EQ(out.size(), 1u);
    if (!c.direction) {
      EXPECT_FALSE(out[0].wind_direction_deg.has_value());
      EXPECT_FALSE(out[0].wind_speed_ms.has_value());
      continue;
    }
    ASSERT_TRUE(out[0].wind_direction_deg.has_value());
    EXPECT_GE(*out[0].wind_direction_deg, 0.0);
    EXPECT_LT(*out[0].wind_direction_deg, 360.0);
    EXPECT_LT(angular_distance(*out[0].wind_direction_deg, *c.direction), 1e-9);
    EXPECT_DOUBLE_EQ(*out[0].wind_speed_ms, c.speed);
  }
}

TEST(LeakTest, CentroidIsValueWeightedWithoutWindAndFavoursUpwindWithWind) {
  // Three readings on a north-south line, 5 m apart, within one radius.
  const double la = kLat0;
  const double lb = kLat0 - 5 * kM;
  const double lc = kLat0 - 10 * kM;
  const std::vector<SensorPoint> pts = {reading(la, kLon0, 400.0), reading(lb, kLon0, 1200.0),
                                        reading(lc, kLon0, 400.0)};
  LeakDetectionInput in;
  in.points = pts;
  auto out = run(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].point_count, 3u);
  EXPECT_EQ(out[0].value, 1200.0);
  EXPECT_EQ(out[0].lat, (400.0 * la + 1200.0 * lb + 400.0 * lc) / 2000.0);
  EXPECT_EQ(out[0].lon, (400.0 * kLon0 + 1200.0 * kLon0 + 400.0 * kLon0) / 2000.0);

  // Wind from the north at 2 m/s: downwind distances 0, 5 and 10 m from the
  // northernmost reading give weights 1/(1*2), 1/(5*2) and 1/(10*2).
  const std::vector<WindSample> wind = {sample(0.0, 2.0)};
  in.wind = wind;
  out = run(in);
  ASSERT_EQ(out.size(), 1u);
  const double a = 400.0 * 0.5;
  const double b = 1200.0 * 0.1;
  const double c = 400.0 * 0.05;
  EXPECT_NEAR(out[0].lat, (a * la + b * lb + c * lc) / (a + b + c), 1e-11);
  EXPECT_GT(out[0].lat, (400.0 * la + 1200.0 * lb + 400.0 * lc) / 2000.0);
  EXPECT_EQ(out[0].wind_direction_deg, 0.0);
  EXPECT_EQ(out[0].wind_speed_ms, 2.0);

  // The speed is a factor of every weight and cancels: any finite speed
  // puts the leak in the same place (to rounding), one near the largest
  // double too (whose product with 10 m would overflow and weigh that
  // reading 0) or near the smallest.
  const double at_two = out[0].lat;
  for (const double speed : {3.0, 1e-300, 4.9e-324, 1e300, 1e308, 1.7976931348623157e308}) {
    SCOPED_TRACE(speed);
    const std::vector<WindSample> gale = {sample(0.0, speed)};
    in.wind = gale;
    in.wind_skip_threshold_ms = 0;
    out = run(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].lat, at_two, 1e-12);
    EXPECT_EQ(out[0].wind_speed_ms, speed);
  }
  in.wind = wind;
  in.wind_skip_threshold_ms = 1.0;

  // A larger clamp flattens the weights: all three count as 20 m downwind.
  in.wind_position_d_clamp_m = 20.0;
  out = run(in);
  EXPECT_NEAR(out[0].lat, (400.0 * la + 1200.0 * lb + 400.0 * lc) / 2000.0, 1e-12);

  // No clamp: the upwind reading's weight is infinite and outweighs the rest.
  in.wind_position_d_clamp_m = 0.0;
  out = run(in);
  EXPECT_DOUBLE_EQ(out[0].lat, la);
}

TEST(LeakTest, SinglePointClusterSitsOnItsPoint) {
  const std::vector<SensorPoint> pts = {reading(51.123456789, -1.987654321, 777.0)};
  const std::vector<WindSample> wind = {sample(123.0, 4.0)};
  for (bool with_wind : {false, true}) {
    LeakDetectionInput in;
    in.points = pts;
    if (with_wind) in.wind = wind;
    const auto out = run(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].lat, 51.123456789);
    EXPECT_DOUBLE_EQ(out[0].lon, -1.987654321);
    EXPECT_EQ(out[0].wind_direction_deg.has_value(), with_wind);
  }
}

// Secondary-cloud geometry computed as the removal step does, from the
// cluster centroids and the candidates' mean latitude.
struct PairGeometry {
  double distance;
  double delta;  // off the downwind bearing, degrees
};

PairGeometry pair_geometry(double lat_i, double lon_i, double lat_j, double lon_j, double mean_lat,
                           double wind_from) {
  const double dn = (lat_j - lat_i) / kM;
  const double de = (lon_j - lon_i) / kM * std::cos(mean_lat * 0.017453292519943295);
  double b = std::fmod(std::atan2(de, dn) * 57.29577951308232, 360.0);
  if (b < 0) b += 360.0;
  double beta = std::fmod(wind_from + 180.0, 360.0);
  if (beta < 0) beta += 360.0;
  double delta = std::fabs(b - beta);
  if (delta > 180.0) delta = 360.0 - delta;
  return {std::sqrt(dn * dn + de * de), delta};
}

TEST(LeakTest, SecondaryCloudRemovalAtItsBoundaries) {
  // Primary: two readings at one spot; secondary: one reading about 50 m
  // south-south-west. Values 512 with weight 1/(1 m * 2 m/s) make every
  // centroid exactly its readings' position.
  const double lat_i = kLat0;
  const double lon_i = kLon0;
  const double lat_j = kLat0 - 48 * kM;
  const double lon_j = kLon0 - 0.0002;
  const std::vector<SensorPoint> pts = {reading(lat_i, lon_i, 512.0), reading(lat_i, lon_i, 512.0),
                                        reading(lat_j, lon_j, 512.0)};
  const std::vector<WindSample> wind = {sample(0.0, 2.0)};
  const double mean_lat = (lat_i + lat_i + lat_j) / 3.0;
  const PairGeometry g = pair_geometry(lat_i, lon_i, lat_j, lon_j, mean_lat, 0.0);
  ASSERT_GT(g.delta, 5.0);
  ASSERT_LT(g.distance, 60.0);

  struct Case {
    const char* name;
    double max_distance;
    double cone;
    double fraction;
    size_t kept;
  };
  const Case cases[] = {
      {"inside everything", 100.0, 120.0, 0.6, 1},
      {"exactly at the distance limit", g.distance, 120.0, 0.6, 1},
      {"just beyond the distance limit", std::nextafter(g.distance, 0.0), 120.0, 0.6, 2},
      {"exactly on the cone edge", 100.0, 2 * g.delta, 0.6, 1},
      {"just outside the cone", 100.0, 2 * std::nextafter(g.delta, 0.0), 0.6, 2},
      {"count equal to the fraction is kept", 100.0, 120.0, 0.5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeakDetectionInput in;
    in.points = pts;
    in.wind = wind;
    in.secondary_max_distance_m = c.max_distance;
    in.downwind_cone_full_width_deg = c.cone;
    in.secondary_max_fraction = c.fraction;
    const auto out = run(in);
    ASSERT_EQ(out.size(), c.kept);
    EXPECT_EQ(out[0].lat, lat_i);
    EXPECT_EQ(out[0].point_count, 2u);
  }

  // Without wind (or with a weak one) nothing is removed.
  LeakDetectionInput in;
  in.points = pts;
  in.secondary_max_fraction = 0.6;
  EXPECT_EQ(run(in).size(), 2u);
  const std::vector<WindSample> weak = {sample(0.0, 0.5)};
  in.wind = weak;
  EXPECT_EQ(run(in).size(), 2u);
}

TEST(LeakTest, MarkedClustersNeverActButWhatTheyMarkedStaysMarked) {
  // Wind from the north; clusters on one meridian, 40 m apart: B (20
  // readings) northernmost, then A (10), C (5) and D (1). A acts first and
  // removes C; B then removes A. C, removed before its turn, never acts, so
  // D (80 m from A, 120 m from B) stays.
  std::vector<SensorPoint> pts;
  auto add = [&](int count, double metres_south) {
    for (int k = 0; k < count; ++k)
      pts.push_back(reading(kLat0 - metres_south * kM, kLon0, 1000.0));
  };
  add(10, 40);  // A, cluster 0
  add(20, 0);   // B
  add(5, 80);   // C
  add(1, 120);  // D
  const std::vector<WindSample> wind = {sample(0.0, 3.0)};
  LeakDetectionInput in;
  in.points = pts;
  in.wind = wind;
  in.secondary_max_distance_m = 50.0;
  in.secondary_max_fraction = 0.6;
  const auto out = run(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].point_count, 20u);
  EXPECT_EQ(out[0].cluster_id, 0u);
  EXPECT_EQ(out[1].point_count, 1u);
  EXPECT_EQ(out[1].cluster_id, 1u);
}

TEST(LeakTest, SectorClipKeepsCentroidsInsideAndRenumbers) {
  // Three single-reading leaks 100 m apart along a parallel.
  const double step = 100 * kM / std::cos(kLat0 * 0.017453292519943295);
  const std::vector<SensorPoint> pts = {reading(kLat0, kLon0, 900.0),
                                        reading(kLat0, kLon0 + step, 901.0),
                                        reading(kLat0, kLon0 + 2 * step, 902.0)};
  auto square = [](double lon_c, double lat_c, double half) {
    return Ring{{lon_c - half, lat_c - half},
                {lon_c + half, lat_c - half},
                {lon_c + half, lat_c + half},
                {lon_c - half, lat_c + half}};
  };
  // One sector over all three, with a hole around the middle leak.
  const PolygonRings holed = {square(kLon0 + step, kLat0, 0.01),
                              square(kLon0 + step, kLat0, 0.0001)};
  const PolygonRings over_middle = {square(kLon0 + step, kLat0, 0.0002)};

  LeakDetectionInput in;
  in.points = pts;
  const std::vector<PolygonRings> hole_only = {holed};
  in.sectors = hole_only;
  auto out = run(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, 900.0);
  EXPECT_EQ(out[1].value, 902.0);
  EXPECT_EQ(out[0].cluster_id, 0u);
  EXPECT_EQ(out[1].cluster_id, 1u);

  const std::vector<PolygonRings> both = {holed, over_middle};
  in.sectors = both;
  EXPECT_EQ(run(in).size(), 3u);

  const std::vector<PolygonRings> empty;
  in.sectors = empty;
  EXPECT_EQ(run(in).size(), 3u);
}

TEST(LeakTest, PointInPolygon) {
  const Ring unit = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  Ring closed = unit;
  closed.push_back(unit.front());
  const Ring hole = {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}};
  const Ring inner_cover = {{0.4, 0.4}, {0.6, 0.4}, {0.6, 0.6}, {0.4, 0.6}};
  // A square from 179.5 east to 179.5 west, with a hole across the
  // antimeridian from 179.9 east to 179.9 west.
  const Ring across = {{179.5, 0}, {-179.5, 0}, {-179.5, 1}, {179.5, 1}};
  const Ring across_hole = {{-179.9, 0.4}, {-179.9, 0.6}, {179.9, 0.6}, {179.9, 0.4}};
  struct Case {
    const char* name;
    std::vector<PolygonRings> polygons;
    double x;
    double y;
    bool inside;
  };
  const Case cases[] = {
      {"centre", {{unit}}, 0.5, 0.5, true},
      {"left side", {{unit}}, 0.0, 0.5, true},
      {"bottom side", {{unit}}, 0.5, 0.0, true},
      {"right side", {{unit}}, 1.0, 0.5, false},
      {"top side", {{unit}}, 0.5, 1.0, false},
      {"outside", {{unit}}, 1.5, 0.5, false},
      {"closed ring: centre", {{closed}}, 0.5, 0.5, true},
      {"closed ring: left side", {{closed}}, 0.0, 0.5, true},
      {"closed ring: right side", {{closed}}, 1.0, 0.5, false},
      {"in a hole", {{unit, hole}}, 0.5, 0.5, false},
      {"beside a hole", {{unit, hole}}, 0.1, 0.5, true},
      {"in a hole, covered by another polygon", {{unit, hole}, {inner_cover}}, 0.5, 0.5, true},
      {"two-point outer ring", {{Ring{{0, 0}, {1, 1}}}}, 0.5, 0.5, false},
      {"two-point hole ignored", {{unit, Ring{{0, 0}, {1, 1}}}}, 0.5, 0.5, true},
      {"no ring", {PolygonRings{}}, 0.5, 0.5, false},
      {"no polygon", {}, 0.5, 0.5, false},
      {"across ±180: east part", {{across}}, 179.8, 0.5, true},
      {"across ±180: west part", {{across}}, -179.8, 0.5, true},
      {"across ±180: on it", {{across}}, 180.0, 0.5, true},
      {"across ±180: east of it", {{across}}, -179.0, 0.5, false},
      {"across ±180: west of it", {{across}}, 179.0, 0.5, false},
      {"across ±180: far side of the globe", {{across}}, 0.0, 0.5, false},
      {"across ±180: in the hole, east", {{across, across_hole}}, 179.95, 0.5, false},
      {"across ±180: in the hole, west", {{across, across_hole}}, -179.95, 0.5, false},
      {"across ±180: beside the hole", {{across, across_hole}}, -179.7, 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(point_in_polygon(c.polygons, c.y, c.x), c.inside);
  }
}

TEST(LeakTest, SyntheticSurveyFindsBothLeaksUpwindOfTheirPlumes) {
  const synth::Frame f{kLat0, kLon0};
  auto pts = synth::lawnmower(f, 300, 200, 4, 1, 5.0, 1700000000000, 0.2, 11);
  const synth::Blob blobs[] = {{80, 60, 2500, 6}, {210, 140, 1500, 5}};
  synth::paint_blobs(pts, f, blobs, 50.0, 20.0, 12);
  // Wind from the west, in the flight's time span.
  const std::vector<WindSample> wind = {sample(270.0, 3.0, *pts.front().ts_ms),
                                        sample(270.0, 3.0, *pts.back().ts_ms)};

  LeakDetectionInput in;
  in.points = pts;
  const auto still = run(in);
  in.wind = wind;
  const auto windy = run(in);
  ASSERT_EQ(still.size(), 2u);
  ASSERT_EQ(windy.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto& b = blobs[k];
    // Without wind the centroid is the blob's centre, up to the noise.
    EXPECT_NEAR(f.x_of(still[k].lon), b.x_m, 1.0);
    EXPECT_NEAR(f.y_of(still[k].lat), b.y_m, 1.0);
    EXPECT_EQ(still[k].value, windy[k].value);
    EXPECT_EQ(still[k].point_count, windy[k].point_count);
    // With the wind from the west it moves west, towards the upwind edge.
    EXPECT_LT(f.x_of(windy[k].lon), f.x_of(still[k].lon) - 1.0);
    EXPECT_NEAR(f.y_of(windy[k].lat), b.y_m, 1.5);
    EXPECT_LT(angular_distance(*windy[k].wind_direction_deg, 270.0), 1e-9);
  }

  // A core size above the candidate count leaves only noise.
  in.dbscan_min_samples = 100000;
  EXPECT_TRUE(run(in).empty());
}

}  // namespace
}  // namespace qv::algo::leak
