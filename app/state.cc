// AppState: the project slot and its guard, the emptying of both caches
// under it, and the loading and publishing of a layer's columns.
#include "app/state.h"

#include <utility>

#include "storage/store.h"

namespace qv::app {

ActiveProject::ActiveProject(std::filesystem::path dir, std::unique_ptr<storage::SqliteStore> store)
    : dir_(std::move(dir)), store_(std::move(store)) {}
ActiveProject::ActiveProject(ActiveProject&&) noexcept = default;
ActiveProject& ActiveProject::operator=(ActiveProject&&) noexcept = default;
ActiveProject::~ActiveProject() = default;

AppResult<ActiveProject*> ProjectGuard::project() const {
  if (ActiveProject* p = get()) return p;
  return Err(AppError::no_active_project());
}

AppResult<ActiveProject*> ProjectGuard::same_project(uint64_t serial) const {
  ActiveProject* p = get();
  if (!p) return Err(AppError::no_active_project());
  if (p->serial() != serial) {
    return Err(AppError::internal(
        "the open project changed while the operation ran; nothing was written"));
  }
  return p;
}

RowsChange ProjectGuard::rows_changed(LayerId layer) const {
  return state_->mark_rows_changed(layer);
}

// ---------------------------------------------------------------------------

namespace {
AppError poisoned_project_lock() {
  return AppError::internal(
      "active-project lock poisoned: poisoned lock: another task failed inside");
}
}  // namespace

AppState::AppState(std::filesystem::path app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}

AppState::~AppState() = default;

AppResult<ProjectGuard> AppState::lock() {
  tiles::PoisonGuard guard(active_mu_);
  if (active_mu_.poisoned()) return Err(poisoned_project_lock());
  return ProjectGuard(this, std::move(guard), &active_);
}

void AppState::clear_caches() {
  tiles_.clear();
  points_.clear();
}

AppStatus AppState::set(ActiveProject project) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, lock());
  active_.reset();  // closes the previous connection before the new one moves in
  project.serial_ = next_serial_++;
  active_.emplace(std::move(project));
  clear_caches();
  return {};
}

AppResult<std::optional<ActiveProject>> AppState::take() {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, lock());
  std::optional<ActiveProject> taken = std::move(active_);
  active_.reset();
  clear_caches();
  return taken;
}

AppResult<std::optional<std::filesystem::path>> AppState::active_dir() {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, lock());
  if (ActiveProject* p = guard.get()) return std::optional<std::filesystem::path>(p->dir());
  return std::optional<std::filesystem::path>();
}

RowsChange AppState::mark_rows_changed(LayerId layer) {
  // Called with the project guard held: tile cache, then point store.
  tiles_.invalidate_layer(layer);
  tiles::PointStore::Marked marked = points_.mark_changed(layer);
  return RowsChange{layer, marked.ticket, std::move(marked.before)};
}

// ---------------------------------------------------------------------------

namespace {

CoreResult<std::optional<SensorColumns>> read_from_store(ActiveProject& project, LayerId layer) {
  storage::SqliteStore& store = project.store();
  QV_ASSIGN_OR_RETURN(Layer record, store.get_layer(layer));
  if (!is_point_layer(record.kind)) return std::optional<SensorColumns>();
  QV_ASSIGN_OR_RETURN(SensorColumns columns, store.fetch_all_columns(layer));
  return std::optional<SensorColumns>(std::move(columns));
}

}  // namespace

AppStatus load_layer_columns(AppState& state, LayerId layer) {
  return load_layer_columns(state, layer, read_from_store);
}

AppStatus load_layer_columns(AppState& state, LayerId layer, const LayerColumnsReader& reader) {
  std::optional<SensorColumns> columns;
  CacheTicket ticket;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
    // Taken under the guard: a change marked in an earlier guard section is
    // already counted, one marked later makes this ticket stale.
    ticket = state.point_store_ticket(layer);
    QV_ASSIGN_OR_RETURN(columns, reader(*project, layer));
  }
  if (columns) {
    state.point_store_set(layer, std::make_shared<const SensorColumns>(std::move(*columns)),
                          ticket);
  }
  return {};
}

void publish_ingested_columns(AppState& state, RowsChange change, uint32_t first_row,
                              std::optional<SensorColumns> columns) {
  publish_ingested_columns(state, std::move(change), first_row, std::move(columns),
                           read_from_store);
}

void publish_ingested_columns(AppState& state, RowsChange change, uint32_t first_row,
                              std::optional<SensorColumns> columns,
                              const LayerColumnsReader& reader) {
  if (!columns) return;
  const LayerId layer = change.layer;
  std::shared_ptr<const SensorColumns> full;
  if (first_row == 0) {
    full = std::make_shared<const SensorColumns>(std::move(*columns));
  } else if (change.before) {
    // Grown in place when no reader still holds the old entry; otherwise a
    // private copy, so readers keep seeing what they fetched.
    full = tiles::PointStore::extended(change.before, *columns);
    change.before.reset();
  }
  if (full) {
    // Dropped when the project was switched or the layer changed again since
    // the mark; that change brings the point store up to date itself.
    state.point_store_set(layer, std::move(full), change.point_ticket);
    return;
  }
  if (state.point_store_ticket(layer) != change.point_ticket) return;
  // The layer was not loaded: read it whole, new rows included. A failure
  // leaves it unloaded; readers fall back to the store.
  (void)load_layer_columns(state, layer, reader);
}

}  // namespace qv::app
