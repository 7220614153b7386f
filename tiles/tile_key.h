// TileKey: what names one vector tile of a point layer (the layer, the
// colour attribute it carries, z/x/y), as a "qv" tile request names it and
// the tile cache stores it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/model.h"
#include "core/repo.h"

namespace qv::tiles {

// The colour attribute of a tile: the sensor column it reads. One enum with
// the store's column choice, so an attribute reaches the store's queries
// unconverted; its names ("value", "altitude", "alt_ttf") are
// sensor_column_name and parse_sensor_column.
using TileAttr = SensorColumn;

// Compared and hashed over all five fields.
struct TileKey {
  LayerId layer_id;
  TileAttr attr = TileAttr::Value;
  uint8_t z = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  friend bool operator==(const TileKey&, const TileKey&) = default;
};

struct TileKeyHash {
  size_t operator()(const TileKey& k) const noexcept;
};

}  // namespace qv::tiles
