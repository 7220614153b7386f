// Column filling, the wind vector average, rose JSON and debug texts.
#include "core/model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace qv {
namespace {

TEST(SensorColumns, AbsentFieldsBecomeMissingValues) {
  SensorColumns c = SensorColumns::with_capacity(4);
  EXPECT_GE(c.lat.capacity(), 4u);
  EXPECT_GE(c.ground_speed.capacity(), 4u);
  SensorPoint p;
  p.lat = 1.5;
  p.lon = -2.5;
  c.push_point(3, p);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.file_idx[0], 3u);
  for (const auto* col :
       {&c.value, &c.altitude, &c.alt_ttf, &c.pitch, &c.roll, &c.heading, &c.ground_speed}) {
    EXPECT_EQ(std::bit_cast<uint32_t>((*col)[0]), 0x7FC00000u);
  }
  EXPECT_EQ(c.ts_ms[0], std::numeric_limits<int64_t>::min());

  SensorColumns none = SensorColumns::with_capacity(0);
  EXPECT_EQ(none.lat.capacity(), 0u);
}

TEST(SensorColumns, NarrowsToNearestFloat) {
  SensorColumns c;
  SensorPoint p;
  p.altitude = 123.456789;
  p.value = 1e39;
  p.pitch = std::nan("");
  p.ts_ms = std::numeric_limits<int64_t>::min();
  p.lat = 52.123456789012345;
  c.push_point(1, p);
  EXPECT_EQ(c.altitude[0], 123.456787109375f);
  EXPECT_TRUE(std::isinf(c.value[0]) && c.value[0] > 0);
  EXPECT_TRUE(std::isnan(c.pitch[0]));
  EXPECT_EQ(c.ts_ms[0], kMissingTs);        // reads back as missing
  EXPECT_EQ(c.lat[0], 52.123456789012345);  // positions keep 64 bits
}

TEST(SensorColumns, AppendPreservesOrderAndAcceptsItself) {
  SensorColumns c;
  for (int i = 0; i < 3; ++i) {
    SensorPoint p;
    p.lat = i;
    p.ts_ms = i * 10;
    c.push_point(static_cast<uint32_t>(i + 1), p);
  }
  c.append(SensorColumns{});
  EXPECT_EQ(c.size(), 3u);
  c.append(c);
  ASSERT_EQ(c.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(c.lat[i], static_cast<double>(i % 3));
    EXPECT_EQ(c.ts_ms[i], static_cast<int64_t>((i % 3) * 10));
    EXPECT_EQ(c.file_idx[i], (i % 3) + 1);
  }
  EXPECT_EQ(c.ground_speed.size(), 6u);
}

WindSample wind(double speed, double dir, std::optional<double> h = {},
                std::optional<int64_t> ts = {}, double lat = 0, double lon = 0) {
  WindSample s;
  s.speed_ms = speed;
  s.direction_deg = dir;
  s.height_m = h;
  s.ts_ms = ts;
  s.lat = lat;
  s.lon = lon;
  return s;
}

TEST(WindAccumulator, EmptyIsAbsent) {
  EXPECT_FALSE(WindAccumulator{}.finish().has_value());
}

TEST(WindAccumulator, SingleSampleComesBack) {
  WindAccumulator a;
  a.add(wind(5, 90, 30.0, 1234, 51.5, 7.25));
  const auto s = a.finish();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->speed_ms, 5.0);
  EXPECT_EQ(s->direction_deg, 90.0);
  EXPECT_EQ(s->lat, 51.5);
  EXPECT_EQ(s->lon, 7.25);
  EXPECT_EQ(s->height_m, 30.0);
  EXPECT_EQ(s->ts_ms, 1234);
  EXPECT_FALSE(s->rose);
}

TEST(WindAccumulator, VectorAverageCases) {
  struct Case {
    std::vector<std::pair<double, double>> samples;  // speed, direction
    double speed;
    double direction;
  };
  const Case cases[] = {
      {{{3, 0}, {4, 90}}, 2.5, 53.13010235415598},
      {{{7, 350}, {7, 10}}, 7 * std::cos(10 * 0.017453292519943295), 360.0},
      {{{1, 720}, {1, 0}}, 1.0, 360.0},
      {{{2, -90}}, 2.0, 270.0},
  };
  for (const auto& c : cases) {
    WindAccumulator a;
    for (auto [sp, d] : c.samples) a.add(wind(sp, d));
    const auto s = a.finish();
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->speed_ms, c.speed, 1e-12);
    EXPECT_EQ(s->direction_deg, c.direction) << c.samples.size();
  }
}

TEST(WindAccumulator, OpposingWindsCancel) {
  WindAccumulator a;
  a.add(wind(5, 0));
  a.add(wind(5, 180));
  const auto s = a.finish();
  ASSERT_TRUE(s);
  EXPECT_LT(s->speed_ms, 1e-15);
  EXPECT_GT(s->speed_ms, 0.0);
  EXPECT_EQ(s->direction_deg, 90.0);
}

TEST(WindAccumulator, HeightAndTimeHaveTheirOwnCounts) {
  WindAccumulator a;
  a.add(wind(1, 0, 30.0, 1000, 1, 10));
  a.add(wind(1, 0, {}, 2001, 2, 20));
  a.add(wind(1, 0, {}, {}, 3, 30));
  auto s = a.finish();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->height_m, 30.0);
  EXPECT_EQ(s->lat, 2.0);
  EXPECT_EQ(s->lon, 20.0);
  EXPECT_EQ(s->ts_ms, 1500);
  // finish leaves the accumulator usable.
  a.add(wind(1, 0, {}, 3001));
  EXPECT_EQ(a.finish()->ts_ms, 2000);

  // Anemometers on both sides of the antimeridian average on it.
  WindAccumulator dateline;
  dateline.add(wind(1, 0, {}, {}, 1, 179.5));
  dateline.add(wind(1, 0, {}, {}, 1, -179.75));
  EXPECT_EQ(dateline.finish()->lon, 179.875);

  WindAccumulator untimed;
  untimed.add(wind(1, 0));
  EXPECT_FALSE(untimed.finish()->ts_ms);
  EXPECT_FALSE(untimed.finish()->height_m);
}

TEST(WindRose, JsonFormRoundTrips) {
  WindRose r;
  r.sectors = 4;
  r.speed_bin_edges = {2.0, 5.0};
  r.counts = {{1, 0, 0}, {0, 2, 0}, {0, 0, 0}, {0, 0, 1}};
  r.sector_pct = {25.0, 50.0, 0.0, 25.0};
  r.total = 4;
  const std::string json = r.to_json();
  EXPECT_EQ(json,
            "{\"sectors\":4,\"speed_bin_edges\":[2.0,5.0],\"counts\":[[1,0,0],[0,2,0],[0,0,0],[0,"
            "0,1]],\"sector_pct\":[25.0,50.0,0.0,25.0],\"total\":4}");
  EXPECT_EQ(WindRose::from_json(json), r);
  EXPECT_FALSE(WindRose::from_json("{\"sectors\":4}"));
  EXPECT_FALSE(WindRose::from_json("not json"));
  EXPECT_FALSE(WindRose::from_json(
      "{\"sectors\":-1,\"speed_bin_edges\":[],\"counts\":[],\"sector_pct\":[],\"total\":0}"));
}

TEST(DebugTexts, LayerIdAndKind) {
  EXPECT_EQ(LayerId(42).debug(), "LayerId(42)");
  EXPECT_EQ(LayerId(-3).debug(), "LayerId(-3)");
  EXPECT_EQ(LayerId(7).debug_pretty(), "LayerId(\n    7,\n)");
  const std::pair<LayerKind, std::pair<const char*, const char*>> kinds[] = {
      {LayerKind::Sensor, {"sensor", "Sensor"}},
      {LayerKind::Wind, {"wind", "Wind"}},
      {LayerKind::Boundaries, {"boundaries", "Boundaries"}},
      {LayerKind::Plumes, {"plumes", "Plumes"}},
      {LayerKind::Leaks, {"leaks", "Leaks"}},
  };
  for (const auto& [k, texts] : kinds) {
    EXPECT_EQ(layer_kind_text(k), texts.first);
    EXPECT_EQ(layer_kind_debug(k), texts.second);
    EXPECT_EQ(parse_layer_kind(texts.first), k);
  }
  EXPECT_FALSE(parse_layer_kind("Sensor"));
  EXPECT_TRUE(is_point_layer(LayerKind::Leaks));
  EXPECT_FALSE(is_point_layer(LayerKind::Wind));
}

}  // namespace
}  // namespace qv
