// What the map needs of a layer beyond its tiles (the colour window of a
// point layer, its time span and altitude range, its points and a wind
// layer's samples as GeoJSON), and the three commands that change which
// rows a layer holds: deleting a layer, deleting some of its source files,
// and moving source files to another layer of the same kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/state.h"
#include "core/model.h"

namespace qv::app::commands {

// Reply of layer_value_quantiles and sensor_alt_baseline.
struct ValueRange {
  double min = 0;
  double max = 0;
  void append_json(std::string& out) const;
};

// Reply of sensor_ts_range: {"minTsMs","maxTsMs"}.
struct TsRange {
  int64_t min_ts_ms = 0;
  int64_t max_ts_ms = 0;
  void append_json(std::string& out) const;
};

// Reply of layer_move_files: {"filesMoved","rowsMoved"}.
struct MoveFilesReply {
  uint32_t files_moved = 0;
  uint64_t rows_moved = 0;
  void append_json(std::string& out) const;
};

// The colour window of a point layer's attribute at two fractions (the
// project's palette quantiles when none are given); null for a layer that
// is not a point layer or has no finite value. Equal ends widen to [v, v+1].
AppResult<std::optional<ValueRange>> layer_value_quantiles(
    AppState& state, LayerId id, const std::optional<std::vector<double>>& quantiles,
    const std::optional<std::string>& attr);
// Smallest and largest timestamp of a point layer; null when none has one.
AppResult<std::optional<TsRange>> sensor_ts_range(AppState& state, LayerId id);
// Lowest and highest finite altitude, from the point store (loading the
// layer when needed); null when there is none or the layer cannot load.
AppResult<std::optional<ValueRange>> sensor_alt_baseline(AppState& state, LayerId id);
// Every point of a point layer with the attribute as its value; the empty
// collection when the layer cannot be loaded.
AppResult<std::string> layer_sensor_points_geojson(AppState& state, LayerId id,
                                                   const std::optional<std::string>& attr);
// Every sample of a wind layer.
AppResult<std::string> layer_wind_geojson(AppState& state, LayerId id);

// The layer with everything it holds, in one transaction; its cached tiles
// and point-store entry go with it.
AppStatus layer_delete(AppState& state, LayerId id);
// Deletes the listed source files (an index listed twice counts once, one
// the layer does not have is ignored) and returns the rows removed. The
// layer's tiles are dropped and its points reloaded; a failed reload is
// returned although the files are gone.
AppResult<uint64_t> layer_delete_files(AppState& state, LayerId id,
                                       std::vector<uint32_t> file_idxs);
// Moves the listed source files to dst; both layers' tiles are dropped and
// their points reloaded, a failed reload being returned.
AppResult<MoveFilesReply> layer_move_files(AppState& state, LayerId src, LayerId dst,
                                           std::vector<uint32_t> file_idxs);

// layer_value_quantiles … layer_move_files.
void register_layer_data_commands(Dispatcher& d);

}  // namespace qv::app::commands
