// The tile service on generated survey projects read from disk: the prewarm
// of a 1,000,000-point layer (its column load into the point store, with
// the index, then its bounded pass of tiles), and the opening of a
// 5,000,000-point project as the window opens it, until the page's first
// tile (the z13 tile at the survey's centre) is answered. Each figure is
// also given as a ratio to a floor timed in the same run: one read of the
// layer's rows by SQLite, stepping the load's own query without taking any
// value out (the machine is shared and noisy).
//
// Run by hand on a Release build (the projects are generated on first use,
// see survey_project.h):
//   build/bench/open_tiles_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/commands/project.h"
#include "app/commands/tiles.h"
#include "app/spine/state.h"
#include "app/tests/fake_app.h"
#include "bench/proc_status.h"
#include "bench/survey_project.h"
#include "tiles/sensor_tile.h"
#include "tiles/tile_math.h"

namespace {

using namespace qv;
using namespace qv::bench;
using Clock = std::chrono::steady_clock;

const LayerId kLayer(1);

// A scratch application data folder for the recent-projects list.
fs::path app_data_dir() {
  const fs::path dir = cache_root() / fmt::format("app-data-{}", ::getpid());
  fs::create_directories(dir);
  return dir;
}

// The floor: SQLite stepping through the layer's rows with the query that
// loads them, no value taken out, ms (the better of two runs, the first
// also bringing the file into the page cache).
double row_read_once_ms(const fs::path& dir) {
  auto store = take(SqliteStore::open(dir));
  auto g = take(store->lock());
  auto st = take(g.conn().prepare(
      "SELECT lat, lon, file_idx, value, altitude, alt_ttf, ts_ms, pitch, roll, heading, "
      "ground_speed FROM sensor_point WHERE layer_id = ? ORDER BY idx"));
  check(st.bind_all(kLayer));
  const auto t0 = Clock::now();
  int64_t rows = 0;
  while (take(st.step())) ++rows;
  benchmark::DoNotOptimize(rows);
  return tiles::elapsed_ms(t0);
}

double row_read_floor_ms(const fs::path& dir) {
  const double first = row_read_once_ms(dir);
  return std::min(first, row_read_once_ms(dir));
}

void BM_PrewarmLayerOf1M(benchmark::State& state) {
  const fs::path dir = project(1'000'000, 1);
  const double floor = row_read_floor_ms(dir);
  double load = 0;
  double pass = 0;
  int64_t n = 0;
  for (auto _ : state) {
    app::AppState app_state(app_data_dir());
    auto store = app::commands::open_project_db(dir);
    if (!store) std::abort();
    if (!app_state.set(app::ActiveProject(dir, std::move(*store)))) std::abort();
    // The layer prewarm's two steps, timed apart: the column load (with
    // the index), then the pass over at most 256 tiles of zooms 12-17.
    const auto t0 = Clock::now();
    if (!app::load_layer_columns(app_state, kLayer)) std::abort();
    const auto t1 = Clock::now();
    app::commands::prewarm_layer_tiles(app_state, kLayer);
    {
      auto guard = app_state.lock();
      const Bbox box = *take((*guard).get()->store().sensor_repo().bbox_of(kLayer));
      state.counters["tiles"] = static_cast<double>(app::commands::estimate_prewarm_tiles(box));
    }
    load += std::chrono::duration<double, std::milli>(t1 - t0).count();
    pass += tiles::elapsed_ms(t1);
    ++n;
  }
  const double count = static_cast<double>(n);
  state.counters["load_ms"] = load / count;
  state.counters["tiles_ms"] = pass / count;
  state.counters["prewarm_ms"] = (load + pass) / count;
  state.counters["floor_ms"] = floor;
  state.counters["ratio"] = (load + pass) / count / floor;
}
BENCHMARK(BM_PrewarmLayerOf1M)->Unit(benchmark::kMillisecond)->Iterations(2);

int64_t rss_kb() {
  return bench::proc_status_kb("VmRSS");
}

// The bytes of a layer's columns in the point store: two doubles, one
// 64-bit time, seven floats and the file index per point.
double columns_mb(int64_t points) {
  return static_cast<double>(points) * (8 + 8 + 8 + 7 * 4 + 4) / (1024.0 * 1024.0);
}

// tile_first: the page's first tile is asked right after the open, while
// the open's prewarm starts its column load; otherwise a column load of
// the layer is already running when the first tile is asked. Also the
// resident memory the open project holds once its prewarm is done, over
// the size of its columns.
void BM_OpenToFirstTile5M(benchmark::State& state, bool tile_first) {
  const fs::path dir = project(5'000'000, 1);
  const double floor = row_read_floor_ms(dir);
  // The page's first view: the survey fills the window at about zoom 13.
  const uint8_t z = 13;
  const double centre_lat = kLat0 + kLinesPerBlock / 2.0 * kLineStepDeg;
  const double centre_lon = kLon0 + 6.25 * kBlockLonDeg;
  const tiles::TileKey first{kLayer, tiles::TileAttr::Value, z,
                             static_cast<uint32_t>(tiles::lon_to_tile_x(centre_lon, z)),
                             static_cast<uint32_t>(tiles::lat_to_tile_y(centre_lat, z))};
  double opened = 0;
  double served = 0;
  double prewarmed = 0;
  int64_t n = 0;
  double held_mb = 0;
  double anon_mb = 0;
  double file_mb = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const int64_t rss_before = rss_kb();
    const int64_t anon_before = bench::proc_status_kb("RssAnon");
    const int64_t file_before = bench::proc_status_kb("RssFile");
    app::testing::FakeApp app;
    auto app_state = std::make_shared<app::AppState>(app_data_dir());
    app.managed().manage(app_state);
    const auto t0 = Clock::now();
    if (!app::commands::open_project_at(app, *app_state, dir.string(),
                                        app::commands::OpenMode::Open)) {
      std::abort();
    }
    opened += tiles::elapsed_ms(t0);
    std::thread load;
    if (!tile_first) {
      load = std::thread([&] { (void)app::load_layer_columns(*app_state, kLayer); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!app::commands::fetch_tile_cached(&app, *app_state, first)) std::abort();
    served += tiles::elapsed_ms(t0);
    if (load.joinable()) load.join();
    app.join();  // the project-open prewarm
    prewarmed += tiles::elapsed_ms(t0);
    malloc_trim(0);
    held_mb = static_cast<double>(rss_kb() - rss_before) / 1024.0;
    anon_mb = static_cast<double>(bench::proc_status_kb("RssAnon") - anon_before) / 1024.0;
    file_mb = static_cast<double>(bench::proc_status_kb("RssFile") - file_before) / 1024.0;
    ++n;
  }
  const double count = static_cast<double>(n);
  state.counters["open_ms"] = opened / count;
  state.counters["first_tile_ms"] = served / count;
  state.counters["prewarm_done_ms"] = prewarmed / count;
  state.counters["floor_ms"] = floor;
  state.counters["ratio"] = served / count / floor;
  state.counters["held_mb"] = held_mb;
  state.counters["held_to_columns"] = held_mb / columns_mb(5'000'000);
  state.counters["held_anon_mb"] = anon_mb;
  state.counters["held_file_mb"] = file_mb;
}
BENCHMARK_CAPTURE(BM_OpenToFirstTile5M, tile_first, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_OpenToFirstTile5M, load_first, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
