// algo_track_segmentation: reads by file, segmentation with escalation and
// id renumbering, the tracked Sensor layer.
#include "app/commands/track_segmentation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "algorithms/globalize.h"
#include "app/commands/analysis.h"
#include "app/commands/extras_stream.h"
#include "app/commands/long_write.h"
#include "app/commands/records.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "app/spine/progress.h"
#include "core/numfmt.h"
#include "storage/ingest.h"
#include "storage/snapshot.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {
constexpr std::string_view kOp = "track segmentation";
constexpr std::string_view kTag = "<algorithm:track_segmentation>";
constexpr std::string_view kLogTarget = "qv_app::commands::track_segmentation";
// A file whose share of classified points reaches this is not retried.
constexpr double kGoodShare = 0.8;

struct TrackReads {
  uint64_t serial = 0;
  std::string source_name;
  // Files and rows of the source as its file rows record them: known
  // before the rows are read, for the job's label and total.
  size_t stored_files = 0;
  uint64_t stored_rows = 0;
  // The rows' state of the project, until the rows are read.
  std::optional<storage::Snapshot> rows_snapshot;
  storage::PointsByFile rows;  // without extras, files ascending
  // The same state of the project, for the extras.
  std::optional<storage::Snapshot> extras;
};

// In the long-write turn, so that the source rows stay as read until the
// output is written: the checks and two snapshots under the guard; the
// rows are read afterwards (read_track_rows), with the guard released.
AppResult<TrackReads> open_track_inputs(AppState& state, LayerId source) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  storage::SqliteStore& store = project->store();
  TrackReads r;
  r.serial = project->serial();
  QV_ASSIGN_OR_RETURN(const Layer layer, require_sensor_source(store, source, kOp));
  r.source_name = layer.name;
  QV_ASSIGN_OR_RETURN(const std::vector<SourceFile> files, store.list_files(source));
  for (const SourceFile& f : files) {
    if (f.row_count == 0) continue;
    ++r.stored_files;
    r.stored_rows += f.row_count;
  }
  QV_ASSIGN_OR_RETURN(storage::Snapshot extras, storage::Snapshot::take(store));
  r.extras.emplace(std::move(extras));
  QV_ASSIGN_OR_RETURN(storage::Snapshot rows, storage::Snapshot::take(store));
  r.rows_snapshot.emplace(std::move(rows));
  return r;
}

AppStatus read_track_rows(TrackReads& r, LayerId source) {
  QV_ASSIGN_OR_RETURN(r.rows, storage::read_points_by_file(r.rows_snapshot->conn(), source));
  r.rows_snapshot.reset();
  return {};
}

AppError no_rows_error(const TrackReads& r) {
  return AppError::internal(
      fmt::format("track segmentation: source layer \"{}\" has no rows", r.source_name));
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

namespace {

// The extras through a JSON reader and writer: any text.
void merge_by_parsing(const std::optional<std::string>& extras_json, const algo::PointAssignment& a,
                      std::string& out) {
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
  append_full_json(out, object);
}

// The short road for extras already in the form merge_by_parsing writes,
// as an ingest writes them: a flat object whose keys are in ascending byte
// order and whose members the JSON writer would write back byte for byte
// (text of printable ASCII without escapes, integers, decimals of at most
// 15 digits in their shortest form, true, false, null). Such a text gives
// the same object member for member, so the ids are spliced into their
// places and nothing is parsed into numbers or written anew. Anything else
// returns false, out untouched.
class CanonicalObject {
 public:
  explicit CanonicalObject(std::string_view text) : t_(text) {}

  bool merge(const algo::PointAssignment& a, std::string& out) {
    struct Id {
      std::string_view key;
      const std::optional<uint32_t>* value;
    };
    const Id ids[] = {{"patternId", &a.pattern_id},
                      {"scanLineId", &a.scan_line_id},
                      {"segmentId", &a.segment_id}};
    const size_t start = out.size();
    size_t next_id = 0;
    bool first = true;
    const auto put_member = [&](std::string_view key, std::string_view value) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('"');
      out.append(key);
      out.append("\":");
      out.append(value);
    };
    const auto put_id = [&](const Id& id) {
      char buf[16];
      std::string_view v = "null";
      if (*id.value) {
        const auto r = std::to_chars(buf, buf + sizeof buf, **id.value);
        v = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
      }
      put_member(id.key, v);
    };
    if (!eat('{')) return false;
    out.push_back('{');
    std::optional<std::string_view> last_key;
    if (!eat('}')) {
      for (;;) {
        std::string_view key;
        if (!string_body(key)) return fail(out, start);
        if (last_key && !(*last_key < key)) return fail(out, start);
        last_key = key;
        if (!eat(':')) return fail(out, start);
        std::string_view value;
        if (!member_value(value)) return fail(out, start);
        while (next_id < 3 && ids[next_id].key < key) put_id(ids[next_id++]);
        if (next_id < 3 && ids[next_id].key == key) {
          put_id(ids[next_id++]);  // the source's member of that name is replaced
        } else {
          put_member(key, value);
        }
        if (eat(',')) continue;
        if (eat('}')) break;
        return fail(out, start);
      }
    }
    if (i_ != t_.size()) return fail(out, start);
    for (; next_id < 3; ++next_id) put_id(ids[next_id]);
    out.push_back('}');
    return true;
  }

 private:
  static bool fail(std::string& out, size_t start) {
    out.resize(start);
    return false;
  }
  bool eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  static bool plain(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // A quoted text of plain characters; its body.
  bool string_body(std::string_view& body) {
    if (!eat('"')) return false;
    const size_t b = i_;
    while (i_ < t_.size() && plain(t_[i_])) ++i_;
    body = t_.substr(b, i_ - b);
    return eat('"');
  }
  bool member_value(std::string_view& value) {
    const size_t b = i_;
    bool ok = false;
    if (i_ < t_.size() && t_[i_] == '"') {
      std::string_view body;
      ok = string_body(body);
    } else if (literal("true") || literal("false") || literal("null")) {
      ok = true;
    } else {
      ok = number();
    }
    value = t_.substr(b, i_ - b);
    return ok;
  }
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // An integer the writer writes back as it is (no sign on zero, no
  // leading zero, within 64 bits), or a decimal with a fraction that is
  // the shortest form of its value as the writer writes floats: no leading
  // zero, no trailing zero in the fraction but for a whole value's ".0",
  // at most 15 digits after the leading zeros.
  bool number() {
    const size_t b = i_;
    const bool negative = eat('-');
    const size_t int_begin = i_;
    while (i_ < t_.size() && digit(t_[i_])) ++i_;
    const size_t int_len = i_ - int_begin;
    if (int_len == 0 || (int_len > 1 && t_[int_begin] == '0')) return false;
    const bool zero_int = t_[int_begin] == '0';
    if (!eat('.')) {
      if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) return false;
      return !(negative && zero_int) && int_len <= 18 && i_ > b;
    }
    const size_t frac_begin = i_;
    while (i_ < t_.size() && digit(t_[i_])) ++i_;
    const size_t frac_len = i_ - frac_begin;
    if (frac_len == 0) return false;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) return false;
    if (frac_len == 1 && t_[frac_begin] == '0') return int_len <= 15;  // "12.0", "-0.0"
    if (t_[i_ - 1] == '0') return false;
    size_t leading = zero_int ? 1 : 0;
    if (zero_int) {
      while (leading - 1 < frac_len && t_[frac_begin + leading - 1] == '0') ++leading;
    }
    return int_len + frac_len - leading <= 15;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

void merge_assignment_into_extras(const std::optional<std::string>& extras_json,
                                  const algo::PointAssignment& a, std::string& out) {
  if (!extras_json) {
    CanonicalObject empty("{}");
    empty.merge(a, out);
    return;
  }
  CanonicalObject object(*extras_json);
  if (!object.merge(a, out)) merge_by_parsing(extras_json, a, out);
}

std::string merge_assignment_into_extras(const std::optional<std::string>& extras_json,
                                         const algo::PointAssignment& a) {
  std::string out;
  merge_assignment_into_extras(extras_json, a, out);
  return out;
}

AppStatus push_tracked_rows(storage::IngestSink& sink, std::span<const SensorPoint> rows,
                            std::span<const algo::PointAssignment> assignments,
                            ExtrasStream& extras, const CancelToken* cancel,
                            WriteProgress* progress) {
  const size_t n = std::min(rows.size(), assignments.size());
  uint64_t pushed = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % ExtrasStream::kBatchRows == 0) {
      QV_TRY(check_not_cancelled(cancel));
      if (progress) progress->at(pushed);
    }
    QV_ASSIGN_OR_RETURN(const auto merged, extras.next());
    if (!assignments[i].pattern_id) continue;
    QV_TRY(sink.push_sensor_compressed(rows[i], merged));
    ++pushed;
  }
  if (progress) progress->at(pushed);
  return {};
}

namespace {

// The output row's stored extras for the source row at a position in file
// order: its extras decoded, the ids merged in, compressed; none for a row
// that is not written.
ExtrasStream::Transform tracked_extras(std::span<const algo::PointAssignment> assignments) {
  return [assignments](
             size_t position, std::optional<std::span<const uint8_t>> stored,
             ExtrasStream::Codec& codec) -> CoreResult<std::optional<std::span<const uint8_t>>> {
    if (position >= assignments.size() || !assignments[position].pattern_id) {
      return std::optional<std::span<const uint8_t>>();  // not written
    }
    QV_ASSIGN_OR_RETURN(const std::optional<std::string> text,
                        codec.decompressor.decode_stored(stored, 0));
    codec.text.clear();
    merge_assignment_into_extras(text, assignments[position], codec.text);
    QV_ASSIGN_OR_RETURN(const auto frame, codec.compressor.compress(codec.text));
    return std::optional<std::span<const uint8_t>>(frame);
  };
}

}  // namespace

namespace {

AppResult<TrackSegmentationResult> segment_and_write(std::optional<JobHandle>& job, AppState& state,
                                                     const LongWriteTurn& turn, TrackReads& r,
                                                     const TrackSegmentationArgs& args,
                                                     const algo::TrackSegmentationParams& params) {
  QV_TRY(read_track_rows(r, args.source_layer_id));
  if (r.rows.points.empty()) return Err(no_rows_error(r));
  const std::vector<SensorPoint>& points = r.rows.points;
  std::vector<algo::PointAssignment> assignments;
  assignments.reserve(points.size());
  algo::IdGlobalizer globalizer;
  uint64_t base = 0;
  for (const storage::PointsByFile::File& file : r.rows.files) {
    if (job) QV_TRY(check_not_cancelled(&job->token()));
    const size_t n = file.count;
    const std::span<const SensorPoint> file_points(points.data() + file.first, n);
    std::vector<algo::PointAssignment> local;
    if (n < 2) {
      if (job) throttled_progress(*job, base)(0);
      local.resize(n);
    } else {
      algo::Classifier::Progress progress = [](uint64_t) {};
      if (job) progress = throttled_progress(*job, base);
      std::vector<algo::PointAssignment> first = first_run(file_points, params, progress);
      if (!args.retry_coarser) {
        local = std::move(first);
      } else {
        auto escalation =
            escalate_decimation(n, params.decimation_step_m, std::move(first), [&](double step_m) {
              algo::TrackSegmentationParams retry = params;
              retry.decimation_step_m = step_m;
              return algo::track_segmentation::run(file_points, retry).assignments;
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
    base += n;
    if (job && (!job->has_reported() || base > job->last_reported())) job->report(base);
  }

  TrackSegmentationResult result;
  result.file_count = static_cast<uint32_t>(r.rows.files.size());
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
  // Side by side: the rows' extras merged and compressed on a few threads
  // while this one writes.
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  const CancelToken* cancel = job ? &job->token() : nullptr;
  WriteProgress progress = job ? WriteProgress(*job) : WriteProgress();
  QV_ASSIGN_OR_RETURN(const WrittenLayer written,
                      write_output_layer(
                          state, turn, r.serial, cancel, new_layer,
                          [&](storage::IngestSink& sink) {
                            // Made and ended with the rows: its snapshot must not keep the
                            // log from being given back once the write has committed.
                            ExtrasStream extras(std::move(*r.extras), args.source_layer_id,
                                                ExtrasStream::Order::FileThenIdx,
                                                tracked_extras(assignments), workers);
                            progress.begin(result.row_count);
                            return push_tracked_rows(sink, points, assignments, extras, cancel,
                                                     &progress);
                          },
                          result.row_count));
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
  QV_ASSIGN_OR_RETURN(const LongWriteTurn turn, state.long_write_turn());
  QV_ASSIGN_OR_RETURN(TrackReads r, open_track_inputs(state, args.source_layer_id));
  if (r.stored_rows == 0) return Err(no_rows_error(r));

  // Opened before the rows are read, so that a large layer shows its run
  // from the start.
  std::optional<JobHandle> job;
  if (app) {
    const size_t files = r.stored_files;
    job.emplace(JobHandle::start(
        *app, state.jobs(),
        fmt::format("Detecting survey lines ({} file{}…)", files, files == 1 ? "" : "s"),
        r.stored_rows));
  }
  AppResult<TrackSegmentationResult> result = segment_and_write(job, state, turn, r, args, params);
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
