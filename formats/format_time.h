// Java-style date and time patterns ("yyyy/MM/dd", "HH:mm:ss.SSS") as the
// strftime-style formats the row reader parses cells with.
#pragma once

#include <string>
#include <string_view>

namespace qv::formats {

// Converts in one left-to-right pass. Ten tokens are replaced (".SSS" and
// ".fff" -> "%.3f", "SSS" and "fff" -> "%3f", yyyy MM dd HH mm ss -> %Y %m
// %d %H %M %S), tried in that order at each position; quoted literals
// ('...', with '' for an apostrophe) are copied with "%" doubled; every
// other character passes through unchanged, so a strftime format given
// directly comes out as it went in. Never fails.
std::string java_to_strftime(std::string_view pattern);

}  // namespace qv::formats
