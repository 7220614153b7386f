// TileKey: its hash.
#include "tiles/tile_key.h"

#include <functional>

namespace qv::tiles {

size_t TileKeyHash::operator()(const TileKey& k) const noexcept {
  // Boost-style mixing of the five fields.
  size_t h = std::hash<int64_t>()(k.layer_id.value);
  auto mix = [&h](uint64_t v) {
    h ^= std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  mix(static_cast<uint64_t>(k.attr));
  mix(k.z);
  mix(k.x);
  mix(k.y);
  return h;
}

}  // namespace qv::tiles
