// Lateral footprint correction: displacement by attitude, height choice,
// the flight envelope, the error texts and the summary.
#include "algorithms/lateral_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace qv::algo::lateral_correction {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLat = 52.0;
constexpr double kLon = 5.0;

SensorPoint row(std::optional<double> pitch, std::optional<double> roll,
                std::optional<double> heading, std::optional<double> altitude,
                std::optional<double> alt_ttf = std::nullopt) {
  SensorPoint p;
  p.lat = kLat;
  p.lon = kLon;
  p.pitch = pitch;
  p.roll = roll;
  p.heading = heading;
  p.altitude = altitude;
  p.alt_ttf = alt_ttf;
  return p;
}

// Displacement of a corrected row, metres north and east.
std::pair<double, double> moved(const SensorPoint& out) {
  return {(out.lat - kLat) * 111320.0,
          (out.lon - kLon) * 111320.0 * std::cos(kLat * std::numbers::pi / 180.0)};
}

TEST(LateralCorrectionTest, FootprintFollowsPitchRollAndHeading) {
  const double t10 = 100 * std::tan(10 * std::numbers::pi / 180);  // 17.63 m
  struct Case {
    const char* name;
    double pitch, roll, heading, height;
    double north, east;
  };
  const Case cases[] = {
      {"level", 0, 0, 0, 100, 0, 0},
      {"nose up, heading north: moves north", 10, 0, 0, 100, t10, 0},
      {"nose down: moves south", -10, 0, 0, 100, -t10, 0},
      {"right wing down, heading north: moves west", 0, 10, 0, 100, 0, -t10},
      {"nose up, heading east: moves east", 10, 0, 90, 100, 0, t10},
      {"nose up, heading south: moves south", 10, 0, 180, 100, -t10, 0},
      {"pitch and roll together", 10, 10, 0, 100, t10,
       -100 * std::sin(10 * std::numbers::pi / 180) /
           std::pow(std::cos(10 * std::numbers::pi / 180), 2)},
      {"half the height, half the move", 10, 0, 0, 50, t10 / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SensorPoint> rows = {row(c.pitch, c.roll, c.heading, c.height)};
    const auto r = run_with_summary(rows, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->rows.size(), 1u);
    const auto [n, e] = moved(r->rows[0]);
    EXPECT_NEAR(n, c.north, 1e-6);
    EXPECT_NEAR(e, c.east, 1e-6);
    EXPECT_NEAR(r->summary.max_offset_m, std::hypot(c.north, c.east), 1e-9);
    EXPECT_EQ(r->summary.corrected_count, 1u);
  }
}

TEST(LateralCorrectionTest, HeightIsAltTtfWhenFiniteElseAltitude) {
  const double t10 = std::tan(10 * std::numbers::pi / 180);
  struct Case {
    const char* name;
    std::optional<double> altitude, alt_ttf;
    double height;
  };
  const Case cases[] = {
      {"alt_ttf wins", 100, 50, 50},
      {"NaN alt_ttf falls back", 100, kNaN, 100},
      {"infinite alt_ttf falls back", 80, kInf, 80},
      {"absent alt_ttf falls back", 100, std::nullopt, 100},
      {"alt_ttf without altitude", std::nullopt, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SensorPoint> rows = {row(10, 0, 0, c.altitude, c.alt_ttf)};
    const auto r = run_with_summary(rows, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(moved(r->rows[0]).first, c.height * t10, 1e-6);
  }
}

TEST(LateralCorrectionTest, InvalidRowsGiveTheirErrorText) {
  struct Case {
    const char* name;
    SensorPoint input;
    LateralCorrectionError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"no pitch", row(std::nullopt, 0, 0, 100), LateralCorrectionError::Kind::MissingValue,
       "row 0: pitch is missing or non-finite"},
      {"no pitch and no roll: pitch reported", row(std::nullopt, std::nullopt, 0, 100),
       LateralCorrectionError::Kind::MissingValue, "row 0: pitch is missing or non-finite"},
      {"NaN roll", row(0, kNaN, 0, 100), LateralCorrectionError::Kind::MissingValue,
       "row 0: roll is missing or non-finite"},
      {"infinite heading", row(0, 0, kInf, 100), LateralCorrectionError::Kind::MissingValue,
       "row 0: heading is missing or non-finite"},
      {"no height", row(0, 0, 0, std::nullopt, kNaN), LateralCorrectionError::Kind::MissingValue,
       "row 0: altitude is missing or non-finite"},
      {"zero height", row(0, 0, 0, 0.0), LateralCorrectionError::Kind::NonPositiveAltitude,
       "row 0: altitude must be > 0 m AGL (got 0)"},
      {"negative alt_ttf", row(0, 0, 0, 100, -2.5),
       LateralCorrectionError::Kind::NonPositiveAltitude,
       "row 0: altitude must be > 0 m AGL (got -2.5)"},
      {"tiny height, no exponent", row(0, 0, 0, -0.0000001),
       LateralCorrectionError::Kind::NonPositiveAltitude,
       "row 0: altitude must be > 0 m AGL (got -0.0000001)"},
      {"pitch 84.5", row(84.5, 0, 0, 100), LateralCorrectionError::Kind::TiltOutsideEnvelope,
       "row 0: combined tilt of 84.5\u00b0 is outside the flight envelope (pitch=84.5\u00b0, "
       "roll=0.0\u00b0)"},
      {"pitch and roll combine", row(75, -70, 0, 100),
       LateralCorrectionError::Kind::TiltOutsideEnvelope,
       "row 0: combined tilt of 84.9\u00b0 is outside the flight envelope (pitch=75.0\u00b0, "
       "roll=-70.0\u00b0)"},
      {"upside down", row(0, 180, 0, 100), LateralCorrectionError::Kind::TiltOutsideEnvelope,
       "row 0: combined tilt of 180.0\u00b0 is outside the flight envelope (pitch=0.0\u00b0, "
       "roll=180.0\u00b0)"},
      {"footprint at infinity", row(80, 0, 0, 1e308),
       LateralCorrectionError::Kind::FootprintOffGlobe,
       "row 0: the footprint lies past a pole or off the globe (latitude inf, longitude 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SensorPoint> rows = {c.input};
    const auto r = run_with_summary(rows, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
    // Skipping leaves the row out and succeeds with nothing.
    const auto skipped = run_with_summary(rows, true);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_TRUE(skipped->rows.empty());
    EXPECT_EQ(skipped->summary, LateralCorrectionSummary{});
  }
  // Just inside the envelope: cos(84 deg) = 0.1045.
  const std::vector<SensorPoint> edge = {row(84, 0, 0, 10)};
  EXPECT_TRUE(run_with_summary(edge, false).has_value());
}

TEST(LateralCorrectionTest, FirstInvalidRowFailsOrIsSkipped) {
  SensorPoint a = row(10, 0, 0, 100);
  a.ts_ms = 1234;
  a.value = 456.5;
  a.ground_speed = 3.5;
  a.extras_json = R"({"k":1})";
  const std::vector<SensorPoint> rows = {a, row(0, 0, 0, 50), row(0, 0, 0, std::nullopt),
                                         row(0, 5, 90, 40, 20), row(1, 1, 1, -1)};
  const auto failed = run_with_summary(rows, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().row(), 2u);
  EXPECT_EQ(failed.error().message(), "row 2: altitude is missing or non-finite");

  const auto r = run_with_summary(rows, true);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->summary.corrected_count, 3u);
  // Everything but the position is carried over.
  SensorPoint expect = a;
  expect.lat = r->rows[0].lat;
  expect.lon = r->rows[0].lon;
  EXPECT_EQ(r->rows[0], expect);
  EXPECT_GT(r->rows[0].lat, kLat);
  EXPECT_EQ(r->rows[1].lat, kLat);
  EXPECT_EQ(r->rows[1].lon, kLon);
  EXPECT_EQ(r->rows[2].alt_ttf, 20.0);
}

TEST(LateralCorrectionTest, SummaryMeansAndBearing) {
  const double t10 = 100 * std::tan(10 * std::numbers::pi / 180);
  // North and east: bearing 45, mean offset t10.
  std::vector<SensorPoint> rows = {row(10, 0, 0, 100), row(10, 0, 90, 100), row(0, 0, 0, 100)};
  auto r = run_with_summary(rows, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->summary.mean_bearing_deg, 45.0, 1e-9);
  EXPECT_NEAR(r->summary.mean_offset_m, 2 * t10 / 3, 1e-9);
  EXPECT_NEAR(r->summary.max_offset_m, t10, 1e-9);

  // North and south cancel: bearing 0, offsets still counted.
  rows = {row(10, 0, 0, 100), row(-10, 0, 0, 100)};
  r = run_with_summary(rows, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->summary.mean_bearing_deg, 0.0);
  EXPECT_NEAR(r->summary.mean_offset_m, t10, 1e-9);

  // West only: 270, never negative.
  rows = {row(0, 10, 0, 100)};
  r = run_with_summary(rows, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->summary.mean_bearing_deg, 270.0, 1e-9);
}

}  // namespace
}  // namespace qv::algo::lateral_correction
