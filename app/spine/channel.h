// The build channel compiled into the program ("beta" for this release) and
// the window-title rule that marks beta builds.
#pragma once

#include <string>
#include <string_view>

namespace qv::app::channel {

// The compiled-in channel text, untrimmed.
std::string_view build_channel();

// True when the trimmed text is exactly "beta" in any letter case.
bool is_beta(std::string_view channel_text);

// "{} ({} Beta)" of title and version in a beta build, else title unchanged.
std::string window_title_for(std::string_view channel_text, std::string_view title,
                             std::string_view version);

// window_title_for with the compiled-in channel, read on every call.
std::string window_title(std::string_view title, std::string_view version);

}  // namespace qv::app::channel
