// Tool catalogue, dispatch by name and the argument-record reader, and the
// sixteen tools of the application: the inspection tools read the open
// project through the same store, tile and template operations as the
// window; the analysis tools call the window's command bodies, without a
// job. Replies are nlohmann objects, whose keys are kept in byte order.
#include "app/mcp/tools.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "app/commands/lateral_correction.h"
#include "app/commands/layers.h"
#include "app/commands/leak.h"
#include "app/commands/plume_algo.h"
#include "app/commands/project.h"
#include "app/commands/tiles.h"
#include "app/commands/track_segmentation.h"
#include "app/spine/logging.h"
#include "app/spine/state.h"
#include "app/userfiles/recent.h"
#include "formats/bundled_templates.h"
#include "storage/schema.h"
#include "storage/store.h"
#include "tiles/geojson.h"

namespace qv::app::mcp {

// Turns a tool name and JSON arguments into a JSON reply or a ToolError. ToolRegistry::call picks
// the tool, which reads its arguments through ArgRecord, works on the AppState, either under the
// project guard or through a command body, and builds the reply. Application errors become tool
// errors through ToolError::from, with run_error and as_invalid_params sorting out the refusals
// and bad parameters of the analysis runs. ArgRecord accepts an object by key or an array by
// position, so the order in which a tool reads its fields is part of its interface. app_tools
// builds the application's registry once and shares it.
ToolError ToolError::from(const AppError& e) {
  if (e.kind() == AppError::Kind::NoActiveProject) {
    return rejected(std::string(kNoProjectForAgent));
  }
  return failed(e.message());
}

// The first tool under a name wins: a second one is dropped, the list stays as it was and false
// comes back. A new tool therefore needs a name of its own.
bool ToolRegistry::add(ToolEntry entry, ToolFn fn) {
  for (const Tool& t : tools_) {
    if (t.entry.name == entry.name) return false;
  }
  tools_.push_back({std::move(entry), std::move(fn)});
  return true;
}

// Copies the entries without their functions, in the order in which they were added.
std::vector<ToolEntry> ToolRegistry::all_tools() const {
  std::vector<ToolEntry> out;
  out.reserve(tools_.size());
  for (const Tool& t : tools_) out.push_back(t.entry);
  return out;
}

// Names must match exactly, including case. The arguments are moved into the tool, and an
// exception thrown by the tool passes through to the caller.
ToolResult ToolRegistry::call(std::string_view name, nlohmann::json arguments,
                              const std::shared_ptr<AppState>& state) const {
  for (const Tool& t : tools_) {
    if (t.entry.name == name) return t.fn(std::move(arguments), state);
  }
  return Err(ToolError::unknown_tool(std::string(name)));
}

// ---------------------------------------------------------------------------
// The application's tools.

namespace {

using json = nlohmann::json;
using app::AppResult;

// A float as the replies write it: finite as a number, else null.
json number(double v) {
  // JSON has no NaN or infinity, so both are written as null.
  return std::isfinite(v) ? json(v) : json(nullptr);
}
// A missing value and one that is not finite look the same in the reply: null.
json number(const std::optional<double>& v) {
  return v ? number(*v) : json(nullptr);
}
template <class T>
json or_null(const std::optional<T>& v) {
  // Does no check for finite values, so optional floats go through number() instead; this one
  // serves texts and integers.
  return v ? json(*v) : json(nullptr);
}

// The steady clock does not jump when the system time is set. Parts of a millisecond are cut off:
// 1.9 ms counts as 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

// The tool's value, or its application error through ToolError::from.
ToolResult from_app(AppResult<json> r) {
  if (!r) return Err(ToolError::from(r.error()));
  return std::move(*r);
}

// Runs body(store) with the project guard held; NoActiveProject when no
// project is open. Store errors convert to AppError on the way out.
template <class F>
AppResult<json> with_store(AppState& state, F body) {
  // The guard is a local of this function, so the store reference is good only while body runs. A
  // body has to copy what it needs into its result and must not keep the reference.
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  return body(project->store());
}

// How a run's failure reaches the agent: an Internal error whose text
// begins with the run's own prefix is a refusal, shown unchanged;
// everything else goes through ToolError::from.
ToolError run_error(const AppError& e, std::string_view prefix) {
  // Both conditions must hold. With the prefix "plume:", an Internal error "plume: source layer 5
  // holds ..." is a refusal, while an Internal error that starts with "layer 5" is a failure.
  if (e.kind() == AppError::Kind::Internal && e.text().starts_with(prefix)) {
    return ToolError::rejected(e.text());
  }
  return ToolError::from(e);
}

// A parameter check of a command body answered as a bad argument.
Result<void, ToolError> as_invalid_params(const AppStatus& check) {
  // Called before the run starts, so that a value out of range is reported as the caller's bad
  // argument and not as a failed run.
  if (!check) return Err(ToolError::invalid_params(check.error().text()));
  return {};
}

// Members of the source files' final components, for project_open.
std::optional<std::string> final_component(const std::string& path) {
  const std::filesystem::path p(path);
  // A path that ends in a slash, such as "/data/site/", has an empty last component and gives
  // nothing, as does the root.
  if (!p.has_filename()) return std::nullopt;
  const std::string name = p.filename().string();
  // std::filesystem counts "." and ".." as file names, so has_filename() lets them through.
  // Neither names a project folder.
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

// Folds only A to Z, independent of the locale: "Survey-Site" equals "survey-site", but an
// accented capital differs from its small letter because other bytes are compared as they are.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Inspection tools

ToolResult project_info_tool(json, const std::shared_ptr<AppState>& state) {
  // The lambda is called on the spot. It gives QV_ASSIGN_OR_RETURN a function that returns
  // AppResult, so an AppError leaves through from_app and is converted in one place.
  return from_app([&]() -> AppResult<json> {
    QV_ASSIGN_OR_RETURN(const std::optional<std::string> dir, commands::project_active(*state));
    // No open project is a normal answer here: dir and schemaVersion are null and isOpen is false.
    // The version is the constant of this program, whereas project_open reports the one read from
    // the opened store.
    return json{{"dir", or_null(dir)},
                {"isOpen", dir.has_value()},
                {"schemaVersion", dir ? json(storage::kSchemaVersion) : json(nullptr)}};
  }());
}

ToolResult project_open_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "ProjectOpenArgs", 1));
  QV_ASSIGN_OR_RETURN(const std::string name, rec.field<std::string>("name"));
  // The step that records the project as recent is passed in as a function and runs after the
  // switch. Here it keeps only the success or error of recent::touch.
  return open_recent_project(
      *state, name,
      [](const std::filesystem::path& data_dir, const std::filesystem::path& dir) -> AppStatus {
        QV_TRY(recent::touch(data_dir, dir));
        return {};
      });
}

ToolResult prewarm_tiles_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "PrewarmArgs", 1));
  QV_ASSIGN_OR_RETURN(const std::optional<int64_t> layer_id,
                      rec.field<std::optional<int64_t>>("layerId"));
  std::vector<LayerId> ids;
  if (layer_id) {
    // A given id is taken without looking the layer up; if the prewarm returns no count for it,
    // the reply simply lists no layer.
    ids.push_back(LayerId(*layer_id));
  } else {
    // Collects the ids under the project guard and lets the guard go before any tile is built. The
    // result travels through the captured ids; the JSON value returned is only a filler for
    // with_store.
    auto listed = with_store(*state, [&](storage::SqliteStore& store) -> AppResult<json> {
      QV_ASSIGN_OR_RETURN(const std::vector<Layer> layers, store.list_layers());
      for (const Layer& l : layers) {
        if (is_point_layer(l.kind)) ids.push_back(l.id);
      }
      return json();
    });
    if (!listed) return Err(ToolError::from(listed.error()));
  }
  const auto start = std::chrono::steady_clock::now();
  json per_layer = json::array();
  uint64_t built = 0;
  uint64_t failed = 0;
  for (const LayerId id : ids) {
    const std::optional<commands::PrewarmCount> count =
        commands::prewarm_layer_tiles_counted(*state, id);
    // A layer without a count is left out of the reply, so "layers" can be smaller than the number
    // of ids tried.
    if (!count) continue;
    per_layer.push_back({{"layerId", id.value},
                         {"tilesBuilt", count->built},
                         {"tilesFailed", count->failed},
                         {"elapsedMs", count->elapsed_ms}});
    built += count->built;
    failed += count->failed;
  }
  // A braced list is evaluated from left to right, so the size is read before per_layer is moved
  // away; "layers" has to stay ahead of "perLayer". elapsedMs covers the whole loop, including
  // layers that were left out, and is not the sum of the entries.
  return json{{"layers", per_layer.size()},
              {"tilesBuilt", built},
              {"tilesFailed", failed},
              {"elapsedMs", elapsed_ms(start)},
              {"perLayer", std::move(per_layer)}};
}

ToolResult list_layers_tool(json, const std::shared_ptr<AppState>& state) {
  return from_app(with_store(*state, [](storage::SqliteStore& store) -> AppResult<json> {
    QV_ASSIGN_OR_RETURN(const std::vector<Layer> layers, store.list_layers());
    json out = json::array();
    for (const Layer& l : layers) {
      // Counts layer by layer; a count that fails ends the whole call with its error, so no
      // partial list is returned.
      QV_ASSIGN_OR_RETURN(const uint64_t rows, store.layer_stored_row_count(l.id));
      out.push_back({{"id", l.id.value},
                     {"name", l.name},
                     {"kind", layer_kind_text(l.kind)},
                     {"visible", l.visible},
                     {"rowCount", rows}});
    }
    return out;
  }));
}

// Reads the single argument of the tools that take just a layer. The record name appears only in
// error texts. Whether the layer exists is not looked at here; that is left to the call that uses
// the id.
Result<LayerId, ToolError> layer_id_arg(const json& args, std::string_view record) {
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, record, 1));
  QV_ASSIGN_OR_RETURN(const int64_t id, rec.field<int64_t>("layerId"));
  return LayerId(id);
}

ToolResult list_layer_files_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(const LayerId id, layer_id_arg(args, "LayerIdArg"));
  // Arguments are read before this point, outside the lambda, because their errors are already
  // ToolErrors and need no conversion.
  return from_app([&]() -> AppResult<json> {
    QV_ASSIGN_OR_RETURN(const auto files, commands::layer_files(*state, id));
    json out = json::array();
    for (const commands::SourceFileDto& f : files) {
      out.push_back({{"fileIdx", f.file_idx},
                     {"sourcePath", f.source_path},
                     {"displayName", f.display_name},
                     {"templateId", or_null(f.template_id)},
                     {"rowCount", f.row_count},
                     {"ingestTsMs", f.ingest_ts_ms}});
    }
    return out;
  }());
}

ToolResult layer_bbox_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(const LayerId id, layer_id_arg(args, "LayerIdArg"));
  return from_app([&]() -> AppResult<json> {
    QV_ASSIGN_OR_RETURN(const auto box, commands::layer_bbox(*state, id));
    // A layer without a box is answered with null, not with an error, so a client can tell it from
    // a failed call.
    if (!box) return json(nullptr);
    return json{{"minLat", number(box->box.min_lat)},
                {"maxLat", number(box->box.max_lat)},
                {"minLon", number(box->box.min_lon)},
                {"maxLon", number(box->box.max_lon)}};
  }());
}

ToolResult layer_value_quantiles_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "QuantileArgs", 2));
  QV_ASSIGN_OR_RETURN(const int64_t id, rec.field<int64_t>("layerId"));
  QV_ASSIGN_OR_RETURN(auto given, rec.field<std::optional<std::vector<double>>>("quantiles"));
  // Leaving the list out selects the defaults below, but an explicitly empty list is refused.
  if (given && given->empty()) {
    return Err(ToolError::invalid_params("quantiles must be non-empty if provided"));
  }
  const std::vector<double> fractions = given.value_or(std::vector<double>{0.05, 0.5, 0.95});
  return from_app(with_store(*state, [&](storage::SqliteStore& store) -> AppResult<json> {
    QV_ASSIGN_OR_RETURN(const Layer layer, store.get_layer(LayerId(id)));
    // A layer of another kind gives null as a successful reply; an unknown id has already returned
    // an error from get_layer.
    if (!is_point_layer(layer.kind)) return json(nullptr);
    QV_ASSIGN_OR_RETURN(const auto results, store.sensor_repo().value_quantiles(
                                                LayerId(id), SensorColumn::Value, fractions));
    // lo and hi follow the quantiles asked for, not all the rows: with the default fractions, min
    // and max are the 5 % and 95 % values. Asking for 0 and 1 widens them to the ends of the data.
    std::optional<double> lo;
    std::optional<double> hi;
    json values = json::array();
    for (const std::optional<double>& v : results) {
      values.push_back(number(v));
      // The entry stays in values as null, so values keeps the order and length of the results,
      // but it does not count towards min and max.
      if (!v || !std::isfinite(*v)) continue;
      lo = lo ? std::min(*lo, *v) : *v;
      hi = hi ? std::max(*hi, *v) : *v;
    }
    // Without one finite quantile, for example in a layer with no usable values, the whole reply
    // is null.
    if (!lo) return json(nullptr);
    return json{
        {"quantiles", fractions}, {"values", std::move(values)}, {"min", *lo}, {"max", *hi}};
  }));
}

// How many points layer_columns looks at for extras keys.
constexpr uint32_t kColumnSample = 200;

ToolResult layer_columns_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(const LayerId id, layer_id_arg(args, "LayerIdArg"));
  return from_app(with_store(*state, [&](storage::SqliteStore& store) -> AppResult<json> {
    QV_ASSIGN_OR_RETURN(const Layer layer, store.get_layer(id));
    if (!is_point_layer(layer.kind)) {
      // Other kinds get the same shape with both lists empty, so a client needs no special case.
      return json{{"firstClass", json::array()}, {"extras", json::array()}};
    }
    // The first points in flight order: a bounded read, not the layer.
    QV_ASSIGN_OR_RETURN(const auto rows,
                        store.sensor_repo().fetch_indexed_batch(id, std::nullopt, kColumnSample));
    // The set removes repeats across rows and hands the keys back sorted, so the reply does not
    // depend on the order in which rows mention them.
    std::set<std::string> keys;
    for (const auto& [idx, point] : rows) {
      if (!point.extras_json) continue;
      // Parses without exceptions: a row whose extras are not valid JSON, or not an object, is
      // passed over and the others still count. The row {"gpsSats":12,"temperatureC":21.5} adds
      // two keys.
      const json extras = json::parse(*point.extras_json, nullptr, /*allow_exceptions=*/false);
      if (extras.is_discarded() || !extras.is_object()) continue;
      for (const auto& [key, value] : extras.items()) keys.insert(key);
    }
    // The first-class names are a fixed list, given whether or not the rows hold values for them.
    // A key of the extras that first occurs after the sampled rows is not reported.
    return json{{"firstClass",
                 {"lat", "lon", "ts_ms", "value", "altitude", "alt_ttf", "pitch", "roll", "heading",
                  "ground_speed"}},
                {"extras", json(std::vector<std::string>(keys.begin(), keys.end()))}};
  }));
}

// Fields without a value are written as null, so each row has the same keys.
json sensor_row(const SensorPoint& p) {
  json extras = nullptr;
  if (p.extras_json) {
    extras = json::parse(*p.extras_json, nullptr, /*allow_exceptions=*/false);
    // Text that does not parse becomes null instead of failing the row. Valid JSON that is not an
    // object is passed on as it is, unlike in layer_columns_tool.
    if (extras.is_discarded()) extras = nullptr;
  }
  return json{{"lat", number(p.lat)},           {"lon", number(p.lon)},
              {"tsMs", or_null(p.ts_ms)},       {"value", number(p.value)},
              {"altitude", number(p.altitude)}, {"altTtf", number(p.alt_ttf)},
              {"pitch", number(p.pitch)},       {"roll", number(p.roll)},
              {"heading", number(p.heading)},   {"groundSpeed", number(p.ground_speed)},
              {"extras", std::move(extras)}};
}

json wind_row(const WindSample& w) {
  return json{{"lat", number(w.lat)},
              {"lon", number(w.lon)},
              {"tsMs", or_null(w.ts_ms)},
              {"speedMs", number(w.speed_ms)},
              {"directionDeg", number(w.direction_deg)},
              {"heightM", number(w.height_m)}};
}

// The default and the cap are repeated to clients: the cap stands as the maximum of "n" in the
// schema of layer_sample_rows, and the two must change together.
constexpr uint64_t kSampleRowsDefault = 50;
constexpr uint64_t kSampleRowsCap = 1000;

ToolResult layer_sample_rows_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "SampleRowsArgs", 2));
  QV_ASSIGN_OR_RETURN(const int64_t id, rec.field<int64_t>("layerId"));
  QV_ASSIGN_OR_RETURN(const auto given, rec.field<std::optional<uint64_t>>("n"));
  // Out-of-range values are pulled in, not refused: no n gives 50, 0 gives 1 and 5000 gives 1000.
  // The upper bound also makes the later cast to 32 bits lossless.
  const uint64_t n = std::clamp<uint64_t>(given.value_or(kSampleRowsDefault), 1, kSampleRowsCap);
  return from_app(with_store(*state, [&](storage::SqliteStore& store) -> AppResult<json> {
    QV_ASSIGN_OR_RETURN(const Layer layer, store.get_layer(LayerId(id)));
    json out = json::array();
    switch (layer.kind) {
      case LayerKind::Wind: {
        // Reads the whole wind layer and then copies at most n samples, so the cap limits the
        // reply but not the read.
        QV_ASSIGN_OR_RETURN(const auto samples, store.wind_repo().fetch_all(LayerId(id)));
        for (size_t i = 0; i < samples.size() && i < n; ++i) out.push_back(wind_row(samples[i]));
        return out;
      }
      case LayerKind::Boundaries:
      case LayerKind::Plumes:
        // Shapes have no rows to sample. The error goes through from_app, so the agent sees it as
        // a failure with this hint in the text.
        return Err(AppError::internal(
            fmt::format("layer {} is a {} layer; use list_layer_files or layer_bbox instead", id,
                        layer_kind_text(layer.kind))));
      // Both point kinds are kept in the sensor repository, so they leave the switch and share the
      // read below.
      case LayerKind::Sensor:
      case LayerKind::Leaks:
        break;
    }
    // The first rows in flight order, read as a bounded batch.
    QV_ASSIGN_OR_RETURN(const auto rows, store.sensor_repo().fetch_indexed_batch(
                                             LayerId(id), std::nullopt, static_cast<uint32_t>(n)));
    for (const auto& [idx, point] : rows) out.push_back(sensor_row(point));
    return out;
  }));
}

ToolResult layer_wind_geojson_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(const LayerId id, layer_id_arg(args, "WindGeojsonArgs"));
  return from_app(with_store(*state, [&](storage::SqliteStore& store) -> AppResult<json> {
    QV_ASSIGN_OR_RETURN(const Layer layer, store.get_layer(id));
    // Unlike the inspection tools that answer null or empty lists for an unsuitable kind, this one
    // reports an error naming the kind it found.
    if (layer.kind != LayerKind::Wind) {
      return Err(AppError::internal(fmt::format("layer {} is not a wind layer (got {})", id.value,
                                                layer_kind_debug(layer.kind))));
    }
    QV_ASSIGN_OR_RETURN(const auto samples, store.wind_repo().fetch_all(id));
    // The text comes from the builder in tiles and is parsed back, so the reply is an object and
    // not a quoted string. Parsing without exceptions turns bad text into the error below.
    json parsed = json::parse(tiles::wind_geojson(samples), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      return Err(AppError::internal("wind_geojson parse: the map's GeoJSON text is not JSON"));
    }
    return parsed;
  }));
}

// The hint comes from the caller and tells which of the two lists the template was loaded from,
// while "source" is taken from the template itself.
json template_entry(const formats::Template& t, std::string_view hint) {
  return json{{"name", t.name},
              {"layerKind", formats::layer_kind_hint_text(t.layer_kind)},
              {"primaryValue", or_null(t.primary_value)},
              {"source", formats::template_source_text(t.source)},
              {"sourceHint", hint}};
}

ToolResult list_templates_tool(json, const std::shared_ptr<AppState>& state) {
  auto bundled = formats::bundled_templates();
  // Bundled templates that cannot be loaded fail the call, in contrast to the user's own further
  // down.
  if (!bundled) {
    return Err(ToolError::failed(fmt::format("bundled templates: {}", bundled.error().message())));
  }
  json out = json::array();
  // Bundled entries come first and user entries after them. The two lists are joined without
  // comparing names, so one name can occur in both.
  for (const formats::Template& t : *bundled) out.push_back(template_entry(t, "bundled"));
  // A folder that cannot be read lists no user template; the call succeeds,
  // and the log says why they are missing and which file to mend.
  if (auto user = formats::load_user_templates(state->app_data_dir() / "templates")) {
    for (const formats::Template& t : *user) out.push_back(template_entry(t, "user"));
  } else {
    log_warn("qv_app::mcp::tools", "list_templates: the user templates are left out: {}",
             user.error().message());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Analysis tools

constexpr std::string_view kLateralPrefix = "lateral correction:";
// run_error compares these prefixes with the start of an error's text. They must stay equal to
// what the command bodies write; if one drifts apart, that run's refusals are reported as
// failures.
constexpr std::string_view kLeakPrefix = "leak detection:";
constexpr std::string_view kPlumePrefix = "plume:";
constexpr std::string_view kTrackPrefix = "track segmentation:";

ToolResult list_algorithms_tool(json, const std::shared_ptr<AppState>&) {
  // kind is a JSON value and not a text, because an algorithm that makes no new layer passes null.
  const auto entry = [](std::string_view name, std::string_view tool, json kind,
                        std::string_view description) {
    return json{{"name", name},
                {"tool", tool},
                {"outputLayerKind", std::move(kind)},
                {"description", description}};
  };
  // The list is written by hand and not derived from the registry, so a new run_* tool has to be
  // entered here as well as in register_app_tools.
  return json::array({
      entry(
          "lateral_correction", "run_lateral_correction", "sensor",
          "Rewrite each row's lat/lon in a SENSOR layer to the ground footprint of a "
          "nadir-mounted laser under that row's pitch / roll / heading. Errors on any row missing "
          "pitch, roll, heading, or altitude (AGL meters). Pass `outputLayerName` to override the "
          "default `<source>_corrected`."),
      entry("leak_detection", "run_leak_detection", "sensor",
            "Six-step §11 pipeline: threshold → DBSCAN → wind-position weighting → weighted "
            "centroid → secondary-cloud removal → sector clip. Creates a new SENSOR layer with one "
            "row per detected cluster. Pass `outputLayerName` to choose the destination name; "
            "otherwise defaults to `<source>_leaks_<threshold>`."),
      entry("track_segmentation", "run_track_segmentation", "sensor",
            "Detect lawnmower-style survey patterns in a SENSOR layer and emit a new SENSOR layer "
            "where each row carries `patternId` / `scanLineId` / `segmentId` in `extras_json`. "
            "Unclassified points are kept with null ids. Pass `outputLayerName` to choose the "
            "destination name; otherwise defaults to `<source>_tracks`."),
      entry("plume_q", "run_plume_q", nullptr,
            "Estimate Q (kg/hr) for every plume shape in a layer by auto-generating N flux planes "
            "perpendicular to wind across each polygon's downwind extent, integrating each chord, "
            "and taking the median. Persists the per-shape Q onto each shape and returns one entry "
            "per shape; no new layer is created."),
  });
}

// Reads three fields in the order source, output name, skipInvalid; that order is the layout of an
// argument array.
ToolResult run_lateral_correction_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "LateralCorrectionRunArgs", 3));
  commands::LateralCorrectionArgs a;
  QV_ASSIGN_OR_RETURN(const int64_t source, rec.field<int64_t>("sourceLayerId"));
  QV_ASSIGN_OR_RETURN(a.output_layer_name,
                      rec.field<std::optional<std::string>>("outputLayerName"));
  // The default is stated a second time in the tool's schema and in its description; all three
  // must agree.
  QV_ASSIGN_OR_RETURN(a.skip_invalid, rec.field_or<bool>("skipInvalid", true));
  a.source_layer_id = LayerId(source);
  auto r = commands::run_lateral_correction_impl(*state, a);
  // A refusal of the run keeps its own words here; other errors are converted as for every tool.
  if (!r) return Err(run_error(r.error(), kLateralPrefix));
  return json{{"outputLayerId", r->output_layer_id.value},
              {"outputLayerName", r->output_layer_name},
              {"rowCount", r->row_count},
              {"skippedCount", r->skipped_count},
              {"meanOffsetM", number(r->mean_offset_m)},
              {"maxOffsetM", number(r->max_offset_m)},
              {"meanBearingDeg", number(r->mean_bearing_deg)}};
}

// As an array, the arguments are source, wind, boundary, output name and overrides. Only the
// source is read as a required field.
ToolResult run_leak_detection_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "LeakRunArgs", 5));
  commands::LeakDetectionArgs a;
  QV_ASSIGN_OR_RETURN(const int64_t source, rec.field<int64_t>("sourceLayerId"));
  QV_ASSIGN_OR_RETURN(const auto wind, rec.field<std::optional<int64_t>>("windLayerId"));
  QV_ASSIGN_OR_RETURN(const auto boundary, rec.field<std::optional<int64_t>>("boundaryLayerId"));
  QV_ASSIGN_OR_RETURN(a.output_layer_name,
                      rec.field<std::optional<std::string>>("outputLayerName"));
  QV_ASSIGN_OR_RETURN(a.overrides, rec.field_or<commands::LeakDetectionOverrides>("overrides", {}));
  a.source_layer_id = LayerId(source);
  // A missing wind or boundary leaves the member at its initial state, so the run can tell "not
  // given" from an id.
  if (wind) a.wind_layer_id = LayerId(*wind);
  if (boundary) a.boundary_layer_id = LayerId(*boundary);
  // Runs before the detection, so a bad override ends the call before the run has begun.
  QV_TRY(as_invalid_params(commands::check_leak_overrides(a.overrides)));
  auto r = commands::run_leak_detection_impl(*state, a);
  if (!r) return Err(run_error(r.error(), kLeakPrefix));
  json reply{{"outputLayerId", r->output_layer_id.value},
             {"outputLayerName", r->output_layer_name},
             {"leakCount", r->leak_count},
             {"windDirectionDeg", number(r->wind_direction_deg)},
             {"windSpeedMs", number(r->wind_speed_ms)}};
  // The key is present only when there is a note, whereas the wind values are always there and may
  // be null.
  if (r->wind_note) reply["windNote"] = *r->wind_note;
  return reply;
}

// A point-source (sniffer) layer reads ppm at the aircraft, not ppm·m
// through the plume: flux planes over it would store meaningless flow
// rates, so it is refused as the window's dialog refuses it.
AppStatus refuse_point_source(AppState& state, LayerId source) {
  // Takes the project guard for this one lookup and lets it go on return, before run_plume_q_tool
  // hands the same state to the run.
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  auto layer = project->store().get_layer(source);
  // Unknown ids and other kinds are the body's to report.
  if (!layer || layer->kind != LayerKind::Sensor) return {};
  // The sensor type is kept in the layer's style, not in its kind, so the style text has to be
  // read to tell the two sorts of sensor layer apart.
  const auto style = commands::LayerStyle::deserialize(layer->style_json);
  if (style.sensor_type == "sniffer") {
    // The text must begin with "plume:", since run_error turns it into a refusal on the strength
    // of that prefix.
    return Err(AppError::internal(
        fmt::format("plume: source layer {} holds point-source (sniffer) readings; the flow rate "
                    "needs a column (TDLAS) sensor layer",
                    source.value)));
  }
  return {};
}

// Source, wind and plume layer are required and come in this order in an argument array, followed
// by the overrides.
ToolResult run_plume_q_tool(json args, const std::shared_ptr<AppState>& state) {
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "PlumeQRunArgs", 4));
  commands::PlumeQRunArgs a;
  QV_ASSIGN_OR_RETURN(const int64_t source, rec.field<int64_t>("sourceLayerId"));
  QV_ASSIGN_OR_RETURN(const int64_t wind, rec.field<int64_t>("windLayerId"));
  QV_ASSIGN_OR_RETURN(const int64_t plume, rec.field<int64_t>("plumeLayerId"));
  QV_ASSIGN_OR_RETURN(const auto overrides,
                      rec.field_or<commands::PlumeOverrides>("overrides", {}));
  a.source_layer_id = LayerId(source);
  a.wind_layer_id = LayerId(wind);
  a.plume_layer_id = LayerId(plume);
  a.overrides = overrides;
  // The order is from cheap to costly: the parameters first, then the look at the source layer,
  // then the run. A call with a bad override is answered without reading the project.
  QV_TRY(as_invalid_params(commands::check_plume_overrides(a.overrides)));
  if (auto refused = refuse_point_source(*state, a.source_layer_id); !refused) {
    return Err(run_error(refused.error(), kPlumePrefix));
  }
  auto r = commands::run_plume_q_impl(*state, a);
  if (!r) return Err(run_error(r.error(), kPlumePrefix));
  json shapes = json::array();
  // Errors are kept per shape: one entry can carry its error text and null figures while the call
  // as a whole succeeds. A client has to look at each entry's "error".
  for (const commands::PlumeShapeResult& s : r->shapes) {
    shapes.push_back({{"idx", s.idx},
                      {"name", or_null(s.name)},
                      {"qKgPerHour", number(s.q_kg_per_hour)},
                      {"meanQKgPerHour", number(s.mean_q_kg_per_hour)},
                      {"minQKgPerHour", number(s.min_q_kg_per_hour)},
                      {"maxQKgPerHour", number(s.max_q_kg_per_hour)},
                      {"spreadPct", number(s.spread_pct)},
                      {"backgroundPpmM", number(s.background_ppm_m)},
                      {"polygonDownwindExtentM", number(s.polygon_downwind_extent_m)},
                      {"nPlanesTotal", s.n_planes_total},
                      {"nPlanesWithSignal", s.n_planes_with_signal},
                      {"error", or_null(s.error)}});
  }
  return json{{"plumeLayerId", r->plume_layer_id.value},
              {"plumeLayerName", r->plume_layer_name},
              {"windSpeedMs", number(r->wind_speed_ms)},
              {"windDirectionDeg", number(r->wind_direction_deg)},
              {"shapes", std::move(shapes)}};
}

// Adapts the public function, which takes a plain reference to the state, to the signature the
// registry stores.
ToolResult run_track_segmentation_tool(json args, const std::shared_ptr<AppState>& state) {
  return run_track_segmentation(std::move(args), *state);
}

// ---------------------------------------------------------------------------
// Schemas

json id_or_null_schema() {
  // The list of types lets a client send null for a layer it does not use; 0 and negative ids are
  // outside the schema.
  return {{"type", {"integer", "null"}}, {"minimum", 1}};
}
json number_schema() {
  return {{"type", "number"}};
}
// The bound is the JSON Schema keyword itself: "exclusiveMinimum" with 0 shuts out 0, while
// "minimum" with 0 lets it in.
json number_schema(std::string_view bound, int value) {
  return {{"type", "number"}, {std::string(bound), value}};
}
// Both ends belong to the range, so for 0 to 1 the values 0 and 1 are valid.
json number_range_schema(int lo, int hi) {
  return {{"type", "number"}, {"minimum", lo}, {"maximum", hi}};
}
json count_schema() {
  return {{"type", "integer"}, {"minimum", 1}};
}

}  // namespace

// Finds the project, checks its folder, opens the database and only then replaces the active
// project. Every return before state.set leaves the project that was open in place.
ToolResult open_recent_project(AppState& state, std::string_view name,
                               const RememberProject& remember) {
  auto items = recent::load(state.app_data_dir());
  if (!items) return Err(ToolError::from(items.error()));
  std::vector<std::string> known;
  std::optional<std::string> match;
  for (const recent::RecentItem& item : *items) {
    const std::optional<std::string> component = final_component(item.path);
    if (!component) continue;
    // Names are collected even after a match is found, in the order of the recent list; the text
    // for an unknown name uses them.
    known.push_back(*component);
    // When two folders share a name, the one nearer the start of the recent list is opened; the
    // other cannot be reached by name.
    if (!match && ascii_case_equal(*component, name)) match = item.path;
  }
  if (!match) {
    // The name is written as a JSON string, so quotes and control characters in it arrive escaped
    // in the message.
    return Err(ToolError::rejected(fmt::format(
        "no recent project named {}; known projects: {}", dump_json(json(std::string(name))),
        known.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(known, ", ")))));
  }
  // A hand-edited list may hold a relative path: refused as the window's
  // own open refuses it.
  if (auto usable = commands::check_project_path(*match); !usable) {
    return Err(ToolError::from(usable.error()));
  }
  const std::filesystem::path dir(*match);
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as not
  // being a directory.
  if (!std::filesystem::is_directory(dir, ec)) {
    return Err(ToolError::from(AppError::not_a_directory(*match)));
  }
  // open_project_db also makes new projects, as the survey fixture uses it. Without this check, a
  // folder that has lost its database would be opened as a new, empty project.
  if (!std::filesystem::exists(dir / "project.db", ec)) {
    return Err(ToolError::from(AppError::missing_database(*match)));
  }
  const auto start = std::chrono::steady_clock::now();
  // Only this call is timed; the checks before it and the switch after it are not part of openMs.
  auto opened = commands::open_project_db(dir);
  const uint64_t open_ms = elapsed_ms(start);
  if (!opened) return Err(ToolError::from(AppError(opened.error())));
  // Has to be read before the store is moved into the ActiveProject below; after that, *opened
  // must not be used.
  auto version = (*opened)->schema_version();
  if (!version) return Err(ToolError::from(AppError(version.error())));
  if (auto set = state.set(ActiveProject(dir, std::move(*opened))); !set) {
    return Err(ToolError::from(set.error()));
  }
  // The switch has happened: an agent must not take this for a failed open.
  if (auto remembered = remember(state.app_data_dir(), dir); !remembered) {
    return Err(ToolError::failed(
        fmt::format("project opened: {} is now the open project, but the recent-projects list "
                    "could not be updated: {}",
                    *match, remembered.error().message())));
  }
  // dir is the path as the recent list holds it, which can differ in case from the name the caller
  // gave.
  return json{{"dir", *match}, {"schemaVersion", *version}, {"openMs", open_ms}};
}

ToolResult run_track_segmentation(nlohmann::json args, AppState& state) {
  // Three fields, read as source, output name, overrides; the count given here must follow if a
  // field is added.
  QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "TrackSegmentationRunArgs", 3));
  commands::TrackSegmentationArgs a;
  QV_ASSIGN_OR_RETURN(const int64_t source, rec.field<int64_t>("sourceLayerId"));
  QV_ASSIGN_OR_RETURN(a.output_layer_name,
                      rec.field<std::optional<std::string>>("outputLayerName"));
  QV_ASSIGN_OR_RETURN(const auto overrides,
                      rec.field_or<commands::TrackSegmentationOverrides>("overrides", {}));
  a.source_layer_id = LayerId(source);
  a.overrides = overrides;
  // Fixed for calls through this function; no argument of the tool changes it.
  a.retry_coarser = false;
  // Comes before the run, so an override out of range is answered as a bad argument.
  QV_TRY(as_invalid_params(commands::check_track_segmentation_overrides(a.overrides)));
  auto r = commands::run_track_segmentation_impl(nullptr, state, a);
  if (!r) return Err(run_error(r.error(), kTrackPrefix));
  return json{{"outputLayerId", r->output_layer_id.value},
              {"outputLayerName", r->output_layer_name},
              {"rowCount", r->row_count},
              {"patternCount", r->pattern_count},
              {"scanLineCount", r->scan_line_count},
              {"unclassifiedCount", r->unclassified_count},
              {"fileCount", r->file_count}};
}

// Adds each tool with its name, description, schema and function, in the order in which all_tools
// lists them. The schema only tells clients what to send; the function reads the arguments itself.
// A property renamed here must be renamed in that function too. JSON objects sort their keys, so
// the schema does not show the order for argument arrays.
void register_app_tools(ToolRegistry& registry) {
  const json no_properties = json::object();
  // Shared by the tools whose one argument is a layer. The callers decide whether it is required:
  // prewarm_tiles passes no required list, which makes layerId optional there.
  const json layer_id_only = {{"layerId", layer_id_schema()}};
  registry.add({"project_info",
                "Return information about the currently open project: directory, schema version, "
                "and whether a project is open.",
                object_schema(no_properties)},
               project_info_tool);
  registry.add(
      {"project_open",
       "Open a project by name and make it the active project. `name` is matched "
       "case-insensitively against the directory name of entries in the recent-projects list. "
       "Returns the resolved directory, schema version, and `openMs` — the wall-clock time spent "
       "opening the database, which surfaces how slow a cold re-open of a large project is.",
       object_schema({{"name", {{"type", "string"}}}}, {"name"})},
      project_open_tool);
  // The zooms and the tile cap named in the text are not set in this function; they have to be
  // kept in step with the prewarm command by hand.
  registry.add(
      {"prewarm_tiles",
       "Pre-build map tiles for the active project's sensor layers into the in-memory tile cache "
       "— the same bounded pass (zooms 12–17, capped at 256 tiles per layer) the GUI runs in the "
       "background right after opening a project. This is the work that actually dominates "
       "perceived open latency (the SQLite open is near-instant). Pass `layerId` to prewarm a "
       "single sensor layer; omit it to prewarm all. Returns per-layer and aggregate tile counts "
       "and wall-clock timing.",
       object_schema(layer_id_only)},
      prewarm_tiles_tool);
  registry.add({"list_layers",
                "List every layer in the active project with id, name, kind "
                "(sensor/wind/boundaries), visibility, and total row count.",
                object_schema(no_properties)},
               list_layers_tool);
  registry.add(
      {"list_layer_files", "List the source files that have been ingested into a given layer.",
       object_schema(layer_id_only, {"layerId"})},
      list_layer_files_tool);
  registry.add({"layer_bbox",
                "Return the bounding box of a layer's data in WGS84 degrees, or null if the layer "
                "has no rows.",
                object_schema(layer_id_only, {"layerId"})},
               layer_bbox_tool);
  // The schema allows an empty quantiles array, but the tool refuses it; the items are limited to
  // 0 to 1, both included.
  registry.add(
      {"layer_value_quantiles",
       "Compute quantiles of a sensor layer's primary value column. Defaults to [0.05, "
       "0.5, 0.95]; pass a custom list via `quantiles`.",
       object_schema({{"layerId", layer_id_schema()},
                      {"quantiles", {{"type", "array"}, {"items", number_range_schema(0, 1)}}}},
                     {"layerId"})},
      layer_value_quantiles_tool);
  registry.add({"layer_columns",
                "Enumerate the columns of a sensor layer: first-class column names and the union "
                "of extras-JSON keys observed in a sample of rows.",
                object_schema(layer_id_only, {"layerId"})},
               layer_columns_tool);
  // A client that keeps to the schema sends 1 to 1000; the tool clamps values outside that range.
  registry.add({"layer_sample_rows",
                "Return up to N rows from a sensor or wind layer for inspection. Hard capped at "
                "1000 rows.",
                object_schema({{"layerId", layer_id_schema()},
                               {"n", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}}},
                              {"layerId"})},
               layer_sample_rows_tool);
  registry.add(
      {"layer_wind_geojson",
       "Return the exact GeoJSON FeatureCollection the backend serves to MapLibre for a WIND "
       "layer, as a parsed JSON object. Each feature is a Point with `speed_ms` and "
       "`direction_deg` properties. Useful for verifying that the render-side data pipeline is "
       "intact when arrows don't appear on the map.",
       object_schema(layer_id_only, {"layerId"})},
      layer_wind_geojson_tool);
  registry.add({"list_templates",
                "List all bundled + user CSV ingest templates with their layer kind and "
                "primary-value column.",
                object_schema(no_properties)},
               list_templates_tool);
  registry.add({"list_algorithms",
                "List the algorithms callable through this MCP server, with the names of the run_* "
                "tools and a one-line description of each.",
                object_schema(no_properties)},
               list_algorithms_tool);
  // The "default" entry only informs the client. The value that takes effect is the one passed to
  // field_or in run_lateral_correction_tool.
  registry.add(
      {"run_lateral_correction",
       "Rewrite every row's lat/lon in a SENSOR layer to the ground footprint of the body-frame "
       "down beam under that row's pitch / roll / heading. Output is written into a new SENSOR "
       "layer; the input layer is not modified. By default (`skipInvalid: true`) rows that are "
       "missing pitch/roll/heading/altitude or have altitude ≤ 0 are silently dropped from the "
       "output; set `skipInvalid: false` to instead halt on the first such row. `altitude` is "
       "treated as AGL in meters. Pass `outputLayerName` to choose the destination name; "
       "otherwise defaults to `<source>_corrected`. Returns `rowCount` (written rows) and "
       "`skippedCount` (dropped rows).",
       object_schema({{"sourceLayerId", layer_id_schema()},
                      {"outputLayerName", {{"type", {"string", "null"}}}},
                      {"skipInvalid", {{"type", "boolean"}, {"default", true}}}},
                     {"sourceLayerId"})},
      run_lateral_correction_tool);
  // The overrides are a nested object in which nothing is required, so a client sends just the
  // values it wants to change. Widths and distances that must not be zero use exclusiveMinimum.
  registry.add(
      {"run_leak_detection",
       "Run the §11 leak-detection pipeline (threshold → DBSCAN → wind-position weighting → "
       "weighted centroid → secondary-cloud removal → sector clip) and write the surviving "
       "clusters into a new SENSOR layer. Returns the new layer id and a count of detected leaks. "
       "Missing override fields fall back to the project snapshot defaults (threshold 300 ppm·m, "
       "ε 15 m, etc.).",
       object_schema({{"sourceLayerId", layer_id_schema()},
                      {"windLayerId", id_or_null_schema()},
                      {"boundaryLayerId", id_or_null_schema()},
                      {"overrides",
                       object_schema({{"thresholdPpmM", number_schema()},
                                      {"dbscanEpsM", number_schema("exclusiveMinimum", 0)},
                                      {"dbscanMinSamples", count_schema()},
                                      {"windSkipThresholdMs", number_schema("minimum", 0)},
                                      {"windPositionDClampM", number_schema("exclusiveMinimum", 0)},
                                      {"downwindConeFullWidthDeg", number_range_schema(0, 360)},
                                      {"secondaryMaxDistanceM", number_schema("minimum", 0)},
                                      {"secondaryMaxFraction", number_range_schema(0, 1)},
                                      {"spatialPrecisionBufferM", number_schema("minimum", 0)}})}},
                     {"sourceLayerId"})},
      run_leak_detection_tool);
  // All three layer ids are required here, unlike in run_leak_detection, where the wind layer may
  // be left out or null.
  registry.add(
      {"run_plume_q",
       "Estimate methane flow rate Q (kg/hr) for every plume shape in a layer. `plumeLayerId` is "
       "a PLUMES layer holding one or more user-drawn polygons. For each shape the algorithm "
       "generates `nPlanes` (default 10) flux planes perpendicular to wind across the polygon's "
       "downwind extent, integrates each chord by nearest-sensor sampling (cap `bufferM`, default "
       "15 m) weighted by |sin θ|, and takes the median across planes. Wind is aggregated from "
       "`windLayerId`. The per-shape Q is persisted onto each shape (NULL when no plane had "
       "signal). Returns one entry per shape under `shapes`.",
       object_schema(
           {{"sourceLayerId", layer_id_schema()},
            {"windLayerId", layer_id_schema()},
            {"plumeLayerId", layer_id_schema()},
            {"overrides", object_schema({{"nPlanes", count_schema()},
                                         {"bufferM", number_schema("exclusiveMinimum", 0)},
                                         {"binWidthM", number_schema("exclusiveMinimum", 0)},
                                         {"backgroundQuantile", number_range_schema(0, 1)},
                                         {"minWindSpeedMs", number_schema("exclusiveMinimum", 0)},
                                         {"minSamples", count_schema()},
                                         {"minMeanAngleDeg", number_range_schema(0, 90)}})}},
           {"sourceLayerId", "windLayerId", "plumeLayerId"})},
      run_plume_q_tool);
  // The gap tolerance must lie above 1, so 1 is outside the schema and 1.5 is inside. The overlap
  // is the one length here that may be 0.
  registry.add(
      {"run_track_segmentation",
       "Detect lawnmower-style survey patterns in a SENSOR layer and write the result into a new "
       "SENSOR layer. Each output row carries the same lat/lon/value as the input plus "
       "`patternId` / `scanLineId` / `segmentId` merged into `extras_json` (all three `null` for "
       "points the algorithm couldn't classify into a pattern). Points are processed in stored "
       "order (per-layer `idx`), which should match flight order. Pass `outputLayerName` to "
       "choose the destination name; otherwise defaults to `<source>_tracks`.",
       object_schema(
           {{"sourceLayerId", layer_id_schema()},
            {"outputLayerName", {{"type", {"string", "null"}}}},
            {"overrides",
             object_schema({{"headingMinDeviationDeg", number_schema("exclusiveMinimum", 0)},
                            {"headingMaxDeviationDeg", number_schema("exclusiveMinimum", 0)},
                            {"phaseMinDeviationM", number_schema("exclusiveMinimum", 0)},
                            {"phaseMaxDeviationM", number_schema("exclusiveMinimum", 0)},
                            {"offsetMaxOverlapM", number_schema("minimum", 0)},
                            {"scanLineGapFillTolerance", number_schema("exclusiveMinimum", 1)},
                            {"minPatternScanLines", count_schema()}})}},
           {"sourceLayerId"})},
      run_track_segmentation_tool);
}

// The registry is built on the first call; C++ makes the start of a local static safe when several
// threads arrive together. Later calls share the same const object, so tools cannot be added
// through it.
std::shared_ptr<const ToolRegistry> app_tools() {
  static const std::shared_ptr<const ToolRegistry> registry = [] {
    auto r = std::make_shared<ToolRegistry>();
    register_app_tools(*r);
    return r;
  }();
  return registry;
}

// ---------------------------------------------------------------------------

Result<ArgRecord, ToolError> ArgRecord::open(const nlohmann::json& args, std::string_view record,
                                             size_t field_count) {
  // An object is taken without looking at its keys; a missing field shows up only when the tool
  // reads it.
  if (args.is_object()) return ArgRecord(args);
  if (args.is_array()) {
    // An array must hold exactly as many elements as the record has fields, optional ones
    // included. For echo, ["hi"] gives "invalid length 1, expected struct EchoArgs with 2
    // elements", while ["hi", 3] passes.
    if (args.size() < field_count) {
      return Err(ToolError::invalid_params(
          fmt::format("invalid length {}, expected struct {} with {} element{}", args.size(),
                      record, field_count, field_count == 1 ? "" : "s")));
    }
    // Too many elements are refused as well: three for echo give "invalid length 3, expected fewer
    // elements in array".
    if (args.size() > field_count) {
      return Err(ToolError::invalid_params(
          fmt::format("invalid length {}, expected fewer elements in array", args.size())));
    }
    return ArgRecord(args);
  }
  // Anything else is refused with its type named, and that includes null: a tool that opens a
  // record needs at least an empty object.
  return Err(
      ToolError::invalid_params(commands::invalid_type(args, fmt::format("struct {}", record))));
}

// Finds the value for the next field. For an array the key is ignored and each call moves one
// element on, so a tool must read each field once and in a fixed order. For an object the key
// decides and the order is free.
const nlohmann::json* ArgRecord::next(std::string_view key) {
  if (args_->is_array()) {
    const size_t i = index_++;
    return i < args_->size() ? &(*args_)[i] : nullptr;
  }
  auto it = args_->find(key);
  // nullptr means that the key is absent. A key that is present with the value null gives a
  // pointer to that null, so the caller can tell the two apart.
  return it == args_->end() ? nullptr : &*it;
}

// Builds the schema of an object that allows no keys beyond those listed. An empty {} for the
// properties arrives as null and is replaced by an empty object, so "properties" is always an
// object.
nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required) {
  nlohmann::json schema = {
      {"type", "object"},
      {"properties", properties.is_null() ? nlohmann::json::object() : std::move(properties)},
      {"additionalProperties", false}};
  // The key is left out when nothing is required, so no empty list is written.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Unlike id_or_null_schema, this one has no room for null: a client gives an id of 1 or more, or
// omits the key where it is not required.
nlohmann::json layer_id_schema() {
  return {{"type", "integer"}, {"minimum", 1}};
}

}  // namespace qv::app::mcp
