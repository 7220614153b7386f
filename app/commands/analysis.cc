// The analysis frame: source guard, output name, parameter refusals and the
// output-layer write.
#include "app/commands/analysis.h"

#include "app/commands/lateral_correction.h"
#include "app/commands/leak.h"
#include "app/commands/plume_algo.h"
#include "app/commands/track_segmentation.h"
#include "app/commands/wind_estimation.h"
#include "core/numfmt.h"
#include "storage/ingest.h"
#include "storage/schema.h"
#include "storage/store.h"

namespace qv::app::commands {

AppStatus check_not_cancelled(const CancelToken* cancel) {
  if (cancel && cancel->is_cancelled()) return Err(AppError::cancelled());
  return {};
}

AppResult<Layer> require_sensor_source(storage::SqliteStore& store, LayerId id,
                                       std::string_view op) {
  QV_ASSIGN_OR_RETURN(Layer layer, store.get_layer(id));
  if (layer.kind != LayerKind::Sensor) {
    return Err(AppError::internal(fmt::format("{}: source layer {} must be a SENSOR layer (got {})",
                                              op, id.value, layer_kind_debug(layer.kind))));
  }
  return layer;
}

AppResult<std::vector<SensorPoint>> read_rows_in_idx_order(storage::SqliteStore& store,
                                                           LayerId layer) {
  QV_ASSIGN_OR_RETURN(auto indexed, store.sensor_repo().fetch_all_indexed(layer));
  std::vector<SensorPoint> rows;
  rows.reserve(indexed.size());
  for (auto& [idx, point] : indexed) rows.push_back(std::move(point));
  return rows;
}

std::string output_layer_name(const std::optional<std::string>& given, std::string default_name) {
  if (given) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const size_t first = given->find_first_not_of(kSpace);
    if (first != std::string::npos) {
      const size_t last = given->find_last_not_of(kSpace);
      return given->substr(first, last - first + 1);
    }
  }
  return default_name;
}

AppStatus require_positive(std::string_view op, std::string_view key, double value) {
  if (std::isfinite(value) && value > 0) return {};
  return Err(AppError::internal(fmt::format("{}: `{}` must be a positive finite number (got {})",
                                            op, key, display_float(value))));
}

AppStatus require_nonzero(std::string_view op, std::string_view key, uint64_t value) {
  if (value != 0) return {};
  return Err(AppError::internal(fmt::format("{}: `{}` must be at least 1 (got 0)", op, key)));
}

namespace {

// The transaction of the output layer: source-file row, rows, row count.
AppResult<uint32_t> write_rows(storage::SqliteStore& store, LayerId layer,
                               const NewLayer& new_layer, const RowPusher& push) {
  QV_ASSIGN_OR_RETURN(storage::ConnectionGuard g, store.lock());
  storage::Connection& conn = g.conn();
  QV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
  QV_ASSIGN_OR_RETURN(const uint32_t file_idx, storage::next_file_idx_in(conn, layer));
  QV_ASSIGN_OR_RETURN(const uint32_t first_idx,
                      storage::next_idx(conn, storage::data_table_for(new_layer.kind), layer));
  storage::NewSourceFile file;
  file.source_path = new_layer.algorithm_tag;
  file.display_name = new_layer.display_name;
  QV_TRY(storage::insert_source_file(conn, layer, file_idx, file, storage::now_ms()));
  QV_ASSIGN_OR_RETURN(storage::IngestSink sink,
                      storage::IngestSink::create(tx, layer, new_layer.kind, file_idx, first_idx));
  QV_TRY(push(sink));
  const uint32_t count = std::move(sink).finish().count;
  QV_TRY(storage::set_source_file_row_count(conn, layer, file_idx, count));
  QV_TRY(tx.commit());
  return count;
}

}  // namespace

AppResult<WrittenLayer> write_output_layer(AppState& state, uint64_t serial,
                                           const CancelToken* cancel, const NewLayer& new_layer,
                                           const RowPusher& push) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.same_project(serial));
  QV_TRY(check_not_cancelled(cancel));
  storage::SqliteStore& store = project->store();
  QV_ASSIGN_OR_RETURN(const LayerId id, store.create_layer(new_layer.name, new_layer.kind));
  AppResult<uint32_t> written = write_rows(store, id, new_layer, push);
  if (!written) {
    // The transaction has rolled back; the empty layer goes too, so the
    // name is free for a retry. Its own failure is secondary to the first.
    (void)store.delete_layer(id);
    return Err(std::move(written).error());
  }
  return WrittenLayer{id, new_layer.name, *written};
}

void register_analysis_commands(Dispatcher& d) {
  register_leak_command(d);
  register_plume_algo_command(d);
  register_track_segmentation_command(d);
  register_wind_estimation_command(d);
  register_lateral_correction_command(d);
}

}  // namespace qv::app::commands
