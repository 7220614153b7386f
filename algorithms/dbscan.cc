// DBSCAN on a hash grid. The cluster expansion claims a neighbour the moment
// it is found, so the seed stack never holds a point twice and stays linear
// in the points even in a hotspot where every reading is within eps of every
// other; the labels are those of the textbook expansion that re-pushes whole
// neighbourhoods (a pushed point can only ever receive the current cluster's
// number, so labelling it at push time instead of pop time changes nothing).
#include "algorithms/dbscan.h"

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

uint32_t CellGrid::cell_id(CellKey key) const noexcept {
  if (slots_.empty()) return kNoCell;
  const size_t mask = slots_.size() - 1;
  for (size_t s = mix(key) & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.id == kNoCell) return kNoCell;
    if (slot.key == key) return slot.id;
  }
}

std::span<const uint32_t> CellGrid::cell(CellKey key) const noexcept {
  const uint32_t id = cell_id(key);
  if (id == kNoCell) return {};
  return cell_points(id);
}

void CellGrid::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& o : old) {
    if (o.id == kNoCell) continue;
    size_t s = mix(o.key) & mask;
    while (slots_[s].id != kNoCell) s = (s + 1) & mask;
    slots_[s] = o;
  }
}

uint32_t CellGrid::find_or_insert(CellKey key) {
  // Keep the load at or below one half so probe runs stay short.
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t s = mix(key) & mask;
  for (;; s = (s + 1) & mask) {
    Slot& slot = slots_[s];
    if (slot.id == kNoCell) break;
    if (slot.key == key) return slot.id;
  }
  const auto id = static_cast<uint32_t>(keys_.size());
  slots_[s] = Slot{key, id};
  keys_.push_back(key);
  return id;
}

CellGrid CellGrid::build(std::span<const XY> points, double side) {
  assert(points.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  CellGrid g;
  g.side_ = side;
  const size_t n = points.size();
  g.cell_of_.resize(n);
  std::vector<uint32_t> counts;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t id = g.find_or_insert(g.key_of(points[i]));
    if (id == counts.size()) counts.push_back(0);
    ++counts[id];
    g.cell_of_[i] = id;
  }
  const size_t cells = g.keys_.size();
  g.offsets_.assign(cells + 1, 0);
  for (size_t c = 0; c < cells; ++c) g.offsets_[c + 1] = g.offsets_[c] + counts[c];
  // Counting sort by cell, points taken in ascending index order, so every
  // cell lists its points ascending.
  std::vector<uint32_t> fill(g.offsets_.begin(), g.offsets_.end() - 1);
  g.indices_.resize(n);
  for (size_t i = 0; i < n; ++i) g.indices_[fill[g.cell_of_[i]]++] = static_cast<uint32_t>(i);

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
  std::vector<uint8_t> visited(n, 0);
  // Per cell, how many of its points are still unlabelled: the expansion
  // skips cells that have none, which keeps hotspots close to linear.
  std::vector<uint32_t> unlabelled(grid.cell_count());
  for (uint32_t c = 0; c < grid.cell_count(); ++c) {
    unlabelled[c] = static_cast<uint32_t>(grid.cell_points(c).size());
  }
  std::vector<uint32_t> stack;
  int32_t next = 0;

  // Whether points[i]'s neighbourhood holds at least min_samples points;
  // stops counting as soon as it does.
  auto is_core = [&](uint32_t i) {
    if (min_samples == 0) return true;
    const XY q = points[i];
    uint32_t count = 0;
    for (uint32_t c : grid.neighbours(grid.cell_of_point(i))) {
      if (c == CellGrid::kNoCell) continue;
      for (uint32_t k : grid.cell_points(c)) {
        if (dist_sq(points[k], q) <= eps_sq && ++count >= min_samples) return true;
      }
    }
    return false;
  };
  // Gives every unlabelled neighbour of points[i] the current cluster number
  // and pushes it for expansion.
  auto claim_neighbours = [&](uint32_t i) {
    const XY q = points[i];
    for (uint32_t c : grid.neighbours(grid.cell_of_point(i))) {
      if (c == CellGrid::kNoCell || unlabelled[c] == 0) continue;
      for (uint32_t k : grid.cell_points(c)) {
        if (labels[k] == kNoise && dist_sq(points[k], q) <= eps_sq) {
          labels[k] = next;
          --unlabelled[c];
          stack.push_back(k);
        }
      }
    }
  };

  for (uint32_t i = 0; i < n; ++i) {
    if (visited[i]) continue;
    visited[i] = 1;
    if (!is_core(i)) continue;  // noise for now; may become a border point later
    // An unvisited point has never been pushed, so it is still unlabelled.
    labels[i] = next;
    --unlabelled[grid.cell_of_point(i)];
    claim_neighbours(i);
    while (!stack.empty()) {
      const uint32_t j = stack.back();
      stack.pop_back();
      if (visited[j]) continue;
      visited[j] = 1;
      if (is_core(j)) claim_neighbours(j);
    }
    ++next;
  }
  return labels;
}

}  // namespace qv::algo::dbscan
