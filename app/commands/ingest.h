// Ingest: files into layers of the open project. Sensor logs through a
// named format template (ingest_csv), the template detection the page runs
// first (ingest_match, ingest_csv_headers, ingest_suggest_match_regex),
// anemometer logs per file or averaged (ingest_csv_wind), a log mapped by
// hand (ingest_csv_manual) and KML/KMZ boundary polygons (kml_import).
//
// Every command that writes runs one frame: a job with a label, the
// long-write turn, the layer checks under the project lock, then each file
// in one database transaction of its own on a writer connection, with the
// project lock released while the rows are written (commit_file, see
// app/commands/long_write.h): on any failure or cancel nothing of that file
// stays. At the commit the layer's cached tiles and point-store entry are
// dropped, then the new rows go to the point store, so the map never shows
// rows the database does not hold or misses rows it does.
//
// A new file format's ingest: a reader in formats/ that yields SinkRows,
// and a command body here that opens the job and calls commit_file with
// its row loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/long_write.h"
#include "app/commands/mod.h"
#include "app/commands/records.h"
#include "app/spine/error.h"
#include "app/spine/handle.h"
#include "app/spine/progress.h"
#include "app/spine/state.h"
#include "core/model.h"
#include "formats/error.h"
#include "formats/manual.h"
#include "formats/template.h"
#include "storage/ingest.h"
#include "storage/store.h"

namespace qv::app::commands {

class RowPrefetcher;

// ---------------------------------------------------------------------------
// Arguments and replies

// The reply records (IngestResult, WindIngestResult, TemplateMatchDto) and
// the wind options are in app/commands/records.h.

// With at least one bound given: a row without a timestamp, or one outside
// the bounds (both inclusive), is clipped out.
bool clips_out(const WindIngestOptions& options, const WindSample& w);
// Moves the sample to the move-to point when both coordinates are given.
void move_to_point(const WindIngestOptions& options, WindSample& w);

// The "args" argument of ingest_csv_manual.
struct ManualIngestArgs {
  LayerId layer_id;
  std::string path;
  formats::ManualMapping mapping;
  std::string match_regex;  // the empty text is accepted
  std::optional<std::string> save_as_template;

  static Result<ManualIngestArgs, std::string> decode(const nlohmann::json& v);
};

// The template name a manual ingest uses when none is saved.
inline constexpr std::string_view kManualTemplateName = "Manual mapping";

// ---------------------------------------------------------------------------
// The shared frame

// The built-in templates in their order, then the user templates of
// "<app data>/templates". A FormatError converts as usual.
AppResult<std::vector<formats::Template>> load_all_templates(
    const std::filesystem::path& app_data_dir);
// The first template of that name (byte for byte); Internal "unknown
// template: {}" when none.
AppResult<formats::Template> find_template(std::span<const formats::Template> templates,
                                           std::string_view name);
// The path's last component when it is a normal file name, else the whole
// path; invalid UTF-8 replaced.
std::string file_display_name(std::string_view path);
// Internal "template '{}' targets {} layers but selected layer is {}" when
// the template's kind is not the layer's.
AppStatus check_template_kind(const formats::Template& tmpl, const Layer& layer);
// Sensor layers only: SensorMismatch when a file of the layer carries
// another template name; files without one are passed over.
AppStatus check_same_sensor(storage::SqliteStore& store, const Layer& layer,
                            std::string_view template_name);

// One committed file.
struct FileIngestOutcome {
  uint32_t file_idx = 0;
  uint32_t row_count = 0;
  uint32_t start_index = 0;              // the first row index the file used
  std::optional<SensorColumns> columns;  // point layers only
};

// What a file transaction runs between the source-file row and its count:
// pushes the rows into the sink. A FormatError wrapping the core Cancelled
// is a cancel.
using RowLoop = std::function<Result<void, formats::FormatError>(storage::IngestSink&)>;

// Writes one file's rows in a long write's transaction: file index and
// start index, the source-file row with row_count 0, the rows, their
// spatial index, the count; nothing is committed. A database failure is
// Storage; an error of the row loop is wrapped in Storage, except a cancel,
// which is Cancelled.
CoreResult<FileIngestOutcome> write_file_rows(storage::Transaction& tx, LayerId layer,
                                              LayerKind kind, const storage::NewSourceFile& file,
                                              const RowLoop& rows);

// One file written by write_file_rows and committed, the layer's rows
// marked changed in the commit's guard section. The write comes back for
// the caller to drop once the caches are published (its connection then
// gives the log's space back). Any failure leaves nothing of the file, and
// so does `cancel` set at any time before the commit (Cancelled).
struct CommittedWrite {
  FileIngestOutcome outcome;
  RowsChange change;
  LongWrite write;
};
AppResult<CommittedWrite> commit_file(AppState& state, LongWrite write, LayerId layer,
                                      LayerKind kind, const storage::NewSourceFile& file,
                                      const RowLoop& rows, const CancelToken* cancel = nullptr);

// The row loop of a template ingest: the cancel token is read before each
// row, a row error ends the loop, a push failure becomes the FormatError
// wrapping it. Progress goes out after the first pushed row and then
// whenever the position is more than 1023 past the last one reported; the
// position is base plus the rows pushed by this call, and the event's total
// base plus the rows the file is expected to give (extrapolated from the
// bytes read so far), so that one large file shows how far it has come;
// none when that is unknown. A wind rule, when
// given, clips and moves wind rows (a clipped row counts in *clipped and
// does not advance the position).
struct WindRowRule {
  const WindIngestOptions* options = nullptr;
  uint32_t* clipped = nullptr;
};
Result<void, formats::FormatError> ingest_rows(RowPrefetcher& rows, storage::IngestSink& sink,
                                               JobHandle& job, uint64_t base = 0,
                                               const WindRowRule* wind = nullptr);

// One source file holding exactly one wind row, committed as commit_file
// commits.
AppResult<CommittedWrite> write_ingested_file(AppState& state, LongWrite write, LayerId layer,
                                              const storage::NewSourceFile& file,
                                              const WindSample& sample);

// After a committed point-layer ingest: builds the layer's first map tiles
// ahead of the page's requests, without waiting. The tile prewarm is not
// built yet; until it is this does nothing.
void prewarm_after_ingest(AppHandle& app, LayerId layer);
// The usage event "data uploaded" with the template's name. No usage-event
// sender exists yet; without one nothing is sent.
void track_data_uploaded(AppHandle& app, std::string_view template_name);

// ---------------------------------------------------------------------------
// Command bodies. The writing ones run on the blocking pool and open a job
// on app; they never throw.

// Templates that match the file's first 50 lines, best first.
AppResult<std::vector<TemplateMatchDto>> ingest_match(AppState& state, const std::string& path);
// The names of the file's first record.
AppResult<std::vector<std::string>> ingest_csv_headers(const std::string& path);
// An expression that matches the file's header: its first four names.
AppResult<std::string> ingest_suggest_match_regex(const std::string& path);

AppResult<IngestResult> ingest_csv(AppHandle& app, AppState& state, LayerId layer,
                                   const std::string& path, const std::string& template_name,
                                   bool prewarm);
AppResult<WindIngestResult> ingest_csv_wind(AppHandle& app, AppState& state, LayerId layer,
                                            const std::vector<std::string>& paths,
                                            const std::string& template_name,
                                            const WindIngestOptions& options);
// A template that cannot be saved after the rows were committed is a
// warning of the reply, not a failure. Refused before the job: a match
// expression that does not compile, and, when the mapping is to be saved,
// one that matches the empty text (it would match every later file).
AppResult<IngestResult> ingest_csv_manual(AppHandle& app, AppState& state,
                                          const ManualIngestArgs& args);
AppResult<IngestResult> kml_import(AppHandle& app, AppState& state, LayerId layer,
                                   const std::string& path);

// ingest_match, ingest_csv_headers, ingest_suggest_match_regex (synchronous),
// ingest_csv, ingest_csv_wind, ingest_csv_manual, kml_import (asynchronous).
void register_ingest_commands(Dispatcher& d);

}  // namespace qv::app::commands
