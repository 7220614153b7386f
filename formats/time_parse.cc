// Date and time cell parser: a compiled list of format items walked once
// over the cell, then the collected fields checked and combined.
#include "formats/time_parse.h"

#include <optional>

namespace qv::formats {

std::string_view time_parse_error_text(TimeParseError e) {
  switch (e) {
    case TimeParseError::OutOfRange:
      return "input is out of range";
    case TimeParseError::Impossible:
      return "no possible date and time matching input";
    case TimeParseError::NotEnough:
      return "input is not enough for unique date and time";
    case TimeParseError::Invalid:
      return "input contains invalid characters";
    case TimeParseError::TooShort:
      return "premature end of input";
    case TimeParseError::TooLong:
      return "trailing input";
    case TimeParseError::BadFormat:
      return "bad or unsupported format string";
  }
  return "";
}

namespace {

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262143;

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads between min and max digits; too few is TooShort at the end of the
// cell and Invalid elsewhere.
Result<int64_t, TimeParseError> number(std::string_view& s, size_t min, size_t max) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && n < max && is_digit(s[n])) {
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n < min) return Err(n == s.size() ? TimeParseError::TooShort : TimeParseError::Invalid);
  s.remove_prefix(n);
  return v;
}

}  // namespace

struct TimeFormat::Fields {
  std::optional<int64_t> year, month, day, hour, minute, second;
  int64_t nanos = 0;

  static Result<bool, TimeParseError> set(std::optional<int64_t>& f, int64_t v) {
    if (f && *f != v) return Err(TimeParseError::Impossible);
    f = v;
    return true;
  }
};

TimeFormat::TimeFormat(std::string_view f) {
  auto literal = [this](char c) {
    if (items_.empty() || items_.back().kind != Kind::Literal)
      items_.push_back({Kind::Literal, {}});
    items_.back().literal.push_back(c);
  };
  size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (is_space(c)) {
      while (i < f.size() && is_space(f[i])) ++i;
      items_.push_back({Kind::Space, {}});
      continue;
    }
    if (c != '%') {
      literal(c);
      ++i;
      continue;
    }
    const std::string_view rest = f.substr(i + 1);
    Kind k = Kind::Bad;
    size_t len = 1;
    if (rest.starts_with(".3f")) {
      k = Kind::FractionDot;
      len = 3;
    } else if (rest.starts_with("3f")) {
      k = Kind::Fraction3;
      len = 2;
    } else if (!rest.empty()) {
      switch (rest[0]) {
        case 'Y':
          k = Kind::Year;
          break;
        case 'm':
          k = Kind::Month;
          break;
        case 'd':
          k = Kind::Day;
          break;
        case 'H':
          k = Kind::Hour;
          break;
        case 'M':
          k = Kind::Minute;
          break;
        case 'S':
          k = Kind::Second;
          break;
        case '%':
          literal('%');
          i += 2;
          continue;
        default:
          break;
      }
    }
    items_.push_back({k, {}});
    if (k == Kind::Bad) break;  // nothing after it can be reached
    i += 1 + len;
  }
}

Result<TimeFormat::Fields, TimeParseError> TimeFormat::scan(std::string_view s) const {
  Fields f;
  for (const Item& item : items_) {
    switch (item.kind) {
      case Kind::Literal:
        for (char c : item.literal) {
          if (s.empty()) return Err(TimeParseError::TooShort);
          if (s.front() != c) return Err(TimeParseError::Invalid);
          s.remove_prefix(1);
        }
        break;
      case Kind::Space:
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        break;
      case Kind::Year: {
        int64_t y = 0;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
          const bool neg = s.front() == '-';
          s.remove_prefix(1);
          // Nine digits are beyond every year we accept yet cannot overflow.
          auto v = number(s, 1, 9);
          if (!v) return Err(v.error());
          if (!s.empty() && is_digit(s.front())) return Err(TimeParseError::OutOfRange);
          y = neg ? -*v : *v;
        } else {
          auto v = number(s, 1, 4);
          if (!v) return Err(v.error());
          y = *v;
        }
        QV_TRY(Fields::set(f.year, y));
        break;
      }
      case Kind::Month:
      case Kind::Day:
      case Kind::Hour:
      case Kind::Minute:
      case Kind::Second: {
        auto v = number(s, 1, 2);
        if (!v) return Err(v.error());
        const Kind k = item.kind;
        const int64_t lo = (k == Kind::Month || k == Kind::Day) ? 1 : 0;
        const int64_t hi = k == Kind::Month    ? 12
                           : k == Kind::Day    ? 31
                           : k == Kind::Hour   ? 23
                           : k == Kind::Minute ? 59
                                               : 60;  // a leap second
        if (*v < lo || *v > hi) return Err(TimeParseError::OutOfRange);
        std::optional<int64_t>& field = k == Kind::Month    ? f.month
                                        : k == Kind::Day    ? f.day
                                        : k == Kind::Hour   ? f.hour
                                        : k == Kind::Minute ? f.minute
                                                            : f.second;
        QV_TRY(Fields::set(field, *v));
        break;
      }
      case Kind::FractionDot: {
        if (s.empty() || s.front() != '.') break;
        s.remove_prefix(1);
        size_t n = 0;
        int64_t nanos = 0;
        while (n < s.size() && is_digit(s[n])) {
          if (n < 9) nanos = nanos * 10 + (s[n] - '0');
          ++n;
        }
        if (n == 0) return Err(s.empty() ? TimeParseError::TooShort : TimeParseError::Invalid);
        for (size_t k = n; k < 9; ++k) nanos *= 10;
        s.remove_prefix(n);
        f.nanos = nanos;
        break;
      }
      case Kind::Fraction3: {
        auto v = number(s, 3, 3);
        if (!v) return Err(v.error());
        f.nanos = *v * 1000000;
        break;
      }
      case Kind::Bad:
        return Err(TimeParseError::BadFormat);
    }
  }
  if (!s.empty()) return Err(TimeParseError::TooLong);
  return f;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

Result<int64_t, TimeParseError> date_of(const std::optional<int64_t>& y,
                                        const std::optional<int64_t>& m,
                                        const std::optional<int64_t>& d) {
  if (!y || !m || !d) return Err(TimeParseError::NotEnough);
  if (*y < kMinYear || *y > kMaxYear) return Err(TimeParseError::OutOfRange);
  const auto month = static_cast<unsigned>(*m);
  const auto day = static_cast<unsigned>(*d);
  if (day > days_in_month(*y, month)) return Err(TimeParseError::OutOfRange);
  return days_from_civil(*y, month, day);
}

Result<int64_t, TimeParseError> time_of(const std::optional<int64_t>& h,
                                        const std::optional<int64_t>& m,
                                        const std::optional<int64_t>& s, int64_t nanos) {
  if (!h || !m) return Err(TimeParseError::NotEnough);
  return ((*h * 60 + *m) * 60 + s.value_or(0)) * 1000 + nanos / 1000000;
}

}  // namespace

Result<int64_t, TimeParseError> TimeFormat::parse_date(std::string_view cell) const {
  QV_ASSIGN_OR_RETURN(const Fields f, scan(cell));
  return date_of(f.year, f.month, f.day);
}

Result<int64_t, TimeParseError> TimeFormat::parse_time(std::string_view cell) const {
  QV_ASSIGN_OR_RETURN(const Fields f, scan(cell));
  return time_of(f.hour, f.minute, f.second, f.nanos);
}

Result<int64_t, TimeParseError> TimeFormat::parse_datetime(std::string_view cell) const {
  QV_ASSIGN_OR_RETURN(const Fields f, scan(cell));
  QV_ASSIGN_OR_RETURN(const int64_t days, date_of(f.year, f.month, f.day));
  QV_ASSIGN_OR_RETURN(const int64_t ms, time_of(f.hour, f.minute, f.second, f.nanos));
  return days * 86400000 + ms;
}

}  // namespace qv::formats
