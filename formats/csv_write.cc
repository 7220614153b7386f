// Export cells: our own civil-from-days so that every int64 millisecond
// count is handled without overflow and outside the year range is empty.
#include "formats/csv_write.h"

#include <fmt/format.h>

#include "core/civil_time.h"
#include "core/numfmt.h"

namespace qv::formats::csv_write {
namespace {

constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

}  // namespace

std::string ts(std::optional<int64_t> ms) {
  if (!ms) return {};
  // Remainders taken directly: multiplying back could overflow at the
  // ends of the int64 range.
  const int64_t secs = floor_div(*ms, 1000);
  const int64_t milli = floor_mod(*ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = floor_mod(secs, 86400);
  const CivilDate c = civil_from_days(days);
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
