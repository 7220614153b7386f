// Saturating float-to-integer conversions, and double to float. A plain
// cast of NaN or of an out-of-range double is undefined behaviour; the
// algorithms rely on clamping instead (NaN becomes 0, out-of-range values
// the nearest bound).
#pragma once

#include <cfloat>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace qv {

// Truncates toward zero, then clamps to the range of I; NaN gives 0.
template <std::integral I>
constexpr I saturating_cast(double v) noexcept {
  if (std::isnan(v)) return 0;
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  // hi may not be representable as a double (2^63 - 1 rounds up to 2^63),
  // so compare against the first double that is out of range.
  constexpr double hi_excl = static_cast<double>(hi) + 1.0 == static_cast<double>(hi)
                                 ? static_cast<double>(hi)
                                 : static_cast<double>(hi) + 1.0;
  if (v >= hi_excl) return hi;
  if (v <= static_cast<double>(lo)) return lo;
  return static_cast<I>(v);
}

// Rounds half away from zero (std::round), then saturates.
template <std::integral I>
inline I saturating_round(double v) noexcept {
  return saturating_cast<I>(std::round(v));
}

// The double rounded to the nearest float as the hardware rounds, without
// the conversion the language leaves undefined beyond the float range: from
// FLT_MAX plus half its last place on, the result is an infinity of the same
// sign (1e39 gives +inf). NaN stays NaN.
constexpr float narrow_to_float(double v) noexcept {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = static_cast<double>(FLT_MAX);
  constexpr double kOverflow = kMax + 0x1p103;  // FLT_MAX + half its ulp (2^104)
  const double a = v < 0 ? -v : v;
  if (a <= kMax) return static_cast<float>(v);
  if (a < kOverflow) return v < 0 ? -FLT_MAX : FLT_MAX;
  return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
}

}  // namespace qv
