// Byte tests on eight bytes at once in a 64-bit word, for the loops over
// long texts (extras cells, paths) that would otherwise branch per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::swar {

inline constexpr uint64_t kHighBits = 0x8080808080808080ull;
inline constexpr uint64_t kLowBits = 0x0101010101010101ull;

// Eight bytes from p, in memory order from the low byte (little endian).
inline uint64_t load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The n < 8 bytes from p, the rest zero.
inline uint64_t load_tail(const char* p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// 0x80 in exactly the bytes of w that are zero, 0 elsewhere. No carry
// crosses bytes, so the mask is exact (unlike the borrow-based test).
inline uint64_t zero_bytes(uint64_t w) {
  const uint64_t low7 = ~kHighBits;
  return ~(((w & low7) + low7) | w | low7);
}

// 0x80 in exactly the bytes of w equal to c.
inline uint64_t bytes_equal(uint64_t w, unsigned char c) {
  return zero_bytes(w ^ (kLowBits * c));
}

// Nonzero when some byte of w equals c: cheaper than bytes_equal, but
// the bytes it marks are not exact (a borrow can mark the byte above).
inline uint64_t any_byte_equal(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kLowBits * c);
  return (x - kLowBits) & ~x & kHighBits;
}

}  // namespace qv::swar
