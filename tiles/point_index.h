// A spatial index over one point layer's columns, so that a tile visits the
// points near it instead of every point of the layer. The positions of the
// layer's points are bucketed by a uniform latitude/longitude grid laid over
// the bulk of the layer (about 8 points per bucket); a box yields the slices
// of positions whose buckets it meets. Built once when a layer's columns are
// loaded, read-only and shared afterwards. Memory: 4 bytes per point with
// finite coordinates plus 4 bytes per bucket (about 4.5 bytes per point).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/model.h"

namespace qv::tiles {

class PointIndex {
 public:
  // A slice [begin, end) of positions().
  struct Slice {
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  // The index of the columns' points. Points with a non-finite latitude or
  // longitude are left out: no tile's box holds them. A layer of more than
  // UINT32_MAX points gets an index that covers nothing.
  static std::shared_ptr<const PointIndex> build(const SensorColumns& columns);

  // True when the index was built over exactly `points` points (callers
  // scan the columns themselves otherwise).
  bool covers(size_t points) const noexcept { return usable_ && points == points_; }

  // Column positions of the indexed points, bucket after bucket, ascending
  // within each bucket.
  std::span<const uint32_t> positions() const noexcept { return positions_; }

  // Replaces `out` with the slices of positions() whose buckets meet the
  // box, in ascending order, and returns how many positions they hold.
  // Every indexed point with min_lon ≤ lon ≤ max_lon and
  // min_lat ≤ lat ≤ max_lat is in one of them; the box's edges must be
  // finite.
  size_t slices(const Bbox& box, std::vector<Slice>& out) const;

  // Bytes held by the index.
  size_t memory_bytes() const noexcept;

 private:
  // The bucket column of a longitude and the bucket row of a latitude,
  // clamped to the grid. Both never decrease as their argument grows, so a
  // box's corner buckets bound the buckets of every point inside it.
  uint32_t column_of(double lon) const noexcept;
  uint32_t row_of(double lat) const noexcept;

  bool usable_ = false;
  size_t points_ = 0;        // points of the columns it was built over
  double min_lon_ = 0;       // west edge of the grid, degrees
  double min_lat_ = 0;       // south edge of the grid, degrees
  double cols_per_deg_ = 0;  // bucket columns per degree of longitude (0: one column)
  double rows_per_deg_ = 0;  // bucket rows per degree of latitude (0: one row)
  uint32_t cols_ = 1;
  uint32_t rows_ = 1;
  std::vector<uint32_t> starts_;     // rows_ × cols_ + 1 offsets into positions_, row-major
  std::vector<uint32_t> positions_;  // column positions grouped by bucket
};

}  // namespace qv::tiles
