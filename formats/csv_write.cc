// Export cells: our own civil-from-days so that every int64 millisecond
// count is handled without overflow and outside the year range is empty.
#include "formats/csv_write.h"

#include <fmt/format.h>

#include "core/numfmt.h"

namespace qv::formats::csv_write {
namespace {

constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days, valid for the whole int64 day range we can reach).
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

std::string ts(std::optional<int64_t> ms) {
  if (!ms) return {};
  // Remainders taken directly: multiplying back could overflow at the
  // ends of the int64 range.
  const int64_t secs = floor_div(*ms, 1000);
  const int64_t milli = floor_mod(*ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = floor_mod(secs, 86400);
  const Civil c = civil_from_days(days);
  if (c.year < kMinYear || c.year > kMaxYear) return {};
  const std::string year = (c.year >= 0 && c.year <= 9999) ? fmt::format("{:04}", c.year)
                                                           : fmt::format("{:+05}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, c.month, c.day, sod / 3600,
                     sod / 60 % 60, sod % 60, milli);
}

std::string opt(std::optional<double> v) {
  return v ? display_float(*v) : std::string();
}

FormatError csv_err(std::string_view writer_message) {
  return FormatError::io(IoError::other(std::string(writer_message)));
}

}  // namespace qv::formats::csv_write
