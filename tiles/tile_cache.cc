// The tile cache: insertion-order eviction, and the locked cache with its
// generations.
#include "tiles/tile_cache.h"

#include <utility>

namespace qv::tiles {

std::optional<std::string> TileCache::get(const TileKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TileCache::put(const TileKey& key, std::string bytes) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = std::move(bytes);  // keeps its place in the eviction order
    return;
  }
  while (entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  if (capacity_ == 0) return;
  order_.push_back(key);
  entries_.emplace(key, std::move(bytes));
}

void TileCache::invalidate_layer(LayerId layer) {
  if (std::erase_if(entries_, [layer](const auto& e) { return e.first.layer_id == layer; }) == 0) {
    return;
  }
  std::erase_if(order_, [layer](const TileKey& k) { return k.layer_id == layer; });
}

void TileCache::clear() {
  entries_.clear();
  order_.clear();
}

// ---------------------------------------------------------------------------

CacheTicket SharedTileCache::ticket(LayerId layer) {
  PoisonGuard lock(mu_);
  return gens_.ticket(layer);
}

std::optional<std::string> SharedTileCache::get(const TileKey& key) {
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return std::nullopt;
  return cache_.get(key);
}

bool SharedTileCache::put(const TileKey& key, std::string bytes, CacheTicket ticket) {
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return false;
  if (gens_.ticket(key.layer_id) != ticket) return false;
  cache_.put(key, std::move(bytes));
  return true;
}

void SharedTileCache::invalidate_layer(LayerId layer) {
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return;
  cache_.invalidate_layer(layer);
  gens_.advance(layer);
}

void SharedTileCache::clear() {
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return;
  cache_.clear();
  gens_.new_epoch();
}

}  // namespace qv::tiles
