// The project store: one SQLite database ("project.db") per project folder,
// owned by SqliteStore behind a connection mutex, plus the small SQLite
// handle types and the connection-level helpers that every writer and reader
// of the store shares (row and file index allocation, packed spatial-index
// ids, the shared count and bounding-box queries).
//
// Lock rule: every repository operation takes SqliteStore::lock itself and
// holds it for its whole run. A caller that writes one file in one
// transaction (ingest, analyses) takes the lock, begins a Transaction on the
// guarded Connection and from then on uses only the functions below that
// take a Connection and the IngestSink; calling a repository operation while
// holding the guard would wait for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/model.h"
#include "core/repo.h"
#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::storage {

// ---------------------------------------------------------------------------
// SQLite handles. Every failure becomes CoreError::Storage carrying SQLite's
// own message for the failed call.

// One prepared statement; finalized by its destructor. Must not outlive the
// Connection that prepared it.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Integers (any width, bool, LayerId) bind
  // as INTEGER, double as REAL (SQLite stores NaN as NULL), text as TEXT,
  // byte spans as BLOB, std::nullopt and absent optionals as NULL.
  CoreStatus bind_null(int i);
  CoreStatus bind_i64(int i, int64_t v);
  CoreStatus bind_f64(int i, double v);
  CoreStatus bind_text(int i, std::string_view v);
  CoreStatus bind_blob(int i, std::span<const uint8_t> v);
  // The value of column col of from's current row, as stored: the same
  // storage class and bytes, nothing decoded or checked.
  CoreStatus bind_column(int i, const Statement& from, int col);
  template <class T>
  CoreStatus bind(int i, const T& v);
  // Binds the values to parameters 1..n in order.
  template <class... Ts>
  CoreStatus bind_all(const Ts&... vs) {
    int i = 0;
    CoreStatus st;
    ((st = st ? bind(++i, vs) : st), ...);
    return st;
  }

  // One step: true when a result row is ready, false when done. After a
  // failure the statement is reset, so it can be bound and run again.
  CoreResult<bool> step();
  // Steps until done, discarding rows, then resets (bindings stay).
  CoreStatus run();
  void reset();
  // The result code of the last step (extended code).
  int last_rc() const { return last_rc_; }

  // Typed column reads of the current row (columns from 0). Each refuses a
  // storage class that does not convert with Storage naming the column:
  // integers only from INTEGER, floats from INTEGER or REAL, text only from
  // TEXT holding valid UTF-8, blobs only from BLOB.
  int column_count() const;
  int column_type(int i) const;  // SQLITE_INTEGER ... SQLITE_NULL
  std::string column_name(int i) const;
  CoreResult<int64_t> col_i64(int i) const;
  CoreResult<std::optional<int64_t>> col_opt_i64(int i) const;
  CoreResult<double> col_f64(int i) const;
  CoreResult<std::optional<double>> col_opt_f64(int i) const;
  CoreResult<std::string> col_text(int i) const;
  CoreResult<std::optional<std::string>> col_opt_text(int i) const;
  // The bytes stay valid until the next step, reset or read of the column.
  CoreResult<std::span<const uint8_t>> col_blob(int i) const;

  // Storage errors of the column readers, shared with the extras reader.
  CoreError invalid_column_index(int i) const;
  CoreError invalid_column_type(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  CoreStatus check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int last_rc_ = 0;
};

// The one connection of an open project; closed by its destructor.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating when missing) the database file at an absolute path,
  // read-write, without URI file names and without SQLite's own mutex. A
  // relative path is refused: made absolute, a name such as "file:x?mode=ro"
  // can never be read as a URI.
  static CoreResult<Connection> open_file(const std::filesystem::path& absolute_path);

  CoreResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements of fixed SQL text, discarding any rows.
  CoreStatus exec(std::string_view sql);
  // True while a transaction is open (SQLite's autocommit mode off).
  bool in_transaction() const;
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // A Storage error from SQLite's message for the last failed call.
  CoreError last_error() const;

  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed. begin runs the given
// statement ("BEGIN DEFERRED" for every write of the store).
class Transaction {
 public:
  static CoreResult<Transaction> begin(Connection& conn, std::string_view sql = "BEGIN DEFERRED");
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back (ignoring the rollback's own failure) when still open.
  ~Transaction();

  // COMMIT; when it fails while the transaction is still open, ROLLBACK
  // (its failure ignored) and the commit's error is returned.
  CoreStatus commit();
  Connection& conn() const { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// ---------------------------------------------------------------------------
// Tables. Table and column names reach SQL text only through these enums;
// the text entry points refuse any other name with InvalidInput.

enum class DataTable : uint8_t { SensorPoint, WindSample, BoundaryFeature, Plume };
enum class IndexTable : uint8_t { Sensor, Wind, Boundary, Plume };

inline constexpr DataTable kAllDataTables[] = {DataTable::SensorPoint, DataTable::WindSample,
                                               DataTable::BoundaryFeature, DataTable::Plume};
inline constexpr IndexTable kAllIndexTables[] = {IndexTable::Sensor, IndexTable::Wind,
                                                 IndexTable::Boundary, IndexTable::Plume};

// "sensor_point", "wind_sample", "boundary_feature", "plume".
std::string_view table_name(DataTable t);
// "sensor_rtree", "wind_rtree", "boundary_rtree", "plume_rtree".
std::string_view table_name(IndexTable t);
CoreResult<DataTable> parse_data_table(std::string_view name);
CoreResult<IndexTable> parse_index_table(std::string_view name);
// Leak layers keep their points in the sensor tables.
DataTable data_table_for(LayerKind kind);
IndexTable index_table_for(LayerKind kind);
// The spatial index that belongs to a data table.
IndexTable index_table_of(DataTable t);

// ---------------------------------------------------------------------------
// Row indices and packed spatial-index ids: (layer id << 32) | idx, so each
// layer owns the id range [layer << 32, (layer + 1) << 32).

inline constexpr int32_t kSchemaVersion = 2;

// InvalidInput "layer id {} out of range for rowid packing" outside
// 0..kMaxPackableLayerId.
CoreStatus check_packable(LayerId layer);
// Unchecked; callers pass layer ids the layer table issued.
constexpr int64_t pack_rowid(LayerId layer, uint32_t idx) {
  return static_cast<int64_t>((static_cast<uint64_t>(layer.value) << 32) | idx);
}
constexpr uint32_t unpack_idx(int64_t id) {
  return static_cast<uint32_t>(id & 0xFFFFFFFF);
}
// A layer's ids, both ends included: "id >= low AND id <= last". (One past
// the last id of layer 2147483647 would be 2^63, which no 64-bit signed
// integer holds.)
struct IdRange {
  int64_t low = 0;   // (layer << 32) | 0
  int64_t last = 0;  // (layer << 32) | 0xFFFFFFFF
};
// The layer's id range, after the range test.
CoreResult<IdRange> layer_id_range(LayerId layer);

// One more than the layer's largest idx in the table, 0 for none.
CoreResult<uint32_t> next_idx(Connection& conn, DataTable table, LayerId layer);
CoreResult<uint32_t> next_idx(Connection& conn, std::string_view table, LayerId layer);
// One more than the layer's largest file_idx, 1 for none.
CoreResult<uint32_t> next_file_idx_in(Connection& conn, LayerId layer);
// Wall-clock Unix epoch milliseconds; 0 before 1970. Every stored time of
// the store comes from it.
int64_t now_ms();
int64_t epoch_ms_at(std::chrono::system_clock::time_point t);
// The layer's rows in the table; no range test (an unknown id counts 0).
CoreResult<uint64_t> row_count(Connection& conn, DataTable table, LayerId layer);
CoreResult<uint64_t> row_count(Connection& conn, std::string_view table, LayerId layer);
// The layer's extent as its spatial index holds it (each side rounded
// outward to 32-bit floats); absent when the layer has no rows there.
CoreResult<std::optional<Bbox>> layer_bbox(Connection& conn, IndexTable table, LayerId layer);
CoreResult<std::optional<Bbox>> layer_bbox(Connection& conn, std::string_view table, LayerId layer);
// "INSERT INTO {} (id, min_lat, max_lat, min_lon, max_lon) VALUES (?,?,?,?,?)".
CoreResult<Statement> prepare_index_insert(Connection& conn, IndexTable table);
CoreResult<Statement> prepare_index_insert(Connection& conn, std::string_view table);
// "?" followed by ",?" n - 1 times; n >= 1.
std::string placeholders(size_t n);

// The source_file statements of the one-file-one-transaction write: insert
// the file's row with row_count 0, and store the count after the rows.
struct NewSourceFile {
  std::string_view source_path;  // an algorithm tag for generated layers
  std::string_view display_name;
  std::optional<std::string_view> template_id;
  std::optional<std::string_view> column_mapping_json;
};
CoreStatus insert_source_file(Connection& conn, LayerId layer, uint32_t file_idx,
                              const NewSourceFile& file, int64_t ingest_ts_ms);
CoreStatus set_source_file_row_count(Connection& conn, LayerId layer, uint32_t file_idx,
                                     uint32_t row_count);

// Applies journal_mode WAL, synchronous NORMAL, foreign_keys ON,
// mmap_size 268435456 and temp_store MEMORY, in that order.
CoreStatus apply_pragmas(Connection& conn);

// Reads the stored schema version: 0 without a metadata table or entry;
// Storage when the text is not a decimal 32-bit signed integer.
CoreResult<int32_t> read_schema_version(Connection& conn);

// ---------------------------------------------------------------------------
// The repository interfaces share operation names (count, bbox_of,
// fetch_all, ...); these bases give each row repository's operations a
// prefixed name so that one object can implement all seven.
namespace detail {

class SensorRepoBase : public SensorRepo {
 public:
  CoreStatus delete_one(LayerId l, uint32_t idx) final { return sensor_delete_one(l, idx); }
  CoreResult<uint32_t> insert_one(LayerId l, uint32_t file_idx, const SensorPoint& p) final {
    return sensor_insert_one(l, file_idx, p);
  }
  CoreResult<std::vector<SensorPoint>> fetch_in_bbox(LayerId l, const Bbox& b) final {
    return sensor_fetch_in_bbox(l, b);
  }
  CoreResult<std::vector<std::optional<double>>> value_quantiles(
      LayerId l, SensorColumn c, const std::vector<double>& q) final {
    return sensor_value_quantiles(l, c, q);
  }
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_all_indexed(LayerId l) final {
    return sensor_fetch_all_indexed(l);
  }
  CoreResult<std::vector<TileCell>> fetch_tile_aggregated(LayerId l, SensorColumn c, const Bbox& b,
                                                          double cell) final {
    return sensor_fetch_tile_aggregated(l, c, b, cell);
  }
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_in_bbox_with_file(
      LayerId l, const Bbox& b) final {
    return sensor_fetch_in_bbox_with_file(l, b);
  }
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_all_ordered_by_file(
      LayerId l) final {
    return sensor_fetch_all_ordered_by_file(l);
  }
  CoreResult<uint64_t> count(LayerId l) final { return sensor_count(l); }
  CoreResult<std::optional<Bbox>> bbox_of(LayerId l) final { return sensor_bbox_of(l); }

  virtual CoreStatus sensor_delete_one(LayerId l, uint32_t idx) = 0;
  virtual CoreResult<uint32_t> sensor_insert_one(LayerId l, uint32_t file_idx,
                                                 const SensorPoint& p) = 0;
  virtual CoreResult<std::vector<SensorPoint>> sensor_fetch_in_bbox(LayerId l, const Bbox& b) = 0;
  virtual CoreResult<std::vector<std::optional<double>>> sensor_value_quantiles(
      LayerId l, SensorColumn c, const std::vector<double>& q) = 0;
  virtual CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> sensor_fetch_all_indexed(
      LayerId l) = 0;
  virtual CoreResult<std::vector<TileCell>> sensor_fetch_tile_aggregated(LayerId l, SensorColumn c,
                                                                         const Bbox& b,
                                                                         double cell) = 0;
  virtual CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> sensor_fetch_in_bbox_with_file(
      LayerId l, const Bbox& b) = 0;
  virtual CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>>
  sensor_fetch_all_ordered_by_file(LayerId l) = 0;
  virtual CoreResult<uint64_t> sensor_count(LayerId l) = 0;
  virtual CoreResult<std::optional<Bbox>> sensor_bbox_of(LayerId l) = 0;
};

class WindRepoBase : public WindRepo {
 public:
  CoreResult<uint64_t> count(LayerId l) final { return wind_count(l); }
  CoreResult<std::optional<Bbox>> bbox_of(LayerId l) final { return wind_bbox_of(l); }
  CoreResult<std::vector<WindSample>> fetch_all(LayerId l) final { return wind_fetch_all(l); }

  virtual CoreResult<uint64_t> wind_count(LayerId l) = 0;
  virtual CoreResult<std::optional<Bbox>> wind_bbox_of(LayerId l) = 0;
  virtual CoreResult<std::vector<WindSample>> wind_fetch_all(LayerId l) = 0;
};

class PlumeRepoBase : public PlumeRepo {
 public:
  CoreStatus delete_one(LayerId l, uint32_t idx) final { return plume_delete_one(l, idx); }
  CoreResult<uint32_t> insert_one(LayerId l, uint32_t file_idx, const PlumeFeature& f) final {
    return plume_insert_one(l, file_idx, f);
  }
  CoreStatus update_geom(LayerId l, uint32_t idx, const PlumeFeature& f) final {
    return plume_update_geom(l, idx, f);
  }
  CoreResult<std::vector<PlumePlaneRecord>> fetch_planes(LayerId l) final {
    return plume_fetch_planes(l);
  }
  CoreStatus replace_planes(LayerId l, uint32_t idx,
                            const std::vector<PlumePlaneRecord>& chords) final {
    return plume_replace_planes(l, idx, chords);
  }
  CoreStatus set_flow_stats(LayerId l, uint32_t idx, const std::optional<PlumeFlowStats>& s) final {
    return plume_set_flow_stats(l, idx, s);
  }
  CoreResult<std::vector<std::pair<uint32_t, PlumeFeature>>> fetch_all_indexed(LayerId l) final {
    return plume_fetch_all_indexed(l);
  }
  CoreResult<uint64_t> count(LayerId l) final { return plume_count(l); }
  CoreResult<std::optional<Bbox>> bbox_of(LayerId l) final { return plume_bbox_of(l); }
  CoreResult<std::vector<PlumeFeature>> fetch_all(LayerId l) final { return plume_fetch_all(l); }

  virtual CoreStatus plume_delete_one(LayerId l, uint32_t idx) = 0;
  virtual CoreResult<uint32_t> plume_insert_one(LayerId l, uint32_t file_idx,
                                                const PlumeFeature& f) = 0;
  virtual CoreStatus plume_update_geom(LayerId l, uint32_t idx, const PlumeFeature& f) = 0;
  virtual CoreResult<std::vector<PlumePlaneRecord>> plume_fetch_planes(LayerId l) = 0;
  virtual CoreStatus plume_replace_planes(LayerId l, uint32_t idx,
                                          const std::vector<PlumePlaneRecord>& chords) = 0;
  virtual CoreStatus plume_set_flow_stats(LayerId l, uint32_t idx,
                                          const std::optional<PlumeFlowStats>& s) = 0;
  virtual CoreResult<std::vector<std::pair<uint32_t, PlumeFeature>>> plume_fetch_all_indexed(
      LayerId l) = 0;
  virtual CoreResult<uint64_t> plume_count(LayerId l) = 0;
  virtual CoreResult<std::optional<Bbox>> plume_bbox_of(LayerId l) = 0;
  virtual CoreResult<std::vector<PlumeFeature>> plume_fetch_all(LayerId l) = 0;
};

class BoundaryRepoBase : public BoundaryRepo {
 public:
  CoreStatus delete_one(LayerId l, uint32_t idx) final { return boundary_delete_one(l, idx); }
  CoreResult<uint32_t> insert_one(LayerId l, uint32_t file_idx, const BoundaryFeature& f) final {
    return boundary_insert_one(l, file_idx, f);
  }
  CoreStatus update_geom(LayerId l, uint32_t idx, const BoundaryFeature& f) final {
    return boundary_update_geom(l, idx, f);
  }
  CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>> fetch_all_indexed(LayerId l) final {
    return boundary_fetch_all_indexed(l);
  }
  CoreResult<uint64_t> count(LayerId l) final { return boundary_count(l); }
  CoreResult<std::optional<Bbox>> bbox_of(LayerId l) final { return boundary_bbox_of(l); }
  CoreResult<std::vector<BoundaryFeature>> fetch_all(LayerId l) final {
    return boundary_fetch_all(l);
  }

  virtual CoreStatus boundary_delete_one(LayerId l, uint32_t idx) = 0;
  virtual CoreResult<uint32_t> boundary_insert_one(LayerId l, uint32_t file_idx,
                                                   const BoundaryFeature& f) = 0;
  virtual CoreStatus boundary_update_geom(LayerId l, uint32_t idx, const BoundaryFeature& f) = 0;
  virtual CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>> boundary_fetch_all_indexed(
      LayerId l) = 0;
  virtual CoreResult<uint64_t> boundary_count(LayerId l) = 0;
  virtual CoreResult<std::optional<Bbox>> boundary_bbox_of(LayerId l) = 0;
  virtual CoreResult<std::vector<BoundaryFeature>> boundary_fetch_all(LayerId l) = 0;
};

// A shape as the two shape repositories write and read it.
struct ShapeInput {
  const std::optional<std::string>& name;
  std::span<const uint8_t> geom_wkb;
  Bbox box;
};
struct ShapeRow {
  uint32_t idx = 0;
  std::optional<std::string> name;
  WkbBytes geom_wkb;
  Bbox box;  // as the spatial index holds it
  // The five flow-rate columns (plume shapes only), in column order.
  std::optional<double> flow[5];
};

}  // namespace detail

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

// The open project's database. Implements all seven repository interfaces:
// ProjectRepo, LayerRepo and SourceFileRepo directly, the row repositories
// under prefixed names (sensor_count, wind_fetch_all, ...) and through
// their interfaces (sensor_repo().count(...)).
class SqliteStore final : public ProjectRepo,
                          public LayerRepo,
                          public SourceFileRepo,
                          public detail::SensorRepoBase,
                          public detail::WindRepoBase,
                          public detail::PlumeRepoBase,
                          public detail::BoundaryRepoBase {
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
  SensorRepo& sensor_repo() { return *this; }
  WindRepo& wind_repo() { return *this; }
  PlumeRepo& plume_repo() { return *this; }
  BoundaryRepo& boundary_repo() { return *this; }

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

  // SensorRepo (sensor.cc)
  CoreStatus sensor_delete_one(LayerId l, uint32_t idx) override;
  CoreResult<uint32_t> sensor_insert_one(LayerId l, uint32_t file_idx,
                                         const SensorPoint& p) override;
  CoreResult<std::vector<SensorPoint>> sensor_fetch_in_bbox(LayerId l, const Bbox& b) override;
  CoreResult<std::vector<std::optional<double>>> sensor_value_quantiles(
      LayerId l, SensorColumn c, const std::vector<double>& q) override;
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> sensor_fetch_all_indexed(
      LayerId l) override;
  CoreResult<std::vector<TileCell>> sensor_fetch_tile_aggregated(LayerId l, SensorColumn c,
                                                                 const Bbox& b,
                                                                 double cell) override;
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> sensor_fetch_in_bbox_with_file(
      LayerId l, const Bbox& b) override;
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> sensor_fetch_all_ordered_by_file(
      LayerId l) override;
  CoreResult<uint64_t> sensor_count(LayerId l) override;
  CoreResult<std::optional<Bbox>> sensor_bbox_of(LayerId l) override;

  // Map queries over a point layer (sensor.cc). The box queries refuse a
  // layer id that cannot be packed; a point on the box's edge, or outside
  // it by less than the 32-bit widening of its stored box, is inside.
  //
  // The layer's points in the box, counted from the spatial index alone.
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

  // WindRepo (wind.cc)
  CoreResult<uint64_t> wind_count(LayerId l) override;
  CoreResult<std::optional<Bbox>> wind_bbox_of(LayerId l) override;
  CoreResult<std::vector<WindSample>> wind_fetch_all(LayerId l) override;

  // PlumeRepo (plume.cc)
  CoreStatus plume_delete_one(LayerId l, uint32_t idx) override;
  CoreResult<uint32_t> plume_insert_one(LayerId l, uint32_t file_idx,
                                        const PlumeFeature& f) override;
  CoreStatus plume_update_geom(LayerId l, uint32_t idx, const PlumeFeature& f) override;
  CoreResult<std::vector<PlumePlaneRecord>> plume_fetch_planes(LayerId l) override;
  CoreStatus plume_replace_planes(LayerId l, uint32_t idx,
                                  const std::vector<PlumePlaneRecord>& chords) override;
  CoreStatus plume_set_flow_stats(LayerId l, uint32_t idx,
                                  const std::optional<PlumeFlowStats>& s) override;
  CoreResult<std::vector<std::pair<uint32_t, PlumeFeature>>> plume_fetch_all_indexed(
      LayerId l) override;
  CoreResult<uint64_t> plume_count(LayerId l) override;
  CoreResult<std::optional<Bbox>> plume_bbox_of(LayerId l) override;
  CoreResult<std::vector<PlumeFeature>> plume_fetch_all(LayerId l) override;

  // BoundaryRepo (boundary.cc)
  CoreStatus boundary_delete_one(LayerId l, uint32_t idx) override;
  CoreResult<uint32_t> boundary_insert_one(LayerId l, uint32_t file_idx,
                                           const BoundaryFeature& f) override;
  CoreStatus boundary_update_geom(LayerId l, uint32_t idx, const BoundaryFeature& f) override;
  CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>> boundary_fetch_all_indexed(
      LayerId l) override;
  CoreResult<uint64_t> boundary_count(LayerId l) override;
  CoreResult<std::optional<Bbox>> boundary_bbox_of(LayerId l) override;
  CoreResult<std::vector<BoundaryFeature>> boundary_fetch_all(LayerId l) override;

 private:
  friend class ConnectionGuard;
  SqliteStore(std::filesystem::path folder, Connection conn);

  // Shared by the row repositories: the count and box queries under the lock.
  CoreResult<uint64_t> locked_row_count(DataTable table, LayerId layer);
  CoreResult<std::optional<Bbox>> locked_bbox(IndexTable table, LayerId layer);

  // Shared by the two shape repositories (plume.cc), table Plume or
  // BoundaryFeature; the spatial index is the table's own.
  CoreResult<uint32_t> shape_insert_one(DataTable t, LayerId l, uint32_t file_idx,
                                        const detail::ShapeInput& in);
  CoreStatus shape_update_geom(DataTable t, LayerId l, uint32_t idx, const detail::ShapeInput& in);
  CoreStatus shape_delete_one(DataTable t, LayerId l, uint32_t idx);
  // Every shape of the layer that has its spatial-index entry, by idx.
  CoreResult<std::vector<detail::ShapeRow>> shape_fetch_all(DataTable t, LayerId l);

  const std::filesystem::path folder_;
  // Guards conn_. Set once a holder unwinds with an exception; never cleared.
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Connection conn_;
};

// ---------------------------------------------------------------------------

template <class T>
CoreStatus Statement::bind(int i, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
    return bind_null(i);
  } else if constexpr (std::is_same_v<U, LayerId>) {
    return bind_i64(i, v.value);
  } else if constexpr (std::is_same_v<U, bool>) {
    return bind_i64(i, v ? 1 : 0);
  } else if constexpr (std::is_integral_v<U>) {
    static_assert(sizeof(U) < 8 || std::is_signed_v<U>, "bind 64-bit unsigned values explicitly");
    return bind_i64(i, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return bind_f64(i, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return bind_text(i, std::string_view(v));
  } else if constexpr (std::is_convertible_v<const U&, std::span<const uint8_t>>) {
    return bind_blob(i, std::span<const uint8_t>(v));
  } else {
    // std::optional of any of the above.
    if (!v) return bind_null(i);
    return bind(i, *v);
  }
}

}  // namespace qv::storage
