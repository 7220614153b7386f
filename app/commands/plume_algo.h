// Plume flow rate: the flux-plane mass balance over every shape of a Plumes
// layer, with the readings of a Sensor layer and one wind derived from a
// Wind layer. It creates no layer: each shape gets its five flow-rate
// statistics and its flux-plane chords, replacing what an earlier run
// stored. The body is shared by the window's command and the agent tool
// server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/plume.h"
#include "app/commands/mod.h"
#include "app/commands/records.h"
#include "app/spine/error.h"
#include "app/spine/progress.h"
#include "app/spine/state.h"
#include "core/geometry.h"
#include "core/model.h"
#include "storage/sensor.h"

namespace qv::app::commands {

// What the plume flow rate reads of the source rows besides their
// position: what the wind choice and plume::run use.
inline constexpr storage::PointFields kPlumeFlowFields{.ts_ms = true, .value = true};

// Built-in values of the overrides; they live here, not in the project's
// configuration.
struct PlumeDefaults {
  static constexpr uint32_t kNPlanes = 10;
  static constexpr double kBufferM = 15.0;
  static constexpr double kBinWidthM = 1.0;
  static constexpr double kBackgroundQuantile = 0.05;
  static constexpr double kMinWindSpeedMs = 0.5;
  static constexpr uint32_t kMinSamples = 5;
  static constexpr double kMinMeanAngleDeg = 10.0;
};

// The algorithm's parameters for a run over points and a shape's outer
// ring in the given wind: each override or its default, as the command
// runs it.
algo::plume::PlumeParams plume_params(
    std::span<const SensorPoint> points, std::span<const XY> ring, double wind_direction_deg,
    double wind_speed_ms, const std::optional<PlumeOverrides>& overrides = std::nullopt);

struct PlumeQRunArgs {
  LayerId source_layer_id;
  LayerId wind_layer_id;
  LayerId plume_layer_id;
  std::optional<PlumeOverrides> overrides;
};

// One shape as the computation receives it.
struct PlumeShapeInput {
  std::optional<std::string> name;
  // First ring of the first polygon, (lon, lat); absent when the geometry
  // does not decode or holds no ring.
  std::optional<Ring> outer_ring;
  uint32_t idx = 0;
};

// One element of the reply's "shapes"; every key always written.
struct PlumeShapeResult {
  uint32_t idx = 0;
  std::optional<std::string> name;
  std::optional<double> q_kg_per_hour;  // median over the planes with signal
  std::optional<double> mean_q_kg_per_hour;
  std::optional<double> min_q_kg_per_hour;
  std::optional<double> max_q_kg_per_hour;
  std::optional<double> spread_pct;
  uint32_t n_planes_total = 0;
  uint32_t n_planes_with_signal = 0;
  std::optional<double> background_ppm_m;
  std::optional<double> polygon_downwind_extent_m;
  std::optional<std::string> error;

  void append_json(std::string& out) const;
};

struct PlumeQReply {
  LayerId plume_layer_id;
  std::string plume_layer_name;
  double wind_speed_ms = 0;
  double wind_direction_deg = 0;         // [0, 360)
  std::vector<PlumeShapeResult> shapes;  // idx order

  void append_json(std::string& out) const;
};

struct ChosenWind {
  double speed_ms = 0;
  double direction_deg = 0;
  // The rows have times but no sample lies in their span: every sample was
  // taken, whenever it was measured.
  bool outside_survey_time = false;
  // Every chosen speed is finite, yet their sum passes the largest double:
  // speed_ms is infinite for that reason, not for a sample.
  bool speed_overflows = false;
};

// The wind of the run: the samples inside the time span of the timestamped
// rows (both ends included), or every sample when none lies there or no
// row has a time; the mean speed and the circular mean of the finite
// directions. Absent for no samples or no finite direction.
std::optional<ChosenWind> choose_plume_wind(std::span<const SensorPoint> rows,
                                            std::span<const WindSample> samples);

// The shapes in the given (idx) order; never fails.
std::vector<PlumeShapeInput> decode_plume_polygons(
    std::vector<std::pair<uint32_t, PlumeFeature>> features);

// The overrides the flow rate cannot compute with, each merged with its
// built-in value: Internal "plume: `{key}` must be a positive finite number
// (got {})" for bufferM, binWidthM and minWindSpeedMs, "plume:
// `minSamples` must be at least 1 (got 0)". The body checks them before any
// read; the agent tools check them first to answer them as bad arguments.
AppStatus check_plume_overrides(const std::optional<PlumeOverrides>& overrides);

// Reads the three layers under the project guard, computes every shape
// with no lock held, then stores each shape's statistics and chords into
// the project it read. Refuses a non-positive or non-finite bufferM,
// binWidthM or minWindSpeedMs and a minSamples of 0 before any read.
// A plane whose flow is not finite is stored with flow 0 and without
// signal, and a shape whose statistics are not all finite gets none.
AppResult<PlumeQReply> run_plume_q_impl(AppState& state, const PlumeQRunArgs& args,
                                        const CancelToken* cancel = nullptr);

void register_plume_algo_command(Dispatcher& d);

}  // namespace qv::app::commands
