// UTF-8 helpers for text that comes from outside files: validation,
// code-point decoding and trimming by the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::formats {

struct DecodedChar {
  char32_t code_point = 0;
  size_t length = 0;  // bytes taken from the text, 1..4
};

// The code point at the start of `text`; absent when the text is empty or
// does not begin with a well-formed UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF are not well-formed).
std::optional<DecodedChar> decode_utf8(std::string_view text);

// Length in bytes of the longest prefix of `text` that is valid UTF-8.
size_t valid_utf8_prefix(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

// True when `tail` (1..3 bytes) is the start of a well-formed sequence that
// was cut off before its end, as happens when a text is cut at a byte limit.
bool is_truncated_utf8_char(std::string_view tail);

// The text with each maximal invalid UTF-8 sequence replaced by one
// U+FFFD: a file path as messages show it.
std::string lossy_utf8(std::string_view s);

// Number of code points; invalid bytes count one each.
size_t count_code_points(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, NEL,
// no-break space and the other Unicode space separators).
bool is_unicode_white_space(char32_t c);

std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
inline std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}
// Without the ASCII white space (tab to carriage return, space) at either
// end; other bytes, Unicode spaces included, stay.
inline std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kSpace) - b + 1);
}

}  // namespace qv::formats
