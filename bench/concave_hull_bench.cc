// Concave hull of survey-sized point sets: the points of a dense lawnmower
// survey (the start-position check's input, concavity 50 as for 20 m
// lines) and uniform random points carved deeply (concavity 2). Target:
// O(n log n) growth, under 2 s at 500,000 points.
#include <benchmark/benchmark.h>

#include <random>

#include "algorithms/concave_hull.h"
#include "algorithms/tests/lawnmower_flights.h"

namespace {

std::vector<qv::XY> survey_points(size_t n) {
  qv::algo::synth::Lawnmower s;
  s.pass_length_m = 1000;
  s.spacing_m = 20;
  s.passes = static_cast<int>(n / 2000 + 2);
  s.gps_noise_m = 0.03;
  const auto f = qv::algo::synth::make_lawnmower(s);
  std::vector<qv::XY> out;
  for (size_t i = 0; i < f.xy.size() && out.size() < n; ++i) {
    if (f.truth[i] >= 0) out.push_back(f.xy[i]);
  }
  return out;
}

std::vector<qv::XY> uniform_points(size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  std::vector<qv::XY> out(n);
  for (auto& p : out) p = {u(rng), u(rng)};
  return out;
}

void BM_ConcaveHullSurvey(benchmark::State& state) {
  const auto pts = survey_points(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto ring = qv::algo::concave_hull(pts, 50.0);
    benchmark::DoNotOptimize(ring);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pts.size()));
}
BENCHMARK(BM_ConcaveHullSurvey)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_ConcaveHullUniform(benchmark::State& state) {
  const auto pts = uniform_points(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto ring = qv::algo::concave_hull(pts, 2.0);
    benchmark::DoNotOptimize(ring);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pts.size()));
}
BENCHMARK(BM_ConcaveHullUniform)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace
