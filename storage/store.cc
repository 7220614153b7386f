// SqliteStore: opening a project database, its pragmas, the version-2
// schema with the migrations of older files, the metadata table, layers and
// source files; and the SQLite handle types beneath them.
#include "storage/store.h"

#include <sqlite3.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "formats/utf8.h"

namespace qv::storage {

namespace {

// Rust-style names of SQLite's storage classes, for column errors.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

CoreError storage_text(std::string text) {
  return CoreError::storage(std::move(text));
}

// One side of a layer's extent, searched best first in a spatial index
// (SQLite's R*Tree custom query): every cell is scored by its coordinate
// on that side (negated for the maxima), so the queue reaches the layer's
// extreme entries first, and a node whose box cannot hold anything better
// than an entry of the layer already seen is not opened. Entries of other
// layers are passed over. Every entry of the layer that could be the
// extreme is returned, so MIN or MAX over the result is exactly that of
// the full scan over the layer's id range, read from the same stored
// values. Parameters: the layer id, the side (0 min_lat, 1 max_lat,
// 2 min_lon, 3 max_lon).
struct ExtentSearch {
  int64_t layer;
  int side;
  bool found;
  double best;  // the best key among the layer's entries scored so far
};

int layer_extent_query(sqlite3_rtree_query_info* q) {
  auto* s = static_cast<ExtentSearch*>(q->pUser);
  if (!s) {
    if (q->nParam != 2 || q->nCoord != 4) return SQLITE_ERROR;
    const int side = static_cast<int>(q->aParam[1]);
    if (side < 0 || side > 3) return SQLITE_ERROR;
    s = static_cast<ExtentSearch*>(sqlite3_malloc(sizeof(ExtentSearch)));
    if (!s) return SQLITE_NOMEM;
    // The SQL value keeps the integer exact.
    s->layer =
        q->apSqlParam ? sqlite3_value_int64(q->apSqlParam[0]) : static_cast<int64_t>(q->aParam[0]);
    s->side = side;
    s->found = false;
    s->best = 0;
    q->pUser = s;
    q->xDelUser = sqlite3_free;
  }
  const double v = q->aCoord[s->side];
  const double key = s->side % 2 == 0 ? v : -v;  // smaller is better
  if (q->iLevel == 0) {
    const bool ours = (q->iRowid >> 32) == s->layer;
    if (!ours || (s->found && key > s->best)) {
      q->eWithin = NOT_WITHIN;
      return SQLITE_OK;
    }
    if (!s->found || key < s->best) {
      s->best = key;
      s->found = true;
    }
    q->eWithin = FULLY_WITHIN;
    q->rScore = key;
    return SQLITE_OK;
  }
  // A node's box bounds every entry below it.
  if (s->found && key >= s->best) {
    q->eWithin = NOT_WITHIN;
    return SQLITE_OK;
  }
  q->eWithin = PARTLY_WITHIN;
  q->rScore = key;
  return SQLITE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      last_rc_(o.last_rc_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    last_rc_ = o.last_rc_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

CoreStatus Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  last_rc_ = rc;
  return Err(CoreError::storage(sqlite3_errmsg(db_)));
}

CoreStatus Statement::bind_null(int i) {
  return check_bind(sqlite3_bind_null(stmt_, i));
}

CoreStatus Statement::bind_i64(int i, int64_t v) {
  return check_bind(sqlite3_bind_int64(stmt_, i, static_cast<sqlite3_int64>(v)));
}

CoreStatus Statement::bind_f64(int i, double v) {
  return check_bind(sqlite3_bind_double(stmt_, i, v));
}

CoreStatus Statement::bind_text(int i, std::string_view v) {
  return check_bind(
      sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

CoreStatus Statement::bind_blob(int i, std::span<const uint8_t> v) {
  // A zero-length blob must stay a blob, not NULL: give SQLite a non-null
  // pointer even for an empty span.
  static constexpr uint8_t kEmpty = 0;
  const void* data = v.empty() ? static_cast<const void*>(&kEmpty) : v.data();
  return check_bind(sqlite3_bind_blob64(stmt_, i, data, v.size(), SQLITE_TRANSIENT));
}

CoreStatus Statement::bind_column(int i, const Statement& from, int col) {
  // An unprotected value may be handed straight to a bind, which copies it.
  return check_bind(sqlite3_bind_value(stmt_, i, sqlite3_column_value(from.stmt_, col)));
}

CoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  last_rc_ = rc;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CoreError err = CoreError::storage(sqlite3_errmsg(db_));
  sqlite3_reset(stmt_);
  return Err(std::move(err));
}

CoreStatus Statement::run() {
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

int Statement::column_type(int i) const {
  return sqlite3_column_type(stmt_, i);
}

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string(n) : std::string();
}

CoreError Statement::invalid_column_index(int i) const {
  return storage_text(fmt::format("invalid column index: {}", i));
}

CoreError Statement::invalid_column_type(int i) const {
  return storage_text(fmt::format("invalid column type {} at index {}, name {}",
                                  storage_class_name(column_type(i)), i, column_name(i)));
}

CoreResult<int64_t> Statement::col_i64(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  if (column_type(i) != SQLITE_INTEGER) return Err(invalid_column_type(i));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
}

CoreResult<std::optional<int64_t>> Statement::col_opt_i64(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  // One type look-up per value: these readers run per column of every row.
  switch (column_type(i)) {
    case SQLITE_NULL:
      return std::optional<int64_t>();
    case SQLITE_INTEGER:
      return std::optional<int64_t>(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
    default:
      return Err(invalid_column_type(i));
  }
}

CoreResult<double> Statement::col_f64(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  const int t = column_type(i);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, i);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  return Err(invalid_column_type(i));
}

CoreResult<std::optional<double>> Statement::col_opt_f64(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  switch (column_type(i)) {
    case SQLITE_NULL:
      return std::optional<double>();
    case SQLITE_FLOAT:
      return std::optional<double>(sqlite3_column_double(stmt_, i));
    case SQLITE_INTEGER:
      return std::optional<double>(static_cast<double>(sqlite3_column_int64(stmt_, i)));
    default:
      return Err(invalid_column_type(i));
  }
}

CoreResult<std::string> Statement::col_text(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  if (column_type(i) != SQLITE_TEXT) return Err(invalid_column_type(i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  std::string s = p ? std::string(p, static_cast<size_t>(n)) : std::string();
  if (!formats::is_valid_utf8(s)) {
    return Err(
        storage_text(fmt::format("invalid UTF-8 text at index {}, name {}", i, column_name(i))));
  }
  return s;
}

CoreResult<std::optional<std::string>> Statement::col_opt_text(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  if (column_type(i) == SQLITE_NULL) return std::optional<std::string>();
  QV_ASSIGN_OR_RETURN(std::string v, col_text(i));
  return std::optional<std::string>(std::move(v));
}

CoreResult<std::span<const uint8_t>> Statement::col_blob(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  if (column_type(i) != SQLITE_BLOB) return Err(invalid_column_type(i));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return std::span<const uint8_t>();
  return std::span<const uint8_t>(p, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Connection

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

CoreResult<Connection> Connection::open_file(const std::filesystem::path& absolute_path) {
  if (!absolute_path.is_absolute()) {
    return Err(CoreError::invalid_input(
        fmt::format("database path must be absolute: {}", absolute_path.string())));
  }
  // No SQLITE_OPEN_URI: the name is always a plain file path. An absolute
  // path begins with "/", so even a build with URI names enabled by default
  // never reads it as "file:" URI.
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(absolute_path.c_str(), &db, flags, nullptr);
  Connection conn(db);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    return Err(CoreError::storage(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  // The bounded search behind layer_bbox.
  if (sqlite3_rtree_query_callback(db, "qv_layer_extent", &layer_extent_query, nullptr, nullptr) !=
      SQLITE_OK) {
    return Err(conn.last_error());
  }
  return conn;
}

CoreResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Err(last_error());
  }
  return Statement(db_, stmt);
}

CoreStatus Connection::exec(std::string_view sql) {
  // Statement by statement, so that no text needs a terminating NUL.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK) {
      if (stmt) sqlite3_finalize(stmt);
      return Err(last_error());
    }
    p = tail ? tail : end;
    if (!stmt) continue;  // whitespace or a comment
    Statement st(db_, stmt);
    QV_TRY(st.run());
  }
  return {};
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

CoreError Connection::last_error() const {
  return CoreError::storage(sqlite3_errmsg(db_));
}

// ---------------------------------------------------------------------------
// Transaction

CoreResult<Transaction> Transaction::begin(Connection& conn, std::string_view sql) {
  QV_TRY(conn.exec(sql));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

CoreStatus Transaction::commit() {
  Connection* c = std::exchange(conn_, nullptr);
  auto r = c->exec("COMMIT");
  if (!r && c->in_transaction()) (void)c->exec("ROLLBACK");
  return r;
}

// ---------------------------------------------------------------------------
// Tables

std::string_view table_name(DataTable t) {
  switch (t) {
    case DataTable::SensorPoint:
      return "sensor_point";
    case DataTable::WindSample:
      return "wind_sample";
    case DataTable::BoundaryFeature:
      return "boundary_feature";
    case DataTable::Plume:
      return "plume";
  }
  return "sensor_point";
}

std::string_view table_name(IndexTable t) {
  switch (t) {
    case IndexTable::Sensor:
      return "sensor_rtree";
    case IndexTable::Wind:
      return "wind_rtree";
    case IndexTable::Boundary:
      return "boundary_rtree";
    case IndexTable::Plume:
      return "plume_rtree";
  }
  return "sensor_rtree";
}

CoreResult<DataTable> parse_data_table(std::string_view name) {
  for (DataTable t : kAllDataTables) {
    if (table_name(t) == name) return t;
  }
  return Err(CoreError::invalid_input(fmt::format("unknown data table: {}", name)));
}

CoreResult<IndexTable> parse_index_table(std::string_view name) {
  for (IndexTable t : kAllIndexTables) {
    if (table_name(t) == name) return t;
  }
  return Err(CoreError::invalid_input(fmt::format("unknown spatial-index table: {}", name)));
}

DataTable data_table_for(LayerKind kind) {
  switch (kind) {
    case LayerKind::Sensor:
    case LayerKind::Leaks:
      return DataTable::SensorPoint;
    case LayerKind::Wind:
      return DataTable::WindSample;
    case LayerKind::Boundaries:
      return DataTable::BoundaryFeature;
    case LayerKind::Plumes:
      return DataTable::Plume;
  }
  return DataTable::SensorPoint;
}

IndexTable index_table_of(DataTable t) {
  switch (t) {
    case DataTable::SensorPoint:
      return IndexTable::Sensor;
    case DataTable::WindSample:
      return IndexTable::Wind;
    case DataTable::BoundaryFeature:
      return IndexTable::Boundary;
    case DataTable::Plume:
      return IndexTable::Plume;
  }
  return IndexTable::Sensor;
}

IndexTable index_table_for(LayerKind kind) {
  return index_table_of(data_table_for(kind));
}

// ---------------------------------------------------------------------------
// Row indices, ids and the shared queries

CoreStatus check_packable(LayerId layer) {
  if (layer.value < 0 || layer.value > kMaxPackableLayerId) {
    return Err(CoreError::invalid_input(
        fmt::format("layer id {} out of range for rowid packing", layer.value)));
  }
  return {};
}

CoreResult<IdRange> layer_id_range(LayerId layer) {
  QV_TRY(check_packable(layer));
  const int64_t low = pack_rowid(layer, 0);
  return IdRange{low, pack_rowid(layer, 0xFFFFFFFFu)};
}

namespace {
// Runs a one-row, one-column integer query bound to the layer id.
CoreResult<int64_t> query_layer_i64(Connection& conn, const std::string& sql, LayerId layer) {
  QV_ASSIGN_OR_RETURN(Statement st, conn.prepare(sql));
  QV_TRY(st.bind_all(layer));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return Err(CoreError::storage("query returned no rows"));
  return st.col_i64(0);
}
}  // namespace

CoreResult<uint32_t> next_idx(Connection& conn, DataTable table, LayerId layer) {
  QV_ASSIGN_OR_RETURN(
      const int64_t v,
      query_layer_i64(conn,
                      fmt::format("SELECT COALESCE(MAX(idx) + 1, 0) FROM {} WHERE layer_id = ?",
                                  table_name(table)),
                      layer));
  return static_cast<uint32_t>(v);
}

CoreResult<uint32_t> next_idx(Connection& conn, std::string_view table, LayerId layer) {
  QV_ASSIGN_OR_RETURN(const DataTable t, parse_data_table(table));
  return next_idx(conn, t, layer);
}

CoreResult<uint32_t> next_file_idx_in(Connection& conn, LayerId layer) {
  QV_ASSIGN_OR_RETURN(
      const int64_t v,
      query_layer_i64(conn,
                      "SELECT COALESCE(MAX(file_idx) + 1, 1) FROM source_file WHERE layer_id = ?",
                      layer));
  return static_cast<uint32_t>(v);
}

int64_t epoch_ms_at(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<int64_t>(ms.count());
}

int64_t now_ms() {
  return epoch_ms_at(std::chrono::system_clock::now());
}

CoreResult<uint64_t> row_count(Connection& conn, DataTable table, LayerId layer) {
  QV_ASSIGN_OR_RETURN(
      const int64_t v,
      query_layer_i64(conn,
                      fmt::format("SELECT COUNT(*) FROM {} WHERE layer_id = ?", table_name(table)),
                      layer));
  return static_cast<uint64_t>(v < 0 ? 0 : v);
}

CoreResult<uint64_t> row_count(Connection& conn, std::string_view table, LayerId layer) {
  QV_ASSIGN_OR_RETURN(const DataTable t, parse_data_table(table));
  return row_count(conn, t, layer);
}

CoreResult<std::optional<Bbox>> layer_bbox(Connection& conn, IndexTable table, LayerId layer) {
  QV_TRY(check_packable(layer));
  // The same four aggregates as "SELECT MIN(min_lat), MAX(max_lat),
  // MIN(min_lon), MAX(max_lon) FROM {} WHERE id >= low AND id <= last",
  // which scans the whole spatial index (an id range does not narrow an
  // R*Tree search): here each side visits a few nodes.
  QV_ASSIGN_OR_RETURN(
      Statement st,
      conn.prepare(fmt::format(
          "SELECT (SELECT MIN(min_lat) FROM {0} WHERE id MATCH qv_layer_extent(?1, 0)), "
          "(SELECT MAX(max_lat) FROM {0} WHERE id MATCH qv_layer_extent(?1, 1)), "
          "(SELECT MIN(min_lon) FROM {0} WHERE id MATCH qv_layer_extent(?1, 2)), "
          "(SELECT MAX(max_lon) FROM {0} WHERE id MATCH qv_layer_extent(?1, 3))",
          table_name(table))));
  QV_TRY(st.bind_all(layer));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return std::optional<Bbox>();
  Bbox b;
  double* out[] = {&b.min_lat, &b.max_lat, &b.min_lon, &b.max_lon};
  for (int i = 0; i < 4; ++i) {
    QV_ASSIGN_OR_RETURN(const std::optional<double> v, st.col_opt_f64(i));
    if (!v) return std::optional<Bbox>();
    *out[i] = *v;
  }
  return std::optional<Bbox>(b);
}

CoreResult<std::optional<Bbox>> layer_bbox(Connection& conn, std::string_view table,
                                           LayerId layer) {
  QV_ASSIGN_OR_RETURN(const IndexTable t, parse_index_table(table));
  return layer_bbox(conn, t, layer);
}

CoreResult<Statement> prepare_index_insert(Connection& conn, IndexTable table) {
  return conn.prepare(
      fmt::format("INSERT INTO {} (id, min_lat, max_lat, min_lon, max_lon) VALUES (?,?,?,?,?)",
                  table_name(table)));
}

CoreResult<Statement> prepare_index_insert(Connection& conn, std::string_view table) {
  QV_ASSIGN_OR_RETURN(const IndexTable t, parse_index_table(table));
  return prepare_index_insert(conn, t);
}

std::string placeholders(size_t n) {
  std::string s = "?";
  s.reserve(n * 2);
  for (size_t i = 1; i < n; ++i) s += ",?";
  return s;
}

CoreStatus insert_source_file(Connection& conn, LayerId layer, uint32_t file_idx,
                              const NewSourceFile& file, int64_t ingest_ts_ms) {
  QV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare("INSERT INTO source_file (layer_id, file_idx, source_path, "
                                   "display_name, template_id, column_mapping_json, row_count, "
                                   "ingest_ts_ms) VALUES (?, ?, ?, ?, ?, ?, 0, ?)"));
  QV_TRY(st.bind_all(layer, file_idx, file.source_path, file.display_name, file.template_id,
                     file.column_mapping_json, ingest_ts_ms));
  return st.run();
}

CoreStatus set_source_file_row_count(Connection& conn, LayerId layer, uint32_t file_idx,
                                     uint32_t row_count) {
  QV_ASSIGN_OR_RETURN(
      Statement st,
      conn.prepare("UPDATE source_file SET row_count = ? WHERE layer_id = ? AND file_idx = ?"));
  QV_TRY(st.bind_all(row_count, layer, file_idx));
  return st.run();
}

// ---------------------------------------------------------------------------
// Pragmas, schema and migrations

CoreStatus apply_pragmas(Connection& conn) {
  {
    // A query: its one row names the mode now in force, which is not examined.
    QV_ASSIGN_OR_RETURN(Statement st, conn.prepare("PRAGMA journal_mode = WAL"));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (row) (void)sqlite3_column_text(st.raw(), 0);
  }
  QV_TRY(conn.exec("PRAGMA synchronous = NORMAL"));
  QV_TRY(conn.exec("PRAGMA foreign_keys = ON"));
  QV_TRY(conn.exec("PRAGMA mmap_size = 268435456"));
  QV_TRY(conn.exec("PRAGMA temp_store = MEMORY"));
  return {};
}

namespace {

constexpr std::string_view kLayerTableColumns =
    "(id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "kind TEXT NOT NULL CHECK (kind IN ('sensor', 'wind', 'boundaries', 'plumes', 'leaks')), "
    "visible INTEGER NOT NULL DEFAULT 1, "
    "palette_json TEXT, "
    "filter_expr TEXT, "
    "style_json TEXT, "
    "created_at_ms INTEGER NOT NULL, "
    "updated_at_ms INTEGER NOT NULL, "
    "UNIQUE (name, kind))";

// Every table, index and spatial index of schema version 2, in creation
// order. Each statement may be repeated.
std::string creation_batch() {
  return fmt::format(
      R"sql(
CREATE TABLE IF NOT EXISTS project_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS layer {};
CREATE TABLE IF NOT EXISTS source_file (
  layer_id INTEGER NOT NULL REFERENCES layer(id) ON DELETE CASCADE,
  file_idx INTEGER NOT NULL,
  source_path TEXT NOT NULL,
  display_name TEXT NOT NULL,
  template_id TEXT,
  column_mapping_json TEXT,
  row_count INTEGER NOT NULL DEFAULT 0,
  ingest_ts_ms INTEGER NOT NULL,
  PRIMARY KEY (layer_id, file_idx)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_source_file_layer ON source_file (layer_id);
CREATE TABLE IF NOT EXISTS sensor_point (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  ts_ms INTEGER,
  altitude REAL,
  alt_ttf REAL,
  pitch REAL,
  roll REAL,
  heading REAL,
  ground_speed REAL,
  value REAL,
  extras_json TEXT,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file (layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_sensor_point_time ON sensor_point (layer_id, ts_ms);
CREATE INDEX IF NOT EXISTS idx_sensor_point_file ON sensor_point (layer_id, file_idx);
CREATE INDEX IF NOT EXISTS idx_sensor_agg
  ON sensor_point (layer_id, idx, lat, lon, value, altitude, alt_ttf, file_idx);
CREATE VIRTUAL TABLE IF NOT EXISTS sensor_rtree USING rtree (id, min_lat, max_lat, min_lon, max_lon);
CREATE TABLE IF NOT EXISTS wind_sample (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  ts_ms INTEGER,
  speed_ms REAL NOT NULL,
  direction_deg REAL NOT NULL,
  height_m REAL,
  rose_json TEXT,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file (layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_wind_sample_file ON wind_sample (layer_id, file_idx);
CREATE VIRTUAL TABLE IF NOT EXISTS wind_rtree USING rtree (id, min_lat, max_lat, min_lon, max_lon);
CREATE TABLE IF NOT EXISTS boundary_feature (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  name TEXT,
  geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file (layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_boundary_feature_file ON boundary_feature (layer_id, file_idx);
CREATE VIRTUAL TABLE IF NOT EXISTS boundary_rtree USING rtree (id, min_lat, max_lat, min_lon, max_lon);
CREATE TABLE IF NOT EXISTS plume (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  name TEXT,
  geom_wkb BLOB NOT NULL,
  flow_rate_kg_per_hour REAL,
  flow_rate_mean_kg_per_hour REAL,
  flow_rate_min_kg_per_hour REAL,
  flow_rate_max_kg_per_hour REAL,
  flow_rate_spread_pct REAL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file (layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_plume_file ON plume (layer_id, file_idx);
CREATE VIRTUAL TABLE IF NOT EXISTS plume_rtree USING rtree (id, min_lat, max_lat, min_lon, max_lon);
CREATE TABLE IF NOT EXISTS plume_plane (
  layer_id INTEGER NOT NULL,
  plume_idx INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  q_kg_per_hour REAL NOT NULL,
  with_signal INTEGER NOT NULL,
  geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, plume_idx, seq),
  FOREIGN KEY (layer_id, plume_idx) REFERENCES plume (layer_id, idx) ON DELETE CASCADE
) WITHOUT ROWID;
)sql",
      kLayerTableColumns);
}

CoreResult<bool> table_exists(Connection& conn, std::string_view name) {
  QV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?"));
  QV_TRY(st.bind_all(name));
  return st.step();
}

CoreResult<std::vector<std::string>> table_columns(Connection& conn, std::string_view table) {
  QV_ASSIGN_OR_RETURN(Statement st, conn.prepare(fmt::format("PRAGMA table_info({})", table)));
  std::vector<std::string> names;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(std::string n, st.col_text(1));
    names.push_back(std::move(n));
  }
  return names;
}

// Adds the columns that later versions introduced to tables that exist.
// Runs before the creation batch, whose covering index names alt_ttf: an
// older sensor_point without it would otherwise fail every open.
CoreStatus migrate_columns(Connection& conn) {
  struct Added {
    DataTable table;
    std::string_view column;
    std::string_view type;
  };
  static constexpr Added kAdded[] = {
      {DataTable::Plume, "flow_rate_kg_per_hour", "REAL"},
      {DataTable::Plume, "flow_rate_mean_kg_per_hour", "REAL"},
      {DataTable::Plume, "flow_rate_min_kg_per_hour", "REAL"},
      {DataTable::Plume, "flow_rate_max_kg_per_hour", "REAL"},
      {DataTable::Plume, "flow_rate_spread_pct", "REAL"},
      {DataTable::SensorPoint, "alt_ttf", "REAL"},
      {DataTable::WindSample, "rose_json", "TEXT"},
  };
  for (DataTable t : {DataTable::Plume, DataTable::SensorPoint, DataTable::WindSample}) {
    QV_ASSIGN_OR_RETURN(const bool exists, table_exists(conn, table_name(t)));
    if (!exists) continue;
    QV_ASSIGN_OR_RETURN(const std::vector<std::string> have, table_columns(conn, table_name(t)));
    for (const Added& a : kAdded) {
      if (a.table != t) continue;
      bool present = false;
      for (const auto& h : have) present = present || h == a.column;
      if (present) continue;
      QV_TRY(conn.exec(
          fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table_name(t), a.column, a.type)));
    }
  }
  return {};
}

// Turns foreign keys back on however the migration ends.
struct ForeignKeysBackOn {
  Connection& conn;
  ~ForeignKeysBackOn() { (void)conn.exec("PRAGMA foreign_keys=ON"); }
};

// Rebuilds the layer table with the five kinds and removes the retired
// flux-plane layers. Foreign keys are off (so dropping the old table
// cascades nothing), hence everything that hangs off a removed layer is
// deleted here explicitly; and the AUTOINCREMENT counter, which the rebuild
// would reset to the largest surviving id, is carried over so that no new
// layer inherits a removed layer's id.
CoreStatus migrate_layer_kinds(Connection& conn) {
  QV_TRY(conn.exec("PRAGMA foreign_keys=OFF"));
  ForeignKeysBackOn fk_on{conn};
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn, "BEGIN"));

  // The counter to keep: the larger of the old sequence and the largest id.
  int64_t counter = 0;
  {
    QV_ASSIGN_OR_RETURN(const bool have_seq, table_exists(conn, "sqlite_sequence"));
    if (have_seq) {
      QV_ASSIGN_OR_RETURN(Statement st,
                          conn.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'layer'"));
      QV_ASSIGN_OR_RETURN(const bool row, st.step());
      if (row) {
        QV_ASSIGN_OR_RETURN(const std::optional<int64_t> s, st.col_opt_i64(0));
        if (s && *s > counter) counter = *s;
      }
    }
    QV_ASSIGN_OR_RETURN(Statement st, conn.prepare("SELECT MAX(id) FROM layer"));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (row) {
      QV_ASSIGN_OR_RETURN(const std::optional<int64_t> m, st.col_opt_i64(0));
      if (m && *m > counter) counter = *m;
    }
  }

  // Rows of the retired layers, children first.
  std::vector<int64_t> retired;
  {
    QV_ASSIGN_OR_RETURN(Statement st,
                        conn.prepare("SELECT id FROM layer WHERE kind = 'flux_planes'"));
    for (;;) {
      QV_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      QV_ASSIGN_OR_RETURN(const int64_t id, st.col_i64(0));
      retired.push_back(id);
    }
  }
  if (!retired.empty()) {
    constexpr std::string_view kRetired =
        "layer_id IN (SELECT id FROM layer WHERE kind = 'flux_planes')";
    QV_ASSIGN_OR_RETURN(const bool have_planes, table_exists(conn, "plume_plane"));
    if (have_planes) QV_TRY(conn.exec(fmt::format("DELETE FROM plume_plane WHERE {}", kRetired)));
    for (DataTable t : kAllDataTables) {
      QV_ASSIGN_OR_RETURN(const bool exists, table_exists(conn, table_name(t)));
      if (exists)
        QV_TRY(conn.exec(fmt::format("DELETE FROM {} WHERE {}", table_name(t), kRetired)));
    }
    QV_ASSIGN_OR_RETURN(const bool have_files, table_exists(conn, "source_file"));
    if (have_files) QV_TRY(conn.exec(fmt::format("DELETE FROM source_file WHERE {}", kRetired)));
    for (IndexTable t : kAllIndexTables) {
      QV_ASSIGN_OR_RETURN(const bool exists, table_exists(conn, table_name(t)));
      if (!exists) continue;
      QV_ASSIGN_OR_RETURN(
          Statement st,
          conn.prepare(fmt::format("DELETE FROM {} WHERE id >= ? AND id <= ?", table_name(t))));
      for (int64_t id : retired) {
        const auto range = layer_id_range(LayerId(id));
        if (!range) continue;  // such an id never had spatial-index rows
        QV_TRY(st.bind_all(range->low, range->last));
        QV_TRY(st.run());
      }
    }
  }

  QV_TRY(conn.exec("DELETE FROM layer WHERE kind = 'flux_planes'"));
  QV_TRY(conn.exec("DROP TABLE IF EXISTS flux_plane_rtree"));
  QV_TRY(conn.exec("DROP TABLE IF EXISTS flux_plane"));
  QV_TRY(conn.exec(fmt::format("CREATE TABLE layer_new {}", kLayerTableColumns)));
  QV_TRY(conn.exec(
      "INSERT INTO layer_new (id, name, kind, visible, palette_json, filter_expr, style_json, "
      "created_at_ms, updated_at_ms) SELECT id, name, kind, visible, palette_json, filter_expr, "
      "style_json, created_at_ms, updated_at_ms FROM layer"));
  QV_TRY(conn.exec("DROP TABLE layer"));
  QV_TRY(conn.exec("ALTER TABLE layer_new RENAME TO layer"));
  if (counter > 0) {
    // sqlite_sequence exists now: layer_new has an AUTOINCREMENT column.
    QV_ASSIGN_OR_RETURN(Statement up,
                        conn.prepare("UPDATE sqlite_sequence SET seq = ? WHERE name = 'layer'"));
    QV_TRY(up.bind_all(counter));
    QV_TRY(up.run());
    if (conn.changes() == 0) {
      QV_ASSIGN_OR_RETURN(
          Statement ins,
          conn.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES ('layer', ?)"));
      QV_TRY(ins.bind_all(counter));
      QV_TRY(ins.run());
    }
  }
  return tx.commit();
}

CoreError parse_error(std::string_view text, std::string_view why) {
  return CoreError::storage(fmt::format("schema_version \"{}\": {}", text, why));
}

// A decimal signed 32-bit integer: an optional sign, then digits only.
CoreResult<int32_t> parse_version_text(std::string_view text) {
  if (text.empty()) return Err(parse_error(text, "cannot parse integer from empty string"));
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return Err(parse_error(text, "invalid digit found in string"));
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return Err(parse_error(text, "invalid digit found in string"));
    v = v * 10 + (c - '0');
    if (!negative && v > INT32_MAX) {
      return Err(parse_error(text, "number too large to fit in target type"));
    }
    if (negative && -v < INT32_MIN) {
      return Err(parse_error(text, "number too small to fit in target type"));
    }
  }
  return static_cast<int32_t>(negative ? -v : v);
}

}  // namespace

CoreResult<int32_t> read_schema_version(Connection& conn) {
  {
    QV_ASSIGN_OR_RETURN(
        Statement st,
        conn.prepare(
            "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='project_meta'"));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) return 0;
    QV_ASSIGN_OR_RETURN(const int64_t n, st.col_i64(0));
    if (n == 0) return 0;
  }
  QV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare("SELECT value FROM project_meta WHERE key = 'schema_version'"));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return 0;
  QV_ASSIGN_OR_RETURN(const std::string text, st.col_text(0));
  return parse_version_text(text);
}

// ---------------------------------------------------------------------------
// ConnectionGuard and SqliteStore

ConnectionGuard::ConnectionGuard(SqliteStore* store, std::unique_lock<std::mutex> lock)
    : store_(store), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionGuard::~ConnectionGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
    store_->poisoned_.store(true);
  }
}

Connection& ConnectionGuard::conn() const {
  return store_->conn_;
}

SqliteStore::SqliteStore(std::filesystem::path folder, Connection conn)
    : folder_(std::move(folder)), conn_(std::move(conn)) {}

SqliteStore::~SqliteStore() = default;

CoreResult<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::filesystem::path& folder) {
  QV_ASSIGN_OR_RETURN(const AppConfig defaults, AppConfig::app_defaults());
  return open_with_defaults(folder, defaults);
}

CoreResult<std::unique_ptr<SqliteStore>> SqliteStore::open_with_defaults(
    const std::filesystem::path& folder, const AppConfig& defaults) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(CoreError::io(IoError::from_errno(ec.value())));
  const std::filesystem::path abs = std::filesystem::absolute(folder, ec);
  if (ec) return Err(CoreError::io(IoError::from_errno(ec.value())));
  QV_ASSIGN_OR_RETURN(Connection conn, Connection::open_file(abs / "project.db"));
  QV_TRY(apply_pragmas(conn));
  std::unique_ptr<SqliteStore> store(new SqliteStore(folder, std::move(conn)));
  QV_TRY(store->ensure_schema());
  QV_TRY(store->ensure_config_snapshot(defaults));
  return store;
}

CoreResult<ConnectionGuard> SqliteStore::lock() {
  std::unique_lock<std::mutex> l(mutex_);
  if (poisoned_.load()) {
    l.unlock();
    return Err(CoreError::invalid_input(
        "connection mutex poisoned: poisoned lock: another task failed inside"));
  }
  return ConnectionGuard(this, std::move(l));
}

CoreStatus SqliteStore::ensure_schema() {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(const int32_t found, read_schema_version(c));
  if (found > kSchemaVersion) {
    return Err(CoreError::schema_version_unsupported(static_cast<uint32_t>(found),
                                                     static_cast<uint32_t>(kSchemaVersion)));
  }
  std::optional<std::string> layer_sql;
  {
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='layer'"));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (row) {
      QV_ASSIGN_OR_RETURN(layer_sql, st.col_opt_text(0));
      if (!layer_sql) layer_sql = std::string();
    }
  }
  if (layer_sql) {
    QV_ASSIGN_OR_RETURN(const bool has_flux, table_exists(c, "flux_plane"));
    if (layer_sql->find("'leaks'") == std::string::npos || has_flux) {
      QV_TRY(migrate_layer_kinds(c));
    }
  }
  QV_TRY(migrate_columns(c));
  QV_TRY(c.exec(creation_batch()));
  QV_ASSIGN_OR_RETURN(
      Statement st,
      c.prepare("INSERT OR REPLACE INTO project_meta (key, value) VALUES ('schema_version', ?)"));
  QV_TRY(st.bind_all(fmt::format("{}", kSchemaVersion)));
  return st.run();
}

CoreStatus SqliteStore::ensure_config_snapshot(const AppConfig& config) {
  QV_ASSIGN_OR_RETURN(const std::optional<std::string> have, get_meta("config_snapshot"));
  if (have) return {};
  QV_ASSIGN_OR_RETURN(const std::string json, config.to_snapshot_json());
  return set_meta("config_snapshot", json);
}

// ProjectRepo ---------------------------------------------------------------

CoreResult<uint32_t> SqliteStore::schema_version() {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(const int32_t v, read_schema_version(g.conn()));
  if (v < 0) {
    return Err(CoreError::storage(fmt::format("schema_version {} is negative", v)));
  }
  return static_cast<uint32_t>(v);
}

CoreResult<std::optional<std::string>> SqliteStore::get_meta(std::string_view key) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(Statement st,
                      g.conn().prepare("SELECT value FROM project_meta WHERE key = ?"));
  QV_TRY(st.bind_all(key));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return std::optional<std::string>();
  QV_ASSIGN_OR_RETURN(std::string v, st.col_text(0));
  return std::optional<std::string>(std::move(v));
}

CoreStatus SqliteStore::set_meta(std::string_view key, std::string_view value) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("INSERT OR REPLACE INTO project_meta (key, value) VALUES (?, ?)"));
  QV_TRY(st.bind_all(key, value));
  return st.run();
}

// LayerRepo -----------------------------------------------------------------

namespace {

constexpr std::string_view kLayerSelect =
    "SELECT id, name, kind, visible, style_json, created_at_ms, updated_at_ms FROM layer";

CoreResult<Layer> read_layer(const Statement& st) {
  Layer l;
  QV_ASSIGN_OR_RETURN(const int64_t id, st.col_i64(0));
  l.id = LayerId(id);
  QV_ASSIGN_OR_RETURN(l.name, st.col_text(1));
  QV_ASSIGN_OR_RETURN(const std::string kind, st.col_text(2));
  l.kind = parse_layer_kind(kind).value_or(LayerKind::Sensor);
  QV_ASSIGN_OR_RETURN(const int64_t visible, st.col_i64(3));
  l.visible = visible != 0;
  QV_ASSIGN_OR_RETURN(l.style_json, st.col_opt_text(4));
  QV_ASSIGN_OR_RETURN(l.created_at_ms, st.col_i64(5));
  QV_ASSIGN_OR_RETURN(l.updated_at_ms, st.col_i64(6));
  return l;
}

bool is_constraint(int rc) {
  return (rc & 0xFF) == SQLITE_CONSTRAINT;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Runs an UPDATE of one layer row; LayerNotFound when it matched none.
CoreStatus update_layer_row(Connection& c, Statement& st, LayerId id) {
  QV_TRY(st.run());
  if (c.changes() == 0) return Err(CoreError::layer_not_found(id));
  return {};
}

}  // namespace

CoreResult<std::vector<Layer>> SqliteStore::list_layers() {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(Statement st, g.conn().prepare(fmt::format("{} ORDER BY id", kLayerSelect)));
  std::vector<Layer> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(Layer l, read_layer(st));
    out.push_back(std::move(l));
  }
  return out;
}

CoreResult<LayerId> SqliteStore::create_layer(std::string_view name, LayerKind kind) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  const int64_t now = now_ms();
  QV_ASSIGN_OR_RETURN(Statement st,
                      c.prepare("INSERT INTO layer (name, kind, visible, created_at_ms, "
                                "updated_at_ms) VALUES (?, ?, 1, ?, ?)"));
  QV_TRY(st.bind_all(name, layer_kind_text(kind), now, now));
  auto r = st.run();
  if (!r) {
    if (!is_constraint(st.last_rc())) return Err(std::move(r).error());
    const std::string& msg = r.error().inner()->message;
    if (ascii_lower(msg).find("check") != std::string::npos) {
      return Err(CoreError::invalid_input(
          fmt::format("layer kind {} rejected by DB CHECK constraint (schema migration needed): {}",
                      layer_kind_debug(kind), msg)));
    }
    return Err(CoreError::layer_name_conflict(kind, std::string(name)));
  }
  return LayerId(c.last_insert_rowid());
}

CoreStatus SqliteStore::delete_layer(LayerId id) {
  QV_ASSIGN_OR_RETURN(const IdRange range, layer_id_range(id));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  // One transaction: a failure part-way never leaves a live layer with its
  // spatial index already gone.
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  for (IndexTable t : kAllIndexTables) {
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare(fmt::format("DELETE FROM {} WHERE id >= ? AND id <= ?", table_name(t))));
    QV_TRY(st.bind_all(range.low, range.last));
    QV_TRY(st.run());
  }
  QV_ASSIGN_OR_RETURN(Statement st, c.prepare("DELETE FROM layer WHERE id = ?"));
  QV_TRY(st.bind_all(id));
  QV_TRY(st.run());
  if (c.changes() == 0) return Err(CoreError::layer_not_found(id));
  return tx.commit();
}

CoreStatus SqliteStore::rename_layer(LayerId id, std::string_view name) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Statement st,
                      c.prepare("UPDATE layer SET name = ?, updated_at_ms = ? WHERE id = ?"));
  QV_TRY(st.bind_all(name, now_ms(), id));
  auto r = st.run();
  if (!r) {
    if (is_constraint(st.last_rc())) {
      return Err(CoreError::invalid_input(fmt::format("layer name conflict: {}", name)));
    }
    return r;
  }
  if (c.changes() == 0) return Err(CoreError::layer_not_found(id));
  return {};
}

CoreStatus SqliteStore::set_style_json(LayerId id, std::optional<std::string_view> style) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("UPDATE layer SET style_json = ?, updated_at_ms = ? WHERE id = ?"));
  QV_TRY(st.bind_all(style, now_ms(), id));
  return update_layer_row(g.conn(), st, id);
}

CoreStatus SqliteStore::set_visibility(LayerId id, bool visible) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("UPDATE layer SET visible = ?, updated_at_ms = ? WHERE id = ?"));
  QV_TRY(st.bind_all(visible, now_ms(), id));
  return update_layer_row(g.conn(), st, id);
}

CoreResult<Layer> SqliteStore::get_layer(LayerId id) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(Statement st, g.conn().prepare(fmt::format("{} WHERE id = ?", kLayerSelect)));
  QV_TRY(st.bind_all(id));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return Err(CoreError::layer_not_found(id));
  return read_layer(st);
}

// SourceFileRepo ------------------------------------------------------------

CoreResult<std::vector<SourceFile>> SqliteStore::list_files(LayerId layer) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("SELECT layer_id, file_idx, source_path, display_name, template_id, "
                       "column_mapping_json, row_count, ingest_ts_ms FROM source_file WHERE "
                       "layer_id = ? ORDER BY file_idx"));
  QV_TRY(st.bind_all(layer));
  std::vector<SourceFile> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    SourceFile f;
    QV_ASSIGN_OR_RETURN(const int64_t lid, st.col_i64(0));
    f.layer_id = LayerId(lid);
    QV_ASSIGN_OR_RETURN(const int64_t fidx, st.col_i64(1));
    f.file_idx = static_cast<uint32_t>(fidx);
    QV_ASSIGN_OR_RETURN(f.source_path, st.col_text(2));
    QV_ASSIGN_OR_RETURN(f.display_name, st.col_text(3));
    QV_ASSIGN_OR_RETURN(f.template_id, st.col_opt_text(4));
    QV_ASSIGN_OR_RETURN(f.column_mapping_json, st.col_opt_text(5));
    QV_ASSIGN_OR_RETURN(const int64_t rows, st.col_i64(6));
    f.row_count = static_cast<uint32_t>(rows);
    QV_ASSIGN_OR_RETURN(f.ingest_ts_ms, st.col_i64(7));
    out.push_back(std::move(f));
  }
  return out;
}

CoreResult<uint32_t> SqliteStore::ensure_drawn_source_file(LayerId layer) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  {
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare("SELECT file_idx FROM source_file WHERE layer_id = ? AND source_path = ?"));
    QV_TRY(st.bind_all(layer, "(drawn)"));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (row) {
      QV_ASSIGN_OR_RETURN(const int64_t v, st.col_i64(0));
      st.reset();
      QV_TRY(tx.commit());
      return static_cast<uint32_t>(v);
    }
  }
  QV_ASSIGN_OR_RETURN(const uint32_t file_idx, next_file_idx_in(c, layer));
  QV_TRY(insert_source_file(c, layer, file_idx,
                            NewSourceFile{"(drawn)", "Drawn features", std::nullopt, std::nullopt},
                            now_ms()));
  QV_TRY(tx.commit());
  return file_idx;
}

// Shared by the row repositories --------------------------------------------

CoreResult<uint64_t> SqliteStore::locked_row_count(DataTable table, LayerId layer) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return row_count(g.conn(), table, layer);
}

CoreResult<std::optional<Bbox>> SqliteStore::locked_bbox(IndexTable table, LayerId layer) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return layer_bbox(g.conn(), table, layer);
}

}  // namespace qv::storage
