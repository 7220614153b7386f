// DBSCAN clustering of points in a local metric plane, with the neighbour
// search on a grid whose cell side is the neighbourhood radius. Tuned
// for leak candidates: up to millions of readings spread along survey lines,
// and dense hotspots of tens of thousands of readings within one radius.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/geometry.h"

namespace qv::algo::dbscan {

// An allocator whose resize() leaves new elements uninitialised, for arrays
// that are written in full, in scattered order, right after sizing.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using ScratchVector = std::vector<T, UninitAllocator<T>>;

// Label of a point that belongs to no cluster.
inline constexpr int32_t kNoise = -1;

// A cell of the grid: (floor(x / side), floor(y / side)), each saturated to
// the int64 range (NaN gives 0).
struct CellKey {
  int64_t cx = 0;
  int64_t cy = 0;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};

// The neighbour index of one clustering run: every point sits in the cell of
// its key; a cell lists its points in ascending index order. Cells without
// points have no entry. The points are also copied into one array in cell
// order ("slots"), so that a scan of a cell reads contiguous memory.
class CellGrid {
 public:
  // side: the cell side in metres (the radius eps). At most 2^31 - 1 points.
  static CellGrid build(std::span<const XY> points, double side);

  double side() const noexcept { return side_; }
  CellKey key_of(XY p) const noexcept;
  // The indices of the points in the cell, ascending; empty when it has none.
  std::span<const uint32_t> cell(CellKey key) const noexcept;

  // Dense numbering of the occupied cells, 0..cell_count()-1, for callers
  // that walk the grid many times.
  static constexpr uint32_t kNoCell = UINT32_MAX;
  size_t cell_count() const noexcept { return keys_.size(); }
  uint32_t cell_id(CellKey key) const noexcept;
  // The slots of cell id: [slot_begin(id), slot_begin(id + 1)).
  uint32_t slot_begin(uint32_t id) const noexcept { return offsets_[id]; }
  std::span<const uint32_t> cell_points(uint32_t id) const noexcept {
    return {indices_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]};
  }
  // The nine cells around cell id, dx outer and dy inner (-1, 0, +1 each),
  // kNoCell where a neighbour is empty. Keys wrap at the int64 range.
  std::span<const uint32_t, 9> neighbours(uint32_t id) const noexcept {
    return std::span<const uint32_t, 9>(neighbours_.data() + size_t{id} * 9, 9);
  }

  // Slots: the points in cell order, ascending index within a cell.
  uint32_t slot_of(size_t index) const noexcept { return slot_of_[index]; }
  uint32_t index_at(uint32_t slot) const noexcept { return indices_[slot]; }
  XY position_at(uint32_t slot) const noexcept { return positions_[slot]; }
  uint32_t cell_at(uint32_t slot) const noexcept { return slot_cell_[slot]; }

 private:
  struct Slot {
    CellKey key;
    uint32_t id = kNoCell;
  };
  uint32_t find_or_insert(CellKey key);
  void grow();
  uint32_t hash_lookup(CellKey key) const noexcept;

  double side_ = 0;
  // Key -> cell id: a dense array over the keys' bounding box when that box
  // holds few enough cells (a handful per point), else an open-addressing
  // hash table (linear probing, size 2^k).
  bool dense_ = false;
  CellKey origin_;  // smallest key of the dense box
  uint64_t nx_ = 0;
  uint64_t ny_ = 0;
  std::vector<uint32_t> box_;  // (cx - origin.cx) * ny + (cy - origin.cy) -> cell id
  std::vector<Slot> table_;
  // Cell ids follow the keys in Z order, so that cells near each other on
  // the ground are mostly near each other in memory.
  std::vector<CellKey> keys_;
  std::vector<uint32_t> offsets_;      // cell id -> first slot; one extra at the end
  ScratchVector<uint32_t> indices_;    // slot -> point index
  ScratchVector<XY> positions_;        // slot -> point
  ScratchVector<uint32_t> slot_cell_;  // slot -> cell id
  ScratchVector<uint32_t> slot_of_;    // point index -> slot
  std::vector<uint32_t> neighbours_;
};

// The neighbourhood of points[index], the point itself included: every point
// k of the nine cells around it (dx outer, dy inner, stored order within a
// cell) with (x_k - x_q)^2 + (y_k - y_q)^2 <= eps_sq. grid must have been
// built from points; index must be a position in points.
std::vector<uint32_t> region_query(const CellGrid& grid, std::span<const XY> points, size_t index,
                                   double eps_sq);

// DBSCAN labels, one per point in point order: kNoise or the cluster number,
// numbered 0, 1, 2 ... in the order the clusters are found (cluster k is
// seeded by the lowest-index core point not in an earlier cluster). A point
// is a core point when its neighbourhood within eps, itself included, holds
// at least min_samples points. A border point reached from two clusters
// belongs to the lower-numbered one. A negative eps acts as its magnitude; a
// NaN eps gives no point a neighbour. At most 2^31 - 1 points.
std::vector<int32_t> cluster(std::span<const XY> points, double eps, uint32_t min_samples);

}  // namespace qv::algo::dbscan
