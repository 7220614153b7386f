// algo_track_segmentation: reads by file, segmentation with escalation and
// id renumbering, the tracked Sensor layer.
#include "app/commands/track_segmentation.h"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "algorithms/globalize.h"
#include "app/commands/analysis.h"
#include "app/commands/records.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "app/spine/progress.h"
#include "core/numfmt.h"
#include "storage/ingest.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {
constexpr std::string_view kOp = "track segmentation";
constexpr std::string_view kTag = "<algorithm:track_segmentation>";
constexpr std::string_view kLogTarget = "qv_app::commands::track_segmentation";
// A file whose share of classified points reaches this is not retried.
constexpr double kGoodShare = 0.8;

struct SourceFileRows {
  uint32_t file_idx = 0;
  std::vector<SensorPoint> points;  // stored order
};

struct TrackReads {
  uint64_t serial = 0;
  std::string source_name;
  std::vector<SourceFileRows> files;  // ascending file_idx
  size_t row_count = 0;
};

AppResult<TrackReads> read_track_inputs(AppState& state, LayerId source) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  storage::SqliteStore& store = project->store();
  TrackReads r;
  r.serial = project->serial();
  QV_ASSIGN_OR_RETURN(const Layer layer, require_sensor_source(store, source, kOp));
  r.source_name = layer.name;
  QV_ASSIGN_OR_RETURN(auto rows, store.sensor_repo().fetch_all_ordered_by_file(source));
  r.row_count = rows.size();
  for (auto& [file_idx, point] : rows) {
    if (r.files.empty() || r.files.back().file_idx != file_idx) {
      r.files.push_back(SourceFileRows{file_idx, {}});
    }
    r.files.back().points.push_back(std::move(point));
  }
  return r;
}

size_t classified(const std::vector<algo::PointAssignment>& a) {
  size_t k = 0;
  for (const auto& x : a) k += x.pattern_id ? 1 : 0;
  return k;
}

// The first run of a file, through the classifier's two stages so that it
// reports progress in kept points; every dropped point takes the label of
// the last kept point before it.
std::vector<algo::PointAssignment> first_run(std::span<const SensorPoint> points,
                                             const algo::TrackSegmentationParams& params,
                                             const algo::Classifier::Progress& progress) {
  namespace ts = algo::track_segmentation;
  const size_t n = points.size();
  const std::vector<XY> local = ts::project_local(points);
  const std::vector<size_t> kept = ts::decimate(local, params.decimation_step_m);
  std::vector<XY> thinned;
  thinned.reserve(kept.size());
  for (size_t k : kept) thinned.push_back(local[k]);
  algo::Classifier classifier(std::move(thinned), params);
  classifier.process_with_progress(progress);
  const algo::TrackSegmentationResult labels = classifier.build_result(kept.size());
  std::vector<algo::PointAssignment> out(n);
  for (size_t j = 0; j < kept.size(); ++j) {
    const size_t end = j + 1 < kept.size() ? kept[j + 1] : n;
    for (size_t k = kept[j]; k < end; ++k) out[k] = labels.assignments[j];
  }
  return out;
}

}  // namespace

Result<TrackSegmentationOverrides, std::string> TrackSegmentationOverrides::decode(
    const nlohmann::json& v) {
  using R = TrackSegmentationOverrides;
  static const std::vector<RecordField<R>> fields = {
      record_field("headingMinDeviationDeg", &R::heading_min_deviation_deg),
      record_field("headingMaxDeviationDeg", &R::heading_max_deviation_deg),
      record_field("phaseMinDeviationM", &R::phase_min_deviation_m),
      record_field("phaseMaxDeviationM", &R::phase_max_deviation_m),
      record_field("offsetMaxOverlapM", &R::offset_max_overlap_m),
      record_field("scanLineGapFillTolerance", &R::scan_line_gap_fill_tolerance),
      record_field("minPatternScanLines", &R::min_pattern_scan_lines),
      record_field("decimationStepM", &R::decimation_step_m),
  };
  return decode_record(v, "TrackSegmentationOverrides", fields);
}

DecimationEscalation escalate_decimation(
    size_t n, double step_m, std::vector<algo::PointAssignment> first,
    const std::function<std::vector<algo::PointAssignment>(double)>& classify) {
  const double denominator = static_cast<double>(std::max<size_t>(n, 1));
  DecimationEscalation out{std::move(first), step_m};
  size_t k = classified(out.best);
  if (!(step_m > 0) || static_cast<double>(k) / denominator >= kGoodShare) return out;
  for (const double factor : {2.0, 4.0}) {
    auto retry = classify(factor * step_m);
    const size_t count = classified(retry);
    if (count > k) {
      out.best = std::move(retry);
      out.step_used_m = factor * step_m;
      k = count;
    }
    if (static_cast<double>(k) / denominator >= kGoodShare) break;
  }
  return out;
}

algo::TrackSegmentationParams track_segmentation_params(
    const std::optional<TrackSegmentationOverrides>& o) {
  algo::TrackSegmentationParams p = algo::kDefaultTrackSegmentationParams;
  if (!o) return p;
  p.heading_min_deviation_deg = o->heading_min_deviation_deg.value_or(p.heading_min_deviation_deg);
  p.heading_max_deviation_deg = o->heading_max_deviation_deg.value_or(p.heading_max_deviation_deg);
  p.phase_min_deviation_m = o->phase_min_deviation_m.value_or(p.phase_min_deviation_m);
  p.phase_max_deviation_m = o->phase_max_deviation_m.value_or(p.phase_max_deviation_m);
  p.offset_max_overlap_m = o->offset_max_overlap_m.value_or(p.offset_max_overlap_m);
  p.scan_line_gap_fill_tolerance =
      o->scan_line_gap_fill_tolerance.value_or(p.scan_line_gap_fill_tolerance);
  p.min_pattern_scan_lines = o->min_pattern_scan_lines.value_or(p.min_pattern_scan_lines);
  p.decimation_step_m = o->decimation_step_m.value_or(p.decimation_step_m);
  return p;
}

void TrackSegmentationResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("outputLayerId", output_layer_id.value).field("outputLayerName", output_layer_name);
  o.field("rowCount", row_count).field("patternCount", pattern_count);
  o.field("scanLineCount", scan_line_count).field("unclassifiedCount", unclassified_count);
  o.field("fileCount", file_count);
  o.close();
}

namespace {

// Compact JSON with every float written out in full (a whole float keeps
// its ".0"), never with an exponent; keys in ascending byte order as the
// object keeps them.
void append_full_json(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += dump_json(nlohmann::json(key));
        out.push_back(':');
        append_full_json(out, member);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_full_json(out, v[i]);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      append_display_float(out, d);
      if (d == std::trunc(d)) out += ".0";
      return;
    }
    default:
      out += dump_json(v);
  }
}

}  // namespace

std::string merge_assignment_into_extras(const std::optional<std::string>& extras_json,
                                         const algo::PointAssignment& a) {
  nlohmann::json object = nlohmann::json::object();
  if (extras_json) {
    auto parsed = nlohmann::json::parse(*extras_json, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && parsed.is_object()) object = std::move(parsed);
  }
  const auto id = [](const std::optional<uint32_t>& v) -> nlohmann::json {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  object["patternId"] = id(a.pattern_id);
  object["scanLineId"] = id(a.scan_line_id);
  object["segmentId"] = id(a.segment_id);
  std::string out;
  append_full_json(out, object);
  return out;
}

AppStatus push_tracked_rows(storage::IngestSink& sink, std::span<const SensorPoint> rows,
                            std::span<const algo::PointAssignment> assignments) {
  const size_t n = std::min(rows.size(), assignments.size());
  for (size_t i = 0; i < n; ++i) {
    if (!assignments[i].pattern_id) continue;
    SensorPoint row = rows[i];
    row.extras_json = merge_assignment_into_extras(rows[i].extras_json, assignments[i]);
    QV_TRY(sink.push_sensor(row));
  }
  return {};
}

namespace {

AppResult<TrackSegmentationResult> segment_and_write(std::optional<JobHandle>& job, AppState& state,
                                                     const TrackReads& r,
                                                     const TrackSegmentationArgs& args,
                                                     const algo::TrackSegmentationParams& params) {
  std::vector<algo::PointAssignment> assignments;
  std::vector<SensorPoint> rows;
  assignments.reserve(r.row_count);
  rows.reserve(r.row_count);
  algo::IdGlobalizer globalizer;
  uint64_t base = 0;
  for (const SourceFileRows& file : r.files) {
    if (job) QV_TRY(check_not_cancelled(&job->token()));
    const size_t n = file.points.size();
    std::vector<algo::PointAssignment> local;
    if (n < 2) {
      if (job) throttled_progress(*job, base)(0);
      local.resize(n);
    } else {
      algo::Classifier::Progress progress = [](uint64_t) {};
      if (job) progress = throttled_progress(*job, base);
      std::vector<algo::PointAssignment> first = first_run(file.points, params, progress);
      if (!args.retry_coarser) {
        local = std::move(first);
      } else {
        auto escalation =
            escalate_decimation(n, params.decimation_step_m, std::move(first), [&](double step_m) {
              algo::TrackSegmentationParams retry = params;
              retry.decimation_step_m = step_m;
              return algo::track_segmentation::run(file.points, retry).assignments;
            });
        local = std::move(escalation.best);
        const double used = escalation.step_used_m;
        if (used != params.decimation_step_m) {
          log_info(kLogTarget,
                   "track segmentation: file_idx {} auto-escalated decimation {} m -> {} m ({} of "
                   "{} points classified)",
                   file.file_idx, display_float(params.decimation_step_m), display_float(used),
                   classified(local), n);
        }
      }
    }
    for (auto& a : globalizer.globalize(local)) assignments.push_back(a);
    for (const SensorPoint& p : file.points) rows.push_back(p);
    base += n;
    if (job && (!job->has_reported() || base > job->last_reported())) job->report(base);
  }

  TrackSegmentationResult result;
  result.file_count = static_cast<uint32_t>(r.files.size());
  for (const auto& a : assignments) {
    if (a.pattern_id) {
      ++result.row_count;
    } else {
      ++result.unclassified_count;
    }
  }
  result.pattern_count = globalizer.next_pattern_id;
  result.scan_line_count = globalizer.next_scan_line_id;

  NewLayer new_layer;
  new_layer.name = output_layer_name(args.output_layer_name, r.source_name + "_tracks");
  new_layer.kind = LayerKind::Sensor;
  new_layer.algorithm_tag = kTag;
  new_layer.display_name = fmt::format("track-segmentation ({} rows)", result.row_count);
  new_layer.source = args.source_layer_id;
  QV_ASSIGN_OR_RETURN(const WrittenLayer written,
                      write_output_layer(state, r.serial, job ? &job->token() : nullptr, new_layer,
                                         [&](storage::IngestSink& sink) {
                                           return push_tracked_rows(sink, rows, assignments);
                                         }));
  result.output_layer_name = written.name;
  result.output_layer_id = written.id;
  return result;
}

}  // namespace

AppStatus check_track_segmentation_overrides(
    const std::optional<TrackSegmentationOverrides>& overrides) {
  const algo::TrackSegmentationParams params = track_segmentation_params(overrides);
  if (!std::isfinite(params.decimation_step_m) || params.decimation_step_m < 0) {
    return Err(AppError::internal(fmt::format(
        "track segmentation: `decimationStepM` must be a finite number, 0 or more (got {})",
        display_float(params.decimation_step_m))));
  }
  return {};
}

AppResult<TrackSegmentationResult> run_track_segmentation_impl(AppHandle* app, AppState& state,
                                                               const TrackSegmentationArgs& args) {
  QV_TRY(check_track_segmentation_overrides(args.overrides));
  const algo::TrackSegmentationParams params = track_segmentation_params(args.overrides);
  QV_ASSIGN_OR_RETURN(const TrackReads r, read_track_inputs(state, args.source_layer_id));
  if (r.row_count == 0) {
    return Err(AppError::internal(
        fmt::format("track segmentation: source layer \"{}\" has no rows", r.source_name)));
  }

  std::optional<JobHandle> job;
  if (app) {
    job.emplace(JobHandle::start(*app, state.jobs(),
                                 fmt::format("Detecting survey lines ({} file{}…)", r.files.size(),
                                             r.files.size() == 1 ? "" : "s"),
                                 r.row_count));
  }
  AppResult<TrackSegmentationResult> result = segment_and_write(job, state, r, args, params);
  if (job) {
    prefer_cancel(*job, result);
    close_job(std::move(*job), result);
  }
  return result;
}

void register_track_segmentation_command(Dispatcher& d) {
  d.add_async("algo_track_segmentation", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    TrackSegmentationArgs args;
    QV_ASSIGN_OR_RETURN(const int64_t source, c.arg<int64_t>("sourceLayerId"));
    QV_ASSIGN_OR_RETURN(args.output_layer_name,
                        c.arg<std::optional<std::string>>("outputLayerName"));
    QV_ASSIGN_OR_RETURN(args.overrides,
                        c.arg<std::optional<TrackSegmentationOverrides>>("overrides"));
    args.source_layer_id = LayerId(source);
    AppHandle* app = &c.app();
    return AsyncStep::blocking([app, state = std::move(state), args]() -> Outcome {
      return reply(run_track_segmentation_impl(app, *state, args));
    });
  });
}

}  // namespace qv::app::commands
