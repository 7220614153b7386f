// The tile cache: encoded vector tiles of the open project by TileKey, at
// most 512, evicted in the order of first insertion. Tuned for a map that
// asks the same few hundred tiles again and again while it pans: a hit is
// one hash lookup and one copy of the bytes, an eviction one queue pop.
//
// TileCache is the bare container; SharedTileCache is what the application
// holds: the container behind its own lock, with the generations that keep
// a tile built from changed rows out of it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model.h"
#include "tiles/generations.h"
#include "tiles/ranked_mutex.h"
#include "tiles/tile_key.h"

namespace qv::tiles {

// Encoded tiles, at most `capacity`, evicted in order of first insertion:
// neither reading nor replacing a tile refreshes it. The bytes are not
// counted. Not synchronised.
class TileCache {
 public:
  static constexpr size_t kDefaultCapacity = 512;
  explicit TileCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // A copy of the tile's bytes, or none.
  std::optional<std::string> get(const TileKey& key) const;
  // Replaces the bytes of a cached key in place (it keeps its turn);
  // otherwise evicts the oldest keys until there is room, then inserts.
  void put(const TileKey& key, std::string bytes);
  // Drops every tile of the layer; the others keep their order.
  void invalidate_layer(LayerId layer);
  void clear();

  size_t size() const { return entries_.size(); }
  // The bytes of every cached tile, one pass over them.
  size_t bytes() const;
  size_t capacity() const { return capacity_; }
  // Keys oldest first (tests and diagnostics).
  std::vector<TileKey> keys_in_order() const { return {order_.begin(), order_.end()}; }

 private:
  // order_ and entries_ hold the same keys, each once.
  std::deque<TileKey> order_;  // by first insertion, oldest at the front
  std::unordered_map<TileKey, std::string, TileKeyHash> entries_;
  size_t capacity_;
};

// A TileCache and its generations behind one lock; callable from any
// thread. A poisoned lock makes the cache behave as empty and read-only
// without an error: tiles are then built afresh on every request.
//
// A raw tile of a dense layer carries up to 40,000 points, about 1 MB, so
// 512 of them would hold more than the layer's own columns. Tiles from
// kCompressFrom bytes on are kept as one zstd frame (level 1: about a third
// of their size, decoded at several hundred MB/s), compressed before the
// lock is taken and decoded after it is released; get gives the bytes put.
class SharedTileCache {
 public:
  // rank: the lock's place in the owner's lock order.
  explicit SharedTileCache(LockRank rank, size_t capacity = TileCache::kDefaultCapacity)
      : mu_(rank), cache_(capacity) {}

  // Take before reading what the layer's tile is built from.
  CacheTicket ticket(LayerId layer);
  std::optional<std::string> get(const TileKey& key);
  // Stores the tile unless the layer changed or the project was switched
  // since the ticket was taken; true when stored.
  bool put(const TileKey& key, std::string bytes, CacheTicket ticket);
  // Drops the layer's tiles and advances its generation.
  void invalidate_layer(LayerId layer);
  // Empties the cache for another project: every ticket goes stale.
  void clear();
  // Bytes the cached tiles take as stored (diagnostics and tests).
  size_t stored_bytes();

  static constexpr size_t kCompressFrom = 16 * 1024;

 private:
  RankedMutex mu_;
  TileCache cache_;   // guarded by mu_
  Generations gens_;  // guarded by mu_
};

}  // namespace qv::tiles
