// Whether the user has completed the onboarding screens: "onboarding.json"
// in the application data folder. Raising kVersion shows the onboarding
// again to everyone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/spine/error.h"

namespace qv::app::onboarding {

inline constexpr uint32_t kVersion = 2;
inline constexpr std::string_view kFileName = "onboarding.json";

// The stored record; both keys required when read, other keys ignored.
struct Record {
  uint32_t seen_version = 0;
  int64_t seen_at_ms = 0;
};

// Reply of onboarding_status: {"seen":…,"currentVersion":2}.
struct Status {
  bool seen = false;
  uint32_t current_version = kVersion;
  void append_json(std::string& out) const;
};

// Pretty form, two-space indentation, no newline after the closing brace.
std::string record_json(const Record& r);
// Internal "parse {path}: {message}" on a text that is not a Record.
AppResult<Record> parse_record(std::string_view text, const std::filesystem::path& file);

// Missing file or folder: not seen. Io on a read failure; Internal
// "parse …" on a damaged file.
AppResult<Status> status(const std::filesystem::path& data_dir);
// Writes {seenVersion: 2, seenAtMs: now}, creating the folder; Io on failure.
AppStatus mark_seen(const std::filesystem::path& data_dir);
// Deletes the file when there is one; Io when that fails.
AppStatus reset(const std::filesystem::path& data_dir);

}  // namespace qv::app::onboarding
