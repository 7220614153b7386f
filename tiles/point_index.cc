// The bucket grid of a point layer. Tuned for survey layers of millions of
// points: two passes over the position columns (a counting sort by
// bucket), a grid sized from a sample so that stray fixes far from the
// survey do not stretch it.
#include "tiles/point_index.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv::tiles {

namespace {

constexpr size_t kPointsPerBucket = 8;
constexpr size_t kMaxBuckets = size_t{1} << 22;
// Points sampled to place the grid.
constexpr size_t kSampleSize = 65536;
// Share of the sample left outside each edge of the grid: a few stray
// fixes (a receiver's 0, 0) go to the edge buckets instead of spreading
// the survey over a handful of them.
constexpr double kTrim = 0.001;

struct Span {
  double lo = 0;
  double hi = 0;
};

Span bulk_span(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  const auto cut = static_cast<size_t>(static_cast<double>(v.size()) * kTrim);
  return {v[cut], v[v.size() - 1 - cut]};
}

// Divisions of an axis of `extent` degrees: 0 per degree for a single one.
double per_degree(uint32_t divisions, double extent) {
  if (divisions <= 1 || !(extent > 0)) return 0;
  const double d = divisions / extent;
  return std::isfinite(d) ? d : 0;
}

uint32_t clamped_division(double t, uint32_t divisions) {
  if (!(t > 0)) return 0;  // also NaN
  if (t >= divisions) return divisions - 1;
  return static_cast<uint32_t>(t);
}

bool finite_position(const SensorColumns& c, size_t i) {
  return std::isfinite(c.lat[i]) && std::isfinite(c.lon[i]);
}

}  // namespace

uint32_t PointIndex::column_of(double lon) const noexcept {
  return clamped_division((lon - min_lon_) * cols_per_deg_, cols_);
}

uint32_t PointIndex::row_of(double lat) const noexcept {
  return clamped_division((lat - min_lat_) * rows_per_deg_, rows_);
}

std::shared_ptr<const PointIndex> PointIndex::build(const SensorColumns& columns) {
  std::shared_ptr<PointIndex> index(new PointIndex);
  const size_t n = columns.size();
  index->points_ = n;
  if (n > UINT32_MAX) return index;

  std::vector<double> lons;
  std::vector<double> lats;
  const size_t step = std::max<size_t>(1, n / kSampleSize);
  for (size_t i = 0; i < n; i += step) {
    if (!finite_position(columns, i)) continue;
    lons.push_back(columns.lon[i]);
    lats.push_back(columns.lat[i]);
  }
  if (!lons.empty()) {
    const Span lon = bulk_span(lons);
    const Span lat = bulk_span(lats);
    const double width = lon.hi - lon.lo;
    const double height = lat.hi - lat.lo;
    // Buckets about square on the ground, as tiles are.
    const double mid_lat = (lat.lo + lat.hi) / 2 * std::numbers::pi / 180;
    const double ground_width = width * std::max(std::cos(mid_lat), 0.01);
    const size_t buckets = std::clamp<size_t>(n / kPointsPerBucket, 1, kMaxBuckets);
    const auto b = static_cast<double>(buckets);
    double cols = 1;
    if (width > 0 && height > 0) {
      cols = std::clamp(std::round(std::sqrt(b * ground_width / height)), 1.0, b);
    } else if (width > 0) {
      cols = b;
    }
    double rows = height > 0 ? std::max(1.0, std::floor(b / cols)) : 1.0;
    if (!std::isfinite(cols)) cols = 1;  // NaN from an overflowing ratio
    index->min_lon_ = lon.lo;
    index->min_lat_ = lat.lo;
    index->cols_ = static_cast<uint32_t>(cols);
    index->rows_ = static_cast<uint32_t>(rows);
    index->cols_per_deg_ = per_degree(index->cols_, width);
    index->rows_per_deg_ = per_degree(index->rows_, height);
    if (index->cols_per_deg_ == 0) index->cols_ = 1;
    if (index->rows_per_deg_ == 0) index->rows_ = 1;
  }

  // Counting sort by bucket; positions stay ascending within a bucket.
  const size_t cols = index->cols_;
  std::vector<uint32_t>& starts = index->starts_;
  starts.assign(cols * index->rows_ + 1, 0);
  auto bucket_of = [&](size_t i) {
    return index->row_of(columns.lat[i]) * cols + index->column_of(columns.lon[i]);
  };
  for (size_t i = 0; i < n; ++i) {
    if (finite_position(columns, i)) ++starts[bucket_of(i) + 1];
  }
  for (size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  index->positions_.resize(starts.back());
  for (size_t i = 0; i < n; ++i) {
    if (finite_position(columns, i))
      index->positions_[next[bucket_of(i)]++] = static_cast<uint32_t>(i);
  }
  index->usable_ = true;
  return index;
}

size_t PointIndex::slices(const Bbox& box, std::vector<Slice>& out) const {
  out.clear();
  // An empty or NaN box holds no point.
  if (!usable_ || !(box.min_lon <= box.max_lon) || !(box.min_lat <= box.max_lat)) return 0;
  const size_t c0 = column_of(box.min_lon);
  const size_t c1 = column_of(box.max_lon);
  const size_t r0 = row_of(box.min_lat);
  const size_t r1 = row_of(box.max_lat);
  size_t total = 0;
  for (size_t r = r0; r <= r1; ++r) {
    const uint32_t begin = starts_[r * cols_ + c0];
    const uint32_t end = starts_[r * cols_ + c1 + 1];
    if (begin == end) continue;
    if (!out.empty() && out.back().end == begin) {
      out.back().end = end;
    } else {
      out.push_back({begin, end});
    }
    total += end - begin;
  }
  return total;
}

size_t PointIndex::memory_bytes() const noexcept {
  return sizeof(*this) + starts_.capacity() * sizeof(uint32_t) +
         positions_.capacity() * sizeof(uint32_t);
}

}  // namespace qv::tiles
