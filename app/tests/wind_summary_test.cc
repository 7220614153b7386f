// The wind summary of a flight: enough windows give a rose and a mean speed
// from the project's own solver settings; too few give none.
#include <gtest/gtest.h>

#include <numbers>

#include "algorithms/tests/synth.h"
#include "app/commands/wind_estimation.h"

namespace qv::app::commands {
namespace {

const algo::synth::Frame kFrame{47.3, 8.5, 6371000.0 * std::numbers::pi / 180.0};

std::vector<SensorPoint> circles(double wind_from, double wind_speed, double duration_s) {
  algo::synth::MultirotorFlight m;
  m.wind_from_deg = wind_from;
  m.wind_speed_ms = wind_speed;
  m.duration_s = duration_s;
  return algo::synth::fly(kFrame, m);
}

WindSolverConfig defaults() {
  auto cfg = AppConfig::app_defaults();
  EXPECT_TRUE(cfg.has_value());
  return cfg->wind_solver;
}

TEST(WindSummaryTest, RoseAndMeanSpeedOfTheAcceptedWindows) {
  // 300 one-second records, 180 s windows every 30 s: five windows.
  const auto rows = circles(230, 5, 300);
  const auto s = wind_summary(rows, defaults());
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->mean_speed_ms, 5.0, 0.2);
  EXPECT_EQ(s->rose.sectors, 8u);
  EXPECT_EQ(s->rose.speed_bin_edges, (std::vector<double>{2.0, 4.0, 6.0}));
  EXPECT_EQ(s->rose.total, 5u);
  // 230 degrees lies in the sector centred on 225; 5 m/s in the bin [4, 6).
  ASSERT_EQ(s->rose.counts.size(), 8u);
  EXPECT_EQ(s->rose.counts[5], (std::vector<uint32_t>{0, 0, 5, 0}));
  EXPECT_EQ(s->rose.sector_pct[5], 100.0);

  // Every setting reaches the solver: the correction factor scales the mean.
  WindSolverConfig scaled = defaults();
  scaled.wind_speed_correction = 2.0;
  const auto s2 = wind_summary(rows, scaled);
  ASSERT_TRUE(s2.has_value());
  EXPECT_DOUBLE_EQ(s2->mean_speed_ms, s->mean_speed_ms * 2.0);
}

TEST(WindSummaryTest, FewerThanFourWindowsGiveNone) {
  // 270 records: windows start at 0, 30, 60 and 90 (four); 240: three.
  EXPECT_TRUE(wind_summary(circles(90, 4, 270), defaults()).has_value());
  EXPECT_FALSE(wind_summary(circles(90, 4, 240), defaults()).has_value());
  EXPECT_FALSE(wind_summary({}, defaults()).has_value());
}

}  // namespace
}  // namespace qv::app::commands
