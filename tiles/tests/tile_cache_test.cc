// The tile cache's eviction order: first insertion decides, reads and
// replacements do not refresh, invalidation keeps the others' order. The
// shared cache gives back the bytes put whatever form it keeps them in.
#include "tiles/tile_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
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

// n bytes in the manner of a dense raw tile: runs of small varint-like
// deltas with some noise, which compress; or, with noise only, bytes that
// do not.
std::string tile_like(size_t n, bool compressible, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const auto noise = static_cast<uint8_t>(x >> 24);
    out[i] = static_cast<char>(compressible ? (i % 12 < 9 ? i % 7 : noise % 4) : noise);
  }
  return out;
}

TEST(SharedTileCacheTest, GivesBackTheBytesPutWhateverTheirSize) {
  const size_t from = SharedTileCache::kCompressFrom;
  struct Case {
    size_t size;
    bool compressible;
  };
  const Case cases[] = {{0, true},       {1, true},        {from - 1, true},
                        {from, true},    {from, false},    {from + 1, true},
                        {1 << 20, true}, {1 << 20, false}, {1'700'000, true}};
  SharedTileCache cache(LockRank{1, "tile-cache"});
  const CacheTicket ticket = cache.ticket(LayerId(1));
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const std::string bytes = tile_like(cases[i].size, cases[i].compressible, i);
    ASSERT_TRUE(cache.put(key(1, i), bytes, ticket));
    EXPECT_EQ(cache.get(key(1, i)), bytes) << "case " << i;
  }
  // Read again from another thread, whose decoding context is its own.
  std::thread other([&] {
    for (uint32_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(cache.get(key(1, i)), tile_like(cases[i].size, cases[i].compressible, i));
    }
  });
  other.join();
}

TEST(SharedTileCacheTest, KeepsLargeTilesInAFractionOfTheirSize) {
  SharedTileCache cache(LockRank{1, "tile-cache"});
  const CacheTicket ticket = cache.ticket(LayerId(1));
  ASSERT_TRUE(cache.put(key(1, 0), tile_like(1 << 20, true, 1), ticket));
  EXPECT_LT(cache.stored_bytes(), (1u << 20) / 2);
  // What does not shrink is kept as it is, with one tag byte.
  ASSERT_TRUE(cache.put(key(1, 1), tile_like(1 << 20, false, 2), ticket));
  EXPECT_LT(cache.stored_bytes(), (1u << 20) + (1u << 20) / 2 + 2);
  // Small tiles too.
  SharedTileCache small(LockRank{1, "tile-cache"});
  ASSERT_TRUE(small.put(key(1, 0), "abc", small.ticket(LayerId(1))));
  EXPECT_EQ(small.stored_bytes(), 4u);
}

TEST(SharedTileCacheTest, ATileBuiltFromChangedRowsIsNotKept) {
  SharedTileCache cache(LockRank{1, "tile-cache"});
  const std::string big = tile_like(100'000, true, 3);
  const CacheTicket before = cache.ticket(LayerId(1));
  cache.invalidate_layer(LayerId(1));
  EXPECT_FALSE(cache.put(key(1, 0), big, before));
  EXPECT_FALSE(cache.get(key(1, 0)));
  EXPECT_EQ(cache.stored_bytes(), 0u);
  const CacheTicket project = cache.ticket(LayerId(1));
  cache.clear();
  EXPECT_FALSE(cache.put(key(1, 0), big, project));
  EXPECT_TRUE(cache.put(key(1, 0), big, cache.ticket(LayerId(1))));
  EXPECT_EQ(cache.get(key(1, 0)), big);
}

}  // namespace
}  // namespace qv::tiles
