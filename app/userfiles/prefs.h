// app/userfiles: the per-user files of the application data folder:
// preferences, recent projects, terms, onboarding and the access list.
//
// The page's interface preferences ("ui_prefs.json", an opaque text the
// backend stores and returns byte for byte), and the helpers every per-user
// file of the application data folder shares: existence test, whole-file
// read, strict JSON reading, the two-space pretty form, and the write
// through a temporary file in the same folder that is renamed into place,
// so a crash or a second writer never leaves a file half written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/spine/error.h"
#include "core/fd.h"
#include "core/result.h"

namespace qv::app {

namespace userfile {

// True when the file's metadata can be read (symbolic links followed); any
// failure of that query counts as "does not exist".
bool exists(const std::filesystem::path& file);

// The whole file as UTF-8 text; absent when it does not exist. Io when it
// cannot be read or is not valid UTF-8.
AppResult<std::optional<std::string>> read_text(const std::filesystem::path& file);

// Creates the file's folder and missing parents (as create_private_dirs),
// writes text to a temporary
// file beside it ("<file>.tmp-<pid>-<n>") and renames it over the file. Io
// on any failure; the previous content then stays. The new file gets `mode`
// (less the umask), whatever the replaced file had: 0600 keeps a secret
// private. Temporary files of that naming left in the folder by writers
// that no longer run (killed before their rename) are removed first.
AppStatus write_text(const std::filesystem::path& file, std::string_view text,
                     unsigned mode = 0644);

// A temporary file beside `file` for a write renamed into place,
// "<file>.tmp-<pid>-<n>", created exclusively, open for writing, with
// `mode` (less the umask). A name already taken (left by a killed writer
// whose process id this process now has) is passed over for the next one.
// Io when no file can be created.
struct TempFile {
  UniqueFd fd;
  std::filesystem::path path;
};
AppResult<TempFile> create_temp_beside(const std::filesystem::path& file, unsigned mode);

// Removes the regular files of `dir` that writer_pid names as a writer's
// temporary file (giving that writer's process id) when that writer no
// longer runs. A live writer's file (this process's, another instance's)
// may be in the middle of a write and stays. Best effort: failures are
// ignored.
void remove_dead_writers_files(const std::filesystem::path& dir,
                               std::optional<pid_t> (*writer_pid)(std::string_view name));

// Deletes the file when it exists; Io when that fails.
AppStatus remove_if_exists(const std::filesystem::path& file);

// Wall-clock Unix epoch milliseconds (whole seconds * 1000 + nanoseconds /
// 1e6); 0 before 1970.
int64_t now_ms();

// One JSON value, whitespace allowed around it, nothing after it; a key
// repeated in any object is refused with "duplicate field `{}`". The error
// is the reader's message.
Result<nlohmann::json, std::string> parse_strict(std::string_view text);

// Readers of one member of a parsed object for the error texts of the
// per-user files: "missing field `{}`" and "invalid type: …, expected …".
Result<const nlohmann::json*, std::string> require_member(const nlohmann::json& object,
                                                          std::string_view key);
Result<uint32_t, std::string> read_u32(const nlohmann::json& v);
Result<int64_t, std::string> read_i64(const nlohmann::json& v);
Result<std::string, std::string> read_string(const nlohmann::json& v);

// "invalid type: {}, expected a map" unless v is an object.
Result<void, std::string> require_object(const nlohmann::json& v);

}  // namespace userfile

namespace prefs {

inline constexpr std::string_view kFileName = "ui_prefs.json";

// The text last saved, unchanged; absent when there is no file. Io when it
// cannot be read.
AppResult<std::optional<std::string>> load(const std::filesystem::path& data_dir);
// Stores text unchanged, creating the folder when needed; Io on failure.
AppStatus save(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace prefs

}  // namespace qv::app
