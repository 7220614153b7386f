// The project database's layout: table names from enums, row indices and
// packed spatial-index ids, the shared count and extent queries, the
// pragmas, the version-2 schema and the migrations of older files.
#include "storage/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace qv::storage {

// ---------------------------------------------------------------------------
// Tables

std::string_view table_name(DataTable t) {
  // SQL cannot bind a table name as a parameter, so these names are formatted into statements.
  // They must match the names in creation_batch.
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
  // Reached only with a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new enumerator lacks a case.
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
  // Matching against table_name keeps one list of spellings. The overloads that take a string pass
  // through here, so a name that is not in the list ends as an error before SQL is built from it.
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
    // Leaks have no table of their own: they share sensor_point and, through index_table_for,
    // sensor_rtree. The layer id is what tells their rows from sensor rows.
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
  // Going through the data table keeps the two mappings in step, so a kind cannot end up with the
  // rows of one table and the index of another.
  return index_table_of(data_table_for(kind));
}

// ---------------------------------------------------------------------------
// Row indices, ids and the shared queries

CoreStatus check_packable(LayerId layer) {
  // Both 0 and kMaxPackableLayerId pass. Code that builds a spatial-index id range from a layer id
  // checks here first.
  if (layer.value < 0 || layer.value > kMaxPackableLayerId) {
    return Err(CoreError::invalid_input(
        fmt::format("layer id {} out of range for rowid packing", layer.value)));
  }
  return {};
}

CoreResult<IdRange> layer_id_range(LayerId layer) {
  QV_TRY(check_packable(layer));
  // Both ends are inclusive and span the full 32-bit row index, from 0 to 4294967295, so queries
  // must compare with <= on the upper end.
  const int64_t low = pack_rowid(layer, 0);
  return IdRange{low, pack_rowid(layer, 0xFFFFFFFFu)};
}

namespace {
// Runs a one-row, one-column integer query bound to the layer id.
CoreResult<int64_t> query_layer_i64(Connection& conn, const std::string& sql, LayerId layer) {
  // The SQL must have exactly one parameter, the layer id. The callers use COUNT or COALESCE, so
  // the value they read is not NULL even for a layer without rows.
  QV_ASSIGN_OR_RETURN(Statement st, conn.prepare(sql));
  QV_TRY(st.bind_all(layer));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return Err(CoreError::storage("query returned no rows"));
  return st.col_i64(0);
}
}  // namespace

CoreError row_numbers_out_of_range(std::string_view op, LayerId layer, int64_t idx) {
  return CoreError::storage(fmt::format(
      "{}: layer {} has row numbers out of range ({} is one); the project file may be damaged", op,
      layer.value, idx));
}

CoreResult<uint32_t> row_index_of(std::string_view op, LayerId layer, int64_t idx) {
  // The idx columns are 64-bit in SQLite while the program uses 32 bits. 4294967295 passes;
  // 4294967296 and -1 become errors instead of wrapping to another row's number.
  if (idx < 0 || idx > int64_t{UINT32_MAX}) return Err(row_numbers_out_of_range(op, layer, idx));
  return static_cast<uint32_t>(idx);
}

CoreError no_row_number_left(LayerId layer) {
  return CoreError::storage(fmt::format("adding rows: layer {} has no row number left above {}",
                                        layer.value, UINT32_MAX));
}

CoreResult<uint32_t> next_idx(Connection& conn, DataTable table, LayerId layer) {
  // MAX alone, and the one added here: in SQL the sum would turn into a
  // real past the largest 64-bit integer.
  QV_ASSIGN_OR_RETURN(
      Statement st,
      conn.prepare(fmt::format("SELECT MAX(idx) FROM {} WHERE layer_id = ?", table_name(table))));
  QV_TRY(st.bind_all(layer));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return Err(CoreError::storage("query returned no rows"));
  // MAX over no rows yields one row holding NULL, so an empty layer shows up as an absent value
  // and starts at index 0.
  QV_ASSIGN_OR_RETURN(const std::optional<int64_t> largest, st.col_opt_i64(0));
  if (!largest) return uint32_t{0};
  // A full layer is told apart from a damaged one: 4294967295 is a valid last index with no
  // successor, while larger values go to the range error below.
  if (*largest == int64_t{UINT32_MAX}) return Err(no_row_number_left(layer));
  // -1 is let through because adding one gives the valid index 0. With a largest index of 41 the
  // result is 42. Gaps below the largest index are not refilled.
  if (*largest < -1 || *largest > int64_t{UINT32_MAX}) {
    return Err(row_numbers_out_of_range("adding rows", layer, *largest));
  }
  return static_cast<uint32_t>(*largest + 1);
}

CoreResult<uint32_t> next_idx(Connection& conn, std::string_view table, LayerId layer) {
  QV_ASSIGN_OR_RETURN(const DataTable t, parse_data_table(table));
  return next_idx(conn, t, layer);
}

CoreResult<uint32_t> next_file_idx_in(Connection& conn, LayerId layer) {
  // File numbers start at 1, unlike row indices, which start at 0. A layer whose largest file_idx
  // is 3 gets 4.
  QV_ASSIGN_OR_RETURN(
      const int64_t v,
      query_layer_i64(conn,
                      "SELECT COALESCE(MAX(file_idx) + 1, 1) FROM source_file WHERE layer_id = ?",
                      layer));
  return static_cast<uint32_t>(v);
}

int64_t epoch_ms_at(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Times before 1970 become 0. The cast to milliseconds drops the fraction, so 1.9 ms counts as
  // 1.
  return ms.count() < 0 ? 0 : static_cast<int64_t>(ms.count());
}

int64_t now_ms() {
  return epoch_ms_at(std::chrono::system_clock::now());
}

CoreResult<uint64_t> row_count(Connection& conn, DataTable table, LayerId layer) {
  // Counts the rows themselves, so the cost grows with the layer. stored_row_count gives the total
  // kept in source_file without reading the data table.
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

CoreResult<uint64_t> stored_row_count(Connection& conn, LayerId layer) {
  // The result is as good as the row_count values kept per file: insert_source_file starts them at
  // 0, set_source_file_row_count sets them, and recount_source_files corrects them for migrated
  // files. SUM over no files is NULL, hence the COALESCE.
  QV_ASSIGN_OR_RETURN(
      const int64_t v,
      query_layer_i64(
          conn, "SELECT COALESCE(SUM(row_count), 0) FROM source_file WHERE layer_id = ?", layer));
  return static_cast<uint64_t>(v < 0 ? 0 : v);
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
  // The order of the pointers must follow the four subqueries, because column i is written through
  // out[i].
  double* out[] = {&b.min_lat, &b.max_lat, &b.min_lon, &b.max_lon};
  for (int i = 0; i < 4; ++i) {
    QV_ASSIGN_OR_RETURN(const std::optional<double> v, st.col_opt_f64(i));
    // An aggregate over no entries is NULL, so a layer without spatial-index rows has no box,
    // rather than a box at 0, 0. The R*Tree keeps 32-bit coordinates rounded outward, so a box can
    // be slightly larger than the exact data.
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
  // The caller binds a packed id followed by min and max per axis. The order is min_lat, max_lat,
  // min_lon, max_lon, which differs from a corner-by-corner order.
  return conn.prepare(
      fmt::format("INSERT INTO {} (id, min_lat, max_lat, min_lon, max_lon) VALUES (?,?,?,?,?)",
                  table_name(table)));
}

CoreResult<Statement> prepare_index_insert(Connection& conn, std::string_view table) {
  QV_ASSIGN_OR_RETURN(const IndexTable t, parse_index_table(table));
  return prepare_index_insert(conn, t);
}

CoreResult<std::vector<int64_t>> index_ids_in_range(Connection& conn, IndexTable table,
                                                    IdRange range) {
  // Reads the R*Tree's own rowid table, where rowid is the primary key and a range is a quick
  // lookup. The same condition on the virtual table would scan the whole index.
  QV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare(fmt::format("SELECT rowid FROM {}_rowid WHERE rowid >= ? AND "
                                               "rowid <= ? ORDER BY rowid",
                                               table_name(table))));
  QV_TRY(st.bind_all(range.low, range.last));
  std::vector<int64_t> ids;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(const int64_t id, st.col_i64(0));
    ids.push_back(id);
  }
  return ids;
}

CoreStatus delete_index_ids(Connection& conn, IndexTable table, std::span<const int64_t> ids) {
  // Bound parameters per statement stay far below SQLite's limit.
  constexpr size_t kBatch = 500;
  // 1200 ids run as batches of 500, 500 and 200. An empty list runs no statement. The batches are
  // separate statements, so the caller needs a transaction if they must succeed or fail together.
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    const size_t n = std::min(kBatch, ids.size() - at);
    QV_ASSIGN_OR_RETURN(
        Statement st, conn.prepare(fmt::format("DELETE FROM {} WHERE id IN ({})", table_name(table),
                                               placeholders(n))));
    // SQLite numbers parameters from 1, while the ids of the batch start at offset at.
    for (size_t i = 0; i < n; ++i) QV_TRY(st.bind(static_cast<int>(i) + 1, ids[at + i]));
    QV_TRY(st.run());
  }
  return {};
}

std::string placeholders(size_t n) {
  // n must be at least 1, since the first mark is written unconditionally. A count of 3 gives
  // "?,?,?".
  std::string s = "?";
  s.reserve(n * 2);
  for (size_t i = 1; i < n; ++i) s += ",?";
  return s;
}

CoreStatus insert_source_file(Connection& conn, LayerId layer, uint32_t file_idx,
                              const NewSourceFile& file, int64_t ingest_ts_ms) {
  // The row goes in with a count of 0 and must exist before the file's data rows, whose foreign
  // key refers to it. set_source_file_row_count supplies the real count.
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
  // An UPDATE that matches no row is not an error in SQL, so an unknown file is not reported here.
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
  // Under WAL this setting can lose the latest commits in a power failure, but it does not corrupt
  // the database.
  QV_TRY(conn.exec("PRAGMA synchronous = NORMAL"));
  QV_TRY(conn.exec("PRAGMA foreign_keys = ON"));
  QV_TRY(conn.exec("PRAGMA mmap_size = 268435456"));
  QV_TRY(conn.exec("PRAGMA temp_store = MEMORY"));
  return {};
}

namespace {

// Shared by the creation batch and the rebuild in migrate_layer_kinds, so new and migrated files
// get the same table. migrate_to_current looks for the text 'leaks' in the stored SQL: without it
// here, the rebuild would run at every open.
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
  // The braces after "layer" are the one format field; a literal brace added to this SQL must be
  // doubled. IF NOT EXISTS leaves existing tables as they are, so a new column also needs an entry
  // in migrate_columns. Cascades run from layer to source_file to the data tables, but do not
  // reach the R*Tree tables, whose rows must be deleted separately.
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
  // Virtual tables are also listed with type 'table', so this finds the R*Tree tables too. An
  // index or a view of that name does not count.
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
  // Rows that already exist read NULL in an added column, so these columns must stay nullable.
  // Names and types have to match the creation batch.
  static constexpr Added kAdded[] = {
      {DataTable::Plume, "flow_rate_kg_per_hour", "REAL"},
      {DataTable::Plume, "flow_rate_mean_kg_per_hour", "REAL"},
      {DataTable::Plume, "flow_rate_min_kg_per_hour", "REAL"},
      {DataTable::Plume, "flow_rate_max_kg_per_hour", "REAL"},
      {DataTable::Plume, "flow_rate_spread_pct", "REAL"},
      {DataTable::SensorPoint, "alt_ttf", "REAL"},
      {DataTable::WindSample, "rose_json", "TEXT"},
  };
  // This list must name each table that occurs in kAdded, or its entries would be passed over.
  for (DataTable t : {DataTable::Plume, DataTable::SensorPoint, DataTable::WindSample}) {
    QV_ASSIGN_OR_RETURN(const bool exists, table_exists(conn, table_name(t)));
    // A missing table is left to the creation batch, which builds it with these columns already in
    // place.
    if (!exists) continue;
    QV_ASSIGN_OR_RETURN(const std::vector<std::string> have, table_columns(conn, table_name(t)));
    for (const Added& a : kAdded) {
      if (a.table != t) continue;
      bool present = false;
      for (const auto& h : have) present = present || h == a.column;
      // Skipping what is there makes the step repeatable: if an earlier run added two of the five
      // plume columns, the next one adds the other three.
      if (present) continue;
      QV_TRY(conn.exec(
          fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table_name(t), a.column, a.type)));
    }
  }
  return {};
}

// Sets every file's row_count to the rows it holds. A file of an older
// version had its counts kept by other code, and the layer list now shows
// the counts instead of counting rows: they are made true once, in the
// migration's transaction. One grouped pass per table, since the older
// tables may lack the (layer_id, file_idx) indexes.
CoreStatus recount_source_files(Connection& conn) {
  QV_ASSIGN_OR_RETURN(const bool have_files, table_exists(conn, "source_file"));
  if (!have_files) return {};
  // The counts start from zero because the loop below adds to them. A file that stored 7 but holds
  // 3 rows goes to 0 and then to 3, and a file without rows keeps 0, since no group matches it.
  QV_TRY(conn.exec("UPDATE source_file SET row_count = 0 WHERE row_count != 0"));
  for (DataTable t : kAllDataTables) {
    QV_ASSIGN_OR_RETURN(const bool exists, table_exists(conn, table_name(t)));
    if (!exists) continue;
    // Adding rather than assigning lets each table contribute without wiping the count taken from
    // an earlier one.
    QV_TRY(conn.exec(fmt::format(
        "UPDATE source_file SET row_count = row_count + c.n FROM (SELECT layer_id, file_idx, "
        "COUNT(*) AS n FROM {} GROUP BY layer_id, file_idx) AS c WHERE source_file.layer_id = "
        "c.layer_id AND source_file.file_idx = c.file_idx",
        table_name(t))));
  }
  return {};
}

// Turns foreign keys back on however the migration ends.
struct ForeignKeysBackOn {
  Connection& conn;
  // A destructor cannot report a failure, so the result is dropped.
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
    // SQLite creates sqlite_sequence along with the first AUTOINCREMENT table. In a file without
    // one, preparing the query below would fail.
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
    // With a sequence of 5 and a largest surviving id of 4, the counter stays 5 and the next layer
    // gets 6. The largest id matters when there is no sequence entry or it lags behind.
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
    // The ids are collected for the spatial-index deletes below, which need each layer's packed id
    // range. The other tables select by layer_id directly.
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
    // The subquery reads the layer table, so the deletes that use it must run before the retired
    // layers are removed from it further down.
    constexpr std::string_view kRetired =
        "layer_id IN (SELECT id FROM layer WHERE kind = 'flux_planes')";
    // Tables are tested before use because an older file may lack some of them, and the creation
    // batch has not run yet.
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
      // R*Tree rows carry no layer_id, just the packed id, so a layer's rows are found by its id
      // range.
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

  // Runs after the retired files are gone, so the remaining files are the ones counted, and inside
  // the transaction, so counts and layers change together.
  QV_TRY(recount_source_files(conn));
  QV_TRY(conn.exec("DELETE FROM layer WHERE kind = 'flux_planes'"));
  QV_TRY(conn.exec("DROP TABLE IF EXISTS flux_plane_rtree"));
  // With flux_plane gone and 'leaks' in the new table's SQL, migrate_to_current finds no reason to
  // run this migration again.
  QV_TRY(conn.exec("DROP TABLE IF EXISTS flux_plane"));
  // SQLite cannot change a CHECK constraint in place, so the table is built anew, filled, and put
  // in the old one's place.
  QV_TRY(conn.exec(fmt::format("CREATE TABLE layer_new {}", kLayerTableColumns)));
  // Naming the columns on both sides makes the copy independent of their order in the old table.
  // Ids are kept, so source_file and the data rows still point to their layers. A kind outside the
  // five fails the CHECK and ends the migration.
  QV_TRY(conn.exec(
      "INSERT INTO layer_new (id, name, kind, visible, palette_json, filter_expr, style_json, "
      "created_at_ms, updated_at_ms) SELECT id, name, kind, visible, palette_json, filter_expr, "
      "style_json, created_at_ms, updated_at_ms FROM layer"));
  // Dropping the old table before renaming the new one matters: renaming the old table out of the
  // way could make SQLite rewrite source_file's reference to follow it.
  QV_TRY(conn.exec("DROP TABLE layer"));
  QV_TRY(conn.exec("ALTER TABLE layer_new RENAME TO layer"));
  if (counter > 0) {
    // sqlite_sequence exists now: layer_new has an AUTOINCREMENT column.
    QV_ASSIGN_OR_RETURN(Statement up,
                        conn.prepare("UPDATE sqlite_sequence SET seq = ? WHERE name = 'layer'"));
    QV_TRY(up.bind_all(counter));
    QV_TRY(up.run());
    // No entry named 'layer' was there to update, so one is added. SQLite puts no unique
    // constraint on this table, hence the update first instead of a REPLACE.
    if (conn.changes() == 0) {
      QV_ASSIGN_OR_RETURN(
          Statement ins,
          conn.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES ('layer', ?)"));
      QV_TRY(ins.bind_all(counter));
      QV_TRY(ins.run());
    }
  }
  // The errors above return before this point, so the migration is committed as a whole or not at
  // all.
  return tx.commit();
}

CoreError parse_error(std::string_view text, std::string_view why) {
  return CoreError::storage(fmt::format("schema_version \"{}\": {}", text, why));
}

// A decimal signed 32-bit integer: an optional sign, then digits only.
CoreResult<int32_t> parse_version_text(std::string_view text) {
  // An empty value gets its own message. Spaces are not skipped, so " 2" fails as an invalid
  // digit.
  if (text.empty()) return Err(parse_error(text, "cannot parse integer from empty string"));
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // A sign with nothing after it, such as "-", is not a number.
  if (i == text.size()) return Err(parse_error(text, "invalid digit found in string"));
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return Err(parse_error(text, "invalid digit found in string"));
    // The limit is tested after each digit, so v is at most 2147483648 before it is multiplied
    // again and cannot overflow 64 bits, however long the text is.
    v = v * 10 + (c - '0');
    if (!negative && v > INT32_MAX) {
      return Err(parse_error(text, "number too large to fit in target type"));
    }
    // The negative range reaches one further: "-2147483648" is accepted, while "2147483648" is
    // refused above.
    if (negative && -v < INT32_MIN) {
      return Err(parse_error(text, "number too small to fit in target type"));
    }
  }
  return static_cast<int32_t>(negative ? -v : v);
}

}  // namespace

CoreResult<int32_t> read_schema_version(Connection& conn) {
  {
    // The table is looked up first because preparing a SELECT on a missing project_meta would
    // fail. A new file thus reads as version 0, as does one whose table has no schema_version key.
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
  const CoreResult<std::string> text = st.col_text(0);
  if (!text) return Err(text.error());
  // A stored version that is not a number is an error, not version 0, so such a file is not
  // migrated.
  return parse_version_text(*text);
}

CoreStatus migrate_to_current(Connection& c) {
  // The version is read before a write happens, so a file from a newer program is refused
  // unchanged. There is no early return for the current version: the steps below run at each call
  // and skip what is already done.
  QV_ASSIGN_OR_RETURN(const int32_t found, read_schema_version(c));
  if (found > kSchemaVersion) {
    return Err(CoreError::schema_version_unsupported(static_cast<uint32_t>(found),
                                                     static_cast<uint32_t>(kSchemaVersion)));
  }
  std::optional<std::string> layer_sql;
  {
    // layer_sql stays absent when there is no layer table, as in a new file. Otherwise it holds
    // the statement that created the table.
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='layer'"));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (row) {
      QV_ASSIGN_OR_RETURN(layer_sql, st.col_opt_text(0));
      // Missing SQL text becomes an empty string, which keeps "table exists" apart from "no table"
      // and leads to a rebuild, since 'leaks' is not found in it.
      if (!layer_sql) layer_sql = std::string();
    }
  }
  if (layer_sql) {
    QV_ASSIGN_OR_RETURN(const bool has_flux, table_exists(c, "flux_plane"));
    // The decision rests on the layout found, not on the version number. Either sign is enough: a
    // layer table whose CHECK does not know 'leaks', or a flux_plane table still present.
    if (layer_sql->find("'leaks'") == std::string::npos || has_flux) {
      QV_TRY(migrate_layer_kinds(c));
    }
  }
  QV_TRY(migrate_columns(c));
  QV_TRY(c.exec(creation_batch()));
  // The version is written last, so if an earlier step fails the file keeps its old number and the
  // next call starts over. It is stored as decimal text, the form parse_version_text reads back.
  QV_ASSIGN_OR_RETURN(
      Statement st,
      c.prepare("INSERT OR REPLACE INTO project_meta (key, value) VALUES ('schema_version', ?)"));
  QV_TRY(st.bind_all(fmt::format("{}", kSchemaVersion)));
  return st.run();
}

}  // namespace qv::storage
