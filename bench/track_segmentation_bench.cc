// Track segmentation of one hour of flight at 10 Hz (36,000 points with GPS
// noise and a hover at take-off). Target: well under 0.5 s per run.
#include <benchmark/benchmark.h>

#include "algorithms/tests/lawnmower_flights.h"
#include "algorithms/track_segmentation.h"

namespace {

std::vector<qv::SensorPoint> one_hour() {
  qv::algo::synth::Lawnmower s;
  s.passes = 36;
  s.pass_length_m = 500;
  s.spacing_m = 20;
  s.turn = qv::algo::synth::Turn::Arc;
  s.gps_noise_m = 0.03;
  s.takeoff_m = qv::XY{250, -60};
  s.hover_s = 120;
  auto points = qv::algo::synth::make_lawnmower(s).points;
  points.resize(36000);
  return points;
}

void BM_TrackSegmentationOneHour(benchmark::State& state) {
  const auto points = one_hour();
  for (auto _ : state) {
    auto r = qv::algo::track_segmentation::run(points, qv::algo::kDefaultTrackSegmentationParams);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(points.size()));
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(points.size() - 1),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TrackSegmentationOneHour)->Unit(benchmark::kMillisecond);

}  // namespace
