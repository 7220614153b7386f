// Sensor tiles from a layer's columns. Tuned for layers of millions of
// points held in memory: one pass over the position columns per tile, cells
// in a dense grid over the tile's window, no copy of the columns.
#include "tiles/sensor_tile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "core/saturate.h"
#include "tiles/tile_math.h"

namespace qv::tiles {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

bool tile_is_aggregated(const TilesConfig& config, uint8_t z) {
  return z < config.zoom_cutoff;
}

double aggregation_cell_size(const TilesConfig& config, uint8_t z) {
  const double cell = config.grid_cell_size_deg *
                      std::ldexp(1.0, static_cast<int>(config.zoom_cutoff) - static_cast<int>(z));
  return cell > 1e-6 ? cell : 1e-6;
}

const std::vector<float>& attr_column(const SensorColumns& c, TileAttr attr) {
  switch (attr) {
    case TileAttr::Altitude:
      return c.altitude;
    case TileAttr::AltTtf:
      return c.alt_ttf;
    case TileAttr::Value:
      break;
  }
  return c.value;
}

TilesResult<TileBuild> encode_raw_tile(const TileAddress& tile, std::span<const RenderRow> rows,
                                       double db_ms) {
  const auto start = std::chrono::steady_clock::now();
  QV_ASSIGN_OR_RETURN(EncodedTile encoded, encode_sensor_tile_indexed(tile, rows));
  TileBuild b;
  b.encode_ms = elapsed_ms(start);
  b.bytes = std::move(encoded.bytes);
  b.feature_count = encoded.feature_count;
  b.mode = "raw";
  b.db_ms = db_ms;
  return b;
}

TilesResult<TileBuild> encode_aggregated_tile(const TileAddress& tile,
                                              std::span<const TileCell> cells, double db_ms,
                                              double cell_size_deg) {
  const auto start = std::chrono::steady_clock::now();
  QV_ASSIGN_OR_RETURN(EncodedTile encoded, encode_sensor_tile_aggregated(tile, cells));
  TileBuild b;
  b.encode_ms = elapsed_ms(start);
  b.bytes = std::move(encoded.bytes);
  b.feature_count = encoded.feature_count;
  b.mode = "aggregated";
  b.db_ms = db_ms;
  b.cell_size_deg = cell_size_deg;
  return b;
}

namespace {

// Calls fn(i) for every point inside the bounds (edges included), in
// column order.
template <class F>
void for_each_in_bounds(const SensorColumns& c, const Bbox& b, F&& fn) {
  const size_t n = c.size();
  const double* lat = c.lat.data();
  const double* lon = c.lon.data();
  for (size_t i = 0; i < n; ++i) {
    const double x = lon[i];
    const double y = lat[i];
    if (x >= b.min_lon && x <= b.max_lon && y >= b.min_lat && y <= b.max_lat) fn(i);
  }
}

int64_t cell_index(double deg, double offset, double cell) {
  return saturating_cast<int64_t>((deg + offset) / cell);
}

struct CellAcc {
  uint64_t count = 0;
  double sum_lon = 0;
  double sum_lat = 0;
  std::optional<double> max;
  std::optional<double> alt;
};

void add_to_cell(CellAcc& acc, const SensorColumns& c, const std::vector<float>& col, size_t i) {
  ++acc.count;
  acc.sum_lon += c.lon[i];
  acc.sum_lat += c.lat[i];
  const float v = i < col.size() ? col[i] : NAN;
  if (std::isfinite(v) && (!acc.max || v > *acc.max)) {
    acc.max = v;
    acc.alt = finite_reading(i < c.altitude.size() ? c.altitude[i] : NAN);
  }
}

TileCell to_cell(int64_t cx, int64_t cy, const CellAcc& acc) {
  TileCell cell;
  cell.cx = cx;
  cell.cy = cy;
  cell.count = acc.count;
  cell.mean_lon = acc.sum_lon / static_cast<double>(acc.count);
  cell.mean_lat = acc.sum_lat / static_cast<double>(acc.count);
  cell.value = acc.max;
  cell.alt = acc.alt;
  return cell;
}

}  // namespace

std::vector<TileCell> cells_from_columns(const SensorColumns& c, TileAttr attr, const Bbox& b,
                                         double cell) {
  const std::vector<float>& col = attr_column(c, attr);
  // Cell indices grow with the coordinate, so every point of the tile falls
  // in the window spanned by the tile's corners.
  const int64_t x0 = cell_index(b.min_lon, 180, cell);
  const int64_t x1 = cell_index(b.max_lon, 180, cell);
  const int64_t y0 = cell_index(b.min_lat, 90, cell);
  const int64_t y1 = cell_index(b.max_lat, 90, cell);
  const uint64_t w = static_cast<uint64_t>(x1 - x0) + 1;
  const uint64_t h = static_cast<uint64_t>(y1 - y0) + 1;
  std::vector<TileCell> out;
  constexpr uint64_t kDenseLimit = uint64_t{1} << 20;
  if (x1 >= x0 && y1 >= y0 && w <= kDenseLimit && h <= kDenseLimit / w) {
    std::vector<CellAcc> grid(w * h);
    for_each_in_bounds(c, b, [&](size_t i) {
      const int64_t ix = cell_index(c.lon[i], 180, cell);
      const int64_t iy = cell_index(c.lat[i], 90, cell);
      add_to_cell(grid[static_cast<size_t>(ix - x0) * h + static_cast<size_t>(iy - y0)], c, col, i);
    });
    for (uint64_t gx = 0; gx < w; ++gx) {
      for (uint64_t gy = 0; gy < h; ++gy) {
        const CellAcc& acc = grid[gx * h + gy];
        if (acc.count > 0) {
          out.push_back(to_cell(x0 + static_cast<int64_t>(gx), y0 + static_cast<int64_t>(gy), acc));
        }
      }
    }
    return out;
  }
  std::map<std::pair<int64_t, int64_t>, CellAcc> cells;  // a tiny cell size: sparse
  for_each_in_bounds(c, b, [&](size_t i) {
    add_to_cell(cells[{cell_index(c.lon[i], 180, cell), cell_index(c.lat[i], 90, cell)}], c, col,
                i);
  });
  for (const auto& [k, acc] : cells) out.push_back(to_cell(k.first, k.second, acc));
  return out;
}

std::vector<RenderRow> raw_rows_from_columns(const SensorColumns& c, TileAttr attr, const Bbox& b) {
  const std::vector<float>& col = attr_column(c, attr);
  std::vector<uint32_t> positions;
  for_each_in_bounds(c, b, [&](size_t i) { positions.push_back(static_cast<uint32_t>(i)); });
  const size_t n = positions.size();
  const size_t stride = n / kRawSampleTarget + 1;
  auto reading = [&](uint32_t i) { return i < col.size() ? col[i] : NAN; };
  auto row = [&](uint32_t i) {
    RenderRow r;
    r.lat = c.lat[i];
    r.lon = c.lon[i];
    r.value = finite_reading(reading(i));
    r.altitude = finite_reading(i < c.altitude.size() ? c.altitude[i] : NAN);
    r.file_idx = i < c.file_idx.size() ? c.file_idx[i] : 0;
    return r;
  };
  std::vector<RenderRow> rows;
  rows.reserve(n / stride + 1 + (n >= kRawSampleTarget ? kRawTopReadings : 0));
  for (size_t k = 0; k < n; k += stride) rows.push_back(row(positions[k]));
  if (n >= kRawSampleTarget) {
    std::vector<uint32_t> finite;
    for (uint32_t i : positions) {
      if (std::isfinite(reading(i))) finite.push_back(i);
    }
    // Highest first; equal readings by position, so a tile never depends
    // on how the sort happens to break ties.
    const size_t top = std::min(finite.size(), kRawTopReadings);
    std::partial_sort(finite.begin(), finite.begin() + static_cast<ptrdiff_t>(top), finite.end(),
                      [&](uint32_t a, uint32_t b2) {
                        const float ra = reading(a);
                        const float rb = reading(b2);
                        return ra != rb ? ra > rb : a < b2;
                      });
    for (size_t k = 0; k < top; ++k) rows.push_back(row(finite[k]));
  }
  return rows;
}

TilesResult<TileBuild> build_sensor_tile_from_columns(const SensorColumns& columns, TileAttr attr,
                                                      const TileAddress& tile,
                                                      const TilesConfig& config) {
  const Bbox bounds = tile_bounds(tile.z, tile.x, tile.y);
  const auto start = std::chrono::steady_clock::now();
  if (tile_is_aggregated(config, tile.z)) {
    const double cell = aggregation_cell_size(config, tile.z);
    const std::vector<TileCell> cells = cells_from_columns(columns, attr, bounds, cell);
    return encode_aggregated_tile(tile, cells, elapsed_ms(start), cell);
  }
  const std::vector<RenderRow> rows = raw_rows_from_columns(columns, attr, bounds);
  return encode_raw_tile(tile, rows, elapsed_ms(start));
}

}  // namespace qv::tiles
