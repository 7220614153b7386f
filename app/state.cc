// AppState: locks, the project slot, the tile cache, the point store and
// their generations.
#include "app/state.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "storage/store.h"

namespace qv::app {

namespace detail {

namespace {
// Bit r set: this thread holds the lock of rank r.
thread_local uint8_t held_ranks = 0;

[[noreturn]] void lock_order_violation(LockRank taking, LockRank held) {
  std::fprintf(stderr, "lock order violation: taking the %s lock while holding the %s lock\n",
               lock_rank_name(taking).data(), lock_rank_name(held).data());
  std::abort();
}
}  // namespace

std::string_view lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::ActiveProject:
      return "active-project";
    case LockRank::TileCache:
      return "tile-cache";
    case LockRank::PointStore:
      return "point-store";
  }
  return "unknown";
}

void RankedMutex::lock() {
  const unsigned bit = 1u << static_cast<unsigned>(rank_);
  // Any held rank at or after ours breaks the order (or would self-deadlock).
  const unsigned conflicting = held_ranks & ~(bit - 1u);
  if (conflicting != 0) {
    unsigned r = 0;
    while (r < 8 && !((conflicting >> r) & 1u)) ++r;
    lock_order_violation(rank_, static_cast<LockRank>(r));
  }
  mu_.lock();
  held_ranks = static_cast<uint8_t>(held_ranks | bit);
}

void RankedMutex::unlock() {
  held_ranks = static_cast<uint8_t>(held_ranks & ~(1u << static_cast<unsigned>(rank_)));
  mu_.unlock();
}

PoisonGuard::PoisonGuard(RankedMutex& mu)
    : mu_(&mu), uncaught_at_start_(std::uncaught_exceptions()) {
  mu_->lock();
}

PoisonGuard::PoisonGuard(PoisonGuard&& other) noexcept
    : mu_(std::exchange(other.mu_, nullptr)), uncaught_at_start_(other.uncaught_at_start_) {}

PoisonGuard::~PoisonGuard() {
  if (!mu_) return;
  if (std::uncaught_exceptions() > uncaught_at_start_) mu_->poison();
  mu_->unlock();
}

Generations::Ticket Generations::ticket(LayerId layer) const {
  auto it = gens_.find(layer.value);
  return Ticket{epoch_, it == gens_.end() ? 0 : it->second};
}

Generations::Ticket Generations::advance(LayerId layer) {
  gens_[layer.value] = ++counter_;
  return Ticket{epoch_, counter_};
}

void Generations::new_epoch() {
  ++epoch_;
  gens_.clear();
}

}  // namespace detail

// ---------------------------------------------------------------------------

size_t TileKeyHash::operator()(const TileKey& k) const noexcept {
  // Boost-style mixing of the five fields.
  size_t h = std::hash<int64_t>()(k.layer_id.value);
  auto mix = [&h](uint64_t v) {
    h ^= std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  mix(static_cast<uint64_t>(k.attr));
  mix(k.z);
  mix(k.x);
  mix(k.y);
  return h;
}

std::optional<std::string> TileCache::get(const TileKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TileCache::put(const TileKey& key, std::string bytes) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = std::move(bytes);  // keeps its place in the eviction order
    return;
  }
  while (entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  if (capacity_ == 0) return;
  order_.push_back(key);
  entries_.emplace(key, std::move(bytes));
}

void TileCache::invalidate_layer(LayerId layer) {
  if (std::erase_if(entries_, [layer](const auto& e) { return e.first.layer_id == layer; }) == 0) {
    return;
  }
  std::erase_if(order_, [layer](const TileKey& k) { return k.layer_id == layer; });
}

void TileCache::clear() {
  entries_.clear();
  order_.clear();
  gens_.new_epoch();
}

// ---------------------------------------------------------------------------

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
// True when columns has no other owner, so it may be changed in place. The
// fence pairs with the release in the other owners' reference drops, so
// their last reads happen before our writes.
bool sole_owner(const std::shared_ptr<const SensorColumns>& columns) {
  if (columns.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

AppError poisoned_project_lock() {
  return AppError::internal(
      "active-project lock poisoned: poisoned lock: another task failed inside");
}
}  // namespace

AppState::AppState(std::filesystem::path app_data_dir)
    : app_data_dir_(std::move(app_data_dir)), tiles_(TileCache::kDefaultCapacity) {}

AppState::~AppState() = default;

AppResult<ProjectGuard> AppState::lock() {
  detail::PoisonGuard guard(active_mu_);
  if (active_mu_.poisoned()) return Err(poisoned_project_lock());
  return ProjectGuard(this, std::move(guard), &active_);
}

void AppState::clear_caches() {
  {
    detail::PoisonGuard lock(tile_mu_);
    if (!tile_mu_.poisoned()) tiles_.clear();
  }
  decltype(points_.entries) released;  // freed after the lock is released
  {
    detail::PoisonGuard lock(point_mu_);
    if (!point_mu_.poisoned()) {
      released.swap(points_.entries);
      points_.gens.new_epoch();
    }
  }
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

CacheTicket AppState::tile_cache_ticket(LayerId layer) {
  detail::PoisonGuard lock(tile_mu_);
  return tiles_.generations().ticket(layer);
}

std::optional<std::string> AppState::tile_cache_get(const TileKey& key) {
  detail::PoisonGuard lock(tile_mu_);
  if (tile_mu_.poisoned()) return std::nullopt;
  return tiles_.get(key);
}

bool AppState::tile_cache_put(const TileKey& key, std::string bytes, CacheTicket ticket) {
  detail::PoisonGuard lock(tile_mu_);
  if (tile_mu_.poisoned()) return false;
  if (tiles_.generations().ticket(key.layer_id) != ticket) return false;
  tiles_.put(key, std::move(bytes));
  return true;
}

void AppState::invalidate_tile_cache_for_layer(LayerId layer) {
  detail::PoisonGuard lock(tile_mu_);
  if (tile_mu_.poisoned()) return;
  tiles_.invalidate_layer(layer);
  tiles_.generations().advance(layer);
}

std::shared_ptr<const SensorColumns> AppState::point_store_get(LayerId layer) {
  detail::PoisonGuard lock(point_mu_);
  if (point_mu_.poisoned()) return nullptr;
  auto it = points_.entries.find(layer.value);
  return it == points_.entries.end() ? nullptr : it->second;
}

CacheTicket AppState::point_store_ticket(LayerId layer) {
  detail::PoisonGuard lock(point_mu_);
  return points_.gens.ticket(layer);
}

bool AppState::point_store_set(LayerId layer, std::shared_ptr<const SensorColumns> columns,
                               CacheTicket ticket) {
  std::shared_ptr<const SensorColumns> replaced;  // released after the lock
  detail::PoisonGuard lock(point_mu_);
  if (point_mu_.poisoned()) return false;
  if (points_.gens.ticket(layer) != ticket) return false;
  auto& slot = points_.entries[layer.value];
  replaced = std::exchange(slot, std::move(columns));
  return true;
}

bool AppState::point_store_append(LayerId layer, const SensorColumns& rows) {
  std::shared_ptr<const SensorColumns> replaced;
  detail::PoisonGuard lock(point_mu_);
  if (point_mu_.poisoned()) return false;
  auto it = points_.entries.find(layer.value);
  if (it == points_.entries.end()) return false;
  // Readers never see an entry change: a shared entry is copied first. No
  // new reference can be taken meanwhile, as that needs this lock.
  std::shared_ptr<SensorColumns> own;
  if (sole_owner(it->second)) {
    own = std::const_pointer_cast<SensorColumns>(it->second);
  } else {
    own = std::make_shared<SensorColumns>(*it->second);
    replaced = std::exchange(it->second, own);
  }
  own->append(rows);
  return true;
}

void AppState::point_store_remove(LayerId layer) {
  std::shared_ptr<const SensorColumns> removed;
  detail::PoisonGuard lock(point_mu_);
  if (point_mu_.poisoned()) return;
  if (auto it = points_.entries.find(layer.value); it != points_.entries.end()) {
    removed = std::move(it->second);
    points_.entries.erase(it);
  }
  points_.gens.advance(layer);
}

RowsChange AppState::mark_rows_changed(LayerId layer) {
  // Called with the project guard held: tile cache, then point store.
  {
    detail::PoisonGuard lock(tile_mu_);
    if (!tile_mu_.poisoned()) {
      tiles_.invalidate_layer(layer);
      tiles_.generations().advance(layer);
    }
  }
  RowsChange change{layer, {}, nullptr};
  detail::PoisonGuard lock(point_mu_);
  if (point_mu_.poisoned()) return change;
  if (auto it = points_.entries.find(layer.value); it != points_.entries.end()) {
    change.before = std::move(it->second);
    points_.entries.erase(it);
  }
  change.point_ticket = points_.gens.advance(layer);
  return change;
}

// ---------------------------------------------------------------------------

namespace {

// The store's column read. The bulk read of a point layer arrives with the
// sensor repository; until then the store has none and loading reports it.
template <class Store>
CoreResult<SensorColumns> fetch_columns(Store& store, LayerId layer) {
  if constexpr (requires { store.fetch_all_columns(layer); }) {
    return store.fetch_all_columns(layer);
  } else {
    return Err(CoreError::invalid_input("not implemented: sensor fetch_all_columns"));
  }
}

CoreResult<std::optional<SensorColumns>> read_from_store(ActiveProject& project, LayerId layer) {
  storage::SqliteStore& store = project.store();
  QV_ASSIGN_OR_RETURN(Layer record, store.get_layer(layer));
  if (!is_point_layer(record.kind)) return std::optional<SensorColumns>();
  QV_ASSIGN_OR_RETURN(SensorColumns columns, fetch_columns(store, layer));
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
    auto read = reader(*project, layer);
    if (!read) return Err(AppError::from_core_error(std::move(read).error()));
    columns = std::move(*read);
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
    std::shared_ptr<SensorColumns> grown =
        sole_owner(change.before) ? std::const_pointer_cast<SensorColumns>(std::move(change.before))
                                  : std::make_shared<SensorColumns>(*change.before);
    change.before.reset();
    grown->append(*columns);
    full = std::move(grown);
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
