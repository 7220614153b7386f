// Locale-free number text. GTK calls setlocale, after which printf, strtod
// and iostreams may use a decimal comma; every number the system writes or
// reads goes through here (std::to_chars / std::from_chars) instead.
//
// Each writer gives the shortest digits that read back as the same double;
// they differ only in layout:
//   json_float    1.0  0.05  1e-6  1.5e-7  1e+16  -0.0   NaN/inf -> null
//                 (positional for 1e-5 <= |v| < 1e16, else exponent with sign)
//   ryu_float     as json_float but exponents without "+": 1e16, 1e-6
//   display_float 1  0.05  0.0000001  1000000000000000000000  -0  NaN  inf  -inf
//                 (never an exponent, no ".0" on integral values)
//   debug_float   1.0  0.05  1e-5  1e16  -0.0  NaN  inf
//                 (positional for 1e-4 <= |v| < 1e16 and zero, else exponent)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string json_float(double v);
std::string ryu_float(double v);
std::string display_float(double v);
std::string debug_float(double v);

void append_json_float(std::string& out, double v);
void append_display_float(std::string& out, double v);

// Parses the whole text as a decimal float (optional sign, digits with a
// full stop, optional exponent; "inf", "infinity" and "nan" in any case).
// No surrounding whitespace is accepted. Absent when the text is not one
// number.
std::optional<double> parse_double(std::string_view text);

// Parses the whole text as a decimal integer (optional leading "+" or "-").
// Absent when it is not one or does not fit.
std::optional<int64_t> parse_i64(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace qv
