// AppState: the project slot and its guard, the emptying of both caches
// under it, and the loading and publishing of a layer's columns.
#include "app/spine/state.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "storage/snapshot.h"
#include "storage/store.h"
#include "storage/writer.h"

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
  const tiles::PoisonGuard no_commit = committing();
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, lock());
  active_.reset();  // closes the previous connection before the new one moves in
  project.serial_ = next_serial_++;
  active_.emplace(std::move(project));
  clear_caches();
  return {};
}

AppResult<std::optional<ActiveProject>> AppState::take() {
  const tiles::PoisonGuard no_commit = committing();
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

LongWriteTurn::~LongWriteTurn() {
  if (state_) state_->end_long_write();
}

AppResult<LongWriteTurn> AppState::long_write_turn(const CancelToken* cancel) {
  {
    std::unique_lock lock(writes_mu_);
    // A waiting job notices its cancel within a tenth of a second.
    while (!writes_cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !writing_; })) {
      if (cancel && cancel->is_cancelled()) return Err(AppError::cancelled());
    }
    writing_ = true;
  }
  long_write_mu_.lock();  // aborts when the project guard is held
  LongWriteTurn turn(this);
  give_back_log();
  return turn;
}

void AppState::give_back_log() {
  std::optional<storage::Connection> beside;
  {
    auto guard = lock();
    if (!guard || !guard->get()) return;
    // Not given back now: the write's own begin says why.
    auto opened = storage::open_log_return(guard->get()->store());
    if (!opened) return;
    beside.emplace(std::move(*opened));
  }
}

void AppState::end_long_write() {
  long_write_mu_.unlock();
  {
    std::lock_guard lock(writes_mu_);
    writing_ = false;
  }
  writes_cv_.notify_all();
}

RowsChange AppState::mark_rows_changed(LayerId layer) {
  // Called with the project guard held: tile cache, then point store.
  tiles_.invalidate_layer(layer);
  tiles::PointStore::Marked marked = points_.mark_changed(layer);
  return RowsChange{layer, marked.ticket, std::move(marked.before)};
}

// ---------------------------------------------------------------------------

bool AppState::begin_column_load(uint64_t project_serial, LayerId layer) {
  const std::pair key(project_serial, layer.value);
  std::unique_lock lock(loads_mu_);
  if (loading_.insert(key).second) return true;
  loads_cv_.wait(lock, [&] { return !loading_.contains(key); });
  return false;
}

void AppState::end_column_load(uint64_t project_serial, LayerId layer) {
  {
    std::lock_guard lock(loads_mu_);
    loading_.erase(std::pair(project_serial, layer.value));
  }
  loads_cv_.notify_all();
}

size_t column_load_parts(uint64_t idx_span) {
  // Below a quarter of a million rows one thread reads the layer in well
  // under a second; above, each part of at least that size halves the wait
  // of the map's first tile, up to four.
  constexpr uint64_t kRowsPerPart = 1u << 18;
  const uint64_t by_size = std::max<uint64_t>(1, idx_span / kRowsPerPart);
  const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<size_t>(std::min<uint64_t>({by_size, cores, 4}));
}

AppStatus load_layer_columns(AppState& state, LayerId layer) {
  uint64_t serial = 0;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
    serial = project->serial();
  }
  // Two loads of one layer (the project-open prewarm and a layer prewarm)
  // would read it twice and hold it twice for a while.
  if (!state.begin_column_load(serial, layer)) return {};
  struct EndLoad {
    AppState& state;
    uint64_t serial;
    LayerId layer;
    ~EndLoad() { state.end_column_load(serial, layer); }
  } end_load{state, serial, layer};
  // A whole layer takes seconds to step through: it is read on a snapshot
  // taken under the guard, after the guard is released, so tiles, listings
  // and commands go on meanwhile. The ticket taken in the same guard
  // section keeps a result that a later change or another project made
  // stale out of the point store.
  // A large layer is read in parts side by side, each on a snapshot of its
  // own; all are taken in this one guard section, so all see one state.
  std::vector<storage::Snapshot> snapshots;
  CacheTicket ticket;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    ActiveProject* project = guard.get();
    // Another project was opened meanwhile: its layer of this id is not
    // the one asked for, and anything read would go stale at once.
    if (!project || project->serial() != serial) return {};
    ticket = state.point_store_ticket(layer);
    storage::SqliteStore& store = project->store();
    QV_ASSIGN_OR_RETURN(const Layer record, store.get_layer(layer));
    if (!is_point_layer(record.kind)) return {};
    std::optional<std::pair<int64_t, int64_t>> bounds;
    {
      QV_ASSIGN_OR_RETURN(storage::ConnectionGuard g, store.lock());
      QV_ASSIGN_OR_RETURN(bounds, storage::read_idx_bounds(g.conn(), layer));
    }
    // In unsigned arithmetic: the ends may lie anywhere in the 64-bit range
    // (the span then saturates; the read sizes its parts by their rows).
    uint64_t span = 0;
    if (bounds) {
      const uint64_t gap =
          static_cast<uint64_t>(bounds->second) - static_cast<uint64_t>(bounds->first);
      span = std::max(gap, gap + 1);
    }
    const size_t parts = column_load_parts(span);
    for (size_t k = 0; k < parts; ++k) {
      QV_ASSIGN_OR_RETURN(storage::Snapshot snapshot, storage::Snapshot::take(store));
      snapshots.push_back(std::move(snapshot));
    }
  }
  std::vector<storage::Connection*> conns;
  for (storage::Snapshot& s : snapshots) conns.push_back(&s.conn());
  QV_ASSIGN_OR_RETURN(SensorColumns columns, storage::read_all_columns_in_parts(conns, layer));
  snapshots.clear();
  state.point_store_set(layer, std::make_shared<const SensorColumns>(std::move(columns)), ticket);
  return {};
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
                           LayerColumnsReader());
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
  (void)(reader ? load_layer_columns(state, layer, reader) : load_layer_columns(state, layer));
}

}  // namespace qv::app
