// layer_list on an idle project of 1,000,000 and 5,000,000 readings in one
// sensor layer: the command as the window calls it, against its floor,
// reading the layer records alone (list_layers through the same project
// guard), timed in the same run.
// Goal: at most 10 ms at any size. Beside them, the counting the command
// did before it read the files' stored counts (COUNT(*) of every layer's
// rows), for comparison.
//
// Run by hand on a Release build (the survey projects are generated on
// first use, see survey_project.h, and copied for the run):
//   build/bench/layer_list_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "app/commands/layers.h"
#include "app/spine/state.h"
#include "bench/proc_status.h"
#include "bench/project_copy.h"
#include "bench/survey_project.h"

namespace {

using namespace qv;
using namespace qv::bench;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A copy of the generated survey, open as the window's project.
struct Fixture : ProjectCopy {
  explicit Fixture(int64_t rows)
      : ProjectCopy(fmt::format("layer-list-{}", rows), project(rows, 1)) {}
};

// The mean of `n` calls of `f`, ms.
template <class F>
double mean_ms(int n, F f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return ms_since(t0) / n;
}

void BM_LayerListIdle(benchmark::State& state, int64_t rows) {
  Fixture f(rows);
  app::AppState& s = *f.state;
  const auto list = [&s] {
    auto r = app::commands::layer_list(s);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->size());
  };
  const auto records_only = [&s] {
    auto guard = s.lock();
    if (!guard) std::abort();
    auto layers = (*guard).get()->store().list_layers();
    if (!layers) std::abort();
    benchmark::DoNotOptimize(layers->size());
  };
  const auto counted = [&s] {
    auto guard = s.lock();
    if (!guard) std::abort();
    storage::SqliteStore& store = (*guard).get()->store();
    for (const Layer& l : take(store.list_layers())) {
      benchmark::DoNotOptimize(take(store.layer_row_count(l.id, l.kind)));
    }
  };
  list();  // the first call prepares and pages in what every later one reuses
  const double floor = mean_ms(200, records_only);
  double longest = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    list();
    longest = std::max(longest, ms_since(t0));
  }
  const double mean = mean_ms(200, list);
  const double before = mean_ms(3, counted);
  const double load1 = bench::load_average();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["list_ms"] = mean;
  state.counters["longest_ms"] = longest;
  state.counters["floor_ms"] = floor;
  state.counters["ratio"] = mean / floor;
  state.counters["counting_ms"] = before;
  state.counters["load1"] = load1;
}
BENCHMARK_CAPTURE(BM_LayerListIdle, 1M, 1'000'000)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_LayerListIdle, 5M, 5'000'000)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
