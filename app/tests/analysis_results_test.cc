// What the analyses and the ingests answer and store on the survey project,
// whole, against a record: the replies of leak detection, the plume flow
// rate, wind estimation, QC, track segmentation, lateral correction and of
// sensor and wind ingests, and every row they left in the database with
// its spatial-index entry. The bodies read only the fields they use, on
// snapshots off the project lock; the record was made with them and agreed
// byte for byte with whole rows read under the lock, so a change in what a
// body reads or in how the rows are written shows up here as a changed
// answer or row. To record again after an intended change:
//   QV_RECORD_ANALYSIS_RESULTS=1 build/app/qv_app_tests
//     --gtest_filter='AnalysisResultsTest.*'
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/mcp/tests/survey_fixture.h"
#include "app/tests/command_fixture.h"
#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/sensor_template.h"

namespace qv::app::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kRecord = fs::path(QV_FIXTURES_DIR) / "analysis" / "survey_results.json";

// FNV-1a, 64 bits, of text.
std::string digest(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{:016x}", h);
}

// Every row of every table, in key order, each value exact: numbers in
// their shortest round-trip form, blobs in hex; the spatial indexes as
// their entries (id and box), whatever shape their trees have. Times the
// clock gives (*_at_ms, ingest_ts_ms) are left out, and the scratch folder
// in a text reads "<tmp>". The rows of the layers
// in `inputs` (written before the analyses ran, and which none may change)
// are kept as one digest per table, and so are those of any other layer
// with more than kRowsInFull rows in a table (its count and first row
// beside), so the record stays small.
constexpr size_t kRowsInFull = 40;

json database_rows(const fs::path& file, const std::vector<int64_t>& inputs,
                   const std::string& scratch) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto rows_of = [db, &scratch](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    json rows = json::array();
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      json row = json::object();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const std::string name = sqlite3_column_name(st, i);
        if (name.ends_with("_at_ms") || name == "ingest_ts_ms") continue;
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            row[name] = sqlite3_column_int64(st, i);
            break;
          case SQLITE_FLOAT:
            row[name] = fmt::format("{}", sqlite3_column_double(st, i));
            break;
          case SQLITE_TEXT: {
            std::string text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            if (text.starts_with(scratch)) text = "<tmp>" + text.substr(scratch.size());
            row[name] = std::move(text);
            break;
          }
          case SQLITE_BLOB: {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
            std::string hex;
            for (int k = 0; k < sqlite3_column_bytes(st, i); ++k)
              hex += fmt::format("{:02x}", p[k]);
            row[name] = "x" + hex;
            break;
          }
          default:
            row[name] = nullptr;
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  };
  json out = json::object();
  for (const json& t :
       rows_of("SELECT name, sql LIKE 'CREATE VIRTUAL%' AS index_table FROM sqlite_master WHERE "
               "type = 'table' AND (sql LIKE 'CREATE VIRTUAL%' OR name NOT LIKE '%rtree%') "
               "ORDER BY name")) {
    const std::string name = t["name"];
    const bool index_table = t["index_table"] == 1;
    // Every table's rows in the order of all its columns, which begin with
    // its key; a spatial index's entries by id, the layer in its high bits.
    json rows = rows_of(index_table ? fmt::format("SELECT id >> 32 AS layer_id, id & 0xFFFFFFFF "
                                                  "AS idx, * FROM \"{}\" ORDER BY id",
                                                  name)
                                    : fmt::format("SELECT * FROM \"{}\" ORDER BY 1, 2", name));
    std::map<int64_t, std::vector<json>> by_layer;
    json kept = json::array();
    std::string input_rows;
    for (json& row : rows) {
      const auto layer = row.find("layer_id");
      if (layer == row.end() || !layer->is_number_integer()) {
        kept.push_back(std::move(row));
      } else if (std::find(inputs.begin(), inputs.end(), layer->get<int64_t>()) != inputs.end()) {
        input_rows += row.dump() + "\n";
      } else {
        by_layer[layer->get<int64_t>()].push_back(std::move(row));
      }
    }
    json large = json::object();
    for (auto& [layer, layer_rows] : by_layer) {
      if (layer_rows.size() <= kRowsInFull) {
        for (json& row : layer_rows) kept.push_back(std::move(row));
        continue;
      }
      std::string text;
      for (const json& row : layer_rows) text += row.dump() + "\n";
      large[std::to_string(layer)] = {
          {"count", layer_rows.size()}, {"first", layer_rows.front()}, {"digest", digest(text)}};
    }
    out[name] = {{"rows", std::move(kept)}, {"input_rows", digest(input_rows)}};
    if (!large.empty()) out[name]["large_layers"] = std::move(large);
  }
  sqlite3_close(db);
  return out;
}

// A sensor log of the survey's first rows with five extra columns (numbers
// in several forms, a text with a comma and quotes), and its template: the
// tests' sensor template with times to the millisecond and the attitude.
std::string log_template() {
  return test_support::sensor_template("Survey log", "yyyy-MM-dd HH:mm:ss.SSS",
                                       "  altitude:\n    header: alt\n"
                                       "  pitch:\n    header: pitch\n"
                                       "  roll:\n    header: roll\n"
                                       "  heading:\n    header: heading\n");
}

constexpr std::string_view kWindTemplate = R"(name: Wind log
file-type: CSV
layer-kind: wind
match-regex: '^ts,lat,lon,speed,dir'
file-format:
  has-header: true
  separator: ','
  decimal-separator: '.'
data-mapping:
  latitude:
    header: lat
  longitude:
    header: lon
  date:
    header: ts
    format: 'yyyy-MM-dd HH:mm:ss'
  wind-speed:
    header: speed
  wind-direction:
    header: dir
)";

std::string survey_log(int first, int n) {
  std::string out = "lat,lon,ts,ch4,alt,pitch,roll,heading,temp,sats,raw,status,note\n";
  for (int i = first; i < first + n; ++i) {
    const int64_t ms = int64_t{i} * 100;
    out +=
        fmt::format("{:.8f},{:.8f},2024-01-01 00:{:02}:{:02}.{:03},{},{},{},{},{},{},{},{},{},{}\n",
                    47.37 + i * 1.3e-6, 8.54 + (i % 200) * 7.1e-6, ms / 60000 % 60, ms / 1000 % 60,
                    ms % 1000, 2.0 + (i * 37 % 101) * 0.25, 40 + i % 3, (i % 5) - 2, 1.5 - (i % 4),
                    90 + (i % 2) * 180, 21.5 + (i % 7) * 0.1, 12 - i % 3, 1.25e-7 * (i + 1),
                    i % 11 ? "OK" : "\"warm, ok\"", i % 4 ? "" : "x");
  }
  return out;
}

class AnalysisResultsTest : public CommandTest {};

TEST_F(AnalysisResultsTest, SurveyRepliesAndStoredRowsAreTheRecordedOnes) {
  const fs::path dir = project_dir("Survey");
  auto built = mcp::testing::build_survey_project(dir);
  ASSERT_TRUE(built) << built.error().message();
  const mcp::testing::SurveyLayers ids = *built;
  ok("project_open", {{"path", dir.string()}});
  const std::vector<SinkRow> circle_rows = mcp::testing::circle_flight_rows();
  LayerId circles(-1);
  {
    auto guard = state->lock();
    ASSERT_TRUE(guard && guard->get());
    storage::SqliteStore& store = guard->get()->store();
    auto made = store.create_layer("circles", LayerKind::Sensor);
    ASSERT_TRUE(made);
    circles = *made;
    ASSERT_TRUE(storage::testing::write_file(store, circles, LayerKind::Sensor, circle_rows));
  }

  // Each answer whole, a refusal as well as a result.
  json replies = json::object();
  const auto answer = [&](const std::string& key, const std::string& name, const json& args) {
    const auto v = call(name, args);
    replies[key] = {{"ok", v.ok}, {"reply", json::parse(v.json)}};
  };
  answer("leak_detection", "algo_leak_detection",
         {{"sourceLayerId", ids.survey.value},
          {"windLayerId", ids.wind.value},
          {"boundaryLayerId", ids.site.value},
          {"overrides", json::object()}});
  answer("leak_detection_without_wind", "algo_leak_detection",
         {{"sourceLayerId", ids.survey.value},
          {"outputLayerName", "no wind"},
          {"overrides", json::object()}});
  answer("plume_flow_rate", "algo_plume_q",
         {{"sourceLayerId", ids.survey.value},
          {"windLayerId", ids.wind.value},
          {"plumeLayerId", ids.plumes.value}});
  answer("wind_estimation", "algo_wind_estimation",
         {{"sourceLayerId", circles.value}, {"overrides", json::object()}});
  answer("wind_estimation_of_straight_lines", "algo_wind_estimation",
         {{"sourceLayerId", ids.survey.value}, {"overrides", json::object()}});
  answer("qc", "qc_sensor_layer", {{"layerId", ids.survey.value}});
  answer("qc_of_the_circles", "qc_sensor_layer", {{"layerId", circles.value}});
  answer("track_segmentation", "algo_track_segmentation",
         {{"sourceLayerId", ids.survey.value}, {"overrides", json::object()}});
  answer("track_segmentation_of_the_circles", "algo_track_segmentation",
         {{"sourceLayerId", circles.value}, {"overrides", json::object()}});
  answer("lateral_correction", "algo_lateral_correction",
         {{"sourceLayerId", ids.survey.value}, {"skipInvalid", true}});
  answer("lateral_correction_of_the_circles", "algo_lateral_correction",
         {{"sourceLayerId", circles.value},
          {"outputLayerName", " circles moved "},
          {"skipInvalid", false}});

  // Ingests: two files into one new sensor layer, one wind file.
  fs::create_directories(data_dir() / "templates");
  std::ofstream(data_dir() / "templates" / "survey_log.yaml", std::ios::binary) << log_template();
  std::ofstream(data_dir() / "templates" / "wind_log.yaml", std::ios::binary) << kWindTemplate;
  const auto input = [&](const std::string& name, const std::string& text) {
    const fs::path p = tmp.path() / "in" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  };
  const int64_t logged =
      ok("layer_create", {{"name", "logged"}, {"kind", "sensor"}})["id"].get<int64_t>();
  for (const auto& [key, first, n] :
       {std::tuple{"ingest_first_file", 0, 1500}, std::tuple{"ingest_second_file", 1500, 700}}) {
    answer(key, "ingest_csv",
           {{"layerId", logged},
            {"path", input(fmt::format("log{}.csv", first), survey_log(first, n))},
            {"templateName", "Survey log"},
            {"prewarm", false}});
  }
  const int64_t gusts =
      ok("layer_create", {{"name", "gusts"}, {"kind", "wind"}})["id"].get<int64_t>();
  std::string wind_log = "ts,lat,lon,speed,dir,temp\n";
  for (int i = 0; i < 300; ++i) {
    wind_log +=
        fmt::format("2024-01-01 00:{:02}:{:02},{},{},{},{},{}\n", i / 60, i % 60, 47.37 + i * 1e-6,
                    8.54, 3.5 + (i % 9) * 0.5, (i * 13) % 360, 20 + (i % 5) * 0.5);
  }
  answer("ingest_wind", "ingest_csv_wind",
         {{"layerId", gusts},
          {"paths", {input("wind.csv", wind_log)}},
          {"templateName", "Wind log"},
          {"options", {{"averageSingle", false}}}});
  for (const auto& [key, r] : replies.items()) {
    if (key != "wind_estimation_of_straight_lines") {
      EXPECT_TRUE(r["ok"].get<bool>()) << key;
    }
  }
  ok("project_close");

  json got = json::object();
  got["replies"] = replies;
  got["rows"] = database_rows(
      dir / "project.db",
      {ids.survey.value, ids.wind.value, ids.site.value, ids.sniffer.value, circles.value},
      tmp.path().string());

  if (std::getenv("QV_RECORD_ANALYSIS_RESULTS")) {
    fs::create_directories(kRecord.parent_path());
    std::ofstream(kRecord) << got.dump(1) << '\n';
    GTEST_SKIP() << "recorded " << kRecord;
  }
  std::ifstream in(kRecord);
  ASSERT_TRUE(in) << "no record at " << kRecord;
  const json want = json::parse(in);
  // Part by part, so that a failure names what changed.
  for (const auto& [name, reply] : want["replies"].items()) {
    EXPECT_EQ(got["replies"][name], reply) << name;
  }
  EXPECT_EQ(got["replies"].size(), want["replies"].size());
  for (const auto& [table, rows] : want["rows"].items()) {
    EXPECT_EQ(got["rows"][table], rows) << "table " << table;
  }
  EXPECT_EQ(got["rows"].size(), want["rows"].size());
}

}  // namespace
}  // namespace qv::app::testing
