// The map's queries on the project store, as the tile service asks them:
// per-tile times of raw tiles at zooms 14-18 (count, thinned render rows
// and, from 40,000 points on, the top values) and of aggregated tiles at
// zooms 8-13, on 1,000,000 and 5,000,000 points held as one layer or as
// four layers over the same ground; beside them the value quantiles and the
// layer bounding box at 5,000,000 spatial-index entries, the columnar
// load of 1,000,000 rows, and the deletion of a small layer beside
// 5,000,000 index entries of another (floor: the same deletion in an
// otherwise empty project).
//
// The survey: lawnmower lines 5 m apart, east-west, a reading every 0.5 m
// (10 Hz at 5 m/s), in 1 km x 1 km blocks of 400,000 readings laid side by
// side eastward from (47.0 N, 8.0 E). Four layers are four flights over
// the same blocks, each taking every fourth line, so the ground holds the
// same readings either way. Tiles are drawn at random (fixed seed) among
// all tiles of the zoom that meet the survey's extent.
//
// The projects are generated once and kept under the build folder
// (store_tiles_cache/ beside this program); delete it to rebuild them.
// Run by hand on a Release build:
//   build/bench/store_tiles_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/survey_project.h"
#include "storage/ingest.h"
#include "storage/store.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace qv::storage;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kTilesPerZoom = 64;
constexpr uint32_t kMaxRenderRows = 40'000;  // the tile service's thinning target
constexpr uint32_t kTopRows = 256;
constexpr int kZoomCutoff = 14;
constexpr double kGridCellDeg = 0.001;

// The store of a project, kept open across the benchmarks that share it.
SqliteStore& open_project(int64_t points, int layers) {
  static std::map<std::pair<int64_t, int>, std::unique_ptr<SqliteStore>> open;
  auto& slot = open[{points, layers}];
  if (!slot) slot = take(SqliteStore::open(project(points, layers)));
  return *slot;
}

// Web Mercator tiles.
int64_t lon_to_tile_x(double lon, int z) {
  return static_cast<int64_t>(std::floor((lon + 180.0) / 360.0 * std::ldexp(1.0, z)));
}
int64_t lat_to_tile_y(double lat, int z) {
  const double r = lat * std::numbers::pi / 180.0;
  return static_cast<int64_t>(
      std::floor((1.0 - std::asinh(std::tan(r)) / std::numbers::pi) / 2.0 * std::ldexp(1.0, z)));
}
double tile_x_to_lon(int64_t x, int z) {
  return static_cast<double>(x) / std::ldexp(1.0, z) * 360.0 - 180.0;
}
double tile_y_to_lat(int64_t y, int z) {
  const double n = std::numbers::pi * (1.0 - 2.0 * static_cast<double>(y) / std::ldexp(1.0, z));
  return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

// Up to kTilesPerZoom tiles of the zoom that meet the layer's extent.
std::vector<Bbox> sample_tiles(SqliteStore& store, LayerId layer, int z) {
  const Bbox e = *take(store.sensor_repo().bbox_of(layer));
  std::vector<Bbox> tiles;
  for (int64_t x = lon_to_tile_x(e.min_lon, z); x <= lon_to_tile_x(e.max_lon, z); ++x) {
    for (int64_t y = lat_to_tile_y(e.max_lat, z); y <= lat_to_tile_y(e.min_lat, z); ++y) {
      tiles.push_back(Bbox{tile_y_to_lat(y + 1, z), tile_y_to_lat(y, z), tile_x_to_lon(x, z),
                           tile_x_to_lon(x + 1, z)});
    }
  }
  std::mt19937_64 rng(static_cast<uint64_t>(z) * 7919);
  std::shuffle(tiles.begin(), tiles.end(), rng);
  if (tiles.size() > kTilesPerZoom) tiles.resize(kTilesPerZoom);
  return tiles;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<size_t>(std::lround(q * static_cast<double>(v.size() - 1)));
  return v[k];
}

void report(benchmark::State& state, const std::vector<double>& ms,
            const std::vector<double>& points) {
  state.counters["tiles"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["max_ms"] = percentile(ms, 1.0);
  state.counters["pts_p50"] = percentile(points, 0.5);
  state.counters["pts_max"] = percentile(points, 1.0);
}

// A raw tile as the tile service builds it from the database.
void BM_RenderTile(benchmark::State& state) {
  const int64_t points = state.range(0);
  const int layers = static_cast<int>(state.range(1));
  const int z = static_cast<int>(state.range(2));
  SqliteStore& store = open_project(points, layers);
  const LayerId layer(1);
  const std::vector<Bbox> tiles = sample_tiles(store, layer, z);
  std::vector<double> ms, counts;
  for (auto _ : state) {
    ms.clear();
    counts.clear();
    double total = 0;
    for (const Bbox& b : tiles) {
      const auto t0 = Clock::now();
      const uint64_t n = take(store.count_in_bbox(layer, b));
      const auto stride = static_cast<uint32_t>(n / kMaxRenderRows + 1);
      auto rows = take(store.fetch_in_bbox_render(layer, b, stride, SensorColumn::Value));
      if (n >= kMaxRenderRows) {
        auto top = take(store.fetch_top_by_value_in_bbox(layer, b, kTopRows, SensorColumn::Value));
        rows.insert(rows.end(), top.begin(), top.end());
      }
      benchmark::DoNotOptimize(rows);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      total += secs;
      ms.push_back(secs * 1e3);
      counts.push_back(static_cast<double>(n));
    }
    state.SetIterationTime(total);
  }
  report(state, ms, counts);
}

// An aggregated tile below the zoom cut-off.
void BM_AggregatedTile(benchmark::State& state) {
  const int64_t points = state.range(0);
  const int layers = static_cast<int>(state.range(1));
  const int z = static_cast<int>(state.range(2));
  SqliteStore& store = open_project(points, layers);
  const LayerId layer(1);
  const std::vector<Bbox> tiles = sample_tiles(store, layer, z);
  const double cell = std::max(kGridCellDeg * std::ldexp(1.0, kZoomCutoff - z), 0.000001);
  std::vector<double> ms, counts;
  for (auto _ : state) {
    ms.clear();
    counts.clear();
    double total = 0;
    for (const Bbox& b : tiles) {
      const auto t0 = Clock::now();
      auto cells =
          take(store.sensor_repo().fetch_tile_aggregated(layer, SensorColumn::Value, b, cell));
      benchmark::DoNotOptimize(cells);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      total += secs;
      ms.push_back(secs * 1e3);
      double n = 0;
      for (const TileCell& c : cells) n += static_cast<double>(c.count);
      counts.push_back(n);
    }
    state.SetIterationTime(total);
  }
  report(state, ms, counts);
}

// The colour window of a 5,000,000-point layer.
void BM_ValueQuantiles(benchmark::State& state) {
  SqliteStore& store = open_project(5'000'000, 1);
  for (auto _ : state) {
    auto q =
        take(store.sensor_repo().value_quantiles(LayerId(1), SensorColumn::Value, {0.05, 0.95}));
    benchmark::DoNotOptimize(q);
  }
}

// A layer's bounding box with 5,000,000 entries in the spatial index: the
// one layer that holds them all, or one of four that share them.
void BM_LayerBbox(benchmark::State& state) {
  SqliteStore& store = open_project(5'000'000, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto b = take(store.sensor_repo().bbox_of(LayerId(1)));
    benchmark::DoNotOptimize(b);
  }
}

// Loading a 1,000,000-point layer into the point store.
void BM_FetchAllColumns(benchmark::State& state) {
  SqliteStore& store = open_project(1'000'000, 1);
  for (auto _ : state) {
    auto cols = take(store.fetch_all_columns(LayerId(1)));
    benchmark::DoNotOptimize(cols);
    state.counters["rows"] = static_cast<double>(cols.size());
  }
}

// Deleting a 10,000-point layer: from a project whose spatial index also
// holds 5,000,000 entries of another layer (range 1), or from an empty one
// (range 0, the floor). Its time must not grow with the other layer.
void BM_DeleteLayer(benchmark::State& state) {
  std::unique_ptr<SqliteStore> scratch;
  const fs::path scratch_dir = cache_root() / fmt::format("delete-floor-{}", ::getpid());
  SqliteStore* store = nullptr;
  if (state.range(0) == 1) {
    store = &open_project(5'000'000, 1);
  } else {
    std::error_code ec;
    fs::remove_all(scratch_dir, ec);
    scratch = take(SqliteStore::open(scratch_dir));
    store = scratch.get();
  }
  for (auto _ : state) {
    const LayerId small = take(store->create_layer("to delete", LayerKind::Sensor));
    write_layer(*store, small, 40'000, 4, 0);  // every fourth line: 10,000 points
    const auto start = Clock::now();
    check(store->delete_layer(small));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  scratch.reset();
  std::error_code ec;
  fs::remove_all(scratch_dir, ec);
}

const bool registered = [] {
  for (int64_t points : {1'000'000, 5'000'000}) {
    for (int64_t layers : {1, 4}) {
      for (int64_t z = 14; z <= 18; ++z) {
        benchmark::RegisterBenchmark("RenderTile", BM_RenderTile)
            ->ArgNames({"points", "layers", "z"})
            ->Args({points, layers, z})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
      for (int64_t z = 8; z <= 13; ++z) {
        benchmark::RegisterBenchmark("AggregatedTile", BM_AggregatedTile)
            ->ArgNames({"points", "layers", "z"})
            ->Args({points, layers, z})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RegisterBenchmark("ValueQuantiles", BM_ValueQuantiles)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("LayerBbox", BM_LayerBbox)
      ->ArgNames({"layers"})
      ->Args({1})
      ->Args({4})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FetchAllColumns", BM_FetchAllColumns)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DeleteLayer", BM_DeleteLayer)
      ->ArgNames({"beside_5M"})
      ->Args({0})
      ->Args({1})
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
