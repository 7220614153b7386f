// DBSCAN on a grid of cells of side eps. The cluster expansion claims a neighbour the moment
// it is found, so the seed stack never holds a point twice and stays linear
// in the points even in a hotspot where every reading is within eps of every
// other; the labels are those of the textbook expansion that re-pushes whole
// neighbourhoods (a pushed point can only ever receive the current cluster's
// number, so labelling it at push time instead of pop time changes nothing).
#include "algorithms/dbscan.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "core/saturate.h"

namespace qv::algo::dbscan {
namespace {

uint64_t mix(CellKey k) noexcept {
  // splitmix64 finaliser over both coordinates; a fixed seed is enough since
  // nothing observable depends on the table layout.
  uint64_t h = static_cast<uint64_t>(k.cx) * 0x9E3779B97F4A7C15ULL;
  h ^= static_cast<uint64_t>(k.cy) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

// Neighbour keys wrap at the int64 range rather than overflow: a saturated
// key's neighbour is then some other cell, whose points fail the distance
// test as they would anyway.
int64_t wrapping_add(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Interleaves the bits of x and y (Z order), so that cells close on the
// ground get close numbers in both directions.
uint64_t morton(uint32_t x, uint32_t y) noexcept {
  auto spread = [](uint64_t v) {
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFULL;
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFULL;
    v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    v = (v | (v << 2)) & 0x3333333333333333ULL;
    v = (v | (v << 1)) & 0x5555555555555555ULL;
    return v;
  };
  return spread(x) | (spread(y) << 1);
}

double dist_sq(XY a, XY q) noexcept {
  const double dx = a.x - q.x;
  const double dy = a.y - q.y;
  return dx * dx + dy * dy;
}

}  // namespace

CellKey CellGrid::key_of(XY p) const noexcept {
  return {saturating_cast<int64_t>(std::floor(p.x / side_)),
          saturating_cast<int64_t>(std::floor(p.y / side_))};
}

uint32_t CellGrid::hash_lookup(CellKey key) const noexcept {
  if (table_.empty()) return kNoCell;
  const size_t mask = table_.size() - 1;
  for (size_t s = mix(key) & mask;; s = (s + 1) & mask) {
    const Slot& slot = table_[s];
    if (slot.id == kNoCell) return kNoCell;
    if (slot.key == key) return slot.id;
  }
}

uint32_t CellGrid::cell_id(CellKey key) const noexcept {
  if (!dense_) return hash_lookup(key);
  // Unsigned differences: keys below the origin wrap to huge values.
  const uint64_t ux = static_cast<uint64_t>(key.cx) - static_cast<uint64_t>(origin_.cx);
  const uint64_t uy = static_cast<uint64_t>(key.cy) - static_cast<uint64_t>(origin_.cy);
  if (ux >= nx_ || uy >= ny_) return kNoCell;
  return box_[ux * ny_ + uy];
}

std::span<const uint32_t> CellGrid::cell(CellKey key) const noexcept {
  const uint32_t id = cell_id(key);
  if (id == kNoCell) return {};
  return cell_points(id);
}

void CellGrid::grow() {
  std::vector<Slot> old = std::move(table_);
  table_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const size_t mask = table_.size() - 1;
  for (const Slot& o : old) {
    if (o.id == kNoCell) continue;
    size_t s = mix(o.key) & mask;
    while (table_[s].id != kNoCell) s = (s + 1) & mask;
    table_[s] = o;
  }
}

uint32_t CellGrid::find_or_insert(CellKey key) {
  // Keep the load at or below one half so probe runs stay short.
  if ((keys_.size() + 1) * 2 > table_.size()) grow();
  const size_t mask = table_.size() - 1;
  size_t s = mix(key) & mask;
  for (;; s = (s + 1) & mask) {
    Slot& slot = table_[s];
    if (slot.id == kNoCell) break;
    if (slot.key == key) return slot.id;
  }
  const auto id = static_cast<uint32_t>(keys_.size());
  table_[s] = Slot{key, id};
  keys_.push_back(key);
  return id;
}

CellGrid CellGrid::build(std::span<const XY> points, double side) {
  assert(points.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  CellGrid g;
  g.side_ = side;
  const size_t n = points.size();
  g.offsets_.push_back(0);
  if (n == 0) return g;

  CellKey lo{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
  CellKey hi{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
  for (const XY& p : points) {
    const CellKey k = g.key_of(p);
    lo = {std::min(lo.cx, k.cx), std::min(lo.cy, k.cy)};
    hi = {std::max(hi.cx, k.cx), std::max(hi.cy, k.cy)};
  }
  const uint64_t span_x = static_cast<uint64_t>(hi.cx) - static_cast<uint64_t>(lo.cx);
  const uint64_t span_y = static_cast<uint64_t>(hi.cy) - static_cast<uint64_t>(lo.cy);
  const uint64_t budget = std::min<uint64_t>(std::max<uint64_t>(4 * n, 65536), UINT32_MAX - 1);
  g.dense_ = span_x < budget && span_y < budget && span_x + 1 <= budget / (span_y + 1);

  // cell_of: the cell id of every point; counts: points per cell id.
  ScratchVector<uint32_t> cell_of(n);
  std::vector<uint32_t> counts;
  if (g.dense_) {
    g.origin_ = lo;
    g.nx_ = span_x + 1;
    g.ny_ = span_y + 1;
    g.box_.assign(g.nx_ * g.ny_, 0);
    for (size_t i = 0; i < n; ++i) {
      const CellKey k = g.key_of(points[i]);
      const uint64_t d = (static_cast<uint64_t>(k.cx) - static_cast<uint64_t>(lo.cx)) * g.ny_ +
                         (static_cast<uint64_t>(k.cy) - static_cast<uint64_t>(lo.cy));
      cell_of[i] = static_cast<uint32_t>(d);
      ++g.box_[d];
    }
    for (uint64_t d = 0; d < g.box_.size(); ++d) {
      if (g.box_[d] == 0) {
        g.box_[d] = kNoCell;
        continue;
      }
      counts.push_back(g.box_[d]);
      g.box_[d] = static_cast<uint32_t>(g.keys_.size());
      g.keys_.push_back({static_cast<int64_t>(static_cast<uint64_t>(lo.cx) + d / g.ny_),
                         static_cast<int64_t>(static_cast<uint64_t>(lo.cy) + d % g.ny_)});
    }
    for (size_t i = 0; i < n; ++i) cell_of[i] = g.box_[cell_of[i]];
  } else {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t id = g.find_or_insert(g.key_of(points[i]));
      if (id == counts.size()) counts.push_back(0);
      ++counts[id];
      cell_of[i] = id;
    }
  }

  // Renumber the cells in Z order of their keys (offsets from the smallest
  // key; beyond 2^32 cells apart only the low bits count, which merely costs
  // locality).
  const size_t cells = g.keys_.size();
  std::vector<std::pair<uint64_t, uint32_t>> order(cells);
  for (uint32_t c = 0; c < cells; ++c) {
    const CellKey k = g.keys_[c];
    order[c] = {
        morton(static_cast<uint32_t>(static_cast<uint64_t>(k.cx) - static_cast<uint64_t>(lo.cx)),
               static_cast<uint32_t>(static_cast<uint64_t>(k.cy) - static_cast<uint64_t>(lo.cy))),
        c};
  }
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const CellKey& ka = g.keys_[a.second];
    const CellKey& kb = g.keys_[b.second];
    return ka.cx != kb.cx ? ka.cx < kb.cx : ka.cy < kb.cy;
  });
  {
    std::vector<uint32_t> renumber(cells);
    std::vector<CellKey> keys(cells);
    std::vector<uint32_t> sorted_counts(cells);
    for (uint32_t r = 0; r < cells; ++r) {
      renumber[order[r].second] = r;
      keys[r] = g.keys_[order[r].second];
      sorted_counts[r] = counts[order[r].second];
    }
    g.keys_ = std::move(keys);
    counts = std::move(sorted_counts);
    for (uint32_t& id : g.box_) {
      if (id != kNoCell) id = renumber[id];
    }
    for (Slot& slot : g.table_) {
      if (slot.id != kNoCell) slot.id = renumber[slot.id];
    }
    for (uint32_t& c : cell_of) c = renumber[c];
  }

  g.offsets_.resize(cells + 1);
  for (size_t c = 0; c < cells; ++c) g.offsets_[c + 1] = g.offsets_[c] + counts[c];
  // Counting sort by cell, points taken in ascending index order, so every
  // cell lists its points ascending.
  std::vector<uint32_t> fill(g.offsets_.begin(), g.offsets_.end() - 1);
  g.indices_.resize(n);
  g.positions_.resize(n);
  g.slot_cell_.resize(n);
  g.slot_of_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = cell_of[i];
    const uint32_t s = fill[c]++;
    g.indices_[s] = static_cast<uint32_t>(i);
    g.positions_[s] = points[i];
    g.slot_cell_[s] = c;
    g.slot_of_[i] = s;
  }

  g.neighbours_.resize(cells * 9);
  for (size_t c = 0; c < cells; ++c) {
    const CellKey k = g.keys_[c];
    size_t slot = c * 9;
    for (int64_t dx = -1; dx <= 1; ++dx) {
      for (int64_t dy = -1; dy <= 1; ++dy) {
        g.neighbours_[slot++] = g.cell_id({wrapping_add(k.cx, dx), wrapping_add(k.cy, dy)});
      }
    }
  }
  return g;
}

std::vector<uint32_t> region_query(const CellGrid& grid, std::span<const XY> points, size_t index,
                                   double eps_sq) {
  std::vector<uint32_t> out;
  const XY q = points[index];
  const CellKey c = grid.key_of(q);
  for (int64_t dx = -1; dx <= 1; ++dx) {
    for (int64_t dy = -1; dy <= 1; ++dy) {
      for (uint32_t k : grid.cell({wrapping_add(c.cx, dx), wrapping_add(c.cy, dy)})) {
        if (dist_sq(points[k], q) <= eps_sq) out.push_back(k);
      }
    }
  }
  return out;
}

std::vector<int32_t> cluster(std::span<const XY> points, double eps, uint32_t min_samples) {
  const size_t n = points.size();
  assert(n <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  std::vector<int32_t> labels(n, kNoise);
  const double eps_sq = eps * eps;
  if (std::isnan(eps_sq)) {
    // No point has a neighbour, not even itself: only min_samples 0 makes
    // cores, each a cluster of its own.
    if (min_samples == 0) {
      for (size_t i = 0; i < n; ++i) labels[i] = static_cast<int32_t>(i);
    }
    return labels;
  }
  if (n == 0) return labels;

  const CellGrid grid = CellGrid::build(points, eps);
  // The expansion works on slots (points in cell order), so that scanning a
  // cell reads contiguous memory; labels go back to point order at the end.
  std::vector<int32_t> slot_label(n, kNoise);
  std::vector<uint8_t> visited(n, 0);
  // Per cell, how many of its points are still unlabelled: the expansion
  // skips cells that have none, which keeps hotspots close to linear.
  std::vector<uint32_t> unlabelled(grid.cell_count());
  for (uint32_t c = 0; c < grid.cell_count(); ++c) {
    unlabelled[c] = grid.slot_begin(c + 1) - grid.slot_begin(c);
  }
  std::vector<uint32_t> stack;
  int32_t next = 0;

  // Whether the neighbourhood of slot s holds at least min_samples points;
  // stops counting as soon as it does.
  auto is_core = [&](uint32_t s) {
    if (min_samples == 0) return true;
    const XY q = grid.position_at(s);
    uint32_t count = 0;
    for (uint32_t c : grid.neighbours(grid.cell_at(s))) {
      if (c == CellGrid::kNoCell) continue;
      for (uint32_t k = grid.slot_begin(c), end = grid.slot_begin(c + 1); k < end; ++k) {
        if (dist_sq(grid.position_at(k), q) <= eps_sq && ++count >= min_samples) return true;
      }
    }
    return false;
  };
  // Gives every unlabelled neighbour of slot s the current cluster number
  // and pushes it for expansion.
  auto claim_neighbours = [&](uint32_t s) {
    const XY q = grid.position_at(s);
    for (uint32_t c : grid.neighbours(grid.cell_at(s))) {
      if (c == CellGrid::kNoCell || unlabelled[c] == 0) continue;
      for (uint32_t k = grid.slot_begin(c), end = grid.slot_begin(c + 1); k < end; ++k) {
        if (slot_label[k] == kNoise && dist_sq(grid.position_at(k), q) <= eps_sq) {
          slot_label[k] = next;
          --unlabelled[c];
          stack.push_back(k);
        }
      }
    }
  };

  // Seeds in ascending point index, so cluster k starts at the lowest-index
  // core point not in an earlier cluster.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t s = grid.slot_of(i);
    if (visited[s]) continue;
    visited[s] = 1;
    if (!is_core(s)) continue;  // noise for now; may become a border point later
    // An unvisited point has never been pushed, so it is still unlabelled.
    slot_label[s] = next;
    --unlabelled[grid.cell_at(s)];
    claim_neighbours(s);
    while (!stack.empty()) {
      const uint32_t j = stack.back();
      stack.pop_back();
      if (visited[j]) continue;
      visited[j] = 1;
      if (is_core(j)) claim_neighbours(j);
    }
    ++next;
  }
  for (uint32_t s = 0; s < n; ++s) labels[grid.index_at(s)] = slot_label[s];
  return labels;
}

}  // namespace qv::algo::dbscan
