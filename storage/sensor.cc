// SensorRepo on SqliteStore and the map queries over the same rows: the
// point rows of sensor and leak layers (sensor_point with its spatial index
// sensor_rtree).
//
// Workload: tile requests on every pan and zoom over layers of millions of
// points. The box queries find a layer's points through the spatial index
// (the layer's id range plus the box) and resolve each hit by primary key;
// the map queries join through the covering index idx_sensor_agg so that
// they never read the wide rows with their extras blobs. Thinning (stride)
// and aggregation (GROUP BY) happen inside the statement.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/saturate.h"
#include "storage/extras_codec.h"
#include "storage/sensor.h"
#include "storage/snapshot.h"
#include "storage/store.h"

namespace qv::storage {

namespace {

// The box test of every spatial query, after the join's layer id:
// low, last, max_lat, min_lat, max_lon, min_lon (parameters 1 to 7).
constexpr std::string_view kBoxJoin =
    "FROM sensor_rtree AS r JOIN sensor_point AS p ON p.layer_id = ? AND p.idx = (r.id & "
    "0xFFFFFFFF) WHERE r.id >= ? AND r.id <= ? AND r.min_lat <= ? AND r.max_lat >= ? AND "
    "r.min_lon <= ? AND r.max_lon >= ?";
// The same join forced onto the covering index, for the tile queries. The
// spatial index keeps 32-bit boxes rounded outwards and so finds points a
// little outside a tile too; for a tile the stored coordinates decide, as
// they do on the point-store path, with the same parameters used again.
constexpr std::string_view kBoxJoinCovering =
    "FROM sensor_rtree AS r JOIN sensor_point AS p INDEXED BY idx_sensor_agg ON p.layer_id = ? "
    "AND p.idx = (r.id & 0xFFFFFFFF) WHERE r.id >= ? AND r.id <= ? AND r.min_lat <= ? AND "
    "r.max_lat >= ? AND r.min_lon <= ? AND r.max_lon >= ? AND p.lat <= ?4 AND p.lat >= ?5 AND "
    "p.lon <= ?6 AND p.lon >= ?7";

// Binds the seven parameters of the box test, starting at parameter 1.
CoreStatus bind_box(Statement& st, LayerId layer, const IdRange& range, const Bbox& b) {
  return st.bind_all(layer, range.low, range.last, b.max_lat, b.min_lat, b.max_lon, b.min_lon);
}

uint32_t low32(int64_t v) {
  return static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
}

// A column's value read as Statement::col_f64 and col_opt_f64 read it (a
// REAL, or an INTEGER widened; NULL only where allowed) with one type
// look-up and one value call, straight on the statement: the whole-layer
// reads take a dozen values of millions of rows, and the checked readers'
// index test and result wrapping cost more than SQLite's own stepping.
// The column indices are the callers' constants.
bool real_of(sqlite3_stmt* st, int i, int type, double& out) {
  if (type == SQLITE_FLOAT) {
    out = sqlite3_column_double(st, i);
  } else if (type == SQLITE_INTEGER) {
    out = static_cast<double>(sqlite3_column_int64(st, i));
  } else {
    return false;
  }
  return true;
}

bool real_at(sqlite3_stmt* st, int i, double& out) {
  return real_of(st, i, sqlite3_column_type(st, i), out);
}

bool opt_real_at(sqlite3_stmt* st, int i, std::optional<double>& out) {
  const int type = sqlite3_column_type(st, i);
  double v = 0;
  if (type == SQLITE_NULL) {
    out.reset();
  } else if (real_of(st, i, type, v)) {
    out = v;
  } else {
    return false;
  }
  return true;
}

// Columns of a full point, at consecutive positions from `first` in this
// order: lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed,
// value, extras_json. alt_ttf is read separately (its position differs
// between the statements). The head is the columns before extras_json,
// read in that order with the checked readers' errors.
CoreStatus read_point_head(const Statement& st, int first, SensorPoint& p) {
  sqlite3_stmt* const raw = st.raw();
  if (!real_at(raw, first, p.lat)) return Err(st.invalid_column_type(first));
  if (!real_at(raw, first + 1, p.lon)) return Err(st.invalid_column_type(first + 1));
  switch (sqlite3_column_type(raw, first + 2)) {
    case SQLITE_NULL:
      p.ts_ms.reset();
      break;
    case SQLITE_INTEGER:
      p.ts_ms = sqlite3_column_int64(raw, first + 2);
      break;
    default:
      return Err(st.invalid_column_type(first + 2));
  }
  std::optional<double>* const reals[] = {&p.altitude, &p.pitch,        &p.roll,
                                          &p.heading,  &p.ground_speed, &p.value};
  for (int k = 0; k < 6; ++k) {
    if (!opt_real_at(raw, first + 3 + k, *reals[k])) {
      return Err(st.invalid_column_type(first + 3 + k));
    }
  }
  return {};
}

CoreResult<SensorPoint> read_point(const Statement& st, int first, int alt_ttf_col,
                                   ExtrasDecompressor& extras) {
  SensorPoint p;
  QV_TRY(read_point_head(st, first, p));
  QV_ASSIGN_OR_RETURN(p.extras_json, extras.read_column(st, first + 9));
  QV_ASSIGN_OR_RETURN(p.alt_ttf, st.col_opt_f64(alt_ttf_col));
  return p;
}

// The batch read of a whole layer: the primary key (layer_id, idx) serves
// both the range and the order. Columns as read_point reads them from 1,
// alt_ttf at 11.
constexpr std::string_view kIndexedBatchSql =
    "SELECT idx, lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, value, "
    "extras_json, alt_ttf FROM sensor_point WHERE layer_id = ? AND idx >= ? ORDER BY idx LIMIT ?";
constexpr int kIndexedBatchExtras = 10;

// The batch from the first idx after `after`, or from the smallest 64-bit
// integer: a damaged file may number rows anywhere in that range. None
// when nothing can follow `after`.
CoreResult<std::optional<Statement>> prepare_indexed_batch(Connection& conn, LayerId l,
                                                           std::optional<int64_t> after,
                                                           uint32_t limit) {
  if (after && *after == std::numeric_limits<int64_t>::max()) return std::optional<Statement>();
  QV_ASSIGN_OR_RETURN(Statement st, conn.prepare(kIndexedBatchSql));
  QV_TRY(st.bind_all(l, after ? *after + 1 : std::numeric_limits<int64_t>::min(), int64_t{limit}));
  return std::optional<Statement>(std::move(st));
}

// A render row: lat, lon, the chosen column as value, file_idx.
CoreResult<std::pair<uint32_t, SensorPoint>> read_render_row(const Statement& st) {
  SensorPoint p;
  QV_ASSIGN_OR_RETURN(p.lat, st.col_f64(0));
  QV_ASSIGN_OR_RETURN(p.lon, st.col_f64(1));
  QV_ASSIGN_OR_RETURN(p.value, st.col_opt_f64(2));
  QV_ASSIGN_OR_RETURN(const int64_t file_idx, st.col_i64(3));
  return std::pair<uint32_t, SensorPoint>(low32(file_idx), std::move(p));
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> collect_render_rows(Statement& st) {
  std::vector<std::pair<uint32_t, SensorPoint>> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(auto r, read_render_row(st));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// SensorRepo: single-point edits ---------------------------------------------

CoreStatus SqliteSensorRepo::delete_one(LayerId l, uint32_t idx) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  uint32_t file_idx = 0;
  {
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare("SELECT file_idx FROM sensor_point WHERE layer_id = ? AND idx = ?"));
    QV_TRY(st.bind_all(l, idx));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) {
      return Err(
          CoreError::invalid_input(fmt::format("sensor point ({}, {}) not found", l.value, idx)));
    }
    QV_ASSIGN_OR_RETURN(const int64_t f, st.col_i64(0));
    file_idx = low32(f);
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare("DELETE FROM sensor_point WHERE layer_id = ? AND idx = ?"));
    QV_TRY(st.bind_all(l, idx));
    QV_TRY(st.run());
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st, c.prepare("DELETE FROM sensor_rtree WHERE id = ?"));
    QV_TRY(st.bind_all(pack_rowid(l, idx)));
    QV_TRY(st.run());
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare("UPDATE source_file SET row_count = MAX(row_count - 1, 0) WHERE "
                                  "layer_id = ? AND file_idx = ?"));
    QV_TRY(st.bind_all(l, file_idx));
    QV_TRY(st.run());
  }
  return tx.commit();
}

CoreResult<uint32_t> SqliteSensorRepo::insert_one(LayerId l, uint32_t file_idx,
                                                  const SensorPoint& p) {
  // The spatial-index id is packed from the layer id; one outside the
  // packable range would land in another layer's ids.
  QV_TRY(check_packable(l));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(const uint32_t idx, next_idx(c, DataTable::SensorPoint, l));
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  std::optional<std::vector<uint8_t>> extras;
  if (p.extras_json) {
    QV_ASSIGN_OR_RETURN(extras, compress_extras(*p.extras_json));
  }
  {
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare("INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, altitude, "
                  "alt_ttf, pitch, roll, heading, ground_speed, value, extras_json) VALUES "
                  "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    std::optional<std::span<const uint8_t>> blob;
    if (extras) blob = std::span<const uint8_t>(*extras);
    QV_TRY(st.bind_all(l, idx, file_idx, p.lat, p.lon, p.ts_ms, p.altitude, p.alt_ttf, p.pitch,
                       p.roll, p.heading, p.ground_speed, p.value, blob));
    QV_TRY(st.run());
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st, prepare_index_insert(c, IndexTable::Sensor));
    QV_TRY(st.bind_all(pack_rowid(l, idx), p.lat, p.lat, p.lon, p.lon));
    QV_TRY(st.run());
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st, c.prepare("UPDATE source_file SET row_count = row_count + 1 "
                                                "WHERE layer_id = ? AND file_idx = ?"));
    QV_TRY(st.bind_all(l, file_idx));
    QV_TRY(st.run());
  }
  QV_TRY(tx.commit());
  return idx;
}

// SensorRepo: reads -----------------------------------------------------------

CoreResult<std::vector<SensorPoint>> SqliteSensorRepo::fetch_in_bbox(LayerId l, const Bbox& b) {
  QV_ASSIGN_OR_RETURN(const IdRange range, layer_id_range(l));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  QV_ASSIGN_OR_RETURN(Statement st,
                      g.conn().prepare(fmt::format(
                          "SELECT p.lat, p.lon, p.ts_ms, p.altitude, p.pitch, p.roll, "
                          "p.heading, p.ground_speed, p.value, p.extras_json, p.alt_ttf {}",
                          kBoxJoin)));
  QV_TRY(bind_box(st, l, range, b));
  std::vector<SensorPoint> out;
  ExtrasDecompressor extras;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(st, 0, 10, extras));
    out.push_back(std::move(p));
  }
  return out;
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> SqliteSensorRepo::fetch_in_bbox_with_file(
    LayerId l, const Bbox& b) {
  QV_ASSIGN_OR_RETURN(const IdRange range, layer_id_range(l));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  QV_ASSIGN_OR_RETURN(Statement st,
                      g.conn().prepare(fmt::format(
                          "SELECT p.lat, p.lon, p.ts_ms, p.altitude, p.pitch, p.roll, p.heading, "
                          "p.ground_speed, p.value, p.extras_json, p.file_idx, p.alt_ttf {}",
                          kBoxJoin)));
  QV_TRY(bind_box(st, l, range, b));
  std::vector<std::pair<uint32_t, SensorPoint>> out;
  ExtrasDecompressor extras;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(st, 0, 11, extras));
    QV_ASSIGN_OR_RETURN(const int64_t file_idx, st.col_i64(10));
    out.emplace_back(low32(file_idx), std::move(p));
  }
  return out;
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> SqliteSensorRepo::fetch_all_indexed(
    LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("SELECT idx, lat, lon, ts_ms, altitude, alt_ttf, pitch, roll, heading, "
                       "ground_speed, value, extras_json FROM sensor_point WHERE layer_id = ? "
                       "ORDER BY idx"));
  QV_TRY(st.bind_all(l));
  std::vector<std::pair<uint32_t, SensorPoint>> out;
  ExtrasDecompressor extras;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(const int64_t idx, st.col_i64(0));
    SensorPoint p;
    QV_ASSIGN_OR_RETURN(p.lat, st.col_f64(1));
    QV_ASSIGN_OR_RETURN(p.lon, st.col_f64(2));
    QV_ASSIGN_OR_RETURN(p.ts_ms, st.col_opt_i64(3));
    QV_ASSIGN_OR_RETURN(p.altitude, st.col_opt_f64(4));
    QV_ASSIGN_OR_RETURN(p.alt_ttf, st.col_opt_f64(5));
    QV_ASSIGN_OR_RETURN(p.pitch, st.col_opt_f64(6));
    QV_ASSIGN_OR_RETURN(p.roll, st.col_opt_f64(7));
    QV_ASSIGN_OR_RETURN(p.heading, st.col_opt_f64(8));
    QV_ASSIGN_OR_RETURN(p.ground_speed, st.col_opt_f64(9));
    QV_ASSIGN_OR_RETURN(p.value, st.col_opt_f64(10));
    QV_ASSIGN_OR_RETURN(p.extras_json, extras.read_column(st, 11));
    QV_ASSIGN_OR_RETURN(const uint32_t row_index, row_index_of("reading rows", l, idx));
    out.emplace_back(row_index, std::move(p));
  }
  return out;
}

CoreResult<std::vector<std::pair<int64_t, SensorPoint>>> SqliteSensorRepo::fetch_indexed_batch(
    LayerId l, std::optional<int64_t> after, uint32_t limit) {
  if (limit == 0) return std::vector<std::pair<int64_t, SensorPoint>>();
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  return read_indexed_batch(g.conn(), l, after, limit);
}

CoreResult<std::vector<std::pair<int64_t, SensorPoint>>> read_indexed_batch(
    Connection& conn, LayerId l, std::optional<int64_t> after, uint32_t limit) {
  std::vector<std::pair<int64_t, SensorPoint>> out;
  if (limit == 0) return out;
  QV_ASSIGN_OR_RETURN(std::optional<Statement> st, prepare_indexed_batch(conn, l, after, limit));
  if (!st) return out;
  out.reserve(limit);
  ExtrasDecompressor extras;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st->step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(const int64_t idx, st->col_i64(0));
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(*st, 1, 11, extras));
    out.emplace_back(idx, std::move(p));
  }
  return out;
}

void RawPointBatch::clear() {
  rows.clear();
  extras.clear();
  bytes.clear();
}

CoreResult<std::optional<std::string>> RawPointBatch::decode_extras(size_t i,
                                                                    ExtrasDecompressor& d) const {
  const Extras& e = extras[i];
  std::optional<std::span<const uint8_t>> blob;
  if (e.present) blob = std::span<const uint8_t>(bytes.data() + e.begin, e.size);
  return d.decode_stored(blob, extras_column);
}

CoreStatus read_indexed_batch_raw(Connection& conn, LayerId l, std::optional<int64_t> after,
                                  uint32_t limit, RawPointBatch& out) {
  out.clear();
  out.extras_column = kIndexedBatchExtras;
  if (limit == 0) return {};
  QV_ASSIGN_OR_RETURN(std::optional<Statement> prepared,
                      prepare_indexed_batch(conn, l, after, limit));
  if (!prepared) return {};
  Statement& st = *prepared;
  out.rows.reserve(limit);
  out.extras.reserve(limit);
  // The columns in read_point's order, so that the first failing column is
  // the one read_indexed_batch fails on; straight on the statement where
  // the value is of the expected class, the checked readers otherwise.
  sqlite3_stmt* const raw = st.raw();
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) return {};
    if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER) return Err(st.invalid_column_type(0));
    const int64_t idx = sqlite3_column_int64(raw, 0);
    SensorPoint p;
    QV_TRY(read_point_head(st, 1, p));
    std::optional<std::span<const uint8_t>> blob;
    if (sqlite3_column_type(raw, kIndexedBatchExtras) != SQLITE_NULL) {
      QV_ASSIGN_OR_RETURN(blob, stored_extras(st, kIndexedBatchExtras));
    }
    RawPointBatch::Extras& e = out.extras.emplace_back();
    if (blob) {
      e = {true, out.bytes.size(), blob->size()};
      out.bytes.insert(out.bytes.end(), blob->begin(), blob->end());
    }
    if (!opt_real_at(raw, 11, p.alt_ttf)) return Err(st.invalid_column_type(11));
    out.rows.emplace_back(idx, std::move(p));
  }
}

CoreResult<std::vector<SensorPoint>> SqliteSensorRepo::fetch_points_in_idx_order(
    LayerId l, const PointFields& fields) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  return read_points_in_idx_order(g.conn(), l, fields);
}

CoreResult<std::vector<SensorPoint>> read_points_in_idx_order(Connection& c, LayerId l,
                                                              const PointFields& fields) {
  // Each wanted field: its column and where its value goes. The names are
  // fixed here, never taken from text.
  using Opt = std::optional<double> SensorPoint::*;
  struct Real {
    bool wanted;
    std::string_view column;
    Opt member;
  };
  const Real reals[] = {
      {fields.altitude, "altitude", &SensorPoint::altitude},
      {fields.alt_ttf, "alt_ttf", &SensorPoint::alt_ttf},
      {fields.pitch, "pitch", &SensorPoint::pitch},
      {fields.roll, "roll", &SensorPoint::roll},
      {fields.heading, "heading", &SensorPoint::heading},
      {fields.ground_speed, "ground_speed", &SensorPoint::ground_speed},
      {fields.value, "value", &SensorPoint::value},
  };
  std::string sql = "SELECT lat, lon";
  if (fields.ts_ms) sql += ", ts_ms";
  std::vector<Opt> read_reals;
  for (const Real& r : reals) {
    if (!r.wanted) continue;
    sql += ", ";
    sql += r.column;
    read_reals.push_back(r.member);
  }
  if (fields.extras) sql += ", extras_json";
  sql += " FROM sensor_point WHERE layer_id = ? ORDER BY idx";

  // Counted first so that the rows are allocated once.
  QV_ASSIGN_OR_RETURN(const uint64_t n, row_count(c, DataTable::SensorPoint, l));
  QV_ASSIGN_OR_RETURN(Statement st, c.prepare(sql));
  QV_TRY(st.bind_all(l));
  std::vector<SensorPoint> out;
  out.reserve(static_cast<size_t>(n));
  ExtrasDecompressor extras;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    SensorPoint& p = out.emplace_back();
    int col = 0;
    QV_ASSIGN_OR_RETURN(p.lat, st.col_f64(col++));
    QV_ASSIGN_OR_RETURN(p.lon, st.col_f64(col++));
    if (fields.ts_ms) {
      QV_ASSIGN_OR_RETURN(p.ts_ms, st.col_opt_i64(col++));
    }
    for (const Opt member : read_reals) {
      QV_ASSIGN_OR_RETURN(p.*member, st.col_opt_f64(col++));
    }
    if (fields.extras) {
      QV_ASSIGN_OR_RETURN(p.extras_json, extras.read_column(st, col++));
    }
  }
  return out;
}

CoreResult<bool> SqliteSensorRepo::any_nonempty_extras(LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  return read_any_nonempty_extras(g.conn(), l);
}

CoreResult<bool> read_any_nonempty_extras(Connection& conn, LayerId l) {
  QV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare("SELECT extras_json FROM sensor_point WHERE layer_id = ? "
                                   "AND extras_json IS NOT NULL ORDER BY idx"));
  QV_TRY(st.bind_all(l));
  ExtrasDecompressor decompressor;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) return false;
    QV_ASSIGN_OR_RETURN(const std::optional<std::string> extras, decompressor.read_column(st, 0));
    if (extras && !extras->empty()) return true;
  }
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>>
SqliteSensorRepo::fetch_all_ordered_by_file(LayerId l) {
  return read_all_ordered_by_file(l, true);
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>>
SqliteSensorRepo::fetch_all_ordered_by_file_no_extras(LayerId l) {
  return read_all_ordered_by_file(l, false);
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>>
SqliteSensorRepo::read_all_ordered_by_file(LayerId l, bool with_extras) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  return storage::read_all_ordered_by_file(g.conn(), l, with_extras);
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> read_all_ordered_by_file(
    Connection& conn, LayerId l, bool with_extras) {
  // alt_ttf is read too: track segmentation copies these points into its
  // output layer, and lateral correction needs the terrain-following height.
  // Without the extras their column is a constant NULL, which reads as none.
  QV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare(fmt::format(
                          "SELECT lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, "
                          "value, {}, file_idx, alt_ttf FROM sensor_point WHERE layer_id "
                          "= ? ORDER BY file_idx, idx",
                          with_extras ? "extras_json" : "NULL")));
  QV_TRY(st.bind_all(l));
  std::vector<std::pair<uint32_t, SensorPoint>> out;
  ExtrasDecompressor extras;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(st, 0, 11, extras));
    QV_ASSIGN_OR_RETURN(const int64_t file_idx, st.col_i64(10));
    out.emplace_back(low32(file_idx), std::move(p));
  }
  return out;
}

CoreResult<PointsByFile> read_points_by_file(Connection& conn, LayerId l) {
  PointsByFile out;
  QV_ASSIGN_OR_RETURN(const auto bounds, read_idx_bounds(conn, l));
  if (!bounds) return out;
  // The idx span bounds the row count from above (removed files leave
  // gaps) while the rows are numbered as written; the files' stored counts
  // bound it in a damaged file whose numbers lie anywhere in 64 bits.
  QV_ASSIGN_OR_RETURN(const uint64_t stored, stored_row_count(conn, l));
  const uint64_t gap = static_cast<uint64_t>(bounds->second) - static_cast<uint64_t>(bounds->first);
  out.points.reserve(static_cast<size_t>(std::min(gap, stored)) + 1);
  QV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare("SELECT lat, lon, ts_ms, altitude, pitch, roll, heading, "
                                   "ground_speed, value, NULL, file_idx, alt_ttf FROM sensor_point "
                                   "WHERE layer_id = ? ORDER BY file_idx, idx"));
  QV_TRY(st.bind_all(l));
  ExtrasDecompressor extras;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(st, 0, 11, extras));
    QV_ASSIGN_OR_RETURN(const int64_t f, st.col_i64(10));
    const uint32_t file_idx = low32(f);
    if (out.files.empty() || out.files.back().file_idx != file_idx) {
      out.files.push_back(PointsByFile::File{file_idx, out.points.size(), 0});
    }
    ++out.files.back().count;
    out.points.push_back(std::move(p));
  }
  return out;
}

CoreResult<uint64_t> SqliteSensorRepo::count(LayerId l) {
  return store_.layer_row_count(l, LayerKind::Sensor);
}

CoreResult<std::optional<Bbox>> SqliteSensorRepo::bbox_of(LayerId l) {
  return store_.layer_extent(l, LayerKind::Sensor);
}

// Map queries -------------------------------------------------------------

CoreResult<uint64_t> SqliteStore::count_in_bbox(LayerId l, const Bbox& b) {
  QV_ASSIGN_OR_RETURN(const IdRange range, layer_id_range(l));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  // Through the covering index: the count sets the thinning stride, so it
  // must count exactly the points the render rows come from.
  QV_ASSIGN_OR_RETURN(Statement st,
                      g.conn().prepare(fmt::format("SELECT COUNT(*) {}", kBoxJoinCovering)));
  QV_TRY(bind_box(st, l, range, b));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return uint64_t{0};
  QV_ASSIGN_OR_RETURN(const int64_t n, st.col_i64(0));
  return static_cast<uint64_t>(n < 0 ? 0 : n);
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> SqliteStore::fetch_in_bbox_render(
    LayerId l, const Bbox& b, uint32_t stride, SensorColumn column) {
  QV_ASSIGN_OR_RETURN(const IdRange range, layer_id_range(l));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  std::string sql = fmt::format("SELECT p.lat, p.lon, p.{} AS value, p.file_idx {}",
                                sensor_column_name(column), kBoxJoinCovering);
  // Thinning by the row index keeps the same points from one request to
  // the next, and always the first one.
  if (stride >= 2) sql += " AND ((r.id & 0xFFFFFFFF) % ?) = 0";
  QV_ASSIGN_OR_RETURN(Statement st, g.conn().prepare(sql));
  QV_TRY(bind_box(st, l, range, b));
  if (stride >= 2) QV_TRY(st.bind(8, stride));
  return collect_render_rows(st);
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> SqliteStore::fetch_top_by_value_in_bbox(
    LayerId l, const Bbox& b, uint32_t limit, SensorColumn column) {
  QV_ASSIGN_OR_RETURN(const IdRange range, layer_id_range(l));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  const std::string_view col = sensor_column_name(column);
  QV_ASSIGN_OR_RETURN(Statement st,
                      g.conn().prepare(fmt::format(
                          "SELECT p.lat, p.lon, p.{0} AS value, p.file_idx {1} AND p.{0} IS NOT "
                          "NULL ORDER BY p.{0} DESC LIMIT ?",
                          col, kBoxJoinCovering)));
  QV_TRY(bind_box(st, l, range, b));
  QV_TRY(st.bind(8, limit));
  return collect_render_rows(st);
}

CoreResult<std::vector<TileCell>> SqliteSensorRepo::fetch_tile_aggregated(LayerId l,
                                                                          SensorColumn column,
                                                                          const Bbox& b,
                                                                          double cell) {
  // NaN and infinity are refused too: neither gives a grid (SQLite would
  // bind NaN as NULL and put every point in one cell without an index).
  if (!(cell > 0) || !std::isfinite(cell)) {
    return Err(CoreError::invalid_input("cell_size_deg must be positive"));
  }
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  QV_ASSIGN_OR_RETURN(const IdRange range, layer_id_range(l));
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare(fmt::format(
          "SELECT CAST((p.lon + 180.0) / ? AS INTEGER) AS cx, CAST((p.lat + 90.0) / ? AS INTEGER) "
          "AS cy, AVG(p.lon) AS mean_lon, AVG(p.lat) AS mean_lat, MAX(p.{}), COUNT(*) FROM "
          "sensor_rtree AS r JOIN sensor_point AS p INDEXED BY idx_sensor_agg ON p.layer_id = ? "
          "AND p.idx = (r.id & 0xFFFFFFFF) WHERE r.id >= ? AND r.id <= ? AND r.min_lat <= ? AND "
          "r.max_lat >= ? AND r.min_lon <= ? AND r.max_lon >= ? AND p.lat <= ?6 AND p.lat >= ?7 "
          "AND p.lon <= ?8 AND p.lon >= ?9 GROUP BY cx, cy",
          sensor_column_name(column))));
  QV_TRY(st.bind_all(cell, cell, l, range.low, range.last, b.max_lat, b.min_lat, b.max_lon,
                     b.min_lon));
  std::vector<TileCell> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    TileCell t;
    QV_ASSIGN_OR_RETURN(t.cx, st.col_i64(0));
    QV_ASSIGN_OR_RETURN(t.cy, st.col_i64(1));
    QV_ASSIGN_OR_RETURN(t.mean_lon, st.col_f64(2));
    QV_ASSIGN_OR_RETURN(t.mean_lat, st.col_f64(3));
    QV_ASSIGN_OR_RETURN(t.value, st.col_opt_f64(4));
    QV_ASSIGN_OR_RETURN(const int64_t n, st.col_i64(5));
    t.count = static_cast<uint64_t>(n < 0 ? 0 : n);
    out.push_back(t);
  }
  return out;
}

CoreResult<std::vector<std::optional<double>>> SqliteSensorRepo::value_quantiles(
    LayerId l, SensorColumn column, const std::vector<double>& fractions) {
  std::vector<double> values;
  {
    QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
    const std::string_view col = sensor_column_name(column);
    QV_ASSIGN_OR_RETURN(
        Statement st,
        g.conn().prepare(fmt::format(
            "SELECT {0} FROM sensor_point WHERE layer_id = ? AND {0} IS NOT NULL", col)));
    QV_TRY(st.bind_all(l));
    for (;;) {
      QV_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      QV_ASSIGN_OR_RETURN(const double v, st.col_f64(0));
      if (std::isfinite(v)) values.push_back(v);
    }
  }
  std::vector<std::optional<double>> out;
  out.reserve(fractions.size());
  const size_t n = values.size();
  for (const double q : fractions) {
    if (n == 0) {
      out.emplace_back();
      continue;
    }
    size_t k = 0;  // a NaN fraction takes the smallest value
    if (!std::isnan(q)) {
      const double pos = std::round(std::clamp(q, 0.0, 1.0) * static_cast<double>(n - 1));
      k = std::min(static_cast<size_t>(pos), n - 1);
    }
    // The k-th smallest value, as a full sort would give it (all values are
    // finite, so the order is total), without sorting everything.
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(k), values.end());
    out.emplace_back(values[k]);
  }
  return out;
}

namespace {

// The two integers of a one-row MIN/MAX query over the layer's rows; none
// when the layer has no such rows.
CoreResult<std::optional<std::pair<int64_t, int64_t>>> query_i64_range(Connection& c,
                                                                       std::string_view sql,
                                                                       LayerId l) {
  QV_ASSIGN_OR_RETURN(Statement st, c.prepare(sql));
  QV_TRY(st.bind_all(l));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  using Range = std::optional<std::pair<int64_t, int64_t>>;
  if (!row) return Range();
  QV_ASSIGN_OR_RETURN(const std::optional<int64_t> lo, st.col_opt_i64(0));
  QV_ASSIGN_OR_RETURN(const std::optional<int64_t> hi, st.col_opt_i64(1));
  if (!lo || !hi) return Range();
  return Range(std::pair<int64_t, int64_t>(*lo, *hi));
}

}  // namespace

CoreResult<std::optional<std::pair<int64_t, int64_t>>> SqliteStore::sensor_ts_range_ms(LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return query_i64_range(g.conn(),
                         "SELECT MIN(ts_ms), MAX(ts_ms) FROM sensor_point WHERE layer_id = ? AND "
                         "ts_ms IS NOT NULL",
                         l);
}

CoreResult<SensorColumns> SqliteStore::fetch_all_columns(LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return read_all_columns(g.conn(), l);
}

namespace {

// Rounds to nearest, overflows to infinity: the columns' narrowing.
bool opt_real_at(sqlite3_stmt* st, int i, float& out) {
  std::optional<double> v;
  if (!opt_real_at(st, i, v)) return false;
  out = v ? narrow_to_float(*v) : missing_f32();
  return true;
}

constexpr std::string_view kColumnsQuery =
    "SELECT lat, lon, file_idx, value, altitude, alt_ttf, ts_ms, pitch, roll, heading, "
    "ground_speed FROM sensor_point WHERE layer_id = ?";

// The float columns by their place in the query.
constexpr std::vector<float> SensorColumns::*kFloatColumns[] = {nullptr,
                                                                nullptr,
                                                                nullptr,
                                                                &SensorColumns::value,
                                                                &SensorColumns::altitude,
                                                                &SensorColumns::alt_ttf,
                                                                nullptr,
                                                                &SensorColumns::pitch,
                                                                &SensorColumns::roll,
                                                                &SensorColumns::heading,
                                                                &SensorColumns::ground_speed};

// One row of the columns query, every value checked in the query's order
// before any is kept.
struct ColumnRow {
  double lat = 0;
  double lon = 0;
  uint32_t file_idx = 0;
  float f[11] = {};
  int64_t ts = kMissingTs;
};

CoreStatus read_column_row(const Statement& st, ColumnRow& r) {
  sqlite3_stmt* const raw = st.raw();
  if (!real_at(raw, 0, r.lat)) return Err(st.invalid_column_type(0));
  if (!real_at(raw, 1, r.lon)) return Err(st.invalid_column_type(1));
  if (sqlite3_column_type(raw, 2) != SQLITE_INTEGER) return Err(st.invalid_column_type(2));
  r.file_idx = low32(sqlite3_column_int64(raw, 2));
  r.ts = kMissingTs;
  for (int i = 3; i < 11; ++i) {
    if (i == 6) {
      const int t = sqlite3_column_type(raw, 6);
      if (t == SQLITE_INTEGER) {
        r.ts = sqlite3_column_int64(raw, 6);
      } else if (t != SQLITE_NULL) {
        return Err(st.invalid_column_type(6));
      }
    } else if (!opt_real_at(raw, i, r.f[i])) {
      return Err(st.invalid_column_type(i));
    }
  }
  return {};
}

// Appends one checked row to the columns.
void push_column_row(SensorColumns& cols, const ColumnRow& r) {
  cols.lat.push_back(r.lat);
  cols.lon.push_back(r.lon);
  cols.file_idx.push_back(r.file_idx);
  cols.ts_ms.push_back(r.ts);
  for (int i = 3; i < 11; ++i) {
    if (kFloatColumns[i]) (cols.*kFloatColumns[i]).push_back(r.f[i]);
  }
}

// Every row the bound columns query steps to, with room for `room` rows
// made once.
CoreResult<SensorColumns> collect_columns(Statement& st, size_t room) {
  SensorColumns cols = SensorColumns::with_capacity(room);
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) return cols;
    ColumnRow r;
    QV_TRY(read_column_row(st, r));
    push_column_row(cols, r);
  }
}

// The rows of one part of the layer (lo <= idx <= hi).
CoreResult<uint64_t> count_range(Connection& c, LayerId l, int64_t lo, int64_t hi) {
  QV_ASSIGN_OR_RETURN(
      Statement st,
      c.prepare("SELECT COUNT(*) FROM sensor_point WHERE layer_id = ? AND idx >= ? AND idx <= ?"));
  QV_TRY(st.bind_all(l, lo, hi));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return Err(CoreError::storage("query returned no rows"));
  QV_ASSIGN_OR_RETURN(const int64_t n, st.col_i64(0));
  return static_cast<uint64_t>(std::max<int64_t>(n, 0));
}

// The rows of one part of the layer (lo <= idx <= hi) in idx order, with
// room for `room` rows (at least the part's counted rows), so the columns
// are allocated once.
CoreResult<SensorColumns> read_column_range(Connection& c, LayerId l, int64_t lo, int64_t hi,
                                            size_t room) {
  QV_ASSIGN_OR_RETURN(Statement st, c.prepare(std::string(kColumnsQuery) +
                                              " AND idx >= ? AND idx <= ? ORDER BY idx"));
  QV_TRY(st.bind_all(l, lo, hi));
  return collect_columns(st, room);
}

// One column of every part, in part order, as the first part's column:
// that one was made with room for all, so only the later parts are copied,
// and each is released once copied, so the parts and the whole are never
// held twice over.
template <class T>
void join_column(std::vector<SensorColumns>& parts, std::vector<T> SensorColumns::*column) {
  size_t n = 0;
  for (const SensorColumns& p : parts) n += (p.*column).size();
  std::vector<T>& whole = parts[0].*column;
  whole.reserve(n);
  for (size_t k = 1; k < parts.size(); ++k) {
    std::vector<T>& part = parts[k].*column;
    whole.insert(whole.end(), part.begin(), part.end());
    std::vector<T>().swap(part);
  }
}

// Runs body(k) for every part k, part 0 on this thread and the others on
// threads of their own (on this one too when no thread can be started);
// the first part's error in part order wins. What a part throws (memory
// running out) is that part's error, returned after the join: an exception
// leaving a thread would end the process.
template <class Body>
CoreStatus for_each_part(size_t parts, Body body) {
  std::vector<CoreStatus> results(parts);
  const auto run = [&results, &body](size_t k) noexcept {
    try {
      results[k] = body(k);
    } catch (const std::bad_alloc&) {
      results[k] = Err(CoreError::storage("out of memory while reading the layer's columns"));
    } catch (const std::exception& e) {
      results[k] =
          Err(CoreError::storage(fmt::format("reading the layer's columns failed: {}", e.what())));
    } catch (...) {
      results[k] = Err(CoreError::storage("reading the layer's columns failed"));
    }
  };
  {
    std::vector<std::jthread> threads;
    for (size_t k = 1; k < parts; ++k) {
      try {
        threads.emplace_back(run, k);
      } catch (...) {
        run(k);
      }
    }
    run(0);
  }
  for (CoreStatus& r : results) QV_TRY(std::move(r));
  return {};
}

// The parts joined into the first, the columns shared out over `threads`
// threads: writing fresh memory is mostly the kernel handing out pages,
// which goes faster on several threads than on one.
CoreStatus join_parts(std::vector<SensorColumns>& parts, size_t threads) {
  // Widest first, so the last columns taken are the short ones.
  std::vector<std::function<void()>> joins = {
      [&] { join_column(parts, &SensorColumns::lat); },
      [&] { join_column(parts, &SensorColumns::lon); },
      [&] { join_column(parts, &SensorColumns::ts_ms); },
      [&] { join_column(parts, &SensorColumns::file_idx); },
  };
  for (int i = 3; i < 11; ++i) {
    if (kFloatColumns[i]) joins.emplace_back([&parts, i] { join_column(parts, kFloatColumns[i]); });
  }
  std::atomic<size_t> next{0};
  return for_each_part(std::clamp<size_t>(threads, 1, joins.size()), [&](size_t) -> CoreStatus {
    for (size_t j = next++; j < joins.size(); j = next++) joins[j]();
    return {};
  });
}

}  // namespace

CoreResult<SensorColumns> read_all_columns(Connection& c, LayerId l) {
  // Counted first so that the eleven columns are allocated once.
  QV_ASSIGN_OR_RETURN(const uint64_t n, row_count(c, DataTable::SensorPoint, l));
  QV_ASSIGN_OR_RETURN(Statement st, c.prepare(std::string(kColumnsQuery) + " ORDER BY idx"));
  QV_TRY(st.bind_all(l));
  return collect_columns(st, static_cast<size_t>(n));
}

CoreResult<std::optional<std::pair<int64_t, int64_t>>> read_idx_bounds(Connection& c, LayerId l) {
  // Each end by its own look-up in the key: MIN and MAX in one query would
  // step through every row of the layer.
  return query_i64_range(c,
                         "SELECT (SELECT idx FROM sensor_point WHERE layer_id = ?1 ORDER BY idx "
                         "LIMIT 1), (SELECT idx FROM sensor_point WHERE layer_id = ?1 ORDER BY "
                         "idx DESC LIMIT 1)",
                         l);
}

CoreResult<SensorColumns> read_all_columns_in_parts(std::span<Connection* const> conns, LayerId l) {
  if (conns.empty()) return Err(CoreError::invalid_input("no connection to read the columns on"));
  if (conns.size() == 1) {
    SensorColumns whole;
    QV_TRY(for_each_part(1, [&](size_t) -> CoreStatus {
      QV_ASSIGN_OR_RETURN(whole, read_all_columns(*conns[0], l));
      return {};
    }));
    return whole;
  }
  QV_ASSIGN_OR_RETURN(const auto bounds, read_idx_bounds(*conns[0], l));
  if (!bounds) return SensorColumns();
  // Equal spans of idx: a layer's rows are numbered densely but for the
  // gaps of removed files, so the parts hold about as many rows each. The
  // spans are reckoned in unsigned arithmetic from the first idx, as the
  // two ends may lie anywhere in the 64-bit range: with width the number
  // of idx values from first to last (up to 2^64, so held as gap + 1), and
  // no more parts than that, part k begins at the offset
  // k * (width / parts) + min(k, width % parts).
  // Named values, not a structured binding: the lambda below captures lo.
  const int64_t lo = bounds->first;
  const int64_t hi = bounds->second;
  const uint64_t gap = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  const size_t parts = gap < conns.size() - 1 ? static_cast<size_t>(gap) + 1 : conns.size();
  uint64_t per = gap / parts;
  uint64_t extra = gap % parts + 1;
  if (extra == parts) ++per, extra = 0;
  const auto first_of = [&](size_t k) {
    return static_cast<int64_t>(static_cast<uint64_t>(lo) + per * k + std::min<uint64_t>(k, extra));
  };
  std::vector<int64_t> first(parts);
  std::vector<int64_t> last(parts);
  for (size_t k = 0; k < parts; ++k) {
    first[k] = first_of(k);
    last[k] = k + 1 < parts ? static_cast<int64_t>(static_cast<uint64_t>(first_of(k + 1)) - 1) : hi;
  }
  // Each part's rows are counted first, on its own connection, so that the
  // columns are allocated once to the rows there are, whatever the idx
  // values (a single row at idx 2^62 must not ask for room for 2^62).
  std::vector<uint64_t> rows(parts);
  QV_TRY(for_each_part(parts, [&](size_t k) -> CoreStatus {
    QV_ASSIGN_OR_RETURN(rows[k], count_range(*conns[k], l, first[k], last[k]));
    return {};
  }));
  uint64_t total = 0;
  for (const uint64_t n : rows) total += n;
  std::vector<SensorColumns> read(parts);
  QV_TRY(for_each_part(parts, [&](size_t k) -> CoreStatus {
    // The first part is made with room for every row, as the others are
    // joined into it.
    const size_t room = static_cast<size_t>(k == 0 ? total : rows[k]);
    QV_ASSIGN_OR_RETURN(read[k], read_column_range(*conns[k], l, first[k], last[k], room));
    return {};
  }));
  QV_TRY(join_parts(read, parts));
  return std::move(read[0]);
}

}  // namespace qv::storage
