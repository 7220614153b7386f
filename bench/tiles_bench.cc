// The tile service's point-store path and the GeoJSON writer on generated
// surveys held in memory: a raw tile of 40,000+ points from a 1,000,000-
// point layer, random tiles of zooms 8-18 from a 5,000,000-point layer
// (p95), the prewarm pass over a 1,000,000-point layer, and the sensor-point
// GeoJSON of 1,000,000 rows. Tiles are built through the layer's index, as
// the point store gives it. The column load from a project on disk is
// open_tiles_bench's. Each benchmark also times a floor in the same
// run, one pass summing the layer's position columns, and reports its own
// time as a ratio to it (the machine is shared and noisy).
//
// The survey is that of store_tiles_bench: east-west lines 5 m apart, a
// reading every 0.5 m, in 1 km x 1 km blocks of 400,000 readings side by
// side eastward from (47.0 N, 8.0 E).
// Run by hand on a Release build:
//   build/bench/tiles_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "tiles/geojson.h"
#include "tiles/sensor_tile.h"
#include "tiles/tile_math.h"

namespace {

using namespace qv;
using namespace qv::tiles;
using Clock = std::chrono::steady_clock;

constexpr int64_t kLinesPerBlock = 200;
constexpr int64_t kPointsPerLine = 2000;
constexpr int64_t kPointsPerBlock = kLinesPerBlock * kPointsPerLine;
constexpr double kLat0 = 47.0;
constexpr double kLon0 = 8.0;
constexpr double kLineStepDeg = 5.0 / 111'195.0;
constexpr double kPointStepDeg = 0.5 / (111'195.0 * 0.68199836);
constexpr double kBlockLonDeg = kPointStepDeg * kPointsPerLine;

const SensorColumns& survey(size_t n) {
  static std::map<size_t, SensorColumns> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  SensorColumns c = SensorColumns::with_capacity(n);
  std::mt19937 rng(42);
  std::lognormal_distribution<double> ppm(1.0, 1.0);
  for (size_t i = 0; i < n; ++i) {
    const int64_t block = static_cast<int64_t>(i) / kPointsPerBlock;
    const int64_t in_block = static_cast<int64_t>(i) % kPointsPerBlock;
    const int64_t line = in_block / kPointsPerLine;
    const int64_t step = in_block % kPointsPerLine;
    SensorPoint p;
    p.lat = kLat0 + static_cast<double>(line) * kLineStepDeg;
    p.lon = kLon0 + static_cast<double>(block) * kBlockLonDeg +
            static_cast<double>(line % 2 ? kPointsPerLine - 1 - step : step) * kPointStepDeg;
    p.value = ppm(rng);
    p.altitude = 40.0 + static_cast<double>(i % 100) * 0.1;
    c.push_point(static_cast<uint32_t>(block), p);
  }
  return cache.emplace(n, std::move(c)).first->second;
}

TilesConfig default_config() {
  TilesConfig cfg;
  cfg.zoom_cutoff = 14;
  cfg.grid_cell_size_deg = 0.001;
  return cfg;
}

Bbox extent(const SensorColumns& c) {
  Bbox b{1e9, -1e9, 1e9, -1e9};
  for (size_t i = 0; i < c.size(); ++i) {
    b.min_lat = std::min(b.min_lat, c.lat[i]);
    b.max_lat = std::max(b.max_lat, c.lat[i]);
    b.min_lon = std::min(b.min_lon, c.lon[i]);
    b.max_lon = std::max(b.max_lon, c.lon[i]);
  }
  return b;
}

// The floor: one pass over the position columns, ms (best of three).
double floor_ms(const SensorColumns& c) {
  double best = 1e9;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = Clock::now();
    double s = 0;
    for (size_t i = 0; i < c.size(); ++i) s += c.lat[i] + c.lon[i];
    benchmark::DoNotOptimize(s);
    best = std::min(best, elapsed_ms(t0));
  }
  return best;
}

void BM_RawTile40kOf1M(benchmark::State& state) {
  const SensorColumns& c = survey(1'000'000);
  const uint8_t z = 16;
  const uint32_t x = static_cast<uint32_t>(lon_to_tile_x(kLon0 + 0.5 * kBlockLonDeg, z));
  const uint32_t y = static_cast<uint32_t>(lat_to_tile_y(kLat0 + 100 * kLineStepDeg, z));
  const double floor = floor_ms(c);
  const std::shared_ptr<const PointIndex> index = PointIndex::build(c);
  uint32_t features = 0;
  double gather = 0;
  double encode = 0;
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto t = build_sensor_tile_from_columns(c, TileAttr::Value, {z, x, y}, default_config(),
                                            index.get());
    total += elapsed_ms(t0);
    ++n;
    features = t->feature_count;
    gather += t->db_ms;
    encode += t->encode_ms;
    benchmark::DoNotOptimize(t);
  }
  state.counters["gather_ms"] = gather / static_cast<double>(n);
  state.counters["encode_ms"] = encode / static_cast<double>(n);
  state.counters["features"] = features;
  state.counters["tile_ms"] = total / static_cast<double>(n);
  state.counters["floor_ms"] = floor;
  state.counters["ratio"] = total / static_cast<double>(n) / floor;
}
BENCHMARK(BM_RawTile40kOf1M)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, size_t percent) {
  std::sort(v.begin(), v.end());
  return v[v.size() * percent / 100];
}

// Random tiles of zooms 8-18 over the layer, built through the layer's
// index as the tile service builds them; beside them, the same tiles by
// the plain pass over every point (the reference, and the figure before
// the index), and the index's build time and size.
void BM_AnyTileZ8to18Of5M(benchmark::State& state) {
  const SensorColumns& c = survey(5'000'000);
  const Bbox b = extent(c);
  std::mt19937 rng(7);
  std::vector<TileAddress> tiles;
  for (uint8_t z = 8; z <= 18; ++z) {
    const TileRange r = bbox_to_tile_range(b, z);
    std::uniform_int_distribution<uint32_t> dx(r.x_min, r.x_max), dy(r.y_min, r.y_max);
    for (int k = 0; k < 12; ++k) tiles.push_back({z, dx(rng), dy(rng)});
  }
  const double floor = floor_ms(c);
  const auto b0 = Clock::now();
  const std::shared_ptr<const PointIndex> index = PointIndex::build(c);
  const double build_ms = elapsed_ms(b0);
  std::vector<double> times;
  std::vector<double> aggregated;
  std::vector<double> raw;
  std::vector<double> scanned;
  for (auto _ : state) {
    for (const TileAddress& t : tiles) {
      const auto t0 = Clock::now();
      auto built =
          build_sensor_tile_from_columns(c, TileAttr::Value, t, default_config(), index.get());
      times.push_back(elapsed_ms(t0));
      (built->mode == "raw" ? raw : aggregated).push_back(times.back());
      benchmark::DoNotOptimize(built);
    }
  }
  for (const TileAddress& t : tiles) {
    const auto t0 = Clock::now();
    auto built = build_sensor_tile_from_columns(c, TileAttr::Value, t, default_config());
    scanned.push_back(elapsed_ms(t0));
    benchmark::DoNotOptimize(built);
  }
  const double p95 = percentile(times, 95);
  state.counters["tiles"] = static_cast<double>(times.size());
  state.counters["p95_ms"] = p95;
  state.counters["p50_ms"] = percentile(times, 50);
  state.counters["agg_p95_ms"] = percentile(aggregated, 95);
  state.counters["raw_p95_ms"] = percentile(raw, 95);
  state.counters["max_ms"] = *std::max_element(times.begin(), times.end());
  state.counters["scan_p50_ms"] = percentile(scanned, 50);
  state.counters["scan_p95_ms"] = percentile(scanned, 95);
  state.counters["floor_ms"] = floor;
  state.counters["p95_ratio"] = p95 / floor;
  state.counters["index_ms"] = build_ms;
  state.counters["index_B_per_pt"] =
      static_cast<double>(index->memory_bytes()) / static_cast<double>(c.size());
}
BENCHMARK(BM_AnyTileZ8to18Of5M)->Unit(benchmark::kMillisecond)->Iterations(2);

// The prewarm's bounded pass (zooms 12-17, at most 256 tiles) on loaded
// columns; the column load from the database is store_tiles_bench's.
void BM_PrewarmPassOf1M(benchmark::State& state) {
  const SensorColumns& c = survey(1'000'000);
  const Bbox b = extent(c);
  const double floor = floor_ms(c);
  const std::shared_ptr<const PointIndex> index = PointIndex::build(c);
  double total = 0;
  int64_t n = 0;
  int tiles = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tiles = 0;
    for (uint8_t z = 12; z <= 17 && tiles < 256; ++z) {
      const TileRange r = bbox_to_tile_range(b, z);
      for (uint32_t x = r.x_min; x <= r.x_max && tiles < 256; ++x) {
        for (uint32_t y = r.y_min; y <= r.y_max && tiles < 256; ++y, ++tiles) {
          auto t = build_sensor_tile_from_columns(c, TileAttr::Value, {z, x, y}, default_config(),
                                                  index.get());
          benchmark::DoNotOptimize(t);
        }
      }
    }
    total += elapsed_ms(t0);
    ++n;
  }
  state.counters["tiles"] = tiles;
  state.counters["pass_ms"] = total / static_cast<double>(n);
  state.counters["floor_ms"] = floor;
  state.counters["ratio"] = total / static_cast<double>(n) / floor;
}
BENCHMARK(BM_PrewarmPassOf1M)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SensorPointsGeoJson1M(benchmark::State& state) {
  const SensorColumns& c = survey(1'000'000);
  const double floor = floor_ms(c);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double total = 0;
  int64_t n = 0;
  size_t bytes = 0;
  size_t capacity = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string text = sensor_points_geojson(c, TileAttr::Value);
    total += elapsed_ms(t0);
    ++n;
    bytes = text.size();
    capacity = text.capacity();
    benchmark::DoNotOptimize(text);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["buffer_MB"] = static_cast<double>(capacity) / 1e6;
  state.counters["maxrss_growth_MB"] =
      static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1e3;
  state.counters["ms"] = total / static_cast<double>(n);
  state.counters["floor_ms"] = floor;
  state.counters["ratio"] = total / static_cast<double>(n) / floor;
}
BENCHMARK(BM_SensorPointsGeoJson1M)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
