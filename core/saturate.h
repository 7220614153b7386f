// Saturating float-to-integer conversions. A plain cast of NaN or of an
// out-of-range double is undefined behaviour; the algorithms rely on
// clamping instead (NaN becomes 0, out-of-range values the nearest bound).
#pragma once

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

}  // namespace qv
