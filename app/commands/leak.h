// Leak detection on a Sensor layer: the readings above a threshold are
// clustered and every cluster becomes one row of a new Leaks layer. The
// body is shared by the window's command and the agent tool server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "algorithms/leak.h"
#include "app/commands/mod.h"
#include "app/commands/records.h"
#include "app/spine/error.h"
#include "app/spine/progress.h"
#include "app/spine/state.h"
#include "core/config.h"
#include "core/model.h"
#include "storage/sensor.h"

namespace qv::storage {
class IngestSink;
}

namespace qv::app::commands {

// What leak detection reads of the source rows besides their position:
// what leak::run and the no-leaks reason use.
inline constexpr storage::PointFields kLeakDetectionFields{.ts_ms = true, .value = true};

// The detection runs without wind, as for no wind layer, when the samples'
// speeds are finite but their mean overflows.
inline constexpr std::string_view kWindSpeedOverflowNote =
    "the mean wind speed overflows: the leaks were placed without wind";

struct LeakDetectionArgs {
  LayerId source_layer_id;
  std::optional<LayerId> wind_layer_id;
  std::optional<LayerId> boundary_layer_id;
  std::optional<std::string> output_layer_name;  // absent or blank: the default
  LeakDetectionOverrides overrides;
};

// The reply {outputLayerId, outputLayerName, leakCount, windDirectionDeg,
// windSpeedMs}; an absent wind is null. "windNote" follows only when the
// wind layer's samples were set aside for a reason the user cannot see in
// the reply's nulls (kWindSpeedOverflowNote).
struct LeakDetectionResult {
  std::optional<double> wind_direction_deg;  // degrees, of the first cluster
  std::optional<double> wind_speed_ms;
  std::optional<std::string> wind_note;
  std::string output_layer_name;
  LayerId output_layer_id;
  uint32_t leak_count = 0;

  void append_json(std::string& out) const;
};

// Field by field: the override when present, else the configuration's.
LeakDetectionConfig merge_leak_overrides(LeakDetectionConfig config,
                                         const LeakDetectionOverrides& overrides);

// The extras of one cluster's row: compact, keys in ascending byte order
// (cluster_id, point_count, source_layer_id, spatial_precision_buffer_m,
// wind_direction_deg, wind_speed_ms); whole floats keep ".0", a missing or
// non-finite float is null.
std::string leak_cluster_extras(const algo::leak::ClusterData& cluster, LayerId source_layer);

// One Leaks row per cluster, in order; the first store failure stops it.
AppStatus push_leak_clusters(storage::IngestSink& sink,
                             std::span<const algo::leak::ClusterData> clusters,
                             LayerId source_layer);

// "{source}_leaks_{threshold truncated toward zero}": NaN gives 0, values
// beyond the 64-bit range the nearest end.
std::string default_leak_layer_name(std::string_view source_name, double threshold_ppm_m);

// The overrides the detection cannot compute with: Internal "leak
// detection: `dbscanEpsM` must be a positive finite number (got {})" for a
// non-positive or non-finite eps. The body checks them before any read;
// the agent tools check them first to answer them as bad arguments.
AppStatus check_leak_overrides(const LeakDetectionOverrides& overrides);

// Reads the source, wind and boundary layers, the rows in idx order and the
// project's leak_detection settings with the overrides on top; runs the
// detection with no lock held; writes the clusters as a new Leaks layer.
// Refuses a non-positive or non-finite dbscanEpsM before any read.
AppResult<LeakDetectionResult> run_leak_detection_impl(AppState& state,
                                                       const LeakDetectionArgs& args,
                                                       const CancelToken* cancel = nullptr);

void register_leak_command(Dispatcher& d);

}  // namespace qv::app::commands
