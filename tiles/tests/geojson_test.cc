// The GeoJSON writers: exact text of small collections, non-finite numbers
// as null, and output that a JSON reader takes back.
#include "tiles/geojson.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace qv::tiles {
namespace {

TEST(GeoJsonTest, SensorPointsCarryTheChosenColumn) {
  SensorColumns c;
  SensorPoint p;
  p.lat = 45.5;
  p.lon = 7.25;
  p.value = 2.5;
  p.altitude = 100;
  c.push_point(1, p);
  p.lat = NAN;
  p.value.reset();
  c.push_point(1, p);

  EXPECT_EQ(sensor_points_geojson(c, SensorColumn::Value),
            R"({"type":"FeatureCollection","features":[)"
            R"({"type":"Feature","geometry":{"type":"Point","coordinates":[7.25,45.5]},)"
            R"("properties":{"lat":45.5,"lon":7.25,"value":2.5}},)"
            R"({"type":"Feature","geometry":{"type":"Point","coordinates":[7.25,null]},)"
            R"("properties":{"lat":null,"lon":7.25,"value":null}}]})");
  const auto alt = nlohmann::json::parse(sensor_points_geojson(c, SensorColumn::Altitude));
  EXPECT_EQ(alt["features"][1]["properties"]["value"], 100.0);
  EXPECT_EQ(alt["features"][0]["properties"].size(), 3u);
  EXPECT_EQ(sensor_points_geojson(SensorColumns{}, SensorColumn::AltTtf), kEmptyFeatureCollection);
  EXPECT_EQ(kEmptyFeatureCollection.size(), 42u);
}

TEST(GeoJsonTest, WindSamplesWithAndWithoutRose) {
  WindSample a;
  a.lat = 1;
  a.lon = 2;
  a.speed_ms = 3.5;
  a.direction_deg = 270;
  WindSample b = a;
  b.ts_ms = 1700000000000;
  b.height_m = 10;
  b.speed_ms = INFINITY;
  WindRose rose;
  rose.sectors = 2;
  rose.speed_bin_edges = {1.0};
  rose.counts = {{1, 0}, {0, 1}};
  rose.sector_pct = {50.0, 50.0};
  rose.total = 2;
  b.rose = rose;

  const std::string text = wind_geojson({a, b});
  EXPECT_EQ(text.substr(0, text.find(R"(},{"type":"Feature")")),
            R"({"type":"FeatureCollection","features":[)"
            R"({"type":"Feature","geometry":{"type":"Point","coordinates":[2.0,1.0]},)"
            R"("properties":{"speed_ms":3.5,"direction_deg":270.0,"height_m":null,"ts_ms":null,)"
            R"("rose":null})");
  const auto j = nlohmann::json::parse(text);
  const auto& props = j["features"][1]["properties"];
  EXPECT_TRUE(props["speed_ms"].is_null());
  EXPECT_EQ(props["ts_ms"], 1700000000000);
  EXPECT_EQ(props["height_m"], 10.0);
  ASSERT_TRUE(props["rose"].is_string());
  EXPECT_EQ(props["rose"].get<std::string>(), rose.to_json());
  EXPECT_EQ(wind_geojson({}), kEmptyFeatureCollection);
}

}  // namespace
}  // namespace qv::tiles
