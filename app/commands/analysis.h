// The frame every analysis command shares: the job around a command body,
// the guard on the analysed layer, the output-name rule and the write of an
// output layer (one new layer, one source-file row tagged with the
// algorithm, its rows, one transaction).
//
// A body reads under the project guard (a whole layer on a snapshot, off
// it), runs its algorithm with no lock held and writes its output layer as
// a long write (app/commands/long_write.h), which takes the guard only to
// begin and to commit. Between the read and the write the project may be
// closed or another one opened, so a body keeps the serial of the project
// it read and writes only into that one. A body is callable
// without a job (the agent tool server calls them directly): the cancel
// token is optional, and when given it is tested once more after the
// algorithm, before anything is written; once the write has committed the
// run counts as done.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/progress.h"
#include "app/spine/state.h"
#include "core/model.h"
#include "core/repo.h"
#include "storage/sensor.h"

namespace qv::storage {
class Connection;
class IngestSink;
class SqliteStore;
}  // namespace qv::storage

namespace qv::app::commands {

// Cancelled when the token is given and set.
AppStatus check_not_cancelled(const CancelToken* cancel);

// The analysed layer when it is a Sensor layer; Internal "{op}: source layer
// {id} must be a SENSOR layer (got {Kind})" for any other kind (Leaks too);
// Core for an unknown id. Caller holds the project guard.
AppResult<Layer> require_sensor_source(storage::SqliteStore& store, LayerId id,
                                       std::string_view op);

// Internal "the source layer was deleted while the analysis ran; nothing
// was written" when the analysed layer is gone by the time of the write.
// Caller holds the connection inside the write's transaction: a deletion
// cannot come between the test and the commit.
AppStatus require_source_still_there(storage::Connection& conn, LayerId source);

// Every row of the layer in flight order (ascending idx), with lat, lon and
// the fields the body's algorithm reads; the other fields stay empty, so a
// body that never reads the extras does not pay for decompressing them.
// Read on a snapshot of the project taken under the guard, which this call
// then releases: the rows are those the guard's section sees, and stepping
// through a large layer holds no lock. The body's last read under the
// guard; store belongs to the guarded project.
AppResult<std::vector<SensorPoint>> read_rows_off_the_lock(ProjectGuard guard,
                                                           storage::SqliteStore& store,
                                                           LayerId layer,
                                                           const storage::PointFields& fields);

// The given name trimmed of Unicode white space when that leaves anything,
// else the default.
std::string output_layer_name(const std::optional<std::string>& given, std::string default_name);

// Refusal of a parameter an algorithm cannot compute with: Internal
// "{op}: `{key}` must be a positive finite number (got {value})".
AppStatus require_positive(std::string_view op, std::string_view key, double value);
// Internal "{op}: `{key}` must be at least 1 (got 0)" for zero.
AppStatus require_nonzero(std::string_view op, std::string_view key, uint64_t value);

// The output layer of one run.
struct NewLayer {
  std::string name;  // already resolved
  LayerKind kind = LayerKind::Sensor;
  std::string_view algorithm_tag;  // "<algorithm:…>", the source-file path
  std::string display_name;        // of the source-file row
  LayerId source;                  // the analysed layer, which must still exist
};

struct WrittenLayer {
  LayerId id;
  std::string name;
  uint32_t row_count = 0;  // rows the writer reports
};

// Pushes the run's rows, in order; the first failure stops it.
using RowPusher = std::function<AppStatus(storage::IngestSink&)>;

// How far the write of an output layer has come, told on the run's job as
// progress {rows pushed, rows to write}: the write has a total of its own
// (the job's stays), so the bar starts again for it instead of sitting
// full while millions of rows are written. Without a job it tells nothing
// (the agent tool server's runs).
class WriteProgress {
 public:
  WriteProgress() = default;
  explicit WriteProgress(JobHandle& job) : job_(&job) {}

  // The write of `rows` rows begins: reported at 0.
  void begin(uint64_t rows);
  // `pushed` rows are in; reported unless that position was reported last.
  void at(uint64_t pushed);

 private:
  JobHandle* job_ = nullptr;
  uint64_t rows_ = 0;
  std::optional<uint64_t> last_;
};

// Writes the output layer into the project read earlier (serial), as one
// long write (app/commands/long_write.h) in the turn the caller holds:
// refuses a cancelled run, then under the project guard another project
// (NoActiveProject when none is open, Internal when another one is); then,
// with the guard released, in one transaction refuses a source layer
// deleted meanwhile (Internal "the source layer was deleted while the
// analysis ran; nothing was written"), creates the layer (Core "layer name
// conflict …" when the name is taken), inserts the source-file row, pushes
// the rows and stores their count; a run cancelled meanwhile commits
// nothing; the guard again for the commit. The layer and its rows appear
// together or not at all, even when the process dies part-way; the first
// error is returned. expected_rows, when known, is the number of rows the
// pusher will push.
AppResult<WrittenLayer> write_output_layer(AppState& state, const LongWriteTurn& turn,
                                           uint64_t serial, const CancelToken* cancel,
                                           const NewLayer& new_layer, const RowPusher& push,
                                           size_t expected_rows = 0);
// The same in a turn of its own, waited for here.
AppResult<WrittenLayer> write_output_layer(AppState& state, uint64_t serial,
                                           const CancelToken* cancel, const NewLayer& new_layer,
                                           const RowPusher& push);

// A run that failed while the user cancelled it was cancelled: a refusal
// the algorithm met on the way ("no rows exceed …", no wind estimate) is not
// what the user asked about. A committed success stays a success.
template <class R>
void prefer_cancel(const JobHandle& job, AppResult<R>& result) {
  if (!result && job.is_cancelled()) result = Err(AppError::cancelled());
}

// Ends the job by a body's outcome: done on success, "cancelled" on
// Cancelled, the error's display text otherwise.
template <class R>
void close_job(JobHandle&& job, const AppResult<R>& result) {
  if (result) {
    std::move(job).finish();
  } else if (result.error().kind() == AppError::Kind::Cancelled) {
    std::move(job).cancelled();
  } else {
    std::move(job).fail(result.error().message());
  }
}

// The job around a body: opens the job (label, total), runs the body (which
// reads the cancel token and may report progress on the job) unless
// the job is already cancelled, and closes the job by the body's outcome:
// done on success, "cancelled" on Cancelled or on a failure met while the
// job was cancelled, the error's text otherwise.
template <class R>
AppResult<R> algorithm_job_closure(AppHandle& app, AppState& state, std::string label,
                                   std::optional<uint64_t> total,
                                   const std::function<AppResult<R>(JobHandle&)>& body) {
  JobHandle job = JobHandle::start(app, state.jobs(), std::move(label), total);
  AppResult<R> result = job.is_cancelled() ? AppResult<R>(Err(AppError::cancelled())) : body(job);
  prefer_cancel(job, result);
  close_job(std::move(job), result);
  return result;
}

// The asynchronous step of an analysis command: the job closure on the
// blocking pool, its result as the answer.
template <class R>
AsyncStep analysis_job_step(CommandCall& c, std::shared_ptr<AppState> state, std::string label,
                            std::optional<uint64_t> total,
                            std::function<AppResult<R>(AppState&, JobHandle&)> body) {
  AppHandle* app = &c.app();
  return AsyncStep::blocking([app, state = std::move(state), label = std::move(label), total,
                              body = std::move(body)]() -> Outcome {
    const std::function<AppResult<R>(JobHandle&)> bound = [&](JobHandle& job) {
      return body(*state, job);
    };
    return reply(algorithm_job_closure<R>(*app, *state, label, total, bound));
  });
}

// Registers algo_leak_detection, algo_plume_q, algo_track_segmentation,
// algo_wind_estimation and algo_lateral_correction.
void register_analysis_commands(Dispatcher& d);

}  // namespace qv::app::commands
