// Layer data queries, layer deletion and file moves.
#include "app/commands/layer_data.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "app/commands/layers.h"
#include "app/commands/long_write.h"
#include "app/commands/project.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "core/numfmt.h"
#include "storage/store.h"
#include "tiles/geojson.h"

namespace qv::app::commands {

namespace {

// The first occurrence of each index, in list order.
std::vector<uint32_t> unique_in_order(std::vector<uint32_t> idxs) {
  // For {3, 1, 3, 2, 1} the result is {3, 1, 2}: insert() reports false for an index already in
  // the set, and that entry is erased.
  std::unordered_set<uint32_t> seen;
  std::erase_if(idxs, [&seen](uint32_t i) { return !seen.insert(i).second; });
  return idxs;
}

// The layer's columns from the point store, loading them once when the
// layer is not there; a failed load gives none.
std::shared_ptr<const SensorColumns> columns_of(AppState& state, LayerId id) {
  // Handing out a shared pointer keeps the columns alive for the caller even if the point store
  // drops its entry meanwhile.
  if (auto cols = state.point_store_get(id)) return cols;
  (void)load_layer_columns(state, id);
  // Asked again instead of looking at the load's result, which is discarded: after a failed load
  // this lookup simply finds nothing, and the callers answer with an empty reply.
  return state.point_store_get(id);
}

// Reloads a layer whose rows a committed change replaced. The change
// stands either way, so a failure is logged and dropped.
void reload_after_change(AppState& state, LayerId id, std::string_view command) {
  // Returns nothing on purpose, so a caller cannot turn a failed reload into a failed command
  // after its change has been committed.
  if (auto loaded = load_layer_columns(state, id); !loaded) {
    log_warn("layers", "{}: reloading layer {} failed after the change was stored: {}", command,
             id.value, loaded.error().message());
  }
}

// Checks a point layer under the guard, then releases it.
AppStatus check_point_layer(AppState& state, LayerId id, std::string_view op) {
  // The guard is a local and goes with the return, so the callers load and scan the columns
  // without holding it. The layer may therefore change between this check and their work.
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  QV_TRY(require_point_layer(project->store(), id, op));
  return {};
}

}  // namespace

void ValueRange::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("min", min).field("max", max);
  o.close();
}

void TsRange::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("minTsMs", min_ts_ms).field("maxTsMs", max_ts_ms);
  o.close();
}

void MoveFilesReply::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("filesMoved", files_moved).field("rowsMoved", rows_moved);
  o.close();
}

AppResult<std::optional<ValueRange>> layer_value_quantiles(
    AppState& state, LayerId id, const std::optional<std::vector<double>>& quantiles,
    const std::optional<std::string>& attr) {
  // Parsed before the guard is taken, so an unknown attribute is refused without waiting for the
  // project.
  QV_ASSIGN_OR_RETURN(const TileAttr tile_attr, parse_attr(attr));
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  storage::SqliteStore& store = project->store();
  QV_ASSIGN_OR_RETURN(auto layer, store.get_layer(id));
  // Comes before the fractions are looked at: a layer of another kind answers null even when the
  // given quantiles are invalid.
  if (!is_point_layer(layer.kind)) return std::optional<ValueRange>();

  double lo = 0;
  double hi = 0;
  // The project's own fractions are passed on as configured; the range check below applies only to
  // fractions given by the caller.
  if (!quantiles) {
    QV_ASSIGN_OR_RETURN(auto config, load_project_config(store));
    lo = config.sensor_display.palette_min_quantile;
    hi = config.sensor_display.palette_max_quantile;
  } else {
    if (quantiles->size() != 2) {
      return Err(AppError::internal("quantiles must be exactly two values"));
    }
    lo = (*quantiles)[0];
    hi = (*quantiles)[1];
    // Written as the negation of what must hold, so NaN is refused too: every comparison with NaN
    // is false. {0.02, 0.98} passes, while {0.5, 0.5} and {0.9, 0.1} do not.
    if (!(lo >= 0 && lo <= 1 && hi >= 0 && hi <= 1 && lo < hi)) {
      return Err(
          AppError::internal(fmt::format("quantiles must satisfy 0 <= lo < hi <= 1 (got {}, {})",
                                         display_float(lo), display_float(hi))));
    }
  }
  QV_ASSIGN_OR_RETURN(auto values, store.sensor_repo().value_quantiles(id, tile_attr, {lo, hi}));
  // Either quantile may be missing, and a window needs both, so one missing end makes the whole
  // reply null.
  if (values.size() != 2 || !values[0] || !values[1]) return std::optional<ValueRange>();
  const double min = *values[0];
  const double second = *values[1];
  // Values 4 and 9 give [4, 9], while 4 and 4 give [4, 5], so the window keeps a width for a layer
  // whose values are all equal.
  return std::optional<ValueRange>(ValueRange{min, second > min ? second : second + 1});
}

AppResult<std::optional<TsRange>> sensor_ts_range(AppState& state, LayerId id) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  // Unlike layer_value_quantiles, which answers null, this refuses a layer that is not a point
  // layer with an error. Null is left to mean that no timestamp was found.
  QV_TRY(require_point_layer(project->store(), id, "sensor_ts_range"));
  QV_ASSIGN_OR_RETURN(auto range, project->store().sensor_ts_range_ms(id));
  if (!range) return std::optional<TsRange>();
  return std::optional<TsRange>(TsRange{range->first, range->second});
}

AppResult<std::optional<ValueRange>> sensor_alt_baseline(AppState& state, LayerId id) {
  QV_TRY(check_point_layer(state, id, "sensor_alt_baseline"));
  const auto cols = columns_of(state, id);
  // A load that failed and a layer that vanished after the check both end here, and both read as
  // no range.
  if (!cols) return std::optional<ValueRange>();
  std::optional<ValueRange> range;
  for (const float a : cols->altitude) {
    // A NaN taken as the first value would stay: std::min and std::max return their first argument
    // when the comparison is false, as it is with NaN.
    if (!std::isfinite(a)) continue;
    const double v = a;
    // The first finite altitude sets both ends. A layer with one altitude, say 120.5, gives
    // {120.5, 120.5}; the ends are not widened as in layer_value_quantiles.
    if (!range) {
      range = ValueRange{v, v};
    } else {
      range->min = std::min(range->min, v);
      range->max = std::max(range->max, v);
    }
  }
  return range;
}

AppResult<std::string> layer_sensor_points_geojson(AppState& state, LayerId id,
                                                   const std::optional<std::string>& attr) {
  QV_ASSIGN_OR_RETURN(const TileAttr tile_attr, parse_attr(attr));
  QV_TRY(check_point_layer(state, id, "layer_sensor_points_geojson"));
  const auto cols = columns_of(state, id);
  // Failing to load is answered with an empty collection and no error, so the caller cannot tell
  // it from a layer without points.
  if (!cols) return std::string(tiles::kEmptyFeatureCollection);
  return tiles::sensor_points_geojson(*cols, tile_attr);
}

AppResult<std::string> layer_wind_geojson(AppState& state, LayerId id) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  // Reads from the database and not from the point store, so the guard stays held until the text
  // has been built.
  QV_TRY(require_layer_kind(project->store(), id, LayerKind::Wind, "layer_wind_geojson"));
  QV_ASSIGN_OR_RETURN(auto samples, project->store().wind_repo().fetch_all(id));
  return tiles::wind_geojson(samples);
}

// ---------------------------------------------------------------------------

// Deletions and moves run on the blocking pool as long writes: a million
// rows and their spatial-index entries take seconds to remove, which must
// not keep the project from the window's commands. Each waits for the
// long-write turn (a layer being written is deleted once its write has
// ended) and holds the project guard only to begin and to commit.
namespace {

AppResult<LongWrite> begin_long_write(AppState& state, const LongWriteTurn& turn) {
  // The guard ends with this function, which leaves the row changes that follow to run under the
  // turn alone; commit is given the state instead of a guard.
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  return LongWrite::begin(turn, guard);
}

// An empty list writes nothing; it still needs an open project.
AppStatus require_open_project(AppState& state) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  // Only the error matters here: with no project open it is passed on, otherwise the pointer is
  // dropped.
  QV_TRY(guard.project());
  return {};
}

}  // namespace

AppStatus layer_delete(AppState& state, LayerId id) {
  // The order is the same in all three changes: take the turn, begin, change the rows, commit. An
  // error at any step returns before the commit is reached.
  QV_ASSIGN_OR_RETURN(const LongWriteTurn turn, state.long_write_turn());
  QV_ASSIGN_OR_RETURN(LongWrite write, begin_long_write(state, turn));
  QV_TRY(storage::delete_layer_in(write.conn(), id));
  // The mark drops the layer's tiles and point-store entry, and any built
  // from the old rows that is still on its way to the caches.
  const LayerId changed[] = {id};
  QV_TRY(write.commit(state, changed));
  return {};
}

AppResult<uint64_t> layer_delete_files(AppState& state, LayerId id,
                                       std::vector<uint32_t> file_idxs) {
  // Done before the emptiness test and before the storage call, so that call sees each index once.
  file_idxs = unique_in_order(std::move(file_idxs));
  // Returning here also spares an empty request the wait for the long-write turn, which another
  // write may be holding.
  if (file_idxs.empty()) {
    QV_TRY(require_open_project(state));
    return uint64_t{0};  // nothing was touched
  }
  QV_ASSIGN_OR_RETURN(const LongWriteTurn turn, state.long_write_turn());
  QV_ASSIGN_OR_RETURN(LongWrite write, begin_long_write(state, turn));
  QV_ASSIGN_OR_RETURN(const uint64_t removed,
                      storage::delete_files_in(write.conn(), id, file_idxs));
  const LayerId changed[] = {id};
  // The commit has to come before the reload: it drops the layer's point-store entry, so columns
  // loaded earlier would be thrown away again.
  QV_TRY(write.commit(state, changed));
  // The rows are gone whatever the reload does: the stale entry was dropped
  // with the change, so a failed reload only leaves the layer to load later.
  reload_after_change(state, id, "layer_delete_files");
  return removed;
}

AppResult<MoveFilesReply> layer_move_files(AppState& state, LayerId src, LayerId dst,
                                           std::vector<uint32_t> file_idxs) {
  file_idxs = unique_in_order(std::move(file_idxs));
  if (file_idxs.empty()) {
    QV_TRY(require_open_project(state));
    return MoveFilesReply{};
  }
  QV_ASSIGN_OR_RETURN(const LongWriteTurn turn, state.long_write_turn());
  QV_ASSIGN_OR_RETURN(LongWrite write, begin_long_write(state, turn));
  // Both directions of the move happen inside one write, so the commit below publishes the rows
  // leaving src and joining dst together.
  QV_ASSIGN_OR_RETURN(const auto r, storage::move_files_in(write.conn(), src, dst, file_idxs));
  const MoveFilesReply moved{r.files_moved, r.rows_moved};
  // Both layers are marked, since one loses rows and the other gains them. Leaving one out would
  // keep its old tiles and points in the caches.
  const LayerId changed[] = {src, dst};
  QV_TRY(write.commit(state, changed));
  // The two reloads do not depend on each other: a failure for src is logged, and dst is still
  // reloaded.
  reload_after_change(state, src, "layer_move_files");
  reload_after_change(state, dst, "layer_move_files");
  return moved;
}

// ---------------------------------------------------------------------------

void register_layer_data_commands(Dispatcher& d) {
  // The queries are registered as sync commands, and the three that change rows as async ones that
  // run on the blocking pool. In each handler, the first argument that fails to decode ends the
  // command before any project work.
  d.add_sync("layer_value_quantiles", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto quantiles, c.arg<std::optional<std::vector<double>>>("quantiles"));
    QV_ASSIGN_OR_RETURN(auto attr, c.arg<std::optional<std::string>>("attr"));
    return reply(layer_value_quantiles(*state, LayerId(id), quantiles, attr));
  });
  d.add_sync("sensor_ts_range", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(sensor_ts_range(*state, LayerId(id)));
  });
  d.add_sync("sensor_alt_baseline", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(sensor_alt_baseline(*state, LayerId(id)));
  });
  d.add_sync("layer_sensor_points_geojson", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto attr, c.arg<std::optional<std::string>>("attr"));
    return reply(layer_sensor_points_geojson(*state, LayerId(id), attr));
  });
  d.add_sync("layer_wind_geojson", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(layer_wind_geojson(*state, LayerId(id)));
  });

  d.add_async("layer_delete", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    // The lambda copies the state handle and the id, because it runs apart from the handler whose
    // locals they are.
    return AsyncStep::blocking(
        [state, id]() -> Outcome { return reply(layer_delete(*state, LayerId(id))); });
  });
  d.add_async("layer_delete_files", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto idxs, c.arg<std::vector<uint32_t>>("fileIdxs"));
    // mutable is needed to move the list out of the capture. The step is therefore good for one
    // run: a second would start from a moved-from list.
    return AsyncStep::blocking([state, id, idxs = std::move(idxs)]() mutable -> Outcome {
      return reply(layer_delete_files(*state, LayerId(id), std::move(idxs)));
    });
  });
  d.add_async("layer_move_files", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t src, c.arg<int64_t>("srcLayerId"));
    QV_ASSIGN_OR_RETURN(int64_t dst, c.arg<int64_t>("dstLayerId"));
    QV_ASSIGN_OR_RETURN(auto idxs, c.arg<std::vector<uint32_t>>("fileIdxs"));
    return AsyncStep::blocking([state, src, dst, idxs = std::move(idxs)]() mutable -> Outcome {
      // Both ids have the same type, so swapping them would compile and move the files the wrong
      // way.
      return reply(layer_move_files(*state, LayerId(src), LayerId(dst), std::move(idxs)));
    });
  });
}

}  // namespace qv::app::commands
