// Web Mercator tile arithmetic (tile bounds, projection, covering ranges).
#include "tiles/tile_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/saturate.h"

namespace qv::tiles {

namespace {

double grid_size(uint8_t z) {
  return std::ldexp(1.0, z);
}

// floor(v) as an index clamped to [0, n - 1]; NaN gives 0.
uint32_t clamp_index(double v, uint8_t z) {
  const int64_t max = (int64_t{1} << z) - 1;
  int64_t i = saturating_cast<int64_t>(std::floor(v));
  if (i < 0) i = 0;
  if (i > max) i = max;
  return static_cast<uint32_t>(i);
}

double tile_y_to_lat(double y, uint8_t z) {
  const double n = grid_size(z);
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / n))) * 180.0 / std::numbers::pi;
}

}  // namespace

bool tile_in_grid(uint8_t z, uint32_t x, uint32_t y) {
  if (z > kMaxTileZoom) return false;
  const uint64_t n = uint64_t{1} << z;
  return x < n && y < n;
}

Bbox tile_bounds(uint8_t z, uint32_t x, uint32_t y) {
  const double n = grid_size(z);
  Bbox b;
  b.min_lon = x / n * 360.0 - 180.0;
  b.max_lon = (x + 1.0) / n * 360.0 - 180.0;
  b.max_lat = tile_y_to_lat(y, z);
  b.min_lat = tile_y_to_lat(y + 1.0, z);
  return b;
}

double lon_to_tile_x(double lon, uint8_t z) {
  return (lon + 180.0) / 360.0 * grid_size(z);
}

double lat_to_tile_y(double lat, uint8_t z) {
  const double phi = lat * std::numbers::pi / 180.0;
  return (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 *
         grid_size(z);
}

TileRange bbox_to_tile_range(const Bbox& box, uint8_t z) {
  const uint32_t xa = clamp_index(lon_to_tile_x(box.min_lon, z), z);
  const uint32_t xb = clamp_index(lon_to_tile_x(box.max_lon, z), z);
  const uint32_t ya = clamp_index(lat_to_tile_y(box.max_lat, z), z);
  const uint32_t yb = clamp_index(lat_to_tile_y(box.min_lat, z), z);
  return TileRange{std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
}

}  // namespace qv::tiles
