// Java-style pattern conversion.
#include "formats/format_time.h"

#include <array>
#include <utility>

namespace qv::formats {
namespace {

// Tried in this order; the first token the pattern continues with wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTokens = {{
    {".SSS", "%.3f"},
    {".fff", "%.3f"},
    {"SSS", "%3f"},
    {"fff", "%3f"},
    {"yyyy", "%Y"},
    {"MM", "%m"},
    {"dd", "%d"},
    {"HH", "%H"},
    {"mm", "%M"},
    {"ss", "%S"},
}};

}  // namespace

std::string java_to_strftime(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '\'') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        out.push_back('\'');
        i += 2;
        continue;
      }
      ++i;  // opens a literal; a lone apostrophe at the end outputs nothing
      while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\'') {
          if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
            out.push_back('\'');
            i += 2;
            continue;
          }
          ++i;  // closes the literal
          break;
        }
        if (c == '%') {
          out += "%%";
        } else {
          out.push_back(c);
        }
        ++i;
      }
      continue;
    }
    bool replaced = false;
    for (const auto& [token, replacement] : kTokens) {
      if (pattern.substr(i, token.size()) == token) {
        out += replacement;
        i += token.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(pattern[i++]);
  }
  return out;
}

}  // namespace qv::formats
