// Project open, new, replace and close; the recent list; the per-user files
// and the dialog memory, with their commands.
#include "app/commands/project.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/tiles.h"
#include "app/spine/json.h"
#include "app/spine/progress.h"
#include "app/userfiles/onboarding.h"
#include "app/userfiles/prefs.h"
#include "app/userfiles/recent.h"
#include "app/userfiles/tos.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {

// The database files of a project folder, in deletion order. The
// write-ahead log and its index go first: a stale log left beside a new
// database could be replayed into it.
constexpr std::string_view kDbFilesForReplace[] = {"project.db-wal", "project.db-shm",
                                                   "project.db"};

// Follows links, so a link to a folder counts as one; a stat failure of whatever kind answers
// false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stops at the first file that cannot be removed and returns that error. Since project.db goes
// last, a failure on the log or its index leaves the database itself in place.
AppStatus delete_database_files(const std::filesystem::path& dir) {
  for (std::string_view name : kDbFilesForReplace) {
    const std::filesystem::path file = dir / name;
    struct stat st {};
    // lstat looks at the entry itself, so a link counts as present even when its target is gone,
    // and unlink then removes the link and not the target.
    if (::lstat(file.c_str(), &st) != 0) continue;  // not there
    if (::unlink(file.c_str()) != 0) return Err(IoError::from_errno(errno));
  }
  return {};
}

// Text of a path whose bytes may not be UTF-8.
std::string path_text(const std::filesystem::path& p) {
  // The round trip does the cleaning: json_string writes the bytes as a JSON string, with invalid
  // UTF-8 replaced, and parsing it back gives plain text without quotes or escapes.
  return nlohmann::json::parse(json_string(p.string())).get<std::string>();
}

// The open project's sensor and leak layers in the store's order; none
// when they cannot be listed.
std::vector<LayerId> point_layer_ids(AppState& state) {
  // Every failure here gives an empty list and no error, because the caller only uses the ids to
  // warm up tiles. The guard is released on return, so the prewarm job starts without this
  // function's lock.
  std::vector<LayerId> ids;
  auto guard = state.lock();
  if (!guard || !guard->get()) return ids;
  auto layers = guard->get()->store().list_layers();
  if (!layers) return ids;
  for (const Layer& l : *layers) {
    if (l.kind == LayerKind::Sensor || l.kind == LayerKind::Leaks) ids.push_back(l.id);
  }
  return ids;
}

}  // namespace

// The NUL test comes first and its message leaves the path out; the second message can quote the
// path because it is then known to hold no NUL. An empty path is not absolute and is refused here
// too, which is why open_project_at skips this call for one.
AppStatus check_project_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Err(
        AppError(CoreError::invalid_input("the project folder's path holds a NUL character")));
  }
  if (!std::filesystem::path(path).is_absolute()) {
    return Err(
        AppError(CoreError::invalid_input("the project folder must be an absolute path: " + path)));
  }
  return {};
}

void ProjectInfo::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("dir", dir).field("schemaVersion", schema_version);
  o.close();
}

// Sends a start and no end: each phase is another started event under the same job id, and the end
// is left to the prewarm job that open_project_at spawns last.
void emit_open_phase(AppHandle& app, std::string_view label) {
  emit_progress(app, ProgressStarted{std::string(kOpenPhaseJobId), std::string(label), 100});
}

CoreResult<std::unique_ptr<storage::SqliteStore>> open_project_db(
    const std::filesystem::path& dir) {
  return storage::SqliteStore::open(dir);
}

// The mode's own conditions are settled first, then the database is opened, its schema version
// read, and only then the project registered. An error before state.set leaves the earlier project
// open in modes Open and New; in Fresh it has already been taken out and closed.
AppResult<ProjectInfo> open_project_at(AppHandle& app, AppState& state, const std::string& path,
                                       OpenMode mode) {
  const std::filesystem::path dir(path);
  // An empty path answers NotADirectory below, as it always has.
  if (!path.empty()) QV_TRY(check_project_path(path));
  switch (mode) {
    // Both conditions are tested before the store is opened, since opening would create a missing
    // database. The folder comes first so that a wrong folder and a folder without a project give
    // different errors.
    case OpenMode::Open:
      if (!is_directory(path)) return Err(AppError::not_a_directory(path));
      if (!userfile::exists(dir / "project.db")) return Err(AppError::missing_database(path));
      break;
    case OpenMode::Fresh: {
      // An empty path would name the process's working folder.
      if (path.empty()) return Err(AppError::not_a_directory(path));
      // take() empties the state, so if the deletion or the opening below fails, no project is
      // open afterwards.
      QV_ASSIGN_OR_RETURN(std::optional<ActiveProject> previous, state.take());
      previous.reset();  // closes its connection before its files go
      // A folder that does not exist yet passes: every lstat in it fails, nothing is deleted and
      // the open below creates the project.
      QV_TRY(delete_database_files(dir));
      break;
    }
    // No test for an existing database: one that is there is opened with its contents kept, unlike
    // in Fresh.
    case OpenMode::New:
      if (path.empty()) return Err(AppError::not_a_directory(path));
      break;
  }

  emit_open_phase(app, "Opening database…");
  QV_ASSIGN_OR_RETURN(auto opened, open_project_db(dir));
  std::unique_ptr<storage::SqliteStore> store = std::move(opened);

  emit_open_phase(app, "Reading schema…");
  // Read while the store is still owned here; the move into ActiveProject below leaves this
  // pointer empty.
  QV_ASSIGN_OR_RETURN(auto version, store->schema_version());

  emit_open_phase(app, "Registering project…");
  // The recent list is touched after this step, so a folder whose database did not open or
  // register is never recorded.
  QV_TRY(state.set(ActiveProject(dir, std::move(store))));
  QV_TRY(recent::touch(state.app_data_dir(), dir));

  emit_open_phase(app, "Enumerating layers…");
  // The map's first tiles are built while the page lists the layers. The
  // prewarm shares the phases' job id, so it starts only after the last
  // phase: a phase that came after its done would open a job none ends.
  spawn_prewarm_job(app, point_layer_ids(state));
  return ProjectInfo{path, version};
}

AppResult<std::optional<std::string>> project_active(AppState& state) {
  QV_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> dir, state.active_dir());
  // Having no open project is a successful answer without a value; only a failure to read the
  // state is an error.
  if (!dir) return std::optional<std::string>();
  return std::optional<std::string>(path_text(*dir));
}

bool project_db_exists(const std::string& path) {
  // The refusal's text is dropped, as the caller only needs yes or no. Without this test, c_str()
  // would end at a NUL and a different file would be examined.
  if (!check_project_path(path)) return false;
  struct stat st {};
  const std::filesystem::path file = std::filesystem::path(path) / "project.db";
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A stored snapshot that does not parse is returned as an error; it does not fall back to the
// defaults, which serve only a project with no snapshot.
CoreResult<AppConfig> load_project_config(storage::SqliteStore& store) {
  QV_ASSIGN_OR_RETURN(const std::optional<std::string> snapshot, store.get_meta("config_snapshot"));
  std::optional<AppConfig> stored;
  if (snapshot) {
    QV_ASSIGN_OR_RETURN(AppConfig parsed, AppConfig::from_snapshot_json(*snapshot));
    stored = std::move(parsed);
  }
  // Built even when a snapshot was read, so a failure to build the defaults ends the load in both
  // cases.
  QV_ASSIGN_OR_RETURN(AppConfig defaults, AppConfig::app_defaults());
  if (stored) return std::move(*stored);
  return defaults;
}

AppResult<std::optional<std::string>> ui_dialog_memory_get(AppState& state) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  // The pointer comes from the guard, so the guard must stay in scope until the store has been
  // read.
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  QV_ASSIGN_OR_RETURN(auto value, project->store().get_meta(kDialogMemoryKey));
  return value;
}

// The text is handed to the store as received; its form is not examined here.
AppStatus ui_dialog_memory_set(AppState& state, std::string_view value) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  QV_TRY(project->store().set_meta(kDialogMemoryKey, value));
  return {};
}

// ---------------------------------------------------------------------------

namespace {

// One handler body serves the three open commands; the mode is captured by value because the
// handler outlives this call. A missing or mistyped path returns before any project is touched.
void add_open(Dispatcher& d, std::string name, OpenMode mode) {
  d.add_sync(std::move(name), [mode](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto path, c.arg<std::string>("path"));
    return reply(open_project_at(c.app(), *state, path, mode));
  });
}

// A command that needs only the application data folder.
template <class F>
void add_data_dir_command(Dispatcher& d, std::string name, F body) {
  // The body is copied into the handler and gets only the folder, so these commands take no
  // project lock and work with no project open.
  d.add_sync(std::move(name), [body](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    return reply(body(state->app_data_dir()));
  });
}

}  // namespace

void register_project_commands(Dispatcher& d) {
  add_open(d, "project_open", OpenMode::Open);
  add_open(d, "project_new", OpenMode::New);
  add_open(d, "project_new_fresh", OpenMode::Fresh);

  d.add_sync("project_close", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    auto taken = state->take();
    if (!taken) return Err(Failure(taken.error()));
    // Resetting an empty optional does nothing, so the reply is null then as well.
    taken->reset();  // closes the database
    return reply_null();
  });
  d.add_sync("project_active", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    return reply(project_active(*state));
  });
  d.add_sync("project_db_exists", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto path, c.arg<std::string>("path"));
    return reply(project_db_exists(path));
  });
  add_data_dir_command(d, "project_recent", recent::load);

  add_data_dir_command(d, "onboarding_status", onboarding::status);
  add_data_dir_command(d, "onboarding_mark_seen", onboarding::mark_seen);
  add_data_dir_command(d, "onboarding_reset", onboarding::reset);
  add_data_dir_command(d, "tos_status",
                       [](const std::filesystem::path& dir) { return tos::status(dir); });
  add_data_dir_command(d, "tos_accept", tos::accept);
  add_data_dir_command(d, "tos_reset", tos::reset);
  d.add_sync("tos_text", [](CommandCall&) -> Outcome { return reply(tos::terms_html()); });
  add_data_dir_command(d, "ui_prefs_get", prefs::load);
  // Preferences go to the application data folder and can be saved with no project open, while the
  // dialog memory below goes into the open project's database.
  d.add_sync("ui_prefs_set", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto value, c.arg<std::string>("value"));
    return reply(prefs::save(state->app_data_dir(), value));
  });

  d.add_sync("ui_dialog_memory_get", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    return reply(ui_dialog_memory_get(*state));
  });
  d.add_sync("ui_dialog_memory_set", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto value, c.arg<std::string>("value"));
    return reply(ui_dialog_memory_set(*state, value));
  });
}

}  // namespace qv::app::commands
