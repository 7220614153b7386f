// Date and time cells against strftime-style formats: values and the
// error of each way a cell can fail.
#include "formats/time_parse.h"

#include <gtest/gtest.h>

#include <variant>

namespace qv::formats {
namespace {

enum class Op { Date, Time, DateTime };

using Want = std::variant<int64_t, TimeParseError>;

TEST(TimeParse, Cells) {
  using E = TimeParseError;
  struct Case {
    Op op;
    std::string format;
    std::string cell;
    Want want;
  } cases[] = {
      {Op::Date, "%Y/%m/%d", "2024/05/06", int64_t{19849}},
      {Op::Date, "%Y-%m-%d", "1970-01-01", int64_t{0}},
      {Op::Date, "%Y-%m-%d", "1969-12-31", int64_t{-1}},
      {Op::Date, "%Y-%m-%d", "2024-5-6", int64_t{19849}},
      {Op::Date, "%Y%m%d", "20240506", int64_t{19849}},
      {Op::Date, "%d.%m.%Y г.", "06.05.2024 г.", int64_t{19849}},
      {Op::Date, "%Y-%m-%d", "2024-02-29", int64_t{19782}},
      {Op::Date, "%Y-%m-%d", "2023-02-29", E::OutOfRange},
      {Op::Date, "%Y-%m-%d", "2024-13-01", E::OutOfRange},
      {Op::Date, "%Y-%m-%d", "2024-00-01", E::OutOfRange},
      {Op::Date, "%Y-%m-%d", "2024-04-31", E::OutOfRange},
      {Op::Date, "%Y-%m-%d", "+300000-01-01", E::OutOfRange},
      {Op::Date, "%Y-%m-%d", "-0001-12-31", int64_t{-719529}},
      {Op::Date, "%Y-%m-%d", "2024/05/06", E::Invalid},
      {Op::Date, "%Y-%m-%d", "2024-05", E::TooShort},
      {Op::Date, "%Y-%m-%d", "2024-05-", E::TooShort},
      {Op::Date, "%Y-%m-%d", "2024-05-06x", E::TooLong},
      {Op::Date, "%Y-%m-%d", "2024-05-066", E::TooLong},
      {Op::Date, "%Y-%m", "2024-05", E::NotEnough},
      {Op::Date, "%Y-%m-%d %Q", "2024-05-06 x", E::BadFormat},
      {Op::Date, "%Y-%m-%d %Q", "2024-05-07x", E::BadFormat},
      {Op::Date, "x%Q", "y", E::Invalid},  // the mismatch comes first
      {Op::Date, "%Y-%m-%d%", "2024-05-06", E::BadFormat},
      {Op::Date, "%Y-%m-%d/%d", "2024-05-06/07", E::Impossible},
      {Op::Date, "%Y-%m-%d/%d", "2024-05-06/06", int64_t{19849}},
      {Op::Date, "%%%Y-%m-%d", "%2024-05-06", int64_t{19849}},
      {Op::Time, "%H:%M:%S%.3f", "12:34:56.789", int64_t{45296789}},
      {Op::Time, "%H:%M:%S%.3f", "12:34:56", int64_t{45296000}},
      {Op::Time, "%H:%M:%S%.3f", "12:34:56.7", int64_t{45296700}},
      {Op::Time, "%H:%M:%S%.3f", "12:34:56.7899999999", int64_t{45296789}},
      {Op::Time, "%H:%M:%S%.3f", "12:34:56.", E::TooShort},
      {Op::Time, "%H:%M:%S%.3f", "12:34:56.x", E::Invalid},
      {Op::Time, "%H%M%S%3f", "123456789", int64_t{45296789}},
      {Op::Time, "%H%M%S%3f", "12345678", E::TooShort},
      {Op::Time, "%H:%M:%S", "24:00:00", E::OutOfRange},
      {Op::Time, "%H:%M:%S", "23:60:00", E::OutOfRange},
      {Op::Time, "%H:%M:%S", "23:59:60", int64_t{86400000}},
      {Op::Time, "%H:%M", "07:05", int64_t{25500000}},
      {Op::Time, "%H", "07", E::NotEnough},
      {Op::Time, "%H:%M:%S", "1:2:3", int64_t{3723000}},
      {Op::Time, "%H : %M", "01:02", int64_t{3720000}},
      {Op::Time, "%H : %M", "01  :\t02", int64_t{3720000}},
      {Op::DateTime, "%Y-%m-%d %H:%M:%S", "2024-05-06 12:34:56", int64_t{1714998896000}},
      {Op::DateTime, "%Y-%m-%dT%H:%M:%S%.3f", "2024-05-06T12:34:56.789", int64_t{1714998896789}},
      {Op::DateTime, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59", int64_t{-1000}},
      {Op::DateTime, "%Y-%m-%d %H:%M:%S", "2024-05-06", E::TooShort},
      {Op::DateTime, "%Y-%m-%d %H", "2024-05-06 12", E::NotEnough},
      {Op::DateTime, "%Y-%m-%d %H:%M:%S", "2024-05-06 12:34:5x", E::TooLong},
      {Op::DateTime, "%Y-%m-%d %H:%M:%S", "", E::TooShort},
  };
  for (const Case& c : cases) {
    const TimeFormat f(c.format);
    const auto r = c.op == Op::Date   ? f.parse_date(c.cell)
                   : c.op == Op::Time ? f.parse_time(c.cell)
                                      : f.parse_datetime(c.cell);
    const Want got = r ? Want(*r) : Want(r.error());
    EXPECT_EQ(got, c.want) << c.format << " | " << c.cell;
  }
}

TEST(TimeParse, ErrorTexts) {
  EXPECT_EQ(time_parse_error_text(TimeParseError::OutOfRange), "input is out of range");
  EXPECT_EQ(time_parse_error_text(TimeParseError::Impossible),
            "no possible date and time matching input");
  EXPECT_EQ(time_parse_error_text(TimeParseError::NotEnough),
            "input is not enough for unique date and time");
  EXPECT_EQ(time_parse_error_text(TimeParseError::Invalid), "input contains invalid characters");
  EXPECT_EQ(time_parse_error_text(TimeParseError::TooShort), "premature end of input");
  EXPECT_EQ(time_parse_error_text(TimeParseError::TooLong), "trailing input");
  EXPECT_EQ(time_parse_error_text(TimeParseError::BadFormat), "bad or unsupported format string");
}

}  // namespace
}  // namespace qv::formats
