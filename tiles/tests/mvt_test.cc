// Sensor tiles read back with protozero's own reader: layer, version,
// extent, key order, value types, feature order, edge placement, cell order
// and the empty tile; the column builder's thinning, top readings, cells
// and zoom arithmetic; tile ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <protozero/pbf_reader.hpp>
#include <random>
#include <variant>

#include "tiles/mvt_encode.h"
#include "tiles/sensor_tile.h"
#include "tiles/tile_math.h"

namespace qv::tiles {
namespace {

using Value = std::variant<uint64_t, double>;

// One decoded point in tile units. An attribute the encoder left out has no entry in props, so get
// returns null for it; a test that dereferences the result relies on the key being present.
struct Feature {
  int32_t x = 0;
  int32_t y = 0;
  std::vector<std::pair<std::string, Value>> props;  // in tag order
  const Value* get(std::string_view k) const {
    for (const auto& [key, v] : props) {
      if (key == k) return &v;
    }
    return nullptr;
  }
};

struct Decoded {
  int layers = 0;
  std::string name;
  uint32_t version = 0;
  uint32_t extent = 0;
  std::vector<std::string> keys;
  std::vector<Feature> features;
};

// Undoes protobuf's zigzag coding, where the lowest bit carries the sign: 4096 gives 2048, 1 gives
// -1 and 2 gives 1. The unsigned negation yields all ones for odd input and zero for even.
int32_t unzig(uint32_t v) {
  return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1));
}

// Reads a tile in two passes per layer: the first collects keys, values and undecoded features,
// the second turns each feature's indexes into names and values. Protobuf fields may come in any
// order, so a feature can precede the keys it refers to.
Decoded decode(const std::string& bytes) {
  Decoded d;
  protozero::pbf_reader tile(bytes);
  while (tile.next(3)) {
    ++d.layers;
    protozero::pbf_reader layer = tile.get_message();
    std::vector<Value> values;
    std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> raw;
    while (layer.next()) {
      switch (layer.tag()) {
        case 1:
          d.name = layer.get_string();
          break;
        case 15:
          d.version = layer.get_uint32();
          break;
        case 5:
          d.extent = layer.get_uint32();
          break;
        case 3:
          d.keys.push_back(layer.get_string());
          break;
        case 4: {
          protozero::pbf_reader v = layer.get_message();
          while (v.next()) {
            // Field 5 is an unsigned integer and field 3 a double, the two types in Value. Another
            // type fails the test and adds no entry, so later value indexes in that layer would be
            // off by one.
            if (v.tag() == 5) {
              values.emplace_back(v.get_uint64());
            } else if (v.tag() == 3) {
              values.emplace_back(v.get_double());
            } else {
              ADD_FAILURE() << "unexpected value type " << v.tag();
              v.skip();
            }
          }
          break;
        }
        case 2: {
          protozero::pbf_reader f = layer.get_message();
          std::vector<uint32_t> tags, geom;
          while (f.next()) {
            if (f.tag() == 2) {
              for (uint32_t t : f.get_packed_uint32()) tags.push_back(t);
            } else if (f.tag() == 4) {
              for (uint32_t g : f.get_packed_uint32()) geom.push_back(g);
            } else if (f.tag() == 3) {
              EXPECT_EQ(f.get_enum(), 1);  // Point
            } else {
              // A feature id, field 1 in the vector tile format, would land here too, so the tests
              // also hold that features carry no id.
              ADD_FAILURE() << "unexpected feature field " << f.tag();
              f.skip();
            }
          }
          raw.emplace_back(tags, geom);
          break;
        }
        default:
          layer.skip();
      }
    }
    for (const auto& [tags, geom] : raw) {
      Feature f;
      // Expectations, not assertions, because the fatal gtest macros work only in functions
      // returning void.
      EXPECT_EQ(geom.size(), 3u);
      // Command 1 (MoveTo) with a count of one packs to 1 | (1 << 3) = 9. The two numbers after it
      // are offsets from the origin, so for a single point they are its position.
      EXPECT_EQ(geom[0], 9u);  // one MoveTo
      f.x = unzig(geom[1]);
      f.y = unzig(geom[2]);
      // Tags alternate key index and value index. The at() calls throw on an index outside the
      // tables, which fails the test instead of reading past the end.
      for (size_t i = 0; i + 1 < tags.size(); i += 2) {
        f.props.emplace_back(d.keys.at(tags[i]), values.at(tags[i + 1]));
      }
      d.features.push_back(std::move(f));
    }
  }
  return d;
}

std::vector<std::string> prop_keys(const Feature& f) {
  std::vector<std::string> out;
  for (const auto& p : f.props) out.push_back(p.first);
  return out;
}

// Tile 14/8190/5447's corners.
constexpr TileAddress kTile{14, 8190, 5447};

RenderRow at(double lat, double lon, std::optional<double> v, std::optional<double> alt,
             uint32_t idx) {
  return RenderRow{lat, lon, v, alt, idx};
}

TEST(MvtEncode, RawTileLayoutPropertiesAndOrder) {
  const Bbox b = tile_bounds(kTile.z, kTile.x, kTile.y);
  const double mid_lat = (b.min_lat + b.max_lat) / 2;
  const double mid_lon = (b.min_lon + b.max_lon) / 2;
  const std::vector<RenderRow> rows = {
      at(mid_lat, mid_lon, 5.0, 100.0, 3),
      at(mid_lat, b.min_lon, std::nullopt, std::nullopt, 1),  // western edge
      at(mid_lat, mid_lon, 7.5, NAN, 3),                      // non-finite altitude
      at(mid_lat, b.max_lon + 1, 1.0, 1.0, 9),                // far outside: dropped
      at(NAN, mid_lon, 1.0, 1.0, 9),                          // not finite: dropped
  };
  // The file indexes 3, 1, 3 must come back in that order: raw rows keep their input order and are
  // not sorted or grouped by file.
  auto enc = encode_sensor_tile_indexed(kTile, rows);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->feature_count, 3u);
  const Decoded d = decode(enc->bytes);
  EXPECT_EQ(d.layers, 1);
  EXPECT_EQ(d.name, "sensor");
  EXPECT_EQ(d.version, 2u);
  EXPECT_EQ(d.extent, 4096u);
  EXPECT_EQ(d.keys, (std::vector<std::string>{"file_idx", "value", "alt"}));
  ASSERT_EQ(d.features.size(), 3u);
  EXPECT_EQ(prop_keys(d.features[0]), (std::vector<std::string>{"file_idx", "value", "alt"}));
  EXPECT_EQ(std::get<uint64_t>(*d.features[0].get("file_idx")), 3u);
  EXPECT_EQ(std::get<double>(*d.features[0].get("value")), 5.0);
  EXPECT_EQ(std::get<double>(*d.features[0].get("alt")), 100.0);
  // Half of 4096. Just x is compared, since longitude is linear across a tile while Web Mercator
  // latitude is not, so the middle latitude need not fall on 2048.
  EXPECT_EQ(d.features[0].x, 2048);
  EXPECT_EQ(prop_keys(d.features[1]), (std::vector<std::string>{"file_idx"}));
  EXPECT_EQ(d.features[1].x, 0);
  // A NaN altitude drops that one attribute; the feature and its reading stay.
  EXPECT_EQ(prop_keys(d.features[2]), (std::vector<std::string>{"file_idx", "value"}));
  EXPECT_EQ(std::get<double>(*d.features[2].get("value")), 7.5);
}

TEST(MvtEncode, EdgePlacementWithinHalfAUnit) {
  const Bbox b = tile_bounds(kTile.z, kTile.x, kTile.y);
  // The width of one tile unit in degrees. A point 0.4 units outside rounds onto the edge and is
  // kept; at 0.6 units it rounds to -1 or 4097 and is dropped.
  const double unit = (b.max_lon - b.min_lon) / 4096;
  const double lat = (b.min_lat + b.max_lat) / 2;
  const std::vector<RenderRow> rows = {
      at(lat, b.min_lon - 0.4 * unit, 1.0, {}, 0),  // clamped onto x = 0
      at(lat, b.max_lon + 0.4 * unit, 2.0, {}, 0),  // clamped onto x = 4096
      at(lat, b.min_lon - 0.6 * unit, 3.0, {}, 0),  // dropped
      at(lat, b.max_lon + 0.6 * unit, 4.0, {}, 0),  // dropped
  };
  auto enc = encode_sensor_tile_indexed(kTile, rows);
  ASSERT_TRUE(enc);
  const Decoded d = decode(enc->bytes);
  ASSERT_EQ(d.features.size(), 2u);
  EXPECT_EQ(enc->feature_count, 2u);
  EXPECT_EQ(d.features[0].x, 0);
  EXPECT_EQ(d.features[1].x, 4096);
}

TEST(MvtEncode, EmptyTileHoldsTheEmptyLayer) {
  // Both encoders must return a named, versioned layer for no input, so an empty tile is not an
  // empty string.
  for (bool aggregated : {false, true}) {
    auto enc = aggregated ? encode_sensor_tile_aggregated(kTile, {})
                          : encode_sensor_tile_indexed(kTile, {});
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->feature_count, 0u);
    const Decoded d = decode(enc->bytes);
    EXPECT_EQ(d.layers, 1);
    EXPECT_EQ(d.name, "sensor");
    EXPECT_EQ(d.version, 2u);
    EXPECT_TRUE(d.features.empty());
  }
}

TEST(MvtEncode, CellsSortedByColumnThenRow) {
  const Bbox b = tile_bounds(kTile.z, kTile.x, kTile.y);
  // Puts the cell's mean position at 0.1 + 0.1 × index of the tile's width and height: cx = 2 lies
  // at 0.3, and cx = -5 at -0.4, outside the tile.
  auto cell = [&](int64_t cx, int64_t cy, uint64_t count, std::optional<double> v,
                  std::optional<double> alt) {
    TileCell c;
    c.cx = cx;
    c.cy = cy;
    c.count = count;
    c.value = v;
    c.alt = alt;
    c.mean_lat = b.min_lat + (b.max_lat - b.min_lat) * (0.1 + 0.1 * static_cast<double>(cy));
    c.mean_lon = b.min_lon + (b.max_lon - b.min_lon) * (0.1 + 0.1 * static_cast<double>(cx));
    return c;
  };
  // Given as (2,1), (1,3), (1,2) and expected back as (1,2), (1,3), (2,1). The counts 2, 1 and 4
  // tell the cells apart, since a tile does not carry cx and cy.
  const std::vector<TileCell> cells = {cell(2, 1, 4, 9.0, 50.0), cell(1, 3, 1, std::nullopt, {}),
                                       cell(1, 2, 2, 3.0, NAN), cell(-5, 5, 7, 1.0, 1.0)};
  auto enc = encode_sensor_tile_aggregated(kTile, cells);
  ASSERT_TRUE(enc);
  const Decoded d = decode(enc->bytes);
  ASSERT_EQ(d.features.size(), 3u);  // cx = -5 lies west of the tile
  EXPECT_EQ(std::get<uint64_t>(*d.features[0].get("count")), 2u);
  EXPECT_EQ(prop_keys(d.features[0]), (std::vector<std::string>{"count", "value"}));
  EXPECT_EQ(std::get<uint64_t>(*d.features[1].get("count")), 1u);
  EXPECT_EQ(prop_keys(d.features[1]), (std::vector<std::string>{"count"}));
  EXPECT_EQ(prop_keys(d.features[2]), (std::vector<std::string>{"count", "value", "alt"}));
}

TEST(TileMath, BoundsRangesAndGrid) {
  EXPECT_TRUE(tile_in_grid(0, 0, 0));
  EXPECT_FALSE(tile_in_grid(0, 1, 0));
  // Zoom 24 is the deepest level accepted, and at zoom z the column runs from 0 to 2^z − 1.
  EXPECT_FALSE(tile_in_grid(25, 0, 0));
  EXPECT_TRUE(tile_in_grid(24, (1u << 24) - 1, 0));
  const Bbox world = tile_bounds(0, 0, 0);
  EXPECT_EQ(world.min_lon, -180);
  EXPECT_EQ(world.max_lon, 180);
  EXPECT_NEAR(world.max_lat, 85.0511287798, 1e-9);

  // The order is minimum and maximum latitude, then minimum and maximum longitude. A box without
  // area still covers exactly one tile.
  const Bbox point{45.5, 45.5, 7.25, 7.25};
  const TileRange one = bbox_to_tile_range(point, 12);
  EXPECT_EQ(one.x_min, one.x_max);
  EXPECT_EQ(one.y_min, one.y_max);
  // Latitudes beyond the Mercator limit and longitudes beyond 180 are clamped to the outermost
  // tiles, 0 to 7 at zoom 3.
  const TileRange all = bbox_to_tile_range(Bbox{-89.9, 89.9, -200, 200}, 3);
  EXPECT_EQ(all, (TileRange{0, 0, 7, 7}));
  // NaN has to be caught before the conversion to an integer, which is undefined for it; the
  // result is tile 0, 0.
  const TileRange nan = bbox_to_tile_range(Bbox{NAN, NAN, NAN, NAN}, 5);
  EXPECT_EQ(nan, (TileRange{0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// The column builder.

SensorColumns grid_columns(const Bbox& b, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> lat(b.min_lat, b.max_lat);
  std::uniform_real_distribution<double> lon(b.min_lon, b.max_lon);
  // With 51 possible readings, roughly 670 of 40,000 points share the highest, 50, more than the
  // 256 top places.
  std::uniform_int_distribution<int> v(0, 50);  // many ties
  SensorColumns c;
  for (size_t i = 0; i < n; ++i) {
    SensorPoint p;
    p.lat = lat(rng);
    p.lon = lon(rng);
    // Every seventh point, starting with the first, has no reading, so the selection of top
    // readings has to skip absent values.
    if (i % 7 != 0) p.value = v(rng);
    p.altitude = 100.0 + static_cast<double>(i % 13);
    c.push_point(static_cast<uint32_t>(i % 4), p);
  }
  return c;
}

TEST(SensorTile, ThinningStartsAt40000WithTheTopReadings) {
  const Bbox b = tile_bounds(kTile.z, kTile.x, kTile.y);
  for (size_t n : {size_t{39999}, size_t{40000}}) {
    const SensorColumns c = grid_columns(b, n, 7);
    const auto rows = raw_rows_from_columns(c, TileAttr::Value, b);
    if (n < 40000) {
      ASSERT_EQ(rows.size(), n);
      continue;
    }
    // At 40,000 points the stride is 40000 / 40000 + 1 = 2, which keeps 20,000 rows; one point
    // fewer keeps them all. The sampled rows come first in column order, then the top readings
    // from highest to lowest.
    ASSERT_EQ(rows.size(), 20000u + 256u);  // stride 2 plus the top 256
    for (size_t k = 0; k < 20000; ++k) EXPECT_EQ(rows[k].lat, c.lat[2 * k]);
    for (size_t k = 20000; k + 1 < rows.size(); ++k) {
      ASSERT_TRUE(rows[k].value);
      EXPECT_GE(*rows[k].value, *rows[k + 1].value);
    }
    EXPECT_EQ(*rows[20000].value, 50.0);
  }
}

TEST(SensorTile, CellsPerZoomAndCellMaximum) {
  TilesConfig cfg;
  cfg.zoom_cutoff = 14;
  cfg.grid_cell_size_deg = 0.001;
  EXPECT_TRUE(tile_is_aggregated(cfg, 13));
  EXPECT_FALSE(tile_is_aggregated(cfg, 14));
  // One level below the cutoff doubles the cell: 0.001 × 2 = 0.002. Fourteen levels below give
  // 0.001 × 16384 = 16.384. The tiny size further down would give 2e-9 and is raised to the floor.
  EXPECT_DOUBLE_EQ(aggregation_cell_size(cfg, 13), 0.002);
  EXPECT_DOUBLE_EQ(aggregation_cell_size(cfg, 0), 16.384);
  cfg.grid_cell_size_deg = 1e-9;
  EXPECT_EQ(aggregation_cell_size(cfg, 13), 1e-6);

  // Three points in one cell: the first highest reading gives the altitude;
  // a fourth without a reading only counts.
  SensorColumns c;
  auto add = [&](double lat, double lon, std::optional<double> v, std::optional<double> alt) {
    SensorPoint p;
    p.lat = lat;
    p.lon = lon;
    p.value = v;
    p.altitude = alt;
    c.push_point(0, p);
  };
  add(45.0001, 7.0001, 2.0, 10.0);
  add(45.0002, 7.0002, 5.0, 20.0);
  add(45.0003, 7.0003, 5.0, 30.0);
  add(45.0004, 7.0004, std::nullopt, 40.0);
  add(45.5, 7.5, std::nullopt, std::nullopt);
  const auto cells = cells_from_columns(c, TileAttr::Value, Bbox{44, 46, 6, 8}, 0.1);
  ASSERT_EQ(cells.size(), 2u);
  // The order of the gathered cells is not fixed here, since sorting is left to the encoder, so
  // the count picks out the cell with four points.
  const TileCell& a = cells[0].count == 4 ? cells[0] : cells[1];
  const TileCell& e = cells[0].count == 4 ? cells[1] : cells[0];
  EXPECT_EQ(a.value, 5.0);
  // The second reading of 5.0 does not replace the first, so the altitude is 20 and not 30.
  EXPECT_EQ(a.alt, 20.0);
  // The mean divides by four: the point without a reading still pulls the position.
  EXPECT_DOUBLE_EQ(a.mean_lat, (45.0001 + 45.0002 + 45.0003 + 45.0004) / 4);
  EXPECT_EQ(e.count, 1u);
  EXPECT_EQ(e.value, std::nullopt);
  const auto alts = cells_from_columns(c, TileAttr::Altitude, Bbox{44, 46, 6, 8}, 0.1);
  const TileCell& aa = alts[0].count == 4 ? alts[0] : alts[1];
  // With altitude as the attribute, the point that lacks a reading supplies the maximum, 40.
  EXPECT_EQ(aa.value, 40.0);
}

TEST(SensorTile, PointOnTheSharedEdgeIsInBothTiles) {
  const Bbox west = tile_bounds(kTile.z, kTile.x, kTile.y);
  SensorColumns c;
  SensorPoint p;
  p.lat = (west.min_lat + west.max_lat) / 2;
  // This longitude is the maximum of one tile and the minimum of the next. Both bounds are
  // inclusive, so the neighbours draw the point without a gap, and feature counts added over tiles
  // can count it twice.
  p.lon = west.max_lon;
  p.value = 1;
  c.push_point(0, p);
  TilesConfig cfg;
  // The cutoff equals the tile's zoom, so the tile is raw.
  cfg.zoom_cutoff = 14;
  cfg.grid_cell_size_deg = 0.001;
  for (uint32_t x : {kTile.x, kTile.x + 1}) {
    auto t = build_sensor_tile_from_columns(c, TileAttr::Value, {kTile.z, x, kTile.y}, cfg);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->feature_count, 1u) << x;
    EXPECT_EQ(t->mode, "raw");
  }
}

}  // namespace
}  // namespace qv::tiles
