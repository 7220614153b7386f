// Parsing of date and time cells with strftime-style formats (the target of
// the Java-style pattern conversion). A format is compiled once per file and
// then applied to every cell; cells are read as UTC.
//
// Directives: %Y (year: up to 4 digits, or a sign and more), %m, %d, %H,
// %M, %S (1 or 2 digits each), %.3f (optional fraction: a full stop and at
// least one digit, the first nine count), %3f (exactly three fraction
// digits, no full stop), %% (a percent sign). White space in the format
// matches any run of white space, including none; every other character
// must appear as is. Anything else after a "%" is a bad format, reported
// when parsing reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::formats {

enum class TimeParseError : uint8_t {
  OutOfRange,  // a field or the resulting date outside its range
  Impossible,  // the same field given twice with different values
  NotEnough,   // a field the result needs is missing from the format
  Invalid,     // a character that does not fit the format
  TooShort,    // the cell ends before the format
  TooLong,     // the cell goes on after the format
  BadFormat,   // an unsupported directive
};

// "input is out of range", "no possible date and time matching input", ...
std::string_view time_parse_error_text(TimeParseError e);

class TimeFormat {
 public:
  explicit TimeFormat(std::string_view format);

  // Days since 1970-01-01 (negative before); needs year, month and day.
  Result<int64_t, TimeParseError> parse_date(std::string_view cell) const;
  // Milliseconds since midnight, the fraction truncated to whole
  // milliseconds; needs hour and minute, the second defaults to 0.
  Result<int64_t, TimeParseError> parse_time(std::string_view cell) const;
  // Unix epoch milliseconds of a cell holding both date and time.
  Result<int64_t, TimeParseError> parse_datetime(std::string_view cell) const;

 private:
  enum class Kind : uint8_t {
    Literal,
    Space,
    Year,
    Month,
    Day,
    Hour,
    Minute,
    Second,
    FractionDot,  // %.3f
    Fraction3,    // %3f
    Bad,
  };
  struct Item {
    Kind kind;
    std::string literal;  // Literal only
  };
  struct Fields;

  Result<Fields, TimeParseError> scan(std::string_view cell) const;

  std::vector<Item> items_;
};

// Days from 1970-01-01 to a proleptic Gregorian date (month 1..12, day
// 1..31, already checked against the month).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace qv::formats
