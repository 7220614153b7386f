// Base64 of RFC 4648 in its standard alphabet ("+", "/") with "=" padding:
// the screenshots of support reports and the signatures of updates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::app::base64 {

// No line breaks; the length is 4 * ceil(n / 3).
std::string encode(std::string_view bytes);

// Strict: only the alphabet, the length a multiple of four, "=" only as
// the one or two final characters, and unused bits zero (canonical form).
// The error names the first problem.
Result<std::string, std::string> decode(std::string_view text);

}  // namespace qv::app::base64
