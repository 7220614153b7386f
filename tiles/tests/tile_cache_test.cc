// The tile cache's eviction order: first insertion decides, reads and
// replacements do not refresh, invalidation keeps the others' order.
#include "tiles/tile_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::tiles {
namespace {

TileKey key(int64_t layer, uint32_t x, TileAttr attr = TileAttr::Value) {
  return TileKey{LayerId(layer), attr, 12, x, 7};
}

TEST(TileCacheTest, EvictsInOrderOfFirstInsertion) {
  TileCache cache;
  ASSERT_EQ(cache.capacity(), 512u);
  for (uint32_t x = 0; x < 512; ++x) cache.put(key(1, x), "t" + std::to_string(x));
  // Neither reading nor replacing the oldest tile protects it.
  EXPECT_EQ(cache.get(key(1, 0)), "t0");
  cache.put(key(1, 0), "replaced");
  EXPECT_EQ(cache.get(key(1, 0)), "replaced");
  cache.put(key(1, 512), "t512");
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_FALSE(cache.get(key(1, 0)));
  EXPECT_EQ(cache.get(key(1, 1)), "t1");
  EXPECT_EQ(cache.keys_in_order().front(), key(1, 1));
  EXPECT_EQ(cache.keys_in_order().back(), key(1, 512));
}

TEST(TileCacheTest, KeysDifferByEveryField) {
  TileCache cache;
  const TileKey keys[] = {key(1, 2), key(2, 2), key(1, 2, TileAttr::Altitude),
                          TileKey{LayerId(1), TileAttr::Value, 13, 2, 7},
                          TileKey{LayerId(1), TileAttr::Value, 12, 2, 8}};
  for (size_t i = 0; i < std::size(keys); ++i) cache.put(keys[i], std::to_string(i));
  EXPECT_EQ(cache.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(cache.get(keys[i]), std::to_string(i));
}

TEST(TileCacheTest, InvalidateLayerKeepsTheOthersInOrder) {
  TileCache cache(4);
  cache.put(key(1, 0), "a");
  cache.put(key(2, 0), "b");
  cache.put(key(1, 1), "c");
  cache.put(key(3, 0), "d");
  cache.invalidate_layer(LayerId(9));
  EXPECT_EQ(cache.size(), 4u);
  cache.invalidate_layer(LayerId(1));
  EXPECT_EQ(cache.keys_in_order(), (std::vector<TileKey>{key(2, 0), key(3, 0)}));
  // The freed room is used before anything else is evicted.
  cache.put(key(4, 0), "e");
  cache.put(key(4, 1), "f");
  cache.put(key(4, 2), "g");
  EXPECT_EQ(cache.keys_in_order(),
            (std::vector<TileKey>{key(3, 0), key(4, 0), key(4, 1), key(4, 2)}));
}

}  // namespace
}  // namespace qv::tiles
