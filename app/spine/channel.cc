// Build channel and window title.
#include "app/spine/channel.h"

#include <fmt/format.h>

namespace qv::app::channel {

namespace {
// As shipped: the channel file's text, line break included.
constexpr std::string_view kBuildChannel = "beta\n";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string_view build_channel() {
  return kBuildChannel;
}

bool is_beta(std::string_view channel_text) {
  const std::string_view t = trim(channel_text);
  constexpr std::string_view kBeta = "beta";
  if (t.size() != kBeta.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (ascii_lower(t[i]) != kBeta[i]) return false;
  }
  return true;
}

std::string window_title_for(std::string_view channel_text, std::string_view title,
                             std::string_view version) {
  if (!is_beta(channel_text)) return std::string(title);
  return fmt::format("{} ({} Beta)", title, version);
}

std::string window_title(std::string_view title, std::string_view version) {
  return window_title_for(build_channel(), title, version);
}

}  // namespace qv::app::channel
