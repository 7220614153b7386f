// The sensor tile of one point layer from its in-memory columns, and the
// timed encoder wrappers that both the column path and the database path
// (app/commands/tiles) end in. Below the zoom cutoff a tile aggregates its
// points into grid cells; from the cutoff on it draws them, thinned to
// about 40,000 plus the 256 highest readings when there are more.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/model.h"
#include "tiles/mvt_encode.h"
#include "tiles/point_index.h"
#include "tiles/tile_key.h"

namespace qv::tiles {

// A raw tile keeps every point of the tile below this count; at or above it
// every s-th point (s = n / kRawSampleTarget + 1) plus the top readings.
inline constexpr size_t kRawSampleTarget = 40000;
inline constexpr size_t kRawTopReadings = 256;

// One built tile and what it cost.
struct TileBuild {
  std::string bytes;
  std::string_view mode;  // "raw" or "aggregated"
  double db_ms = 0;       // gathering the points or cells, ms
  double encode_ms = 0;   // encoding alone, ms
  uint32_t feature_count = 0;
  double cell_size_deg = 0;  // 0 for raw tiles
};

// Aggregated below the cutoff; the cutoff itself is raw.
bool tile_is_aggregated(const TilesConfig& config, uint8_t z);
// grid_cell_size_deg × 2^(zoom_cutoff − z), never below 1e-6 degrees.
double aggregation_cell_size(const TilesConfig& config, uint8_t z);

// A reading as a tile carries it: absent when missing or not finite.
inline std::optional<double> finite_reading(float v) {
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}
// The column an attribute reads.
const std::vector<float>& attr_column(const SensorColumns& columns, TileAttr attr);

// Time and encode rows as a raw tile / cells as an aggregated one.
TilesResult<TileBuild> encode_raw_tile(const TileAddress& tile, std::span<const RenderRow> rows,
                                       double db_ms);
TilesResult<TileBuild> encode_aggregated_tile(const TileAddress& tile,
                                              std::span<const TileCell> cells, double db_ms,
                                              double cell_size_deg);

// The tile from the layer's columns. With the columns' index (built over
// these columns; one that is not is ignored) only the points near the tile
// are visited; without it every point is, the reference the indexed tile
// equals byte for byte. The address must be in the grid (tile_in_grid).
TilesResult<TileBuild> build_sensor_tile_from_columns(const SensorColumns& columns, TileAttr attr,
                                                      const TileAddress& tile,
                                                      const TilesConfig& config,
                                                      const PointIndex* index = nullptr);

// What the column path gathers before encoding (exposed for tests and
// benchmarks): the render rows of a raw tile, the cells of an aggregated
// one; by a pass over every point, or through the index (null: the pass).
std::vector<RenderRow> raw_rows_from_columns(const SensorColumns& columns, TileAttr attr,
                                             const Bbox& bounds);
std::vector<RenderRow> raw_rows_from_columns(const SensorColumns& columns, const PointIndex* index,
                                             TileAttr attr, const Bbox& bounds);
std::vector<TileCell> cells_from_columns(const SensorColumns& columns, TileAttr attr,
                                         const Bbox& bounds, double cell_size_deg);
std::vector<TileCell> cells_from_columns(const SensorColumns& columns, const PointIndex* index,
                                         TileAttr attr, const Bbox& bounds, double cell_size_deg);

// Milliseconds since `start` on the monotonic clock, with fractions.
double elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace qv::tiles
