// The recent-projects list: "recent.json" in the application data folder,
// newest first, at most ten folders, each path made canonical when
// possible. Every successful project open records its folder here.
//
// A file that does not parse is treated as an empty list (with a warning in
// the log) and replaced by the next touch, so one damaged file cannot make
// every later project open report a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/spine/error.h"

namespace qv::app::recent {

inline constexpr std::string_view kFileName = "recent.json";
inline constexpr size_t kMaxItems = 10;

struct RecentItem {
  std::string path;
  int64_t last_opened_ms = 0;
  friend bool operator==(const RecentItem&, const RecentItem&) = default;

  // {"path":…,"lastOpenedMs":…}, compact.
  void append_json(std::string& out) const;
};

// {"version": 1, "items": [...]} pretty-printed with two-space indentation,
// no trailing newline, an empty list as [].
std::string file_json(const std::vector<RecentItem>& items);
// The items of a recent-projects file, or the parser's message ("missing
// field `lastOpenedMs`", "duplicate field `path`", …).
Result<std::vector<RecentItem>, std::string> parse_file(std::string_view text);

// The stored list (not shortened, not checked against the disk). A missing
// file or folder gives an empty list; so does a damaged file, logged as a
// warning. Io when the file exists but cannot be read.
AppResult<std::vector<RecentItem>> load(const std::filesystem::path& data_dir);

// Records `project` as the most recent project: canonical path when that
// works (else as given, invalid UTF-8 replaced by U+FFFD), any older entry
// of the same text removed, the list cut to ten, written through a
// temporary file. Returns the new list; Io when the file cannot be read or
// written.
AppResult<std::vector<RecentItem>> touch(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& project);

}  // namespace qv::app::recent
