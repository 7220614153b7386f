// DBSCAN throughput and peak heap use: a million leak candidates spread over
// a survey (uniformly, and along lawnmower lines where every reading is a
// candidate), a dense hotspot of 30,000 readings in one 30 m blob, and a
// size sweep that shows the growth with the point count.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "algorithms/dbscan.h"
#include "algorithms/tests/synth.h"

// The replaced operators below hand malloc'd memory to free; GCC sees the
// inlined pair as new/free and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Heap accounting for the peak-memory counters. The counters are the one
// piece of process-wide state here, and only this benchmark binary has them.
namespace {
std::atomic<size_t> g_heap_now{0};
std::atomic<size_t> g_heap_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  const size_t now = g_heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_heap_now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  counted_free(p);
}

namespace qv::algo {
namespace {

// Every reading of a lawnmower survey (lines 10 m apart, one reading per
// metre) as a candidate: the densest spread case leak detection can meet.
std::vector<XY> survey_lines(size_t n) {
  std::vector<XY> out;
  out.reserve(n);
  const double line_length = 10000.0;
  for (size_t i = 0; i < n; ++i) {
    const double line = std::floor(static_cast<double>(i) / line_length);
    out.push_back({std::fmod(static_cast<double>(i), line_length), 10.0 * line});
  }
  return out;
}

void run_cluster(benchmark::State& state, const std::vector<XY>& pts, double eps,
                 uint32_t min_samples) {
  size_t peak_bytes = 0;
  int32_t clusters = 0;
  for (auto _ : state) {
    const size_t base = g_heap_now.load();
    g_heap_peak.store(base);
    const auto labels = dbscan::cluster(pts, eps, min_samples);
    peak_bytes = g_heap_peak.load() - base;
    clusters = 0;
    for (int32_t l : labels) clusters = std::max(clusters, l + 1);
    benchmark::DoNotOptimize(labels.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pts.size()));
  state.counters["peak_MiB"] = static_cast<double>(peak_bytes) / (1024.0 * 1024.0);
  state.counters["peak_B_per_point"] =
      static_cast<double>(peak_bytes) / static_cast<double>(pts.size());
  state.counters["clusters"] = clusters;
}

// Uniform over a square sized for about 20 neighbours within eps = 15 m.
void BM_DbscanSpreadUniform(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const double side = std::sqrt(static_cast<double>(n) / 0.028);
  const auto pts = synth::uniform_xy(n, side, 1);
  run_cluster(state, pts, 15.0, static_cast<uint32_t>(state.range(1)));
}
BENCHMARK(BM_DbscanSpreadUniform)
    ->ArgsProduct({{125000, 250000, 500000, 1000000}, {1}})
    ->Args({1000000, 5})
    ->Unit(benchmark::kMillisecond);

void BM_DbscanSpreadSurveyLines(benchmark::State& state) {
  const auto pts = survey_lines(static_cast<size_t>(state.range(0)));
  run_cluster(state, pts, 15.0, static_cast<uint32_t>(state.range(1)));
}
BENCHMARK(BM_DbscanSpreadSurveyLines)
    ->Args({1000000, 1})
    ->Args({1000000, 5})
    ->Unit(benchmark::kMillisecond);

// 30,000 readings in one blob of 30 m diameter: every reading has thousands
// of neighbours within eps.
void BM_DbscanHotspot(benchmark::State& state) {
  const auto pts = synth::disc_xy(static_cast<size_t>(state.range(0)), 0, 0, 15.0, 2);
  run_cluster(state, pts, 15.0, static_cast<uint32_t>(state.range(1)));
}
BENCHMARK(BM_DbscanHotspot)
    ->Args({30000, 1})
    ->Args({30000, 5})
    ->Args({30000, 50})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::algo
