// Plume and boundary shapes through the real dispatcher: validation texts,
// ring closing, idx reuse, resets of derived results, the listings and the
// GeoJSON replies, and boundary updates that keep what the editor never
// showed (name, further polygons).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "app/commands/boundary.h"
#include "app/commands/plume.h"
#include "app/tests/command_fixture.h"
#include "formats/wkb.h"
#include "storage/store.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::app_error;
using qv::app::testing::CommandTest;

const nlohmann::json kTriangle = {{24.1, 56.9}, {24.2, 56.9}, {24.2, 57.0}};

class ShapeCommandsTest : public CommandTest {
 protected:
  ShapeCommandsTest() {
    dir = new_project("p");
    plumes = create("P", "plumes");
    bounds = create("B", "boundaries");
    sensor = create("S", "sensor");
  }
  int64_t create(const std::string& name, const std::string& kind) {
    return ok("layer_create", {{"name", name}, {"kind", kind}})["id"].get<int64_t>();
  }
  storage::SqliteStore& store() {
    auto guard = state->lock();
    return (*guard).get()->store();
  }
  nlohmann::json files(int64_t layer) { return ok("layer_files", {{"layerId", layer}}); }
  nlohmann::json add_plume(const nlohmann::json& vertices = kTriangle) {
    return ok("plume_add", {{"layerId", plumes}, {"name", nullptr}, {"vertices", vertices}});
  }

  std::filesystem::path dir;
  int64_t plumes = 0, bounds = 0, sensor = 0;
};

// ---------------------------------------------------------------------------
// Plumes

TEST_F(ShapeCommandsTest, PlumeAddClosesTheRingAndListsIt) {
  EXPECT_EQ(ok("layer_plumes_indexed", {{"layerId", plumes}}), nlohmann::json::array());
  EXPECT_EQ(add_plume(), 0);
  const auto f = files(plumes);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["sourcePath"], "(drawn)");
  EXPECT_EQ(f[0]["displayName"], "Drawn features");
  EXPECT_EQ(f[0]["rowCount"], 1);
  // Already closed: stored unchanged, no second closing vertex.
  nlohmann::json closed = kTriangle;
  closed.push_back({24.1, 56.9});
  EXPECT_EQ(add_plume(closed), 1);

  const auto v = call("layer_plumes_indexed", {{"layerId", plumes}});
  ASSERT_TRUE(v.ok);
  const std::string entry =
      R"("name":null,"vertices":[[24.1,56.9],[24.2,56.9],[24.2,57.0],[24.1,56.9]],)"
      R"("flowRateKgPerHour":null,"flowRateMeanKgPerHour":null,"flowRateMinKgPerHour":null,)"
      R"("flowRateMaxKgPerHour":null,"flowRateSpreadPct":null})";
  EXPECT_EQ(v.json, R"([{"idx":0,)" + entry + R"(,{"idx":1,)" + entry + "]");
  EXPECT_EQ(files(plumes)[0]["rowCount"], 2);
}

TEST_F(ShapeCommandsTest, PlumeValidationTexts) {
  struct Case {
    std::vector<Vertex> vertices;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{}, "plume polygon needs at least 3 vertices (got 0)"},
      {{{1, 2}, {3, 4}}, "plume polygon needs at least 3 vertices (got 2)"},
      {{{1, 2}, {nan, 4}, {5, 6}, {-inf, 1}}, "non-finite coordinate (NaN, 4)"},
      {{{1, 2}, {3, -inf}, {5, 6}}, "non-finite coordinate (3, -inf)"},
      {{{0.1, 2}, {3, 4}, {5, inf}}, "non-finite coordinate (5, inf)"},
      {{{1, 2}, {1e308, 4}, {5, 6}},
       "coordinate off the globe (1e+308, 4): longitude must lie within -180 to 180 and "
       "latitude within -90 to 90"},
      {{{1, 2}, {3, 4}, {-180.5, 6}},
       "coordinate off the globe (-180.5, 6): longitude must lie within -180 to 180 and "
       "latitude within -90 to 90"},
      {{{1, 2}, {3, 90.25}, {5, 6}},
       "coordinate off the globe (3, 90.25): longitude must lie within -180 to 180 and "
       "latitude within -90 to 90"},
  };
  for (const Case& c : cases) {
    auto r = validate_plume_vertices(std::nullopt, c.vertices);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "internal: " + c.text);
  }
  // Three vertices whose last equals the first pass as a degenerate ring.
  auto r = validate_plume_vertices("x", {{1, 2}, {3, 4}, {1, 2}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "x");
  EXPECT_EQ(*formats::wkb_to_polygons(r->geom_wkb),
            (std::vector<PolygonRings>{{{{1, 2}, {3, 4}, {1, 2}}}}));
  EXPECT_EQ((std::array{r->min_lat, r->max_lat, r->min_lon, r->max_lon}),
            (std::array{2.0, 4.0, 1.0, 3.0}));

  // Through the channel: nothing written, the kind check first.
  EXPECT_EQ(fails("plume_add", {{"layerId", plumes}, {"vertices", {{1, 2}, {3, 4}}}}),
            app_error("Internal", "internal: plume polygon needs at least 3 vertices (got 2)"));
  EXPECT_EQ(files(plumes), nlohmann::json::array());
  EXPECT_EQ(fails("plume_add", {{"layerId", sensor}, {"vertices", nlohmann::json::array()}}),
            app_error("Internal", "internal: plume_add: layer " + std::to_string(sensor) +
                                      " is Sensor, expected plumes"));
  EXPECT_FALSE(call("plume_add", {{"layerId", plumes}, {"vertices", {{1, 2}, {3}, {4, 5}}}}).ok);
  EXPECT_EQ(fails("plume_delete", {{"layerId", 999}, {"idx", 0}}),
            app_error("Core", "core: layer not found: LayerId(999)"));
}

TEST_F(ShapeCommandsTest, PlumeIdxReuseAfterDeletingTheHighest) {
  for (int i = 0; i < 3; ++i) add_plume();
  ok("plume_delete", {{"layerId", plumes}, {"idx", 1}});
  EXPECT_EQ(add_plume(), 3);  // a gap stays a gap
  ok("plume_delete", {{"layerId", plumes}, {"idx", 3}});
  EXPECT_EQ(add_plume(), 3);  // the highest is given out again
  EXPECT_EQ(files(plumes)[0]["rowCount"], 3);
  EXPECT_EQ(fails("plume_delete", {{"layerId", plumes}, {"idx", 1}}),
            app_error("Core", "core: invalid input: plume feature (" + std::to_string(plumes) +
                                  ", 1) not found"));
}

TEST_F(ShapeCommandsTest, UpdateKeepsResultsUntilResetClearsThem) {
  add_plume();
  add_plume();
  auto& repo = store().plume_repo();
  for (uint32_t idx : {0u, 1u}) {
    ASSERT_TRUE(repo.set_flow_stats(LayerId(plumes), idx, PlumeFlowStats{12.345, 11, 10, 14, 30}));
    ASSERT_TRUE(repo.replace_planes(
        LayerId(plumes), idx, {{idx, 1.5, true, formats::linestring_to_wkb({{1, 2}, {3, 4}})}}));
  }
  ok("plume_update",
     {{"layerId", plumes}, {"idx", 0}, {"name", nullptr}, {"vertices", {{1, 1}, {2, 1}, {2, 2}}}});
  auto listed = ok("layer_plumes_indexed", {{"layerId", plumes}});
  EXPECT_EQ(listed[0]["flowRateKgPerHour"], 12.345);
  EXPECT_EQ(listed[0]["vertices"], nlohmann::json({{1, 1}, {2, 1}, {2, 2}, {1, 1}}));

  EXPECT_EQ(ok("layer_flux_planes_geojson", {{"layerId", plumes}}),
            R"({"features":[{"geometry":{"coordinates":[[1.0,2.0],[3.0,4.0]],"type":"LineString"},)"
            R"("properties":{"plumeIdx":0,"value":1.5,"withSignal":true},"type":"Feature"},)"
            R"({"geometry":{"coordinates":[[1.0,2.0],[3.0,4.0]],"type":"LineString"},)"
            R"("properties":{"plumeIdx":1,"value":1.5,"withSignal":true},"type":"Feature"}],)"
            R"("type":"FeatureCollection"})");

  ok("plume_reset_derived", {{"layerId", plumes}, {"idxs", nlohmann::json::array()}});
  EXPECT_EQ(ok("layer_plumes_indexed", {{"layerId", plumes}})[0]["flowRateKgPerHour"], 12.345);
  // [0, 7]: 0 is cleared, then 7 fails.
  EXPECT_EQ(fails("plume_reset_derived", {{"layerId", plumes}, {"idxs", {0, 7}}}),
            app_error("Core", "core: invalid input: plume feature (" + std::to_string(plumes) +
                                  ", 7) not found"));
  listed = ok("layer_plumes_indexed", {{"layerId", plumes}});
  for (const char* key : {"flowRateKgPerHour", "flowRateMeanKgPerHour", "flowRateMinKgPerHour",
                          "flowRateMaxKgPerHour", "flowRateSpreadPct"}) {
    EXPECT_EQ(listed[0][key], nullptr) << key;
  }
  EXPECT_EQ(listed[1]["flowRateKgPerHour"], 12.345);
  auto planes = repo.fetch_planes(LayerId(plumes));
  ASSERT_TRUE(planes);
  ASSERT_EQ(planes->size(), 1u);
  EXPECT_EQ(planes->front().plume_idx, 1u);
}

TEST_F(ShapeCommandsTest, PlumeGeojson) {
  EXPECT_EQ(ok("layer_plumes_geojson", {{"layerId", plumes}}),
            R"({"features":[],"type":"FeatureCollection"})");
  EXPECT_EQ(ok("layer_flux_planes_geojson", {{"layerId", plumes}}),
            R"({"features":[],"type":"FeatureCollection"})");
  ok("plume_add", {{"layerId", plumes}, {"name", "A \"b\""}, {"vertices", kTriangle}});
  ASSERT_TRUE(
      store().plume_repo().set_flow_stats(LayerId(plumes), 0, PlumeFlowStats{2.5, 3, 1, 4, 20}));
  EXPECT_EQ(ok("layer_plumes_geojson", {{"layerId", plumes}}),
            R"({"features":[{"geometry":{"coordinates":[[[24.1,56.9],[24.2,56.9],[24.2,57.0],)"
            R"([24.1,56.9]]],"type":"Polygon"},"id":0,"properties":{"flowRate":2.5,)"
            R"("flowRateMax":4.0,"flowRateMean":3.0,"flowRateMin":1.0,"flowRateSpreadPct":20.0,)"
            R"("idx":0,"name":"A \"b\""},"type":"Feature"}],"type":"FeatureCollection"})");
  EXPECT_EQ(fails("layer_plumes_geojson", {{"layerId", bounds}}),
            app_error("Internal", "internal: layer_plumes_geojson: layer " +
                                      std::to_string(bounds) + " is Boundaries, expected plumes"));
}

// ---------------------------------------------------------------------------
// Boundaries

nlohmann::json square(double x0, double y0, double size) {
  return {{x0, y0}, {x0 + size, y0}, {x0 + size, y0 + size}, {x0, y0 + size}, {x0, y0}};
}

TEST_F(ShapeCommandsTest, BoundaryValidationTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    WireRings rings;
    std::string text;
  };
  const Case cases[] = {
      {{}, "boundary feature must have at least one ring"},
      {{{{1, 2}, {3, 4}, {5, 6}}}, "outer ring needs ≥4 points (got 3)"},
      {{{{1, 2}, {3, nan}, {5, 6}, {1, 2}}}, "non-finite coordinate (3, NaN)"},
      // A hole is checked like the outer ring.
      {{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{0.2, 0.2}, {0.5, nan}, {0.5, 0.5}, {0.2, 0.2}}},
       "non-finite coordinate (0.5, NaN)"},
      {{{{0, 0}, {1, 0}, {1, 95}, {0, 0}}},
       "coordinate off the globe (1, 95): longitude must lie within -180 to 180 and latitude "
       "within -90 to 90"},
  };
  for (const Case& c : cases) {
    auto r = validate_boundary_rings(std::nullopt, c.rings);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "internal: " + c.text);
  }
  // The box ignores holes, even one reaching outside the outer ring.
  auto r = validate_boundary_rings(
      "n", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, {{5, 5}, {6, 5}, {6, -3}, {5, 5}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((std::array{r->min_lat, r->max_lat, r->min_lon, r->max_lon}),
            (std::array{0.0, 1.0, 0.0, 1.0}));
  EXPECT_EQ(formats::wkb_to_polygons(r->geom_wkb)->front().size(), 2u);

  EXPECT_EQ(fails("boundary_add", {{"layerId", bounds}, {"rings", {kTriangle}}}),
            app_error("Internal", "internal: outer ring needs ≥4 points (got 3)"));
  EXPECT_EQ(files(bounds), nlohmann::json::array());
  EXPECT_EQ(fails("layer_boundaries_geojson", {{"layerId", sensor}}),
            app_error("Internal", "internal: layer_boundaries_geojson: layer " +
                                      std::to_string(sensor) + " is Sensor, expected boundaries"));
}

TEST_F(ShapeCommandsTest, BoundaryAddListDeleteAndGeojson) {
  EXPECT_EQ(ok("boundary_add", {{"layerId", bounds}, {"rings", {square(0, 0, 1)}}}), 0);
  EXPECT_EQ(
      ok("boundary_add",
         {{"layerId", bounds}, {"name", "site"}, {"rings", {square(0, 0, 4), square(1, 1, 1)}}}),
      1);
  EXPECT_EQ(files(bounds)[0]["rowCount"], 2);
  const auto listed = call("layer_boundaries_indexed", {{"layerId", bounds}});
  EXPECT_EQ(
      listed.json,
      R"([{"idx":0,"name":null,"rings":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]]},)"
      R"({"idx":1,"name":"site","rings":[[[0.0,0.0],[4.0,0.0],[4.0,4.0],[0.0,4.0],[0.0,0.0]],)"
      R"([[1.0,1.0],[2.0,1.0],[2.0,2.0],[1.0,2.0],[1.0,1.0]]]}])");
  EXPECT_EQ(ok("layer_boundaries_geojson", {{"layerId", bounds}}),
            R"({"features":[{"geometry":{"coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],)"
            R"([0.0,0.0]]],"type":"Polygon"},"id":0,"properties":{"name":null},"type":"Feature"},)"
            R"({"geometry":{"coordinates":[[[0.0,0.0],[4.0,0.0],[4.0,4.0],[0.0,4.0],[0.0,0.0]],)"
            R"([[1.0,1.0],[2.0,1.0],[2.0,2.0],[1.0,2.0],[1.0,1.0]]],"type":"Polygon"},"id":1,)"
            R"("properties":{"name":"site"},"type":"Feature"}],"type":"FeatureCollection"})");
  ok("boundary_delete", {{"layerId", bounds}, {"idx", 0}});
  EXPECT_EQ(fails("boundary_delete", {{"layerId", bounds}, {"idx", 0}}),
            app_error("Core", "core: invalid input: boundary feature (" + std::to_string(bounds) +
                                  ", 0) not found"));
  EXPECT_EQ(
      fails("boundary_update", {{"layerId", bounds}, {"idx", 0}, {"rings", {square(0, 0, 1)}}}),
      app_error("Core", "core: invalid input: boundary feature (" + std::to_string(bounds) +
                            ", 0) not found"));
  EXPECT_EQ(files(bounds)[0]["rowCount"], 1);
}

TEST_F(ShapeCommandsTest, BoundaryUpdateKeepsNameAndOtherPolygons) {
  // As the KML import stores a placemark with two polygons.
  BoundaryFeature imported;
  imported.name = "Site 7";
  imported.geom_wkb = formats::polygons_to_multipolygon_wkb(
      {{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}}, {{{10, 10}, {11, 10}, {11, 11}, {10, 10}}}});
  imported.min_lat = 0;
  imported.max_lat = 11;
  imported.min_lon = 0;
  imported.max_lon = 11;
  {
    auto file = store().ensure_drawn_source_file(LayerId(bounds));
    ASSERT_TRUE(file);
    ASSERT_TRUE(store().boundary_repo().insert_one(LayerId(bounds), *file, imported));
  }
  // The editor lists the first polygon only ...
  const auto listed = ok("layer_boundaries_indexed", {{"layerId", bounds}});
  EXPECT_EQ(listed[0]["rings"], nlohmann::json({{{0, 0}, {1, 0}, {1, 1}, {0, 0}}}));
  // ... and sends it back edited, without a name.
  ok("boundary_update",
     {{"layerId", bounds}, {"idx", 0}, {"name", nullptr}, {"rings", {square(0, 0, 2)}}});
  auto rows = store().boundary_repo().fetch_all_indexed(LayerId(bounds));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const BoundaryFeature& f = rows->front().second;
  EXPECT_EQ(f.name, "Site 7");
  EXPECT_EQ(*formats::wkb_to_polygons(f.geom_wkb),
            (std::vector<PolygonRings>{{{{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}},
                                       {{{10, 10}, {11, 10}, {11, 11}, {10, 10}}}}));
  EXPECT_EQ((std::array{f.min_lat, f.max_lat, f.min_lon, f.max_lon}),
            (std::array{0.0, 11.0, 0.0, 11.0}));

  // A given name replaces it; a single-polygon feature stays a Polygon.
  ok("boundary_add", {{"layerId", bounds}, {"name", "old"}, {"rings", {square(5, 5, 1)}}});
  ok("boundary_update",
     {{"layerId", bounds}, {"idx", 1}, {"name", "new"}, {"rings", {square(5, 5, 3)}}});
  rows = store().boundary_repo().fetch_all_indexed(LayerId(bounds));
  ASSERT_TRUE(rows && rows->size() == 2);
  EXPECT_EQ((*rows)[1].second.name, "new");
  EXPECT_EQ(formats::wkb_to_polygons((*rows)[1].second.geom_wkb)->size(), 1u);
  EXPECT_EQ((*rows)[1].second.max_lat, 8.0);
}

}  // namespace
}  // namespace qv::app::commands
