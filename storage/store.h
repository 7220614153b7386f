// The project store: one SQLite database ("project.db") per project folder,
// owned by SqliteStore behind a connection mutex. The SQLite handles are in
// storage/sqlite.h, the layout and the shared connection-level helpers in
// storage/schema.h, each table family in its own file (sensor, wind, plume,
// boundary), whole-file moves in file_ops.cc, layers and source files in
// layers.cc and source_files.cc.
//
// Lock rule: every repository operation takes SqliteStore::lock itself and
// holds it for its whole run. A caller that writes one file in one
// transaction (ingest, analyses) takes the lock, begins a Transaction on the
// guarded Connection and from then on uses only the functions of
// storage/schema.h that take a Connection and the IngestSink; calling a
// repository operation while holding the guard would wait for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/model.h"
#include "core/repo.h"
#include "core/result.h"
#include "storage/boundary.h"
#include "storage/plume.h"
#include "storage/schema.h"
#include "storage/sensor.h"
#include "storage/sqlite.h"
#include "storage/wind.h"

namespace qv::storage {

// ---------------------------------------------------------------------------

class SqliteStore;

// Exclusive use of the store's connection while held. Released on every
// exit path; released while an exception unwinds, it poisons the store.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& o) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard();

  Connection& conn() const;

 private:
  friend class SqliteStore;
  ConnectionGuard(SqliteStore* store, std::unique_lock<std::mutex> lock);

  SqliteStore* store_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_start_;
};

// The open project's database. Implements the seven repository interfaces:
// ProjectRepo, LayerRepo and SourceFileRepo itself, the four row
// repositories through the table-family objects it owns (sensor_repo(),
// wind_repo(), ...), which share its connection and lock.
class SqliteStore final : public ProjectRepo, public LayerRepo, public SourceFileRepo {
 public:
  // Opens the project in folder with the built-in configuration defaults:
  // creates the folder (and parents) and "project.db" when missing, applies
  // the pragmas, brings the schema to version 2 and stores the
  // configuration snapshot when the project has none. Io when the folder
  // cannot be created; SchemaVersionUnsupported for a newer project;
  // Storage for any database failure.
  static CoreResult<std::unique_ptr<SqliteStore>> open(const std::filesystem::path& folder);
  // The same with the defaults given (the snapshot stored for a new project).
  static CoreResult<std::unique_ptr<SqliteStore>> open_with_defaults(
      const std::filesystem::path& folder, const AppConfig& defaults);

  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore() override;

  // The folder as the caller gave it to open.
  const std::filesystem::path& folder() const { return folder_; }

  // Waits for the connection mutex. InvalidInput "connection mutex
  // poisoned: poisoned lock: another task failed inside" once a holder
  // unwound with an exception; the mutex is released again then.
  CoreResult<ConnectionGuard> lock();

  // Brings the database to schema version 2 (migrating older files);
  // SchemaVersionUnsupported for a newer one, before anything changes.
  CoreStatus ensure_schema();
  // Stores the configuration's snapshot under "config_snapshot" unless the
  // key is already present.
  CoreStatus ensure_config_snapshot(const AppConfig& config);

  ProjectRepo& project_repo() { return *this; }
  LayerRepo& layer_repo() { return *this; }
  SourceFileRepo& source_file_repo() { return *this; }
  SqliteSensorRepo& sensor_repo() { return sensors_; }
  SqliteWindRepo& wind_repo() { return winds_; }
  SqlitePlumeRepo& plume_repo() { return plumes_; }
  SqliteBoundaryRepo& boundary_repo() { return boundaries_; }

  // The layer's rows and extent in the tables its kind maps to (Leaks
  // layers in the sensor tables): the row repositories' count and bbox_of
  // for a caller that holds only the kind.
  CoreResult<uint64_t> layer_row_count(LayerId layer, LayerKind kind);
  // The layer's rows as its source files record them (stored_row_count):
  // the same number as layer_row_count, read from the file rows, so it
  // costs the same at any layer size.
  CoreResult<uint64_t> layer_stored_row_count(LayerId layer);
  CoreResult<std::optional<Bbox>> layer_extent(LayerId layer, LayerKind kind);

  // ProjectRepo
  CoreResult<uint32_t> schema_version() override;
  CoreResult<std::optional<std::string>> get_meta(std::string_view key) override;
  CoreStatus set_meta(std::string_view key, std::string_view value) override;

  // LayerRepo
  CoreResult<std::vector<Layer>> list_layers() override;
  CoreResult<LayerId> create_layer(std::string_view name, LayerKind kind) override;
  CoreStatus delete_layer(LayerId id) override;
  CoreStatus rename_layer(LayerId id, std::string_view name) override;
  CoreStatus set_style_json(LayerId id, std::optional<std::string_view> style) override;
  CoreStatus set_visibility(LayerId id, bool visible) override;
  CoreResult<Layer> get_layer(LayerId id) override;

  // SourceFileRepo
  CoreResult<std::vector<SourceFile>> list_files(LayerId layer) override;
  CoreResult<uint32_t> ensure_drawn_source_file(LayerId layer) override;

  // Map queries over a point layer (sensor.cc). The box queries refuse a
  // layer id that cannot be packed; a point is inside when its stored
  // coordinates are, edges included (as on the point-store path, so both
  // give the same tile).
  //
  // The layer's points in the box.
  CoreResult<uint64_t> count_in_bbox(LayerId l, const Bbox& b);
  // Render rows (file_idx, point with only lat, lon and value set, value
  // holding the chosen column) of the points in the box, in no defined
  // order. A stride of 2 or more keeps only the points whose idx is a
  // multiple of it; 0 and 1 keep all.
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_in_bbox_render(
      LayerId l, const Bbox& b, uint32_t stride, SensorColumn column);
  // Up to limit render rows of the points in the box that have the
  // column, highest first (ties in no defined order).
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_top_by_value_in_bbox(
      LayerId l, const Bbox& b, uint32_t limit, SensorColumn column);
  // (smallest, largest) ts_ms of the layer; absent when no point has one.
  CoreResult<std::optional<std::pair<int64_t, int64_t>>> sensor_ts_range_ms(LayerId l);
  // The whole layer as columns, row i being the point with the i-th
  // smallest idx; extras are not read.
  CoreResult<SensorColumns> fetch_all_columns(LayerId l);

  // Whole source files (file_ops.cc), each call one transaction.
  struct MovedFiles {
    uint32_t files_moved = 0;
    uint64_t rows_moved = 0;
  };
  // Moves the listed files of src, with their rows and spatial-index
  // entries, to dst (a layer of the same kind): new file indices after
  // dst's largest, rows after dst's last row, both in list order. An index
  // that src does not have is skipped; one listed twice moves once. A
  // plume's flow statistics and chords are not carried. An empty list
  // returns zeros at once. InvalidInput "source and destination layers must
  // differ" and "layer kind mismatch: source is {}, destination is {}";
  // LayerNotFound; Storage for an unknown stored kind.
  CoreResult<MovedFiles> move_files(LayerId src, LayerId dst, std::span<const uint32_t> file_idxs);
  // Deletes the listed files of the layer with their rows and
  // spatial-index entries; returns the rows they held. Indices the layer
  // does not have are ignored; an empty list returns 0 at once.
  CoreResult<uint64_t> delete_files(LayerId layer, std::span<const uint32_t> file_idxs);

 private:
  friend class ConnectionGuard;
  SqliteStore(std::filesystem::path folder, Connection conn);

  const std::filesystem::path folder_;
  // Guards conn_. Set once a holder unwinds with an exception; never cleared.
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Connection conn_;
  SqliteSensorRepo sensors_{*this};
  SqliteWindRepo winds_{*this};
  SqlitePlumeRepo plumes_{*this};
  SqliteBoundaryRepo boundaries_{*this};
};

// The writes of SqliteStore::delete_layer, move_files and delete_files,
// with the same results and errors, on a connection inside the caller's
// transaction: a long write's, so that deleting or moving a million rows
// does not keep the store's connection for as long.
CoreStatus delete_layer_in(Connection& c, LayerId id);
CoreResult<SqliteStore::MovedFiles> move_files_in(Connection& c, LayerId src, LayerId dst,
                                                  std::span<const uint32_t> file_idxs);
CoreResult<uint64_t> delete_files_in(Connection& c, LayerId layer,
                                     std::span<const uint32_t> file_idxs);

}  // namespace qv::storage
