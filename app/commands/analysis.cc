// The analysis frame: source guard, output name, parameter refusals and the
// output-layer write.
#include "app/commands/analysis.h"

#include "app/commands/lateral_correction.h"
#include "app/commands/leak.h"
#include "app/commands/long_write.h"
#include "app/commands/plume_algo.h"
#include "app/commands/track_segmentation.h"
#include "app/commands/wind_estimation.h"
#include "core/numfmt.h"
#include "formats/utf8.h"
#include "storage/ingest.h"
#include "storage/schema.h"
#include "storage/snapshot.h"
#include "storage/store.h"

namespace qv::app::commands {

// The steps an analysis body calls around its algorithm: check the source layer, read its rows
// from a snapshot, check parameters, then write the result as a new layer. The serial taken at the
// read ties the write to the same project, since no lock is held in between. A failure comes back
// as an error value, and the QV_ macros end the calling function at the first one. The write takes
// its rows from the caller's pusher and looks at the cancel token both before it begins and just
// before it commits.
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

AppStatus require_source_still_there(storage::Connection& conn, LayerId source) {
  QV_ASSIGN_OR_RETURN(const bool exists, storage::layer_exists(conn, source));
  if (exists) return {};
  return Err(AppError::internal(
      "the source layer was deleted while the analysis ran; nothing was written"));
}

AppResult<std::vector<SensorPoint>> read_rows_off_the_lock(ProjectGuard guard,
                                                           storage::SqliteStore& store,
                                                           LayerId layer,
                                                           const storage::PointFields& fields) {
  // The snapshot is taken while the guard is still held; with the two steps swapped, another
  // command could change or close the project before the rows were pinned.
  QV_ASSIGN_OR_RETURN(storage::Snapshot snapshot, storage::Snapshot::take(store));
  { const ProjectGuard released = std::move(guard); }
  // Reads go through the snapshot's own connection. From here on store may no longer be touched,
  // because the guard that protected it is gone.
  QV_ASSIGN_OR_RETURN(auto rows, storage::read_points_in_idx_order(snapshot.conn(), layer, fields));
  return rows;
}

std::string output_layer_name(const std::optional<std::string>& given, std::string default_name) {
  if (given) {
    // " Run 2 " gives "Run 2", while a name of blanks alone trims to nothing and falls through to
    // the default. The view points into given, so it is copied on return.
    const std::string_view trimmed = formats::trim_white_space(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return default_name;
}

AppStatus require_positive(std::string_view op, std::string_view key, double value) {
  // The finite test is needed for infinity, which would pass value > 0. NaN, zero and negative
  // values are refused as well.
  if (std::isfinite(value) && value > 0) return {};
  return Err(AppError::internal(fmt::format("{}: `{}` must be a positive finite number (got {})",
                                            op, key, display_float(value))));
}

AppStatus require_nonzero(std::string_view op, std::string_view key, uint64_t value) {
  if (value != 0) return {};
  return Err(AppError::internal(fmt::format("{}: `{}` must be at least 1 (got 0)", op, key)));
}

void WriteProgress::begin(uint64_t rows) {
  rows_ = rows;
  // Forgets the position of an earlier write. If that one had ended at 0 rows, at(0) would
  // otherwise be taken for a repeat and the new total would not be reported.
  last_.reset();
  at(0);
}

void WriteProgress::at(uint64_t pushed) {
  // An empty last_ equals no number, so the first position after begin() always gets through.
  if (!job_ || last_ == pushed) return;
  last_ = pushed;
  job_->report(pushed, rows_);
}

AppResult<WrittenLayer> write_output_layer(AppState& state, const LongWriteTurn& turn,
                                           uint64_t serial, const CancelToken* cancel,
                                           const NewLayer& new_layer, const RowPusher& push,
                                           size_t expected_rows) {
  QV_TRY(check_not_cancelled(cancel));
  QV_ASSIGN_OR_RETURN(LongWrite write, LongWrite::begin_in(state, turn, serial));
  // The layer is created inside the transaction: a crash never leaves an
  // empty layer whose name blocks a rerun.
  storage::Connection& conn = write.conn();
  // Tested before the first insert, on the connection that carries the whole transaction.
  QV_TRY(require_source_still_there(conn, new_layer.source));
  QV_ASSIGN_OR_RETURN(const LayerId layer,
                      storage::insert_layer(conn, new_layer.name, new_layer.kind));
  QV_ASSIGN_OR_RETURN(const uint32_t file_idx, storage::next_file_idx_in(conn, layer));
  QV_ASSIGN_OR_RETURN(const uint32_t first_idx,
                      storage::next_idx(conn, storage::data_table_for(new_layer.kind), layer));
  storage::NewSourceFile file;
  file.source_path = new_layer.algorithm_tag;
  file.display_name = new_layer.display_name;
  QV_TRY(storage::insert_source_file(conn, layer, file_idx, file, storage::now_ms()));
  // The output layer is new: it has no point-store entry to feed.
  storage::SinkOptions options;
  options.index_order = storage::IndexOrder::Spatial;
  options.keep_columns = false;
  // A hint for the sink; the row count returned comes from finish(), not from here.
  options.expected_rows = expected_rows;
  QV_ASSIGN_OR_RETURN(
      storage::IngestSink sink,
      storage::IngestSink::create(write.tx(), layer, new_layer.kind, file_idx, first_idx, options));
  // A pusher's error returns from here, ahead of finish() and commit(), so the layer and
  // source-file rows inserted above are not committed.
  QV_TRY(push(sink));
  QV_ASSIGN_OR_RETURN(const storage::IngestSink::Finished finished, std::move(sink).finish());
  const uint32_t count = finished.count;
  // The last point at which a cancel takes effect; after the commit below the run reports success.
  QV_TRY(check_not_cancelled(cancel));
  { QV_ASSIGN_OR_RETURN(const LongWrite::Committed done, write.commit(state)); }
  return WrittenLayer{layer, new_layer.name, count};
}

AppResult<WrittenLayer> write_output_layer(AppState& state, uint64_t serial,
                                           const CancelToken* cancel, const NewLayer& new_layer,
                                           const RowPusher& push) {
  // The turn is a local, so it is held until the nested write has returned. That call leaves
  // expected_rows at its default of 0.
  QV_ASSIGN_OR_RETURN(const LongWriteTurn turn, state.long_write_turn(cancel));
  return write_output_layer(state, turn, serial, cancel, new_layer, push);
}

void register_analysis_commands(Dispatcher& d) {
  register_leak_command(d);
  register_plume_algo_command(d);
  register_track_segmentation_command(d);
  register_wind_estimation_command(d);
  register_lateral_correction_command(d);
}

}  // namespace qv::app::commands
