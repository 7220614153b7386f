// algo_track_segmentation through the real dispatcher: ids unique across the
// files of a layer, the rows and extras written, progress and cancel at a
// file boundary.
#include "app/commands/track_segmentation.h"

#include <gtest/gtest.h>

#include "algorithms/globalize.h"
#include "algorithms/tests/lawnmower_flights.h"
#include "app/tests/analysis_fixture.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::AnalysisTest;
using qv::app::testing::app_error;
using json = nlohmann::json;

algo::PointAssignment ids(std::optional<uint32_t> p, std::optional<uint32_t> l,
                          std::optional<uint32_t> s) {
  return algo::PointAssignment{p, l, s};
}

TEST(TrackExtrasTest, MergedIntoTheSourceExtras) {
  const struct {
    std::optional<std::string> extras;
    algo::PointAssignment a;
    std::string expected;
  } cases[] = {
      {R"({"temp":20.0,"patternId":"x"})", ids(0, 0, 0),
       R"({"patternId":0,"scanLineId":0,"segmentId":0,"temp":20.0})"},
      {R"({"b":1e2,"Z":[1,2]})", ids(3, std::nullopt, std::nullopt),
       R"({"Z":[1,2],"b":100.0,"patternId":3,"scanLineId":null,"segmentId":null})"},
      // Numbers written out in full, nested ones too; texts as they were.
      {R"({"big":1e21,"small":2.5e-7,"neg":-0.0,"deep":{"x":[1.5e-10]},"s":"1e5\"q"})",
       ids(1, 2, 3),
       R"({"big":1000000000000000000000.0,"deep":{"x":[0.00000000015]},"neg":-0.0,)"
       R"("patternId":1,"s":"1e5\"q","scanLineId":2,"segmentId":3,"small":0.00000025})"},
      {"[1,2]", ids(1, 2, 3), R"({"patternId":1,"scanLineId":2,"segmentId":3})"},
      {"not json", ids(1, 2, 3), R"({"patternId":1,"scanLineId":2,"segmentId":3})"},
      {std::nullopt, ids(1, 2, 3), R"({"patternId":1,"scanLineId":2,"segmentId":3})"},
      // Extras as an ingest writes them take the short road; the ids land
      // in their places and a member of an id's name is replaced.
      {R"({"ch4_raw":1800.0,"laser_status":"OK","pressure_hpa":1013.05,"temp_c":-0.0})",
       ids(1, 2, 3),
       R"({"ch4_raw":1800.0,"laser_status":"OK","patternId":1,"pressure_hpa":1013.05,)"
       R"("scanLineId":2,"segmentId":3,"temp_c":-0.0})"},
      {R"({"":0.00001,"A":12,"pa":true,"q":null,"scanLineId":"x","t":false})",
       ids(7, std::nullopt, 4294967295),
       R"({"":0.00001,"A":12,"pa":true,"patternId":7,"q":null,"scanLineId":null,)"
       R"("segmentId":4294967295,"t":false})"},
      {"{}", ids(0, 0, 0), R"({"patternId":0,"scanLineId":0,"segmentId":0})"},
      // Anything else is read and written anew: keys out of order, white
      // space, a number not in its shortest form, an integer "-0", text
      // beyond printable ASCII, more digits than a double keeps.
      {R"({ "b" : 1.50, "a":-0, "c":"\u00e9\t", "d":"é", "e":0.1234567890123456789})", ids(1, 2, 3),
       R"({"a":0,"b":1.5,"c":"é\t","d":"é","e":0.12345678901234568,"patternId":1,)"
       R"("scanLineId":2,"segmentId":3})"},
      {R"({"x":1,"x":2})", ids(1, 2, 3), R"({"patternId":1,"scanLineId":2,"segmentId":3,"x":2})"},
      {R"({"x":1} )", ids(1, 2, 3), R"({"patternId":1,"scanLineId":2,"segmentId":3,"x":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extras.value_or("(none)"));
    EXPECT_EQ(merge_assignment_into_extras(c.extras, c.a), c.expected);
  }
}

// n assignments of which the first k carry a pattern.
std::vector<algo::PointAssignment> labelled(size_t n, size_t k) {
  std::vector<algo::PointAssignment> out(n);
  for (size_t i = 0; i < k; ++i) out[i] = ids(0, 0, 0);
  return out;
}

TEST(TrackEscalationTest, CoarserDecimationOnlyWhenItClassifiesMore) {
  struct Case {
    const char* name;
    double step;
    size_t first;                 // of 100 points classified by the first run
    std::vector<size_t> retries;  // what the runs at 2 and 4 steps classify
    std::vector<double> asked;    // the steps the retries ran at
    double used;
    size_t kept;
  };
  const Case cases[] = {
      {"good enough at once", 1, 80, {}, {}, 1, 80},
      {"70 then 85: adopted, no third run", 1, 70, {85}, {2}, 2, 85},
      {"tie keeps the finer, then 4x", 1, 70, {70, 75}, {2, 4}, 4, 75},
      {"both worse", 2, 70, {50, 60}, {4, 8}, 2, 70},
      {"2x better but short, 4x worse than 2x", 1, 60, {70, 65}, {2, 4}, 2, 70},
      {"no decimation, no retry", 0, 10, {}, {}, 0, 10},
      {"negative step, no retry", -1, 10, {}, {}, -1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> asked;
    const auto e = escalate_decimation(100, c.step, labelled(100, c.first), [&](double step) {
      asked.push_back(step);
      return labelled(100, c.retries.at(asked.size() - 1));
    });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(e.step_used_m, c.used);
    size_t kept = 0;
    for (const auto& a : e.best) kept += a.pattern_id ? 1 : 0;
    EXPECT_EQ(kept, c.kept);
  }
}

class TrackCommandTest : public AnalysisTest {
 protected:
  std::vector<SensorPoint> flight(uint64_t seed, double east_m) {
    algo::synth::Lawnmower plan;
    plan.seed = seed;
    plan.origin_lon += east_m / 76000.0;
    auto points = algo::synth::make_lawnmower(plan).points;
    for (auto& p : points) {
      p.value = 1.0;
      p.alt_ttf = 12.5;
      p.extras_json = R"({"temp":20.0})";
    }
    return points;
  }
  std::vector<json> track_events() { return job_events("Detecting survey lines"); }
};

TEST_F(TrackCommandTest, IdsAreUniqueAcrossFilesAndRowsKeepEveryField) {
  const auto a = flight(1, 0);
  const auto b = flight(2, 400);
  const LayerId s = layer("survey", LayerKind::Sensor);
  add_file(s, LayerKind::Sensor, a);
  add_file(s, LayerKind::Sensor, b);

  // What the algorithm and the globalizer give the two files in turn.
  algo::IdGlobalizer g;
  std::vector<algo::PointAssignment> expected;
  std::vector<SensorPoint> expected_rows;
  for (const auto* file : {&a, &b}) {
    const auto run = algo::track_segmentation::run(*file, algo::kDefaultTrackSegmentationParams);
    const auto global = g.globalize(run.assignments);
    for (size_t i = 0; i < global.size(); ++i) {
      if (!global[i].pattern_id) continue;
      expected.push_back(global[i]);
      expected_rows.push_back((*file)[i]);
    }
  }
  ASSERT_GE(g.next_pattern_id, 2u);

  const json r = ok(
      "algo_track_segmentation",
      {{"sourceLayerId", s.value}, {"outputLayerName", " lines "}, {"overrides", json::object()}});
  EXPECT_EQ(r["outputLayerName"], "lines");
  EXPECT_EQ(r["fileCount"], 2);
  EXPECT_EQ(r["patternCount"], g.next_pattern_id);
  EXPECT_EQ(r["scanLineCount"], g.next_scan_line_id);
  EXPECT_EQ(r["rowCount"], expected.size());
  EXPECT_EQ(r["rowCount"].get<size_t>() + r["unclassifiedCount"].get<size_t>(),
            a.size() + b.size());

  const LayerId out(r["outputLayerId"].get<int64_t>());
  const auto rows = sensor_rows(out);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SensorPoint want = expected_rows[i];
    want.extras_json = merge_assignment_into_extras(want.extras_json, expected[i]);
    ASSERT_EQ(rows[i], want) << i;  // alt_ttf included
  }
  EXPECT_EQ(rows[0].alt_ttf, 12.5);
  const auto files = *store().list_files(out);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].source_path, "<algorithm:track_segmentation>");
  EXPECT_EQ(files[0].display_name,
            "track-segmentation (" + std::to_string(expected.size()) + " rows)");

  // One started event with the total; progress in rows segmented that
  // never passes it and ends on it; then the write's progress in rows
  // written, from 0 to the rows written, with that total; one done event.
  const auto events = track_events();
  ASSERT_GE(events.size(), 6u);
  const size_t source_rows = a.size() + b.size();
  const size_t written = expected.size();
  EXPECT_EQ(events.front()["label"], "Detecting survey lines (2 files…)");
  EXPECT_EQ(events.front()["total"], source_rows);
  size_t i = 1;
  bool saw_first_file_end = false;
  for (; i + 1 < events.size() && events[i]["total"] == source_rows; ++i) {
    EXPECT_EQ(events[i]["kind"], "progress");
    EXPECT_LE(events[i]["current"].get<size_t>(), source_rows);
    if (events[i]["current"] == a.size()) saw_first_file_end = true;
    if (events[i]["current"] == source_rows) break;
  }
  EXPECT_TRUE(saw_first_file_end);
  ASSERT_LT(i, events.size());
  EXPECT_EQ(events[i]["current"], source_rows);
  ASSERT_EQ(events[++i]["current"], 0);
  size_t last = 0;
  for (; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["kind"], "progress");
    EXPECT_EQ(events[i]["total"], written);
    EXPECT_GE(events[i]["current"].get<size_t>(), last);
    last = events[i]["current"].get<size_t>();
  }
  EXPECT_EQ(last, written);
  EXPECT_EQ(events.back()["kind"], "done");
  EXPECT_EQ(events.back()["success"], true);

  // The same name again: the conflict, and nothing new.
  const size_t before = layers().size();
  EXPECT_EQ(
      fails("algo_track_segmentation", {{"sourceLayerId", s.value}, {"outputLayerName", "lines"}}),
      app_error("Core", "core: layer name conflict for kind Sensor: lines"));
  EXPECT_EQ(layers().size(), before);
}

TEST_F(TrackCommandTest, ACancelTakesEffectAtTheNextFile) {
  const LayerId s = layer("survey", LayerKind::Sensor);
  add_file(s, LayerKind::Sensor, flight(1, 0));
  add_file(s, LayerKind::Sensor, flight(2, 400));
  // Cancel on the first progress event, while the first file is classified.
  app.on_emit = [this](const std::string& payload) {
    const auto j = json::parse(payload);
    if (j["kind"] == "progress") state->jobs().cancel(j["jobId"].get<std::string>());
  };
  EXPECT_EQ(fails("algo_track_segmentation", {{"sourceLayerId", s.value}}),
            app_error("Cancelled", "cancelled"));
  EXPECT_FALSE(has_layer("survey_tracks"));
  const auto events = track_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "done");
  EXPECT_EQ(events.back()["message"], "cancelled");
  // No position of the second file was reported.
  for (const json& e : events) {
    if (e["kind"] == "progress") {
      EXPECT_LE(e["current"].get<size_t>(), flight(1, 0).size());
    }
  }
}

TEST_F(TrackCommandTest, AProjectOpenedDuringTheRunIsNotWritten) {
  const LayerId s = layer("survey", LayerKind::Sensor);
  add_file(s, LayerKind::Sensor, flight(1, 0));
  // While the first file is classified (no lock held), another project is
  // opened; it has a layer of the same id.
  bool switched = false;
  app.on_emit = [&](const std::string& payload) {
    if (switched || json::parse(payload)["kind"] != "progress") return;
    switched = true;
    new_project("other");
    layer("survey", LayerKind::Sensor);
  };
  EXPECT_EQ(fails("algo_track_segmentation", {{"sourceLayerId", s.value}}),
            app_error("Internal",
                      "internal: the open project changed while the operation ran; nothing was "
                      "written"));
  EXPECT_TRUE(switched);
  EXPECT_FALSE(has_layer("survey_tracks"));
}

TEST_F(TrackCommandTest, FilesTooShortToSegmentAndEmptyLayers) {
  SensorPoint lone;
  lone.lat = 47;
  lone.lon = 8;
  const LayerId single = layer("single", LayerKind::Sensor);
  add_file(single, LayerKind::Sensor, std::vector<SensorPoint>{lone});
  const json r = ok("algo_track_segmentation", {{"sourceLayerId", single.value}});
  EXPECT_EQ(r["rowCount"], 0);
  EXPECT_EQ(r["unclassifiedCount"], 1);
  EXPECT_EQ(r["patternCount"], 0);
  EXPECT_EQ(r["fileCount"], 1);
  const LayerId out(r["outputLayerId"].get<int64_t>());
  EXPECT_TRUE(sensor_rows(out).empty());
  EXPECT_EQ((*store().list_files(out))[0].display_name, "track-segmentation (0 rows)");
  const auto events = track_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["label"], "Detecting survey lines (1 file…)");

  const LayerId empty = layer("empty", LayerKind::Sensor);
  const size_t before = progress_events().size();
  EXPECT_EQ(
      fails("algo_track_segmentation", {{"sourceLayerId", empty.value}}),
      app_error("Internal", "internal: track segmentation: source layer \"empty\" has no rows"));
  // A source whose files record no rows is refused before the job opens.
  EXPECT_EQ(progress_events().size(), before);
}

TEST_F(TrackCommandTest, TheBodyRunsWithoutAJob) {
  const LayerId s = layer("survey", LayerKind::Sensor);
  add_file(s, LayerKind::Sensor, flight(1, 0));
  const size_t before = progress_events().size();
  TrackSegmentationArgs args;
  args.source_layer_id = s;
  const auto r = run_track_segmentation_impl(nullptr, *state, args);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->row_count, 0u);
  EXPECT_EQ(r->output_layer_name, "survey_tracks");
  EXPECT_EQ(progress_events().size(), before);
}

}  // namespace
}  // namespace qv::app::commands
