// The float layouts and locale-free parsing.
#include "core/numfmt.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace qv {
namespace {

struct FloatCase {
  double v;
  const char* json;
  const char* ryu;
  const char* display;
  const char* debug;
};

TEST(NumFmt, Layouts) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {300.0, "300.0", "300.0", "300", "300.0"},
      {0.05, "0.05", "0.05", "0.05", "0.05"},
      {1e16, "1e+16", "1e16", "10000000000000000", "1e16"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {0.00001, "0.00001", "0.00001", "0.00001", "1e-5"},
      {0.000001, "1e-6", "1e-6", "0.000001", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015", "1.5e-7"},
      {1e21, "1e+21", "1e21", "1000000000000000000000", "1e21"},
      {-0.0, "-0.0", "-0.0", "-0", "-0.0"},
      {0.0, "0.0", "0.0", "0", "0.0"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004",
       "0.30000000000000004"},
      {-123.456, "-123.456", "-123.456", "-123.456", "-123.456"},
      {std::nan(""), "null", "null", "NaN", "NaN"},
      {inf, "null", "null", "inf", "inf"},
      {-inf, "null", "null", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_float(c.v), c.json) << c.json;
    EXPECT_EQ(ryu_float(c.v), c.ryu) << c.ryu;
    EXPECT_EQ(display_float(c.v), c.display) << c.display;
    EXPECT_EQ(debug_float(c.v), c.debug) << c.debug;
  }
}

TEST(NumFmt, ParsesWholeTextOnly) {
  EXPECT_EQ(parse_double("1.5"), 1.5);
  EXPECT_EQ(parse_double("+2"), 2.0);
  EXPECT_EQ(parse_double("-1e3"), -1000.0);
  EXPECT_EQ(parse_double(".5"), 0.5);
  EXPECT_EQ(parse_double("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_double("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_double("1e-400"), 0.0);
  EXPECT_TRUE(std::isinf(*parse_double("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_double("NaN")));
  for (const char* bad : {"", " 1", "1 ", "1,5", "abc", "1.2.3", "++1", "-", "0x10"}) {
    EXPECT_FALSE(parse_double(bad)) << bad;
  }
  EXPECT_EQ(parse_i64("-42"), -42);
  EXPECT_EQ(parse_i64("+7"), 7);
  EXPECT_FALSE(parse_i64("9223372036854775808"));
  EXPECT_FALSE(parse_i64("1.0"));
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_u64("-1"));
}

TEST(NumFmt, IgnoresTheProcessLocale) {
  // A decimal-comma locale must not change our texts; skip where the
  // machine has none installed.
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
  EXPECT_EQ(display_float(1.5), "1.5");
  EXPECT_EQ(parse_double("1.5"), 1.5);
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace qv
