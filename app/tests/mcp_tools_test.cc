// The agent tools on a survey project: the catalogue and its schemas, each
// inspection tool's main path and errors, each analysis tool's run through
// the window's command bodies, and bad arguments from an agent, which must
// be answered as errors with nothing written.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/mcp/tests/survey_fixture.h"
#include "app/mcp/tools.h"
#include "app/tests/command_fixture.h"
#include "app/userfiles/recent.h"
#include "storage/store.h"

namespace qv::app::testing {
namespace {

using json = nlohmann::json;
using mcp::ToolError;
using Kind = mcp::ToolError::Kind;

// Compared whole against the error text, so a reworded message in the tools has to be changed here
// too.
constexpr std::string_view kNoProject = "no project is currently open in the app";

// Builds a complete survey project on disk for each test but leaves it closed. Tests about
// opening, or about having no project, start from that state. The others call open_survey first,
// which store() and written_state() depend on. The tool, value and error helpers all go through
// the agent's call path rather than the window's.
class ToolsTest : public CommandTest {
 protected:
  // The assertion comes before the result is dereferenced. A fatal failure in SetUp also makes
  // gtest skip the test body, so no test runs on a half-built project or on unset layer ids.
  void SetUp() override {
    survey_dir = project_dir("Survey-Site");
    auto built = mcp::testing::build_survey_project(survey_dir);
    ASSERT_TRUE(built) << built.error().message();
    ids = *built;
  }
  // Opens by path through the window's command, so tests of other tools do not depend on the
  // recent-projects list that the project_open tool searches by name.
  void open_survey() { ok("project_open", {{"path", survey_dir.string()}}); }

  // Returns the raw result without expecting success or failure. The two helpers below add that
  // expectation.
  mcp::ToolResult tool(std::string_view name, json args = json::object()) {
    return mcp::app_tools()->call(name, std::move(args), state);
  }
  // Expects success and returns the tool's JSON. The arguments are copied into the call so that a
  // failure message can still print them. EXPECT is used because gtest's ASSERT macros need a
  // function returning void. After a failure the caller gets a JSON null and the test goes on.
  json value(std::string_view name, json args = json::object()) {
    auto r = tool(name, args);
    EXPECT_TRUE(r) << name << " " << args.dump() << " -> " << (r ? "" : r.error().text());
    return r ? *r : json();
  }
  // The mirror of value(): expects a refusal and returns it. An unexpected success is recorded as
  // a failure and then turned into a Failed error with the text "<succeeded>", so the caller has
  // something to compare and does not read an error that is absent.
  ToolError error(std::string_view name, json args = json::object()) {
    auto r = tool(name, args);
    EXPECT_FALSE(r) << name << " " << args.dump() << " -> " << (r ? r->dump() : "");
    return r ? ToolError::failed("<succeeded>") : r.error();
  }

  // Needs an open project. The state lock is held only while the reference is fetched and is
  // released on return, so callers use the store without holding it.
  storage::SqliteStore& store() {
    auto guard = state->lock();
    EXPECT_TRUE(guard && guard->get());
    return guard->get()->store();
  }

  // Everything an analysis can write: the layers with their files and row
  // counts, and every plume shape with its statistics and chords.
  json written_state() {
    // The result is one flat array: an entry per layer, then one per shape, then a single entry
    // for the planes. Two snapshots compare equal only if the order matches as well as the values.
    // Shapes and planes are read from the fixture's own plume layer; other plume layers would show
    // only through their layer entry.
    json out = json::array();
    // Copied into a named vector because the store returns a temporary result. Looping directly
    // over its dereferenced contents would leave the range pointing into a destroyed object. The
    // file list below is copied for the same reason.
    const std::vector<Layer> layers = *store().list_layers();
    for (const Layer& l : layers) {
      json files = json::array();
      const std::vector<SourceFile> listed = *store().list_files(l.id);
      for (const SourceFile& f : listed) {
        files.push_back({f.file_idx, f.source_path, f.row_count});
      }
      out.push_back({l.id.value, l.name, layer_kind_text(l.kind),
                     *store().layer_row_count(l.id, l.kind), files});
    }
    const std::vector<PlumeFeature> shapes = *store().plume_repo().fetch_all(ids.plumes);
    for (const PlumeFeature& p : shapes) {
      // A missing flow rate or spread is written as -1, so storing one later changes the snapshot
      // even if the stored number is 0.
      out.push_back({p.flow_rate_kg_per_hour.value_or(-1), p.flow_rate_spread_pct.value_or(-1)});
    }
    double plane_q = 0;
    const auto planes = *store().plume_repo().fetch_planes(ids.plumes);
    // The planes are reduced to their count and the sum of their flow rates. Adding or removing a
    // plane changes the count, and recomputing them normally changes the sum.
    for (const PlumePlaneRecord& pl : planes) plane_q += pl.q_kg_per_hour;
    out.push_back({planes.size(), plane_q});
    return out;
  }

  std::filesystem::path survey_dir;
  // Filled by SetUp from the builder's result. The ids refer to the project in survey_dir and mean
  // nothing in another project, even one built by the same function.
  mcp::testing::SurveyLayers ids;
};

// Every schema bound is an integer, at any depth.
void expect_integer_bounds(const json& schema, const std::string& where) {
  // Ends the recursion: strings, numbers, booleans and arrays have no keyed bounds to look at. The
  // path grows with each level, so a failure reads like layer_bbox.properties.layerId.minimum.
  if (!schema.is_object()) return;
  for (const auto& [key, v] : schema.items()) {
    if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum") {
      // The JSON library keeps integers and floating point numbers apart, so a bound stored as 1.0
      // fails here although it equals 1.
      EXPECT_TRUE(v.is_number_integer()) << where << "." << key << " = " << v.dump();
    }
    expect_integer_bounds(v, where + "." + key);
  }
}

TEST_F(ToolsTest, TheCatalogueListsSixteenToolsWithObjectSchemas) {
  // The order of the catalogue is part of what is checked, and the indexed lookups at the end of
  // this test rely on it: 12 is run_lateral_correction, 13 is run_leak_detection and 15 is
  // run_track_segmentation. A tool inserted earlier in the list shifts those numbers.
  const auto tools = mcp::app_tools()->all_tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "project_info", "project_open", "prewarm_tiles", "list_layers", "list_layer_files",
                "layer_bbox", "layer_value_quantiles", "layer_columns", "layer_sample_rows",
                "layer_wind_geojson", "list_templates", "list_algorithms", "run_lateral_correction",
                "run_leak_detection", "run_plume_q", "run_track_segmentation"}));
  for (const auto& t : tools) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(t.description.empty());
    const json& s = t.input_schema;
    EXPECT_EQ(s["type"], "object");
    // The schema announces a closed set of properties, yet decoding is more lenient: a later test
    // passes an unknown key to layer_bbox and gets the normal answer.
    EXPECT_EQ(s["additionalProperties"], false);
    ASSERT_TRUE(s["properties"].is_object());
    // A tool with no mandatory argument may leave the list out, but an empty list is refused. Each
    // listed key must also be declared as a property, which catches a rename made in one place
    // only.
    if (s.contains("required")) {
      ASSERT_FALSE(s["required"].empty());
      for (const auto& key : s["required"]) EXPECT_TRUE(s["properties"].contains(key)) << key;
    }
    for (const auto& [key, prop] : s["properties"].items()) {
      if (key == "overrides") {
        EXPECT_EQ(prop["type"], "object");
        EXPECT_EQ(prop["additionalProperties"], false);
      }
      // The suffix test matches sourceLayerId, windLayerId and the like. The plain layerId starts
      // with a small l and so needs its own comparison. The minimum of 1 is advice to the agent:
      // ids such as 0 or -5 still decode and fail later as unknown layers.
      if (key.ends_with("LayerId") || key == "layerId") {
        EXPECT_EQ(prop["minimum"], 1) << key;
      }
    }
    expect_integer_bounds(s, t.name);
  }
  // The tool reads these although its schema does not list them.
  EXPECT_FALSE(tools[13].input_schema["properties"].contains("outputLayerName"));
  // Checked as absent so that schema and decoder stay deliberately apart. The track segmentation
  // test passes this key and the run accepts it.
  EXPECT_FALSE(
      tools[15].input_schema["properties"]["overrides"]["properties"].contains("decimationStepM"));
  EXPECT_EQ(tools[12].input_schema["properties"]["skipInvalid"]["default"], true);
}

TEST_F(ToolsTest, NamesMatchExactly) {
  open_survey();
  // Covers a different case, a trailing space, an empty name and a different separator. None is
  // trimmed or folded, unlike project names, which are matched without regard to case.
  for (const char* name : {"List_layers", "list_layers ", "", "list-layers"}) {
    const ToolError e = error(name);
    EXPECT_EQ(e.kind(), Kind::UnknownTool);
    // The error text is just the requested name, unchanged, so the trailing space must survive and
    // the empty name gives an empty text.
    EXPECT_EQ(e.text(), name);
  }
  // The control: the exact spelling works in the same state, so the refusals above come from the
  // names alone.
  EXPECT_TRUE(tool("list_layers"));
}

TEST_F(ToolsTest, ProjectInfoAndOpenByRecentName) {
  // A null argument is accepted because this tool takes no argument record. Comparing the whole
  // object also pins the keys, so a closed project must report null values and not leave keys out.
  EXPECT_EQ(value("project_info", nullptr),
            (json{{"dir", nullptr}, {"isOpen", false}, {"schemaVersion", nullptr}}));
  // The recent list is still empty here, since building a project does not register it. The
  // message repeats the name as the agent typed it.
  EXPECT_EQ(error("project_open", {{"name", "survey-site"}}).text(),
            "no recent project named \"survey-site\"; known projects: (none)");

  // The tool finds projects by name in the recent list only, so the folder has to be entered there
  // before it can be opened.
  ASSERT_TRUE(recent::touch(data_dir(), survey_dir));
  // The name is compared with the folder name without regard to case, while the returned folder
  // keeps its real spelling.
  const json opened = value("project_open", {{"name", "SURVEY-site"}});
  EXPECT_EQ(opened["dir"], survey_dir.string());
  EXPECT_EQ(opened["schemaVersion"], 2);
  EXPECT_TRUE(opened["openMs"].is_number_unsigned());
  const json info = value("project_info");
  EXPECT_EQ(info["dir"], survey_dir.string());
  EXPECT_EQ(info["isOpen"], true);
  EXPECT_EQ(info["schemaVersion"], 2);

  // The nearer entry of two with the same folder name wins.
  const auto other = tmp.path() / "elsewhere" / "Survey-Site";
  // A second complete project, because opening it must really succeed: both folders are called
  // Survey-Site and only their parents differ. Touching it last puts it ahead of the first one.
  ASSERT_TRUE(mcp::testing::build_survey_project(other));
  ASSERT_TRUE(recent::touch(data_dir(), other));
  EXPECT_EQ(value("project_open", {{"name", "survey-site"}})["dir"], other.string());

  // The quote inside the name checks escaping: nope"x appears in the message with a backslash
  // before the quote, so the quoted name still has a clear end. Known projects are listed by
  // folder name without merging, which is why Survey-Site appears twice.
  const ToolError unknown = error("project_open", {{"name", "nope\"x"}});
  EXPECT_EQ(unknown.kind(), Kind::Rejected);
  EXPECT_EQ(unknown.text(),
            "no recent project named \"nope\\\"x\"; known projects: Survey-Site, Survey-Site");
  // Leaving the name out is a malformed call and gives InvalidParams, whereas a well-formed name
  // that matches nothing is Rejected.
  EXPECT_EQ(error("project_open", json::object()).kind(), Kind::InvalidParams);
}

TEST_F(ToolsTest, ProjectOpenFailuresNameTheFolder) {
  // Never created, so the entry added below points to a folder that does not exist. The recent
  // list accepts it, and the check happens when the project is opened.
  const auto gone = tmp.path() / "gone";
  const auto empty = tmp.path() / "empty";
  std::filesystem::create_directories(empty);
  ASSERT_TRUE(recent::touch(data_dir(), empty));
  ASSERT_TRUE(recent::touch(data_dir(), gone));
  const ToolError not_dir = error("project_open", {{"name", "gone"}});
  // The name was found, so this is not the Rejected of an unknown name. Opening the folder is what
  // failed, and the text gives the full path because the agent only supplied a short name.
  EXPECT_EQ(not_dir.kind(), Kind::Failed);
  EXPECT_EQ(not_dir.text(), "path is not a directory: " + gone.string());
  EXPECT_EQ(error("project_open", {{"name", "EMPTY"}}).text(),
            "directory does not contain a project (no project.db): " + empty.string());
  // Neither failed attempt may leave a project marked as open.
  EXPECT_EQ(value("project_info")["isOpen"], false);
}

TEST_F(ToolsTest, ProjectOpenRefusesARelativePathAsTheWindowDoes) {
  // A hand-edited list; the folder exists relative to the working folder.
  std::filesystem::create_directories(data_dir());
  // The list is written straight to disk, so the entry holds a bare folder name instead of a full
  // path. The stream is a temporary that closes at the end of the statement, which puts the text
  // on disk before the tool reads it.
  std::ofstream(data_dir() / "recent.json") << recent::file_json({{"survey-site", 1}});
  const ToolError e = error("project_open", {{"name", "survey-site"}});
  // As in the previous test, the entry is found by name and the opening itself fails, so the kind
  // is Failed and the core's message comes through with its prefix.
  EXPECT_EQ(e.kind(), Kind::Failed);
  EXPECT_EQ(e.text(),
            "core: invalid input: the project folder must be an absolute path: survey-site");
  EXPECT_EQ(value("project_info")["isOpen"], false);
}

TEST_F(ToolsTest, ProjectOpenThatFailsAfterTheSwitchSaysTheProjectIsOpen) {
  ASSERT_TRUE(recent::touch(data_dir(), survey_dir));
  // Calls the function behind the tool directly, because it takes the step that updates the recent
  // list as a parameter. Passing a step that fails brings about the partial failure without
  // needing a disk that refuses writes.
  auto r = mcp::open_recent_project(*state, "survey-site",
                                    [](const std::filesystem::path&, const std::filesystem::path&) {
                                      return AppStatus(Err(AppError::internal("disk full")));
                                    });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Failed);
  // The project is switched before the list is updated, and the switch is not undone when the
  // update fails. The text must therefore say that the project is open, or an agent reading the
  // error would assume the old state and try again.
  EXPECT_EQ(r.error().text(), "project opened: " + survey_dir.string() +
                                  " is now the open project, but the recent-projects list could "
                                  "not be updated: internal: disk full");
  // Confirms the claim made in the message: the state really holds the new project after the
  // error.
  EXPECT_EQ(value("project_info")["dir"], survey_dir.string());
}

TEST_F(ToolsTest, WithoutAProjectArgumentsAreCheckedFirst) {
  // Each call here is well formed, so the closed project is the only thing left to refuse. The
  // layer ids need not exist, because no layer can be looked up.
  const std::vector<std::pair<std::string, json>> cases = {
      {"list_layers", nullptr},
      {"prewarm_tiles", json::object()},
      {"list_layer_files", {{"layerId", 1}}},
      {"layer_bbox", {{"layerId", 1}}},
      {"layer_value_quantiles", {{"layerId", 1}}},
      {"layer_columns", {{"layerId", 1}}},
      {"layer_sample_rows", {{"layerId", 1}}},
      {"layer_wind_geojson", {{"layerId", 1}}},
      {"run_lateral_correction", {{"sourceLayerId", 1}}},
      {"run_leak_detection", {{"sourceLayerId", 1}}},
      {"run_plume_q", {{"sourceLayerId", 1}, {"windLayerId", 2}, {"plumeLayerId", 3}}},
      {"run_track_segmentation", {{"sourceLayerId", 1}}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    const ToolError e = error(name, args);
    EXPECT_EQ(e.kind(), Kind::Rejected);
    EXPECT_EQ(e.text(), kNoProject);
  }
  // From here on the arguments are malformed and there is still no project. Getting InvalidParams
  // instead of Rejected shows that decoding runs before the project check.
  EXPECT_EQ(error("layer_bbox", {{"layerId", "1"}}).kind(), Kind::InvalidParams);
  EXPECT_EQ(error("layer_value_quantiles", {{"layerId", 1}, {"quantiles", json::array()}}).text(),
            "quantiles must be non-empty if provided");
  // The plume layer is missing as well, but only the first missing field is reported.
  EXPECT_EQ(error("run_plume_q", {{"sourceLayerId", 1}}).text(), "missing field `windLayerId`");
  // With a layer id the prewarm skips what it cannot reach.
  EXPECT_EQ(value("prewarm_tiles", {{"layerId", 1}})["layers"], 0);
  // Both lists are available without a project, and neither tool reads its arguments, so even a
  // bare string is accepted.
  EXPECT_EQ(value("list_algorithms", "anything").size(), 4u);
  EXPECT_EQ(value("list_templates", nullptr).size(), 4u);
}

TEST_F(ToolsTest, ArgumentRecordsDecodeFromObjectsAndArrays) {
  open_survey();
  // The unknown key is ignored. The result then serves as the reference for the positional form on
  // the next line.
  const json box = value("layer_bbox", {{"layerId", ids.survey.value}, {"extra", true}});
  // An array is read as the record's fields in order, so an array holding just the id means the
  // same as an object with layerId.
  EXPECT_EQ(value("layer_bbox", json::array({ids.survey.value})), box);
  struct Case {
    json args;
    std::string text;
  };
  // Null and arrays of the wrong length are refused with different texts, since an array is a
  // legal form and null is not. The value 1.5 is not rounded to an id. The number
  // 9223372036854775808 is 2 to the power 63, one more than a signed 64-bit integer can hold, so
  // it is refused instead of wrapping to a negative id.
  const std::vector<Case> cases = {
      {nullptr, "invalid type: null, expected struct LayerIdArg"},
      {json::array(), "invalid length 0, expected struct LayerIdArg with 1 element"},
      {json::array({1, 2}), "invalid length 2, expected fewer elements in array"},
      {json::object(), "missing field `layerId`"},
      {{{"layerId", 1.5}}, "invalid type: floating point `1.5`, expected i64"},
      {{{"layerId", 9223372036854775808ull}},
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolError e = error("layer_bbox", c.args);
    EXPECT_EQ(e.kind(), Kind::InvalidParams);
    EXPECT_EQ(e.text(), c.text);
  }
  // Tools without a record take any arguments.
  for (const json& args : {json(), json(nullptr), json::array(), json{{"x", 1}}}) {
    EXPECT_EQ(value("list_layers", args).size(), 5u) << args.dump();
  }
  // Every field of this record may be left out, so an empty object works on an open project, but
  // the record itself is still required and null does not stand for it.
  EXPECT_EQ(error("prewarm_tiles", nullptr).text(),
            "invalid type: null, expected struct PrewarmArgs");
}

TEST_F(ToolsTest, LayersFilesAndBoxes) {
  open_survey();
  const json layers = value("list_layers");
  ASSERT_EQ(layers.size(), 5u);
  EXPECT_EQ(layers[0]["name"], "survey");
  EXPECT_EQ(layers[0]["kind"], "sensor");
  EXPECT_EQ(layers[0]["visible"], true);
  // Only a lower bound, so the fixture can change a little. The sample row test needs well over
  // 1000 rows here for its cap to show.
  EXPECT_GT(layers[0]["rowCount"].get<uint64_t>(), 3000u);
  // Compared as a whole object, so an extra or renamed key in a layer entry fails, not just a
  // wrong value.
  EXPECT_EQ(layers[1], (json{{"id", ids.wind.value},
                             {"kind", "wind"},
                             {"name", "wind"},
                             {"rowCount", 6},
                             {"visible", true}}));
  EXPECT_EQ(layers[2]["kind"], "plumes");
  EXPECT_EQ(layers[2]["rowCount"], 1);
  EXPECT_EQ(layers[3]["kind"], "boundaries");

  const json files = value("list_layer_files", {{"layerId", ids.survey.value}});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["fileIdx"], 1);
  EXPECT_EQ(files[0]["displayName"], "flight-a.csv");
  EXPECT_EQ(files[0]["sourcePath"], "/data/flight-a.csv");
  EXPECT_EQ(files[0]["templateId"], "SensorX FluX");
  EXPECT_EQ(files[0]["ingestTsMs"], 1'700'000'000'000);
  // Ties two tools together: the per-file counts must add up to the layer's total, so no row is
  // without a file or counted twice.
  EXPECT_EQ(files[0]["rowCount"].get<uint64_t>() + files[1]["rowCount"].get<uint64_t>(),
            layers[0]["rowCount"].get<uint64_t>());
  EXPECT_FALSE(files[0].contains("columnMapping"));
  // An unknown layer gives an empty list here, not an error. The bounding box tool below fails for
  // the same id.
  EXPECT_EQ(value("list_layer_files", {{"layerId", 99}}), json::array());

  const json box = value("layer_bbox", {{"layerId", ids.survey.value}});
  // A tolerance of 0.001 degrees of latitude is about 111 m.
  EXPECT_NEAR(box["minLat"].get<double>(), 47.37, 1e-3);
  EXPECT_LT(box["minLon"].get<double>(), box["maxLon"].get<double>());
  EXPECT_TRUE(value("layer_bbox", {{"layerId", ids.plumes.value}}).is_object());
  const LayerId empty = *store().create_layer("empty", LayerKind::Sensor);
  // An existing layer without points has no box and gives null. That is a successful answer and
  // differs from the error for a layer that does not exist.
  EXPECT_EQ(value("layer_bbox", {{"layerId", empty.value}}), nullptr);
  const ToolError missing = error("layer_bbox", {{"layerId", 99}});
  EXPECT_EQ(missing.kind(), Kind::Failed);
  EXPECT_TRUE(missing.text().starts_with("core: ")) << missing.text();
}

TEST_F(ToolsTest, ValueQuantilesAndColumns) {
  open_survey();
  const json median =
      value("layer_value_quantiles", {{"layerId", ids.survey.value}, {"quantiles", {0.5}}});
  ASSERT_TRUE(median.is_object());
  EXPECT_EQ(median["quantiles"], json({0.5}));
  // The min and max fields are the first and last of the requested quantiles, not the extremes of
  // the layer. With only the median requested, all three are the same number.
  EXPECT_EQ(median["min"], median["values"][0]);
  EXPECT_EQ(median["max"], median["values"][0]);
  const json three =
      value("layer_value_quantiles", {{"layerId", ids.survey.value}, {"quantiles", nullptr}});
  // A null quantiles field counts as left out and gives these three defaults. An empty list, by
  // contrast, is refused in the test without a project.
  EXPECT_EQ(three["quantiles"], json({0.05, 0.5, 0.95}));
  EXPECT_LE(three["values"][0].get<double>(), three["values"][2].get<double>());
  EXPECT_EQ(three["min"], three["values"][0]);
  EXPECT_EQ(three["max"], three["values"][2]);
  // A wind layer is not an error here: it gives null, just as the empty sensor layer below does.
  EXPECT_EQ(value("layer_value_quantiles", {{"layerId", ids.wind.value}}), nullptr);
  const LayerId empty = *store().create_layer("empty", LayerKind::Sensor);
  EXPECT_EQ(value("layer_value_quantiles", {{"layerId", empty.value}}), nullptr);
  EXPECT_EQ(error("layer_value_quantiles", {{"layerId", 1}, {"quantiles", {"a"}}}).kind(),
            Kind::InvalidParams);

  const json columns = value("layer_columns", {{"layerId", ids.survey.value}});
  // These are storage column names, so alt_ttf and ts_ms appear here, while layer_sample_rows uses
  // altTtf and tsMs for the same values.
  EXPECT_EQ(columns["firstClass"], json({"lat", "lon", "ts_ms", "value", "altitude", "alt_ttf",
                                         "pitch", "roll", "heading", "ground_speed"}));
  EXPECT_EQ(columns["extras"], json({"gpsSats", "temperatureC"}));
  // A boundaries layer still answers with both keys, holding empty lists, so a caller need not
  // test for null.
  EXPECT_EQ(value("layer_columns", {{"layerId", ids.site.value}}),
            (json{{"extras", json::array()}, {"firstClass", json::array()}}));
}

TEST_F(ToolsTest, ColumnsLookAtTheFirstTwoHundredPointsOnly) {
  open_survey();
  const LayerId id = *store().create_layer("mixed", LayerKind::Leaks);
  const uint32_t file = *store().ensure_drawn_source_file(id);
  // One string per parsing case. The first gives a and nested, but not inner, since only top-level
  // keys count. The array, the object with trailing text and the plain words give nothing and do
  // not fail the call. The last is an object despite the spaces around it, and its key c counts
  // although the value is null.
  const std::vector<std::string> extras = {R"({"a":1,"nested":{"inner":2}})", "[1,2]",
                                           R"({"b":1} trailing)", "not json", R"( {"c":null} )"};
  for (int i = 0; i < 201; ++i) {
    SensorPoint p;
    p.lat = 47 + i * 1e-5;
    p.lon = 8;
    if (i < static_cast<int>(extras.size())) p.extras_json = extras[i];
    // Index 200 is the 201st point, the first one past the limit, so its key must not appear in
    // the result.
    if (i == 200) p.extras_json = R"({"late":1})";
    ASSERT_TRUE(store().sensor_repo().insert_one(id, file, p));
  }
  EXPECT_EQ(value("layer_columns", {{"layerId", id.value}})["extras"], json({"a", "c", "nested"}));
}

TEST_F(ToolsTest, SampleRowsAndWindGeojson) {
  open_survey();
  struct Case {
    json n;
    size_t rows;
  };
  // The row count is clamped to 1 through 1000: 0 becomes 1 and 5000 becomes 1000. The null case
  // stands for leaving n out, which gives 50. The survey layer has more than 3000 rows, so the
  // 1000 comes from the cap and not from running out of data.
  for (const Case& c : std::vector<Case>{{0, 1}, {5000, 1000}, {nullptr, 50}, {7, 7}}) {
    json args = {{"layerId", ids.survey.value}};
    if (!c.n.is_null()) args["n"] = c.n;
    EXPECT_EQ(value("layer_sample_rows", args).size(), c.rows) << c.n;
  }
  const json row = value("layer_sample_rows", {{"layerId", ids.survey.value}, {"n", 1}})[0];
  // The extras come back as a nested object, not as the JSON text that is stored with the point.
  EXPECT_EQ(row["extras"], (json{{"gpsSats", 12}, {"temperatureC", 21.5}}));
  EXPECT_EQ(row["altitude"], 40.0);
  EXPECT_EQ(row["altTtf"], 38.0);
  EXPECT_TRUE(row["tsMs"].is_number_integer());
  // Pins the number of fields, so a newly added one has to be noticed here.
  EXPECT_EQ(row.size(), 11u);
  const json wind = value("layer_sample_rows", {{"layerId", ids.wind.value}, {"n", 2}});
  ASSERT_EQ(wind.size(), 2u);
  EXPECT_EQ(wind[0]["speedMs"], 4.0);
  EXPECT_EQ(wind[0]["directionDeg"], 180.0);
  EXPECT_EQ(wind[0]["heightM"], 10.0);
  // The refusal names the tools that do work on such a layer, which gives the agent a next step.
  EXPECT_EQ(error("layer_sample_rows", {{"layerId", ids.site.value}}).text(),
            fmt::format("internal: layer {} is a boundaries layer; use list_layer_files or "
                        "layer_bbox instead",
                        ids.site.value));
  EXPECT_EQ(error("layer_sample_rows", {{"layerId", ids.plumes.value}}).kind(), Kind::Failed);
  // The count is unsigned, so -1 is refused while decoding and never reaches the clamp that turns
  // 0 into 1.
  EXPECT_EQ(error("layer_sample_rows", {{"layerId", 1}, {"n", -1}}).text(),
            "invalid value: integer `-1`, expected u64");

  const json fc = value("layer_wind_geojson", {{"layerId", ids.wind.value}});
  EXPECT_EQ(fc["type"], "FeatureCollection");
  ASSERT_EQ(fc["features"].size(), 6u);
  // The feature properties use speed_ms, whereas the sample rows use speedMs for the same wind
  // reading.
  EXPECT_EQ(fc["features"][0]["properties"]["speed_ms"], 4.0);
  EXPECT_EQ(error("layer_wind_geojson", {{"layerId", ids.survey.value}}).text(),
            fmt::format("internal: layer {} is not a wind layer (got Sensor)", ids.survey.value));
}

TEST_F(ToolsTest, TemplatesBundledThenUser) {
  const json bundled = value("list_templates");
  ASSERT_EQ(bundled.size(), 4u);
  for (const json& t : bundled) {
    EXPECT_EQ(t["source"], "bundled");
    EXPECT_EQ(t["sourceHint"], "bundled");
    EXPECT_EQ(t.size(), 5u);
  }
  std::filesystem::create_directories(data_dir() / "templates");
  // The bracket is never closed, so this is not valid YAML. The listing must leave the file out
  // and still return the bundled templates instead of failing altogether.
  std::ofstream(data_dir() / "templates" / "broken.yaml") << "name: [unclosed\n";
  EXPECT_EQ(value("list_templates"), bundled);
}

TEST_F(ToolsTest, PrewarmCountsTilesAndReusesTheCache) {
  open_survey();
  const json all = value("prewarm_tiles");
  EXPECT_EQ(all["layers"], 2);  // the two point layers
  ASSERT_EQ(all["perLayer"].size(), 2u);
  EXPECT_EQ(all["perLayer"][0]["layerId"], ids.survey.value);
  // Kept to compare with the second call. The exact number depends on the extent of the survey, so
  // only its range is checked, up to the limit of 256 tiles per layer.
  const uint64_t built = all["perLayer"][0]["tilesBuilt"];
  EXPECT_GT(built, 0u);
  EXPECT_LE(built, 256u);
  EXPECT_EQ(all["tilesFailed"], 0);
  const json again = value("prewarm_tiles", {{"layerId", ids.survey.value}});
  EXPECT_EQ(again["layers"], 1);
  // Tiles prepared by the first call are counted again, so a caller cannot read this number as the
  // amount of new work.
  EXPECT_EQ(again["tilesBuilt"], built);
  // A layer spread over many tiles stops at 256 of them.
  const LayerId wide = *store().create_layer("wide", LayerKind::Sensor);
  const uint32_t file = *store().ensure_drawn_source_file(wide);
  // Two points half a degree apart are enough, because the tiles are counted over the area between
  // them and not just where there are points.
  for (const auto& [lat, lon] : {std::pair{47.0, 8.0}, std::pair{47.5, 8.5}}) {
    SensorPoint p;
    p.lat = lat;
    p.lon = lon;
    p.value = 1;
    ASSERT_TRUE(store().sensor_repo().insert_one(wide, file, p));
  }
  const json capped = value("prewarm_tiles", {{"layerId", wide.value}});
  // The limit applies to attempts: built and failed tiles together make 256, so a failure does not
  // free a place for another tile.
  EXPECT_EQ(capped["tilesBuilt"].get<int>() + capped["tilesFailed"].get<int>(), 256);
  // Naming a layer that has no tiles is not an error. It is skipped, and the list per layer is an
  // empty array, not null.
  const json none = value("prewarm_tiles", {{"layerId", ids.wind.value}});
  EXPECT_EQ(none["layers"], 0);
  EXPECT_EQ(none["tilesBuilt"], 0);
  EXPECT_EQ(none["perLayer"], json::array());
}

TEST_F(ToolsTest, ListAlgorithms) {
  const json a = value("list_algorithms", nullptr);
  ASSERT_EQ(a.size(), 4u);
  std::vector<std::string> tools;
  for (const json& e : a) tools.push_back(e["tool"]);
  // This order differs from the catalogue's: track segmentation comes before the plume flow rate.
  EXPECT_EQ(tools, (std::vector<std::string>{"run_lateral_correction", "run_leak_detection",
                                             "run_track_segmentation", "run_plume_q"}));
  // The flow rate run stores its result on shapes that already exist and creates no layer, so it
  // has no output kind.
  EXPECT_EQ(a[3]["outputLayerKind"], nullptr);
  EXPECT_EQ(a[0]["outputLayerKind"], "sensor");
  open_survey();
  EXPECT_EQ(value("list_algorithms", {{"x", 1}}), a);
}

TEST_F(ToolsTest, LateralCorrectionWritesANewSensorLayer) {
  open_survey();
  // Counted before the run, so the two sums below are checked against the untouched source.
  const uint64_t source_rows = *store().layer_row_count(ids.survey, LayerKind::Sensor);
  const json r = value("run_lateral_correction", {{"sourceLayerId", ids.survey.value}});
  EXPECT_EQ(r["outputLayerName"], "survey_corrected");
  EXPECT_EQ(r["rowCount"].get<uint64_t>() + r["skippedCount"].get<uint64_t>(), source_rows);
  EXPECT_EQ(r["skippedCount"], 0);
  // 40 m up with 2° of pitch and 1° of roll: the footprint lies 1 to 2 m off.
  EXPECT_GT(r["meanOffsetM"].get<double>(), 1.0);
  // At 40 m, 2 degrees shift the point by about 1.40 m and 1 degree by about 0.70 m. At right
  // angles that makes about 1.56 m, inside the range from 1 to 2. Using the 38 m of altTtf gives
  // about 1.48 m, which also fits.
  EXPECT_LT(r["maxOffsetM"].get<double>(), 2.0);
  const LayerId out(r["outputLayerId"].get<int64_t>());
  EXPECT_EQ(*store().layer_row_count(out, LayerKind::Sensor), source_rows);
  EXPECT_EQ(store().get_layer(out)->kind, LayerKind::Sensor);
  // A given name is trimmed before use. The source layer can be corrected a second time because
  // each run writes to a new layer.
  const json named = value("run_lateral_correction", {{"sourceLayerId", ids.survey.value},
                                                      {"outputLayerName", "  moved  "},
                                                      {"skipInvalid", false}});
  EXPECT_EQ(named["outputLayerName"], "moved");
  EXPECT_EQ(error("run_lateral_correction", {{"sourceLayerId", ids.wind.value}}).text(),
            fmt::format("lateral correction: source layer {} must be a SENSOR layer (got Wind)",
                        ids.wind.value));
}

TEST_F(ToolsTest, LeakDetectionWritesALeaksLayer) {
  open_survey();
  const json r = value("run_leak_detection", {{"sourceLayerId", ids.survey.value},
                                              {"windLayerId", ids.wind.value},
                                              {"boundaryLayerId", ids.site.value},
                                              {"outputLayerName", "   "}});
  // An output name made only of spaces counts as not given, so the default name is used.
  EXPECT_EQ(r["outputLayerName"], "survey_leaks_300");
  EXPECT_GE(r["leakCount"].get<int>(), 1);
  EXPECT_NEAR(r["windSpeedMs"].get<double>(), 4.0, 1e-9);
  EXPECT_NEAR(r["windDirectionDeg"].get<double>(), 180.0, 1e-6);
  const LayerId out(r["outputLayerId"].get<int64_t>());
  EXPECT_EQ(store().get_layer(out)->kind, LayerKind::Leaks);
  // The reported count must match the rows really stored in the new layer.
  EXPECT_EQ(*store().layer_row_count(out, LayerKind::Leaks), r["leakCount"].get<uint64_t>());

  const json named = value("run_leak_detection", {{"sourceLayerId", ids.survey.value},
                                                  {"outputLayerName", "found"},
                                                  {"overrides", {{"thresholdPpmM", 400}}}});
  EXPECT_EQ(named["outputLayerName"], "found");
  // Without a wind layer the run still succeeds and reports the wind as null, not as 0, which
  // would look like a calm.
  EXPECT_EQ(named["windSpeedMs"], nullptr);

  // Refusals carry the run's own text; other failures the error's display.
  EXPECT_EQ(error("run_leak_detection",
                  {{"sourceLayerId", ids.survey.value}, {"windLayerId", ids.site.value}})
                .text(),
            fmt::format("leak detection: wind_layer_id {} is not a WIND layer", ids.site.value));
  // No reading reaches a threshold of 1e9, so nothing is found. That counts as a failed run with
  // an explanation, not as a success with an empty layer.
  const ToolError none = error("run_leak_detection", {{"sourceLayerId", ids.survey.value},
                                                      {"overrides", {{"thresholdPpmM", 1e9}}}});
  EXPECT_EQ(none.kind(), Kind::Failed);
  EXPECT_TRUE(
      none.text().starts_with("internal: Leak detection produced no leaks for layer "
                              "\"survey\""))
      << none.text();
}

TEST_F(ToolsTest, PlumeFlowRateIsStoredOnTheShape) {
  open_survey();
  const json r = value("run_plume_q", {{"sourceLayerId", ids.survey.value},
                                       {"windLayerId", ids.wind.value},
                                       {"plumeLayerId", ids.plumes.value}});
  EXPECT_EQ(r["plumeLayerName"], "plumes");
  EXPECT_NEAR(r["windSpeedMs"].get<double>(), 4.0, 1e-9);
  ASSERT_EQ(r["shapes"].size(), 1u);
  const json& shape = r["shapes"][0];
  EXPECT_EQ(shape["name"], "main");
  // Each shape carries its own error field, so the call as a whole can succeed while a shape has
  // failed. The full shape is printed to show why.
  EXPECT_EQ(shape["error"], nullptr) << shape.dump();
  EXPECT_EQ(shape["nPlanesTotal"], 10);
  EXPECT_GT(shape["nPlanesWithSignal"].get<int>(), 0);
  // The survey's passes are 20 m apart: the estimate is rough, not wild.
  EXPECT_GT(shape["qKgPerHour"].get<double>(), 20.0);
  EXPECT_LT(shape["qKgPerHour"].get<double>(), 500.0);
  EXPECT_EQ(shape.size(), 12u);
  const auto stored = *store().plume_repo().fetch_all(ids.plumes);
  // Compared exactly, without a tolerance: the answer and the database must hold the same number,
  // not two separately rounded ones.
  EXPECT_EQ(stored[0].flow_rate_kg_per_hour, shape["qKgPerHour"].get<double>());
}

TEST_F(ToolsTest, PlumeFlowRateRefusesAPointSourceLayer) {
  open_survey();
  const json before = written_state();
  const ToolError e = error("run_plume_q", {{"sourceLayerId", ids.sniffer.value},
                                            {"windLayerId", ids.wind.value},
                                            {"plumeLayerId", ids.plumes.value}});
  // The message differs from the one for a wrong layer kind: this refusal rests on the sort of
  // readings the layer holds. Such a layer passes for a sensor layer elsewhere, so the kind check
  // alone would not stop it.
  EXPECT_EQ(e.kind(), Kind::Rejected);
  EXPECT_EQ(e.text(), fmt::format("plume: source layer {} holds point-source (sniffer) "
                                  "readings; the flow rate needs a column (TDLAS) sensor layer",
                                  ids.sniffer.value));
  EXPECT_EQ(written_state(), before);
}

TEST_F(ToolsTest, TrackSegmentationRunsOncePerFileAcrossTwoFiles) {
  open_survey();
  const uint64_t source_rows = *store().layer_row_count(ids.survey, LayerKind::Sensor);
  // A null output name is treated as left out, so the default name applies.
  const json r = value("run_track_segmentation",
                       {{"sourceLayerId", ids.survey.value}, {"outputLayerName", nullptr}});
  EXPECT_EQ(r["outputLayerName"], "survey_tracks");
  EXPECT_EQ(r["fileCount"], 2);
  // Rows that fit no pattern are counted but not written, so written and unclassified rows
  // together must give the source total.
  EXPECT_EQ(r["rowCount"].get<uint64_t>() + r["unclassifiedCount"].get<uint64_t>(), source_rows);
  EXPECT_GT(r["rowCount"].get<uint64_t>(), source_rows / 2);
  EXPECT_GE(r["patternCount"].get<int>(), 2);  // one per file at least
  const LayerId out(r["outputLayerId"].get<int64_t>());
  const auto rows = *store().sensor_repo().fetch_all_ordered_by_file(out);
  ASSERT_EQ(rows.size(), r["rowCount"].get<uint64_t>());
  std::set<int64_t> patterns;
  for (const auto& [file, p] : rows) {
    // Each output row must carry extras, because the pattern id is stored there next to the keys
    // copied from the source, such as gpsSats.
    const json extras = json::parse(*p.extras_json);
    ASSERT_TRUE(extras["patternId"].is_number()) << extras.dump();
    patterns.insert(extras["patternId"].get<int64_t>());
    EXPECT_EQ(extras["gpsSats"], 12);
  }
  // The files are segmented separately, so their pattern ids could collide. If both files started
  // again at the same id, the set would hold fewer ids than the reported count.
  EXPECT_EQ(patterns.size(), r["patternCount"].get<size_t>());
  const auto files = *store().list_files(out);
  // The source has two files, but the rows written by the run all belong to one generated file
  // entry that names the algorithm.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].source_path, "<algorithm:track_segmentation>");
  EXPECT_EQ(files[0].display_name, fmt::format("track-segmentation ({} rows)", rows.size()));

  // decimationStepM is read although the schema does not list it.
  const json coarse = value("run_track_segmentation",
                            {{"sourceLayerId", ids.survey.value},
                             {"outputLayerName", "coarse"},
                             {"overrides", {{"decimationStepM", 0}, {"secondaryMaxFraction", 2}}}});
  EXPECT_EQ(coarse["outputLayerName"], "coarse");
  EXPECT_EQ(error("run_track_segmentation", {{"sourceLayerId", ids.wind.value}}).text(),
            fmt::format("track segmentation: source layer {} must be a SENSOR layer (got Wind)",
                        ids.wind.value));
  const LayerId empty = *store().create_layer("empty", LayerKind::Sensor);
  // Checked ahead of any work: an empty source is refused by name instead of giving an empty
  // output layer.
  EXPECT_EQ(error("run_track_segmentation", {{"sourceLayerId", empty.value}}).text(),
            "track segmentation: source layer \"empty\" has no rows");
}

TEST_F(ToolsTest, HarmlessOutOfRangeOverridesStillRun) {
  open_survey();
  // A fraction above 1, a cone wider than a full circle and an unknown key do not stop the run.
  // Only values the algorithm cannot work with are refused, such as a dbscanEpsM of 0 in the next
  // test.
  EXPECT_TRUE(tool(
      "run_leak_detection",
      {{"sourceLayerId", ids.survey.value},
       {"overrides",
        {{"secondaryMaxFraction", 2}, {"downwindConeFullWidthDeg", 720}, {"unknownKey", "x"}}}}));
  const json plume = value("run_plume_q", {{"sourceLayerId", ids.survey.value},
                                           {"windLayerId", ids.wind.value},
                                           {"plumeLayerId", ids.plumes.value},
                                           {"overrides", {{"minMeanAngleDeg", 120}}}});
  EXPECT_EQ(plume["shapes"].size(), 1u);
}

// Bad arguments from an agent: each an error of the expected kind, and the
// project exactly as it was.
TEST_F(ToolsTest, BadArgumentsAreErrorsAndWriteNothing) {
  open_survey();
  const int64_t s = ids.survey.value;
  const int64_t w = ids.wind.value;
  const int64_t p = ids.plumes.value;
  // A valid set of ids, so in the cases built by plume_with the override is the only thing wrong.
  const json plume_ids = {{"sourceLayerId", s}, {"windLayerId", w}, {"plumeLayerId", p}};
  auto plume_with = [&](json overrides) {
    json a = plume_ids;
    a["overrides"] = std::move(overrides);
    return a;
  };
  struct Case {
    std::string tool;
    json args;
    Kind kind;
    std::string text;  // empty: any text
  };
  // The kinds follow the stage that refuses. A wrong type or an impossible value is InvalidParams.
  // A well-formed id without a layer is Failed, and an existing layer of the wrong kind is
  // Rejected. Numbers sit just past their limits: 4294967296 is 2 to the power 32, one more than
  // an unsigned 32-bit integer holds. By contrast 1 shifted left by 40 fits in 64 bits, so it
  // decodes and fails only at the lookup.
  const std::vector<Case> cases = {
      // Wrong types.
      {"run_lateral_correction",
       {{"sourceLayerId", "1"}},
       Kind::InvalidParams,
       "invalid type: string \"1\", expected i64"},
      {"run_lateral_correction",
       {{"sourceLayerId", s}, {"skipInvalid", nullptr}},
       Kind::InvalidParams,
       "invalid type: null, expected a boolean"},
      {"run_lateral_correction",
       {{"sourceLayerId", s}, {"skipInvalid", "no"}},
       Kind::InvalidParams,
       ""},
      {"run_lateral_correction",
       {{"sourceLayerId", s}, {"outputLayerName", 7}},
       Kind::InvalidParams,
       "invalid type: integer `7`, expected a string"},
      {"run_leak_detection",
       {{"sourceLayerId", s}, {"overrides", nullptr}},
       Kind::InvalidParams,
       ""},
      {"run_leak_detection",
       {{"sourceLayerId", s}, {"overrides", "fast"}},
       Kind::InvalidParams,
       ""},
      {"run_leak_detection",
       {{"sourceLayerId", s}, {"overrides", {{"dbscanEpsM", "15"}}}},
       Kind::InvalidParams,
       ""},
      {"run_leak_detection",
       {{"sourceLayerId", s}, {"windLayerId", true}},
       Kind::InvalidParams,
       ""},
      {"run_plume_q", plume_with({{"nPlanes", 2.5}}), Kind::InvalidParams, ""},
      {"run_track_segmentation",
       {{"sourceLayerId", s}, {"overrides", json::array({1, 2})}},
       Kind::InvalidParams,
       ""},
      {"run_track_segmentation", {{"sourceLayerId", json::array({s})}}, Kind::InvalidParams, ""},
      // Huge numbers.
      {"run_lateral_correction",
       {{"sourceLayerId", 1e30}},
       Kind::InvalidParams,
       "invalid type: floating point `1000000000000000000000000000000.0`, expected i64"},
      {"run_track_segmentation",
       {{"sourceLayerId", 18446744073709551615ull}},
       Kind::InvalidParams,
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"run_plume_q", plume_with({{"nPlanes", 4294967296ll}}), Kind::InvalidParams,
       "invalid value: integer `4294967296`, expected u32"},
      {"run_leak_detection",
       {{"sourceLayerId", s}, {"overrides", {{"dbscanMinSamples", -1}}}},
       Kind::InvalidParams,
       "invalid value: integer `-1`, expected u32"},
      {"run_plume_q", plume_with({{"bufferM", std::numeric_limits<double>::infinity()}}),
       Kind::InvalidParams, "plume: `bufferM` must be a positive finite number (got inf)"},
      {"run_lateral_correction", {{"sourceLayerId", int64_t{1} << 40}}, Kind::Failed, ""},
      // NaN and values the algorithms cannot take.
      {"run_leak_detection",
       {{"sourceLayerId", s}, {"overrides", {{"dbscanEpsM", std::nan("")}}}},
       Kind::InvalidParams,
       "leak detection: `dbscanEpsM` must be a positive finite number (got NaN)"},
      {"run_leak_detection",
       {{"sourceLayerId", s}, {"overrides", {{"dbscanEpsM", 0}}}},
       Kind::InvalidParams,
       "leak detection: `dbscanEpsM` must be a positive finite number (got 0)"},
      {"run_plume_q", plume_with({{"binWidthM", -1}}), Kind::InvalidParams,
       "plume: `binWidthM` must be a positive finite number (got -1)"},
      {"run_plume_q", plume_with({{"minWindSpeedMs", 0}}), Kind::InvalidParams, ""},
      {"run_plume_q", plume_with({{"minSamples", 0}}), Kind::InvalidParams,
       "plume: `minSamples` must be at least 1 (got 0)"},
      {"run_track_segmentation",
       {{"sourceLayerId", s}, {"overrides", {{"decimationStepM", -2}}}},
       Kind::InvalidParams,
       "track segmentation: `decimationStepM` must be a finite number, 0 or more (got -2)"},
      {"run_track_segmentation",
       {{"sourceLayerId", s},
        {"overrides", {{"decimationStepM", std::numeric_limits<double>::infinity()}}}},
       Kind::InvalidParams,
       ""},
      // Unknown layer ids.
      {"run_lateral_correction", {{"sourceLayerId", 99}}, Kind::Failed, ""},
      {"run_leak_detection", {{"sourceLayerId", s}, {"windLayerId", 99}}, Kind::Failed, ""},
      {"run_leak_detection", {{"sourceLayerId", s}, {"boundaryLayerId", 0}}, Kind::Failed, ""},
      {"run_plume_q",
       {{"sourceLayerId", s}, {"windLayerId", w}, {"plumeLayerId", 99}},
       Kind::Failed,
       ""},
      {"run_track_segmentation", {{"sourceLayerId", -5}}, Kind::Failed, ""},
      // Layers of the wrong kind.
      {"run_lateral_correction",
       {{"sourceLayerId", p}},
       Kind::Rejected,
       fmt::format("lateral correction: source layer {} must be a SENSOR layer (got Plumes)", p)},
      {"run_leak_detection",
       {{"sourceLayerId", s}, {"boundaryLayerId", w}},
       Kind::Rejected,
       fmt::format("leak detection: boundary_layer_id {} is not a BOUNDARIES layer", w)},
      {"run_plume_q",
       {{"sourceLayerId", w}, {"windLayerId", w}, {"plumeLayerId", p}},
       Kind::Rejected,
       fmt::format("plume: source layer {} must be a SENSOR layer (got Wind)", w)},
      {"run_plume_q",
       {{"sourceLayerId", s}, {"windLayerId", s}, {"plumeLayerId", p}},
       Kind::Rejected,
       fmt::format("plume: wind layer {} must be a WIND layer (got Sensor)", s)},
      {"run_plume_q",
       {{"sourceLayerId", s}, {"windLayerId", w}, {"plumeLayerId", ids.site.value}},
       Kind::Rejected,
       fmt::format("plume: plume layer {} must be a PLUMES layer (got Boundaries)",
                   ids.site.value)},
      {"run_track_segmentation", {{"sourceLayerId", ids.site.value}}, Kind::Rejected, ""},
  };
  // Taken once for all cases. A difference at the end shows that some call wrote, but not which
  // one.
  const json before = written_state();
  for (const Case& c : cases) {
    // The JSON library prints NaN and infinity as null, so in the trace those cases look as if a
    // null had been passed.
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const ToolError e = error(c.tool, c.args);
    EXPECT_EQ(e.kind(), c.kind) << e.text();
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
  EXPECT_EQ(written_state(), before);
}

// A run whose write fails after its output layer was created leaves no
// empty layer behind, so the default name stays free.
TEST_F(ToolsTest, AFailedWriteLeavesNoLayer) {
  open_survey();
  {
    // The inner block releases the store's lock before the snapshot and the runs need the store
    // again.
    auto g = store().lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(
        g->conn().exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON sensor_point BEGIN "
                       "SELECT RAISE(ABORT, 'disk refused'); END"));
  }
  // Taken after the trigger is in place and before the first run. The layer list is part of it, so
  // an output layer left behind would show even without rows.
  const json before = written_state();
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"run_lateral_correction", {{"sourceLayerId", ids.survey.value}}},
           {"run_leak_detection", {{"sourceLayerId", ids.survey.value}}},
           {"run_track_segmentation", {{"sourceLayerId", ids.survey.value}}}}) {
    SCOPED_TRACE(name);
    const ToolError e = error(name, args);
    EXPECT_EQ(e.kind(), Kind::Failed);
    // The database's own message must reach the agent, which also proves that the run got as far
    // as writing and did not fail earlier for another reason.
    EXPECT_NE(e.text().find("disk refused"), std::string::npos) << e.text();
  }
  EXPECT_EQ(written_state(), before);
}

}  // namespace
}  // namespace qv::app::testing
