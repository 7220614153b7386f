// Wind estimation over a sensor layer's attitude data: the command that
// fits the wind to the flight, retrying with shorter windows, and writes
// the averaged estimate as the one sample of a new Wind layer; and the wind
// summary that the quality check of a sensor layer shows (the solver run
// over the whole flight with the project's own settings, reduced to a wind
// rose and a mean speed).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/progress.h"
#include "app/spine/state.h"
#include "core/config.h"
#include "core/model.h"
#include "storage/sensor.h"

namespace qv::app::commands {

// What wind estimation reads of the source rows besides their position:
// what the wind solver and the written sample's place and time use.
inline constexpr storage::PointFields kWindEstimationFields{
    .ts_ms = true, .altitude = true, .pitch = true, .roll = true, .heading = true};

// The wind of a flight as the QC reports it.
struct WindSummary {
  WindRose rose;             // 8 sectors, speed bin edges 2, 4 and 6 m/s
  double mean_speed_ms = 0;  // mean speed of the window estimates, m/s
  friend bool operator==(const WindSummary&, const WindSummary&) = default;
};

// Runs the wind solver over rows with all seven fields of config as given.
// Absent when it accepts fewer than 4 windows (too little to draw a rose
// from) or when no rose can be formed. Pure: no storage, locks or events.
std::optional<WindSummary> wind_summary(std::span<const SensorPoint> rows,
                                        const WindSolverConfig& config);

// "overrides" of algo_wind_estimation (required as a whole; {} for none):
// each present member replaces the project's wind_solver value of the same
// meaning for one run. An object (unknown keys ignored, null absent) or an
// array of exactly six values in this order; any number is taken as a
// float.
struct WindEstimationOverrides {
  std::optional<double> window_step_s;
  std::optional<double> heading_diversity_gate;
  std::optional<double> min_altitude_m;
  std::optional<double> min_ground_speed_ms;
  std::optional<double> min_tilt_deg;
  std::optional<double> wind_speed_correction;
  friend bool operator==(const WindEstimationOverrides&, const WindEstimationOverrides&) = default;

  static Result<WindEstimationOverrides, std::string> decode(const nlohmann::json& v);
};

// The project's settings with the present overrides applied.
WindSolverConfig merge_wind_overrides(WindSolverConfig config,
                                      const WindEstimationOverrides& overrides);

struct WindEstimationArgs {
  LayerId source_layer_id;
  std::optional<std::string> output_layer_name;  // absent or blank: "{source}_wind"
  WindEstimationOverrides overrides;
};

// The reply {outputLayerId, outputLayerName, windowCount, meanSpeedMs,
// meanDirectionDeg, windowLengthSUsed, attempts}.
struct WindEstimationResult {
  LayerId output_layer_id;
  std::string output_layer_name;
  uint32_t window_count = 0;  // estimates of the last attempt, averaged
  std::optional<double> mean_speed_ms;
  std::optional<double> mean_direction_deg;  // [0, 360)
  double window_length_s_used = 0;           // of the last attempt, seconds
  uint32_t attempts = 0;                     // 1 to 4

  void append_json(std::string& out) const;
};

// The window lengths the command tries after a first window of first_s
// seconds: first_s, then halves while the half is at least 30 s, at most
// four in all. accepted(i) tells whether attempt i gave an estimate; the
// sequence stops at the first that did.
std::vector<double> wind_window_sequence(double first_s,
                                         const std::function<bool(double)>& accepted);

// Reads the rows in idx order and the project's wind_solver settings with
// the overrides on top, tries shorter windows until the solver accepts
// one, and writes the averaged estimate (with the flight's wind rose) as
// the only sample of a new Wind layer in the project it read. Refuses a
// non-positive or non-finite window step or window length before any work.
AppResult<WindEstimationResult> run_wind_estimation_impl(AppState& state,
                                                         const WindEstimationArgs& args,
                                                         const CancelToken* cancel = nullptr);

void register_wind_estimation_command(Dispatcher& d);

}  // namespace qv::app::commands
