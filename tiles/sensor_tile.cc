// Sensor tiles from a layer's columns. Tuned for layers of millions of
// points held in memory: the layer's index narrows a tile to the points
// near it (one pass over the position columns when most of the layer is
// near), cells in a dense grid over the tile's window, no copy of the
// columns. Every tile is byte for byte the one a plain pass over every
// point gives; that pass stays as the reference.
#include "tiles/sensor_tile.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "core/saturate.h"
#include "tiles/tile_math.h"

namespace qv::tiles {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

bool tile_is_aggregated(const TilesConfig& config, uint8_t z) {
  return z < config.zoom_cutoff;
}

double aggregation_cell_size(const TilesConfig& config, uint8_t z) {
  const double cell = config.grid_cell_size_deg *
                      std::ldexp(1.0, static_cast<int>(config.zoom_cutoff) - static_cast<int>(z));
  return cell > 1e-6 ? cell : 1e-6;
}

const std::vector<float>& attr_column(const SensorColumns& c, TileAttr attr) {
  switch (attr) {
    case TileAttr::Altitude:
      return c.altitude;
    case TileAttr::AltTtf:
      return c.alt_ttf;
    case TileAttr::Value:
      break;
  }
  return c.value;
}

TilesResult<TileBuild> encode_raw_tile(const TileAddress& tile, std::span<const RenderRow> rows,
                                       double db_ms) {
  const auto start = std::chrono::steady_clock::now();
  QV_ASSIGN_OR_RETURN(EncodedTile encoded, encode_sensor_tile_indexed(tile, rows));
  TileBuild b;
  b.encode_ms = elapsed_ms(start);
  b.bytes = std::move(encoded.bytes);
  b.feature_count = encoded.feature_count;
  b.mode = "raw";
  b.db_ms = db_ms;
  return b;
}

TilesResult<TileBuild> encode_aggregated_tile(const TileAddress& tile,
                                              std::span<const TileCell> cells, double db_ms,
                                              double cell_size_deg) {
  const auto start = std::chrono::steady_clock::now();
  QV_ASSIGN_OR_RETURN(EncodedTile encoded, encode_sensor_tile_aggregated(tile, cells));
  TileBuild b;
  b.encode_ms = elapsed_ms(start);
  b.bytes = std::move(encoded.bytes);
  b.feature_count = encoded.feature_count;
  b.mode = "aggregated";
  b.db_ms = db_ms;
  b.cell_size_deg = cell_size_deg;
  return b;
}

namespace {

bool inside(const Bbox& b, double lon, double lat) {
  return lon >= b.min_lon && lon <= b.max_lon && lat >= b.min_lat && lat <= b.max_lat;
}

// The positions of the points inside the bounds (edges included), in
// column order, by a pass over every point: the reference. `expected`:
// room to reserve (growing a large list costs a copy and fresh pages).
std::vector<uint32_t> scanned_positions(const SensorColumns& c, const Bbox& b,
                                        size_t expected = 0) {
  std::vector<uint32_t> out;
  out.reserve(expected);
  const size_t n = c.size();
  for (size_t i = 0; i < n; ++i) {
    if (inside(b, c.lon[i], c.lat[i])) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

// Beyond 1 / kScanShare of the layer among a box's candidates, one pass
// over the columns is cheaper than ordering the candidates.
constexpr size_t kScanShare = 2;
// Up to 1 / kSortShare of the layer the candidates are sorted; above it they
// are ordered through a bitmap of the layer's positions (n / 8 bytes).
constexpr size_t kSortShare = 1024;

// The same positions as scanned_positions, found through the index; absent
// when the index does not cover the columns, the box is not finite or a
// pass over every point is cheaper (*candidate_count then bounds what the
// pass finds).
std::optional<std::vector<uint32_t>> indexed_positions(const SensorColumns& c,
                                                       const PointIndex* index, const Bbox& b,
                                                       size_t* candidate_count = nullptr) {
  const bool finite_box = std::isfinite(b.min_lon) && std::isfinite(b.max_lon) &&
                          std::isfinite(b.min_lat) && std::isfinite(b.max_lat);
  if (!index || !index->covers(c.size()) || !finite_box) return std::nullopt;
  std::vector<PointIndex::Slice> slices;
  const size_t k = index->slices(b, slices);
  const size_t n = c.size();
  if (candidate_count) *candidate_count = k;
  if (k > n / kScanShare) return std::nullopt;
  const std::span<const uint32_t> candidates = index->positions();
  std::vector<uint32_t> out;
  if (k <= n / kSortShare) {
    out.reserve(k);
    for (const PointIndex::Slice& s : slices) {
      for (uint32_t j = s.begin; j < s.end; ++j) {
        const uint32_t i = candidates[j];
        if (inside(b, c.lon[i], c.lat[i])) out.push_back(i);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<uint64_t> bits((n + 63) / 64);
  size_t lo = bits.size();
  size_t hi = 0;
  for (const PointIndex::Slice& s : slices) {
    for (uint32_t j = s.begin; j < s.end; ++j) {
      const uint32_t i = candidates[j];
      bits[i >> 6] |= uint64_t{1} << (i & 63);
      lo = std::min<size_t>(lo, i >> 6);
      hi = std::max<size_t>(hi, i >> 6);
    }
  }
  out.reserve(k);
  for (size_t w = lo; w <= hi && w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(word));
      if (inside(b, c.lon[i], c.lat[i])) out.push_back(static_cast<uint32_t>(i));
    }
  }
  return out;
}

// A coordinate's aggregation cell: trunc((deg + offset) / cell) saturated
// as saturating_cast does it; the reference.
struct DividedCell {
  explicit DividedCell(double c) : cell(c) {}
  double cell;
  int64_t operator()(double deg, double offset) const {
    return saturating_cast<int64_t>((deg + offset) / cell);
  }
};

// The same cell without a division for all but a few coordinates. The
// product with the rounded reciprocal lies within 3.4e-16 × q of the
// rounded quotient q, so where it lies farther than 1e-15 × q from every
// integer both truncate to the same one; elsewhere (and for negative,
// huge or NaN quotients) it divides.
struct MultipliedCell {
  double cell;
  double inverse;
  explicit MultipliedCell(double c) : cell(c), inverse(1.0 / c) {}
  int64_t operator()(double deg, double offset) const {
    const double s = deg + offset;
    const double q = s * inverse;
    if (q > 0 && q < 0x1p52) {
      const auto t = static_cast<int64_t>(q);
      const double frac = q - static_cast<double>(t);  // exact below 2^52
      const double margin = q * 1e-15;
      if (frac > margin && frac < 1.0 - margin) return t;
    }
    return saturating_cast<int64_t>(s / cell);
  }
};

struct CellAcc {
  uint64_t count = 0;
  double sum_lon = 0;
  double sum_lat = 0;
  bool has_max = false;
  double max = 0;
  double alt = NAN;  // the altitude at the maximum; NaN when none or not finite
};

TileCell to_cell(int64_t cx, int64_t cy, const CellAcc& acc) {
  TileCell cell;
  cell.cx = cx;
  cell.cy = cy;
  cell.count = acc.count;
  cell.mean_lon = acc.sum_lon / static_cast<double>(acc.count);
  cell.mean_lat = acc.sum_lat / static_cast<double>(acc.count);
  if (acc.has_max) cell.value = acc.max;
  if (std::isfinite(acc.alt)) cell.alt = acc.alt;
  return cell;
}

// What the cell accumulation reads of the columns.
struct CellInput {
  const double* lat;
  const double* lon;
  const float* reading;  // the attribute's column
  size_t readings;       // its length
  const float* altitude;
  size_t altitudes;

  CellInput(const SensorColumns& c, TileAttr attr)
      : lat(c.lat.data()),
        lon(c.lon.data()),
        reading(attr_column(c, attr).data()),
        readings(attr_column(c, attr).size()),
        altitude(c.altitude.data()),
        altitudes(c.altitude.size()) {}
};

// Doubles in their order as unsigned integers (negative zero just below
// zero), and back; not for NaN.
uint64_t ordered_key(double d) {
  const auto u = std::bit_cast<uint64_t>(d);
  constexpr uint64_t kSign = uint64_t{1} << 63;
  return (u & kSign) ? ~u : (u | kSign);
}
double from_ordered_key(uint64_t key) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  return std::bit_cast<double>((key & kSign) ? (key & ~kSign) : ~key);
}

// The smallest double d with cell_of(d, offset) ≥ k. cell_of never
// decreases as d grows, so a bracket around the estimate k × cell − offset
// is found by doubling steps and narrowed by bisection over the doubles.
template <class CellOf>
double cell_edge(const CellOf& cell_of, double cell, double offset, int64_t k) {
  const uint64_t lowest = ordered_key(-INFINITY);
  const uint64_t highest = ordered_key(INFINITY);
  double estimate = static_cast<double>(k) * cell - offset;
  if (!std::isfinite(estimate)) estimate = 0;
  const uint64_t start = ordered_key(estimate);
  auto reaches = [&](uint64_t key) { return cell_of(from_ordered_key(key), offset) >= k; };
  uint64_t hi = start;  // reaches(hi)
  for (uint64_t step = 1; !reaches(hi); step *= 2) hi = highest - hi > step ? hi + step : highest;
  uint64_t lo = start;  // !reaches(lo), unless nothing is below
  for (uint64_t step = 1; reaches(lo); step *= 2) {
    if (lo == lowest) return -INFINITY;
    lo = lo - lowest > step ? lo - step : lowest;
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (reaches(mid) ? hi : lo) = mid;
  }
  return from_ordered_key(hi);
}

// Where the points of a dense window of cells go, by dividing each point's
// coordinates: the reference.
class DividedWindow {
 public:
  DividedWindow(double cell, int64_t x0, int64_t y0, uint64_t /*w*/, uint64_t h)
      : cell_of_(cell), x0_(x0), y0_(y0), h_(h) {}
  static bool same_cell(double, double) { return false; }
  size_t enter(double lon, double lat) {
    return static_cast<size_t>(cell_of_(lon, 180) - x0_) * h_ +
           static_cast<size_t>(cell_of_(lat, 90) - y0_);
  }

 private:
  DividedCell cell_of_;
  int64_t x0_;
  int64_t y0_;
  uint64_t h_;
};

// The same by runs: survey points come in long runs within one cell, so
// each point is first compared with the exact edges of the current cell
// (the smallest coordinates that reach it and the next one, found once per
// column and row of the window); only a point outside them is located.
class RunWindow {
 public:
  RunWindow(double cell, int64_t x0, int64_t y0, uint64_t w, uint64_t h)
      : cell_(cell),
        cell_of_(cell),
        x0_(x0),
        y0_(y0),
        h_(h),
        x_edges_(w + 1, NAN),
        y_edges_(h + 1, NAN) {}
  bool same_cell(double lon, double lat) const {
    return lon >= west_ && lon < east_ && lat >= south_ && lat < north_;
  }
  size_t enter(double lon, double lat) {
    const auto gx = static_cast<size_t>(cell_of_(lon, 180) - x0_);
    const auto gy = static_cast<size_t>(cell_of_(lat, 90) - y0_);
    west_ = edge(x_edges_, gx, x0_, 180);
    east_ = edge(x_edges_, gx + 1, x0_, 180);
    south_ = edge(y_edges_, gy, y0_, 90);
    north_ = edge(y_edges_, gy + 1, y0_, 90);
    return gx * h_ + gy;
  }

 private:
  double edge(std::vector<double>& edges, size_t g, int64_t first, double offset) {
    if (std::isnan(edges[g])) {
      edges[g] = cell_edge(cell_of_, cell_, offset, first + static_cast<int64_t>(g));
    }
    return edges[g];
  }

  double cell_;
  MultipliedCell cell_of_;
  int64_t x0_;
  int64_t y0_;
  uint64_t h_;
  std::vector<double> x_edges_;  // by window column; NaN until needed
  std::vector<double> y_edges_;  // by window row; NaN until needed
  // The current cell's edges; NaN before the first point, so none matches.
  double west_ = NAN;
  double east_ = NAN;
  double south_ = NAN;
  double north_ = NAN;
};

// Adds points to the cells of a dense grid: every point counts and moves
// the mean; a finite reading strictly above the cell's maximum (or its
// first) becomes it, with that point's altitude. The points come from
// `positions` (count of them), or with kScan from a pass over the first
// `count` points keeping those inside the bounds. The current cell is kept
// in locals and written back when a run ends, so the sums wait on the adds
// alone.
template <bool kScan, class Window>
void accumulate_dense(const CellInput& in, const Bbox& b, Window& window,
                      std::vector<CellAcc>& grid, const uint32_t* positions, size_t count) {
  constexpr size_t kNone = SIZE_MAX;
  size_t slot = kNone;
  CellAcc cur;
  for (size_t k = 0; k < count; ++k) {
    size_t i;
    if constexpr (kScan) {
      i = k;
      if (!inside(b, in.lon[i], in.lat[i])) continue;
    } else {
      i = positions[k];
    }
    const double lon = in.lon[i];
    const double lat = in.lat[i];
    if (!window.same_cell(lon, lat)) {
      const size_t here = window.enter(lon, lat);
      if (here != slot) {
        if (slot != kNone) grid[slot] = cur;
        cur = grid[here];
        slot = here;
      }
    }
    ++cur.count;
    cur.sum_lon += lon;
    cur.sum_lat += lat;
    const float v = i < in.readings ? in.reading[i] : NAN;
    if (std::isfinite(v) && (!cur.has_max || v > cur.max)) {
      cur.has_max = true;
      cur.max = v;
      cur.alt = i < in.altitudes ? in.altitude[i] : NAN;
    }
  }
  if (slot != kNone) grid[slot] = cur;
}

// The cells of the points inside the bounds: those of `positions` (in
// column order) when given, else found by a pass over every point. Sums
// run in column order, so every order of finding the points gives the
// same bits.
template <class Window, class CellOf>
std::vector<TileCell> gather_cells(const SensorColumns& c, TileAttr attr, const Bbox& b,
                                   double cell, const std::vector<uint32_t>* positions) {
  const CellOf cell_of(cell);
  const CellInput in(c, attr);
  // Cell indices grow with the coordinate, so every point of the tile falls
  // in the window spanned by the tile's corners.
  const int64_t x0 = cell_of(b.min_lon, 180);
  const int64_t x1 = cell_of(b.max_lon, 180);
  const int64_t y0 = cell_of(b.min_lat, 90);
  const int64_t y1 = cell_of(b.max_lat, 90);
  const uint64_t w = static_cast<uint64_t>(x1 - x0) + 1;
  const uint64_t h = static_cast<uint64_t>(y1 - y0) + 1;
  std::vector<TileCell> out;
  constexpr uint64_t kDenseLimit = uint64_t{1} << 20;
  if (x1 >= x0 && y1 >= y0 && w <= kDenseLimit && h <= kDenseLimit / w) {
    std::vector<CellAcc> grid(w * h);
    Window window(cell, x0, y0, w, h);
    if (positions) {
      accumulate_dense<false>(in, b, window, grid, positions->data(), positions->size());
    } else {
      accumulate_dense<true>(in, b, window, grid, nullptr, c.size());
    }
    for (uint64_t gx = 0; gx < w; ++gx) {
      for (uint64_t gy = 0; gy < h; ++gy) {
        const CellAcc& acc = grid[gx * h + gy];
        if (acc.count > 0) {
          out.push_back(to_cell(x0 + static_cast<int64_t>(gx), y0 + static_cast<int64_t>(gy), acc));
        }
      }
    }
    return out;
  }
  // A tiny cell size: a sparse grid.
  std::map<std::pair<int64_t, int64_t>, CellAcc> cells;
  auto add = [&](size_t i) {
    CellAcc& acc = cells[{cell_of(in.lon[i], 180), cell_of(in.lat[i], 90)}];
    ++acc.count;
    acc.sum_lon += in.lon[i];
    acc.sum_lat += in.lat[i];
    const float v = i < in.readings ? in.reading[i] : NAN;
    if (std::isfinite(v) && (!acc.has_max || v > acc.max)) {
      acc.has_max = true;
      acc.max = v;
      acc.alt = i < in.altitudes ? in.altitude[i] : NAN;
    }
  };
  if (positions) {
    for (uint32_t i : *positions) add(i);
  } else {
    for (size_t i = 0; i < c.size(); ++i) {
      if (inside(b, in.lon[i], in.lat[i])) add(i);
    }
  }
  for (const auto& [k, acc] : cells) out.push_back(to_cell(k.first, k.second, acc));
  return out;
}

// The render rows of a raw tile from the positions of its points, in
// column order.
// How a raw tile picks its highest readings among many points.
enum class TopPick {
  SortAll,  // sorts every finite reading (the reference)
  Heap,     // keeps the best 256 seen so far (no copy of the tile's points)
};

std::vector<RenderRow> gather_raw(const SensorColumns& c, TileAttr attr,
                                  const std::vector<uint32_t>& positions, TopPick pick) {
  const std::vector<float>& col = attr_column(c, attr);
  const size_t n = positions.size();
  const size_t stride = n / kRawSampleTarget + 1;
  auto reading = [&](uint32_t i) { return i < col.size() ? col[i] : NAN; };
  auto row = [&](uint32_t i) {
    RenderRow r;
    r.lat = c.lat[i];
    r.lon = c.lon[i];
    r.value = finite_reading(reading(i));
    r.altitude = finite_reading(i < c.altitude.size() ? c.altitude[i] : NAN);
    r.file_idx = i < c.file_idx.size() ? c.file_idx[i] : 0;
    return r;
  };
  std::vector<RenderRow> rows;
  rows.reserve(n / stride + 1 + (n >= kRawSampleTarget ? kRawTopReadings : 0));
  for (size_t k = 0; k < n; k += stride) rows.push_back(row(positions[k]));
  if (n < kRawSampleTarget) return rows;
  // Highest first; equal readings by position, so a tile never depends on
  // how the sort happens to break ties. This order is total, so both picks
  // keep the same points in the same order.
  auto before = [&](uint32_t a, uint32_t b2) {
    const float ra = reading(a);
    const float rb = reading(b2);
    return ra != rb ? ra > rb : a < b2;
  };
  std::vector<uint32_t> top;
  if (pick == TopPick::SortAll) {
    for (uint32_t i : positions) {
      if (std::isfinite(reading(i))) top.push_back(i);
    }
    const size_t keep = std::min(top.size(), kRawTopReadings);
    std::partial_sort(top.begin(), top.begin() + static_cast<ptrdiff_t>(keep), top.end(), before);
    top.resize(keep);
  } else {
    // A heap whose front is the lowest ranked of the best seen so far.
    top.reserve(kRawTopReadings);
    for (uint32_t i : positions) {
      if (!std::isfinite(reading(i))) continue;
      if (top.size() < kRawTopReadings) {
        top.push_back(i);
        std::push_heap(top.begin(), top.end(), before);
      } else if (before(i, top.front())) {
        std::pop_heap(top.begin(), top.end(), before);
        top.back() = i;
        std::push_heap(top.begin(), top.end(), before);
      }
    }
    std::sort_heap(top.begin(), top.end(), before);
  }
  for (uint32_t i : top) rows.push_back(row(i));
  return rows;
}

}  // namespace

std::vector<TileCell> cells_from_columns(const SensorColumns& c, TileAttr attr, const Bbox& b,
                                         double cell) {
  return gather_cells<DividedWindow, DividedCell>(c, attr, b, cell, nullptr);
}

std::vector<TileCell> cells_from_columns(const SensorColumns& c, const PointIndex* index,
                                         TileAttr attr, const Bbox& b, double cell) {
  const std::optional<std::vector<uint32_t>> positions = indexed_positions(c, index, b);
  return gather_cells<RunWindow, MultipliedCell>(c, attr, b, cell,
                                                 positions ? &*positions : nullptr);
}

std::vector<RenderRow> raw_rows_from_columns(const SensorColumns& c, TileAttr attr, const Bbox& b) {
  return gather_raw(c, attr, scanned_positions(c, b), TopPick::SortAll);
}

std::vector<RenderRow> raw_rows_from_columns(const SensorColumns& c, const PointIndex* index,
                                             TileAttr attr, const Bbox& b) {
  size_t candidates = 0;
  const std::optional<std::vector<uint32_t>> positions =
      indexed_positions(c, index, b, &candidates);
  return gather_raw(c, attr, positions ? *positions : scanned_positions(c, b, candidates),
                    TopPick::Heap);
}

TilesResult<TileBuild> build_sensor_tile_from_columns(const SensorColumns& columns, TileAttr attr,
                                                      const TileAddress& tile,
                                                      const TilesConfig& config,
                                                      const PointIndex* index) {
  const Bbox bounds = tile_bounds(tile.z, tile.x, tile.y);
  const auto start = std::chrono::steady_clock::now();
  if (tile_is_aggregated(config, tile.z)) {
    const double cell = aggregation_cell_size(config, tile.z);
    const std::vector<TileCell> cells = index
                                            ? cells_from_columns(columns, index, attr, bounds, cell)
                                            : cells_from_columns(columns, attr, bounds, cell);
    return encode_aggregated_tile(tile, cells, elapsed_ms(start), cell);
  }
  const std::vector<RenderRow> rows = index ? raw_rows_from_columns(columns, index, attr, bounds)
                                            : raw_rows_from_columns(columns, attr, bounds);
  return encode_raw_tile(tile, rows, elapsed_ms(start));
}

}  // namespace qv::tiles
