// Projects and the per-user files: open, new, replace and close a project,
// the open project's folder, whether a folder holds a project, the recent
// list, onboarding, terms, interface preferences and the per-project dialog
// memory. Opening reports its phases on "qv://progress" under the job id
// "project-open-phase".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/handle.h"
#include "app/spine/state.h"
#include "core/config.h"
#include "core/model.h"

namespace qv::storage {
class SqliteStore;
}

namespace qv::app::commands {

inline constexpr std::string_view kOpenPhaseJobId = "project-open-phase";
inline constexpr std::string_view kDialogMemoryKey = "ui_dialog_memory";

enum class OpenMode : uint8_t {
  Open,   // the folder must exist and hold "project.db"
  New,    // creates folder and database when missing; opens one in place
  Fresh,  // closes any open project, deletes the database files, starts empty
};

// Reply of the three open commands.
struct ProjectInfo {
  std::string dir;  // exactly as received
  uint32_t schema_version = 0;
  void append_json(std::string& out) const;
};

// Sends the started event {jobId "project-open-phase", label, total 100}.
void emit_open_phase(AppHandle& app, std::string_view label);

// The folder's "project.db", created and brought to the current schema
// when needed, with the built-in configuration stored as the project's
// snapshot when it has none.
CoreResult<std::unique_ptr<storage::SqliteStore>> open_project_db(const std::filesystem::path& dir);

// Refuses a project folder path that cannot be used as given, before
// anything touches the disk: Core InvalidInput "the project folder's path
// holds a NUL character" or "the project folder must be an absolute path:
// {path}". A NUL would cut the path short at the system call (and the
// cut-off folder would be created); a relative path would resolve against
// whatever folder the process happens to run in. Every way of opening a
// project by path checks it.
AppStatus check_project_path(const std::string& path);

// Opens, creates or replaces the project in `path` and makes it the open
// project; records it in the recent list (a failure there is returned
// although the project stays open). A path holding a NUL or not absolute
// is refused (Core InvalidInput) before anything touches the disk.
AppResult<ProjectInfo> open_project_at(AppHandle& app, AppState& state, const std::string& path,
                                       OpenMode mode);

// The open project's folder as text (invalid UTF-8 replaced), or absent.
AppResult<std::optional<std::string>> project_active(AppState& state);

// Whether path/"project.db" is an existing regular file (links followed).
// Never fails: any file-system error, a NUL or a relative path answers
// false.
bool project_db_exists(const std::string& path);

// The open project's configuration: its stored snapshot, else the built-in
// defaults. Callers hold the project guard.
CoreResult<AppConfig> load_project_config(storage::SqliteStore& store);

// The page's remembered dialog values of the open project.
AppResult<std::optional<std::string>> ui_dialog_memory_get(AppState& state);
AppStatus ui_dialog_memory_set(AppState& state, std::string_view value);

// project_*, onboarding_*, tos_*, ui_prefs_* and ui_dialog_memory_*.
void register_project_commands(Dispatcher& d);

}  // namespace qv::app::commands
