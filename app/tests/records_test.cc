// Argument records read through the real dispatcher, and the reply records.
#include "app/commands/records.h"

#include <gtest/gtest.h>

#include "app/tests/test_support.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::Answer;
using qv::app::testing::plain;
using qv::app::testing::RecordingApp;

class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() {
    // Stand-ins that read the records as the catalogue's commands declare
    // them and echo what they got.
    d.add_sync("algo_plume_q", [this](CommandCall& c) -> Outcome {
      QV_ASSIGN_OR_RETURN(auto o, c.arg<std::optional<PlumeOverrides>>("overrides"));
      plume = o;
      return reply_null();
    });
    d.add_sync("algo_leak_detection", [this](CommandCall& c) -> Outcome {
      QV_ASSIGN_OR_RETURN(auto o, c.arg<LeakDetectionOverrides>("overrides"));
      leak = o;
      return reply_null();
    });
    d.add_sync("ingest_csv_wind", [this](CommandCall& c) -> Outcome {
      QV_ASSIGN_OR_RETURN(auto o, c.arg<WindIngestOptions>("options"));
      wind = o;
      return reply_null();
    });
  }

  Answer::Value call(const std::string& name, const std::string& args) {
    Answer a;
    d.invoke_json(app, name, args, a.reply());
    return a.wait();
  }
  static std::string wrapped(const std::string& key, const std::string& cmd,
                             const std::string& detail) {
    return plain("invalid args `" + key + "` for command `" + cmd + "`: " + detail);
  }

  RecordingApp app;
  Dispatcher d{1};
  std::optional<PlumeOverrides> plume;
  std::optional<LeakDetectionOverrides> leak;
  std::optional<WindIngestOptions> wind;
};

TEST_F(RecordsTest, PlumeOverrides) {
  // Missing, null, {} and unknown keys all mean no overrides.
  const std::pair<const char*, std::optional<PlumeOverrides>> none[] = {
      {"{}", std::nullopt},
      {R"({"overrides":null})", std::nullopt},
      {R"({"overrides":{}})", PlumeOverrides{}},
      {R"({"overrides":{"nplanes":3,"other":"x"}})", PlumeOverrides{}},
  };
  for (const auto& [args, expected] : none) {
    SCOPED_TRACE(args);
    plume = PlumeOverrides{};
    plume->n_planes = 99;
    ASSERT_TRUE(call("algo_plume_q", args).ok);
    EXPECT_EQ(plume, expected);
  }

  struct Case {
    std::string overrides;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"nPlanes":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"nPlanes":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"nPlanes":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"nPlanes":4294967295})", ""},
      {R"({"bufferM":20})", ""},
      {R"({"bufferM":"20"})", R"(invalid type: string "20", expected f64)"},
      // Two bad members: the one whose key sorts first is reported.
      {R"({"nPlanes":"x","bufferM":"y"})", R"(invalid type: string "y", expected f64)"},
      {"[null,20,null,null,null,null,null]", ""},
      {"[null,20,null,null,null,null]",
       "invalid length 6, expected struct PlumeOverrides with 7 elements"},
      {"[null,20,null,null,null,null,null,null]",
       "invalid length 8, expected fewer elements in array"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u32"},
      {"true", "invalid type: boolean `true`, expected struct PlumeOverrides"},
      {"\"x\"", R"(invalid type: string "x", expected struct PlumeOverrides)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides);
    const auto a = call("algo_plume_q", R"({"overrides":)" + c.overrides + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.json;
    } else {
      EXPECT_EQ(a.json, wrapped("overrides", "algo_plume_q", c.error));
    }
  }

  ASSERT_TRUE(call("algo_plume_q", R"({"overrides":{"bufferM":20}})").ok);
  const auto from_object = plume;
  ASSERT_TRUE(call("algo_plume_q", R"({"overrides":[null,20,null,null,null,null,null]})").ok);
  EXPECT_EQ(plume, from_object);
  EXPECT_EQ(plume->buffer_m, 20.0);
  EXPECT_FALSE(plume->n_planes);

  ASSERT_TRUE(call("algo_plume_q", R"({"overrides":{"nPlanes":4294967295,"minSamples":0}})").ok);
  EXPECT_EQ(plume->n_planes, 4294967295u);
  EXPECT_EQ(plume->min_samples, 0u);
}

TEST_F(RecordsTest, LeakDetectionOverridesAreRequired) {
  EXPECT_EQ(call("algo_leak_detection", "{}").json,
            wrapped("overrides", "algo_leak_detection",
                    "command algo_leak_detection missing required key overrides"));
  EXPECT_EQ(call("algo_leak_detection", R"({"overrides":null})").json,
            wrapped("overrides", "algo_leak_detection",
                    "invalid type: null, expected struct LeakDetectionOverrides"));
  ASSERT_TRUE(call("algo_leak_detection", R"({"overrides":{}})").ok);
  EXPECT_EQ(leak, LeakDetectionOverrides{});
  ASSERT_TRUE(call("algo_leak_detection",
                   R"({"overrides":{"thresholdPpmM":150,"dbscanMinSamples":3,"dbscanEpsM":null}})")
                  .ok);
  EXPECT_EQ(leak->threshold_ppm_m, 150.0);
  EXPECT_EQ(leak->dbscan_min_samples, 3u);
  EXPECT_FALSE(leak->dbscan_eps_m);
  EXPECT_EQ(call("algo_leak_detection", R"({"overrides":[]})").json,
            wrapped("overrides", "algo_leak_detection",
                    "invalid length 0, expected struct LeakDetectionOverrides with 9 elements"));
}

TEST_F(RecordsTest, WindIngestOptions) {
  struct Case {
    std::string options;
    std::string error;
  };
  const Case cases[] = {
      {"{}", "missing field `averageSingle`"},
      {R"({"averageSingle":null})", "invalid type: null, expected a boolean"},
      {R"({"averageSingle":false,"clipTsMinMs":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      // A bad member is reported before a missing one.
      {R"({"clipTsMaxMs":"x"})", R"(invalid type: string "x", expected i64)"},
      {"[null,null,null,null,null]", "invalid type: null, expected a boolean"},
      {"[1,2]", "invalid length 2, expected struct WindIngestOptions with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(call("ingest_csv_wind", R"({"options":)" + c.options + "}").json,
              wrapped("options", "ingest_csv_wind", c.error));
  }
  ASSERT_TRUE(call("ingest_csv_wind", R"({"options":{"averageSingle":true}})").ok);
  WindIngestOptions only_average;
  only_average.average_single = true;
  EXPECT_EQ(wind, only_average);
  ASSERT_TRUE(call("ingest_csv_wind", R"({"options":[-5,9,false,51.5,-0.1]})").ok);
  EXPECT_EQ(wind, (WindIngestOptions{-5, 9, false, 51.5, -0.1}));
}

TEST(ReplyRecordsTest, ExactText) {
  EXPECT_EQ(to_json(IngestResult{LayerId(3), 2, 1500, {}}),
            R"({"layerId":3,"fileIdx":2,"rowCount":1500,"warnings":[]})");
  EXPECT_EQ(to_json(IngestResult{LayerId(4), 1, 2, {"ignored Point on 'a \"b\"'"}}),
            R"({"layerId":4,"fileIdx":1,"rowCount":2,"warnings":["ignored Point on 'a \"b\"'"]})");
  EXPECT_EQ(
      to_json(WindIngestResult{LayerId(9), 2, 100, 7, true}),
      R"({"layerId":9,"filesIngested":2,"rowsIngested":100,"rowsClippedOut":7,"averaged":true})");
  EXPECT_EQ(
      to_json(
          TemplateMatchDto{"Wind A", LayerKind::Wind, std::nullopt, std::nullopt, "bundled", 42}),
      R"({"name":"Wind A","layerKind":"wind","primaryValue":null,"sensorType":null,"source":"bundled","score":42})");
  EXPECT_EQ(
      to_json(TemplateMatchDto{"T", LayerKind::Sensor, "ch4", "tdlas", "user", 7}),
      R"({"name":"T","layerKind":"sensor","primaryValue":"ch4","sensorType":"tdlas","source":"user","score":7})");
}

}  // namespace
}  // namespace qv::app::commands
