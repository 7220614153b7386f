// The map queries over point layers: counts, thinned render rows and top
// values of a tile's box, grid cells of low-zoom tiles, layers that overlap
// the same ground, the plans of the tile joins, quantiles, time ranges and
// the columnar load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RawDb;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class SensorMapTest : public test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = make("a");
    b_ = make("b");
  }
  LayerId make(std::string_view name) {
    auto id = store_->create_layer(name, LayerKind::Sensor);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : LayerId(-1);
  }
  uint32_t write(LayerId layer, const std::vector<SensorPoint>& pts) {
    std::vector<SinkRow> rows(pts.begin(), pts.end());
    auto w = testing::write_file(*store_, layer, LayerKind::Sensor, rows);
    EXPECT_TRUE(w) << w.error().message();
    return w ? w->file_idx : 0;
  }
  static SensorPoint at(double lat, double lon, std::optional<double> value) {
    SensorPoint p;
    p.lat = lat;
    p.lon = lon;
    p.value = value;
    return p;
  }

  LayerId a_, b_;
};

// Values of render rows, absent as -1.
std::vector<double> render_values(const std::vector<std::pair<uint32_t, SensorPoint>>& rows) {
  std::vector<double> v;
  for (const auto& [f, p] : rows) v.push_back(p.value.value_or(-1));
  return v;
}

TEST_F(SensorMapTest, CountAndThinnedRenderRowsOfOneLayer) {
  // Layer a: ten points along a line inside the box, value = idx, and one
  // outside; layer b: points on the same ground that must never show up.
  std::vector<SensorPoint> pts;
  for (int i = 0; i < 10; ++i) {
    SensorPoint p = at(45.0 + i * 0.001, 7.0, i);
    if (i % 2 == 0) p.altitude = 400 + i;
    p.alt_ttf = 30 + i;
    pts.push_back(p);
  }
  pts.push_back(at(50, 10, 10));
  const uint32_t file_a = write(a_, pts);
  write(b_, {at(45.0, 7.0, 100), at(45.001, 7.0, 101), at(45.002, 7.0, 102)});
  const Bbox box{44.99, 45.01, 6.99, 7.01};

  EXPECT_EQ(*store_->count_in_bbox(a_, box), 10u);
  EXPECT_EQ(*store_->count_in_bbox(b_, box), 3u);
  EXPECT_EQ(*store_->count_in_bbox(a_, Bbox{10, 11, 10, 11}), 0u);

  struct Case {
    uint32_t stride;
    SensorColumn column;
    std::vector<double> values;
  };
  const Case cases[] = {
      {0, SensorColumn::Value, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {1, SensorColumn::Value, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {3, SensorColumn::Value, {0, 3, 6, 9}},
      {4, SensorColumn::Value, {0, 4, 8}},
      {20, SensorColumn::Value, {0}},
      // The chosen column goes into value; a point without it has none.
      {1, SensorColumn::Altitude, {400, -1, 402, -1, 404, -1, 406, -1, 408, -1}},
      {3, SensorColumn::AltTtf, {30, 33, 36, 39}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stride {} column {}", c.stride, sensor_column_name(c.column)));
    auto rows = store_->fetch_in_bbox_render(a_, box, c.stride, c.column);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_THAT(render_values(*rows), UnorderedElementsAreArray(c.values));
    for (const auto& [f, p] : *rows) {
      EXPECT_EQ(f, file_a);
      EXPECT_EQ(p.lon, 7.0);
      EXPECT_FALSE(p.ts_ms || p.altitude || p.alt_ttf || p.extras_json);
    }
  }
  EXPECT_THAT(render_values(*store_->fetch_in_bbox_render(b_, box, 1, SensorColumn::Value)),
              UnorderedElementsAre(100, 101, 102));
}

TEST_F(SensorMapTest, TopValuesHighestFirstWithoutThePointsThatLackOne) {
  std::vector<SensorPoint> pts;
  for (int i = 0; i < 15; ++i) {
    // Ten points with values 3, 6, ..., 30 in a scrambled order; five without.
    pts.push_back(at(45.0 + i * 0.0001, 7.0,
                     i < 10 ? std::optional<double>((i * 7 % 10 + 1) * 3) : std::nullopt));
  }
  write(a_, pts);
  write(b_, {at(45.0, 7.0, 1000)});  // higher, same ground, other layer
  const Bbox box{44.9, 45.1, 6.9, 7.1};
  EXPECT_THAT(render_values(*store_->fetch_top_by_value_in_bbox(a_, box, 256, SensorColumn::Value)),
              ElementsAre(30, 27, 24, 21, 18, 15, 12, 9, 6, 3));
  EXPECT_THAT(render_values(*store_->fetch_top_by_value_in_bbox(a_, box, 3, SensorColumn::Value)),
              ElementsAre(30, 27, 24));
  EXPECT_TRUE(store_->fetch_top_by_value_in_bbox(a_, box, 5, SensorColumn::Altitude)->empty());
}

TEST_F(SensorMapTest, GridCells) {
  write(a_, {
                at(-90, -180, 5),   // cell (0, 0)
                at(45.2, 10.5, 1),  // cell (190, 135) with the next two
                at(45.6, 10.9, 4),  //
                at(45.4, 10.2, std::nullopt),
                at(46.5, 11.5, std::nullopt),  // cell (191, 136): no value at all
            });
  // Layer b overlaps cell (190, 135) with a higher value.
  write(b_, {at(45.5, 10.5, 50)});
  auto cells = store_->sensor_repo().fetch_tile_aggregated(a_, SensorColumn::Value,
                                                           Bbox{-90, 90, -180, 180}, 1.0);
  ASSERT_TRUE(cells) << cells.error().message();
  TileCell origin{5.0, std::nullopt, 0, 0, -180, -90, 1};
  TileCell shared{4.0, std::nullopt, 190, 135, (10.5 + 10.9 + 10.2) / 3, (45.2 + 45.6 + 45.4) / 3,
                  3};
  TileCell empty{std::nullopt, std::nullopt, 191, 136, 11.5, 46.5, 1};
  ASSERT_EQ(cells->size(), 3u);
  for (const TileCell& c : *cells) {
    const TileCell& want = c.cx == 0 ? origin : c.cx == 190 ? shared : empty;
    EXPECT_EQ(c.cx, want.cx);
    EXPECT_EQ(c.cy, want.cy);
    EXPECT_EQ(c.count, want.count);
    EXPECT_EQ(c.value, want.value);
    EXPECT_EQ(c.alt, std::nullopt);
    EXPECT_NEAR(c.mean_lon, want.mean_lon, 1e-12);
    EXPECT_NEAR(c.mean_lat, want.mean_lat, 1e-12);
  }

  // A box that cuts the cell aggregates only its own points.
  auto cut = store_->sensor_repo().fetch_tile_aggregated(a_, SensorColumn::Value,
                                                         Bbox{45.0, 45.5, 10.0, 11.0}, 1.0);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].count, 2u);
  EXPECT_EQ((*cut)[0].value, 1.0);
  EXPECT_EQ((*cut)[0].mean_lat, (45.2 + 45.4) / 2);

  // Smaller cells split it; the grid is the same in every tile.
  auto fine = store_->sensor_repo().fetch_tile_aggregated(a_, SensorColumn::Value,
                                                          Bbox{45, 46, 10, 11}, 0.25);
  ASSERT_TRUE(fine);
  std::vector<std::pair<int64_t, int64_t>> keys;
  for (const TileCell& c : *fine) keys.emplace_back(c.cx, c.cy);
  EXPECT_THAT(keys,
              UnorderedElementsAre(std::pair(762, 540), std::pair(763, 542), std::pair(760, 541)));
}

TEST_F(SensorMapTest, InvalidCellSizesAreRefusedBeforeAnyStatement) {
  write(a_, {at(45, 7, 1)});
  testing::StatementLog log(*store_);
  for (const double cell : {0.0, -1.0, kNaN, kInf, -kInf}) {
    SCOPED_TRACE(cell);
    auto r = store_->sensor_repo().fetch_tile_aggregated(a_, SensorColumn::Value,
                                                         Bbox{44, 46, 6, 8}, cell);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid input: cell_size_deg must be positive");
  }
  EXPECT_TRUE(log.sql().empty());
}

TEST_F(SensorMapTest, BoxQueriesRefuseLayerIdsThatCannotBePacked) {
  const Bbox box{0, 1, 0, 1};
  for (const int64_t bad : {int64_t{2147483648}, int64_t{-1}}) {
    const LayerId id(bad);
    const std::string text =
        fmt::format("invalid input: layer id {} out of range for rowid packing", bad);
    EXPECT_EQ(store_->count_in_bbox(id, box).error().message(), text);
    EXPECT_EQ(store_->fetch_in_bbox_render(id, box, 1, SensorColumn::Value).error().message(),
              text);
    EXPECT_EQ(store_->fetch_top_by_value_in_bbox(id, box, 9, SensorColumn::Value).error().message(),
              text);
    EXPECT_EQ(store_->sensor_repo()
                  .fetch_tile_aggregated(id, SensorColumn::Value, box, 1)
                  .error()
                  .message(),
              text);
  }
  // The last packable layer's ids end at 2^63 - 1.
  const LayerId last(2147483647);
  EXPECT_EQ(*store_->count_in_bbox(last, box), 0u);
}

// The tile queries count a point by its stored coordinates, not by the
// 32-bit box of the spatial index, as the point-store path does.
TEST_F(SensorMapTest, TileQueriesTakeTheStoredCoordinates) {
  // 45.1 is no 32-bit float: its stored box reaches a little past it on
  // both sides.
  write(a_, {at(45.1, 7.0, 1), at(45.2, 7.0, 2)});
  struct Case {
    const char* name;
    Bbox box;
    uint64_t count;
  };
  const Case cases[] = {
      {"south edge 1e-6 past 45.1", {45.100001, 45.3, 6.9, 7.1}, 1},
      {"north edge 1e-6 short of 45.1", {45.0, 45.099999, 6.9, 7.1}, 0},
      {"edge on 45.1", {45.1, 45.3, 6.9, 7.1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*store_->count_in_bbox(a_, c.box), c.count);
    EXPECT_EQ(store_->fetch_in_bbox_render(a_, c.box, 1, SensorColumn::Value)->size(), c.count);
    EXPECT_EQ(store_->fetch_top_by_value_in_bbox(a_, c.box, 256, SensorColumn::Value)->size(),
              c.count);
    const auto cells =
        store_->sensor_repo().fetch_tile_aggregated(a_, SensorColumn::Value, c.box, 0.01);
    ASSERT_TRUE(cells);
    uint64_t in_cells = 0;
    for (const TileCell& cell : *cells) in_cells += cell.count;
    EXPECT_EQ(in_cells, c.count);
  }
}

TEST_F(SensorMapTest, TileJoinsStayOnTheCoveringIndex) {
  write(a_, {at(45, 7, 1), at(45.001, 7.001, 2)});
  testing::StatementLog log(*store_);
  const Bbox box{44, 46, 6, 8};
  ASSERT_TRUE(store_->fetch_in_bbox_render(a_, box, 1, SensorColumn::Value));
  ASSERT_TRUE(store_->fetch_in_bbox_render(a_, box, 7, SensorColumn::AltTtf));
  ASSERT_TRUE(store_->fetch_top_by_value_in_bbox(a_, box, 256, SensorColumn::Altitude));
  ASSERT_TRUE(store_->sensor_repo().fetch_tile_aggregated(a_, SensorColumn::Value, box, 0.01));
  ASSERT_TRUE(store_->count_in_bbox(a_, box));
  ASSERT_EQ(log.sql().size(), 5u);

  RawDb db(db_file());
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(log.sql()[i]);
    const auto plan = testing::query_plan(db, log.sql()[i]);
    // The spatial index drives the join with its box constraints; each hit
    // is resolved (and its exact position tested) inside the covering
    // index, never in the wide rows.
    ASSERT_GE(plan.size(), 2u);
    EXPECT_THAT(plan[0], ContainsRegex("SCAN r VIRTUAL TABLE INDEX 2:([A-Z][0-9]){4}$"));
    EXPECT_THAT(plan[1],
                HasSubstr("SEARCH p USING COVERING INDEX idx_sensor_agg (layer_id=? AND idx=?"));
  }
}

TEST_F(SensorMapTest, ValueQuantiles) {
  write(a_, {at(45, 7, 4), at(45, 7, 2), at(45, 7, std::nullopt), at(45, 7, 1), at(45, 7, 3)});
  write(b_, {at(45, 7, 7)});
  SensorRepo& repo = store_->sensor_repo();
  using Q = std::vector<std::optional<double>>;
  EXPECT_EQ(*repo.value_quantiles(a_, SensorColumn::Value, {0.5, 0.25, 0, -1, 1, 2, kNaN}),
            (Q{3, 2, 1, 1, 4, 4, 1}));
  EXPECT_EQ(*repo.value_quantiles(a_, SensorColumn::Value, {}), Q{});
  EXPECT_EQ(*repo.value_quantiles(b_, SensorColumn::Value, {0, 0.3, 1}), (Q{7, 7, 7}));
  // Only NULL in the column: nothing to rank.
  EXPECT_EQ(*repo.value_quantiles(a_, SensorColumn::Altitude, {0.1, 0.9}),
            (Q{std::nullopt, std::nullopt}));
  // Infinite values are left out like NULL.
  RawDb db(db_file());
  db.exec(fmt::format("UPDATE sensor_point SET alt_ttf = 9e999 WHERE layer_id = {}", a_.value));
  db.exec(fmt::format("UPDATE sensor_point SET alt_ttf = -9e999 WHERE layer_id = {} AND idx = 0",
                      a_.value));
  EXPECT_EQ(*repo.value_quantiles(a_, SensorColumn::AltTtf, {0.5}), Q{std::nullopt});
  db.exec(fmt::format("UPDATE sensor_point SET alt_ttf = 12 WHERE layer_id = {} AND idx = 1",
                      a_.value));
  EXPECT_EQ(*repo.value_quantiles(a_, SensorColumn::AltTtf, {0, 1}), (Q{12, 12}));
}

TEST_F(SensorMapTest, TimeRange) {
  EXPECT_EQ(*store_->sensor_ts_range_ms(a_), std::nullopt);
  SensorPoint p = at(45, 7, 1);
  write(a_, {p});
  EXPECT_EQ(*store_->sensor_ts_range_ms(a_), std::nullopt);
  p.ts_ms = -5;
  SensorPoint q = p;
  q.ts_ms = 1700000000000;
  write(a_, {q, p, at(45, 7, 2)});
  write(b_, {q});
  using Range = std::pair<int64_t, int64_t>;
  EXPECT_EQ(*store_->sensor_ts_range_ms(a_), Range(-5, 1700000000000));
  EXPECT_EQ(*store_->sensor_ts_range_ms(b_), Range(1700000000000, 1700000000000));
}

TEST_F(SensorMapTest, ColumnsFollowIdxAndNarrowTheFloats) {
  const auto empty = store_->fetch_all_columns(a_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->file_idx.empty() && empty->ts_ms.empty() && empty->ground_speed.empty());

  const uint32_t file = write(a_, {at(45, 7, 1)});
  // Rows written out of idx order, one with a value beyond 32-bit floats
  // and one with extras that no reader of this query would accept.
  RawDb db(db_file());
  db.exec(fmt::format(
      "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, value, pitch, "
      "extras_json) VALUES ({0}, 9, {1}, 46.5, 8.5, 77, 1e300, 2.5, 'not a blob'), "
      "({0}, 4, {1}, 45.5, 7.5, NULL, NULL, NULL, NULL)",
      a_.value, file));
  auto cols = store_->fetch_all_columns(a_);
  ASSERT_TRUE(cols) << cols.error().message();
  EXPECT_THAT(cols->lat, ElementsAre(45, 45.5, 46.5));
  EXPECT_THAT(cols->lon, ElementsAre(7, 7.5, 8.5));
  EXPECT_THAT(cols->file_idx, ElementsAre(file, file, file));
  EXPECT_EQ(cols->value[0], 1.0f);
  EXPECT_TRUE(std::isnan(cols->value[1]));
  EXPECT_EQ(cols->value[2], std::numeric_limits<float>::infinity());
  EXPECT_THAT(cols->ts_ms, ElementsAre(kMissingTs, kMissingTs, 77));
  EXPECT_EQ(cols->pitch[2], 2.5f);
  for (const auto* c :
       {&cols->altitude, &cols->alt_ttf, &cols->roll, &cols->heading, &cols->ground_speed}) {
    ASSERT_EQ(c->size(), 3u);
    for (const float v : *c) EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_TRUE(store_->fetch_all_columns(b_)->empty());
}

TEST_F(SensorMapTest, ColumnsRefuseAValueOfAnotherTypeNamingTheFirstColumn) {
  // Column affinity keeps text that does not read as a number as text.
  struct Case {
    const char* set;
    const char* error;
  };
  const Case cases[] = {
      {"lat = 'x'", "invalid column type Text at index 0, name lat"},
      {"lon = x'00'", "invalid column type Blob at index 1, name lon"},
      {"file_idx = 1.5", "invalid column type Real at index 2, name file_idx"},
      {"value = 'x', ts_ms = 'y'", "invalid column type Text at index 3, name value"},
      {"ts_ms = 2.5, pitch = 'y'", "invalid column type Real at index 6, name ts_ms"},
      {"ground_speed = 'x'", "invalid column type Text at index 10, name ground_speed"},
  };
  write(a_, {at(45, 7, 1), at(45, 7, 2)});
  RawDb db(db_file());
  const std::string last = fmt::format(
      "WHERE layer_id = {0} AND idx = (SELECT MAX(idx) FROM sensor_point WHERE layer_id = {0})",
      a_.value);
  for (const Case& c : cases) {
    db.exec(fmt::format("UPDATE sensor_point SET {} {}", c.set, last));
    const auto cols = store_->fetch_all_columns(a_);
    ASSERT_FALSE(cols) << c.set;
    EXPECT_EQ(cols.error().message(), std::string("storage error: ") + c.error) << c.set;
    // The row as the first one, which is read without a fault.
    db.exec(fmt::format(
        "UPDATE sensor_point SET (lat, lon, file_idx, value, ts_ms, pitch, ground_speed) = "
        "(SELECT lat, lon, file_idx, value, ts_ms, pitch, ground_speed FROM sensor_point WHERE "
        "layer_id = {0} ORDER BY idx LIMIT 1) {1}",
        a_.value, last));
    EXPECT_EQ(store_->fetch_all_columns(a_)->size(), 2u);
  }
}

}  // namespace
}  // namespace qv::storage
