// Mapbox Vector Tile 2.1 bytes of one sensor tile: one layer "sensor",
// version 2, one Point feature per written row or grid cell, no feature
// ids. Raw tiles carry "file_idx" (uint) then "value" and "alt" (double)
// when present; aggregated tiles "count" (uint) then "value" and "alt".
// Keys and values are stored once per layer in order of first use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/result.h"

namespace qv::tiles {

// The error of the tile and GeoJSON encoders; each kind has one text.
class TilesError {
 public:
  enum class Kind { Mvt, InvalidTile, InvalidGeometry };
  // "MVT encoding failed: {}"
  static TilesError mvt(std::string detail);
  // "invalid tile coordinate z={} x={} y={}"
  static TilesError invalid_tile(uint8_t z, uint32_t x, uint32_t y);
  // "invalid boundary geometry: {}"
  static TilesError invalid_geometry(std::string detail);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  TilesError(Kind k, std::string message) : kind_(k), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using TilesResult = Result<T, TilesError>;

inline constexpr uint32_t kTileExtent = 4096;
inline constexpr const char* kSensorLayerName = "sensor";

// One point of a raw tile: its position, the chosen attribute's reading
// and (point store only) its altitude, absent when missing or not finite.
struct RenderRow {
  double lat = 0;
  double lon = 0;
  std::optional<double> value;
  std::optional<double> altitude;
  uint32_t file_idx = 0;
  friend bool operator==(const RenderRow&, const RenderRow&) = default;
};

struct TileAddress {
  uint8_t z = 0;
  uint32_t x = 0;
  uint32_t y = 0;
};

struct EncodedTile {
  std::string bytes;
  uint32_t feature_count = 0;
};

// Rows in the given order; a row whose position lies more than half a unit
// outside the tile's extent (or is not finite) is skipped and not counted.
// Positions are clamped onto the edge and rounded half away from zero.
TilesResult<EncodedTile> encode_sensor_tile_indexed(const TileAddress& tile,
                                                    std::span<const RenderRow> rows,
                                                    uint32_t extent = kTileExtent);

// Cells sorted by (cx, cy) ascending and placed at their mean position,
// with the same skipping and rounding as raw rows.
TilesResult<EncodedTile> encode_sensor_tile_aggregated(const TileAddress& tile,
                                                       std::span<const TileCell> cells,
                                                       uint32_t extent = kTileExtent);

}  // namespace qv::tiles
