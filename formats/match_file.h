// Template matching: the header window of a log file (its first lines) is
// searched with every template's match expression; each template whose
// expression occurs is a candidate, scored by the length of its match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "formats/error.h"
#include "formats/template.h"

namespace qv::formats {

// The window ingest detection reads.
inline constexpr size_t kHeaderWindowLines = 50;
// Whatever the line count, the window never holds more than this many
// bytes, so a file without line feeds is not read whole.
inline constexpr size_t kHeaderWindowMaxBytes = size_t{1} << 20;

struct MatchCandidate {
  Template template_;  // an owned copy of the template that matched
  uint64_t score = 0;  // bytes in the template's first match in the window
};

// The first `max_lines` lines of the file, each with its own terminator
// (a carriage return before the line feed stays), joined as they stand.
// At most kHeaderWindowMaxBytes: a line that would pass the limit is cut
// there (back to a whole UTF-8 character) and ends the window. Errors: Io
// for a file that cannot be opened or read and for lines that are not
// valid UTF-8 ("stream did not contain valid UTF-8").
Result<std::string, FormatError> read_header_window(const std::filesystem::path& path,
                                                    size_t max_lines);

// Searches `window` with each template's expression, in the given order,
// and returns the hits ranked by score, highest first; equal scores keep
// the input order (so built-in templates, listed first, win ties). Error:
// InvalidRegex of the first template whose expression does not compile.
Result<std::vector<MatchCandidate>, FormatError> match_text(std::string_view window,
                                                            std::span<const Template> templates);

}  // namespace qv::formats
