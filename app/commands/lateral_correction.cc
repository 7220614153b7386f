// algo_lateral_correction: reads, lateral_correction::run_with_summary, the
// corrected Sensor layer.
#include "app/commands/lateral_correction.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "algorithms/lateral_correction.h"
#include "app/commands/analysis.h"
#include "app/commands/extras_stream.h"
#include "app/spine/json.h"
#include "storage/ingest.h"
#include "storage/snapshot.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {
// Goes to require_sensor_source along with the layer id, while the texts of the errors raised here
// spell the same words out by hand.
constexpr std::string_view kOp = "lateral correction";
constexpr std::string_view kTag = "<algorithm:lateral_correction>";

// Every field the corrected rows carry but the extras, which are copied as
// stored when the rows are written.
constexpr storage::PointFields kLateralFields{true, true, true, true, true,
                                              true, true, true, false};

// Filled by read_lateral_inputs and emptied in stages by the run: rows are released once
// corrected, and extras is moved into the stream that writes them.
struct LateralReads {
  uint64_t serial = 0;
  std::string source_name;
  std::vector<SensorPoint> rows;  // without extras
  // The same state of the project, for the extras.
  std::optional<storage::Snapshot> extras;
};

// In the long-write turn, so that the source rows stay as read until the
// output is written.
AppResult<LateralReads> read_lateral_inputs(AppState& state, LayerId source) {
  // The guard is held from here until it is moved into the row read, so the serial, the layer
  // check and the snapshot all come from one state of the project.
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  storage::SqliteStore& store = project->store();
  LateralReads r;
  // Handed to write_output_layer later, which ties the write to the project the rows were read
  // from.
  r.serial = project->serial();
  QV_ASSIGN_OR_RETURN(const Layer layer, require_sensor_source(store, source, kOp));
  r.source_name = layer.name;
  // Must come before the row read: that call takes the guard away, and a snapshot taken after it
  // could show a different state than the one checked here.
  QV_ASSIGN_OR_RETURN(storage::Snapshot extras, storage::Snapshot::take(store));
  r.extras.emplace(std::move(extras));
  QV_ASSIGN_OR_RETURN(r.rows,
                      read_rows_off_the_lock(std::move(guard), store, source, kLateralFields));
  return r;
}

}  // namespace

void LateralCorrectionResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("outputLayerId", output_layer_id.value).field("outputLayerName", output_layer_name);
  o.field("rowCount", row_count).field("skippedCount", skipped_count);
  o.field("meanOffsetM", mean_offset_m).field("maxOffsetM", max_offset_m);
  o.field("meanBearingDeg", mean_bearing_deg);
  o.close();
}

AppStatus push_corrected_rows(storage::IngestSink& sink, std::span<const SensorPoint> rows,
                              std::span<const size_t> source_rows, ExtrasStream& extras,
                              const CancelToken* cancel, WriteProgress* progress) {
  // The two lists run in parallel, and the shorter one sets the count: 5 rows with 4 positions
  // push 4 rows.
  const size_t n = std::min(rows.size(), source_rows.size());
  size_t at = 0;  // the source row the stream gives next
  for (size_t i = 0; i < n; ++i) {
    // Row 0 also passes this test, so a token set before the first push stops the write with
    // nothing pushed.
    if (i % ExtrasStream::kBatchRows == 0) {
      QV_TRY(check_not_cancelled(cancel));
      if (progress) progress->at(i);
    }
    // The stream only moves forward, so source_rows must rise strictly. With {0, 2, 5}, extras 0
    // is taken, 1 is skipped, 2 is taken, 3 and 4 are skipped and 5 is taken. A position that
    // repeats or goes back would skip nothing and pair the row with the extras of a later one.
    for (; at < source_rows[i]; ++at) QV_TRY(extras.next());
    QV_ASSIGN_OR_RETURN(const auto stored, extras.next());
    ++at;
    QV_TRY(sink.push_sensor_compressed(rows[i], stored));
  }
  // The loop reports at batch starts only, so the full count is told here.
  if (progress) progress->at(n);
  return {};
}

AppResult<LateralCorrectionResult> run_lateral_correction_impl(AppState& state,
                                                               const LateralCorrectionArgs& args,
                                                               const CancelToken* cancel,
                                                               WriteProgress progress) {
  // Held until the function returns, which keeps the read, the correction and the write in a
  // single turn.
  QV_ASSIGN_OR_RETURN(const LongWriteTurn turn, state.long_write_turn(cancel));
  QV_ASSIGN_OR_RETURN(LateralReads r, read_lateral_inputs(state, args.source_layer_id));
  const size_t n = r.rows.size();
  // Tested before the correction, so that an empty source is told apart from a source whose rows
  // were all dropped.
  if (n == 0) {
    return Err(AppError::internal(
        fmt::format("lateral correction: source layer \"{}\" has no rows", r.source_name)));
  }
  auto corrected = algo::lateral_correction::run_with_summary(r.rows, args.skip_invalid);
  // Assigning a new vector gives the memory back, which clear() would not do. The count n was
  // taken earlier because rows.size() is 0 from here on.
  r.rows = std::vector<SensorPoint>();  // the corrected rows are a copy
  if (!corrected) {
    return Err(AppError::internal(
        fmt::format("lateral correction: \"{}\": {}", r.source_name, corrected.error().message())));
  }
  const size_t k = corrected->rows.size();
  if (k == 0) {
    return Err(AppError::internal(fmt::format(
        "lateral correction: \"{}\": all {} row(s) were dropped — every row was missing "
        "pitch/roll/heading/altitude or had altitude ≤ 0. Nothing to write.",
        r.source_name, n)));
  }

  NewLayer new_layer;
  // The second argument is the fallback: a source named "survey" gives "survey_corrected".
  new_layer.name = output_layer_name(args.output_layer_name, r.source_name + "_corrected");
  new_layer.kind = LayerKind::Sensor;
  new_layer.algorithm_tag = kTag;
  new_layer.display_name = fmt::format("lateral-correction ({} rows)", k);
  new_layer.source = args.source_layer_id;
  QV_ASSIGN_OR_RETURN(const WrittenLayer written,
                      write_output_layer(
                          state, turn, r.serial, cancel, new_layer,
                          [&](storage::IngestSink& sink) {
                            // Made and ended with the rows: its snapshot must not keep the
                            // log from being given back once the write has committed.
                            ExtrasStream extras(std::move(*r.extras), args.source_layer_id,
                                                ExtrasStream::Order::Idx);
                            // The stream above has moved the snapshot out of r, so this callback
                            // can do its work only once.
                            progress.begin(k);
                            return push_corrected_rows(sink, corrected->rows,
                                                       corrected->source_rows, extras, cancel,
                                                       &progress);
                          },
                          k));
  LateralCorrectionResult result;
  result.output_layer_id = written.id;
  result.output_layer_name = written.name;
  result.row_count = written.row_count;
  // With 1000 rows read and 940 corrected, 60 are reported as skipped.
  result.skipped_count = static_cast<uint32_t>(n - k);
  result.mean_offset_m = corrected->summary.mean_offset_m;
  result.max_offset_m = corrected->summary.max_offset_m;
  result.mean_bearing_deg = corrected->summary.mean_bearing_deg;
  return result;
}

void register_lateral_correction_command(Dispatcher& d) {
  d.add_async("algo_lateral_correction", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    LateralCorrectionArgs args;
    QV_ASSIGN_OR_RETURN(const int64_t source, c.arg<int64_t>("sourceLayerId"));
    QV_ASSIGN_OR_RETURN(args.output_layer_name,
                        c.arg<std::optional<std::string>>("outputLayerName"));
    QV_ASSIGN_OR_RETURN(args.skip_invalid, c.arg<bool>("skipInvalid"));
    args.source_layer_id = LayerId(source);
    // args is captured by value because it is a local of this handler, while the job has its own
    // run.
    return analysis_job_step<LateralCorrectionResult>(
        c, std::move(state), "Running lateral correction…", 3, [args](AppState& s, JobHandle& job) {
          return run_lateral_correction_impl(s, args, &job.token(), WriteProgress(job));
        });
  });
}

}  // namespace qv::app::commands
