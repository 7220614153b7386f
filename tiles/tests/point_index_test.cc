// The point index against a pass over every point: its slices hold every
// point of a box, and every tile built through it (cells, raw rows and
// bytes) is the one the plain pass gives, on random layers with the
// awkward points: on tile and cell edges, on the antimeridian and the
// grid's poles, duplicated, far outliers, non-finite positions and
// readings, tied readings.
#include "tiles/point_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tiles/point_store.h"
#include "tiles/sensor_tile.h"
#include "tiles/tests/test_columns.h"
#include "tiles/tile_math.h"

namespace qv::tiles {
namespace {

constexpr TileAttr kAttrs[] = {TileAttr::Value, TileAttr::Altitude};

SensorPoint point(double lat, double lon, std::mt19937& rng) {
  SensorPoint p;
  p.lat = lat;
  p.lon = lon;
  // Readings from a small set, so ties are common; some missing or NaN.
  const int r = std::uniform_int_distribution<int>(0, 40)(rng);
  if (r < 36) p.value = r / 4.0;
  if (r == 36) p.value = NAN;
  if (r % 3 != 0) p.altitude = 100.0 + r;
  if (r == 38) p.altitude = INFINITY;
  return p;
}

// A layer in the box [lat0, lat0 + dlat] × [lon0, lon0 + dlon].
SensorColumns uniform(size_t n, double lat0, double lon0, double dlat, double dlon, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  SensorColumns c;
  for (size_t i = 0; i < n; ++i) {
    c.push_point(static_cast<uint32_t>(i % 7),
                 point(lat0 + u(rng) * dlat, lon0 + u(rng) * dlon, rng));
  }
  return c;
}

// Survey lines flown back and forth, every point once more at the end (the
// same file flown twice), with stray fixes at 0, 0 and non-finite ones.
SensorColumns survey_with_strays(uint32_t seed) {
  std::mt19937 rng(seed);
  SensorColumns c;
  for (int line = 0; line < 60; ++line) {
    for (int k = 0; k < 500; ++k) {
      const int along = line % 2 ? 499 - k : k;
      c.push_point(1, point(47.0 + line * 4.5e-5, 8.0 + along * 7e-6, rng));
      if (k % 97 == 0) c.push_point(2, point(0, 0, rng));
      if (k % 131 == 0) c.push_point(2, point(NAN, 8.0, rng));
      if (k % 151 == 0) c.push_point(2, point(47.0, INFINITY, rng));
    }
  }
  const SensorColumns again = c;
  c.append(again);
  return c;
}

// Points on the edges of tiles of every zoom and on the edges of the
// aggregation cells (and one double either side), around the layer's own
// place, the antimeridian and the grid's top and bottom rows.
SensorColumns on_edges(uint32_t seed) {
  std::mt19937 rng(seed);
  SensorColumns c;
  const double places[][2] = {
      {47.01, 8.02}, {0.0, -180.0}, {-10.0, 179.999}, {85.0, 0.5}, {-85.05, -0.5}};
  for (const auto& place : places) {
    for (uint8_t z = 0; z <= 20; z += 2) {
      const uint32_t n = uint32_t{1} << z;
      auto x = static_cast<uint32_t>(std::clamp(lon_to_tile_x(place[1], z), 0.0, n - 1.0));
      auto y = static_cast<uint32_t>(std::clamp(lat_to_tile_y(place[0], z), 0.0, n - 1.0));
      const Bbox b = tile_bounds(z, x, y);
      for (double lat : {b.min_lat, b.max_lat, (b.min_lat + b.max_lat) / 2}) {
        for (double lon : {b.min_lon, b.max_lon, (b.min_lon + b.max_lon) / 2}) {
          for (double d : {-1.0, 0.0, 1.0}) {
            const double la = d == 0 ? lat : std::nextafter(lat, lat + d);
            const double lo = d == 0 ? lon : std::nextafter(lon, lon + d);
            c.push_point(3, point(la, lo, rng));
            c.push_point(3, point(la, lo, rng));  // a duplicate
          }
        }
      }
    }
    // Aggregation cell edges of the default grid at every aggregated zoom.
    for (int k = 0; k <= 14; ++k) {
      const double cell = 0.001 * std::ldexp(1.0, k);
      const double kx = std::floor((place[1] + 180) / cell);
      const double ky = std::floor((place[0] + 90) / cell);
      for (int j = -2; j <= 2; ++j) {
        const double lon = (kx + j) * cell - 180;
        const double lat = (ky + j) * cell - 90;
        for (double d : {-1.0, 0.0, 1.0}) {
          const double lo = d == 0 ? lon : std::nextafter(lon, lon + d);
          const double la = d == 0 ? lat : std::nextafter(lat, lat + d);
          c.push_point(4, point(la, lo, rng));
          c.push_point(4, point(place[0], lo, rng));
          c.push_point(4, point(la, place[1], rng));
        }
      }
    }
  }
  return c;
}

std::string bits(const std::optional<double>& v) {
  return v ? std::to_string(std::bit_cast<uint64_t>(*v)) : "none";
}

// Cells equal to the last bit, in the order given.
void expect_same_cells(const std::vector<TileCell>& got, const std::vector<TileCell>& want,
                       const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t k = 0; k < got.size(); ++k) {
    const TileCell& a = got[k];
    const TileCell& b = want[k];
    EXPECT_EQ(a.cx, b.cx) << where;
    EXPECT_EQ(a.cy, b.cy) << where;
    EXPECT_EQ(a.count, b.count) << where;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.mean_lon), std::bit_cast<uint64_t>(b.mean_lon)) << where;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.mean_lat), std::bit_cast<uint64_t>(b.mean_lat)) << where;
    EXPECT_EQ(bits(a.value), bits(b.value)) << where;
    EXPECT_EQ(bits(a.alt), bits(b.alt)) << where;
  }
}

// Tiles around the layer's points at every zoom up to 24, their
// neighbours, and the corner tiles of each zoom.
std::vector<TileAddress> tiles_around(const SensorColumns& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<TileAddress> out;
  std::uniform_int_distribution<size_t> pick(0, c.size() - 1);
  for (uint8_t z = 0; z <= kMaxTileZoom; ++z) {
    const int64_t n = int64_t{1} << z;
    for (int k = 0; k < 3; ++k) {
      const size_t i = pick(rng);
      if (!std::isfinite(c.lat[i]) || !std::isfinite(c.lon[i])) continue;
      const double fx = std::floor(lon_to_tile_x(c.lon[i], z));
      const double fy = std::floor(lat_to_tile_y(c.lat[i], z));
      // A pole lies at an infinite tile row: no tile around it to test.
      const auto lim = static_cast<double>(n);
      if (!(fx >= -1.0 && fx <= lim && fy >= -1.0 && fy <= lim)) continue;
      const auto x = static_cast<int64_t>(fx);
      const auto y = static_cast<int64_t>(fy);
      for (int64_t dx = -1; dx <= 1; ++dx) {
        const int64_t tx = x + dx;
        const int64_t ty = y + (k % 3) - 1;
        if (tx >= 0 && tx < n && ty >= 0 && ty < n) {
          out.push_back({z, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty)});
        }
      }
    }
    const auto last = static_cast<uint32_t>(n - 1);
    for (uint32_t x : {0u, last}) {
      for (uint32_t y : {0u, last}) out.push_back({z, x, y});
    }
  }
  return out;
}

struct LayerCase {
  const char* name;
  SensorColumns columns;
  bool tiny_cells = false;  // also with cells of 1e-6 degrees (a cell per point: slow)
};

std::vector<LayerCase> layers() {
  std::vector<LayerCase> out;
  out.push_back({"uniform over several z10 tiles", uniform(30000, 46.8, 7.8, 0.6, 0.8, 1)});
  out.push_back({"dense cluster inside one z14 tile", uniform(30000, 47.0, 8.0, 0.004, 0.005, 2)});
  out.push_back({"survey lines, duplicates and strays", survey_with_strays(3)});
  out.push_back({"tile and cell edges", on_edges(4), true});
  out.push_back({"one repeated point", uniform(3000, 47.0, 8.0, 0, 0, 5), true});
  out.push_back({"a single meridian", uniform(3000, -60, -180, 120, 0, 6), true});
  return out;
}

const TilesConfig kConfigs[] = {
    {14, 0.001},   // the defaults
    {17, 0.0003},  // aggregated deeper, a cell that is no power-of-two multiple
    {12, 1e-9},    // cells clamped to 1e-6 degrees: huge windows, the sparse grid
};

TEST(PointIndexTest, TilesThroughTheIndexEqualThePassOverEveryPoint) {
  for (const LayerCase& layer : layers()) {
    const SensorColumns& c = layer.columns;
    const std::shared_ptr<const PointIndex> index = PointIndex::build(c);
    ASSERT_TRUE(index->covers(c.size())) << layer.name;
    for (const TilesConfig& config : kConfigs) {
      if (config.grid_cell_size_deg < 1e-6 && !layer.tiny_cells) continue;
      for (const TileAddress& t : tiles_around(c, 11)) {
        for (TileAttr attr : kAttrs) {
          const std::string where = std::string(layer.name) + " z" + std::to_string(t.z) + "/" +
                                    std::to_string(t.x) + "/" + std::to_string(t.y) + " cutoff " +
                                    std::to_string(config.zoom_cutoff);
          const Bbox b = tile_bounds(t.z, t.x, t.y);
          if (tile_is_aggregated(config, t.z)) {
            const double cell = aggregation_cell_size(config, t.z);
            const std::vector<TileCell> want = cells_from_columns(c, attr, b, cell);
            expect_same_cells(cells_from_columns(c, index.get(), attr, b, cell), want, where);
            // The cell arithmetic alone, over every point.
            expect_same_cells(cells_from_columns(c, nullptr, attr, b, cell), want, where);
          } else {
            EXPECT_EQ(raw_rows_from_columns(c, index.get(), attr, b),
                      raw_rows_from_columns(c, attr, b))
                << where;
          }
          auto fast = build_sensor_tile_from_columns(c, attr, t, config, index.get());
          auto plain = build_sensor_tile_from_columns(c, attr, t, config);
          ASSERT_TRUE(fast && plain) << where;
          EXPECT_EQ(fast->bytes, plain->bytes) << where;
          EXPECT_EQ(fast->feature_count, plain->feature_count) << where;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(PointIndexTest, ThinnedRawTileThroughTheIndex) {
  // 50,000 points in one z16 tile: the stride is 2 and the top readings
  // (with many ties) are appended, through the index as by the pass.
  const SensorColumns c = uniform(50000, 47.0, 8.0, 0.002, 0.002, 9);
  const std::shared_ptr<const PointIndex> index = PointIndex::build(c);
  const TileAddress t{16, static_cast<uint32_t>(lon_to_tile_x(8.001, 16)),
                      static_cast<uint32_t>(lat_to_tile_y(47.001, 16))};
  const Bbox b = tile_bounds(t.z, t.x, t.y);
  const std::vector<RenderRow> rows = raw_rows_from_columns(c, index.get(), TileAttr::Value, b);
  ASSERT_GT(rows.size(), kRawTopReadings);
  EXPECT_EQ(rows, raw_rows_from_columns(c, TileAttr::Value, b));
}

TEST(PointIndexTest, SlicesHoldEveryPointOfABox) {
  const SensorColumns c = survey_with_strays(21);
  const std::shared_ptr<const PointIndex> index = PointIndex::build(c);
  size_t finite = 0;
  for (size_t i = 0; i < c.size(); ++i)
    finite += std::isfinite(c.lat[i]) && std::isfinite(c.lon[i]);
  EXPECT_EQ(index->positions().size(), finite);  // non-finite positions are left out

  std::mt19937 rng(22);
  std::uniform_real_distribution<double> lat(46.999, 47.003);
  std::uniform_real_distribution<double> lon(7.999, 8.004);
  std::vector<PointIndex::Slice> slices;
  for (int k = 0; k < 300; ++k) {
    double la[2] = {lat(rng), lat(rng)};
    double lo[2] = {lon(rng), lon(rng)};
    if (k % 10 == 0) la[0] = 0, lo[0] = 0;  // reaching the strays
    const Bbox box{std::min(la[0], la[1]), std::max(la[0], la[1]), std::min(lo[0], lo[1]),
                   std::max(lo[0], lo[1])};
    const size_t total = index->slices(box, slices);
    std::vector<bool> candidate(c.size());
    size_t counted = 0;
    uint32_t previous_end = 0;
    for (const PointIndex::Slice& s : slices) {
      EXPECT_LE(previous_end, s.begin);
      EXPECT_LT(s.begin, s.end);
      previous_end = s.end;
      counted += s.end - s.begin;
      for (uint32_t j = s.begin; j < s.end; ++j) candidate[index->positions()[j]] = true;
    }
    EXPECT_EQ(total, counted);
    for (size_t i = 0; i < c.size(); ++i) {
      const bool in = c.lon[i] >= box.min_lon && c.lon[i] <= box.max_lon &&
                      c.lat[i] >= box.min_lat && c.lat[i] <= box.max_lat;
      if (in) {
        ASSERT_TRUE(candidate[i]) << "box " << k << " point " << i;
      }
    }
  }
  // A box with its corners swapped or NaN holds nothing.
  EXPECT_EQ(index->slices(Bbox{47.1, 47.0, 8.0, 8.1}, slices), 0u);
  EXPECT_EQ(index->slices(Bbox{NAN, 47.0, 8.0, 8.1}, slices), 0u);
  EXPECT_TRUE(slices.empty());
}

TEST(PointIndexTest, CoversOnlyTheColumnsItWasBuiltOver) {
  const std::shared_ptr<const PointIndex> empty = PointIndex::build(SensorColumns{});
  EXPECT_TRUE(empty->covers(0));
  EXPECT_FALSE(empty->covers(1));
  EXPECT_TRUE(empty->positions().empty());

  // An index over fewer points than the columns is ignored: the tile is the
  // pass's, new points included.
  SensorColumns c = uniform(2000, 47.0, 8.0, 0.01, 0.01, 31);
  const std::shared_ptr<const PointIndex> stale = PointIndex::build(c);
  c.append(uniform(2000, 47.0, 8.0, 0.01, 0.01, 32));
  const TileAddress t{15, static_cast<uint32_t>(lon_to_tile_x(8.005, 15)),
                      static_cast<uint32_t>(lat_to_tile_y(47.005, 15))};
  auto fast = build_sensor_tile_from_columns(c, TileAttr::Value, t, kConfigs[0], stale.get());
  auto plain = build_sensor_tile_from_columns(c, TileAttr::Value, t, kConfigs[0]);
  ASSERT_TRUE(fast && plain);
  EXPECT_EQ(fast->bytes, plain->bytes);
  EXPECT_GT(plain->feature_count, 2000u);
}

TEST(PointIndexTest, AboutFourAndAHalfBytesPerPoint) {
  const SensorColumns c = uniform(400000, 47.0, 8.0, 0.01, 0.15, 41);
  const std::shared_ptr<const PointIndex> index = PointIndex::build(c);
  const double per_point = static_cast<double>(index->memory_bytes()) / 400000.0;
  EXPECT_GE(per_point, 4.0);
  EXPECT_LE(per_point, 5.0);
}

TEST(PointIndexTest, StoreEntriesCarryAnIndexOverTheirColumns) {
  using testing::columns;
  PointStore store(LockRank{2, "point-store"});
  const LayerId layer(1);
  EXPECT_FALSE(store.get_indexed(layer).columns);
  ASSERT_TRUE(store.set(layer, std::make_shared<const SensorColumns>(columns({1, 2})),
                        store.ticket(layer)));
  IndexedColumns got = store.get_indexed(layer);
  ASSERT_TRUE(got.columns && got.index);
  EXPECT_TRUE(got.index->covers(2));

  // Grown in place or copied, the entry is indexed again before append
  // returns; a reader keeps its own pair.
  ASSERT_TRUE(store.append(layer, columns({3})));
  EXPECT_TRUE(got.index->covers(got.columns->size()));
  got = {};
  ASSERT_TRUE(store.append(layer, columns({4, 5})));
  got = store.get_indexed(layer);
  ASSERT_TRUE(got.index);
  EXPECT_EQ(got.columns->size(), 5u);
  EXPECT_TRUE(got.index->covers(5));

  store.remove(layer);
  EXPECT_FALSE(store.get_indexed(layer).index);
}

}  // namespace
}  // namespace qv::tiles
