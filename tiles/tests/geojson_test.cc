// The GeoJSON writers: exact text of small collections, non-finite numbers
// as null, and output that a JSON reader takes back.
#include "tiles/geojson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace qv::tiles {
namespace {

// Both points come from the same variable p, so the second keeps longitude 7.25 and altitude 100
// and loses just its latitude and reading.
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

  // Keys stand in alphabetical order without spaces, and longitude comes first in the coordinates.
  // The NaN latitude turns into null in both places, and its feature stays in the collection.
  EXPECT_EQ(sensor_points_geojson(c, SensorColumn::Value),
            R"({"features":[)"
            R"({"geometry":{"coordinates":[7.25,45.5],"type":"Point"},)"
            R"("properties":{"lat":45.5,"lon":7.25,"value":2.5},"type":"Feature"},)"
            R"({"geometry":{"coordinates":[7.25,null],"type":"Point"},)"
            R"("properties":{"lat":null,"lon":7.25,"value":null},"type":"Feature"}],)"
            R"("type":"FeatureCollection"})");
  // The chosen column is written under the key "value" whichever it is, so the altitude 100 is
  // read back from there, even for the point that has no reading.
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
  // Copied before the optional fields are set, so a is the sample without time, height and rose,
  // and b shares its position and direction.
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
  // The search text begins with the brace that closes the first feature, so the cut falls before
  // it and the expected text ends one brace short.
  EXPECT_EQ(text.substr(0, text.find(R"(},{"geometry")")),
            R"({"features":[)"
            R"({"geometry":{"coordinates":[2.0,1.0],"type":"Point"},)"
            R"("properties":{"direction_deg":270.0,"height_m":null,"rose":null,"speed_ms":3.5,)"
            R"("ts_ms":null},"type":"Feature")");
  const auto j = nlohmann::json::parse(text);
  const auto& props = j["features"][1]["properties"];
  EXPECT_TRUE(props["speed_ms"].is_null());
  EXPECT_EQ(props["ts_ms"], 1700000000000);
  EXPECT_EQ(props["height_m"], 10.0);
  // The rose travels as a string holding JSON, not as a nested object, so a reader has to parse it
  // a second time.
  ASSERT_TRUE(props["rose"].is_string());
  EXPECT_EQ(props["rose"].get<std::string>(), rose.to_json());
  EXPECT_EQ(wind_geojson({}), kEmptyFeatureCollection);
}

// The column stores floats: 12.3 rounds to the nearest float, and widening that to double prints
// 12.300000190734863. Comparing with 12.3 itself would fail.
TEST(GeoJsonTest, SensorValueIsTheWidenedFloat) {
  SensorColumns c;
  SensorPoint p;
  p.value = 12.3;
  c.push_point(0, p);
  const std::string text = sensor_points_geojson(c, SensorColumn::Value);
  EXPECT_NE(text.find(R"("value":12.300000190734863)"), std::string::npos) << text;
}

// Takes and returns the buffer so that calls nest, the innermost writing first. Low byte first:
// le_u32({1}, 3) gives 1, 3, 0, 0, 0, the header of a little-endian polygon.
WkbBytes le_u32(WkbBytes b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
WkbBytes le_f64(WkbBytes b, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return b;
}
// A polygon body: rings of (x, y) points.
WkbBytes body(WkbBytes b, const std::vector<std::vector<std::pair<double, double>>>& rings) {
  // Ring count, then for each ring its point count and its points. The nested call below puts x
  // ahead of y, so one kSquare ring takes 4 + 4 × 16 = 68 bytes.
  b = le_u32(std::move(b), static_cast<uint32_t>(rings.size()));
  for (const auto& r : rings) {
    b = le_u32(std::move(b), static_cast<uint32_t>(r.size()));
    for (auto [x, y] : r) b = le_f64(le_f64(std::move(b), x), y);
  }
  return b;
}
// The last point repeats the first, because a WKB polygon ring has to be closed.
const std::vector<std::pair<double, double>> kSquare = {{0, 0}, {1, 0}, {1, 1}, {0, 0}};
WkbBytes polygon(int rings) {
  std::vector<std::vector<std::pair<double, double>>> r(static_cast<size_t>(rings), kSquare);
  return body(le_u32({1}, 3), r);
}
// Type 6 holds complete polygons: each member repeats the byte-order mark and type 3 before its
// rings. multi(0) is just the nine header bytes.
WkbBytes multi(int members) {
  WkbBytes b = le_u32(le_u32({1}, 6), static_cast<uint32_t>(members));
  for (int i = 0; i < members; ++i) {
    b.push_back(1);
    b = body(le_u32(std::move(b), 3), {kSquare});
  }
  return b;
}

// A multipolygon with one member is written as a plain Polygon; with two members, or none, it
// stays a MultiPolygon.
TEST(GeoJsonTest, ShapesAsPolygonOrMultiPolygon) {
  PlumeFeature p;
  p.geom_wkb = multi(1);
  PlumeFeature q;
  q.geom_wkb = multi(2);
  q.name = "east";
  q.flow_rate_kg_per_hour = 1.5;
  q.flow_rate_spread_pct = NAN;
  // The number paired with each feature comes out twice, as the GeoJSON id and as the property
  // idx.
  auto text = plumes_geojson({{4, p}, {9, q}});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      text->substr(0, text->find(R"(},{"geometry")")),
      R"({"features":[{"geometry":{"coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]],)"
      R"("type":"Polygon"},"id":4,"properties":{"flowRate":null,"flowRateMax":null,)"
      R"("flowRateMean":null,"flowRateMin":null,"flowRateSpreadPct":null,"idx":4,)"
      R"("name":null},"type":"Feature")");
  const auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["features"][1]["geometry"]["type"], "MultiPolygon");
  EXPECT_EQ(j["features"][1]["geometry"]["coordinates"].size(), 2u);
  EXPECT_EQ(j["features"][1]["properties"]["flowRate"], 1.5);
  EXPECT_TRUE(j["features"][1]["properties"]["flowRateSpreadPct"].is_null());
  EXPECT_EQ(j["features"][1]["properties"]["name"], "east");

  BoundaryFeature holed;
  holed.geom_wkb = polygon(2);
  BoundaryFeature none;
  none.geom_wkb = multi(0);
  auto b = boundaries_geojson({{0, holed}, {1, none}});
  ASSERT_TRUE(b);
  const auto jb = nlohmann::json::parse(*b);
  EXPECT_EQ(jb["features"][0]["geometry"]["type"], "Polygon");
  EXPECT_EQ(jb["features"][0]["geometry"]["coordinates"].size(), 2u);  // outer ring and a hole
  EXPECT_EQ(jb["features"][1]["geometry"]["type"], "MultiPolygon");
  EXPECT_EQ(jb["features"][1]["geometry"]["coordinates"], nlohmann::json::array());

  EXPECT_EQ(*plumes_geojson({}), kEmptyFeatureCollection);
  EXPECT_EQ(*boundaries_geojson({}), kEmptyFeatureCollection);
  EXPECT_EQ(*flux_planes_geojson({}), kEmptyFeatureCollection);
}

TEST(GeoJsonTest, WkbErrorsAndFailedBuilders) {
  // The checks run in reading order. In the last case the four zero bytes after the huge member
  // count start the first member, so its byte-order mark reads 0 and that error comes before any
  // truncation.
  const std::pair<WkbBytes, std::string> cases[] = {
      {{}, "truncated WKB"},
      {{0, 3, 0, 0, 0}, "only little-endian WKB is supported"},
      {{1, 3, 0, 0}, "truncated WKB"},
      {le_u32({1}, 2), "unsupported WKB type"},
      {le_u32({1}, 6), "truncated WKB"},
      // A ring count of four billion with nothing behind it: refused, not reserved.
      {le_u32(le_u32({1}, 3), 0xFFFFFFFFu), "truncated WKB"},
      {le_u32(le_u32(le_u32({1}, 6), 0xFFFFFFFFu), 0), "only little-endian WKB is supported"},
  };
  for (const auto& [blob, want] : cases) {
    auto r = decode_wkb_polygons(blob);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error(), want);
  }
  // Bytes after a complete geometry are ignored, not refused.
  WkbBytes trailing = polygon(1);
  trailing.push_back(42);
  EXPECT_TRUE(decode_wkb_polygons(trailing));

  BoundaryFeature bad;
  bad.geom_wkb = {1, 3, 0, 0};
  auto b = boundaries_geojson({{7, bad}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "invalid boundary geometry: feature 7: truncated WKB");

  PlumePlaneRecord good;
  good.plume_idx = 2;
  good.q_kg_per_hour = 0.5;
  good.with_signal = true;
  // A line string: type 2, two points, then (1, 2) and (3, 4), 41 bytes together. Dropping one
  // byte below leaves the last coordinate with seven of its eight.
  good.geom_wkb = le_f64(le_f64(le_f64(le_f64(le_u32(le_u32({1}, 2), 2), 1), 2), 3), 4);
  PlumePlaneRecord cut = good;
  cut.geom_wkb.resize(cut.geom_wkb.size() - 1);
  PlumePlaneRecord poly = good;
  poly.geom_wkb = polygon(1);
  auto ok = flux_planes_geojson({good});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"features":[{"geometry":{"coordinates":[[1.0,2.0],[3.0,4.0]],)"
                 R"("type":"LineString"},"properties":{"plumeIdx":2,"value":0.5,)"
                 R"("withSignal":true},"type":"Feature"}],"type":"FeatureCollection"})");
  // One bad plane fails the whole collection, even after two good ones. The number in the message
  // is the position in the input, not plume_idx: poly below also has plume_idx 2 and is reported
  // as plane 0.
  auto f = flux_planes_geojson({good, good, cut});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "invalid boundary geometry: plane 2: truncated WKB");
  auto g = flux_planes_geojson({poly});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "invalid boundary geometry: plane 0: expected LineString WKB (type 2)");
}

}  // namespace
}  // namespace qv::tiles
