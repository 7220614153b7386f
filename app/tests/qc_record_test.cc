// The QC result record: its exact JSON form, the round trip through the
// reader, and the reader's failures as qc_export_pdf reports them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "app/commands/qc.h"
#include "app/tests/test_support.h"

namespace qv::app::commands {
namespace {

QcResult full_result() {
  QcResult r;
  r.layer_name = "Flight \"A\" \\ north";
  r.sensor_model = "falcon-plus";
  r.sensor_type_label = "Column (TDLAS)";
  r.data_time_utc = "2025-06-01 09:15:02 \u2013 11:40:30 UTC";
  r.data_time_local = "2025-06-01 11:15:02 \u2013 13:40:30 (UTC+2)";
  r.total_records = 4294967295u;
  r.value_frequency_hz = 0.1;
  r.value_min = -0.0;
  r.value_max = 812.4;
  r.checks = {
      {QcStatus::Good, "Positioning", "Coordinates", "0.0% of records have no latitude/longitude.",
       "Normal: at most 30% of records missing.",
       "Positioning is essentially complete; points map to real ground locations."},
      {QcStatus::Warning, "Altitude", "Altitude (barometric)", "line\nbreak\ttab", "",
       "worth checking \u2014 terrain"},
      {QcStatus::Skipped, "Wind", "Wind speed", "Wind could not be estimated.",
       "Normal: at least 1.5 m/s.", "Too few valid windows to estimate the wind."},
  };
  r.overall_ok = false;
  return r;
}

TEST(QcRecordTest, WritesTheElevenMembersInOrder) {
  // The golden file holds the bytes exactly, with one line break after.
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/qc/full_result.json", std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing";
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(golden.empty());
  golden.pop_back();
  EXPECT_EQ(to_json(full_result()), golden);

  QcResult empty;
  empty.layer_name = "L";
  empty.sensor_type_label = "Unknown";
  empty.total_records = 3;
  empty.value_frequency_hz = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json(empty),
            R"({"layerName":"L","sensorModel":null,"sensorTypeLabel":"Unknown","dataTimeUtc":null,)"
            R"("dataTimeLocal":null,"totalRecords":3,"valueFrequencyHz":null,"valueMin":null,)"
            R"("valueMax":null,"checks":[],"overallOk":true})");
}

TEST(QcRecordTest, ReadsBackWhatItWrites) {
  for (const QcResult& r : {full_result(), QcResult{}}) {
    auto back = QcResult::decode(nlohmann::json::parse(to_json(r)));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(to_json(*back), to_json(r));
  }
  // The array form, statuses as single-key objects, members in any order
  // and unknown members ignored, integers taken as floats.
  const auto v = nlohmann::json::parse(
      R"(["L", null, "Unknown", null, null, 3, 5, 5, 6.5,
          [{"version": 2, "explanation": "e", "reference": "r", "observation": "o",
            "name": "n", "group": "g", "status": {"warning": null}},
           [{"skipped": null}, "g2", "n2", "o2", "r2", "e2"]], true])");
  auto r = QcResult::decode(v);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->total_records, 3u);
  EXPECT_EQ(r->value_frequency_hz, 5.0);
  EXPECT_EQ(r->value_min, 5.0);
  EXPECT_EQ(r->value_max, 6.5);
  ASSERT_EQ(r->checks.size(), 2u);
  EXPECT_EQ(r->checks[0], (QcCheck{QcStatus::Warning, "g", "n", "o", "r", "e"}));
  EXPECT_EQ(r->checks[1].status, QcStatus::Skipped);

  auto minimal = QcResult::decode(nlohmann::json::parse(
      R"({"version":1,"overallOk":true,"checks":[],"totalRecords":3,"sensorTypeLabel":"Unknown",
          "layerName":"L"})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_FALSE(minimal->sensor_model || minimal->data_time_utc || minimal->data_time_local ||
               minimal->value_frequency_hz || minimal->value_min || minimal->value_max);
}

TEST(QcRecordTest, ReaderErrorsAsTheExportReportsThem) {
  const std::string base =
      R"("layerName":"L","sensorTypeLabel":"Unknown","totalRecords":3,"checks":[],)";
  const std::string check = R"("group":"g","name":"n","observation":"o","reference":"r",)"
                            R"("explanation":"e")";
  struct Case {
    std::string result;
    std::string error;
  };
  const Case cases[] = {
      {"{" + base + R"("overallOk":true,"layerName":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"checks":[]})", "missing field `layerName`"},
      {R"({"layerName":"L","checks":[]})", "missing field `sensorTypeLabel`"},
      {R"({"layerName":"L","sensorTypeLabel":"U","overallOk":true})",
       "missing field `totalRecords`"},
      {"{" + base.substr(0, base.size() - 1) + "}", "missing field `overallOk`"},
      {"{" + base + R"("overallOk":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"layerName":"L","sensorTypeLabel":"U","totalRecords":12.0,"checks":[],"overallOk":true})",
       "invalid type: floating point `12.0`, expected u32"},
      {R"({"layerName":"L","sensorTypeLabel":"U","totalRecords":-1,"checks":[],"overallOk":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"layerName":"L","sensorTypeLabel":"U","totalRecords":"3","checks":[],"overallOk":true})",
       "invalid type: string \"3\", expected u32"},
      {R"({"layerName":"L","sensorTypeLabel":"U","totalRecords":4294967296,"checks":[],)"
       R"("overallOk":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"("overallOk":true,"valueMin":"5"})",
       "invalid type: string \"5\", expected f64"},
      {"{" + base + R"("overallOk":true,"sensorModel":7})",
       "invalid type: integer `7`, expected a string"},
      {R"(["L", null, "Unknown", null, null, 3, null, null, null, []])",
       "invalid length 10, expected struct QcResult with 11 elements"},
      {R"("L")", "invalid type: string \"L\", expected struct QcResult"},
      {R"({"layerName":"L","sensorTypeLabel":"U","totalRecords":3,"checks":{},"overallOk":true})",
       "invalid type: map, expected a sequence"},
      {"{" + base.substr(0, base.size() - 12) + R"("checks":[["good","g","n","o","r"]],)" +
           R"("overallOk":true})",
       "invalid length 5, expected struct QcCheck with 6 elements"},
      {"{" + base.substr(0, base.size() - 12) + R"("checks":[{"status":"good",)" +
           R"("group":"g","name":"n","observation":"o","reference":"r"}],"overallOk":true})",
       "missing field `explanation`"},
      {"{" + base.substr(0, base.size() - 12) + R"("checks":[{"status":"Warning",)" + check +
           R"(}],"overallOk":true})",
       "unknown variant `Warning`, expected one of `good`, `warning`, `skipped`"},
      {"{" + base.substr(0, base.size() - 12) + R"("checks":[{"status":{"warning":1},)" + check +
           R"(}],"overallOk":true})",
       "invalid type: integer `1`, expected unit"},
      {"{" + base.substr(0, base.size() - 12) + R"("checks":[{"status":{},)" + check +
           R"(}],"overallOk":true})",
       "invalid value: map, expected map with a single key"},
      {"{" + base.substr(0, base.size() - 12) +
           R"("checks":[{"status":{"good":null,"warning":null},)" + check +
           R"(}],"overallOk":true})",
       "invalid value: map, expected map with a single key"},
      {"{" + base.substr(0, base.size() - 12) + R"("checks":[{"status":2,)" + check +
           R"(}],"overallOk":true})",
       "invalid type: integer `2`, expected string or map"},
      {"{" + base.substr(0, base.size() - 12) + R"("checks":[{"status":"good","group":3,)" +
           R"("name":"n","observation":"o","reference":"r","explanation":"e"}],"overallOk":true})",
       "invalid type: integer `3`, expected a string"},
  };
  testing::RecordingApp app;
  Dispatcher d(1);
  register_qc_commands(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const auto v = nlohmann::json::parse(c.result);
    auto r = QcResult::decode(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // Through the command: a plain-text decoding error, nothing written.
    testing::Answer a;
    d.invoke(app, "qc_export_pdf",
             nlohmann::json{{"result", v}, {"generatedAt", ""}, {"outputPath", "/nonexistent/x"}},
             a.reply());
    const auto answer = a.wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(nlohmann::json::parse(answer.json),
              "invalid args `result` for command `qc_export_pdf`: " + c.error);
  }
}

}  // namespace
}  // namespace qv::app::commands
