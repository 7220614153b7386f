// app/spine: what every command and the tool server stand on: errors, JSON,
// handles, the channel to the page, jobs and progress, the runtime, the
// shared state and logging. It includes nothing else of app/.
//
// AppState: the one shared state of the backend — application data folder,
// running jobs, the open project (its folder and its only database
// connection), the tile cache (tiles/tile_cache.h) and the point store
// (tiles/point_store.h). Every operation on the open project, from any
// thread, goes through it.
//
// Locks. Three mutexes, one owned by the slot here and one by each cache:
//   active project  >  tile cache  >  point store
// and before them the long-write turn, which a job holds for the whole of
// a long write and takes before the project guard, never under it (one
// long write at a time; see long_write_turn), then the commit lock, which a
// long write holds while it commits without the guard and set/take take
// before the guard (a project is never switched under a commit; see
// committing). Locks are taken only in that
// order when more than one is held. The project guard is held while a
// cache's lock is taken by set/take and rows_changed (which empty the
// caches one after the other) and by the tile builder (which looks a layer
// up in the point store before it queries the database); the two caches
// are never held together.
// The order is checked on every acquisition (tiles/ranked_mutex.h): taking
// a lock while the same thread holds it or one after it aborts with a
// message instead of deadlocking. A lock whose holder is unwound by an
// exception is poisoned for good: the project lock then fails every project
// operation, a poisoned cache behaves as empty. The set of layers being
// loaded has a plain mutex of its own, always taken alone.
//
// Caches and generations. A tile or a layer's columns built from the
// database must never be stored once what it was built from has changed.
// Each cache keeps a generation per layer and an epoch per open project
// (tiles/generations.h); a project switch advances the epoch, a change of a
// layer's rows its generation. A builder takes a ticket before it reads and
// stores with it; a result whose ticket is older is dropped.
//
// Project identity. Each project put into the slot gets a new serial. An
// operation that releases the guard between reading and writing keeps the
// serial and writes only if the slot still holds that project.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/spine/error.h"
#include "app/spine/progress.h"
#include "core/model.h"
#include "core/repo.h"
#include "tiles/generations.h"
#include "tiles/point_store.h"
#include "tiles/ranked_mutex.h"
#include "tiles/tile_cache.h"
#include "tiles/tile_key.h"

namespace qv::storage {
class SqliteStore;
}

namespace qv::app {

// The lock order, written once: a thread that holds more than one of these
// locks took them in this order (see the header comment). The levels are
// the order; the names appear in the abort message of a violation.
namespace lock_order {
inline constexpr tiles::LockRank kLongWrite{0, "long-write"};
inline constexpr tiles::LockRank kCommit{1, "commit"};
inline constexpr tiles::LockRank kActiveProject{2, "active-project"};
inline constexpr tiles::LockRank kTileCache{3, "tile-cache"};
inline constexpr tiles::LockRank kPointStore{4, "point-store"};
}  // namespace lock_order

// The tile vocabulary of AppState's interface.
using tiles::CacheTicket;
using tiles::TileAttr;
using tiles::TileKey;

// ---------------------------------------------------------------------------
// The open project.

// Owned by the slot, never shared. Destroying it closes the connection.
class ActiveProject {
 public:
  // dir exactly as the open command received it.
  ActiveProject(std::filesystem::path dir, std::unique_ptr<storage::SqliteStore> store);
  ActiveProject(ActiveProject&&) noexcept;
  ActiveProject& operator=(ActiveProject&&) noexcept;
  ~ActiveProject();

  const std::filesystem::path& dir() const { return dir_; }
  storage::SqliteStore& store() const { return *store_; }
  // Unique per project put into the slot during this process; 0 before.
  uint64_t serial() const { return serial_; }

 private:
  friend class AppState;
  std::filesystem::path dir_;
  std::unique_ptr<storage::SqliteStore> store_;
  uint64_t serial_ = 0;
};

// A change of one layer's rows, marked while the project guard is held (see
// ProjectGuard::rows_changed). Carries the layer's columns as they were
// before the change, for publish_ingested_columns to extend.
struct RowsChange {
  LayerId layer;
  CacheTicket point_ticket;                     // the point store's generation after the mark
  std::shared_ptr<const SensorColumns> before;  // null when the layer was not loaded
};

class AppState;

// Exclusive use of the active-project slot. Hold it for all the database
// work of an operation; never take another AppState lock-taking call that
// needs the project lock while holding it.
class ProjectGuard {
 public:
  ProjectGuard(ProjectGuard&&) noexcept = default;
  ProjectGuard& operator=(ProjectGuard&&) = delete;

  // The open project; null when none is open.
  ActiveProject* get() const { return slot_->has_value() ? &**slot_ : nullptr; }
  // The open project, or NoActiveProject.
  AppResult<ActiveProject*> project() const;
  // The open project if it is still the one with this serial (read earlier
  // under another guard); NoActiveProject when none is open, Internal
  // "the open project changed while the operation ran; nothing was written"
  // when another one is.
  AppResult<ActiveProject*> same_project(uint64_t serial) const;

  // Marks that the layer's rows change under this guard (call it in the
  // same guard section as the commit, or for a long write in the first one
  // after it, see LongWrite::commit): drops the layer's cached tiles and
  // its point-store entry, advances both caches' generations for it, and
  // returns the entry as it was for publish_ingested_columns.
  RowsChange rows_changed(LayerId layer) const;

 private:
  friend class AppState;
  ProjectGuard(AppState* state, tiles::PoisonGuard lock, std::optional<ActiveProject>* slot)
      : state_(state), lock_(std::move(lock)), slot_(slot) {}

  AppState* state_;
  tiles::PoisonGuard lock_;
  std::optional<ActiveProject>* slot_;
};

// The turn of one long write: while a job holds it, no other long write
// runs. Given back by the destructor, on the thread that took it.
class LongWriteTurn {
 public:
  LongWriteTurn(LongWriteTurn&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  LongWriteTurn& operator=(LongWriteTurn&&) = delete;
  ~LongWriteTurn();

 private:
  friend class AppState;
  explicit LongWriteTurn(AppState* state) : state_(state) {}
  AppState* state_;
};

// ---------------------------------------------------------------------------

class AppState {
 public:
  // Empty slot, empty caches (512 tiles), a new job registry. Creates no
  // folder and reads no file.
  explicit AppState(std::filesystem::path app_data_dir);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const JobRegistry& jobs() const { return jobs_; }

  // The gate of every project operation. Fails only when the lock is
  // poisoned: Internal "active-project lock poisoned: poisoned lock:
  // another task failed inside". Callers test the slot themselves.
  AppResult<ProjectGuard> lock();
  // Makes project the open one (closing the previous one before returning)
  // and empties both caches. On failure project is destroyed.
  AppStatus set(ActiveProject project);
  // Empties the slot and both caches; returns the project that was open.
  AppResult<std::optional<ActiveProject>> take();
  AppResult<std::optional<std::filesystem::path>> active_dir();

  // Waits, off the window's threads, until no other long write runs and
  // gives the caller its turn: a long write (storage::Writer), and any
  // other write of a job that must not be refused because one runs (layer
  // deletions, file moves). Cancelled when the token is given and set while
  // it waits. Taken before the project guard, never under it. Once taken,
  // the log is given back (give_back_log) before the turn is handed out.
  AppResult<LongWriteTurn> long_write_turn(const CancelToken* cancel = nullptr);
  // Held by a long write from its last check under the guard until it has
  // the guard again after its commit, which takes a second at a million
  // rows and so runs without the guard: the open project is not switched
  // meanwhile (set and take wait for it). Take it before the guard.
  tiles::PoisonGuard committing() { return tiles::PoisonGuard(commit_mu_); }

  // Tile cache (tiles::SharedTileCache; any thread, without the guard).
  CacheTicket tile_cache_ticket(LayerId layer) { return tiles_.ticket(layer); }
  std::optional<std::string> tile_cache_get(const TileKey& key) { return tiles_.get(key); }
  // Stores the tile unless the layer changed or the project was switched
  // since the ticket was taken; true when stored.
  bool tile_cache_put(const TileKey& key, std::string bytes, CacheTicket ticket) {
    return tiles_.put(key, std::move(bytes), ticket);
  }
  // Drops the layer's tiles and advances its tile generation.
  void invalidate_tile_cache_for_layer(LayerId layer) { tiles_.invalidate_layer(layer); }

  // Point store (tiles::PointStore; any thread, without the guard).
  std::shared_ptr<const SensorColumns> point_store_get(LayerId layer) { return points_.get(layer); }
  // The entry with its spatial index, for the tile builder.
  tiles::IndexedColumns point_store_get_indexed(LayerId layer) {
    return points_.get_indexed(layer);
  }
  CacheTicket point_store_ticket(LayerId layer) { return points_.ticket(layer); }
  // Installs the entry unless the ticket is stale; true when installed.
  bool point_store_set(LayerId layer, std::shared_ptr<const SensorColumns> columns,
                       CacheTicket ticket) {
    return points_.set(layer, std::move(columns), ticket);
  }
  // Appends to the loaded entry (copying it first when a reader holds it);
  // false and nothing changed when the layer is not loaded.
  bool point_store_append(LayerId layer, const SensorColumns& rows) {
    return points_.append(layer, rows);
  }
  // Drops the entry and advances the layer's point generation.
  void point_store_remove(LayerId layer) { points_.remove(layer); }

  // One whole-layer column load at a time per layer of an open project
  // (its serial, see ActiveProject): true when the caller may load the
  // layer (and must call end_column_load), false after waiting for a load
  // of it that was already running, whose result is then in the point
  // store unless it failed or went stale. A layer of another project with
  // the same id never waits for it. Holds no other lock; never call it
  // with the project guard held.
  bool begin_column_load(uint64_t project_serial, LayerId layer);
  void end_column_load(uint64_t project_serial, LayerId layer);

 private:
  friend class ProjectGuard;
  friend class LongWriteTurn;
  void clear_caches();
  void end_long_write();
  // The log that an earlier write left because a reader still needed it
  // (or that short writes grew), given back as a long write's turn begins,
  // with no guard held: the write's begin under the guard then finds it
  // empty. When the project cannot be written, nothing happens here.
  void give_back_log();
  RowsChange mark_rows_changed(LayerId layer);

  const std::filesystem::path app_data_dir_;
  const JobRegistry jobs_;

  // The long-write turn: whether one is given out, and for the order check
  // a ranked lock its holder keeps (never contended: only the holder of
  // the turn takes it).
  std::mutex writes_mu_;
  std::condition_variable writes_cv_;
  bool writing_ = false;  // guarded by writes_mu_
  tiles::RankedMutex long_write_mu_{lock_order::kLongWrite};
  tiles::RankedMutex commit_mu_{lock_order::kCommit};

  tiles::RankedMutex active_mu_{lock_order::kActiveProject};
  std::optional<ActiveProject> active_;  // guarded by active_mu_
  uint64_t next_serial_ = 1;             // guarded by active_mu_

  tiles::SharedTileCache tiles_{lock_order::kTileCache};  // 512 tiles
  tiles::PointStore points_{lock_order::kPointStore};

  // Layers being loaded, by project serial and layer id; a leaf lock, held
  // only to test and change the set.
  std::mutex loads_mu_;
  std::condition_variable loads_cv_;
  std::set<std::pair<uint64_t, int64_t>> loading_;  // guarded by loads_mu_
};

// How load_layer_columns reads one layer of the open project, with the
// project guard held: nothing for a layer that is not a point layer, else
// all its rows in row-index order.
using LayerColumnsReader =
    std::function<CoreResult<std::optional<SensorColumns>>(ActiveProject&, LayerId)>;

// Reads the whole layer from the open project's store into the point store
// when it is a point layer (sensor or leaks); a layer of another kind loads
// nothing and succeeds. NoActiveProject with no project open; the store's
// error converted to AppError (LayerNotFound for an unknown
// id). The entry is installed only if neither the layer nor the project
// changed since the read began. The rows are read on a snapshot of the
// database taken under the project guard, with the guard released, so the
// load holds no lock while it steps through the layer; a load of a layer
// that is already being loaded waits for that one instead (see
// AppState::begin_column_load).
AppStatus load_layer_columns(AppState& state, LayerId layer);
// How many parts, read side by side, the column load of a layer whose idx
// values span idx_span makes (1 for small layers).
size_t column_load_parts(uint64_t idx_span);
// The same with the reading step given, run under the project guard.
AppStatus load_layer_columns(AppState& state, LayerId layer, const LayerColumnsReader& reader);

// Brings the point store up to date after one ingested file has committed
// and the guard has been released. change comes from rows_changed under the
// ingest's guard; first_row is the index of the first row the file wrote.
// Never fails. Nothing happens when no columns are given, when the project
// was switched, or when the layer changed again since (that change brings
// the store up to date itself); otherwise first_row 0 installs the columns,
// a layer loaded before the change gets them appended, and a layer that
// was not loaded is read whole from the store.
void publish_ingested_columns(AppState& state, RowsChange change, uint32_t first_row,
                              std::optional<SensorColumns> columns);
// An empty reader reads as load_layer_columns(state, layer) does.
void publish_ingested_columns(AppState& state, RowsChange change, uint32_t first_row,
                              std::optional<SensorColumns> columns,
                              const LayerColumnsReader& reader);

}  // namespace qv::app
