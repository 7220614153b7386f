// Float layouts built from one shortest-digits decomposition.
#include "core/numfmt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include <locale.h>
#include <clocale>
#include <cstdlib>

namespace qv {
namespace {

// v = 0.DIGITS x 10^point, with DIGITS the shortest round-trip digits.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros, at least one digit
  int point = 0;       // digits before the decimal point
};

Decimal decompose(double v) {
  Decimal d;
  d.negative = std::signbit(v);
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                                 std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view s(buf.data(), static_cast<size_t>(end - buf.data()));
  const auto e_pos = s.find('e');
  const std::string_view mant = s.substr(0, e_pos);
  int exp = 0;
  std::from_chars(s.data() + e_pos + 1 + (s[e_pos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  d.point = exp + 1;
  return d;
}

void append_positional(std::string& out, const Decimal& d, bool force_fraction) {
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.point), std::string::npos);
  }
}

void append_exponent(std::string& out, const Decimal& d, bool plus_sign) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  const int e = d.point - 1;
  if (e >= 0 && plus_sign) out.push_back('+');
  out += std::to_string(e);
}

void append_json_like(std::string& out, double v, bool plus_sign) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const Decimal d = decompose(v);
  const double a = std::fabs(v);
  if (a == 0.0 || (a >= 1e-5 && a < 1e16)) {
    append_positional(out, d, true);
  } else {
    append_exponent(out, d, plus_sign);
  }
}

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_json_float(std::string& out, double v) {
  append_json_like(out, v, true);
}

std::string json_float(double v) {
  std::string s;
  append_json_like(s, v, true);
  return s;
}

std::string ryu_float(double v) {
  std::string s;
  append_json_like(s, v, false);
  return s;
}

void append_display_float(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  append_positional(out, decompose(v), false);
}

std::string display_float(double v) {
  std::string s;
  append_display_float(s, v);
  return s;
}

std::string debug_float(double v) {
  std::string s;
  if (append_non_finite(s, v)) return s;
  const Decimal d = decompose(v);
  const double a = std::fabs(v);
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    append_positional(s, d, true);
  } else {
    append_exponent(s, d, false);
  }
  return s;
}

std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  auto lower_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
           });
  };
  if (lower_eq(body, "inf") || lower_eq(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (lower_eq(body, "nan")) return negative ? -std::nan("") : std::nan("");
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // from_chars reports out-of-range magnitudes as an error; like strtod we
  // want them as infinity or zero, so re-read those in the C locale.
  if (ec == std::errc::result_out_of_range && ptr == body.data() + body.size()) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(body);
    v = strtod_l(copy.c_str(), nullptr, c_locale);
    return negative ? -v : v;
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace qv
