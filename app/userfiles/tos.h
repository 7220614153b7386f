// The terms of service compiled into the program and the record of their
// acceptance ("tos.json" in the application data folder). An acceptance
// counts only for the exact bytes accepted: it stores the page's 64-bit
// FNV-1a hash, so any change to the page shows the terms again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/spine/error.h"

namespace qv::app::tos {

inline constexpr std::string_view kFileName = "tos.json";

// The terms page: one self-contained HTML document (no scripts, no images).
std::string_view terms_html();

// 64-bit FNV-1a over the bytes, as 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);
// fnv1a_hex(terms_html()).
std::string current_hash();

// The stored record: acceptedAtMs required, a missing acceptedHash reads as
// "" (never matching), other keys ignored.
struct Record {
  std::string accepted_hash;
  int64_t accepted_at_ms = 0;
};

// Reply of tos_status: {"accepted":…,"currentHash":…}.
struct Status {
  bool accepted = false;
  std::string current_hash;
  void append_json(std::string& out) const;
};

// Pretty form, two-space indentation, no newline after the closing brace.
std::string record_json(const Record& r);
// Internal "parse {path}: {message}" on a text that is not a Record.
AppResult<Record> parse_record(std::string_view text, const std::filesystem::path& file);

// accepted when the stored hash equals `hash` byte for byte. Missing file:
// not accepted. Io on a read failure; Internal "parse …" on a damaged file.
AppResult<Status> status_for(const std::filesystem::path& data_dir, const std::string& hash);
AppResult<Status> status(const std::filesystem::path& data_dir);
// Stores the current hash and the time, creating the folder; Io on failure.
AppStatus accept(const std::filesystem::path& data_dir);
// Deletes the file when there is one; Io when that fails.
AppStatus reset(const std::filesystem::path& data_dir);

}  // namespace qv::app::tos
