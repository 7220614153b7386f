// Web Mercator tile arithmetic: the degrees a tile z/x/y covers, where a
// position falls inside a tile (in tile units of a given extent), and the
// range of tiles that covers a box. x grows eastward, y southward; a zoom z
// has 2^z × 2^z tiles.
#pragma once

#include <cstdint>

#include "core/model.h"

namespace qv::tiles {

// The deepest zoom a tile address may have.
inline constexpr uint8_t kMaxTileZoom = 24;

// Tiles covering a box at one zoom; all bounds inclusive.
struct TileRange {
  uint32_t x_min = 0;
  uint32_t y_min = 0;
  uint32_t x_max = 0;
  uint32_t y_max = 0;
  friend bool operator==(const TileRange&, const TileRange&) = default;
};

// z ≤ 24, x < 2^z and y < 2^z.
bool tile_in_grid(uint8_t z, uint32_t x, uint32_t y);

// The tile's box in WGS84 degrees (min_lat = south edge, max_lat = north
// edge). Precondition: tile_in_grid(z, x, y).
Bbox tile_bounds(uint8_t z, uint32_t x, uint32_t y);

// Global tile-space coordinates of a position at zoom z (0 … 2^z across the
// grid, fractional): lon_to_tile_x grows eastward, lat_to_tile_y southward.
// A latitude at or beyond ±90° gives a non-finite or out-of-grid value.
double lon_to_tile_x(double lon, uint8_t z);
double lat_to_tile_y(double lat, uint8_t z);

// The tiles at zoom z that cover the box, clamped to the grid; NaN edges
// read as tile 0. A box that is a single point gives a single tile.
TileRange bbox_to_tile_range(const Bbox& box, uint8_t z);

}  // namespace qv::tiles
