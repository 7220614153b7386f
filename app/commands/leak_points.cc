// Leak point placing and removal.
#include "app/commands/leak_points.h"

#include "app/commands/layers.h"
#include "app/commands/plume.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {

// Lists, adds and removes the rows of one Leaks layer through the store's sensor repository, and
// exposes the three operations as synchronous commands. Each operation takes the state lock, gets
// the open project and checks the layer's kind before it touches any row. The two edits mark the
// layer's rows as changed while the lock is still held, let it go, and only then reload the
// columns and drop the tiles. A failed reload does not undo an edit: the add logs it and still
// answers with the new idx, while the removal returns it as its error.
constexpr std::string_view kLogTarget = "qv_app::commands::leak_points";

}  // namespace

void LeakPointDto::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("idx", idx).field("lat", lat).field("lon", lon).field("value", value);
  o.close();
}

AppResult<std::vector<LeakPointDto>> leak_points_list(AppState& state, LayerId id) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  QV_TRY(require_layer_kind(project->store(), id, LayerKind::Leaks, "leak_points_list"));
  QV_ASSIGN_OR_RETURN(auto rows, project->store().sensor_repo().fetch_all_indexed(id));
  std::vector<LeakPointDto> out;
  out.reserve(rows.size());
  // The braces fill LeakPointDto by position. lat and lon are both doubles, so reordering the
  // struct's fields would still compile and swap the coordinates.
  for (const auto& [idx, p] : rows) out.push_back({idx, p.lat, p.lon, p.value});
  return out;
}

AppResult<uint32_t> leak_point_add(AppState& state, LayerId id, double lat, double lon,
                                   std::optional<double> value, std::optional<double> altitude,
                                   const LayerColumnsReader* reader) {
  // Declared outside the block because it is the answer after the block has ended the guard; the
  // reload below is given the state, not the guard.
  uint32_t idx = 0;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
    storage::SqliteStore& store = project->store();
    QV_TRY(require_layer_kind(store, id, LayerKind::Leaks, "leak_point_add"));
    // Vertex takes the longitude first, the reverse of this function's parameters: lat 48.2, lon
    // 16.4 becomes Vertex{16.4, 48.2}. A refused position returns here, before the store is asked
    // for a drawn source file or a row.
    QV_TRY(check_vertex(Vertex{lon, lat}));
    QV_ASSIGN_OR_RETURN(const uint32_t file_idx, store.ensure_drawn_source_file(id));
    SensorPoint p;
    p.lat = lat;
    p.lon = lon;
    p.value = value;
    p.altitude = altitude;
    QV_ASSIGN_OR_RETURN(idx, store.sensor_repo().insert_one(id, file_idx, p));
    // Drops the layer's tiles and point-store entry at once, and any built
    // from the old rows that is still on its way to the caches.
    (void)guard.rows_changed(id);
  }
  // The row is committed: the answer is its idx whatever the reload does.
  auto loaded = reader ? load_layer_columns(state, id, *reader) : load_layer_columns(state, id);
  // Returning this error would make a stored leak look refused, and a caller that tried again
  // would add a second one.
  if (!loaded) {
    log_warn(kLogTarget, "leak_point_add: reloading the columns of layer {} failed: {}", id.value,
             loaded.error().message());
  }
  state.invalidate_tile_cache_for_layer(id);
  return idx;
}

AppStatus leak_point_remove(AppState& state, LayerId id, uint32_t idx) {
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
    storage::SqliteStore& store = project->store();
    QV_TRY(require_layer_kind(store, id, LayerKind::Leaks, "leak_point_remove"));
    QV_TRY(store.sensor_repo().delete_one(id, idx));
    (void)guard.rows_changed(id);
  }
  // The result is kept rather than passed to QV_TRY, which would return on a failure and skip the
  // tile drop below.
  auto loaded = load_layer_columns(state, id);
  state.invalidate_tile_cache_for_layer(id);
  return loaded;
}

// ---------------------------------------------------------------------------

void register_leak_point_commands(Dispatcher& d) {
  d.add_sync("leak_points_list", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(leak_points_list(*state, LayerId(id)));
  });
  d.add_sync("leak_point_add", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(double lat, c.arg<double>("lat"));
    QV_ASSIGN_OR_RETURN(double lon, c.arg<double>("lon"));
    // value and altitude may be missing or null in the request and then arrive as absent
    // optionals; a missing lat or lon ends the command with a failure.
    QV_ASSIGN_OR_RETURN(auto value, c.arg<std::optional<double>>("value"));
    QV_ASSIGN_OR_RETURN(auto altitude, c.arg<std::optional<double>>("altitude"));
    return reply(leak_point_add(*state, LayerId(id), lat, lon, value, altitude));
  });
  d.add_sync("leak_point_remove", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(uint32_t idx, c.arg<uint32_t>("idx"));
    return reply(leak_point_remove(*state, LayerId(id), idx));
  });
}

}  // namespace qv::app::commands
