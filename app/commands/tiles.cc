// Tile building over the open project, the cached fetch, the "qv" scheme's
// tile answers, and the prewarms. Many tile builds run at once on the
// blocking pool: the point-store path holds no lock while it scans, the
// database path holds the project lock for its queries and the encoding.
#include "app/commands/tiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "app/commands/layers.h"
#include "app/commands/mod.h"
#include "app/commands/project.h"
#include "app/spine/json.h"
#include "app/spine/progress.h"
#include "core/numfmt.h"
#include "storage/snapshot.h"
#include "storage/store.h"
#include "tiles/tile_math.h"

namespace qv::app::commands {

namespace {

using tiles::RenderRow;
using tiles::TileAddress;
using tiles::TileBuild;

AppError encode_failed(const tiles::TilesError& e) {
  return AppError::internal(fmt::format("MVT encode failed: {}", e.message()));
}

AppResult<TileBuild> from_encoder(tiles::TilesResult<TileBuild> r) {
  if (!r) return Err(encode_failed(r.error()));
  return std::move(*r);
}

AppResult<TilesConfig> read_tiles_config(storage::SqliteStore& store) {
  QV_ASSIGN_OR_RETURN(AppConfig config, load_project_config(store));
  return config.tiles;
}

RenderRow render_row(const std::pair<uint32_t, SensorPoint>& row) {
  RenderRow r;
  r.file_idx = row.first;
  r.lat = row.second.lat;
  r.lon = row.second.lon;
  if (row.second.value && std::isfinite(*row.second.value)) r.value = row.second.value;
  return r;
}

AppResult<TileBuild> build_from_columns_with(const tiles::IndexedColumns& layer, const TileKey& key,
                                             const TileAddress& tile, const TilesConfig& config) {
  return from_encoder(tiles::build_sensor_tile_from_columns(*layer.columns, key.attr, tile, config,
                                                            layer.index.get()));
}

// The share of the box's area that lies inside the tile (1 for a box of no
// area inside it): how much of a layer an aggregated tile gathers.
double share_in_tile(const Bbox& box, const Bbox& tile) {
  const double w = std::min(box.max_lon, tile.max_lon) - std::max(box.min_lon, tile.min_lon);
  const double h = std::min(box.max_lat, tile.max_lat) - std::max(box.min_lat, tile.min_lat);
  if (!(w >= 0 && h >= 0)) return 0;
  const double area = (box.max_lon - box.min_lon) * (box.max_lat - box.min_lat);
  return area > 0 ? w * h / area : 1.0;
}

// An aggregated tile that gathers a quarter of a layer or more steps
// through about as many rows as a load of the whole layer, and aggregates
// them in SQL: the columns, loaded in parts side by side (or by a load
// already running), come sooner, and every later tile is drawn from them.
constexpr double kLoadFirstShare = 0.25;

AppResult<TileBuild> build_from_database(AppState& state, const TileKey& key,
                                         const TileAddress& tile, const Bbox& bounds,
                                         bool may_load_first = true) {
  std::optional<ProjectGuard> guard;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard g, state.lock());
    guard.emplace(std::move(g));
  }
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard->project());
  storage::SqliteStore& store = project->store();
  QV_TRY(require_point_layer(store, key.layer_id, "tile_mvt"));
  QV_ASSIGN_OR_RETURN(const TilesConfig config, read_tiles_config(store));
  // The layer's columns may have come in while this request waited for the
  // guard: scanning them beats querying the database, and the guard is
  // not needed for that (the point store's lock comes after the project's).
  if (tiles::IndexedColumns layer = state.point_store_get_indexed(key.layer_id); layer.columns) {
    guard.reset();
    return build_from_columns_with(layer, key, tile, config);
  }
  // The spatial index finds a row by the low 32 bits of its idx: the rows
  // of a layer numbered outside them (a damaged file) are beyond its
  // reach, so such a layer is drawn from its columns, which are read by
  // the full idx.
  std::optional<std::pair<int64_t, int64_t>> idx_bounds;
  {
    QV_ASSIGN_OR_RETURN(storage::ConnectionGuard g, store.lock());
    QV_ASSIGN_OR_RETURN(idx_bounds, storage::read_idx_bounds(g.conn(), key.layer_id));
  }
  if (idx_bounds && (idx_bounds->first < 0 || idx_bounds->second > int64_t{UINT32_MAX})) {
    guard.reset();
    QV_TRY(load_layer_columns(state, key.layer_id));
    if (tiles::IndexedColumns layer = state.point_store_get_indexed(key.layer_id); layer.columns) {
      return build_from_columns_with(layer, key, tile, config);
    }
    const int64_t outside = idx_bounds->first < 0 ? idx_bounds->first : idx_bounds->second;
    return Err(AppError(storage::row_numbers_out_of_range("drawing tiles", key.layer_id, outside)));
  }
  if (may_load_first && tiles::tile_is_aggregated(config, key.z)) {
    QV_ASSIGN_OR_RETURN(const std::optional<Bbox> extent,
                        store.sensor_repo().bbox_of(key.layer_id));
    if (extent && share_in_tile(*extent, bounds) >= kLoadFirstShare) {
      guard.reset();
      // Starts the load, or waits for the one running; a load whose result
      // came too late to keep (the layer changed) leaves the database path.
      if (load_layer_columns(state, key.layer_id)) {
        if (tiles::IndexedColumns layer = state.point_store_get_indexed(key.layer_id);
            layer.columns) {
          return build_from_columns_with(layer, key, tile, config);
        }
      }
      return build_from_database(state, key, tile, bounds, false);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  if (tiles::tile_is_aggregated(config, key.z)) {
    const double cell = tiles::aggregation_cell_size(config, key.z);
    QV_ASSIGN_OR_RETURN(
        const std::vector<TileCell> cells,
        store.sensor_repo().fetch_tile_aggregated(key.layer_id, key.attr, bounds, cell));
    return from_encoder(tiles::encode_aggregated_tile(tile, cells, tiles::elapsed_ms(start), cell));
  }
  QV_ASSIGN_OR_RETURN(const uint64_t n, store.count_in_bbox(key.layer_id, bounds));
  const uint64_t stride = n / tiles::kRawSampleTarget + 1;
  QV_ASSIGN_OR_RETURN(auto sampled,
                      store.fetch_in_bbox_render(
                          key.layer_id, bounds,
                          static_cast<uint32_t>(std::min<uint64_t>(stride, UINT32_MAX)), key.attr));
  std::vector<RenderRow> rows;
  rows.reserve(sampled.size() + tiles::kRawTopReadings);
  for (const auto& row : sampled) rows.push_back(render_row(row));
  if (stride >= 2) {
    QV_ASSIGN_OR_RETURN(auto top, store.fetch_top_by_value_in_bbox(
                                      key.layer_id, bounds, tiles::kRawTopReadings, key.attr));
    for (const auto& row : top) rows.push_back(render_row(row));
  }
  return from_encoder(tiles::encode_raw_tile(tile, rows, tiles::elapsed_ms(start)));
}

AppResult<TileBuild> build_from_columns(AppState& state, const tiles::IndexedColumns& layer,
                                        const TileKey& key, const TileAddress& tile) {
  TilesConfig config;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
    QV_ASSIGN_OR_RETURN(config, read_tiles_config(project->store()));
  }
  return build_from_columns_with(layer, key, tile, config);
}

void emit_map_debug(AppHandle& app, const MapDebugEvent& e) {
  app.emit(kMapDebugEvent, map_debug_json(e));
}

void append_finite(std::string& out, double v) {
  if (std::isfinite(v)) {
    append_json_float(out, v);
  } else {
    out += "null";
  }
}

}  // namespace

std::string map_debug_json(const MapDebugEvent& e) {
  std::string out = "{\"layerId\":";
  out += std::to_string(e.layer_id);
  out += ",\"z\":" + std::to_string(e.z);
  out += ",\"x\":" + std::to_string(e.x);
  out += ",\"y\":" + std::to_string(e.y);
  out += ",\"dbMs\":";
  append_finite(out, e.db_ms);
  out += ",\"encodeMs\":";
  append_finite(out, e.encode_ms);
  out += ",\"totalMs\":";
  append_finite(out, e.total_ms);
  out += ",\"featureCount\":" + std::to_string(e.feature_count);
  out += ",\"bytes\":" + std::to_string(e.bytes);
  out += ",\"mode\":";
  append_json_string(out, e.mode);
  out += ",\"cellSizeDeg\":";
  append_finite(out, e.cell_size_deg);
  out += ",\"cacheHit\":";
  out += e.cache_hit ? "true" : "false";
  out += ",\"error\":";
  if (e.error) {
    append_json_string(out, *e.error);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

AppResult<TileBuild> build_sensor_tile_inner(AppState& state, const TileKey& key) {
  if (!tiles::tile_in_grid(key.z, key.x, key.y)) {
    return Err(AppError::internal(fmt::format(
        "invalid tile: {}", tiles::TilesError::invalid_tile(key.z, key.x, key.y).message())));
  }
  const TileAddress tile{key.z, key.x, key.y};
  const Bbox bounds = tiles::tile_bounds(key.z, key.x, key.y);
  // Loaded columns are drawn without the project lock: the point-store
  // reference is taken, and its lock released, before that lock is asked
  // for.
  if (tiles::IndexedColumns layer = state.point_store_get_indexed(key.layer_id); layer.columns) {
    return build_from_columns(state, layer, key, tile);
  }
  return build_from_database(state, key, tile, bounds);
}

AppResult<std::string> fetch_tile_cached(AppHandle* app, AppState& state, const TileKey& key) {
  const auto start = std::chrono::steady_clock::now();
  MapDebugEvent ev;
  ev.layer_id = key.layer_id.value;
  ev.z = key.z;
  ev.x = key.x;
  ev.y = key.y;
  if (std::optional<std::string> cached = state.tile_cache_get(key)) {
    if (app) {
      ev.mode = "cached";
      ev.cache_hit = true;
      ev.bytes = static_cast<uint32_t>(cached->size());
      ev.total_ms = tiles::elapsed_ms(start);
      emit_map_debug(*app, ev);
    }
    return std::move(*cached);
  }
  // Taken before anything is read, so a tile of rows that change while it
  // is built is never stored.
  const CacheTicket ticket = state.tile_cache_ticket(key.layer_id);
  AppResult<TileBuild> built = build_sensor_tile_inner(state, key);
  if (built) (void)state.tile_cache_put(key, built->bytes, ticket);
  if (app) {
    if (built) {
      ev.mode = built->mode;
      ev.db_ms = built->db_ms;
      ev.encode_ms = built->encode_ms;
      ev.feature_count = built->feature_count;
      ev.bytes = static_cast<uint32_t>(built->bytes.size());
      ev.cell_size_deg = built->cell_size_deg;
    } else {
      ev.mode = "error";
      ev.error = built.error().message();
    }
    ev.total_ms = tiles::elapsed_ms(start);
    emit_map_debug(*app, ev);
  }
  if (!built) return Err(std::move(built.error()));
  return std::move(built->bytes);
}

AppResult<std::string> run_tile_mvt(AppHandle& app, AppState& state, LayerId layer,
                                    const std::optional<std::string>& attr, uint8_t z, uint32_t x,
                                    uint32_t y) {
  QV_ASSIGN_OR_RETURN(const TileAttr a, parse_attr(attr));
  return fetch_tile_cached(&app, state, TileKey{layer, a, z, x, y});
}

Result<std::string, std::string> fetch_tile_from_state(AppHandle& app, const TileKey& key) {
  std::shared_ptr<AppState> state = app.managed().get<AppState>();
  if (!state) return Err(std::string("internal: application state is not available"));
  AppResult<std::string> tile = fetch_tile_cached(&app, *state, key);
  if (!tile) return Err(tile.error().message());
  return std::move(*tile);
}

void serve_tile_request(const std::string& uri, AppHandle& app, const TileRequestLog& log,
                        SchemeResponder responder) {
  handle_tile_request(app, uri, log, &fetch_tile_from_state, std::move(responder));
}

// ---------------------------------------------------------------------------
// Prewarm

namespace {

// Visits the pass's tiles of the box in order; visit returns false to stop
// the whole pass.
template <class Visit>
void for_each_prewarm_tile(const Bbox& box, Visit&& visit) {
  uint64_t visited = 0;
  for (uint8_t z = kPrewarmMinZoom; z <= kPrewarmMaxZoom; ++z) {
    const tiles::TileRange r = tiles::bbox_to_tile_range(box, z);
    for (uint64_t x = r.x_min; x <= r.x_max; ++x) {
      for (uint64_t y = r.y_min; y <= r.y_max; ++y) {
        if (visited == kPrewarmMaxTiles) return;
        ++visited;
        if (!visit(z, static_cast<uint32_t>(x), static_cast<uint32_t>(y))) return;
      }
    }
  }
}

// The layer's box when it is a point layer with rows of the open project.
std::optional<Bbox> point_layer_box(AppState& state, LayerId layer) {
  auto guard = state.lock();
  if (!guard) return std::nullopt;
  ActiveProject* project = guard->get();
  if (!project) return std::nullopt;
  auto l = project->store().get_layer(layer);
  if (!l || (l->kind != LayerKind::Sensor && l->kind != LayerKind::Leaks)) return std::nullopt;
  auto box = project->store().sensor_repo().bbox_of(layer);
  if (!box) return std::nullopt;
  return *box;
}

}  // namespace

uint64_t estimate_prewarm_tiles(const Bbox& box) {
  uint64_t total = 0;
  for (uint8_t z = kPrewarmMinZoom; z <= kPrewarmMaxZoom && total < kPrewarmMaxTiles; ++z) {
    const tiles::TileRange r = tiles::bbox_to_tile_range(box, z);
    total += (uint64_t{r.x_max} - r.x_min + 1) * (uint64_t{r.y_max} - r.y_min + 1);
  }
  return std::min(total, kPrewarmMaxTiles);
}

void prewarm_layer_tiles(AppState& state, LayerId layer) {
  (void)prewarm_layer_tiles_counted(state, layer);
}

std::optional<PrewarmCount> prewarm_layer_tiles_counted(AppState& state, LayerId layer) {
  const std::optional<Bbox> box = point_layer_box(state, layer);
  if (!box) return std::nullopt;
  if (!state.point_store_get(layer)) (void)load_layer_columns(state, layer);
  const auto start = std::chrono::steady_clock::now();
  PrewarmCount count;
  for_each_prewarm_tile(*box, [&](uint8_t z, uint32_t x, uint32_t y) {
    if (fetch_tile_cached(nullptr, state, TileKey{layer, TileAttr::Value, z, x, y})) {
      ++count.built;
    } else {
      ++count.failed;
    }
    return true;
  });
  count.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
  return count;
}

void spawn_layer_prewarm(AppHandle& app, LayerId layer) {
  app.spawn_blocking([&app, layer] {
    if (std::shared_ptr<AppState> state = app.managed().get<AppState>()) {
      prewarm_layer_tiles(*state, layer);
    }
  });
}

void prewarm_project_layers(AppHandle& app, AppState& state, const std::vector<LayerId>& layers) {
  struct Entry {
    LayerId layer;
    Bbox box;
  };
  std::vector<Entry> plan;
  uint64_t total = 0;
  for (LayerId layer : layers) {
    if (std::optional<Bbox> box = point_layer_box(state, layer)) {
      plan.push_back({layer, *box});
      total += estimate_prewarm_tiles(*box);
    }
  }
  if (total == 0) return;
  JobHandle job = JobHandle::start_with_id(app, state.jobs(), std::string(kOpenPhaseJobId),
                                           std::string(kProjectOpenPrewarmLabel), total);
  uint64_t done = 0;
  bool cancelled = false;
  for (const Entry& e : plan) {
    if (!state.point_store_get(e.layer)) (void)load_layer_columns(state, e.layer);
    for_each_prewarm_tile(e.box, [&](uint8_t z, uint32_t x, uint32_t y) {
      if (job.is_cancelled()) {
        cancelled = true;
        return false;
      }
      (void)fetch_tile_cached(nullptr, state, TileKey{e.layer, TileAttr::Value, z, x, y});
      job.report(++done);
      return true;
    });
    if (cancelled) break;
  }
  if (cancelled) {
    std::move(job).cancelled();
  } else {
    std::move(job).finish();
  }
}

void spawn_prewarm_job(AppHandle& app, std::vector<LayerId> layers) {
  if (layers.empty()) return;
  app.spawn_blocking([&app, layers = std::move(layers)] {
    if (std::shared_ptr<AppState> state = app.managed().get<AppState>()) {
      prewarm_project_layers(app, *state, layers);
    }
  });
}

// ---------------------------------------------------------------------------

namespace {

// A tile as the command's reply: its bytes as a JSON array of numbers.
std::string bytes_json(const std::string& bytes) {
  std::string out = "[";
  out.reserve(bytes.size() * 4 + 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  out += ']';
  return out;
}

}  // namespace

void register_tile_commands(Dispatcher& d) {
  d.add_sync("tile_mvt", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto layer, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto attr, c.arg<std::optional<std::string>>("attr"));
    QV_ASSIGN_OR_RETURN(auto z, c.arg<uint8_t>("z"));
    QV_ASSIGN_OR_RETURN(auto x, c.arg<uint32_t>("x"));
    QV_ASSIGN_OR_RETURN(auto y, c.arg<uint32_t>("y"));
    AppResult<std::string> tile = run_tile_mvt(c.app(), *state, LayerId(layer), attr, z, x, y);
    if (!tile) return Err(Failure(tile.error()));
    return bytes_json(*tile);
  });
  d.add_sync("prewarm_sensor_layer", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto layer, c.arg<int64_t>("layerId"));
    spawn_layer_prewarm(c.app(), LayerId(layer));
    return reply_null();
  });
}

}  // namespace qv::app::commands
