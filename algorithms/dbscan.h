// DBSCAN clustering of points in a local metric plane, with the neighbour
// search on a hash grid whose cell side is the neighbourhood radius. Tuned
// for leak candidates: up to millions of readings spread along survey lines,
// and dense hotspots of tens of thousands of readings within one radius.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/geometry.h"

namespace qv::algo::dbscan {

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
// points have no entry. Holds indices only, never the points themselves.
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
  uint32_t cell_of_point(size_t index) const noexcept { return cell_of_[index]; }
  std::span<const uint32_t> cell_points(uint32_t id) const noexcept {
    return {indices_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]};
  }
  // The nine cells around cell id, dx outer and dy inner (-1, 0, +1 each),
  // kNoCell where a neighbour is empty. Keys wrap at the int64 range.
  std::span<const uint32_t, 9> neighbours(uint32_t id) const noexcept {
    return std::span<const uint32_t, 9>(neighbours_.data() + size_t{id} * 9, 9);
  }

 private:
  struct Slot {
    CellKey key;
    uint32_t id = kNoCell;
  };
  uint32_t find_or_insert(CellKey key);
  void grow();

  double side_ = 0;
  std::vector<Slot> slots_;  // open addressing, linear probing, size 2^k
  std::vector<CellKey> keys_;
  std::vector<uint32_t> offsets_;  // cell id -> start in indices_
  std::vector<uint32_t> indices_;  // point indices grouped by cell
  std::vector<uint32_t> cell_of_;  // point index -> cell id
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
