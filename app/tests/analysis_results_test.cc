// What the analyses answer and store on the survey project, whole, against
// a record: the replies of leak detection, the plume flow rate, wind
// estimation and QC, and every row they left in the database. The bodies
// read only the fields they use, on snapshots off the project lock; the
// record was made with them and agreed byte for byte with whole rows read
// under the lock, so a change in what a body reads shows up here as a
// changed answer or row. To record again after an intended change:
//   QV_RECORD_ANALYSIS_RESULTS=1 build/app/qv_app_tests
//     --gtest_filter='AnalysisResultsTest.*'
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/mcp/tests/survey_fixture.h"
#include "app/tests/command_fixture.h"
#include "storage/store.h"
#include "storage/tests/store_checks.h"

namespace qv::app::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kRecord = fs::path(QV_FIXTURES_DIR) / "analysis" / "survey_results.json";

// Every row of every table but the spatial indexes' own (their rows are
// checked against the data rows by the store's checks), in key order, each
// value exact: numbers in their shortest round-trip form, blobs in hex.
// Times the clock gives (*_at_ms, ingest_ts_ms) are left out.
// FNV-1a, 64 bits, of text.
std::string digest(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{:016x}", h);
}

// The rows of the layers in `inputs` (written before the analyses ran, and
// which none may change) are kept as one digest per table, so the record
// stays small.
json database_rows(const fs::path& file, const std::vector<int64_t>& inputs) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto rows_of = [db](const std::string& sql) {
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
          case SQLITE_TEXT:
            row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            break;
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
       rows_of("SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT "
               "LIKE 'CREATE VIRTUAL%' AND name NOT LIKE '%rtree%' ORDER BY name")) {
    const std::string name = t["name"];
    // Every table's rows in the order of all its columns, which begin with
    // its key.
    json rows = rows_of(fmt::format("SELECT * FROM \"{}\" ORDER BY 1, 2", name));
    json kept = json::array();
    std::string input_rows;
    for (json& row : rows) {
      const auto layer = row.find("layer_id");
      if (layer != row.end() && layer->is_number_integer() &&
          std::find(inputs.begin(), inputs.end(), layer->get<int64_t>()) != inputs.end()) {
        input_rows += row.dump() + "\n";
      } else {
        kept.push_back(std::move(row));
      }
    }
    out[name] = {{"rows", std::move(kept)}, {"input_rows", digest(input_rows)}};
  }
  sqlite3_close(db);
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
  for (const auto& [key, r] : replies.items()) {
    if (key != "wind_estimation_of_straight_lines") {
      EXPECT_TRUE(r["ok"].get<bool>()) << key;
    }
  }
  ok("project_close");

  json got = json::object();
  got["replies"] = replies;
  got["rows"] = database_rows(dir / "project.db", {ids.survey.value, ids.wind.value, ids.site.value,
                                                   ids.sniffer.value, circles.value});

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
