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
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/saturate.h"
#include "storage/extras_codec.h"
#include "storage/sensor.h"
#include "storage/store.h"

namespace qv::storage {

namespace {

// The box test of every spatial query, after the join's layer id:
// low, last, max_lat, min_lat, max_lon, min_lon.
constexpr std::string_view kBoxJoin =
    "FROM sensor_rtree AS r JOIN sensor_point AS p ON p.layer_id = ? AND p.idx = (r.id & "
    "0xFFFFFFFF) WHERE r.id >= ? AND r.id <= ? AND r.min_lat <= ? AND r.max_lat >= ? AND "
    "r.min_lon <= ? AND r.max_lon >= ?";
// The same join forced onto the covering index of the map queries.
constexpr std::string_view kBoxJoinCovering =
    "FROM sensor_rtree AS r JOIN sensor_point AS p INDEXED BY idx_sensor_agg ON p.layer_id = ? "
    "AND p.idx = (r.id & 0xFFFFFFFF) WHERE r.id >= ? AND r.id <= ? AND r.min_lat <= ? AND "
    "r.max_lat >= ? AND r.min_lon <= ? AND r.max_lon >= ?";

// Binds the seven parameters of the box test, starting at parameter 1.
CoreStatus bind_box(Statement& st, LayerId layer, const IdRange& range, const Bbox& b) {
  return st.bind_all(layer, range.low, range.last, b.max_lat, b.min_lat, b.max_lon, b.min_lon);
}

uint32_t low32(int64_t v) {
  return static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
}

// Columns of a full point, at consecutive positions from `first` in this
// order: lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed,
// value, extras_json. alt_ttf is read separately (its position differs
// between the statements).
CoreResult<SensorPoint> read_point(const Statement& st, int first, int alt_ttf_col) {
  SensorPoint p;
  QV_ASSIGN_OR_RETURN(p.lat, st.col_f64(first));
  QV_ASSIGN_OR_RETURN(p.lon, st.col_f64(first + 1));
  QV_ASSIGN_OR_RETURN(p.ts_ms, st.col_opt_i64(first + 2));
  QV_ASSIGN_OR_RETURN(p.altitude, st.col_opt_f64(first + 3));
  QV_ASSIGN_OR_RETURN(p.pitch, st.col_opt_f64(first + 4));
  QV_ASSIGN_OR_RETURN(p.roll, st.col_opt_f64(first + 5));
  QV_ASSIGN_OR_RETURN(p.heading, st.col_opt_f64(first + 6));
  QV_ASSIGN_OR_RETURN(p.ground_speed, st.col_opt_f64(first + 7));
  QV_ASSIGN_OR_RETURN(p.value, st.col_opt_f64(first + 8));
  QV_ASSIGN_OR_RETURN(p.extras_json, read_extras_column(st, first + 9));
  QV_ASSIGN_OR_RETURN(p.alt_ttf, st.col_opt_f64(alt_ttf_col));
  return p;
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

float narrow(const std::optional<double>& v) {
  // Rounds to nearest, overflows to infinity: the columns' narrowing.
  return v ? narrow_to_float(*v) : missing_f32();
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
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(st, 0, 10));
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
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(st, 0, 11));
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
    QV_ASSIGN_OR_RETURN(p.extras_json, read_extras_column(st, 11));
    out.emplace_back(low32(idx), std::move(p));
  }
  return out;
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> SqliteSensorRepo::fetch_indexed_batch(
    LayerId l, std::optional<uint32_t> after, uint32_t limit) {
  std::vector<std::pair<uint32_t, SensorPoint>> out;
  if (limit == 0) return out;
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  // The primary key (layer_id, idx) serves both the range and the order.
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("SELECT idx, lat, lon, ts_ms, altitude, pitch, roll, heading, "
                       "ground_speed, value, extras_json, alt_ttf FROM sensor_point WHERE "
                       "layer_id = ? AND idx > ? ORDER BY idx LIMIT ?"));
  QV_TRY(st.bind_all(l, after ? int64_t{*after} : int64_t{-1}, int64_t{limit}));
  out.reserve(limit);
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(const int64_t idx, st.col_i64(0));
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(st, 1, 11));
    out.emplace_back(low32(idx), std::move(p));
  }
  return out;
}

CoreResult<bool> SqliteSensorRepo::any_nonempty_extras(LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  QV_ASSIGN_OR_RETURN(Statement st,
                      g.conn().prepare("SELECT extras_json FROM sensor_point WHERE layer_id = ? "
                                       "AND extras_json IS NOT NULL ORDER BY idx"));
  QV_TRY(st.bind_all(l));
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) return false;
    QV_ASSIGN_OR_RETURN(const std::optional<std::string> extras, read_extras_column(st, 0));
    if (extras && !extras->empty()) return true;
  }
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>>
SqliteSensorRepo::fetch_all_ordered_by_file(LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  // alt_ttf is read too: track segmentation copies these points into its
  // output layer, and lateral correction needs the terrain-following height.
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("SELECT lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, "
                       "value, extras_json, file_idx, alt_ttf FROM sensor_point WHERE layer_id "
                       "= ? ORDER BY file_idx, idx"));
  QV_TRY(st.bind_all(l));
  std::vector<std::pair<uint32_t, SensorPoint>> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(SensorPoint p, read_point(st, 0, 11));
    QV_ASSIGN_OR_RETURN(const int64_t file_idx, st.col_i64(10));
    out.emplace_back(low32(file_idx), std::move(p));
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
  // The spatial index alone: every point has exactly one entry.
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("SELECT COUNT(*) FROM sensor_rtree AS r WHERE r.id >= ? AND r.id <= ? AND "
                       "r.min_lat <= ? AND r.max_lat >= ? AND r.min_lon <= ? AND r.max_lon >= ?"));
  QV_TRY(st.bind_all(range.low, range.last, b.max_lat, b.min_lat, b.max_lon, b.min_lon));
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
          "r.max_lat >= ? AND r.min_lon <= ? AND r.max_lon >= ? GROUP BY cx, cy",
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

CoreResult<std::optional<std::pair<int64_t, int64_t>>> SqliteStore::sensor_ts_range_ms(LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(Statement st,
                      g.conn().prepare("SELECT MIN(ts_ms), MAX(ts_ms) FROM sensor_point WHERE "
                                       "layer_id = ? AND ts_ms IS NOT NULL"));
  QV_TRY(st.bind_all(l));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  using Range = std::optional<std::pair<int64_t, int64_t>>;
  if (!row) return Range();
  QV_ASSIGN_OR_RETURN(const std::optional<int64_t> lo, st.col_opt_i64(0));
  QV_ASSIGN_OR_RETURN(const std::optional<int64_t> hi, st.col_opt_i64(1));
  if (!lo || !hi) return Range();
  return Range(std::pair<int64_t, int64_t>(*lo, *hi));
}

CoreResult<SensorColumns> SqliteStore::fetch_all_columns(LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  // Counted first so that the eleven columns are allocated once.
  QV_ASSIGN_OR_RETURN(const uint64_t n, row_count(c, DataTable::SensorPoint, l));
  SensorColumns cols = SensorColumns::with_capacity(static_cast<size_t>(n));
  QV_ASSIGN_OR_RETURN(
      Statement st,
      c.prepare("SELECT lat, lon, file_idx, value, altitude, alt_ttf, ts_ms, pitch, roll, "
                "heading, ground_speed FROM sensor_point WHERE layer_id = ? ORDER BY idx"));
  QV_TRY(st.bind_all(l));
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(const double lat, st.col_f64(0));
    QV_ASSIGN_OR_RETURN(const double lon, st.col_f64(1));
    QV_ASSIGN_OR_RETURN(const int64_t file_idx, st.col_i64(2));
    QV_ASSIGN_OR_RETURN(const std::optional<double> value, st.col_opt_f64(3));
    QV_ASSIGN_OR_RETURN(const std::optional<double> altitude, st.col_opt_f64(4));
    QV_ASSIGN_OR_RETURN(const std::optional<double> alt_ttf, st.col_opt_f64(5));
    QV_ASSIGN_OR_RETURN(const std::optional<int64_t> ts_ms, st.col_opt_i64(6));
    QV_ASSIGN_OR_RETURN(const std::optional<double> pitch, st.col_opt_f64(7));
    QV_ASSIGN_OR_RETURN(const std::optional<double> roll, st.col_opt_f64(8));
    QV_ASSIGN_OR_RETURN(const std::optional<double> heading, st.col_opt_f64(9));
    QV_ASSIGN_OR_RETURN(const std::optional<double> ground_speed, st.col_opt_f64(10));
    cols.lat.push_back(lat);
    cols.lon.push_back(lon);
    cols.file_idx.push_back(low32(file_idx));
    cols.value.push_back(narrow(value));
    cols.altitude.push_back(narrow(altitude));
    cols.alt_ttf.push_back(narrow(alt_ttf));
    cols.ts_ms.push_back(ts_ms ? *ts_ms : kMissingTs);
    cols.pitch.push_back(narrow(pitch));
    cols.roll.push_back(narrow(roll));
    cols.heading.push_back(narrow(heading));
    cols.ground_speed.push_back(narrow(ground_speed));
  }
  return cols;
}

}  // namespace qv::storage
