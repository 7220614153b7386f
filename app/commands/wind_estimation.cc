// algo_wind_estimation and the wind summary, over the wind solver of
// algorithms/wind.
#include "app/commands/wind_estimation.h"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "algorithms/wind.h"
#include "app/commands/analysis.h"
#include "app/commands/project.h"
#include "app/commands/records.h"
#include "app/spine/json.h"
#include "core/longitude.h"
#include "core/numfmt.h"
#include "core/saturate.h"
#include "storage/ingest.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {
// Fewer windows than this make a rose that says nothing about the wind.
constexpr size_t kMinSummaryWindows = 4;
constexpr uint32_t kRoseSectors = 8;
constexpr std::array<double, 3> kRoseSpeedEdgesMs = {2.0, 4.0, 6.0};
}  // namespace

namespace {

constexpr std::string_view kOp = "wind estimation";
// Stored as the algorithm tag of the output layer, so a changed text would give new layers a
// different tag from those already saved in projects.
constexpr std::string_view kTag = "<algorithm:wind_estimation>";
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
// A window shorter than this is not tried.
constexpr double kMinWindowS = 30.0;
// Counts the first window as well, so at most three halvings follow it: 600 s is tried as 600,
// 300, 150 and 75.
constexpr size_t kMaxAttempts = 4;

// Copies the settings but only borrows the rows: in.points is a span, so the caller's rows must
// outlive the solver run that takes this input.
algo::wind::WindSolverInput solver_input(std::span<const SensorPoint> rows,
                                         const WindSolverConfig& config) {
  algo::wind::WindSolverInput in;
  in.points = rows;
  in.window_length_s = config.window_length_s;
  in.window_step_s = config.window_step_s;
  in.heading_diversity_gate = config.heading_diversity_gate;
  in.min_altitude_m = config.min_altitude_m;
  in.min_ground_speed_ms = config.min_ground_speed_ms;
  in.min_tilt_deg = config.min_tilt_deg;
  in.wind_speed_correction = config.wind_speed_correction;
  return in;
}

// Checks the merged configuration, so a bad value stored in the project is refused just as a bad
// override is. The step is tested first and is the one reported when both are wrong. The window
// length is tested too, because wind_summary solves with it even though the attempts replace it.
AppStatus check_wind_parameters(const WindSolverConfig& c) {
  QV_TRY(require_positive(kOp, "windowStepS", c.window_step_s));
  return require_positive(kOp, "window_length_s", c.window_length_s);
}

// All that a run needs from the project, gathered once so that solving works on its own copy. The
// serial is kept to tell the later write which project these rows came from.
struct WindReads {
  uint64_t serial = 0;
  std::string source_name;
  std::vector<SensorPoint> rows;
  WindSolverConfig config;  // effective
};

// The serial, the source check and the configuration are all taken while the guard is held,
// because the row read takes the guard over by move. Anything more that needs the lock has to be
// read before that last step.
AppResult<WindReads> read_wind_inputs(AppState& state, const WindEstimationArgs& args) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  storage::SqliteStore& store = project->store();
  WindReads r;
  r.serial = project->serial();
  QV_ASSIGN_OR_RETURN(const Layer layer, require_sensor_source(store, args.source_layer_id, kOp));
  r.source_name = layer.name;
  QV_ASSIGN_OR_RETURN(const AppConfig config, load_project_config(store));
  r.config = merge_wind_overrides(config.wind_solver, args.overrides);
  QV_ASSIGN_OR_RETURN(r.rows, read_rows_off_the_lock(std::move(guard), store, args.source_layer_id,
                                                     kWindEstimationFields));
  return r;
}

// The written sample's place and time: the centroid of the rows with a
// finite position (0, 0 without one) and the midpoint of their time span.
// Longitudes are averaged unwrapped, so a flight across the antimeridian
// has its centroid on it rather than on the far side of the globe.
WindSample sample_frame(std::span<const SensorPoint> rows) {
  WindSample s;
  double sum_lat = 0;
  double sum_lon = 0;
  LonUnwrap unwrap;
  uint64_t n = 0;
  std::optional<int64_t> t_min;
  std::optional<int64_t> t_max;
  for (const SensorPoint& p : rows) {
    if (std::isfinite(p.lat) && std::isfinite(p.lon)) {
      sum_lat += p.lat;
      // The unwrapper carries state from row to row, so it has to see the longitudes in row order
      // and only finite ones. With 179 followed by -179 the sum is 179 + 181 and the mean 180,
      // where the raw values would average to 0.
      sum_lon += unwrap(p.lon);
      ++n;
    }
    if (p.ts_ms) {
      t_min = t_min ? std::min(*t_min, *p.ts_ms) : *p.ts_ms;
      t_max = t_max ? std::max(*t_max, *p.ts_ms) : *p.ts_ms;
    }
  }
  if (n > 0) {
    s.lat = sum_lat / static_cast<double>(n);
    s.lon = wrap_lon(sum_lon / static_cast<double>(n));
  }
  // Both bounds are set by the same rows, so testing one is enough. Adding half the difference
  // avoids summing two large timestamps; 1000 and 2001 give 1000 + 500 = 1500. Without timestamps
  // ts_ms keeps its default.
  if (t_min) s.ts_ms = *t_min + (*t_max - *t_min) / 2;
  return s;
}

std::string windows_text(const std::vector<double>& windows) {
  std::string out;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (i) out += ", ";
    // Halved windows can be fractional and are shown in whole seconds: a 137 s start gives 68.5
    // and then 34.25, which reads as 34s.
    out += fmt::format("{}s", saturating_round<int64_t>(windows[i]));
  }
  return out;
}

// Why no attempt gave an estimate. The heading-diversity gate has its own
// text; any other refusal names its cause, so the advice fits the flight.
std::string no_estimate_text(const WindReads& r, const std::vector<double>& tried,
                             const algo::wind::WindowTally& tally, size_t usable) {
  const std::string head = fmt::format(
      "Wind estimation produced no estimates for layer \"{}\" after {} attempt(s) (windows "
      "tried: {}).",
      r.source_name, tried.size(), windows_text(tried));
  const double gate = r.config.heading_diversity_gate;
  // The test for at least one window matters: with none, 0 == 0 would blame the gate for a flight
  // that was too short to form a window.
  if (tally.windows > 0 && tally.low_diversity == tally.windows) {
    return fmt::format(
        "{} Every window failed the heading-diversity gate ({:.2f}) — the flight path is too "
        "unidirectional within these windows. Try lowering `headingDiversityGate` in the dialog, "
        "or pick a source layer whose flight pattern includes more heading changes.",
        head, gate);
  }
  if (tally.windows == 0) {
    return fmt::format(
        "{} The flight has only {} seconds with attitude and position, fewer than the shortest "
        "window tried.",
        head, usable);
  }
  std::vector<std::string> causes;
  if (tally.few_usable > 0) {
    causes.push_back(fmt::format("{} had fewer than 2 usable seconds", tally.few_usable));
  }
  if (tally.low_diversity > 0) {
    causes.push_back(
        fmt::format("{} failed the heading-diversity gate ({:.2f})", tally.low_diversity, gate));
  }
  if (tally.singular > 0) {
    causes.push_back(fmt::format("{} had tilt directions too nearly parallel to solve for the wind",
                                 tally.singular));
  }
  std::string text = fmt::format("{} Of {} window(s), ", head, tally.windows);
  for (size_t i = 0; i < causes.size(); ++i) {
    // Joins the causes as a sentence: two read "A and B", three read "A, B and C".
    if (i > 0) text += i + 1 == causes.size() ? " and " : ", ";
    text += causes[i];
  }
  text += '.';
  if (tally.few_usable > 0) {
    text += fmt::format(
        " A usable second is flown higher than `minAltitudeM` ({} m), faster than "
        "`minGroundSpeedMs` ({} m/s) over ground and tilted more than `minTiltDeg` ({}°): check "
        "these settings in the dialog against the flight.",
        display_float(r.config.min_altitude_m), display_float(r.config.min_ground_speed_ms),
        display_float(r.config.min_tilt_deg));
  }
  if (tally.singular > 0) {
    text +=
        " Tilt directions along one axis leave the wind undetermined: pick a source layer whose "
        "flight includes turns.";
  }
  return text;
}

}  // namespace

Result<WindEstimationOverrides, std::string> WindEstimationOverrides::decode(
    const nlohmann::json& v) {
  using R = WindEstimationOverrides;
  // Built once, on the first call, and shared by later ones. The window length has no key here
  // because a run derives its windows from the duration of the flight.
  static const std::vector<RecordField<R>> fields = {
      record_field("windowStepS", &R::window_step_s),
      record_field("headingDiversityGate", &R::heading_diversity_gate),
      record_field("minAltitudeM", &R::min_altitude_m),
      record_field("minGroundSpeedMs", &R::min_ground_speed_ms),
      record_field("minTiltDeg", &R::min_tilt_deg),
      record_field("windSpeedCorrection", &R::wind_speed_correction),
  };
  return decode_record(v, "WindEstimationOverrides", fields);
}

// Works on its own copy of the configuration. An override counts when it is present, whatever its
// value, so an explicit 0 replaces the project's setting; window_length_s passes through
// unchanged.
WindSolverConfig merge_wind_overrides(WindSolverConfig c, const WindEstimationOverrides& o) {
  c.window_step_s = o.window_step_s.value_or(c.window_step_s);
  c.heading_diversity_gate = o.heading_diversity_gate.value_or(c.heading_diversity_gate);
  c.min_altitude_m = o.min_altitude_m.value_or(c.min_altitude_m);
  c.min_ground_speed_ms = o.min_ground_speed_ms.value_or(c.min_ground_speed_ms);
  c.min_tilt_deg = o.min_tilt_deg.value_or(c.min_tilt_deg);
  c.wind_speed_correction = o.wind_speed_correction.value_or(c.wind_speed_correction);
  return c;
}

void WindEstimationResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("outputLayerId", output_layer_id.value).field("outputLayerName", output_layer_name);
  o.field("windowCount", window_count).field("meanSpeedMs", mean_speed_ms);
  o.field("meanDirectionDeg", mean_direction_deg);
  o.field("windowLengthSUsed", window_length_s_used).field("attempts", attempts);
  o.close();
}

// Calls accepted exactly once for each returned length, in order, and halves after each refusal.
// The first length is tried even when it is below the minimum, so the result is never empty. The
// last entry is either the accepted length or the last one refused; the sequence does not say
// which, so the caller has to keep the outcome itself.
std::vector<double> wind_window_sequence(double first_s,
                                         const std::function<bool(double)>& accepted) {
  std::vector<double> tried{first_s};
  while (!accepted(tried.back())) {
    const double half = tried.back() / 2;
    // A half of exactly 30 s is still tried, so 60 gives 60 and 30, while 100 gives 100 and 50 and
    // stops before 25.
    if (half < kMinWindowS || tried.size() >= kMaxAttempts) break;
    tried.push_back(half);
  }
  return tried;
}

AppResult<WindEstimationResult> run_wind_estimation_impl(AppState& state,
                                                         const WindEstimationArgs& args,
                                                         const CancelToken* cancel) {
  // Refuses a bad override before any rows are loaded; the check after the read covers the step
  // that comes from the project's configuration.
  if (args.overrides.window_step_s) {
    QV_TRY(require_positive(kOp, "windowStepS", *args.overrides.window_step_s));
  }
  QV_ASSIGN_OR_RETURN(const WindReads r, read_wind_inputs(state, args));
  QV_TRY(check_wind_parameters(r.config));

  const size_t usable = algo::wind::usable_bucket_count(r.rows);
  if (usable < 2) {
    return Err(AppError::internal(fmt::format(
        "Wind estimation produced no estimates for layer \"{}\": only {} of {} sensor rows carry "
        "the required fields (ts_ms, pitch, roll, heading, lat, lon). The wind solver needs full "
        "attitude + timestamp data — verify the source CSV/template populates those columns.",
        r.source_name, usable, r.rows.size())));
  }
  const WindSample frame = sample_frame(r.rows);
  // These start values rely on the check above having turned away a layer without timestamps: if
  // no row replaced them, the subtraction below would overflow.
  int64_t t_min = INT64_MAX;
  int64_t t_max = INT64_MIN;
  for (const SensorPoint& p : r.rows) {
    if (!p.ts_ms) continue;
    t_min = std::min(t_min, *p.ts_ms);
    t_max = std::max(t_max, *p.ts_ms);
  }
  const double span_s = static_cast<double>(t_max - t_min) / 1000.0;
  // The first window spans the whole flight in whole seconds, so 1234.4 s starts at 1234. The
  // lower bound of 1 keeps the window positive when the span rounds to 0.
  const double first = std::max(1.0, std::round(span_s));

  std::vector<algo::wind::WindEstimate> estimates;
  algo::wind::WindowTally tally;
  // Each attempt overwrites estimates, so after the sequence they belong to tried.back(). Whether
  // they are empty is what tells success from failure below.
  const std::vector<double> tried = wind_window_sequence(first, [&](double window_s) {
    WindSolverConfig attempt = r.config;
    attempt.window_length_s = window_s;
    estimates = algo::wind::run(solver_input(r.rows, attempt), &tally);
    return !estimates.empty();
  });
  if (estimates.empty()) {
    return Err(AppError::internal(no_estimate_text(r, tried, tally, usable)));
  }

  const double n = static_cast<double>(estimates.size());
  double speed_sum = 0;
  double sin_sum = 0;
  double cos_sum = 0;
  for (const auto& e : estimates) {
    speed_sum += e.speed_ms;
    // Directions are averaged as unit vectors, each window weighing the same whatever its speed.
    // Thus 350 and 10 degrees average to 0, where a plain mean would give 180.
    sin_sum += std::sin(e.direction_deg * kDegToRad);
    cos_sum += std::cos(e.direction_deg * kDegToRad);
  }
  double direction = std::fmod(std::atan2(sin_sum / n, cos_sum / n) * kRadToDeg, 360.0);
  // atan2 yields -180 to 180 degrees, so the negative half is shifted up: -90 becomes 270.
  if (direction < 0) direction += 360.0;

  WindSample sample = frame;
  sample.speed_ms = speed_sum / n;
  sample.direction_deg = direction;
  // The rose comes from a separate solve at the configured window length, not from the window
  // accepted above, so it can rest on a different number of estimates than windowCount reports.
  // When there is no summary the sample is written without setting its rose; the run still
  // succeeds.
  if (auto summary = wind_summary(r.rows, r.config)) sample.rose = std::move(summary->rose);

  NewLayer new_layer;
  new_layer.name = output_layer_name(args.output_layer_name, r.source_name + "_wind");
  new_layer.kind = LayerKind::Wind;
  new_layer.algorithm_tag = kTag;
  new_layer.display_name = fmt::format("wind-estimation (avg of {} windows)", estimates.size());
  new_layer.source = args.source_layer_id;
  // Uses the serial saved with the rows rather than a fresh one, since another project could have
  // become active while the solver ran.
  QV_ASSIGN_OR_RETURN(const WrittenLayer written,
                      write_output_layer(state, r.serial, cancel, new_layer,
                                         [&](storage::IngestSink& sink) -> AppStatus {
                                           QV_TRY(sink.push_wind(sample));
                                           return {};
                                         }));
  WindEstimationResult result;
  result.output_layer_id = written.id;
  result.output_layer_name = written.name;
  result.window_count = static_cast<uint32_t>(estimates.size());
  result.mean_speed_ms = sample.speed_ms;
  result.mean_direction_deg = sample.direction_deg;
  // The estimates are not empty here, so the last length tried is the one that was accepted.
  result.window_length_s_used = tried.back();
  result.attempts = static_cast<uint32_t>(tried.size());
  return result;
}

void register_wind_estimation_command(Dispatcher& d) {
  // The arguments are decoded before the job step is built, so a malformed one is answered as an
  // error straight away. The job's function captures args by copy because it must not depend on
  // this call's locals.
  d.add_async("algo_wind_estimation", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    WindEstimationArgs args;
    QV_ASSIGN_OR_RETURN(const int64_t source, c.arg<int64_t>("sourceLayerId"));
    QV_ASSIGN_OR_RETURN(args.output_layer_name,
                        c.arg<std::optional<std::string>>("outputLayerName"));
    QV_ASSIGN_OR_RETURN(args.overrides, c.arg<WindEstimationOverrides>("overrides"));
    args.source_layer_id = LayerId(source);
    return analysis_job_step<WindEstimationResult>(
        c, std::move(state), "Estimating wind from SENSOR…", std::nullopt,
        [args](AppState& s, JobHandle& job) {
          return run_wind_estimation_impl(s, args, &job.token());
        });
  });
}

// Solves once at config.window_length_s, without the shorter retries of a full run. Gives nothing
// when there are too few windows or no rose can be built; otherwise the rose comes with the plain
// mean of the window speeds.
std::optional<WindSummary> wind_summary(std::span<const SensorPoint> rows,
                                        const WindSolverConfig& config) {
  const std::vector<algo::wind::WindEstimate> estimates =
      algo::wind::run(solver_input(rows, config));
  if (estimates.size() < kMinSummaryWindows) {
    return std::nullopt;
  }
  double sum = 0;
  for (const auto& e : estimates) {
    sum += e.speed_ms;
  }
  auto rose = algo::wind::wind_rose(estimates, kRoseSectors, kRoseSpeedEdgesMs);
  if (!rose) {
    return std::nullopt;
  }
  return WindSummary{std::move(*rose), sum / static_cast<double>(estimates.size())};
}

}  // namespace qv::app::commands
