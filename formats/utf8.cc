// UTF-8 decoding and White_Space trimming.
#include "formats/utf8.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace qv::formats {
namespace {

// Bounds of the second byte of a sequence, which exclude overlong forms,
// surrogates and code points above U+10FFFF.
struct LeadInfo {
  size_t length = 0;  // 0: not a lead byte
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
};

LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

bool continuation_ok(const LeadInfo& info, size_t index, unsigned char b) {
  if (index == 1) return b >= info.second_min && b <= info.second_max;
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

std::optional<DecodedChar> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  const LeadInfo info = lead_info(b0);
  if (info.length == 0 || text.size() < info.length) return std::nullopt;
  if (info.length == 1) return DecodedChar{b0, 1};
  char32_t cp = b0 & (0xFF >> (info.length + 1));
  for (size_t i = 1; i < info.length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!continuation_ok(info, i, b)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return DecodedChar{cp, info.length};
}

size_t valid_utf8_prefix(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Whole words of ASCII at a time: log records are mostly ASCII.
    while (text.size() - pos >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos == text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto c = decode_utf8(text.substr(pos));
    if (!c) break;
    pos += c->length;
  }
  return pos;
}

bool is_truncated_utf8_char(std::string_view tail) {
  if (tail.empty()) return false;
  const LeadInfo info = lead_info(static_cast<unsigned char>(tail[0]));
  if (info.length <= tail.size()) return false;
  for (size_t i = 1; i < tail.size(); ++i) {
    if (!continuation_ok(info, i, static_cast<unsigned char>(tail[i]))) return false;
  }
  return true;
}

size_t count_code_points(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    const auto c = decode_utf8(text);
    text.remove_prefix(c ? c->length : 1);
    ++n;
  }
  return n;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_utf8(text);
    if (!c || !is_unicode_white_space(c->code_point)) break;
    text.remove_prefix(c->length);
  }
  return text;
}

std::string_view trim_end_white_space(std::string_view text) {
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto c = decode_utf8(text.substr(start));
    if (!c || start + c->length != text.size() || !is_unicode_white_space(c->code_point)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t good = valid_utf8_prefix(s);
    out.append(s.substr(0, good));
    s.remove_prefix(good);
    if (s.empty()) break;
    // Keep together a lead byte and the continuation bytes that still fit it.
    size_t bad = 1;
    while (bad < s.size() && bad < 4 && is_truncated_utf8_char(s.substr(0, bad + 1))) ++bad;
    out += "\xEF\xBF\xBD";
    s.remove_prefix(bad);
  }
  return out;
}

}  // namespace qv::formats
