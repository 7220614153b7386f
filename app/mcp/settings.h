// The tool server's persistent settings: "mcp.json" in the application data
// folder holds whether the server runs, its loopback port and the bearer
// token agents must present. Only the manager reads and writes it.
//
// The token is a secret: it is written only to this file (owner read and
// write only, replaced through a temporary file so a file that was once
// readable by others becomes private), sent to the page in the status reply
// and handed to the endpoint. It is never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/spine/error.h"
#include "core/result.h"

namespace qv::app::mcp {

inline constexpr std::string_view kSettingsFileName = "mcp.json";
inline constexpr uint16_t kDefaultPort = 39200;
// 32 random bytes as unpadded URL-safe base64.
inline constexpr size_t kTokenLength = 43;

// 32 bytes of the operating system's secure generator as unpadded URL-safe
// base64 (letters, digits, "-", "_"): always 43 characters. Aborts the
// process if no secure random bytes can be had at all.
std::string generate_token();

struct McpSettings {
  bool enabled = true;
  uint16_t port = kDefaultPort;  // TCP port on 127.0.0.1; 0 lets the system choose
  std::string token;             // never empty once loaded

  friend bool operator==(const McpSettings&, const McpSettings&) = default;

  // Defaults with a fresh token.
  static McpSettings defaults();

  // The stored settings, or defaults written to the file when it is missing
  // or does not read as settings (bad JSON, a missing, repeated or ill-typed
  // key, a port outside 0..65535, an empty token); the damaged file is then
  // replaced and the agent needs the new token. Io when the folder cannot be
  // made or the file exists but cannot be read (no permission, not UTF-8):
  // the file is then left untouched.
  static AppResult<McpSettings> load_or_create(const std::filesystem::path& data_dir);

  // Writes the five-line file (two-space indentation, keys enabled, port,
  // token, no final line break) with owner-only permissions through a
  // temporary file renamed into place. Io on failure; the old file stays.
  AppStatus persist(const std::filesystem::path& data_dir) const;

  // The file's text, and its strict reader (unknown keys ignored).
  std::string file_text() const;
  static Result<McpSettings, std::string> parse(std::string_view text);
};

}  // namespace qv::app::mcp
