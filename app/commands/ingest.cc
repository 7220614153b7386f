// The ingest commands: the job frame, the file transaction, the row loops,
// and the bodies of the seven commands with their registration.
#include "app/commands/ingest.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/commands/ingest_prefetch.h"
#include "app/commands/tiles.h"
#include "app/services/analytics.h"
#include "app/spine/json.h"
#include "formats/bundled_templates.h"
#include "formats/csv_parse.h"
#include "formats/kml_parse.h"
#include "formats/match_file.h"
#include "storage/extras_codec.h"

namespace qv::app::commands {

namespace {

using formats::FormatError;

// The row loops can only fail with a FormatError, so a cancel travels through them as a Core
// format error around CoreError::cancelled(). write_file_rows uses this test to unpack it again;
// without it a cancel would be handled like a failed row.
bool is_cancel(const FormatError& e) {
  return e.kind() == FormatError::Kind::Core && e.core_error().kind() == CoreError::Kind::Cancelled;
}

// The counterpart of is_cancel: both must agree on this shape, or a cancelled ingest would be told
// as a failure.
FormatError cancel_error() {
  return FormatError::core(CoreError::cancelled());
}

// The switch names each hint and has no default, so a compiler that warns about unhandled
// enumerators points here when a hint is added. The return after it is reached only by a value
// outside the three cases.
LayerKind layer_kind_of(formats::LayerKindHint hint) {
  switch (hint) {
    case formats::LayerKindHint::Sensor:
      return LayerKind::Sensor;
    case formats::LayerKindHint::Wind:
      return LayerKind::Wind;
    case formats::LayerKindHint::Boundaries:
      return LayerKind::Boundaries;
  }
  return LayerKind::Sensor;
}

// ---- the failure of a later file in a multi-file ingest ----

// The error with a note added to its text, its kind kept: the page shows
// the text and must learn that earlier files stayed in the layer.
AppError with_note(const AppError& e, const std::string& note) {
  // Of the core errors, only a storage error with an inner cause takes the note, and its source is
  // carried over. Other core errors come back unchanged, so a caller must not count on the note
  // being in the text.
  if (e.kind() == AppError::Kind::Core) {
    const CoreError& c = e.core_error();
    if (c.kind() == CoreError::Kind::Storage && c.inner()) {
      return CoreError::storage(c.inner()->message + note, c.inner()->source);
    }
    return e;
  }
  if (e.kind() != AppError::Kind::Format) return e;
  const FormatError& f = e.format_error();
  switch (f.kind()) {
    case FormatError::Kind::IngestRow:
      return AppError(FormatError::ingest_row(f.name(), f.line(), f.detail() + note));
    case FormatError::Kind::IngestSetup:
      return AppError(FormatError::ingest_setup(f.detail() + note));
    case FormatError::Kind::InvalidRegex:
      return AppError(FormatError::invalid_regex(f.name(), f.detail() + note));
    case FormatError::Kind::Kml:
      return AppError(FormatError::kml(f.detail() + note));
    // The whole IoError is copied and only its message extended, so whatever else it carries
    // reaches the page as it was.
    case FormatError::Kind::Io: {
      IoError io = f.io_error();
      io.message += note;
      return AppError(FormatError::io(std::move(io)));
    }
    // Format errors of the remaining kinds are returned without the note rather than rebuilt as
    // another kind.
    default:
      return e;
  }
}

// The text starts with a space because with_note appends it directly to the message. Kept files
// a.csv and b.csv give " (2 files ingested before this one stay in the layer: a.csv, b.csv)";
// a.csv alone gives " (1 file ingested before this one stays in the layer: a.csv)". Callers leave
// it out when nothing was kept.
std::string kept_files_note(const std::vector<std::string>& kept) {
  std::string names;
  for (const auto& n : kept) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return fmt::format(" ({} file{} ingested before this one stay{} in the layer: {})", kept.size(),
                     kept.size() == 1 ? "" : "s", kept.size() == 1 ? "s" : "", names);
}

// ---- one template file ----

struct CommittedFile {
  // finish_template_ingest moves the columns out of this and still reads file_idx and row_count
  // afterwards, so only the columns may be taken from it early.
  FileIngestOutcome outcome;
  RowsChange change;
  std::vector<std::string> warnings;  // rows the reader dropped, by reason
  // Dropped in this order once the caches are published: the write gives
  // the log's space back, then the next long write may begin.
  std::optional<LongWriteTurn> turn;
  // Declared after turn, so that when the struct is destroyed without the explicit resets, on an
  // early return for instance, the write still goes first and the turn second.
  std::optional<LongWrite> write;
};

// What the reader dropped without an error, said once per reason: a survey
// that lost rows must not look complete.
std::vector<std::string> skipped_rows_warnings(std::string_view display,
                                               const formats::Template& tmpl,
                                               const formats::SkippedRows& skipped) {
  std::vector<std::string> out;
  // A file of a header row alone would otherwise read as a plain success
  // of no rows.
  if (skipped.records == 0) {
    out.push_back(fmt::format("{} has no rows below its header row", display));
  }
  // A count of zero adds no line, so a file read in full yields no warnings. Three rows of a.csv
  // give "3 rows of a.csv skipped: latitude or longitude blank", and one row gives "1 row of a.csv
  // skipped: ...".
  const auto add = [&](uint64_t n, std::string_view why) {
    if (n == 0) return;
    out.push_back(fmt::format("{} row{} of {} skipped: {}", n, n == 1 ? "" : "s", display, why));
  };
  add(skipped.blank_position, "latitude or longitude blank");
  add(skipped.blank_wind, "wind-speed or wind-direction blank");
  // The reason quotes the template's value column, so it is given only where the template names
  // one.
  if (tmpl.primary_value) {
    add(skipped.no_value, fmt::format("'{}' blank or not a finite number", *tmpl.primary_value));
  }
  return out;
}

// Steps 3 to 9 of a template ingest: in the long-write turn, the layer,
// its checks and the reader under the project guard; the rows on the
// writer with the guard released; the guard again for the commit.
AppResult<CommittedFile> ingest_template_file(AppState& state, JobHandle& job, LayerId layer_id,
                                              const std::string& path,
                                              const formats::Template& tmpl,
                                              const storage::NewSourceFile& file) {
  // The turn is taken before the project guard: waiting for another long write while holding the
  // guard would keep every other user of the project waiting too. The commands below that write
  // keep to the same order.
  QV_ASSIGN_OR_RETURN(LongWriteTurn turn, state.long_write_turn(&job.token()));
  // Both are filled under the guard but used after its release, so they are declared outside the
  // block and start out empty.
  std::optional<formats::CsvRowReader> reader;
  std::optional<LongWrite> write;
  LayerKind kind = LayerKind::Sensor;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
    storage::SqliteStore& store = project->store();
    QV_ASSIGN_OR_RETURN(const Layer layer, store.get_layer(layer_id));
    // Both checks come before the file is opened, so a template that does not fit the layer is
    // told as such even when the file is unreadable as well.
    QV_TRY(check_template_kind(tmpl, layer));
    QV_TRY(check_same_sensor(store, layer, tmpl.name));
    QV_ASSIGN_OR_RETURN(formats::CsvRowReader opened,
                        formats::parse_csv_file(std::filesystem::path(path), tmpl));
    reader.emplace(std::move(opened));
    kind = layer.kind;
    // Begun while the guard that covered the checks is still held, so no other project can be
    // opened between checking the layer and starting to write into it.
    QV_ASSIGN_OR_RETURN(LongWrite begun, LongWrite::begin(turn, guard));
    write.emplace(std::move(begun));
  }
  // The prefetcher takes the reader over, which leaves the optional holding a moved-from reader.
  // It must outlive commit_file: the row loop draws from it, and its skipped counts are read
  // afterwards.
  RowPrefetcher rows(std::move(*reader));
  QV_ASSIGN_OR_RETURN(
      CommittedWrite committed,
      commit_file(
          state, std::move(*write), layer_id, kind, file,
          [&](storage::IngestSink& sink) { return ingest_rows(rows, sink, job); }, &job.token()));
  // The skipped counts are complete only once the row loop has reached the end of the file, which
  // a successful commit_file implies. The turn and the write start empty here and are moved in
  // just below.
  CommittedFile out{std::move(committed.outcome), std::move(committed.change),
                    skipped_rows_warnings(file.display_name, tmpl, rows.skipped()), std::nullopt,
                    std::nullopt};
  out.turn.emplace(std::move(turn));
  out.write.emplace(std::move(committed.write));
  return out;
}

// Point store, tiles, prewarm, job, usage event: the steps after a
// committed template file, in this order.
IngestResult finish_template_ingest(AppHandle& app, AppState& state, JobHandle job,
                                    LayerId layer_id, CommittedFile committed, bool prewarm,
                                    std::string_view template_name,
                                    std::vector<std::string> warnings) {
  FileIngestOutcome& out = committed.outcome;
  // The reader's warnings go in front of the caller's, so a note about a template that could not
  // be saved comes after those about lost rows.
  warnings.insert(warnings.begin(), std::make_move_iterator(committed.warnings.begin()),
                  std::make_move_iterator(committed.warnings.end()));
  // The change and the columns are moved from here, so the committed file has no second use for
  // them. start_index tells where the new rows begin in the layer.
  publish_ingested_columns(state, std::move(committed.change), out.start_index,
                           std::move(out.columns));
  // Done after the columns are published, so that a tile drawn from the old rows in the meantime
  // is dropped as well.
  state.invalidate_tile_cache_for_layer(layer_id);
  // Before the prewarm's readers begin, so that nothing keeps the log.
  committed.write.reset();
  committed.turn.reset();
  if (prewarm) prewarm_after_ingest(app, layer_id);
  // The job ends only after the caches are up to date, so a page that reloads on the job's end
  // meets the new rows.
  std::move(job).finish();
  track_data_uploaded(app, template_name);
  return IngestResult{layer_id, out.file_idx, out.row_count, std::move(warnings)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

bool clips_out(const WindIngestOptions& options, const WindSample& w) {
  // Without any bound every sample stays, even one without a time. With at least one bound, a
  // sample without a time is cut, as it cannot be placed. Both bounds are inclusive: with 1000 and
  // 2000, samples at 1000 and 2000 stay while 999 and 2001 go. A missing bound leaves its side
  // open.
  if (!options.clip_ts_min_ms && !options.clip_ts_max_ms) return false;
  if (!w.ts_ms) return true;
  if (options.clip_ts_min_ms && *w.ts_ms < *options.clip_ts_min_ms) return true;
  if (options.clip_ts_max_ms && *w.ts_ms > *options.clip_ts_max_ms) return true;
  return false;
}

// Both coordinates are needed: with only one given the sample keeps its own position, rather than
// getting a mix of the chosen point and the logged one.
void move_to_point(const WindIngestOptions& options, WindSample& w) {
  if (!options.move_to_lat || !options.move_to_lon) return;
  w.lat = *options.move_to_lat;
  w.lon = *options.move_to_lon;
}

// The layer id and the mapping get decoders of their own because they turn the JSON value into
// another type; the other fields go straight into their members. An error from any field's decoder
// ends up as the text of the argument failure.
Result<ManualIngestArgs, std::string> ManualIngestArgs::decode(const nlohmann::json& v) {
  using R = ManualIngestArgs;
  RecordField<R> layer{"layerId", false,
                       [](R& r, const nlohmann::json& j) -> Result<void, std::string> {
                         QV_ASSIGN_OR_RETURN(int64_t id, ArgKind<int64_t>::decode(j));
                         r.layer_id = LayerId(id);
                         return {};
                       }};
  RecordField<R> mapping{"mapping", false,
                         [](R& r, const nlohmann::json& j) -> Result<void, std::string> {
                           QV_ASSIGN_OR_RETURN(r.mapping, formats::ManualMapping::from_json(j));
                           return {};
                         }};
  const std::vector<RecordField<R>> fields = {
      std::move(layer),
      record_field("path", &R::path),
      std::move(mapping),
      record_field("matchRegex", &R::match_regex),
      record_field("saveAsTemplate", &R::save_as_template),
  };
  return decode_record(v, "ManualIngestArgs", fields);
}

// ---------------------------------------------------------------------------
// The frame

AppResult<std::vector<formats::Template>> load_all_templates(
    const std::filesystem::path& app_data_dir) {
  // The built-in templates come first in the list and the user's follow. find_template returns the
  // first match, so a user template that bears a built-in name is not the one found by that name.
  QV_ASSIGN_OR_RETURN(std::vector<formats::Template> all, formats::bundled_templates());
  const std::filesystem::path folder = app_data_dir / "templates";
  auto user = formats::load_user_templates(folder);
  // A reason such as "Not a directory" alone does not say which folder.
  if (!user) {
    return Err(with_note(AppError(std::move(user).error()),
                         fmt::format(" (the templates folder {})", folder.string())));
  }
  for (auto& t : *user) all.push_back(std::move(t));
  return all;
}

// The comparison is exact, including letter case, and the first match wins. The template is
// returned as a copy, so the list may go away afterwards.
AppResult<formats::Template> find_template(std::span<const formats::Template> templates,
                                           std::string_view name) {
  for (const auto& t : templates) {
    if (t.name == name) return t;
  }
  return Err(AppError::internal(fmt::format("unknown template: {}", name)));
}

// "/data//run1/./log.csv/" gives "log.csv": the empty parts and "." leave the last real component
// in place. "data/.." and "/" have no file name, so the whole path is shown instead. Only '/'
// separates components.
std::string file_display_name(std::string_view path) {
  // The last component as a path reader sees it: repeated and trailing
  // separators and "." components do not count; ".." is no file name.
  std::string_view last;
  size_t start = 0;
  // The bound includes path.size() because a path ending in '/' has one more, empty, part there.
  // That part does not replace last, and the next start lies past the end, which stops the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return storage::utf8_lossy(path);
  return storage::utf8_lossy(last);
}

// Compares what the template produces with what the layer holds. A mismatch names both kinds, so
// the user can tell whether the template or the selected layer was the wrong choice.
AppStatus check_template_kind(const formats::Template& tmpl, const Layer& layer) {
  const LayerKind wanted = layer_kind_of(tmpl.layer_kind);
  if (wanted == layer.kind) return {};
  return Err(AppError::internal(
      fmt::format("template '{}' targets {} layers but selected layer is {}", tmpl.name,
                  layer_kind_debug(wanted), layer_kind_debug(layer.kind))));
}

// A sensor layer holds files of one template only; this keeps it so by comparing the new name with
// that of every file already there. Files stored without a template id do not count, and an empty
// layer accepts any template. The error takes the new name first, then the one found.
AppStatus check_same_sensor(storage::SqliteStore& store, const Layer& layer,
                            std::string_view template_name) {
  if (layer.kind != LayerKind::Sensor) return {};
  QV_ASSIGN_OR_RETURN(const std::vector<SourceFile> files, store.list_files(layer.id));
  for (const SourceFile& f : files) {
    if (!f.template_id) continue;
    if (*f.template_id != template_name) {
      return Err(AppError::sensor_mismatch(std::string(template_name), *f.template_id));
    }
  }
  return {};
}

// Writes one file into a transaction that belongs to the caller and commits nothing itself. On an
// error the source file record and the rows pushed so far are still in the transaction, so the
// caller must drop it rather than commit.
CoreResult<FileIngestOutcome> write_file_rows(storage::Transaction& tx, LayerId layer,
                                              LayerKind kind, const storage::NewSourceFile& file,
                                              const RowLoop& rows) {
  storage::Connection& conn = tx.conn();
  FileIngestOutcome out;
  // The file number and the first row index are read inside the transaction that uses them, so the
  // new rows continue the layer's numbering without a gap for another writer to take the same
  // values.
  QV_ASSIGN_OR_RETURN(out.file_idx, storage::next_file_idx_in(conn, layer));
  QV_ASSIGN_OR_RETURN(out.start_index,
                      storage::next_idx(conn, storage::data_table_for(kind), layer));
  QV_TRY(storage::insert_source_file(conn, layer, out.file_idx, file, storage::now_ms()));
  storage::SinkOptions options;
  options.index_order = storage::IndexOrder::Spatial;
  QV_ASSIGN_OR_RETURN(
      storage::IngestSink sink,
      storage::IngestSink::create(tx, layer, kind, out.file_idx, out.start_index, options));
  if (auto pushed = rows(sink); !pushed) {
    if (is_cancel(pushed.error())) return Err(CoreError::cancelled());
    // A failed push already is a store error: wrapped again, its text would
    // say "core: storage error: " twice.
    if (pushed.error().kind() == FormatError::Kind::Core) return Err(pushed.error().core_error());
    // A row the reader could not parse arrives here as another kind of format error. The function
    // can only return a CoreError, so its full text is kept inside a storage error.
    return Err(CoreError::storage(pushed.error().message()));
  }
  // finish consumes the sink and does the work left after the last row. Its count covers the rows
  // that were pushed, so rows cut by a wind rule are not part of row_count.
  QV_ASSIGN_OR_RETURN(storage::IngestSink::Finished finished, std::move(sink).finish());
  out.row_count = finished.count;
  out.columns = std::move(finished.columns);
  return out;
}

// Takes the write by value: on any early return it is destroyed here without having been
// committed. On success it is handed back, so that the caller chooses when to let it go relative
// to its cache updates.
AppResult<CommittedWrite> commit_file(AppState& state, LongWrite write, LayerId layer,
                                      LayerKind kind, const storage::NewSourceFile& file,
                                      const RowLoop& rows, const CancelToken* cancel) {
  QV_ASSIGN_OR_RETURN(FileIngestOutcome outcome,
                      write_file_rows(write.tx(), layer, kind, file, rows));
  // The spatial index of a large file takes seconds after its last row; a
  // Cancel that came meanwhile still finds nothing committed.
  if (cancel && cancel->is_cancelled()) return Err(AppError::cancelled());
  // Just one layer is named, so the change taken with front() below is that layer's.
  const LayerId changed[] = {layer};
  QV_ASSIGN_OR_RETURN(LongWrite::Committed done, write.commit(state, changed));
  return CommittedWrite{std::move(outcome), std::move(done.changes.front()), std::move(write)};
}

Result<void, FormatError> ingest_rows(RowPrefetcher& rows, storage::IngestSink& sink,
                                      JobHandle& job, uint64_t base, const WindRowRule* wind) {
  uint64_t pushed = 0;
  for (;;) {
    auto next = rows.next();
    // The end of the rows is looked at before the cancel flag, so a cancel that arrives after the
    // last row is left to the check in commit_file.
    if (next && *next == nullptr) return {};
    // The cancel is looked at before the reader's error: when both are there, the user who
    // cancelled is told of the cancel and not of a bad row.
    if (job.is_cancelled()) return Err(cancel_error());
    if (!next) return Err(std::move(next).error());
    PrefetchedRow& row = **next;
    // Only wind samples are clipped or moved; a row of another type passes through unchanged. A
    // clipped row is counted and skipped before it adds to pushed, so it moves neither the
    // progress nor the row count.
    if (wind) {
      if (auto* w = std::get_if<WindSample>(&row.row)) {
        if (clips_out(*wind->options, *w)) {
          ++*wind->clipped;
          continue;
        }
        move_to_point(*wind->options, *w);
      }
    }
    if (auto st = sink.push_compressed(row.row, rows.frame(row)); !st) {
      return Err(FormatError::core(std::move(st).error()));
    }
    // Reports the first row and then one row in 1024. Starting from base 0 these are positions 1,
    // 1025 and 2049: at 1024 the distance is 1023, which is not yet enough. The subtraction is
    // unsigned, so a later file's base must not lie below the last reported position.
    const uint64_t position = base + ++pushed;
    if (!job.has_reported() || position - job.last_reported() > 1023) {
      const std::optional<uint64_t> file_rows = rows.estimated_rows();
      // The file's row count is an estimate and may be too low. At position 2049 with an estimate
      // of 2000 and base 0 the total becomes 2049, so progress does not pass its own total.
      // Without an estimate the job's current total is kept.
      job.report(position, file_rows
                               ? std::optional<uint64_t>(std::max(position, base + *file_rows))
                               : job.total());
    }
  }
}

// Stores one sample as a complete source file, through the same commit as a file of many rows, so
// an averaged log gets its file number and row index in the same way.
AppResult<CommittedWrite> write_ingested_file(AppState& state, LongWrite write, LayerId layer,
                                              const storage::NewSourceFile& file,
                                              const WindSample& sample) {
  return commit_file(state, std::move(write), layer, LayerKind::Wind, file,
                     [&](storage::IngestSink& sink) -> Result<void, FormatError> {
                       if (auto st = sink.push(SinkRow(sample)); !st) {
                         return Err(FormatError::core(std::move(st).error()));
                       }
                       return {};
                     });
}

void prewarm_after_ingest(AppHandle& app, LayerId layer) {
  spawn_layer_prewarm(app, layer);
}

void track_data_uploaded(AppHandle& app, std::string_view template_name) {
  // Usage events are optional: without a sender there is nothing to send.
  if (auto analytics = app.managed().get<Analytics>()) {
    // The event carries the template name alone; neither the path nor the layer is sent.
    analytics->track("data uploaded", nlohmann::json{{"sensor", template_name}});
  }
}

// ---------------------------------------------------------------------------
// Detection

AppResult<std::vector<TemplateMatchDto>> ingest_match(AppState& state, const std::string& path) {
  QV_ASSIGN_OR_RETURN(auto templates, load_all_templates(state.app_data_dir()));
  // Detection works on a window at the start of the file, so its cost does not grow with the
  // length of the log.
  QV_ASSIGN_OR_RETURN(
      const std::string window,
      formats::read_header_window(std::filesystem::path(path), formats::kHeaderWindowLines));
  QV_ASSIGN_OR_RETURN(const std::vector<formats::MatchCandidate> candidates,
                      formats::match_text(window, templates));
  // The entries keep the order in which match_text returned the candidates, with the score
  // alongside, so the page can rank them without asking again. A template without a sensor type
  // gives an empty one.
  std::vector<TemplateMatchDto> entries;
  entries.reserve(candidates.size());
  for (const auto& c : candidates) {
    const formats::Template& t = c.template_;
    std::optional<std::string> sensor_type;
    if (t.sensor_type) sensor_type = std::string(formats::sensor_type_text(*t.sensor_type));
    entries.push_back(TemplateMatchDto{
        t.name, layer_kind_of(t.layer_kind), t.primary_value, std::move(sensor_type),
        std::string(formats::template_source_text(t.source)), c.score});
  }
  return entries;
}

AppResult<std::vector<std::string>> ingest_csv_headers(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::vector<std::string> headers,
                      formats::read_headers(std::filesystem::path(path)));
  return headers;
}

AppResult<std::string> ingest_suggest_match_regex(const std::string& path) {
  QV_ASSIGN_OR_RETURN(auto headers, ingest_csv_headers(path));
  // Builds the expression from the first four headers at most. The minimum also keeps the span
  // inside the vector when the file has fewer columns.
  const size_t n = std::min<size_t>(headers.size(), 4);
  return formats::auto_match_regex(std::span<const std::string>(headers.data(), n));
}

// ---------------------------------------------------------------------------
// Sensor logs

AppResult<IngestResult> ingest_csv(AppHandle& app, AppState& state, LayerId layer,
                                   const std::string& path, const std::string& template_name,
                                   bool prewarm) {
  // The template is looked up before the job starts, so an unknown name fails the command without
  // a job ever appearing on the page.
  QV_ASSIGN_OR_RETURN(auto templates, load_all_templates(state.app_data_dir()));
  QV_ASSIGN_OR_RETURN(formats::Template tmpl, find_template(templates, template_name));
  const std::string source_path = storage::utf8_lossy(path);
  const std::string display = file_display_name(path);
  JobHandle job =
      JobHandle::start(app, state.jobs(), fmt::format("Ingesting {}", display), std::nullopt);
  // The record holds the path as clean text for storage and display, while the file is opened with
  // the path as it was given. The mapping stays empty because the template's name is enough to
  // find it again.
  const storage::NewSourceFile file{source_path, display, tmpl.name, std::nullopt};
  auto committed = ingest_template_file(state, job, layer, path, tmpl, file);
  // From here on the job exists, so the failure goes to two places: the job ends with the message
  // and the reply carries the error itself.
  if (!committed) {
    std::move(job).fail(committed.error().message());
    return Err(std::move(committed).error());
  }
  return finish_template_ingest(app, state, std::move(job), layer, std::move(*committed), prewarm,
                                tmpl.name, {});
}

// ---------------------------------------------------------------------------
// Wind logs

namespace {

// Every path its own source file, each a long write into the project
// read earlier (serial); a failure keeps the files before it.
AppStatus ingest_wind_files(JobHandle& job, AppState& state, const LongWriteTurn& turn,
                            uint64_t serial, LayerId layer, const std::vector<std::string>& paths,
                            const formats::Template& tmpl, const WindIngestOptions& options,
                            WindIngestResult& result) {
  std::vector<std::string> kept;
  // Rows written by the files before the current one. After files of 3000 and 500 rows the third
  // one starts from 3500.
  uint64_t position = 0;
  for (const std::string& path : paths) {
    const std::string source_path = storage::utf8_lossy(path);
    const std::string display = file_display_name(path);
    // Each failure of a file goes through here. The first file's error stays as it is; from the
    // second on, it also names the files already committed, which the failure does not take back.
    auto fail = [&](AppError e) -> AppStatus {
      if (kept.empty()) return Err(std::move(e));
      return Err(with_note(e, kept_files_note(kept)));
    };
    // The file is opened before a write is begun, so one that cannot be read does not start a
    // transaction.
    auto reader = formats::parse_csv_file(std::filesystem::path(path), tmpl);
    if (!reader) return fail(std::move(reader).error());
    // The project guard was released after the layer was checked, and another project may have
    // been opened since. The serial ties the write to the project that was checked.
    auto write = LongWrite::begin_in(state, turn, serial);
    if (!write) return fail(std::move(write).error());
    RowPrefetcher rows(std::move(*reader));
    // The rule points at the result's own counter, so the clipped rows add up over all files.
    const WindRowRule rule{&options, &result.rows_clipped_out};
    const storage::NewSourceFile file{source_path, display, tmpl.name, std::nullopt};
    auto committed = commit_file(
        state, std::move(*write), layer, LayerKind::Wind, file,
        [&](storage::IngestSink& sink) { return ingest_rows(rows, sink, job, position, &rule); },
        &job.token());
    if (!committed) return fail(std::move(committed).error());
    const FileIngestOutcome& outcome = committed->outcome;
    // Positions count on over the files, so the page's bar never goes back.
    position += outcome.row_count;
    result.rows_ingested += outcome.row_count;
    result.files_ingested += 1;
    kept.push_back(display);
  }
  return {};
}

// All rows of all paths into one sample, one source file, written into
// the project read earlier (serial).
AppStatus ingest_wind_averaged(JobHandle& job, AppState& state, const LongWriteTurn& turn,
                               uint64_t serial, LayerId layer,
                               const std::vector<std::string>& paths, const formats::Template& tmpl,
                               const WindIngestOptions& options, WindIngestResult& result) {
  // Every file is read to its end before the write is begun, so no transaction stays open during
  // the reading, and a failure in any file leaves the layer as it was.
  WindAccumulator acc;
  for (const std::string& path : paths) {
    if (job.is_cancelled()) return Err(AppError::cancelled());
    QV_ASSIGN_OR_RETURN(formats::CsvRowReader reader,
                        formats::parse_csv_file(std::filesystem::path(path), tmpl));
    for (;;) {
      auto row = reader.next_row();
      if (row && !*row) break;
      if (job.is_cancelled()) return Err(AppError::cancelled());
      if (!row) return Err(std::move(row).error());
      // next_row gives a result around an optional row, hence the repeated dereference; the end
      // and the error have been handled above. Rows that are not wind samples do not enter the
      // average.
      const auto* w = std::get_if<WindSample>(&**row);
      if (!w) continue;
      if (clips_out(options, *w)) {
        ++result.rows_clipped_out;
      } else {
        acc.add(*w);
      }
    }
  }
  std::optional<WindSample> sample = acc.finish();
  // Reached when the files hold no wind rows or when clipping cut them all. An error is returned
  // instead of storing a file without a sample.
  if (!sample) {
    return Err(AppError::internal("no wind rows survived clipping; nothing to average"));
  }
  // The chosen point is applied to the finished average, which only replaces its position; the
  // samples are averaged as they were logged.
  move_to_point(options, *sample);
  // One path named a.csv is shown as "averaged (a.csv)" and three paths as "averaged (3 files)".
  // The source path has room for one file, so with several it is the first one's.
  const std::string display = paths.size() == 1
                                  ? fmt::format("averaged ({})", file_display_name(paths.front()))
                                  : fmt::format("averaged ({} files)", paths.size());
  const std::string source_path = storage::utf8_lossy(paths.front());
  const storage::NewSourceFile file{source_path, display, tmpl.name, std::nullopt};
  QV_ASSIGN_OR_RETURN(LongWrite write, LongWrite::begin_in(state, turn, serial));
  QV_ASSIGN_OR_RETURN(const CommittedWrite committed,
                      write_ingested_file(state, std::move(write), layer, file, *sample));
  result.files_ingested = 1;
  result.rows_ingested = committed.outcome.row_count;
  // The reading loop reports no progress, so the job gets its single step here, once the averaged
  // row is committed.
  job.tick_once();
  return {};
}

}  // namespace

AppResult<WindIngestResult> ingest_csv_wind(AppHandle& app, AppState& state, LayerId layer,
                                            const std::vector<std::string>& paths,
                                            const std::string& template_name,
                                            const WindIngestOptions& options) {
  // Also a precondition of ingest_wind_averaged, which takes paths.front() without a check.
  if (paths.empty()) return Err(AppError::internal("no files picked"));
  QV_ASSIGN_OR_RETURN(auto templates, load_all_templates(state.app_data_dir()));
  QV_ASSIGN_OR_RETURN(formats::Template tmpl, find_template(templates, template_name));
  const std::string label = options.average_single
                                ? fmt::format("Ingesting wind ({} files, averaged)", paths.size())
                                : fmt::format("Ingesting wind ({} files)", paths.size());
  JobHandle job = JobHandle::start(app, state.jobs(), label, std::nullopt);

  WindIngestResult result{layer, 0, 0, 0, options.average_single};
  // The work is a lambda so that each early return in it, including those inside the macros,
  // reaches the one place below that drops the tiles and fails the job.
  auto run = [&]() -> AppStatus {
    // Held for the whole run rather than for each file, so no other long write gets in between the
    // files of one command.
    QV_ASSIGN_OR_RETURN(LongWriteTurn turn, state.long_write_turn(&job.token()));
    uint64_t serial = 0;
    {
      QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
      QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
      QV_ASSIGN_OR_RETURN(const Layer record, project->store().get_layer(layer));
      // Tested before the template, so a wrong layer is reported as such. The template check that
      // follows then lets through only templates for wind.
      if (record.kind != LayerKind::Wind) {
        return Err(AppError::internal(fmt::format("ingest_csv_wind requires a WIND layer; got {}",
                                                  layer_kind_debug(record.kind))));
      }
      QV_TRY(check_template_kind(tmpl, record));
      // Remembers which project the checks were made on; the guard ends with this block, and the
      // later writes compare against it.
      serial = project->serial();
    }
    if (options.average_single) {
      return ingest_wind_averaged(job, state, turn, serial, layer, paths, tmpl, options, result);
    }
    return ingest_wind_files(job, state, turn, serial, layer, paths, tmpl, options, result);
  };
  if (auto st = run(); !st) {
    // Files committed before a failing one changed the layer: its tiles go.
    state.invalidate_tile_cache_for_layer(layer);
    std::move(job).fail(st.error().message());
    return Err(std::move(st).error());
  }
  state.invalidate_tile_cache_for_layer(layer);
  std::move(job).finish();
  // Sent once per command, however many files it took in, and only when the whole run succeeded.
  track_data_uploaded(app, tmpl.name);
  return result;
}

// ---------------------------------------------------------------------------
// Manual column mapping

AppResult<IngestResult> ingest_csv_manual(AppHandle& app, AppState& state,
                                          const ManualIngestArgs& args) {
  const std::string name =
      args.save_as_template ? *args.save_as_template : std::string(kManualTemplateName);
  // Made before the job starts, so a mapping that cannot become a template fails without a job and
  // before the data file is touched.
  QV_ASSIGN_OR_RETURN(
      const formats::Template tmpl,
      args.mapping.to_template(name, args.match_regex, formats::TemplateSource::User));
  if (args.save_as_template) {
    // Refused before any row is written: the file would be stored under a
    // built-in template's name while the mapping is saved where no lookup
    // ever finds it.
    QV_TRY(formats::refuse_bundled_name(name));
    // A saved expression that matches the empty text matches every later
    // file, which would make every detection ambiguous.
    auto re = formats::compile_template_regex(args.match_regex);
    // PartialMatch looks for the expression anywhere in the text, so one that matches "" can match
    // at the start of any text. "x*" is refused because it accepts zero characters; "lat" is
    // accepted.
    if (re && RE2::PartialMatch("", **re)) {
      return Err(AppError(FormatError::invalid_regex(
          name,
          "the match expression matches the empty text, so the saved template would match "
          "every file; give an expression that only this file's header fits")));
    }
  }
  const std::string source_path = storage::utf8_lossy(args.path);
  const std::string display = file_display_name(args.path);
  // Failures from here on drop the job unfinished: its done event says
  // "operation aborted" and the reply carries the error.
  JobHandle job =
      JobHandle::start(app, state.jobs(), fmt::format("Ingesting {}", display), std::nullopt);
  // The mapping is stored with the source file because a manual ingest without saveAsTemplate
  // leaves no template from which the columns could be looked up later.
  const std::string mapping_json = args.mapping.to_json();
  const storage::NewSourceFile file{source_path, display, tmpl.name, mapping_json};
  QV_ASSIGN_OR_RETURN(CommittedFile committed,
                      ingest_template_file(state, job, args.layer_id, args.path, tmpl, file));

  std::vector<std::string> warnings;
  if (args.save_as_template) {
    // The rows are committed: a template that cannot be written is told,
    // not turned into a failure that would leave the map stale.
    const std::string yaml = args.mapping.to_yaml(name, args.match_regex);
    auto saved = formats::save_template_to(state.app_data_dir() / "templates", name, yaml);
    if (!saved) {
      warnings.push_back(fmt::format("template '{}' not saved: {}", name, saved.error().message()));
    }
  }
  return finish_template_ingest(app, state, std::move(job), args.layer_id, std::move(committed),
                                /*prewarm=*/true, tmpl.name, std::move(warnings));
}

// ---------------------------------------------------------------------------
// KML and KMZ

AppResult<IngestResult> kml_import(AppHandle& app, AppState& state, LayerId layer,
                                   const std::string& path) {
  const std::string display = file_display_name(path);
  JobHandle job =
      JobHandle::start(app, state.jobs(), fmt::format("Importing {}", display), std::nullopt);
  IngestResult result{layer, 0, 0, {}};
  // As in the wind ingest, the lambda gathers the early returns into a single place where the job
  // is failed.
  auto run = [&]() -> AppStatus {
    // Reading and parsing come before the turn and the guard, so a large or broken file keeps
    // neither other writers nor other readers of the project waiting.
    QV_ASSIGN_OR_RETURN(const std::string text,
                        formats::read_kml_source(std::filesystem::path(path)));
    QV_ASSIGN_OR_RETURN(const formats::KmlParsed parsed,
                        formats::kml_parse::parse_str(text, storage::utf8_lossy(path)));
    for (const auto& w : parsed.warnings) {
      // Parts the parser left out do not fail the import; each becomes a warning with its kind and
      // the name of its element, or "(unnamed)" where it has none.
      result.warnings.push_back(
          fmt::format("ignored {} on '{}'", w.kind, w.name.value_or("(unnamed)")));
    }

    QV_ASSIGN_OR_RETURN(LongWriteTurn turn, state.long_write_turn(&job.token()));
    // Declared after the turn, so it is destroyed before it. The same holds for committed, which
    // takes the write over further down.
    std::optional<LongWrite> write;
    {
      QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
      QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
      QV_ASSIGN_OR_RETURN(const Layer record, project->store().get_layer(layer));
      if (record.kind != LayerKind::Boundaries) {
        return Err(AppError::internal("KML/KMZ ingest requires a BOUNDARIES layer"));
      }
      QV_ASSIGN_OR_RETURN(LongWrite begun, LongWrite::begin(turn, guard));
      write.emplace(std::move(begun));
    }
    const std::string source_path = storage::utf8_lossy(path);
    const storage::NewSourceFile file{source_path, display, std::nullopt, std::nullopt};
    QV_ASSIGN_OR_RETURN(const CommittedWrite committed,
                        commit_file(
                            state, std::move(*write), layer, LayerKind::Boundaries, file,
                            [&](storage::IngestSink& sink) -> Result<void, FormatError> {
                              for (const BoundaryFeature& f : parsed.features) {
                                // The cancel goes out as a format error and comes back from
                                // write_file_rows as a plain cancel, with none of the features
                                // committed.
                                if (job.is_cancelled()) return Err(cancel_error());
                                if (auto st = sink.push(SinkRow(f)); !st) {
                                  return Err(FormatError::core(std::move(st).error()));
                                }
                              }
                              return {};
                            },
                            &job.token()));
    // Filled in only after the commit, so the file number and the count refer to rows that are
    // really in the layer.
    result.file_idx = committed.outcome.file_idx;
    result.row_count = committed.outcome.row_count;
    return {};
  };
  // Unlike the wind ingest, a failure here leaves the tiles alone: the features come in a single
  // transaction, so either all of them are in the layer or none is.
  if (auto st = run(); !st) {
    std::move(job).fail(st.error().message());
    return Err(std::move(st).error());
  }
  state.invalidate_tile_cache_for_layer(layer);
  std::move(job).finish();
  return result;
}

// ---------------------------------------------------------------------------

void register_ingest_commands(Dispatcher& d) {
  // The three sync commands only read the start of a file and the templates and write nothing, so
  // they need neither a job nor the long-write turn.
  d.add_sync("ingest_match", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto path, c.arg<std::string>("path"));
    return reply(ingest_match(*state, path));
  });
  d.add_sync("ingest_csv_headers", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto path, c.arg<std::string>("path"));
    return reply(ingest_csv_headers(path));
  });
  d.add_sync("ingest_suggest_match_regex", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto path, c.arg<std::string>("path"));
    return reply(ingest_suggest_match_regex(path));
  });

  // The arguments are decoded before the blocking step is made, so a missing or malformed one
  // fails the call without occupying a thread of the pool.
  d.add_async("ingest_csv", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t layer, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto path, c.arg<std::string>("path"));
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::string>("templateName"));
    QV_ASSIGN_OR_RETURN(auto prewarm, c.arg<std::optional<bool>>("prewarm"));
    // The step runs after this function has returned, when c can no longer be used. It therefore
    // captures the app's address and owns its strings; the app itself must outlive the step.
    AppHandle* app = &c.app();
    return AsyncStep::blocking([app, state, layer, path = std::move(path), name = std::move(name),
                                prewarm]() -> Outcome {
      // The page may leave prewarm out, which counts as true; only an explicit false skips it.
      return reply(ingest_csv(*app, *state, LayerId(layer), path, name, prewarm.value_or(true)));
    });
  });
  d.add_async("ingest_csv_wind", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t layer, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto paths, c.arg<std::vector<std::string>>("paths"));
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::string>("templateName"));
    QV_ASSIGN_OR_RETURN(auto options, c.arg<WindIngestOptions>("options"));
    AppHandle* app = &c.app();
    // The paths and the name are moved into the step and the options copied, so the step refers to
    // nothing of the call that made it.
    return AsyncStep::blocking([app, state, layer, paths = std::move(paths), name = std::move(name),
                                options]() -> Outcome {
      return reply(ingest_csv_wind(*app, *state, LayerId(layer), paths, name, options));
    });
  });
  d.add_async("ingest_csv_manual", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto args, c.arg<ManualIngestArgs>("args"));
    AppHandle* app = &c.app();
    // The decoded record is moved in whole, so the mapping and the optional template name live as
    // long as the step.
    return AsyncStep::blocking([app, state, args = std::move(args)]() -> Outcome {
      return reply(ingest_csv_manual(*app, *state, args));
    });
  });
  d.add_async("kml_import", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t layer, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto path, c.arg<std::string>("path"));
    AppHandle* app = &c.app();
    return AsyncStep::blocking([app, state, layer, path = std::move(path)]() -> Outcome {
      return reply(kml_import(*app, *state, LayerId(layer), path));
    });
  });
}

}  // namespace qv::app::commands
