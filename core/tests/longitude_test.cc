// Unwrapping longitudes around a reference and wrapping them back.
#include "core/longitude.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_same(double got, double want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST(LongitudeTest, UnwrapMovesByWholeTurnsTowardTheReference) {
  struct Case {
    double lon;
    double ref;
    double want;
  };
  const Case cases[] = {
      {10.25, 20.5, 10.25},          // near: untouched
      {-170.0, 10.0, -170.0},        // 180 apart exactly: untouched
      {179.9, -179.9, 179.9 - 360},  // across the antimeridian, both ways
      {-179.9, 179.9, -179.9 + 360},
      {-180.0, 180.0, 180.0},
      {180.0, -180.0, -180.0},
      {725.0, 0.0, 5.0},  // more than one turn away
      {-725.0, 0.0, -5.0},
      {kNaN, 0.0, kNaN},
      {kInf, 0.0, kInf},
      {-kInf, 170.0, -kInf},
      {5.0, kNaN, 5.0},
      {5.0, kInf, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lon << " about " << c.ref);
    expect_same(unwrap_lon(c.lon, c.ref), c.want);
  }
}

TEST(LongitudeTest, WrapBringsLongitudesBackIntoRange) {
  struct Case {
    double lon;
    double want;
  };
  const Case cases[] = {
      {180.0, 180.0},  {-180.0, -180.0}, {0.0, 0.0},         {180.5, -179.5},
      {-180.5, 179.5}, {540.5, -179.5},  {-900.0, -180.0},   {kNaN, kNaN},
      {kInf, kInf},    {-kInf, -kInf},   {123.456, 123.456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lon);
    expect_same(wrap_lon(c.lon), c.want);
  }
}

TEST(LongitudeTest, AStreamUnwrapsAroundItsFirstFiniteLongitude) {
  LonUnwrap u;
  expect_same(u(kNaN), kNaN);
  EXPECT_EQ(u(179.5), 179.5);
  EXPECT_EQ(u(-179.5), 180.5);
  EXPECT_EQ(u(178.0), 178.0);
  EXPECT_EQ(u(-0.5), -0.5);  // exactly half a turn away: kept
  expect_same(u(kInf), kInf);
}

}  // namespace
}  // namespace qv
