// Throughput of WKB encoding and decoding of survey-sized polygons.
#include <benchmark/benchmark.h>

#include <cmath>

#include "formats/wkb.h"

namespace {

// Times both directions of the WKB conversion on one generated circle. make_ring places n points
// at equal angles, 0.01 around (8.5, 47.1), and does not repeat the first point at the end. Each
// benchmark builds its input before the timed loop, so only the conversion is measured, and counts
// points, not polygons, as items.
qv::PolygonRings make_ring(size_t n) {
  qv::Ring r;
  r.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n);
    r.push_back({8.5 + 0.01 * std::cos(a), 47.1 + 0.01 * std::sin(a)});
  }
  return {r};
}

void BM_WkbDecode(benchmark::State& state) {
  const auto blob =
      qv::formats::polygon_rings_to_wkb(make_ring(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto r = qv::formats::wkb_to_polygons(blob);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WkbDecode)->Arg(64)->Arg(100000);

void BM_WkbEncode(benchmark::State& state) {
  const auto rings = make_ring(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto b = qv::formats::polygon_rings_to_wkb(rings);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WkbEncode)->Arg(64)->Arg(100000);

}  // namespace
