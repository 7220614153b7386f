// Survey start-position check: survey area from detected scan lines and the
// start points of the flights.
#include "algorithms/qc.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "algorithms/tests/lawnmower_flights.h"
#include "algorithms/track_segmentation.h"

namespace qv::algo::qc {
namespace {

using Flights = std::vector<std::vector<SensorPoint>>;

}  // namespace

void PrintTo(const StartPositionCounts& c, std::ostream* os) {
  *os << "{flights " << c.flight_count << ", inside " << c.inside_count << "}";
}

namespace {

// Four 200 m passes 20 m apart, arc turns, a little GPS noise.
synth::Lawnmower survey() {
  synth::Lawnmower s;
  s.turn = synth::Turn::Arc;
  s.gps_noise_m = 0.02;
  return s;
}

// A flight that takes off at `takeoff_m` (local metres of survey()),
// hovers, and flies out to the passes.
std::vector<SensorPoint> flight_from(XY takeoff_m, uint64_t seed = 1) {
  auto s = survey();
  s.takeoff_m = takeoff_m;
  s.hover_s = 10;
  s.seed = seed;
  return synth::make_lawnmower(s).points;
}

std::vector<SensorPoint> single(XY m) {
  return {synth::to_degrees(survey(), m)};
}

TEST(MedianNearestDistance, FromScanLineCentroids) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<XY> centroids;
    double want;
  };
  const Case cases[] = {
      {{}, 5.0},
      {{{3, 4}}, 5.0},
      {{{0, 0}, {0, 20}, {0, 40}}, 50.0},
      {{{0, 0}, {8, 0}}, 20.0},
      {{{0, 0}, {1, 0}, {2, 0}}, 5.0},
      {{{0, 0}, {10, 0}, {30, 0}}, 25.0},           // nearest 10, 10, 20
      {{{0, 0}, {10, 0}, {30, 0}, {70, 0}}, 50.0},  // even count: upper middle, 20
      {{{0, 0}, {nan, 0}, {8, 0}}, 20.0},           // a NaN centroid has no distance
      {{{5, 5}, {5, 5}}, 5.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(median_nearest_distance(c.centroids), c.want) << c.centroids.size();
  }
}

TEST(StartPositions, AbsentWhenTheAreaIsUnknown) {
  std::vector<SensorPoint> straight;
  for (int i = 0; i < 400; ++i) straight.push_back(synth::to_degrees(survey(), {i * 0.5, 0}));
  auto nan_flight = synth::make_lawnmower(survey()).points;
  nan_flight[100].lat = std::numeric_limits<double>::quiet_NaN();
  const std::pair<const char*, Flights> cases[] = {
      {"no flights", {}},
      {"empty flights", {{}, {}}},
      {"single points", {single({0, 0}), single({50, 50})}},
      {"no lawnmower", {straight}},
      // One NaN position makes the mean, and so every position, unknown.
      {"NaN position", {nan_flight}},
  };
  for (const auto& [name, flights] : cases) {
    EXPECT_FALSE(start_positions_inside_survey(flights)) << name;
  }
}

TEST(StartPositions, CountsTakeOffsStrictlyInside) {
  // The survey's corner that maximises y - x: a vertex of the convex hull
  // of the survey points, hence on the surveyed area's boundary.
  auto corner_flight = synth::make_lawnmower(survey());
  size_t corner = 0;
  for (size_t i = 0; i < corner_flight.xy.size(); ++i) {
    const XY p = corner_flight.xy[i];
    const XY c = corner_flight.xy[corner];
    if (p.y - p.x > c.y - c.x) corner = i;
  }
  const auto labels =
      track_segmentation::run(corner_flight.points, kDefaultTrackSegmentationParams);
  ASSERT_TRUE(labels.assignments[corner].pattern_id);
  const std::vector<SensorPoint> on_boundary = {corner_flight.points[corner]};

  struct Case {
    const char* name;
    Flights flights;
    StartPositionCounts want;
  };
  const Case cases[] = {
      {"centre", {flight_from({100, 30})}, {1, 1}},
      {"100 m beside", {flight_from({100, -100})}, {1, 0}},
      {"100 m north", {flight_from({100, 160})}, {1, 0}},
      {"on the boundary", {corner_flight.points, on_boundary}, {2, 0}},
      {"several",
       {flight_from({100, 30}, 2),
        {},
        flight_from({-100, 30}, 3),
        single({60, 20}),
        single({100, 200})},
       {4, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_positions_inside_survey(c.flights), std::optional(c.want)) << c.name;
  }
}

TEST(StartPositions, StartIsTheEarliestTimestamp) {
  // Rows out of time order: the earliest row sits at the centre.
  auto late_centre = flight_from({100, -100});
  SensorPoint centre = synth::to_degrees(survey(), {100, 30});
  centre.ts_ms = late_centre.front().ts_ms.value() - 1;
  auto early_centre = late_centre;
  early_centre.insert(early_centre.begin() + 500, centre);
  // Equal earliest times: the first of them counts (the one outside).
  auto tie = late_centre;
  centre.ts_ms = tie.front().ts_ms;
  tie.insert(tie.begin() + 500, centre);
  // No times at all: the first row counts.
  auto untimed = flight_from({100, 30});
  for (auto& p : untimed) p.ts_ms.reset();
  untimed.insert(untimed.begin() + 1, synth::to_degrees(survey(), {100, -100}));

  struct Case {
    const char* name;
    std::vector<SensorPoint> flight;
    uint32_t inside;
  };
  const Case cases[] = {
      {"earliest in the middle", early_centre, 1},
      {"tie", tie, 0},
      {"untimed", untimed, 1},
  };
  for (const Case& c : cases) {
    const auto r = start_positions_inside_survey(Flights{c.flight});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->flight_count, 1u) << c.name;
    EXPECT_EQ(r->inside_count, c.inside) << c.name;
  }
}

}  // namespace
}  // namespace qv::algo::qc
