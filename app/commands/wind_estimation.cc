// The wind summary over the wind solver of algorithms/wind.
#include "app/commands/wind_estimation.h"

#include <array>
#include <vector>

#include "algorithms/wind.h"

namespace qv::app::commands {

namespace {
// Fewer windows than this make a rose that says nothing about the wind.
constexpr size_t kMinSummaryWindows = 4;
constexpr uint32_t kRoseSectors = 8;
constexpr std::array<double, 3> kRoseSpeedEdgesMs = {2.0, 4.0, 6.0};
}  // namespace

std::optional<WindSummary> wind_summary(std::span<const SensorPoint> rows,
                                        const WindSolverConfig& config) {
  algo::wind::WindSolverInput in;
  in.points = rows;
  in.window_length_s = config.window_length_s;
  in.window_step_s = config.window_step_s;
  in.heading_diversity_gate = config.heading_diversity_gate;
  in.min_altitude_m = config.min_altitude_m;
  in.min_ground_speed_ms = config.min_ground_speed_ms;
  in.min_tilt_deg = config.min_tilt_deg;
  in.wind_speed_correction = config.wind_speed_correction;
  const std::vector<algo::wind::WindEstimate> estimates = algo::wind::run(in);
  if (estimates.size() < kMinSummaryWindows) {
    return std::nullopt;
  }
  double sum = 0;
  for (const auto& e : estimates) {
    sum += e.speed_ms;
  }
  auto rose = algo::wind::wind_rose(estimates, kRoseSectors, kRoseSpeedEdgesMs);
  if (!rose) {
    return std::nullopt;
  }
  return WindSummary{std::move(*rose), sum / static_cast<double>(estimates.size())};
}

}  // namespace qv::app::commands
