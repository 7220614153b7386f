// The bulk row writer: two statements and one zstd context per file,
// reused for every row; tuned for millions of sensor rows per transaction,
// where the spatial-index insert dominates the cost of a row.
#include "storage/ingest.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "storage/schema.h"
#include "storage/wind.h"

namespace qv::storage {

namespace {

// The column lists here fix the order in which write_sensor, push_wind, push_boundary and
// push_plume bind their values. Column and bind order must change together, because a swap between
// two numeric columns such as alt_ttf and pitch would be stored without an error.
std::string_view data_insert_sql(LayerKind kind) {
  switch (kind) {
    case LayerKind::Sensor:
    case LayerKind::Leaks:
      return "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, altitude, "
             "alt_ttf, pitch, roll, heading, ground_speed, value, extras_json) VALUES "
             "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    case LayerKind::Wind:
      return "INSERT INTO wind_sample (layer_id, idx, file_idx, lat, lon, ts_ms, speed_ms, "
             "direction_deg, height_m, rose_json) VALUES (?,?,?,?,?,?,?,?,?,?)";
    case LayerKind::Boundaries:
      return "INSERT INTO boundary_feature (layer_id, idx, file_idx, name, geom_wkb) VALUES "
             "(?,?,?,?,?)";
    case LayerKind::Plumes:
      return "INSERT INTO plume (layer_id, idx, file_idx, name, geom_wkb) VALUES (?,?,?,?,?)";
  }
  // Reached only by a value outside the five kinds.
  return "";
}

CoreError not_initialized(std::string_view what) {
  return CoreError::invalid_input(fmt::format("sink not initialized for {}", what));
}

// The position of cell (x, y) of a 65536 x 65536 grid along the Hilbert
// curve that fills it: cells near each other on the curve are near each
// other on the ground.
uint32_t hilbert_index(uint32_t x, uint32_t y) {
  // Cannot overflow: the largest step adds 3 * s * s, and over s = 32768 down to 1 these sum to
  // 4^16 - 1, exactly the largest uint32_t.
  uint32_t d = 0;
  for (uint32_t s = 1u << 15; s > 0; s >>= 1) {
    const uint32_t rx = (x & s) ? 1 : 0;
    const uint32_t ry = (y & s) ? 1 : 0;
    // Numbers the quadrants in the order the curve visits them: (rx, ry) = (0,0) gives 0, (0,1)
    // gives 1, (1,1) gives 2 and (1,0) gives 3.
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        // x still holds bit s here, so the subtraction wraps. Only the bits below s are tested
        // later, and those come out as the complement of x's: with s = 4 and x = 5 the result ends
        // in binary 10, the complement of 01.
        x = s - 1 - x;
        y = s - 1 - y;
      }
      // The first and last quadrants hold the curve turned on its side; swapping the axes makes
      // the end of one quadrant meet the start of the next.
      std::swap(x, y);
    }
  }
  return d;
}

// v's cell of 65536 over [lo, hi]; 0 for a value that is not finite.
uint32_t grid_cell(double v, double lo, double hi) {
  // The second test covers an empty range, as when all entries share one longitude, and the
  // inverted infinities left when no centre is finite. Both would otherwise give a meaningless
  // division.
  if (!std::isfinite(v) || !(hi > lo)) return 0;
  const double t = (v - lo) / (hi - lo) * 65535.0;
  // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
  // The fraction is dropped: 5 over [0, 10] gives 32767.5, so cell 32767.
  return static_cast<uint32_t>(std::clamp(t, 0.0, 65535.0));
}

}  // namespace

IngestSink::IngestSink(Connection& conn, LayerId layer, LayerKind kind, uint32_t file_idx,
                       uint32_t first_idx, Statement data_insert, Statement index_insert,
                       SinkOptions options)
    : conn_(&conn),
      layer_(layer),
      kind_(kind),
      file_idx_(file_idx),
      next_idx_(first_idx),
      data_insert_(std::move(data_insert)),
      index_insert_(std::move(index_insert)),
      index_order_(options.index_order) {
  // Left absent for other kinds, which is how write_sensor and finish know that no columns are
  // kept.
  if (is_point_layer(kind) && options.keep_columns) columns_.emplace();
  if (index_order_ == IndexOrder::Spatial) deferred_.reserve(options.expected_rows);
}

// The sink keeps a pointer to the transaction's connection and statements prepared on it, so it
// must be finished before the transaction commits and must not outlive the connection.
CoreResult<IngestSink> IngestSink::create(Transaction& tx, LayerId layer, LayerKind kind,
                                          uint32_t file_idx, uint32_t first_idx,
                                          SinkOptions options) {
  // Ids are packed from the layer id; one outside the packable range would
  // land in another layer's id range.
  QV_TRY(check_packable(layer));
  Connection& conn = tx.conn();
  QV_ASSIGN_OR_RETURN(Statement data, conn.prepare(data_insert_sql(kind)));
  QV_ASSIGN_OR_RETURN(Statement index, prepare_index_insert(conn, index_table_for(kind)));
  return IngestSink(conn, layer, kind, file_idx, first_idx, std::move(data), std::move(index),
                    options);
}

// Decides by the row's type alone, without looking at its values. A row type added to SinkRow
// needs a branch both here and in push.
bool IngestSink::accepts(const SinkRow& row) const {
  return std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, SensorPoint>) return is_point_layer(kind_);
        if constexpr (std::is_same_v<T, WindSample>) return kind_ == LayerKind::Wind;
        if constexpr (std::is_same_v<T, BoundaryFeature>) return kind_ == LayerKind::Boundaries;
        if constexpr (std::is_same_v<T, PlumeFeature>) return kind_ == LayerKind::Plumes;
      },
      row);
}

CoreError IngestSink::variant_mismatch() const {
  return CoreError::invalid_input(
      fmt::format("row variant does not match layer kind {}", layer_kind_debug(kind_)));
}

CoreStatus IngestSink::push(const SinkRow& row) {
  // Checked before dispatch, so a wrong row is reported as a variant mismatch; the "sink not
  // initialized" error is left to direct calls of the typed methods.
  if (!accepts(row)) return Err(variant_mismatch());
  return std::visit(
      [&](const auto& r) -> CoreStatus {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, SensorPoint>) return push_sensor(r);
        if constexpr (std::is_same_v<T, WindSample>) return push_wind(r);
        if constexpr (std::is_same_v<T, BoundaryFeature>) return push_boundary(r);
        if constexpr (std::is_same_v<T, PlumeFeature>) return push_plume(r);
      },
      row);
}

CoreStatus IngestSink::push_compressed(const SinkRow& row,
                                       std::optional<std::span<const uint8_t>> extras_frame) {
  if (!accepts(row)) return Err(variant_mismatch());
  // Sensor rows bypass push_sensor and with it the sink's own compressor. The remaining kinds take
  // the ordinary path through push.
  if (const auto* p = std::get_if<SensorPoint>(&row)) return write_sensor(*p, extras_frame);
  return push(row);
}

CoreStatus IngestSink::insert_index_row(uint32_t idx, double min_lat, double max_lat,
                                        double min_lon, double max_lon) {
  // The packed id is the entry's only link to its data row. Deleting or moving rows recomputes the
  // same id from layer and row index to find the entry.
  QV_TRY(index_insert_.bind_all(pack_rowid(layer_, idx), min_lat, max_lat, min_lon, max_lon));
  return index_insert_.run();
}

// Reads next_idx_ as the current row's index, so callers must call it before they advance the
// counter.
CoreStatus IngestSink::index_row(double min_lat, double max_lat, double min_lon, double max_lon) {
  if (index_order_ == IndexOrder::AsPushed) {
    return insert_index_row(next_idx_, min_lat, max_lat, min_lon, max_lon);
  }
  // Nothing reaches the database yet: if the transaction committed without finish, these rows
  // would be missing from the spatial index.
  deferred_.push_back(Entry{min_lat, max_lat, min_lon, max_lon, next_idx_, 0});
  return {};
}

// Works in passes: find the extent of the entries' centres, give each entry its curve position
// within that extent, sort, then insert. Scaling to the file's own extent spends the whole grid on
// the ground it covers.
CoreStatus IngestSink::write_index() {
  if (deferred_.empty()) return {};
  double lat_lo = INFINITY, lat_hi = -INFINITY, lon_lo = INFINITY, lon_hi = -INFINITY;
  for (const Entry& e : deferred_) {
    const double lat = 0.5 * (e.min_lat + e.max_lat), lon = 0.5 * (e.min_lon + e.max_lon);
    // One infinite centre would stretch the extent to infinity and put the finite entries into the
    // same cell, which would undo the ordering.
    if (std::isfinite(lat) && std::isfinite(lon)) {
      lat_lo = std::min(lat_lo, lat);
      lat_hi = std::max(lat_hi, lat);
      lon_lo = std::min(lon_lo, lon);
      lon_hi = std::max(lon_hi, lon);
    }
  }
  for (Entry& e : deferred_) {
    // The box centre stands for the whole shape: longitudes 14 to 16 count as 15, which in an
    // extent of 10 to 20 is cell 32767.
    e.key = hilbert_index(grid_cell(0.5 * (e.min_lon + e.max_lon), lon_lo, lon_hi),
                          grid_cell(0.5 * (e.min_lat + e.max_lat), lat_lo, lat_hi));
  }
  std::sort(deferred_.begin(), deferred_.end(), [](const Entry& a, const Entry& b) {
    // std::sort is not stable, so entries in the same cell are ordered by row index to keep the
    // insert order repeatable.
    return a.key != b.key ? a.key < b.key : a.idx < b.idx;
  });
  for (const Entry& e : deferred_) {
    QV_TRY(insert_index_row(e.idx, e.min_lat, e.max_lat, e.min_lon, e.max_lon));
  }
  deferred_.clear();
  // At 40 bytes an entry, a million rows hold about 40 MB that is no longer needed.
  deferred_.shrink_to_fit();
  return {};
}

// A next index of 0 alone does not mean a wrap, because a first file may start there; the count
// tells the two apart. Starting at 4294967295, one row is accepted, next_idx_ wraps to 0 with
// count_ at 1, and the second row is refused.
CoreStatus IngestSink::room_for_row() const {
  // The row before took the last row index: the next would wrap onto 0.
  if (count_ != 0 && next_idx_ == 0) return Err(no_row_number_left(layer_));
  return {};
}

CoreStatus IngestSink::push_sensor(const SensorPoint& p) {
  std::optional<std::span<const uint8_t>> extras;
  if (p.extras_json) {
    // The span does not own the compressed bytes, so they are written within this call, before the
    // compressor is used again.
    QV_ASSIGN_OR_RETURN(extras, compressor_.compress(*p.extras_json));
  }
  return write_sensor(p, extras);
}

CoreStatus IngestSink::push_sensor_compressed(const SensorPoint& p,
                                              std::optional<std::span<const uint8_t>> extras) {
  return write_sensor(p, extras);
}

// All sensor paths end here. The column copy and both counters change only after the two inserts
// succeed. If just the index insert fails, the data row is already in the transaction, and only a
// rollback removes it.
CoreStatus IngestSink::write_sensor(const SensorPoint& p,
                                    std::optional<std::span<const uint8_t>> extras) {
  if (!is_point_layer(kind_)) return Err(not_initialized("sensor"));
  QV_TRY(room_for_row());
  QV_TRY(data_insert_.bind_all(layer_, next_idx_, file_idx_, p.lat, p.lon, p.ts_ms, p.altitude,
                               p.alt_ttf, p.pitch, p.roll, p.heading, p.ground_speed, p.value,
                               extras));
  QV_TRY(data_insert_.run());
  // A point's box has no extent: its latitude and longitude each serve as minimum and maximum.
  QV_TRY(index_row(p.lat, p.lat, p.lon, p.lon));
  if (columns_) columns_->push_point(file_idx_, p);
  ++next_idx_;
  ++count_;
  return {};
}

CoreStatus IngestSink::push_wind(const WindSample& w) {
  std::optional<std::string> rose;
  if (w.rose) rose = write_stored_rose(*w.rose);
  if (kind_ != LayerKind::Wind) return Err(not_initialized("wind"));
  QV_TRY(room_for_row());
  QV_TRY(data_insert_.bind_all(layer_, next_idx_, file_idx_, w.lat, w.lon, w.ts_ms, w.speed_ms,
                               w.direction_deg, w.height_m, rose));
  QV_TRY(data_insert_.run());
  QV_TRY(index_row(w.lat, w.lat, w.lon, w.lon));
  ++next_idx_;
  ++count_;
  return {};
}

CoreStatus IngestSink::push_boundary(const BoundaryFeature& f) {
  if (kind_ != LayerKind::Boundaries) return Err(not_initialized("boundary"));
  QV_TRY(room_for_row());
  QV_TRY(data_insert_.bind_all(layer_, next_idx_, file_idx_, f.name,
                               std::span<const uint8_t>(f.geom_wkb)));
  QV_TRY(data_insert_.run());
  // The box is taken from the feature and not recomputed from geom_wkb, so the two must agree for
  // the spatial index to find the shape.
  QV_TRY(index_row(f.min_lat, f.max_lat, f.min_lon, f.max_lon));
  ++next_idx_;
  ++count_;
  return {};
}

CoreStatus IngestSink::push_plume(const PlumeFeature& f) {
  if (kind_ != LayerKind::Plumes) return Err(not_initialized("plume"));
  QV_TRY(room_for_row());
  QV_TRY(data_insert_.bind_all(layer_, next_idx_, file_idx_, f.name,
                               std::span<const uint8_t>(f.geom_wkb)));
  QV_TRY(data_insert_.run());
  QV_TRY(index_row(f.min_lat, f.max_lat, f.min_lon, f.max_lon));
  ++next_idx_;
  ++count_;
  return {};
}

// Callable only on an rvalue, because it moves the columns out and leaves the sink without
// statements.
CoreResult<IngestSink::Finished> IngestSink::finish() && {
  // Must come before the statements are released, as the deferred entries go through
  // index_insert_.
  QV_TRY(write_index());
  data_insert_ = Statement();
  index_insert_ = Statement();
  QV_TRY(set_source_file_row_count(*conn_, layer_, file_idx_, count_));
  return Finished{count_, std::move(columns_)};
}

}  // namespace qv::storage
