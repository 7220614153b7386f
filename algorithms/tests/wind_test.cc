// Wind estimation from flight data and the wind rose: the helpers, the
// one-second records, the window ranges, recovery of a known wind from a
// simulated multirotor, and the rose's sectors and bins.
#include "algorithms/wind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "algorithms/tests/synth.h"

namespace qv::algo::wind {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The solver works on a sphere of radius 6371000 m; lay the flights out on it.
const synth::Frame kFrame{47.3, 8.5, 6371000.0 * std::numbers::pi / 180.0};

double angular_distance(double a, double b) {
  const double d = std::fabs(std::fmod(a - b, 360.0));
  return std::min(d, 360.0 - d);
}

std::vector<SensorPoint> circles(double wind_from, double wind_speed, double duration_s,
                                 int64_t t0_ms = 1700000000000, double rate_hz = 1.0) {
  synth::MultirotorFlight m;
  m.wind_from_deg = wind_from;
  m.wind_speed_ms = wind_speed;
  m.duration_s = duration_s;
  m.t0_ms = t0_ms;
  m.rate_hz = rate_hz;
  return synth::fly(kFrame, m);
}

TEST(WindHelpersTest, SmoothGradientMedian) {
  const std::vector<double> v = {1, 2, 3, 4, 5, 6};
  EXPECT_THAT(smooth(v), ElementsAre(2.0, 2.5, 3.0, 4.0, 4.5, 5.0));
  EXPECT_THAT(smooth(std::vector<double>{7}), ElementsAre(7.0));

  const std::vector<double> sq = {0, 1, 4, 9};
  EXPECT_THAT(gradient(sq, std::vector<double>{0, 1, 2, 3}), ElementsAre(1.0, 2.0, 4.0, 5.0));
  // Uneven times: the differences use the real spacing.
  EXPECT_THAT(gradient(sq, std::vector<double>{0, 1, 3, 4}),
              ElementsAre(1.0, 4.0 / 3.0, 8.0 / 3.0, 5.0));

  struct Case {
    std::vector<double> values;
    double median;
  };
  const Case cases[] = {
      {{}, 0.0},        {{kNaN, kInf}, 0.0}, {{3}, 3.0},
      {{3, 1, 2}, 2.0}, {{4, 1, 3, 2}, 2.5}, {{1, kNaN, -kInf, 5}, 3.0},
  };
  for (const Case& c : cases) EXPECT_EQ(median(c.values), c.median);
}

TEST(WindTest, PointsFormOneRecordPerWholeSecond) {
  auto at = [](int64_t ts) {
    SensorPoint p;
    p.lat = 47;
    p.lon = 8;
    p.ts_ms = ts;
    p.pitch = 1;
    p.roll = 2;
    p.heading = 3;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<SensorPoint> points;
    size_t seconds;
  };
  SensorPoint no_heading = at(5000);
  no_heading.heading.reset();
  SensorPoint nan_pitch = at(6000);
  nan_pitch.pitch = kNaN;
  SensorPoint nan_lat = at(7000);
  nan_lat.lat = kNaN;
  SensorPoint no_time = at(0);
  no_time.ts_ms.reset();
  SensorPoint no_altitude = at(8000);  // altitude plays no part in qualifying
  const Case cases[] = {
      {"same second", {at(0), at(999)}, 1},
      {"999 and 1000 ms", {at(999), at(1000)}, 2},
      {"-1 ms is second -1", {at(-1), at(0)}, 2},
      {"-1000 and -1 ms share second -1", {at(-1000), at(-1)}, 1},
      {"unqualified points ignored", {at(0), no_heading, nan_pitch, nan_lat, no_time}, 1},
      {"unqualified point sharing a second", {at(5500), no_heading}, 1},
      {"no altitude still counts", {no_altitude}, 1},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_bucket_count(c.points), c.seconds);
  }
}

TEST(WindTest, RecoversAKnownWindFromASimulatedMultirotor) {
  // The simulated aircraft tilts exactly along its air-relative velocity, so
  // the only errors left are the solver's own: the five-second smoothing and
  // the central differences shorten the ground velocity on a 150 m circle
  // flown at 8 m/s by about omega^2 = 0.3 % (0.03 m/s), and the least
  // squares amplifies that in the seconds flown with little airspeed. That
  // comes to at most about 0.1 m/s and 0.7 degrees on these flights; the
  // tolerances leave room for it, while a wrong sign, axis or factor would be
  // off by metres per second or tens of degrees.
  struct Case {
    double from_deg;
    double speed_ms;
    double rate_hz;
  };
  const Case cases[] = {{230, 5, 1}, {0, 3, 1}, {90, 7, 1}, {270, 1, 1}, {135, 4, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_deg);
    const auto pts = circles(c.from_deg, c.speed_ms, 300, 1700000000000, c.rate_hz);
    WindSolverInput in;
    in.points = pts;
    const auto est = run(in);
    ASSERT_EQ(est.size(), 5u);  // 300 records: starts 0, 30, 60, 90, 120
    for (const WindEstimate& e : est) {
      EXPECT_NEAR(e.speed_ms, c.speed_ms, 0.2);
      EXPECT_LT(angular_distance(e.direction_deg, c.from_deg), 1.5);
      EXPECT_GE(e.direction_deg, 0.0);
      EXPECT_LT(e.direction_deg, 360.0);
      // Seconds flown almost with the wind tilt less than 3 degrees.
      EXPECT_GT(e.usable_buckets, 150u);
      EXPECT_LE(e.usable_buckets, 180u);
      // One and a half circles per window.
      EXPECT_GT(e.heading_diversity, 0.7);
      EXPECT_LT(e.heading_diversity, 0.9);
      EXPECT_LT(std::hypot(kFrame.x_of(e.lon), kFrame.y_of(e.lat)), 150.0);
    }
    in.wind_speed_correction = 1.25;
    const auto scaled = run(in);
    ASSERT_EQ(scaled.size(), est.size());
    EXPECT_DOUBLE_EQ(scaled[0].speed_ms, est[0].speed_ms * 1.25);
    EXPECT_EQ(scaled[0].direction_deg, est[0].direction_deg);
  }
}

TEST(WindTest, WindowsFollowLengthAndStep) {
  struct Case {
    const char* name;
    double duration_s;
    double length_s;
    double step_s;
    size_t windows;
  };
  const Case cases[] = {
      {"179 records, 180 s window", 179, 180, 30, 0},
      {"180 records: one window", 180, 180, 30, 1},
      {"240 records: starts 0, 30, 60", 240, 180, 30, 3},
      {"2.5 s rounds to 3 records, step 0 to 1", 10, 2.5, 0, 8},
      {"NaN step becomes 1", 10, 2.5, kNaN, 8},
      {"huge step: one window", 200, 180, 1e300, 1},
      {"window below 1.5 s: one record, never accepted", 50, 1.4, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pts = circles(230, 5, c.duration_s);
    WindSolverInput in;
    in.points = pts;
    in.window_length_s = c.length_s;
    in.window_step_s = c.step_s;
    in.heading_diversity_gate = -1;  // short windows turn little
    EXPECT_EQ(run(in).size(), c.windows);
  }
}

TEST(WindTest, WindowTimeIsTheMidpointOfItsFirstAndLastSecond) {
  struct Case {
    const char* name;
    int64_t t0_ms;
    int64_t first_second;
  };
  const Case cases[] = {
      {"survey time", 1700000000000, 1700000000},
      {"a point at -1 ms opens second -1", -1, -1},
      {"negative times", -1000000, -1000},
      // The sum of the two record times would overflow int64 here.
      {"end of the time range", std::numeric_limits<int64_t>::max() - 700000,
       (std::numeric_limits<int64_t>::max() - 700000) / 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pts = circles(230, 5, 180, c.t0_ms);
    WindSolverInput in;
    in.points = pts;
    const auto est = run(in);
    ASSERT_EQ(est.size(), 1u);
    // (s1 * 1000 + 500 + s2 * 1000 + 500) / 2 with s2 = s1 + 179.
    EXPECT_EQ(est[0].ts_ms, c.first_second * 1000 + 500 + 89500);
  }
}

TEST(WindTest, WindowsWithoutInformationAreSkipped) {
  // A straight line: one heading, diversity near 0.
  std::vector<SensorPoint> straight;
  for (int i = 0; i < 200; ++i) {
    SensorPoint p;
    p.lat = kFrame.lat(5.0 * i);
    p.lon = kFrame.lon(0);
    p.ts_ms = 1000 * i;
    p.altitude = 40;
    p.pitch = -6;
    p.roll = 1;
    p.heading = 0;
    straight.push_back(p);
  }
  WindSolverInput in;
  in.points = straight;
  EXPECT_TRUE(run(in).empty());

  // Headings all round the compass but the thrust always tilted north:
  // every equation is the same, the system is singular.
  std::vector<SensorPoint> same_tilt = straight;
  const double m = std::sin(5 * std::numbers::pi / 180);
  for (size_t i = 0; i < same_tilt.size(); ++i) {
    const double h = std::fmod(37.0 * static_cast<double>(i), 360.0);
    const double sh = std::sin(h * std::numbers::pi / 180);
    const double ch = std::cos(h * std::numbers::pi / 180);
    same_tilt[i].heading = h;
    same_tilt[i].pitch = -std::asin(m * ch) * 180 / std::numbers::pi;
    same_tilt[i].roll = std::asin(-m * sh) * 180 / std::numbers::pi;
  }
  in.points = same_tilt;
  EXPECT_TRUE(run(in).empty());
  in.heading_diversity_gate = 0;
  EXPECT_TRUE(run(in).empty());

  // Too low, too slow or too level: no usable second.
  auto pts = circles(230, 5, 200);
  for (SensorPoint& p : pts) p.altitude = 15.0;
  in = {};
  in.points = pts;
  EXPECT_TRUE(run(in).empty());
  in.min_altitude_m = 14.9;
  EXPECT_EQ(run(in).size(), 1u);
  in.min_tilt_deg = 30;
  EXPECT_TRUE(run(in).empty());
  in.min_tilt_deg = 3;
  in.min_ground_speed_ms = 8.5;
  EXPECT_TRUE(run(in).empty());

  // A tilt the solver can see but whose horizontal part is 0.001 or less.
  synth::MultirotorFlight faint;
  faint.wind_from_deg = 230;
  faint.wind_speed_ms = 5;
  faint.duration_s = 200;
  faint.tilt_per_ms = 0.005;  // about 0.05 degrees
  const auto faint_pts = synth::fly(kFrame, faint);
  in = {};
  in.points = faint_pts;
  in.min_tilt_deg = 0;
  EXPECT_TRUE(run(in).empty());
  faint.tilt_per_ms = 0.1;
  const auto clear_pts = synth::fly(kFrame, faint);
  in.points = clear_pts;
  EXPECT_EQ(run(in).size(), 1u);

  // Fewer than two qualifying seconds.
  in.points = pts;
  in.points = std::span(pts).first(1);
  EXPECT_TRUE(run(in).empty());
}

TEST(WindTest, CollinearTiltDirectionsGiveNoEstimate) {
  const auto pts = synth::collinear_tilt_flight(kFrame);
  WindSolverInput in;
  in.points = pts;
  in.min_tilt_deg = 1;
  for (double window_s : {600.0, 300.0, 150.0}) {
    SCOPED_TRACE(window_s);
    in.window_length_s = window_s;
    EXPECT_TRUE(run(in).empty());
  }
}

TEST(WindTest, TallyCountsEachWindowUnderTheFirstCheckItFailed) {
  const auto flight = circles(230, 5, 300);  // five windows of 180 s
  auto low = flight;
  for (SensorPoint& p : low) p.altitude = 10.0;
  const auto collinear = synth::collinear_tilt_flight(kFrame);  // 600 s: 15 windows
  struct Case {
    const char* name;
    const std::vector<SensorPoint>* points;
    double gate;
    WindowTally want;
  };
  const Case cases[] = {
      {"all accepted", &flight, 0.4, {5, 0, 0, 0}},
      {"too low to be usable", &low, 0.4, {5, 5, 0, 0}},
      {"gate above any diversity", &flight, 1.01, {5, 0, 5, 0}},
      {"collinear tilt", &collinear, 0.4, {15, 0, 0, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindSolverInput in;
    in.points = *c.points;
    in.heading_diversity_gate = c.gate;
    in.min_tilt_deg = 1;
    WindowTally tally;
    const auto est = run(in, &tally);
    EXPECT_EQ(est.size(), tally.windows - tally.few_usable - tally.low_diversity - tally.singular);
    EXPECT_EQ(tally.windows, c.want.windows);
    EXPECT_EQ(tally.few_usable, c.want.few_usable);
    EXPECT_EQ(tally.low_diversity, c.want.low_diversity);
    EXPECT_EQ(tally.singular, c.want.singular);
    // A second run adds to the same tally.
    (void)run(in, &tally);
    EXPECT_EQ(tally.windows, 2 * c.want.windows);
  }
}

WindEstimate est(double dir, double speed) {
  WindEstimate e;
  e.direction_deg = dir;
  e.speed_ms = speed;
  return e;
}

TEST(WindRoseTest, SectorsAndBins) {
  const std::vector<double> edges = {2.0, 4.0, 6.0};
  struct Case {
    double dir;
    double speed;
    size_t sector;
    size_t bin;
  };
  const Case cases[] = {
      {22.4, 1.99, 0, 0},  {337.5, 2.0, 0, 1}, {22.5, 5.99, 1, 2}, {180, 6.0, 4, 3},
      {359.9, 25.0, 0, 3}, {-10, 0, 0, 0},     {360, 3, 0, 1},     {765, 3, 1, 1},
      {kNaN, kNaN, 0, 3},  {-kInf, 1, 0, 0},   {292.5, 4.0, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::vector<WindEstimate> one = {est(c.dir, c.speed)};
    const auto rose = wind_rose(one, 8, edges);
    ASSERT_TRUE(rose.has_value());
    EXPECT_EQ(rose->sectors, 8u);
    EXPECT_EQ(rose->speed_bin_edges, edges);
    EXPECT_EQ(rose->total, 1u);
    ASSERT_EQ(rose->counts.size(), 8u);
    for (size_t s = 0; s < 8; ++s) {
      ASSERT_EQ(rose->counts[s].size(), 4u);
      for (size_t b = 0; b < 4; ++b) {
        EXPECT_EQ(rose->counts[s][b], s == c.sector && b == c.bin ? 1u : 0u);
      }
      EXPECT_EQ(rose->sector_pct[s], s == c.sector ? 100.0 : 0.0);
    }
  }
}

TEST(WindRoseTest, SharesAndDegenerateInput) {
  const std::vector<WindEstimate> list = {est(0, 1), est(90, 3), est(90, 5), est(270, 7)};
  const std::vector<double> edges = {2.0, 5.0};
  const auto rose = wind_rose(list, 4, edges);
  ASSERT_TRUE(rose.has_value());
  EXPECT_EQ(
      rose->to_json(),
      R"({"sectors":4,"speed_bin_edges":[2.0,5.0],"counts":[[1,0,0],[0,1,1],[0,0,0],[0,0,1]],"sector_pct":[25.0,50.0,0.0,25.0],"total":4})");

  // Thirds do not add up exactly; the counts do.
  const std::vector<WindEstimate> three = {est(10, 1), est(100, 1), est(200, 1)};
  const auto r3 = wind_rose(three, 3, std::vector<double>{});
  ASSERT_TRUE(r3.has_value());
  double pct = 0;
  uint32_t count = 0;
  for (size_t s = 0; s < 3; ++s) {
    pct += r3->sector_pct[s];
    ASSERT_EQ(r3->counts[s].size(), 1u);  // no edges: one bin
    count += r3->counts[s][0];
  }
  EXPECT_NEAR(pct, 100.0, 1e-12);
  EXPECT_EQ(count, r3->total);

  EXPECT_FALSE(wind_rose({}, 8, edges).has_value());
  EXPECT_FALSE(wind_rose(list, 0, edges).has_value());
}

}  // namespace
}  // namespace qv::algo::wind
