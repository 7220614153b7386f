// The tile cache: insertion-order eviction, and the locked cache with its
// generations.
#include "tiles/tile_cache.h"

#include <zstd.h>

#include <memory>
#include <string_view>
#include <utility>

namespace qv::tiles {

namespace {

// The stored form: a tag byte, then the tile as it is or as one zstd frame.
constexpr char kPlain = 'p';
constexpr char kZstd = 'z';
constexpr int kZstdLevel = 1;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context per thread of the blocking pool, kept for its life: a fresh
// context per tile would allocate and clear its tables each time.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  return cctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  return dctx.get();
}

std::string plain_form(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 1);
  out.push_back(kPlain);
  out.append(bytes);
  return out;
}

// A small tile, or one that does not shrink, stays plain; so does one the
// library fails on (memory exhaustion): the cache never refuses a tile.
std::string stored_form(std::string_view bytes) {
  ZSTD_CCtx* cctx = bytes.size() >= SharedTileCache::kCompressFrom ? thread_cctx() : nullptr;
  if (!cctx) return plain_form(bytes);
  std::string out(ZSTD_compressBound(bytes.size()) + 1, '\0');
  out[0] = kZstd;
  const size_t n = ZSTD_compressCCtx(cctx, out.data() + 1, out.size() - 1, bytes.data(),
                                     bytes.size(), kZstdLevel);
  if (ZSTD_isError(n) || n >= bytes.size()) return plain_form(bytes);
  out.resize(n + 1);
  out.shrink_to_fit();
  return out;
}

// The tile's bytes; none when the stored form does not decode, which makes
// the lookup a miss and the tile is built again.
std::optional<std::string> tile_form(std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  if (stored[0] == kPlain) return std::string(stored.substr(1));
  const char* frame = stored.data() + 1;
  const size_t frame_size = stored.size() - 1;
  const unsigned long long size = ZSTD_getFrameContentSize(frame, frame_size);
  ZSTD_DCtx* dctx = thread_dctx();
  if (stored[0] != kZstd || !dctx || size == ZSTD_CONTENTSIZE_UNKNOWN ||
      size == ZSTD_CONTENTSIZE_ERROR) {
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(size), '\0');
  const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame, frame_size);
  if (ZSTD_isError(n) || n != out.size()) return std::nullopt;
  return out;
}

}  // namespace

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

size_t TileCache::bytes() const {
  size_t total = 0;
  for (const auto& [key, bytes] : entries_) total += bytes.size();
  return total;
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
  std::optional<std::string> stored;
  {
    PoisonGuard lock(mu_);
    if (mu_.poisoned()) return std::nullopt;
    stored = cache_.get(key);
  }
  if (!stored) return std::nullopt;
  return tile_form(*stored);
}

bool SharedTileCache::put(const TileKey& key, std::string bytes, CacheTicket ticket) {
  std::string stored = stored_form(bytes);
  bytes = std::string();
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return false;
  if (gens_.ticket(key.layer_id) != ticket) return false;
  cache_.put(key, std::move(stored));
  return true;
}

size_t SharedTileCache::stored_bytes() {
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return 0;
  return cache_.bytes();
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
