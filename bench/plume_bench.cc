// Plume flow rate on a survey-sized field: 200,000 readings on a 1 m
// lawnmower grid through a Gaussian plume, a polygon widening downwind so
// that its chords are 50 to 200 bins long, 10 planes per plume.
#include <benchmark/benchmark.h>

#include "algorithms/plume.h"
#include "algorithms/tests/synth.h"

namespace qv::algo {
namespace {

struct Field {
  std::vector<SensorPoint> points;
  std::vector<XY> polygon;
  synth::GaussianPlume plume;
};

Field make_field(double wind_from_deg) {
  const synth::Frame f{47.0, 8.0};
  Field fl;
  fl.plume.q_kg_per_hour = 12.0;
  fl.plume.wind_from_deg = wind_from_deg;
  fl.plume.wind_speed_ms = 4.0;
  fl.plume.sigma0_m = 2.0;
  fl.plume.sigma_slope = 0.15;
  fl.plume.background_ppm_m = 500.0;
  // 447 x 447 readings, 1 m apart: about 200,000.
  fl.points = synth::sample_plume(f, fl.plume, -223, 223, -223, 223, 1.0);
  // 25 m across at 20 m downwind, 100 m across at 200 m.
  for (auto [along, across] :
       {std::pair{20.0, -25.0}, {200.0, -100.0}, {200.0, 100.0}, {20.0, 25.0}}) {
    const XY m = fl.plume.at(along, across);
    fl.polygon.push_back(f.lonlat(m.x, m.y));
  }
  return fl;
}

void BM_PlumeFlowRate(benchmark::State& state) {
  const Field fl = make_field(static_cast<double>(state.range(0)));
  const plume::PlumeParams p = synth::usual_plume_params(fl.points, fl.polygon, fl.plume);
  double q = 0;
  for (auto _ : state) {
    const auto r = plume::run(p);
    q = r ? r->q_kg_per_hour : -1.0;
    benchmark::DoNotOptimize(q);
  }
  state.counters["readings"] = static_cast<double>(fl.points.size());
  state.counters["q_kg_h"] = q;
}
BENCHMARK(BM_PlumeFlowRate)->Arg(250)->Arg(0)->Unit(benchmark::kMillisecond);

// One chord integrated from scratch: what every chord cost before the
// per-run work was shared.
void BM_FluxPlaneSingleChord(benchmark::State& state) {
  const Field fl = make_field(250);
  const synth::Frame f{47.0, 8.0};
  const XY a = fl.plume.at(110, -60);
  const XY b = fl.plume.at(110, 60);
  const std::vector<XY> chord = {f.lonlat(a.x, a.y), f.lonlat(b.x, b.y)};
  flux_plane::FluxPlaneParams p;
  p.points = fl.points;
  p.vertices = chord;
  p.wind_direction_deg = 250;
  p.wind_speed_ms = 4;
  p.buffer_m = 15;
  p.bin_width_m = 1;
  p.background_quantile = 0.05;
  p.min_wind_speed_ms = 0.5;
  p.min_samples = 5;
  p.min_mean_angle_deg = 10;
  for (auto _ : state) {
    const auto r = flux_plane::run(p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FluxPlaneSingleChord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::algo
