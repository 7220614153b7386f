// The analysis job frame and the leak detection, lateral correction and wind
// estimation commands, and the edge inputs of every analysis, through the
// real dispatcher on a project whose layers the store's own writer filled.
#include "app/commands/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/lateral_correction.h"
#include "algorithms/leak.h"
#include "algorithms/tests/synth.h"
#include "app/commands/lateral_correction.h"
#include "app/commands/leak.h"
#include "app/commands/track_segmentation.h"
#include "app/commands/wind_estimation.h"
#include "app/mcp/tools.h"
#include "app/tests/analysis_fixture.h"
#include "core/longitude.h"
#include "formats/wkb.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::AnalysisTest;
using qv::app::testing::app_error;
using qv::app::testing::reading;
using json = nlohmann::json;

// Reference position of the synthetic readings in the leak, lateral and edge-input tests. The
// helpers below vary the latitude only, so a distance along a row of readings is a plain northward
// offset.
constexpr double kLat = 47.0;
constexpr double kLon = 8.0;
// Degrees of latitude per metre, so 40 m is about 0.00036 degrees. It holds for northward steps
// only, since a degree of longitude is shorter at this latitude.
constexpr double kDegPerM = 1.0 / 111320.0;

// n readings of value v, 1 m apart northwards from (kLat + north_m).
std::vector<SensorPoint> cluster(size_t n, double v, double north_m = 0) {
  // Reading i lies north_m + i metres north, so cluster(5, 500) spans 4 m and fits well inside the
  // default 15 m clustering distance, while cluster(1, 500, 40) is one lone reading 40 m away. The
  // rows carry no time and no attitude; a test that needs them fills them in afterwards.
  std::vector<SensorPoint> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(reading(kLat + (north_m + static_cast<double>(i)) * kDegPerM, kLon, v));
  }
  return out;
}

// A row that lateral correction accepts when heading is set and alt is above zero. Pitch is fixed
// at zero, so a sideways shift comes from roll alone unless a test sets pitch afterwards. Passing
// nullopt as heading makes a row that must be skipped or refused.
SensorPoint attitude_row(double lat, std::optional<double> heading, double roll, double alt) {
  SensorPoint p = reading(lat, kLon, 100.0);
  p.pitch = 0.0;
  p.roll = roll;
  p.heading = heading;
  p.altitude = alt;
  return p;
}

// Arguments of a leak detection run with default parameters. The update replaces whole top-level
// keys, so an "overrides" object in extra takes the place of the empty one and is not merged into
// it.
json leak_args(LayerId source, json extra = json::object()) {
  json a = {{"sourceLayerId", source.value}, {"overrides", json::object()}};
  a.update(extra);
  return a;
}

// ---------------------------------------------------------------------------
// The frame.

TEST_F(AnalysisTest, CancelBeforeTheBodyReadsAndWritesNothing) {
  // Five readings of 500 are enough for a leak at the default threshold of 300, so a missing
  // output layer below is the work of the cancel and not of poor input.
  const LayerId s = sensor_layer("survey", cluster(5, 500));
  // The hook cancels from inside the emission of the "started" event, which puts the cancel ahead
  // of the analysis itself.
  cancel_at_start();
  EXPECT_EQ(fails("algo_leak_detection", leak_args(s)), app_error("Cancelled", "cancelled"));
  EXPECT_FALSE(has_layer("survey_leaks_300"));
  // The caller's error and the job's done event are separate channels, and both have to report the
  // cancel.
  const json done = done_event();
  EXPECT_EQ(done["success"], false);
  EXPECT_EQ(done["message"], "cancelled");
}

// Calls the implementations directly, with no job around them, so the Cancelled error has to come
// from a check of the token inside the implementation and not from the job frame.
TEST_F(AnalysisTest, CancelAfterTheAlgorithmWritesNothingAndACommittedRunSucceeds) {
  const LayerId s = sensor_layer("survey", cluster(5, 500));
  LeakDetectionArgs args;
  args.source_layer_id = s;
  CancelToken token;
  token.cancel();
  auto cancelled = run_leak_detection_impl(*state, args, &token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), AppError::Kind::Cancelled);
  EXPECT_FALSE(has_layer("survey_leaks_300"));

  // The same check for lateral correction. Its single row has heading, roll and a positive
  // altitude, so it can be corrected and the cancel is the only reason to stop.
  LateralCorrectionArgs lateral;
  lateral.source_layer_id = sensor_layer("tilted", {attitude_row(kLat, 0.0, 5.0, 30.0)});
  EXPECT_EQ(run_lateral_correction_impl(*state, lateral, &token).error().kind(),
            AppError::Kind::Cancelled);

  // Without a token (the tool server's call) and with one not set.
  EXPECT_TRUE(run_leak_detection_impl(*state, args));
  // The run just above took the default name survey_leaks_300, so a second run needs a name of its
  // own or it would end in a name conflict.
  args.output_layer_name = "again";
  const CancelToken quiet;
  EXPECT_TRUE(run_leak_detection_impl(*state, args, &quiet));
  EXPECT_TRUE(has_layer("survey_leaks_300"));
  EXPECT_TRUE(has_layer("again"));
}

// A cancel that arrives while the body ends in a refusal is reported as
// the cancel; a run that committed before the cancel stays done.
TEST_F(AnalysisTest, ACancelThatMeetsARefusalIsCancelled) {
  // outcome is what the body returns, cancel says whether the body cancels its own job first,
  // reply is what the caller must get, and done_message is the message of the done event, null for
  // a success.
  struct Case {
    std::string name;
    AppResult<int> outcome;
    bool cancel;
    AppResult<int> reply;
    json done_message;
  };
  const AppError refusal = AppError::internal("leak detection: no rows exceed the threshold");
  // The three cancelling cases differ only in the body's outcome: either refusal turns into
  // "cancelled", while the value 7 stands for a run that committed and passes through unchanged.
  // The last case shows that a refusal without a cancel keeps its own message.
  const std::vector<Case> cases = {
      {"refusal", Err(refusal), true, Err(AppError::cancelled()), "cancelled"},
      {"no project", Err(AppError::no_active_project()), true, Err(AppError::cancelled()),
       "cancelled"},
      {"committed", 7, true, 7, nullptr},
      {"refusal, no cancel", Err(refusal), false, Err(refusal), refusal.message()},
  };
  // The id of the job labelled `label`, and its done event.
  const auto job_id = [&](const std::string& label) {
    // Searches the events recorded so far. The body below calls this for its own job, so it relies
    // on "started" being emitted before the body runs. Labels must differ between cases, since the
    // first match wins; no match gives an empty id.
    for (const auto& p : app.payloads()) {
      const json j = json::parse(p);
      if (j["kind"] == "started" && j["label"] == label) return j["jobId"].get<std::string>();
    }
    return std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cancels first and returns afterwards, so by the time the frame sees the outcome the cancel
    // is already in place. That order is the situation under test.
    const std::function<AppResult<int>(JobHandle&)> body = [&](JobHandle&) {
      if (c.cancel) state->jobs().cancel(job_id(c.name));
      return c.outcome;
    };
    const AppResult<int> r = algorithm_job_closure<int>(app, *state, c.name, std::nullopt, body);
    ASSERT_EQ(r.has_value(), c.reply.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.reply);
    } else {
      EXPECT_EQ(r.error().message(), c.reply.error().message());
    }
    const std::string id = job_id(c.name);
    // Matched by job id as well as by kind, because from the second case on other jobs have also
    // sent a done event.
    const auto done =
        app.wait_for([&](const json& j) { return j["kind"] == "done" && j["jobId"] == id; });
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["message"], c.done_message);
  }
}

// Two rules for output names: a blank name falls back to the default, and a name already taken for
// that kind is refused before anything is stored.
TEST_F(AnalysisTest, OutputNamesAreTrimmedOrDefaultAndAConflictWritesNothing) {
  const LayerId s = sensor_layer("survey", cluster(5, 500));
  EXPECT_EQ(output_layer_name(std::nullopt, "d"), "d");
  EXPECT_EQ(output_layer_name(" \t ", "d"), "d");
  EXPECT_EQ(output_layer_name("  my leaks \n", "d"), "my leaks");
  // Trimming covers Unicode spaces, not just ASCII ones: an ideographic space and a no-break space
  // alone count as blank.
  EXPECT_EQ(output_layer_name("\u3000\u00a0", "d"), "d");
  // Only the ends are trimmed. The no-break space between the two words is part of the name and
  // must survive, as must the multi-byte letters beside it.
  EXPECT_EQ(output_layer_name("\u2003Ölfeld\u00a0Süd\u3000", "d"), "Ölfeld\u00a0Süd");

  EXPECT_EQ(
      ok("algo_leak_detection", leak_args(s, {{"outputLayerName", "   "}}))["outputLayerName"],
      "survey_leaks_300");
  EXPECT_EQ(
      ok("algo_leak_detection", leak_args(s, {{"outputLayerName", "  mine  "}}))["outputLayerName"],
      "mine");
  // Three layers at this point: the survey and the two outputs. The next run asks for the default
  // name again, collides with the first output, and must leave the count at three.
  const size_t before = layers().size();
  EXPECT_EQ(fails("algo_leak_detection", leak_args(s)),
            app_error("Core", "core: layer name conflict for kind Leaks: survey_leaks_300"));
  EXPECT_EQ(layers().size(), before);
}

TEST_F(AnalysisTest, AWriteIntoAnotherProjectIsRefused) {
  // The serial identifies the open project. An analysis notes it when it starts and hands it back
  // when it writes, which is how write_output_layer can tell that another project has been opened
  // meanwhile.
  uint64_t serial = 0;
  {
    // The guard lives in its own block because the fixture's store(), used by sensor_layer just
    // below, takes the same project lock.
    auto guard = state->lock();
    serial = guard->get()->serial();
  }
  NewLayer new_layer{"out", LayerKind::Sensor, "<algorithm:test>", "test (0 rows)",
                     sensor_layer("s", {})};
  // Pushes no rows and reports success, so a refusal can't be blamed on the row callback.
  const RowPusher none = [](storage::IngestSink&) -> AppStatus { return {}; };

  // Opening a second project replaces the first, so the serial noted above no longer matches.
  new_project("other");
  auto refused = write_output_layer(*state, serial, nullptr, new_layer, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "internal: the open project changed while the operation ran; nothing was written");
  // Looks in the project that is open now, the one a careless write would have landed in.
  EXPECT_FALSE(has_layer("out"));

  ok("project_close");
  // With no project open the stale serial doesn't matter: the error is NoActiveProject and not the
  // message about a changed project.
  EXPECT_EQ(write_output_layer(*state, serial, nullptr, new_layer, none).error().kind(),
            AppError::Kind::NoActiveProject);
}

// The layer, its source file entry and its rows must appear together or not at all. Otherwise a
// failed run would leave a layer behind whose name blocks the retry.
TEST_F(AnalysisTest, AFailedWriteLeavesNoLayerSoARetryWorks) {
  uint64_t serial = 0;
  {
    auto guard = state->lock();
    serial = guard->get()->serial();
  }
  NewLayer new_layer{"out", LayerKind::Sensor, "<algorithm:test>", "test (2 rows)",
                     sensor_layer("s", {})};
  auto failed =
      write_output_layer(*state, serial, nullptr, new_layer, [](storage::IngestSink& sink) {
        // One row goes in before the failure, so there is partial work that has to be undone.
        EXPECT_TRUE(sink.push_sensor(reading(1, 2, 3)));
        return AppStatus(Err(AppError::internal("disk on fire")));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "internal: disk on fire");
  EXPECT_FALSE(has_layer("out"));

  // Same name and same NewLayer as the failed attempt. This succeeds only if the first attempt
  // left nothing behind to conflict with.
  auto written =
      write_output_layer(*state, serial, nullptr, new_layer, [](storage::IngestSink& sink) {
        EXPECT_TRUE(sink.push_sensor(reading(1, 2, 3)));
        EXPECT_TRUE(sink.push_sensor(reading(1, 2, 4)));
        return AppStatus();
      });
  ASSERT_TRUE(written) << written.error().message();
  // The row count is taken from what was pushed, two rows here, and must agree with the count kept
  // in the file entry below.
  EXPECT_EQ(written->row_count, 2u);
  const auto files = *store().list_files(written->id);
  ASSERT_EQ(files.size(), 1u);
  // File indexes within a layer begin at 1. The source path and display name are stored just as
  // NewLayer gave them, and an algorithm's output names no ingest template.
  EXPECT_EQ(files[0].file_idx, 1u);
  EXPECT_EQ(files[0].source_path, "<algorithm:test>");
  EXPECT_EQ(files[0].display_name, "test (2 rows)");
  EXPECT_EQ(files[0].row_count, 2u);
  EXPECT_FALSE(files[0].template_id);
}

TEST_F(AnalysisTest, AWriteAfterTheSourceLayerWasDeletedWritesNothing) {
  // The serial stays valid through this test, since the project doesn't change. The write
  // therefore gets past the project check and is stopped by the check on the source layer.
  uint64_t serial = 0;
  {
    auto guard = state->lock();
    serial = guard->get()->serial();
  }
  const LayerId source = sensor_layer("s", {reading(1, 2, 3)});
  ASSERT_TRUE(store().delete_layer(source));
  // Set only if the row callback runs. Staying false shows that the source layer is looked up
  // before any row is asked for.
  bool pushed = false;
  auto refused = write_output_layer(
      *state, serial, nullptr,
      NewLayer{"out", LayerKind::Sensor, "<algorithm:test>", "test (1 rows)", source},
      [&](storage::IngestSink&) -> AppStatus {
        pushed = true;
        return {};
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "internal: the source layer was deleted while the analysis ran; nothing was written");
  EXPECT_FALSE(pushed);
  // The source was deleted and no output took its place, so the project has no layers left.
  EXPECT_TRUE(layers().empty());
}

// Every analysis must refuse a source layer of another kind, with a message that names the
// analysis, the layer id and the kind it found.
TEST_F(AnalysisTest, OnlyASensorLayerIsAnalysed) {
  const LayerId leaks = layer("found", LayerKind::Leaks);
  const LayerId wind = wind_layer("w", {});
  const LayerId plumes = layer("p", LayerKind::Plumes);
  const auto id = std::to_string(leaks.value);
  // Runs in step with the commands array below, entry by entry, so a new analysis needs an entry
  // at the same position in both. Each set of arguments is otherwise complete, which leaves the
  // kind of the source layer as the only fault.
  const std::pair<std::string, json> cases[] = {
      {"leak detection", {{"overrides", json::object()}}},
      {"lateral correction", {{"skipInvalid", true}}},
      {"wind estimation", {{"overrides", json::object()}}},
      {"track segmentation", json::object()},
      {"plume", {{"windLayerId", wind.value}, {"plumeLayerId", plumes.value}}},
  };
  const char* commands[] = {"algo_leak_detection", "algo_lateral_correction",
                            "algo_wind_estimation", "algo_track_segmentation", "algo_plume_q"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(commands[i]);
    json args = cases[i].second;
    args["sourceLayerId"] = leaks.value;
    EXPECT_EQ(fails(commands[i], args),
              app_error("Internal", "internal: " + cases[i].first + ": source layer " + id +
                                        " must be a SENSOR layer (got Leaks)"));
  }
  // An id that doesn't exist is a different failure: it comes back as a Core error from the
  // lookup, not as a complaint about the kind.
  EXPECT_EQ(fails("algo_leak_detection", leak_args(LayerId(999))),
            app_error("Core", "core: layer not found: LayerId(999)"));
}

TEST_F(AnalysisTest, AJobHasOneStartedAndOneDoneEvent) {
  const LayerId s = sensor_layer("survey", cluster(5, 500));
  ok("algo_leak_detection", leak_args(s));
  std::vector<json> events;
  std::string job;
  // Creating the project may have sent events of its own, so the job is found by its label first.
  // From that event on, its own included, everything with the same job id is collected.
  for (const json& e : progress_events()) {
    if (e["kind"] == "started" && e["label"] == "Running leak detection…") job = e["jobId"];
    if (!job.empty() && e["jobId"] == job) events.push_back(e);
  }
  // Exactly two events: this small run reports no progress in between, although its started event
  // announces a total of 6.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "started");
  EXPECT_EQ(events[0]["label"], "Running leak detection…");
  EXPECT_EQ(events[0]["total"], 6);
  EXPECT_EQ(events[1]["kind"], "done");
  EXPECT_EQ(events[1]["success"], true);
}

// Values that would break an algorithm are refused by name, with the offending number in the
// message. The wind layer has no samples and the plume layer no shapes, yet the expected message
// is about the parameter, so that check has to answer first.
TEST_F(AnalysisTest, ParametersTheAlgorithmsCannotTakeAreRefused) {
  const LayerId s = sensor_layer("survey", cluster(5, 500));
  const LayerId w = wind_layer("w", {});
  const LayerId p = layer("p", LayerKind::Plumes);
  struct Case {
    const char* command;
    json args;
    std::string message;
  };
  // Zero and negative values are both tried where a parameter must be positive. Two rules differ:
  // `minSamples` is a count that must be at least 1, and `decimationStepM` may be 0, so only a
  // negative value is refused there.
  const Case cases[] = {
      {"algo_leak_detection", leak_args(s, {{"overrides", {{"dbscanEpsM", 0}}}}),
       "leak detection: `dbscanEpsM` must be a positive finite number (got 0)"},
      {"algo_leak_detection", leak_args(s, {{"overrides", {{"dbscanEpsM", -2.5}}}}),
       "leak detection: `dbscanEpsM` must be a positive finite number (got -2.5)"},
      {"algo_plume_q",
       {{"sourceLayerId", s.value},
        {"windLayerId", w.value},
        {"plumeLayerId", p.value},
        {"overrides", {{"bufferM", 0}}}},
       "plume: `bufferM` must be a positive finite number (got 0)"},
      {"algo_plume_q",
       {{"sourceLayerId", s.value},
        {"windLayerId", w.value},
        {"plumeLayerId", p.value},
        {"overrides", {{"binWidthM", -1}}}},
       "plume: `binWidthM` must be a positive finite number (got -1)"},
      {"algo_plume_q",
       {{"sourceLayerId", s.value},
        {"windLayerId", w.value},
        {"plumeLayerId", p.value},
        {"overrides", {{"minWindSpeedMs", 0}}}},
       "plume: `minWindSpeedMs` must be a positive finite number (got 0)"},
      {"algo_plume_q",
       {{"sourceLayerId", s.value},
        {"windLayerId", w.value},
        {"plumeLayerId", p.value},
        {"overrides", {{"minSamples", 0}}}},
       "plume: `minSamples` must be at least 1 (got 0)"},
      {"algo_wind_estimation",
       {{"sourceLayerId", s.value}, {"overrides", {{"windowStepS", 0}}}},
       "wind estimation: `windowStepS` must be a positive finite number (got 0)"},
      {"algo_track_segmentation",
       {{"sourceLayerId", s.value}, {"overrides", {{"decimationStepM", -1}}}},
       "track segmentation: `decimationStepM` must be a finite number, 0 or more (got -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(fails(c.command, c.args), app_error("Internal", "internal: " + c.message));
  }
  // Harmless out-of-range values still run.
  EXPECT_TRUE(
      call("algo_leak_detection", leak_args(s, {{"overrides", {{"secondaryMaxFraction", 2}}}})).ok);
}

// ---------------------------------------------------------------------------
// Override records.

class OverridesTest : public ::testing::Test {
 protected:
  // Registers two commands that do nothing but decode their overrides into the members below, so
  // the tests see the decoding rules without a project or an algorithm. "track" decodes an
  // optional record and therefore accepts a missing key or null; "wind" requires the record.
  OverridesTest() {
    d.add_sync("track", [this](CommandCall& c) -> Outcome {
      QV_ASSIGN_OR_RETURN(track, c.arg<std::optional<TrackSegmentationOverrides>>("overrides"));
      return reply_null();
    });
    d.add_sync("wind", [this](CommandCall& c) -> Outcome {
      QV_ASSIGN_OR_RETURN(wind, c.arg<WindEstimationOverrides>("overrides"));
      return reply_null();
    });
  }
  // Splices the overrides into the arguments as raw JSON text, so a test can tell 4 from 4.0
  // exactly as a caller would send them. An empty string leaves the key out altogether, which is
  // not the same as sending null.
  testing::Answer::Value call(const std::string& name, const std::string& overrides) {
    testing::Answer a;
    d.invoke_json(app, name, overrides.empty() ? "{}" : R"({"overrides":)" + overrides + "}",
                  a.reply());
    return a.wait();
  }
  // The text around a decoding error, so that the tables below hold just the part that varies.
  static std::string wrapped(const std::string& cmd, const std::string& detail) {
    return testing::plain("invalid args `overrides` for command `" + cmd + "`: " + detail);
  }

  testing::RecordingApp app;
  Dispatcher d{1};
  std::optional<TrackSegmentationOverrides> track;
  WindEstimationOverrides wind;
};

TEST_F(OverridesTest, TrackSegmentationOverrides) {
  struct Case {
    std::string overrides;  // empty: key missing
    std::string error;      // empty: accepted
  };
  // A record may come as an object or as an array of its fields in order. In an object unknown
  // keys are ignored; an array must have exactly 8 elements. Whole-number fields take integers
  // only, so 4.0 is refused although its value is whole, and 4294967296 is one past the largest
  // 32-bit unsigned value.
  const Case cases[] = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {R"({"decimationStepM":2,"misspelt":1})", ""},
      {R"({"minPatternScanLines":4})", ""},
      {R"({"minPatternScanLines":4.0})", "invalid type: floating point `4.0`, expected u32"},
      {R"({"minPatternScanLines":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"minPatternScanLines":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"minPatternScanLines":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"headingMinDeviationDeg":"2"})", R"(invalid type: string "2", expected f64)"},
      {"[null,null,null,null,null,null,null,null]", ""},
      {"[null,null,null,null,null,null,null]",
       "invalid length 7, expected struct TrackSegmentationOverrides with 8 elements"},
      {"[null,null,null,null,null,null,null,null,null]",
       "invalid length 9, expected fewer elements in array"},
      {"3", "invalid type: integer `3`, expected struct TrackSegmentationOverrides"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overrides);
    const auto a = call("track", c.overrides);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.json;
    } else {
      EXPECT_EQ(a.json, wrapped("track", c.error));
    }
  }
  // In array form the last two positions are the scan line minimum and the decimation step. The
  // integer 2 is accepted for the step although that field is a double.
  ASSERT_TRUE(call("track", "[null,null,null,null,null,null,6,2]").ok);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->min_pattern_scan_lines, 6u);
  EXPECT_EQ(track->decimation_step_m, 2.0);
  // Fields that were given replace the defaults and null fields keep them: 6 and 2 come from the
  // array, while the heading deviation of 2.0 is the default, its element being null.
  const auto p = track_segmentation_params(track);
  EXPECT_EQ(p.min_pattern_scan_lines, 6u);
  EXPECT_EQ(p.decimation_step_m, 2.0);
  EXPECT_EQ(p.heading_min_deviation_deg, 2.0);
  // No record at all and a record with no field set must both give the plain defaults.
  EXPECT_EQ(track_segmentation_params(std::nullopt), algo::kDefaultTrackSegmentationParams);
  EXPECT_EQ(track_segmentation_params(TrackSegmentationOverrides{}),
            algo::kDefaultTrackSegmentationParams);
}

TEST_F(OverridesTest, WindEstimationOverrides) {
  struct Case {
    std::string overrides;
    std::string error;
  };
  // Unlike the track record this one isn't optional, so a missing key and null are both errors,
  // each with its own text. An empty object is enough to accept all defaults. The array form needs
  // 6 elements here.
  const Case cases[] = {
      {"", "command wind missing required key overrides"},
      {"null", "invalid type: null, expected struct WindEstimationOverrides"},
      {"{}", ""},
      {R"({"headingDiversityGate":null,"extra":true})", ""},
      {R"({"windowStepS":20})", ""},
      {R"({"windowStepS":"20"})", R"(invalid type: string "20", expected f64)"},
      {"[null,0.3,null,null,null,1.2]", ""},
      {"[null,0.3,null,null,null]",
       "invalid length 5, expected struct WindEstimationOverrides with 6 elements"},
      {"[null,0.3,null,null,null,null,null]", "invalid length 7, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct WindEstimationOverrides)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overrides);
    const auto a = call("wind", c.overrides);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.json;
    } else {
      EXPECT_EQ(a.json, wrapped("wind", c.error));
    }
  }
  ASSERT_TRUE(call("wind", R"({"headingDiversityGate":0.3,"windSpeedCorrection":2})").ok);
  WindSolverConfig base = AppConfig::app_defaults()->wind_solver;
  // The overrides are laid over the configuration passed in. Two fields were given and change; the
  // window step and length were not and must keep the base values.
  const WindSolverConfig merged = merge_wind_overrides(base, wind);
  EXPECT_EQ(merged.heading_diversity_gate, 0.3);
  EXPECT_EQ(merged.wind_speed_correction, 2.0);
  EXPECT_EQ(merged.window_step_s, base.window_step_s);
  EXPECT_EQ(merged.window_length_s, base.window_length_s);

  // The leak settings merge by the same rule: the threshold becomes 250 while the clustering
  // distance stays at the configured 15 m.
  LeakDetectionOverrides leak;
  leak.threshold_ppm_m = 250;
  const auto l = merge_leak_overrides(AppConfig::app_defaults()->leak_detection, leak);
  EXPECT_EQ(l.threshold_ppm_m, 250);
  EXPECT_EQ(l.dbscan_eps_m, 15.0);
}

// ---------------------------------------------------------------------------
// Leak detection.

TEST_F(AnalysisTest, LeakDetectionSaysWhyItFoundNoLeaks) {
  // Each layer here stops the pipeline at a different stage: no rows at all, rows that don't
  // exceed the threshold, rows that form no cluster, and clusters that lie outside the sector.
  const LayerId empty = sensor_layer("empty", {});
  // A reading equal to the threshold does not exceed it.
  const LayerId flat = sensor_layer("flat", cluster(3, 300));
  // Three readings 40 m apart: no cluster of three within 15 m.
  std::vector<SensorPoint> sparse;
  // Readings at 0, 40 and 80 m. All exceed the threshold, but with a minimum of three samples none
  // has enough neighbours within 15 m to start a cluster.
  for (int i = 0; i < 3; ++i) sparse.push_back(cluster(1, 500, 40.0 * i)[0]);
  const LayerId scattered = sensor_layer("scattered", sparse);
  const LayerId found = sensor_layer("found", cluster(4, 500));
  // A sector far from the readings.
  const LayerId sectors = layer("sectors", LayerKind::Boundaries);
  BoundaryFeature far;
  // Ring points are longitude first, then latitude. The bounding box fields below are stored
  // beside the geometry and have to be filled to match it by hand.
  far.geom_wkb = formats::polygon_rings_to_wkb({{{9, 48}, {9.001, 48}, {9.001, 48.001}, {9, 48}}});
  far.min_lat = 48;
  far.max_lat = 48.001;
  far.min_lon = 9;
  far.max_lon = 9.001;
  add_file(sectors, LayerKind::Boundaries, std::vector<BoundaryFeature>{far});
  const LayerId no_sectors = layer("none", LayerKind::Boundaries);

  const std::string prefix = "internal: Leak detection produced no leaks for layer ";
  const std::string none =
      "no rows exceed the threshold (300.0 ppm·m). Lower `thresholdPpmM` or check the source data "
      "has values in the expected range.";
  struct Case {
    json args;
    std::string message;
  };
  // The scattered cases raise the minimum to three samples because the default of 1 would turn
  // each lone reading into a cluster. The last case keeps the default: its four readings do
  // cluster and are then dropped by the sector, so the message has to offer both explanations.
  const Case cases[] = {
      {leak_args(empty), prefix + "\"empty\": " + none},
      {leak_args(flat), prefix + "\"flat\": " + none},
      {leak_args(scattered, {{"overrides", {{"dbscanMinSamples", 3}}}}),
       prefix +
           "\"scattered\": 3 row(s) exceed the threshold but DBSCAN found no clusters (eps=15.0 m, "
           "min_samples=3). Try widening `dbscanEpsM` or lowering `dbscanMinSamples`."},
      // A boundary layer without features is no sector filter.
      {leak_args(scattered,
                 {{"boundaryLayerId", no_sectors.value}, {"overrides", {{"dbscanMinSamples", 3}}}}),
       prefix +
           "\"scattered\": 3 row(s) exceed the threshold but DBSCAN found no clusters (eps=15.0 m, "
           "min_samples=3). Try widening `dbscanEpsM` or lowering `dbscanMinSamples`."},
      {leak_args(found, {{"boundaryLayerId", sectors.value}}),
       prefix +
           "\"found\": 4 row(s) exceed the threshold but no leak survived the pipeline. Either "
           "DBSCAN found no clusters (eps=15.0 m, min_samples=1), or every detected cluster fell "
           "outside the 1 boundary polygon(s) used as sector filter. Try widening `dbscanEpsM`, "
           "lowering `dbscanMinSamples`, or removing the boundary layer from the dialog."},
  };
  // Taken after all inputs exist, so the comparison after the loop shows that none of the failed
  // runs left an output layer.
  const size_t before = layers().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(fails("algo_leak_detection", c.args), app_error("Internal", c.message));
  }
  EXPECT_EQ(layers().size(), before);
}

TEST_F(AnalysisTest, LeakDefaultNameTruncatesTheThreshold) {
  // The fraction is cut towards zero and not rounded: 250.9 gives 250, and -3.7 gives -3 where
  // rounding down would give -4. NaN, which has no integer value, becomes 0, and 1e300 is held at
  // the largest 64-bit integer.
  EXPECT_EQ(default_leak_layer_name("s", 250.9), "s_leaks_250");
  EXPECT_EQ(default_leak_layer_name("s", -3.7), "s_leaks_-3");
  EXPECT_EQ(default_leak_layer_name("s", std::nan("")), "s_leaks_0");
  EXPECT_EQ(default_leak_layer_name("s", 1e300), "s_leaks_9223372036854775807");

  // The command must build its default name from the overridden threshold and not from the
  // configured 300. The readings of 500 exceed either one.
  const LayerId s = sensor_layer("survey", cluster(5, 500));
  const json r =
      ok("algo_leak_detection", leak_args(s, {{"overrides", {{"thresholdPpmM", 250.9}}}}));
  EXPECT_EQ(r["outputLayerName"], "survey_leaks_250");
}

TEST_F(AnalysisTest, LeakRowsAndTheirExtras) {
  const LayerId s = sensor_layer("survey", cluster(5, 500));
  const json r = ok("algo_leak_detection", leak_args(s));
  // Compared as text because json equality treats 1 and 1.0 as the same number, while the dumps
  // differ. The layer id is copied from the reply, since only its presence is fixed here. Without
  // a wind layer both wind fields are null and still present.
  EXPECT_EQ(r.dump(), json({{"outputLayerId", r["outputLayerId"]},
                            {"outputLayerName", "survey_leaks_300"},
                            {"leakCount", 1},
                            {"windDirectionDeg", nullptr},
                            {"windSpeedMs", nullptr}})
                          .dump());
  const LayerId out(r["outputLayerId"].get<int64_t>());
  EXPECT_EQ(store().get_layer(out)->kind, LayerKind::Leaks);
  // Five readings within 4 m make one cluster, and a cluster is stored as a single row. Its
  // details that have no column of their own go into the extras.
  const auto rows = sensor_rows(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, 500.0);
  EXPECT_FALSE(rows[0].ts_ms);
  // Compared as exact text: counts and ids are written as integers, the buffer keeps its ".0", and
  // missing wind values appear as null instead of being left out.
  EXPECT_EQ(
      rows[0].extras_json,
      R"({"cluster_id":0,"point_count":5,"source_layer_id":)" + std::to_string(s.value) +
          R"(,"spatial_precision_buffer_m":15.0,"wind_direction_deg":null,"wind_speed_ms":null})");
  const auto files = *store().list_files(out);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].source_path, "<algorithm:leak_detection>");
  EXPECT_EQ(files[0].display_name, "leak-detection (1 clusters)");

  // Built by hand to reach values the run above doesn't give: a wind direction that is set, and an
  // infinite speed. JSON has no infinity, so that speed must be written as null.
  algo::leak::ClusterData c;
  c.cluster_id = 2;
  c.point_count = 7;
  c.spatial_precision_buffer_m = 12.5;
  c.wind_direction_deg = 90.0;
  c.wind_speed_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(leak_cluster_extras(c, LayerId(3)),
            R"({"cluster_id":2,"point_count":7,"source_layer_id":3,)"
            R"("spatial_precision_buffer_m":12.5,"wind_direction_deg":90.0,"wind_speed_ms":null})");
}

TEST_F(AnalysisTest, LeakWindAndSectorLayers) {
  auto rows = cluster(5, 500);
  // One reading per second, from 0 to 4000 ms. The wind sample below is timed at 2000 ms, in the
  // middle of the flight.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].ts_ms = 1000 * static_cast<int64_t>(i);
  const LayerId s = sensor_layer("survey", rows);
  WindSample w;
  w.lat = kLat;
  w.lon = kLon;
  w.ts_ms = 2000;
  w.speed_ms = 3.0;
  w.direction_deg = 90.0;
  const LayerId wind = wind_layer("wind", {w});
  const LayerId calm = wind_layer("calm", {});
  const LayerId around = layer("around", LayerKind::Boundaries);
  BoundaryFeature b;
  // A triangle reaching 0.01 degrees, roughly 1.1 km, north and south of the reference point. The
  // whole 4 m cluster lies inside it, so this sector filter must keep the leak.
  b.geom_wkb = formats::polygon_rings_to_wkb(
      {{{kLon - 0.01, kLat - 0.01}, {kLon + 0.01, kLat - 0.01}, {kLon, kLat + 0.01}}});
  b.min_lat = kLat - 0.01;
  b.max_lat = kLat + 0.01;
  b.min_lon = kLon - 0.01;
  b.max_lon = kLon + 0.01;
  BoundaryFeature broken = b;
  // Three bytes can't even hold a WKB header, which is a byte-order byte and a four-byte type, so
  // this geometry can't be read.
  broken.geom_wkb = {1, 3, 0};
  add_file(around, LayerKind::Boundaries, std::vector<BoundaryFeature>{b});
  const LayerId bad = layer("bad", LayerKind::Boundaries);
  // The good shape comes first and the broken one second. The error expected below says "sector
  // feature 1", so features are counted from zero, and one unreadable shape fails the run even
  // though another is usable.
  add_file(bad, LayerKind::Boundaries, std::vector<BoundaryFeature>{b, broken});

  // Each successful run in this test has its own output name, because they share a source layer
  // and would otherwise collide on the default name.
  const json with_wind = ok("algo_leak_detection", leak_args(s, {{"windLayerId", wind.value},
                                                                 {"boundaryLayerId", around.value},
                                                                 {"outputLayerName", "a"}}));
  EXPECT_EQ(with_wind["leakCount"], 1);
  EXPECT_NEAR(with_wind["windDirectionDeg"].get<double>(), 90.0, 1e-9);
  EXPECT_EQ(with_wind["windSpeedMs"], 3.0);

  // An empty wind layer is no wind, not a failure.
  const json without = ok("algo_leak_detection",
                          leak_args(s, {{"windLayerId", calm.value}, {"outputLayerName", "b"}}));
  EXPECT_TRUE(without["windDirectionDeg"].is_null());
  EXPECT_TRUE(without["windSpeedMs"].is_null());

  // The two optional layers are swapped, boundaries given as wind and then wind as boundaries, to
  // show that each argument has its own check of the layer kind.
  EXPECT_EQ(fails("algo_leak_detection", leak_args(s, {{"windLayerId", around.value}})),
            app_error("Internal", "internal: leak detection: wind_layer_id " +
                                      std::to_string(around.value) + " is not a WIND layer"));
  EXPECT_EQ(fails("algo_leak_detection", leak_args(s, {{"boundaryLayerId", wind.value}})),
            app_error("Internal", "internal: leak detection: boundary_layer_id " +
                                      std::to_string(wind.value) + " is not a BOUNDARIES layer"));
  const json broken_sector =
      fails("algo_leak_detection", leak_args(s, {{"boundaryLayerId", bad.value}}));
  // Only the beginning of the message is fixed; what follows the feature number is the detail of
  // the reading error.
  EXPECT_EQ(broken_sector["kind"], "Internal");
  EXPECT_EQ(broken_sector["message"].get<std::string>().rfind(
                "internal: leak detection: sector feature 1: ", 0),
            0u)
      << broken_sector;
}

// ---------------------------------------------------------------------------
// Lateral correction.

TEST_F(AnalysisTest, LateralCorrectionSkipsOrStopsAtBadRows) {
  // Ten rows flown north at 10 degrees of roll, each with a pattern id in its extras and with both
  // altitudes set, so that dropping one field at a time shows which rows survive.
  std::vector<SensorPoint> rows;
  for (int i = 0; i < 10; ++i) {
    SensorPoint p = attitude_row(kLat + i * kDegPerM, 0.0, 10.0, 50.0);
    p.extras_json = R"({"patternId":1})";
    p.alt_ttf = 40.0;
    rows.push_back(p);
  }
  // Three rows are spoilt: row 2 has no heading, row 5 has neither altitude, and row 7 has a
  // negative alt_ttf beside a good altitude of 50. As three skipped rows are expected, row 7 must
  // be dropped too: a present alt_ttf is used in preference to altitude, even when it is unusable.
  rows[2].heading.reset();
  rows[5].altitude.reset();
  rows[5].alt_ttf.reset();
  rows[7].alt_ttf = -1.0;
  const LayerId s = layer("survey", LayerKind::Sensor);
  // The rows are split over two source files at row 5. The output must join them again in flight
  // order under a single file entry.
  add_file(s, LayerKind::Sensor, std::vector<SensorPoint>(rows.begin(), rows.begin() + 5));
  add_file(s, LayerKind::Sensor, std::vector<SensorPoint>(rows.begin() + 5, rows.end()));

  const json r = ok("algo_lateral_correction", {{"sourceLayerId", s.value}, {"skipInvalid", true}});
  EXPECT_EQ(r["outputLayerName"], "survey_corrected");
  EXPECT_EQ(r["rowCount"], 7);
  EXPECT_EQ(r["skippedCount"], 3);
  // The algorithm is run directly on the rows in memory. Comparing with it checks what the command
  // reads, reports and stores, not the geometry itself.
  const auto expected = algo::lateral_correction::run_with_summary(rows, true);
  ASSERT_TRUE(expected);
  EXPECT_EQ(r["meanOffsetM"], expected->summary.mean_offset_m);
  EXPECT_EQ(r["maxOffsetM"], expected->summary.max_offset_m);
  EXPECT_EQ(r["meanBearingDeg"], expected->summary.mean_bearing_deg);
  // Guards against a comparison of two zeros. At 10 degrees of roll the shift is the height times
  // tan 10°, about 7 m from 40 m, so more than 5 m is expected.
  EXPECT_GT(r["meanOffsetM"].get<double>(), 5.0);
  const LayerId out(r["outputLayerId"].get<int64_t>());
  // Rows in flight order, every field but the position kept, one file.
  EXPECT_EQ(sensor_rows(out), expected->rows);
  EXPECT_EQ(sensor_rows(out)[0].extras_json, R"({"patternId":1})");
  const auto files = *store().list_files(out);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].display_name, "lateral-correction (7 rows)");
  EXPECT_EQ(files[0].source_path, "<algorithm:lateral_correction>");
  // The job: its total of 3, then the write in rows written out of 7.
  const auto events = job_events("Running lateral correction…");
  // Started, two progress events and done. The first progress event switches the total from the
  // announced 3 to the 7 rows to write, and the second reports all 7 written.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["total"], 3);
  EXPECT_EQ(
      events[1],
      (json{{"kind", "progress"}, {"jobId", events[0]["jobId"]}, {"current", 0}, {"total", 7}}));
  EXPECT_EQ(events[2]["current"], 7);
  EXPECT_EQ(events[2]["total"], 7);
  EXPECT_EQ(events[3]["success"], true);

  // Cancelled as its write begins: nothing is written.
  app.on_emit = [this](const std::string& payload) {
    // The first progress event is the 0 of 7 sent as the write begins, so the cancel arrives after
    // the algorithm has finished but before the rows are committed.
    const auto j = json::parse(payload);
    if (j["kind"] == "progress") state->jobs().cancel(j["jobId"].get<std::string>());
  };
  EXPECT_EQ(fails("algo_lateral_correction",
                  {{"sourceLayerId", s.value}, {"skipInvalid", true}, {"outputLayerName", "c"}}),
            app_error("Cancelled", "cancelled"));
  // Without this the hook would go on cancelling any later job that reports progress.
  app.on_emit = nullptr;
  EXPECT_FALSE(has_layer("c"));

  // With skipInvalid off the first bad row ends the run. Rows are counted from zero over the whole
  // layer, so the row without a heading is named as row 2.
  EXPECT_EQ(fails("algo_lateral_correction",
                  {{"sourceLayerId", s.value}, {"skipInvalid", false}, {"outputLayerName", "x"}}),
            app_error("Internal",
                      "internal: lateral correction: \"survey\": row 2: heading is missing or "
                      "non-finite"));
  EXPECT_FALSE(has_layer("x"));

  // One row lacks a heading and the other has an altitude of exactly 0, which counts as unusable.
  // With nothing left to write, skipping turns into an error instead of an empty output layer.
  const LayerId bad =
      sensor_layer("bad", {attitude_row(kLat, std::nullopt, 0, 50), attitude_row(kLat, 0.0, 0, 0)});
  EXPECT_EQ(
      fails("algo_lateral_correction", {{"sourceLayerId", bad.value}, {"skipInvalid", true}}),
      app_error("Internal",
                "internal: lateral correction: \"bad\": all 2 row(s) were dropped — every row "
                "was missing pitch/roll/heading/altitude or had altitude ≤ 0. Nothing to "
                "write."));
  // A layer without rows gets a text of its own, so it isn't mistaken for one whose rows were all
  // dropped.
  const LayerId empty = sensor_layer("empty", {});
  EXPECT_EQ(
      fails("algo_lateral_correction", {{"sourceLayerId", empty.value}, {"skipInvalid", true}}),
      app_error("Internal", "internal: lateral correction: source layer \"empty\" has no rows"));
  // skipInvalid has no default: the caller must choose between skipping and stopping.
  EXPECT_EQ(call("algo_lateral_correction", {{"sourceLayerId", s.value}}).json,
            testing::plain("invalid args `skipInvalid` for command `algo_lateral_correction`: "
                           "command algo_lateral_correction missing required key skipInvalid"));
}

// ---------------------------------------------------------------------------
// Inputs at the edge of the doubles and of the globe: every stored position
// stays on the globe, and a result that cannot be given says why.

TEST_F(AnalysisTest, EdgeInputsKeepResultsOnTheGlobeOrSayWhy) {
  constexpr double kHuge = 1.7e308;  // finite, so ingest keeps it
  // Writes the same sample twice on purpose. For the gale the sum of the two speeds, 3.4e308, is
  // past the largest double, while each speed alone is finite. For the breeze the mean is simply
  // 4.
  const auto steady = [this](const std::string& name, double speed) {
    WindSample w;
    w.lat = kLat;
    w.lon = kLon;
    w.speed_ms = speed;
    w.direction_deg = 90;
    return wind_layer(name, {w, w}).value;
  };
  const int64_t breeze = steady("breeze", 4);
  const int64_t gale = steady("gale", kHuge);
  // One sample blowing along the survey's readings at 1e308 m/s: finite,
  // but its product with any distance past 1.8 m overflows. The leak lies
  // where any finite speed puts it.
  const int64_t north_gale = [&] {
    WindSample w;
    w.lat = kLat;
    w.lon = kLon;
    w.speed_ms = 1e308;
    w.direction_deg = 0;
    return wind_layer("north gale", {w}).value;
  }();
  // The same readings as the survey layer below, kept in a named variable that outlives the direct
  // call to the algorithm.
  const std::vector<SensorPoint> along_the_wind = cluster(5, 500);
  // Finds the expected position by running the algorithm itself with an ordinary 4 m/s wind from
  // the same direction. Anything but exactly one leak gives 0, 0, which can't match the stored
  // position and so fails the later check.
  const XY where_any_speed_puts_it = [&] {
    algo::leak::LeakDetectionInput in;
    const std::vector<WindSample> breeze_from_north = {[] {
      WindSample w;
      w.speed_ms = 4;
      w.direction_deg = 0;
      return w;
    }()};
    in.points = along_the_wind;
    in.wind = breeze_from_north;
    const auto out = algo::leak::run(in);
    return out.size() == 1 ? XY{out[0].lon, out[0].lat} : XY{0, 0};
  }();
  // A single reading whose value is close to the largest double. Weighting its latitude of 47 by
  // that value would overflow, yet the leak must lie exactly on the reading.
  const int64_t huge = sensor_layer("huge", {reading(kLat, kLon, kHuge)}).value;
  const int64_t survey = sensor_layer("survey", cluster(5, 500)).value;
  // Weights of both signs nearly cancel: their centroid lands 950 degrees away.
  const int64_t signs =
      sensor_layer("signs", {reading(kLat, kLon, 1.0), reading(kLat + 1e-4, kLon, -0.9999999)})
          .value;
  std::vector<SensorPoint> polar;
  // The rows start about 1.1 m from the pole. The three heading north are carried across it and
  // the two heading south stay on the globe, hence 2 rows kept and 3 skipped in the table below.
  for (const double heading : {0.0, 180.0, 0.0, 180.0, 0.0}) {
    polar.push_back(attitude_row(89.99999, heading, 0, 100));
    polar.back().pitch = 10.0;  // 17.6 m along the heading: north passes the pole
  }
  const int64_t pole = sensor_layer("polar", polar).value;
  // A triangle 2 km north of every reading.
  const LayerId plumes = layer("plumes", LayerKind::Plumes);
  // The shape is valid, but 0.018 degrees of latitude is about 2 km, far beyond the 15 m in which
  // a plane looks for readings.
  PlumeFeature far;
  far.geom_wkb = formats::polygon_rings_to_wkb(
      {{{kLon - 1e-3, kLat + 0.018}, {kLon + 1e-3, kLat + 0.018}, {kLon, kLat + 0.02}}});
  far.min_lat = kLat + 0.018;
  far.max_lat = kLat + 0.02;
  far.min_lon = kLon - 1e-3;
  far.max_lon = kLon + 1e-3;
  // Stored as a shape drawn by hand: the layer's source file for drawn shapes is created on demand
  // and the feature goes into it, without the bulk writer that add_file uses.
  ASSERT_TRUE(
      store().plume_repo().insert_one(plumes, *store().ensure_drawn_source_file(plumes), far));
  const auto plume_args = [&](int64_t wind) {
    return json{{"sourceLayerId", survey}, {"windLayerId", wind}, {"plumeLayerId", plumes.value}};
  };
  const std::string pole_text =
      "internal: lateral correction: \"polar\": row 0: the footprint lies past a pole or off "
      "the globe (latitude 90.0001";

  // A case checks only the listed fields of the reply. Where at is set, the run must also have
  // stored exactly one leak at that position.
  struct Case {
    const char* name;
    const char* command;
    json args;
    // JSON pointer -> value of the reply or of the failure; a failure's
    // message is matched as a prefix.
    std::vector<std::pair<const char*, json>> expect;
    // Where the single stored leak must lie.
    std::optional<XY> at;
  };
  // Successes and refusals share this table. Runs that store a layer use different output names,
  // since several share a source. The case with weights of both signs lowers the threshold to -10,
  // because its negative reading would otherwise be filtered out before it could upset the
  // centroid.
  const Case cases[] = {
      {"reading near the largest double, no wind",
       "algo_leak_detection",
       leak_args(LayerId(huge), {{"outputLayerName", "a"}}),
       {{"/leakCount", 1}, {"/windSpeedMs", nullptr}},
       XY{kLon, kLat}},
      {"reading near the largest double, with wind",
       "algo_leak_detection",
       leak_args(LayerId(huge), {{"windLayerId", breeze}, {"outputLayerName", "b"}}),
       {{"/leakCount", 1}, {"/windSpeedMs", 4.0}},
       XY{kLon, kLat}},
      {"overflowing wind speeds: leaks without wind",
       "algo_leak_detection",
       leak_args(LayerId(survey), {{"windLayerId", gale}, {"outputLayerName", "c"}}),
       {{"/windSpeedMs", nullptr},
        {"/windNote", "the mean wind speed overflows: the leaks were placed without wind"}},
       std::nullopt},
      {"one wind sample at 1e308: the leak where any finite speed puts it",
       "algo_leak_detection",
       leak_args(LayerId(survey), {{"windLayerId", north_gale}, {"outputLayerName", "e"}}),
       {{"/leakCount", 1}, {"/windSpeedMs", 1e308}, {"/windNote", "(absent)"}},
       where_any_speed_puts_it},
      {"overflowing wind speeds: no flow rate",
       "algo_plume_q",
       plume_args(gale),
       {{"/shapes/0/error",
         "the mean wind speed overflows: the wind samples' speeds are too large to average"},
        {"/shapes/0/qKgPerHour", nullptr}},
       std::nullopt},
      {"a polygon far from the readings",
       "algo_plume_q",
       plume_args(breeze),
       {{"/shapes/0/error",
         "no sensor reading lies in the shape's flux planes (none within 15 m of a plane); draw "
         "the shape over the readings or raise `bufferM`"},
        {"/shapes/0/qKgPerHour", nullptr},
        {"/shapes/0/nPlanesTotal", 0}},
       std::nullopt},
      {"rows past the pole skipped",
       "algo_lateral_correction",
       {{"sourceLayerId", pole}, {"skipInvalid", true}},
       {{"/rowCount", 2}, {"/skippedCount", 3}},
       std::nullopt},
      {"rows past the pole refused",
       "algo_lateral_correction",
       {{"sourceLayerId", pole}, {"skipInvalid", false}, {"outputLayerName", "d"}},
       {{"/kind", "Internal"}, {"/message", pole_text}},
       std::nullopt},
      {"weights of both signs",
       "algo_leak_detection",
       leak_args(LayerId(signs), {{"overrides", {{"thresholdPpmM", -10}}}}),
       {{"/kind", "Internal"},
        {"/message",
         "internal: leak detection: the weighted centroid of cluster 0 lies off the globe "
         "(latitude "}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses call and not ok or fails, because a case may go either way; the reply and the error are
    // both JSON and are read alike.
    const auto raw = call(c.command, c.args);
    const json r = json::parse(raw.json);
    for (const auto& [pointer, value] : c.expect) {
      // A missing field reads as "(absent)", which keeps it apart from a field that is null. A
      // case can also expect that text, to require that a note isn't there.
      const json got = r.value(json::json_pointer(pointer), json("(absent)"));
      if (std::string_view(pointer) == "/message") {
        EXPECT_EQ(got.get<std::string>().rfind(value.get<std::string>(), 0), 0u) << got;
      } else {
        EXPECT_EQ(got, value) << pointer;
      }
    }
    // Refusals and flow rate replies have no output layer, so there are no stored positions to
    // look at.
    if (!raw.ok || !r.contains("outputLayerId")) continue;
    const auto rows = sensor_rows(LayerId(r["outputLayerId"].get<int64_t>()));
    // Holds for every case that stores rows, whatever else it expects: no position may leave the
    // globe.
    for (const SensorPoint& p : rows) {
      EXPECT_LE(std::fabs(p.lat), 90.0);
      EXPECT_LE(std::fabs(p.lon), 180.0);
    }
    if (c.at) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_DOUBLE_EQ(rows[0].lat, c.at->y);
      EXPECT_DOUBLE_EQ(rows[0].lon, c.at->x);
    }
  }
  // The refused run over the pole must not have left its layer behind, nor the two good rows it
  // would have held.
  EXPECT_FALSE(has_layer("d"));

  // The agent's tool places the leak of the huge wind alike.
  const auto by_tool = mcp::app_tools()->call(
      "run_leak_detection",
      {{"sourceLayerId", survey}, {"windLayerId", north_gale}, {"outputLayerName", "f"}}, state);
  ASSERT_TRUE(by_tool) << by_tool.error().text();
  // No note means the wind was used and not discarded, as in the command's own reply for this
  // wind.
  EXPECT_FALSE(by_tool->contains("windNote"));
  const auto placed = sensor_rows(LayerId((*by_tool)["outputLayerId"].get<int64_t>()));
  ASSERT_EQ(placed.size(), 1u);
  // The tool must put the leak at the same latitude as the command did, so both entry points
  // handle the huge speed alike.
  EXPECT_DOUBLE_EQ(placed[0].lat, where_any_speed_puts_it.y);
}

// ---------------------------------------------------------------------------
// Wind estimation.

const algo::synth::Frame kFrame{47.3, 8.5, 6371000.0 * std::numbers::pi / 180.0};

// A simulated flight in a known wind, so a test can compare the estimate with the direction and
// speed it put in.
std::vector<SensorPoint> circles(double wind_from, double wind_speed, double duration_s) {
  algo::synth::MultirotorFlight m;
  m.wind_from_deg = wind_from;
  m.wind_speed_ms = wind_speed;
  m.duration_s = duration_s;
  return algo::synth::fly(kFrame, m);
}

// The windows an estimation tries, longest first. The sequence stops when half the window would be
// under 30 s, when four windows have been tried, or when the callback returns true for the window
// just tried.
TEST(WindWindowSequenceTest, HalvesWhileAtLeastThirtySecondsAndAtMostFourTimes) {
  const auto never = [](double) { return false; };
  // Half of 59 is 29.5, under the limit, so there is no second window. Half of 60 is exactly 30
  // and is still allowed.
  EXPECT_EQ(wind_window_sequence(59, never), (std::vector<double>{59}));
  EXPECT_EQ(wind_window_sequence(60, never), (std::vector<double>{60, 30}));
  // Half of 900 would be 450, well above 30 s, so here the limit of four windows ends the
  // sequence.
  EXPECT_EQ(wind_window_sequence(7200, never), (std::vector<double>{7200, 3600, 1800, 900}));
  EXPECT_EQ(wind_window_sequence(1001, never), (std::vector<double>{1001, 500.5, 250.25, 125.125}));
  // 1001 isn't below 600, so 500.5 is tried as well; that one is, and the sequence ends with it
  // included.
  EXPECT_EQ(wind_window_sequence(1001, [](double w) { return w < 600; }),
            (std::vector<double>{1001, 500.5}));
  // The first window is tried in any case, even if the callback accepts at once.
  EXPECT_EQ(wind_window_sequence(7200, [](double) { return true; }), (std::vector<double>{7200}));
}

TEST_F(AnalysisTest, WindEstimationWritesOneAveragedSample) {
  auto rows = circles(230, 5, 600);
  const LayerId s = sensor_layer("flight", rows);
  const json r =
      ok("algo_wind_estimation",
         {{"sourceLayerId", s.value}, {"outputLayerName", nullptr}, {"overrides", json::object()}});
  EXPECT_EQ(r["outputLayerName"], "flight_wind");
  EXPECT_EQ(r["attempts"], 1);
  // The window is limited by the time from the first to the last second of the flight, 599 s for a
  // 600 s flight, and the first attempt already succeeds with it.
  EXPECT_EQ(r["windowLengthSUsed"], 599.0);
  EXPECT_GE(r["windowCount"].get<int>(), 1);
  EXPECT_NEAR(r["meanSpeedMs"].get<double>(), 5.0, 0.3);
  EXPECT_NEAR(r["meanDirectionDeg"].get<double>(), 230.0, 3.0);

  const LayerId out(r["outputLayerId"].get<int64_t>());
  const auto samples = *store().wind_repo().fetch_all(out);
  ASSERT_EQ(samples.size(), 1u);
  // The single output sample is placed at the mean position of all source rows, worked out here
  // independently of the command.
  double lat = 0;
  double lon = 0;
  for (const auto& p : rows) {
    lat += p.lat;
    lon += p.lon;
  }
  EXPECT_DOUBLE_EQ(samples[0].lat, lat / static_cast<double>(rows.size()));
  EXPECT_DOUBLE_EQ(samples[0].lon, lon / static_cast<double>(rows.size()));
  // The sample's time is the middle of the flight, computed as the start plus half the span in
  // whole milliseconds.
  EXPECT_EQ(samples[0].ts_ms, *rows.front().ts_ms + (*rows.back().ts_ms - *rows.front().ts_ms) / 2);
  // Equal without a tolerance: the stored speed is the very value given in the reply.
  EXPECT_EQ(samples[0].speed_ms, r["meanSpeedMs"].get<double>());
  // A long flight gives enough accepted windows for a wind rose of 8 sectors. The short flight
  // below gives too few, and its sample is stored without one.
  ASSERT_TRUE(samples[0].rose);
  EXPECT_EQ(samples[0].rose->sectors, 8u);
  EXPECT_GE(samples[0].rose->total, 4u);
  const auto files = *store().list_files(out);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].source_path, "<algorithm:wind_estimation>");
  EXPECT_EQ(files[0].display_name,
            "wind-estimation (avg of " + std::to_string(r["windowCount"].get<int>()) + " windows)");
  EXPECT_EQ(files[0].row_count, 1u);

  // 240 s: the summary accepts three windows, too few for a rose.
  const LayerId short_flight = sensor_layer("short", circles(230, 5, 240));
  const json r2 = ok("algo_wind_estimation",
                     {{"sourceLayerId", short_flight.value}, {"overrides", json::object()}});
  const auto short_samples =
      *store().wind_repo().fetch_all(LayerId(r2["outputLayerId"].get<int64_t>()));
  ASSERT_EQ(short_samples.size(), 1u);
  EXPECT_FALSE(short_samples[0].rose);
}

TEST_F(AnalysisTest, WindEstimationAcrossTheAntimeridian) {
  const auto rows = circles(230, 5, 600);
  auto far = rows;
  // Moves the frame's origin from longitude 8.5 onto the 180th meridian, a shift of 171.5 degrees.
  // wrap_lon brings longitudes that pass 180 back into range, so neighbouring rows can differ by
  // nearly 360.
  const double shift = 180.0 - kFrame.lon0;
  for (SensorPoint& p : far) p.lon = wrap_lon(p.lon + shift);
  const json args = {{"outputLayerName", nullptr}, {"overrides", json::object()}};
  json near_args = args;
  near_args["sourceLayerId"] = sensor_layer("near", rows).value;
  json far_args = args;
  far_args["sourceLayerId"] = sensor_layer("far", far).value;
  const json a = ok("algo_wind_estimation", near_args);
  const json b = ok("algo_wind_estimation", far_args);
  // A shift in longitude changes neither the attitude nor the motion, so both flights must give
  // the same wind. The small tolerance allows for rounding in the shifted coordinates.
  EXPECT_EQ(b["windowCount"], a["windowCount"]);
  EXPECT_NEAR(b["meanSpeedMs"].get<double>(), a["meanSpeedMs"].get<double>(), 1e-6);
  EXPECT_NEAR(b["meanDirectionDeg"].get<double>(), a["meanDirectionDeg"].get<double>(), 1e-6);
  // The sample sits at the flight's centroid, not on the far side of the globe.
  const auto near_sample =
      *store().wind_repo().fetch_all(LayerId(a["outputLayerId"].get<int64_t>()));
  const auto far_sample =
      *store().wind_repo().fetch_all(LayerId(b["outputLayerId"].get<int64_t>()));
  ASSERT_EQ(near_sample.size(), 1u);
  ASSERT_EQ(far_sample.size(), 1u);
  EXPECT_LE(std::fabs(far_sample[0].lon), 180.0);
  // The difference is wrapped before it is compared: 180.00001 and -179.99999 are the same
  // meridian although the numbers lie 360 apart.
  EXPECT_NEAR(wrap_lon(near_sample[0].lon + shift - far_sample[0].lon), 0.0, 1e-9);
  // Latitudes weren't touched by the shift, so they must agree exactly.
  EXPECT_EQ(far_sample[0].lat, near_sample[0].lat);
}

TEST_F(AnalysisTest, WindEstimationFailureTexts) {
  const LayerId empty = sensor_layer("empty", {});
  // Two usable seconds among three rows: 12:00:00.999 and 12:00:01.000.
  auto rows = circles(90, 4, 3);
  // Two readings one millisecond apart that fall into different whole seconds, followed by a row
  // that can't be used because it has no heading.
  rows[0].ts_ms = 43200999;
  rows[1].ts_ms = 43201000;
  rows[2].heading.reset();
  // Stores rows 0 and 2 only. Row 2 lacks its heading, which gives the "1 of 2" in the expected
  // message.
  const LayerId one = sensor_layer("one", {rows[0], rows[2]});
  // A straight flight: every window fails the heading-diversity gate.
  std::vector<SensorPoint> straight;
  // 101 rows over 100 s at 5 m/s due north. Attitude, time and position are complete, so the
  // flight gets past the check on required fields and fails on its constant heading.
  for (int i = 0; i <= 100; ++i) {
    SensorPoint p = attitude_row(kLat + i * 5 * kDegPerM, 0.0, 2.0, 40.0);
    p.pitch = -5.0;
    p.ts_ms = 1000 * static_cast<int64_t>(i);
    straight.push_back(p);
  }
  // The span of 100 s allows windows of 100 and 50 s; 25 s would be too short. These are the two
  // attempts named in the message.
  const LayerId line = sensor_layer("line", straight);

  // The text for a layer with too few usable rows. An empty layer gets the same text with 0 of 0,
  // not one of its own.
  const auto needs = [](const std::string& name, int usable, int rows) {
    return "internal: Wind estimation produced no estimates for layer \"" + name + "\": only " +
           std::to_string(usable) + " of " + std::to_string(rows) +
           " sensor rows carry the required fields (ts_ms, pitch, roll, heading, lat, lon). The "
           "wind solver needs full attitude + timestamp data — verify the source CSV/template "
           "populates those columns.";
  };
  EXPECT_EQ(fails("algo_wind_estimation",
                  {{"sourceLayerId", empty.value}, {"overrides", json::object()}}),
            app_error("Internal", needs("empty", 0, 0)));
  EXPECT_EQ(
      fails("algo_wind_estimation", {{"sourceLayerId", one.value}, {"overrides", json::object()}}),
      app_error("Internal", needs("one", 1, 2)));
  EXPECT_EQ(
      fails("algo_wind_estimation", {{"sourceLayerId", line.value}, {"overrides", json::object()}}),
      app_error("Internal",
                "internal: Wind estimation produced no estimates for layer \"line\" after 2 "
                "attempt(s) (windows tried: 100s, 50s). Every window failed the heading-diversity "
                "gate (0.40) — the flight path is too unidirectional within these windows. Try "
                "lowering `headingDiversityGate` in the dialog, or pick a source layer whose "
                "flight pattern includes more heading changes."));
  EXPECT_FALSE(has_layer("line_wind"));
}

TEST_F(AnalysisTest, WindEstimationSaysWhichCheckRefusedTheWindows) {
  // Tilted less than 3 degrees throughout: no second is usable, whatever
  // the gate, until the tilt threshold comes down.
  algo::synth::MultirotorFlight gentle;
  // One flight description is changed step by step for two layers, so the wind set here also
  // applies to the second flight. Only tilt, rate and duration differ there.
  gentle.wind_from_deg = 230;
  gentle.wind_speed_ms = 5;
  gentle.tilt_per_ms = 0.2;
  const LayerId level = sensor_layer("level", algo::synth::fly(kFrame, gentle));
  // One reading every 10 s: 100 seconds over a span of 990 s.
  gentle.tilt_per_ms = 1.5;
  gentle.rate_hz = 0.1;
  gentle.duration_s = 1000;
  // The shortest of its four windows is 990 / 8, about 124 s, which is more than the 100 seconds
  // that have a reading. That shortage must be reported, not the gate.
  const LayerId sparse = sensor_layer("sparse", algo::synth::fly(kFrame, gentle));
  const LayerId collinear = sensor_layer("collinear", algo::synth::collinear_tilt_flight(kFrame));

  const std::string head = "internal: Wind estimation produced no estimates for layer ";
  // Windows are printed rounded to whole seconds: 599, 299.5, 149.75 and 74.875 become 599, 300,
  // 150 and 75.
  const std::string tried = " after 4 attempt(s) (windows tried: 599s, 300s, 150s, 75s). ";
  // Shared by two cases with different gates: lowering the gate can't help when no second is
  // usable, so the advice must name the altitude, speed and tilt settings instead.
  const std::string few_usable =
      head + "\"level\"" + tried +
      "Of 46 window(s), 46 had fewer than 2 usable seconds. A usable second is flown higher than "
      "`minAltitudeM` (15 m), faster than `minGroundSpeedMs` (0.5 m/s) over ground and tilted "
      "more than `minTiltDeg` (3°): check these settings in the dialog against the flight.";
  struct Case {
    LayerId layer;
    json overrides;
    std::string error;  // empty: an estimate
  };
  // The third case is the same level flight with a lower tilt limit, and it succeeds, which shows
  // that the advice in few_usable leads to a result. In the last case the higher gate refuses 15
  // windows first, and the other 31 fail on their parallel tilt directions, so the counts add up
  // to the same 46.
  const Case cases[] = {
      {level, json::object(), few_usable},
      {level, {{"headingDiversityGate", 0.1}}, few_usable},
      {level, {{"minTiltDeg", 0.5}}, ""},
      {sparse, json::object(),
       head + "\"sparse\" after 4 attempt(s) (windows tried: 990s, 495s, 248s, 124s). The "
              "flight has only 100 seconds with attitude and position, fewer than the shortest "
              "window tried."},
      {collinear,
       {{"minTiltDeg", 1}},
       head + "\"collinear\"" + tried +
           "Of 46 window(s), 46 had tilt directions too nearly parallel to solve for the wind. "
           "Tilt directions along one axis leave the wind undetermined: pick a source layer whose "
           "flight includes turns."},
      {collinear,
       {{"minTiltDeg", 1}, {"headingDiversityGate", 0.7}},
       head + "\"collinear\"" + tried +
           "Of 46 window(s), 15 failed the heading-diversity gate (0.70) and 31 had tilt "
           "directions too nearly parallel to solve for the wind. Tilt directions along one axis "
           "leave the wind undetermined: pick a source layer whose flight includes turns."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overrides.dump());
    const json args = {
        {"sourceLayerId", c.layer.value}, {"outputLayerName", nullptr}, {"overrides", c.overrides}};
    if (c.error.empty()) {
      // Only one case succeeds, so the default output name is used once and can't collide.
      EXPECT_GE(ok("algo_wind_estimation", args)["windowCount"].get<int>(), 1);
    } else {
      EXPECT_EQ(fails("algo_wind_estimation", args), app_error("Internal", c.error));
    }
  }
}

}  // namespace
}  // namespace qv::app::commands
