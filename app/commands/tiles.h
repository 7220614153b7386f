// The map's vector tiles: the tile builder over the open project (point
// store first, database otherwise), the cached fetch with its
// "qv://map-debug" event, the "qv" scheme's tile answers, the tile_mvt and
// prewarm_sensor_layer commands, and the two prewarms (after a project
// opens, after a sensor ingest) that fill the tile cache and the point
// store before the map asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/scheme.h"
#include "app/spine/error.h"
#include "app/spine/handle.h"
#include "app/spine/state.h"
#include "core/model.h"
#include "tiles/sensor_tile.h"

namespace qv::app::commands {

class Dispatcher;

inline constexpr std::string_view kMapDebugEvent = "qv://map-debug";
// The label of the project-open prewarm, which runs under the opening's own
// job id ("project-open-phase") so the page folds it into the opening.
inline constexpr std::string_view kProjectOpenPrewarmLabel =
    "Opening project \u2014 preparing map tiles\u2026";

// The payload of "qv://map-debug": what one tile cost.
struct MapDebugEvent {
  int64_t layer_id = 0;
  uint8_t z = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  double db_ms = 0;
  double encode_ms = 0;
  double total_ms = 0;
  uint32_t feature_count = 0;
  uint32_t bytes = 0;
  std::string_view mode;  // "raw", "aggregated", "cached" or "error"
  double cell_size_deg = 0;
  bool cache_hit = false;
  std::optional<std::string> error;
};
// Members in declaration order (layerId … error); non-finite floats null.
std::string map_debug_json(const MapDebugEvent& e);

// Builds one tile of a point layer: from the point store when the layer's
// columns are loaded (the project lock held only to read the configuration),
// else from the database under the project lock. Internal "invalid tile:
// {}" outside the grid; NoActiveProject; the store's errors; Internal
// "{op}: layer {} is {}, expected a point layer" for another kind (database
// path); Internal "MVT encode failed: {}".
AppResult<tiles::TileBuild> build_sensor_tile_inner(AppState& state, const TileKey& key);

// The tile through the tile cache. With an app handle, one map-debug event
// per call; without (prewarms), none. Failed builds are never cached, and a
// tile built from rows that changed meanwhile is not stored.
AppResult<std::string> fetch_tile_cached(AppHandle* app, AppState& state, const TileKey& key);

// The tile_mvt command's body: attr null gives "value".
AppResult<std::string> run_tile_mvt(AppHandle& app, AppState& state, LayerId layer,
                                    const std::optional<std::string>& attr, uint8_t z, uint32_t x,
                                    uint32_t y);

// The tile source of the "qv" scheme: the managed AppState's cached fetch,
// failures as the error's display text.
Result<std::string, std::string> fetch_tile_from_state(AppHandle& app, const TileKey& key);

// Answers one "qv" request on the calling thread (a blocking-pool worker),
// exactly once: 200 with the tile, 404 or 500.
void serve_tile_request(const std::string& uri, AppHandle& app, const TileRequestLog& log,
                        SchemeResponder responder);

// ---------------------------------------------------------------------------
// Prewarm: zooms 12 to 17, x outer and y inner, at most 256 tiles a layer,
// attribute Value, through the cache without events.

inline constexpr uint8_t kPrewarmMinZoom = 12;
inline constexpr uint8_t kPrewarmMaxZoom = 17;
inline constexpr uint64_t kPrewarmMaxTiles = 256;

// The number of tiles the pass visits for a layer with this box.
uint64_t estimate_prewarm_tiles(const Bbox& box);

// The layer prewarm, run on the calling thread: loads the columns when
// missing, then the pass. Silent; every failure just ends it.
void prewarm_layer_tiles(AppState& state, LayerId layer);

// What the pass did for one layer: tiles found in the cache or built
// (built), builds that failed (failed, never cached), and the milliseconds
// of the pass itself (the column load before it not counted).
struct PrewarmCount {
  uint64_t built = 0;
  uint64_t failed = 0;
  uint64_t elapsed_ms = 0;
};
// The layer prewarm with its counts; nothing when no project is open or
// the layer is not a point layer with rows (checked before the column
// load, which may fail without ending the pass).
std::optional<PrewarmCount> prewarm_layer_tiles_counted(AppState& state, LayerId layer);
// Hands prewarm_layer_tiles to the blocking pool; returns at once. The
// ingest commands call it after a committed sensor ingest.
void spawn_layer_prewarm(AppHandle& app, LayerId layer);

// The project-open prewarm, run on the calling thread: plans the layers
// with a box; with none, nothing at all; else the job "project-open-phase"
// with one progress event per tile, cancellable between tiles.
void prewarm_project_layers(AppHandle& app, AppState& state, const std::vector<LayerId>& layers);
// Hands prewarm_project_layers to the blocking pool; an empty list does
// nothing.
void spawn_prewarm_job(AppHandle& app, std::vector<LayerId> layers);

// tile_mvt and prewarm_sensor_layer.
void register_tile_commands(Dispatcher& d);

}  // namespace qv::app::commands
