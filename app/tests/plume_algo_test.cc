// algo_plume_q through the real dispatcher: the wind of the run, per-shape
// results and failures, what is stored on the shapes, and the flow rate of
// a generated Gaussian plume of known emission read back from the store.
#include "app/commands/plume_algo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/tests/synth.h"
#include "app/mcp/tools.h"
#include "app/tests/analysis_fixture.h"
#include "formats/wkb.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::AnalysisTest;
using qv::app::testing::app_error;
using qv::app::testing::reading;
using json = nlohmann::json;
namespace synth = algo::synth;

// The position is the origin of the fixture's frame. The direction is where the wind comes from,
// as the tests pass wind_from_deg here. Without ts the sample has no time and can't fall inside a
// survey's span.
WindSample sample(double direction, double speed, std::optional<int64_t> ts = std::nullopt) {
  WindSample w;
  w.lat = 47.0;
  w.lon = 8.0;
  w.direction_deg = direction;
  w.speed_ms = speed;
  w.ts_ms = ts;
  return w;
}

// The rows matter here only through their times, which select the samples. Speed is a plain mean
// and direction a circular mean in which each sample weighs the same: 80 degrees at 2 m/s and 100
// degrees at 4 m/s give 3 m/s and 90 degrees. Weighting by speed would turn the direction to about
// 93.4.
TEST(PlumeWindTest, TimeWindowAndCircularMean) {
  const std::vector<SensorPoint> timed = {reading(0, 0, 1, 1000), reading(0, 0, 1, 2000)};
  const std::vector<SensorPoint> untimed = {reading(0, 0, 1)};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<SensorPoint> rows;
    std::vector<WindSample> samples;
    double speed;
    double direction;
  };
  // The span of the timed rows is 1000 to 2000 with both ends included, so 2001 and the untimed
  // sample drop out; counting them would give a speed of (2 + 4 + 50 + 50) / 4 = 26.5. When
  // nothing falls inside, both samples are used again. In the NaN case the speed is (2 + 4 + 6) /
  // 3 = 4, while the direction comes from the first two samples alone.
  const Case cases[] = {
      {"80/100", untimed, {sample(80, 2), sample(100, 4)}, 3, 90},
      {"inside the time span only",
       timed,
       {sample(80, 2, 1000), sample(100, 4, 2000), sample(270, 50, 2001), sample(270, 50)},
       3,
       90},
      {"none inside: all", timed, {sample(80, 2, 5000), sample(100, 4)}, 3, 90},
      {"NaN direction counts in the speed only",
       untimed,
       {sample(80, 2), sample(100, 4), sample(nan, 6)},
       4,
       90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = choose_plume_wind(c.rows, c.samples);
    ASSERT_TRUE(w);
    EXPECT_DOUBLE_EQ(w->speed_ms, c.speed);
    EXPECT_NEAR(w->direction_deg, c.direction, 1e-9);
    // Only timed rows with no sample in their span take every sample as a
    // fallback worth telling.
    EXPECT_EQ(w->outside_survey_time, std::string_view(c.name) == "none inside: all");
  }
  // The plain mean of 350 and 10 would be 180, the opposite wind. The circular mean is north, and
  // rounding may leave it just above 0 or just below 360, so both ends are accepted.
  const auto north = choose_plume_wind(untimed, std::vector{sample(350, 1), sample(10, 1)});
  ASSERT_TRUE(north);
  EXPECT_TRUE(north->direction_deg < 1e-9 || north->direction_deg > 360 - 1e-9)
      << north->direction_deg;
  // There is no wind without samples, nor when no sample has a usable direction, even though the
  // speed of 3 is known.
  EXPECT_FALSE(choose_plume_wind(untimed, {}));
  EXPECT_FALSE(choose_plume_wind(untimed, std::vector{sample(nan, 3)}));
}

class PlumeCommandTest : public AnalysisTest {
 protected:
  // These values are the truth the tests measure against. The helpers below and the tests' wind
  // layers read g, so the readings, the shapes and the wind agree as long as nothing changes g in
  // between.
  void SetUp() override {
    AnalysisTest::SetUp();
    g.q_kg_per_hour = 12.0;
    g.wind_from_deg = 250.0;
    g.wind_speed_ms = 4.0;
    g.sigma0_m = 1.0;
    g.sigma_slope = 0.1;
    g.background_ppm_m = 500.0;
  }

  // The plume's readings on a grid (1 m for the exact flow), in one file.
  LayerId plume_readings(double spacing_m = 1.0) {
    // The bounds span 260 m each way, so going from 1 m to 3 m spacing leaves roughly a ninth of
    // the readings. The tests that use 3 m check errors and what is stored, not the size of the
    // flow rate.
    return sensor_layer("survey", synth::sample_plume(f, g, -130, 130, -130, 130, spacing_m));
  }
  // A quadrilateral 10 to 110 m downwind of the source, 45 m to either side.
  PlumeFeature plume_shape(std::optional<std::string> name) {
    Ring ring;
    // Corners are given along and across the wind, turned into local metres by g.at() and into
    // degrees by f.lonlat(), so the shape follows wind_from_deg. Its length, 110 - 10 = 100 m, is
    // the downwind extent the flow rate test expects.
    for (auto [along, across] :
         {std::pair{10.0, -45.0}, {110.0, -45.0}, {110.0, 45.0}, {10.0, 45.0}}) {
      const XY m = g.at(along, across);
      ring.push_back(f.lonlat(m.x, m.y));
    }
    return feature(std::move(name), formats::polygon_rings_to_wkb({ring}));
  }
  // The box is fixed around the frame's origin and not computed from the geometry, which lets a
  // test store bytes that can't be decoded. At this latitude 0.01 degrees is over 700 m either
  // way, ample for shapes reaching 110 m from the source.
  static PlumeFeature feature(std::optional<std::string> name, WkbBytes wkb) {
    PlumeFeature p;
    p.name = std::move(name);
    p.geom_wkb = std::move(wkb);
    p.min_lat = 46.99;
    p.max_lat = 47.01;
    p.min_lon = 7.99;
    p.max_lon = 8.01;
    return p;
  }
  // The tests count on drawing order: the first shape drawn on a layer is index 0 in the reply and
  // in the store.
  uint32_t draw(LayerId plumes, const PlumeFeature& shape) {
    const uint32_t file = *store().ensure_drawn_source_file(plumes);
    return *store().plume_repo().insert_one(plumes, file, shape);
  }
  // A null overrides leaves the key out altogether, which is a different request from passing an
  // empty object; the flow rate test sends both.
  json args(LayerId s, LayerId w, LayerId p, json overrides = nullptr) {
    json a = {{"sourceLayerId", s.value}, {"windLayerId", w.value}, {"plumeLayerId", p.value}};
    if (!overrides.is_null()) a["overrides"] = overrides;
    return a;
  }

  // The same point is written out in sample() and is the centre of the box in feature(), so the
  // three must change together.
  const synth::Frame f{47.0, 8.0};
  synth::GaussianPlume g;
};

// The same outline is drawn first and third with an undecodable shape between them. This shows
// that a failing shape neither stops the run nor shifts the indexes after it.
TEST_F(PlumeCommandTest, GaussianPlumeFlowRateFromTheStoredRows) {
  const LayerId s = plume_readings();
  const LayerId w = wind_layer("wind", {sample(g.wind_from_deg, g.wind_speed_ms)});
  const LayerId p = layer("plumes", LayerKind::Plumes);
  draw(p, plume_shape("main"));
  // Not decodable: the other shapes still get their results.
  draw(p, feature(std::nullopt, {1, 3, 0}));
  draw(p, plume_shape(std::nullopt));

  // The reply is kept as text because one shape is compared literally below.
  const auto raw = call("algo_plume_q", args(s, w, p));
  ASSERT_TRUE(raw.ok) << raw.json;
  const json r = json::parse(raw.json);
  EXPECT_EQ(r["plumeLayerId"], p.value);
  EXPECT_EQ(r["plumeLayerName"], "plumes");
  EXPECT_EQ(r["windSpeedMs"], 4.0);
  EXPECT_NEAR(r["windDirectionDeg"].get<double>(), 250.0, 1e-9);
  const json& shapes = r["shapes"];
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0]["idx"], 0);
  EXPECT_EQ(shapes[0]["name"], "main");
  // The allowance is 1 %, or 0.12 kg/h, since the flow is integrated from gridded readings.
  EXPECT_NEAR(shapes[0]["qKgPerHour"].get<double>(), 12.0, 12.0 * 0.01);
  EXPECT_EQ(shapes[0]["nPlanesTotal"], 10);
  EXPECT_EQ(shapes[0]["nPlanesWithSignal"], 10);
  EXPECT_EQ(shapes[0]["backgroundPpmM"], 500.0);
  EXPECT_NEAR(shapes[0]["polygonDownwindExtentM"].get<double>(), 100.0, 0.01);
  EXPECT_TRUE(shapes[0]["error"].is_null());
  // Searched in the text because parsing loses the order of the keys. This fixes the order and
  // also that missing values are sent as null instead of being left out.
  EXPECT_NE(
      raw.json.find(
          R"({"idx":1,"name":null,"qKgPerHour":null,"meanQKgPerHour":null,"minQKgPerHour":null,)"
          R"("maxQKgPerHour":null,"spreadPct":null,"nPlanesTotal":0,"nPlanesWithSignal":0,)"
          R"("backgroundPpmM":null,"polygonDownwindExtentM":null,)"
          R"("error":"polygon has no usable outer ring"})"),
      std::string::npos)
      << raw.json;
  EXPECT_EQ(shapes[2]["idx"], 2);
  EXPECT_TRUE(shapes[2]["name"].is_null());
  // Equal without a tolerance: the same outline, readings and wind must give the same number.
  EXPECT_EQ(shapes[2]["qKgPerHour"], shapes[0]["qKgPerHour"]);

  // What the shapes carry now.
  const auto stored = *store().plume_repo().fetch_all_indexed(p);
  ASSERT_EQ(stored.size(), 3u);
  // The store must hold the very numbers of the reply, so these are compared exactly too.
  EXPECT_EQ(stored[0].second.flow_rate_kg_per_hour, shapes[0]["qKgPerHour"].get<double>());
  EXPECT_EQ(stored[0].second.flow_rate_mean_kg_per_hour, shapes[0]["meanQKgPerHour"].get<double>());
  EXPECT_EQ(stored[0].second.flow_rate_spread_pct, shapes[0]["spreadPct"].get<double>());
  EXPECT_FALSE(stored[1].second.flow_rate_kg_per_hour);
  const auto planes = *store().plume_repo().fetch_planes(p);
  // Counts the chords of shape 0, the measure for the total below.
  size_t first_shape = 0;
  for (const auto& rec : planes) {
    if (rec.plume_idx == 0) ++first_shape;
    EXPECT_NE(rec.plume_idx, 1u);
    EXPECT_EQ(formats::wkb_to_polygons(rec.geom_wkb).has_value(), false);  // a LineString
    // A WKB line of two points takes 1 byte for the byte order, 4 for the type, 4 for the point
    // count and 2 * 16 for the coordinates, 41 in all.
    EXPECT_EQ(rec.geom_wkb.size(), 41u);
  }
  // At least one chord for each of the ten planes. Shape 2 has the same outline and so the same
  // count, and shape 1 has none, which makes the total exactly twice the first.
  EXPECT_GE(first_shape, 10u);
  EXPECT_EQ(planes.size(), 2 * first_shape);

  // A second run replaces the chords instead of adding to them.
  ok("algo_plume_q", args(s, w, p));
  EXPECT_EQ(store().plume_repo().fetch_planes(p)->size(), planes.size());

  // Overrides reach the run; absent ones keep their defaults.
  const json four = ok("algo_plume_q", args(s, w, p, {{"nPlanes", 4}}));
  EXPECT_EQ(four["shapes"][0]["nPlanesTotal"], 4);
  // An empty object acts like no overrides, and the 4 planes of the run before have not stuck.
  const json defaults = ok("algo_plume_q", args(s, w, p, json::object()));
  EXPECT_EQ(defaults["shapes"][0]["nPlanesTotal"], 10);
}

// A wind that can't be used is reported on each shape while the command itself succeeds. The
// results of an earlier run must go, or the layer would show flow rates that the latest run did
// not confirm.
TEST_F(PlumeCommandTest, UnusableWindFailsEveryShapeAndClearsItsResults) {
  const LayerId s = plume_readings(3.0);
  const LayerId w = wind_layer("wind", {sample(g.wind_from_deg, g.wind_speed_ms)});
  const LayerId p = layer("plumes", LayerKind::Plumes);
  draw(p, plume_shape("a"));
  draw(p, plume_shape("b"));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<WindSample> samples;
    std::string error;
  };
  // The weak wind, 0.3, lies under the limit of 0.5. In the second case a single infinite sample
  // is enough, as (4 + inf) / 2 is infinite. In the third the mean stays finite, but the largest
  // double is about 1.8e308, so multiplying the speed by 2 already overflows.
  const std::vector<Case> cases = {
      {"weak",
       {sample(g.wind_from_deg, 0.3)},
       "wind speed 0.30 m/s is below the 0.50 m/s threshold; mass balance requires advective "
       "transport"},
      // Stored before ingest refused such speeds.
      {"infinite",
       {sample(g.wind_from_deg, g.wind_speed_ms), sample(g.wind_from_deg, inf)},
       "the mean wind is not a finite number: the wind layer holds a sample whose speed is not "
       "finite"},
      // Finite, so ingest keeps it; every plane's flow overflows.
      {"huge but finite",
       {sample(g.wind_from_deg, 1e308)},
       "the flow rate is not a finite number: the mean wind speed (1e308 m/s) or the readings "
       "are too large to compute it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good run first, so that there is something to clear; without it the checks on empty
    // results would pass for nothing.
    ok("algo_plume_q", args(s, w, p));
    ASSERT_FALSE(store().plume_repo().fetch_planes(p)->empty());

    const LayerId unusable = wind_layer(c.name, c.samples);
    const json r = ok("algo_plume_q", args(s, unusable, p));
    for (const json& shape : r["shapes"]) {
      EXPECT_EQ(shape["error"], c.error);
      EXPECT_TRUE(shape["qKgPerHour"].is_null());
      // Zero in the overflow case as well, where the planes' flows were computed before the shape
      // failed.
      EXPECT_EQ(shape["nPlanesTotal"], 0);
      EXPECT_EQ(shape["nPlanesWithSignal"], 0);
    }
    // The agent's tool tells the same.
    const auto by_tool = mcp::app_tools()->call("run_plume_q", args(s, unusable, p), state);
    ASSERT_TRUE(by_tool) << by_tool.error().text();
    for (const json& shape : (*by_tool)["shapes"]) EXPECT_EQ(shape["error"], c.error);
    // Read after both the command and the tool have run, so neither may leave or bring back a
    // result.
    const auto cleared = *store().plume_repo().fetch_all_indexed(p);
    for (const auto& [idx, shape] : cleared) {
      EXPECT_FALSE(shape.flow_rate_kg_per_hour);
      EXPECT_FALSE(shape.flow_rate_spread_pct);
    }
    EXPECT_TRUE(store().plume_repo().fetch_planes(p)->empty());
  }
}

// A shape drawn as three points on one line along the wind encloses
// nothing: it says so, with no flow rate and no background of its own,
// while the other shapes of the layer get theirs.
TEST_F(PlumeCommandTest, AShapeWithoutAreaSaysSo) {
  const LayerId s = plume_readings(3.0);
  const LayerId w = wind_layer("wind", {sample(g.wind_from_deg, g.wind_speed_ms)});
  const LayerId p = layer("plumes", LayerKind::Plumes);
  // The points lie 10, 60 and 110 m downwind, all at 0 across. The geometry can be decoded, so the
  // shape gets the message about its area and not the one about a missing outer ring.
  Ring line;
  for (const double along : {10.0, 60.0, 110.0}) {
    const XY m = g.at(along, 0.0);
    line.push_back(f.lonlat(m.x, m.y));
  }
  draw(p, feature("line", formats::polygon_rings_to_wkb({line})));
  draw(p, plume_shape("main"));
  const json r = ok("algo_plume_q", args(s, w, p));
  const json& flat = r["shapes"][0];
  EXPECT_EQ(flat["error"],
            "the shape has no area: its vertices lie on one line; draw a polygon around the "
            "plume");
  EXPECT_TRUE(flat["qKgPerHour"].is_null());
  EXPECT_TRUE(flat["backgroundPpmM"].is_null());
  EXPECT_EQ(flat["nPlanesWithSignal"], 0);
  EXPECT_TRUE(r["shapes"][1]["error"].is_null());
  EXPECT_EQ(r["shapes"][1]["backgroundPpmM"], 500.0);
  const auto stored = *store().plume_repo().fetch_all_indexed(p);
  EXPECT_FALSE(stored[0].second.flow_rate_kg_per_hour);
  EXPECT_TRUE(stored[1].second.flow_rate_kg_per_hour);
  const auto planes = *store().plume_repo().fetch_planes(p);
  EXPECT_FALSE(planes.empty());
  // Index 1 is the proper shape; the flat one must leave no chords.
  for (const auto& plane : planes) EXPECT_EQ(plane.plume_idx, 1u);
  const auto by_tool = mcp::app_tools()->call("run_plume_q", args(s, w, p), state);
  ASSERT_TRUE(by_tool) << by_tool.error().text();
  EXPECT_EQ((*by_tool)["shapes"][0]["error"], flat["error"]);
  EXPECT_TRUE((*by_tool)["shapes"][0]["backgroundPpmM"].is_null());
}

// Each case swaps one argument of the valid set s, w, p, so its message can only come from that
// layer. Unlike a bad wind speed, these fail the whole command and give no list of shapes.
TEST_F(PlumeCommandTest, RefusalsBeforeAnyShapeIsComputed) {
  const LayerId s = sensor_layer("survey", {reading(47, 8, 600, 1000)});
  const LayerId empty = sensor_layer("empty", {});
  const LayerId w = wind_layer("wind", {sample(250, 4)});
  const LayerId calm = wind_layer("calm", {});
  const LayerId p = layer("plumes", LayerKind::Plumes);
  const LayerId bare = layer("bare", LayerKind::Plumes);
  draw(p, plume_shape("a"));
  // Layer ids are handed out by the store at run time, so the expected messages are built from
  // them.
  const auto id = [](LayerId l) { return std::to_string(l.value); };
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {args(s, w, bare), "plume: layer has no polygon yet — draw one on the map first"},
      {args(empty, w, p), "plume: source SENSOR layer has no rows"},
      {args(s, calm, p),
       "plume: wind layer has no usable samples in the sensor layer's time window"},
      {args(s, s, p), "plume: wind layer " + id(s) + " must be a WIND layer (got Sensor)"},
      {args(s, w, w), "plume: plume layer " + id(w) + " must be a PLUMES layer (got Wind)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(fails("algo_plume_q", c.args), app_error("Internal", "internal: " + c.message));
  }
  // This one is refused while the arguments are read, before the command runs, so the error is
  // plain text and not an application error. It names the argument `overrides`, not the field
  // nPlanes inside it.
  EXPECT_EQ(call("algo_plume_q", args(s, w, p, {{"nPlanes", 2.5}})).json,
            testing::plain("invalid args `overrides` for command `algo_plume_q`: invalid type: "
                           "floating point `2.5`, expected u32"));
}

TEST_F(PlumeCommandTest, CancelledRunLeavesTheShapesAsTheyWere) {
  const LayerId s = plume_readings(3.0);
  const LayerId w = wind_layer("wind", {sample(g.wind_from_deg, g.wind_speed_ms)});
  const LayerId p = layer("plumes", LayerKind::Plumes);
  draw(p, plume_shape("a"));
  // Called directly and not through the dispatcher, so that the test can hand in its own token.
  // Cancelling before the run starts keeps the outcome independent of timing.
  PlumeQRunArgs a{s, w, p, std::nullopt};
  CancelToken token;
  token.cancel();
  EXPECT_EQ(run_plume_q_impl(*state, a, &token).error().kind(), AppError::Kind::Cancelled);
  EXPECT_TRUE(store().plume_repo().fetch_planes(p)->empty());
  EXPECT_FALSE((*store().plume_repo().fetch_all_indexed(p))[0].second.flow_rate_kg_per_hour);

  // The tool server's call: no token.
  EXPECT_TRUE(run_plume_q_impl(*state, a));
  EXPECT_TRUE((*store().plume_repo().fetch_all_indexed(p))[0].second.flow_rate_kg_per_hour);
}

}  // namespace
}  // namespace qv::app::commands
