// Export cells: time stamps across the calendar's edges and number forms.
#include "formats/csv_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::formats {
namespace {

TEST(CsvWrite, Timestamps) {
  struct Case {
    std::optional<int64_t> ms;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {0, "1970-01-01T00:00:00.000Z"},
      {1714998896789, "2024-05-06T12:34:56.789Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "+10000-01-01T00:00:00.000Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-0001-12-31T23:59:59.999Z"},
      // The last and first instants of years 262143 and -262144.
      {8210298412799999, "+262143-12-31T23:59:59.999Z"},
      {8210298412800000, ""},
      {-8334632851200000, "-262144-01-01T00:00:00.000Z"},
      {-8334632851200001, ""},
      {std::numeric_limits<int64_t>::min(), ""},
      {std::numeric_limits<int64_t>::max(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(csv_write::ts(c.ms), c.want) << (c.ms ? *c.ms : 0);
  }
}

TEST(CsvWrite, OptionalNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> v;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {1.5, "1.5"},
      {100.0, "100"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_write::opt(c.v), c.want);
}

TEST(CsvWrite, WriterErrorIsIo) {
  const FormatError e = csv_write::csv_err("broken pipe");
  EXPECT_EQ(e.kind(), FormatError::Kind::Io);
  EXPECT_EQ(e.io_error().kind, IoError::Kind::Other);
  EXPECT_EQ(e.message(), "io: broken pipe");
}

}  // namespace
}  // namespace qv::formats
