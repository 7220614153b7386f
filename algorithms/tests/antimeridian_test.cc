// Surveys across the antimeridian: each analysis gives the same answer for
// a survey whose longitudes straddle ±180 (written in [-180, 180]) as for
// the same survey away from it, and hands longitudes back in [-180, 180].
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "algorithms/lateral_correction.h"
#include "algorithms/leak.h"
#include "algorithms/plume.h"
#include "algorithms/qc.h"
#include "algorithms/tests/lawnmower_flights.h"
#include "algorithms/tests/synth.h"
#include "algorithms/track_segmentation.h"
#include "algorithms/wind.h"
#include "core/longitude.h"

namespace qv::algo {
namespace {

// Moving a survey by whole degrees rounds each longitude by at most an ulp
// of 180 (about 3e-9 m), so results in metres agree far inside this.
constexpr double kSameDeg = 1e-9;

// The shift that puts lon on the antimeridian.
double shift_to_antimeridian(double lon) {
  return 180.0 - lon;
}

// The points moved east by shift degrees, written back in [-180, 180].
std::vector<SensorPoint> shifted(std::vector<SensorPoint> points, double shift) {
  for (SensorPoint& p : points) p.lon = wrap_lon(p.lon + shift);
  return points;
}

// Both sides of the antimeridian are present, so the fixture tests what it
// claims to.
void expect_straddles(std::span<const SensorPoint> points) {
  bool east = false;
  bool west = false;
  for (const SensorPoint& p : points) {
    ASSERT_LE(std::fabs(p.lon), 180.0);
    east = east || p.lon > 179.0;
    west = west || p.lon < -179.0;
  }
  EXPECT_TRUE(east && west);
}

// lon_far is lon_near moved by shift, up to rounding, modulo whole turns.
void expect_lon_moved(double lon_near, double lon_far, double shift) {
  EXPECT_LE(std::fabs(lon_far), 180.0);
  EXPECT_NEAR(wrap_lon(lon_near + shift - lon_far), 0.0, kSameDeg) << lon_near << " " << lon_far;
}

TEST(AntimeridianTest, PlumeFlowRateAndChords) {
  const synth::Frame f{47.0, 8.0};
  const synth::PlumeSurvey s = synth::twelve_kg_plume(f);
  const std::vector<SensorPoint>& near = s.points;
  const std::vector<XY>& polygon = s.polygon;
  const double shift = shift_to_antimeridian(f.lon0);
  const auto far = shifted(near, shift);
  expect_straddles(far);
  std::vector<XY> far_polygon = polygon;
  for (XY& v : far_polygon) v.x = wrap_lon(v.x + shift);

  plume::PlumeParams p = synth::usual_plume_params(near, polygon, s.plume);
  const auto a = plume::run(p);
  p.points = far;
  p.vertices = far_polygon;
  const auto b = plume::run(p);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_NEAR(a->q_kg_per_hour, 12.0, 0.12);
  // A bin takes the nearest reading of a regular grid; rounding the moved
  // longitudes breaks a few near-ties the other way, which moves a plane's
  // flow by up to about 2e-5 of itself.
  EXPECT_NEAR(b->q_kg_per_hour, a->q_kg_per_hour, 1e-5 * a->q_kg_per_hour);
  EXPECT_NEAR(b->polygon_downwind_extent_m, a->polygon_downwind_extent_m, 1e-6);
  EXPECT_EQ(b->n_planes_with_signal, a->n_planes_with_signal);
  ASSERT_EQ(b->planes.size(), a->planes.size());
  for (size_t i = 0; i < a->planes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(b->planes[i].q_kg_per_hour, a->planes[i].q_kg_per_hour,
                1e-4 * a->planes[i].q_kg_per_hour);
    ASSERT_EQ(b->planes[i].chords.size(), a->planes[i].chords.size());
    for (size_t c = 0; c < a->planes[i].chords.size(); ++c) {
      for (size_t end = 0; end < 2; ++end) {
        const XY& na = a->planes[i].chords[c][end];
        const XY& fa = b->planes[i].chords[c][end];
        expect_lon_moved(na.x, fa.x, shift);
        EXPECT_NEAR(fa.y, na.y, kSameDeg);
      }
    }
  }
}

TEST(AntimeridianTest, LeakPositions) {
  const synth::Frame f{47.0, 8.0};
  auto near = synth::lawnmower(f, 300, 200, 4, 1, 5.0, 1700000000000, 0.2, 11);
  const synth::Blob blobs[] = {{80, 60, 2500, 6}, {210, 140, 1500, 5}};
  synth::paint_blobs(near, f, blobs, 50.0, 20.0, 12);
  // Through the middle of the first blob, which would otherwise split in two.
  const double shift = shift_to_antimeridian(f.lon(80));
  const auto far = shifted(near, shift);
  expect_straddles(far);
  WindSample w;
  w.direction_deg = 270.0;
  w.speed_ms = 3.0;
  w.ts_ms = near.front().ts_ms;
  const std::vector<WindSample> wind = {w};

  // A boundary around the first blob only; moved with the survey, it
  // crosses ±180.
  const auto square = [&](double x0, double y0, double x1, double y1) {
    return Ring{f.lonlat(x0, y0), f.lonlat(x1, y0), f.lonlat(x1, y1), f.lonlat(x0, y1)};
  };
  const std::vector<PolygonRings> sector_near = {{square(20, 20, 140, 100)}};
  std::vector<PolygonRings> sector_far = sector_near;
  for (PolygonRings& poly : sector_far) {
    for (Ring& ring : poly) {
      for (XY& v : ring) v.x = wrap_lon(v.x + shift);
    }
  }

  for (bool windy : {false, true}) {
    for (bool clipped : {false, true}) {
      SCOPED_TRACE(windy ? "with wind" : "without wind");
      SCOPED_TRACE(clipped ? "inside a boundary" : "no boundary");
      leak::LeakDetectionInput in;
      if (windy) in.wind = wind;
      in.points = near;
      if (clipped) in.sectors = sector_near;
      const auto a = leak::run(in);
      in.points = far;
      if (clipped) in.sectors = sector_far;
      const auto b = leak::run(in);
      ASSERT_EQ(a.size(), clipped ? 1u : 2u);
      ASSERT_EQ(b.size(), a.size());
      for (size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE(k);
        expect_lon_moved(a[k].lon, b[k].lon, shift);
        EXPECT_NEAR(b[k].lat, a[k].lat, kSameDeg);
        EXPECT_EQ(b[k].point_count, a[k].point_count);
        EXPECT_EQ(b[k].value, a[k].value);
      }
    }
  }
}

TEST(AntimeridianTest, TrackIds) {
  synth::Lawnmower plan;
  plan.turn = synth::Turn::Arc;
  plan.takeoff_m = XY{100, 30};
  plan.rotation_deg = 33;
  plan.gps_noise_m = 0.02;
  const auto near = synth::make_lawnmower(plan).points;
  const auto far = shifted(near, shift_to_antimeridian(synth::to_degrees(plan, {100, 30}).lon));
  expect_straddles(far);
  const auto a = track_segmentation::run(near, kDefaultTrackSegmentationParams);
  const auto b = track_segmentation::run(far, kDefaultTrackSegmentationParams);
  EXPECT_EQ(a.scan_line_count, 4u);
  EXPECT_EQ(b.pattern_count, a.pattern_count);
  EXPECT_EQ(b.scan_line_count, a.scan_line_count);
  EXPECT_EQ(b.unclassified_count, a.unclassified_count);
  EXPECT_EQ(b.assignments, a.assignments);
}

TEST(AntimeridianTest, LateralShift) {
  synth::Lawnmower plan;
  plan.rate_hz = 5;
  auto near = synth::make_lawnmower(plan).points;
  for (size_t i = 0; i < near.size(); ++i) {
    near[i].pitch = -8.0;
    near[i].roll = 3.0;
    near[i].heading = static_cast<double>(i % 360);
    near[i].altitude = 30.0;
  }
  const auto far = shifted(near, shift_to_antimeridian(synth::to_degrees(plan, {100, 30}).lon));
  expect_straddles(far);
  const auto a = lateral_correction::run_with_summary(near, false);
  const auto b = lateral_correction::run_with_summary(far, false);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->summary.corrected_count, a->summary.corrected_count);
  EXPECT_NEAR(b->summary.mean_offset_m, a->summary.mean_offset_m, 1e-9);
  EXPECT_NEAR(b->summary.max_offset_m, a->summary.max_offset_m, 1e-9);
  EXPECT_NEAR(b->summary.mean_bearing_deg, a->summary.mean_bearing_deg, 1e-9);
  ASSERT_EQ(b->rows.size(), a->rows.size());
  const double shift = shift_to_antimeridian(synth::to_degrees(plan, {100, 30}).lon);
  size_t crossed = 0;
  for (size_t i = 0; i < a->rows.size(); ++i) {
    SCOPED_TRACE(i);
    expect_lon_moved(a->rows[i].lon, b->rows[i].lon, shift);
    EXPECT_EQ(b->rows[i].lat, a->rows[i].lat);
    if ((far[i].lon > 0) != (b->rows[i].lon > 0)) ++crossed;
  }
  // Some footprints land on the other side of the antimeridian.
  EXPECT_GT(crossed, 0u);
}

TEST(AntimeridianTest, WindEstimates) {
  const synth::Frame f{47.3, 8.5, 6371000.0 * std::numbers::pi / 180.0};
  synth::MultirotorFlight m;
  m.wind_from_deg = 230;
  m.wind_speed_ms = 5;
  m.duration_s = 300;
  const auto near = synth::fly(f, m);
  const double shift = shift_to_antimeridian(f.lon0);
  const auto far = shifted(near, shift);
  expect_straddles(far);
  wind::WindSolverInput in;
  in.points = near;
  const auto a = wind::run(in);
  in.points = far;
  const auto b = wind::run(in);
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), a.size());
  for (size_t k = 0; k < a.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(b[k].speed_ms, a[k].speed_ms, 1e-6);
    EXPECT_NEAR(b[k].direction_deg, a[k].direction_deg, 1e-6);
    EXPECT_EQ(b[k].usable_buckets, a[k].usable_buckets);
    expect_lon_moved(a[k].lon, b[k].lon, shift);
  }
}

TEST(AntimeridianTest, StartPositionsInsideTheSurvey) {
  synth::Lawnmower plan;
  plan.turn = synth::Turn::Arc;
  plan.hover_s = 10;
  const double shift = shift_to_antimeridian(synth::to_degrees(plan, {100, 30}).lon);
  std::vector<std::vector<SensorPoint>> near;
  for (XY takeoff : {XY{100, 30}, XY{100, -100}, XY{50, 40}}) {
    plan.takeoff_m = takeoff;
    near.push_back(synth::make_lawnmower(plan).points);
  }
  std::vector<std::vector<SensorPoint>> far;
  for (const auto& flight : near) far.push_back(shifted(flight, shift));
  expect_straddles(far.front());
  const auto a = qc::start_positions_inside_survey(near);
  const auto b = qc::start_positions_inside_survey(far);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->flight_count, 3u);
  EXPECT_EQ(a->inside_count, 2u);
  EXPECT_EQ(b->flight_count, a->flight_count);
  EXPECT_EQ(b->inside_count, a->inside_count);
}

}  // namespace
}  // namespace qv::algo
