// The bulk row writer: rows of every kind with their spatial-index rows,
// the columnar copy of point rows, refusals of the wrong row, and one file
// as one transaction.
#include "storage/ingest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/extras_codec.h"
#include "storage/tests/store_checks.h"
#include "storage/wind.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

using ::testing::HasSubstr;
using testing::RawDb;
using Rows = std::vector<std::vector<std::string>>;

// Checks how `IngestSink` stores rows and what it leaves behind when a row is refused. Most tests
// go through `testing::write_file`, which returns the file's index, its first row index and the
// finished result, and then compare the tables by raw SQL. The tests of refusals drive the sink by
// hand: take the store's lock, begin a transaction, insert the file record, create the sink, push
// rows, and commit or drop the transaction. That order matters, as rows refer to the file record
// by a foreign key and the transaction must end while the lock is still held.
class IngestTest : public test_support::StoreTest {
 protected:
  void expect_consistent() {
    const auto problems = testing::store_problems(db_file());
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
  }
  // Extras of each row of the layer, in idx order, through the codec.
  std::vector<std::optional<std::string>> stored_extras(LayerId layer) {
    // The optional keeps a NULL column apart from extras that are an empty string.
    std::vector<std::optional<std::string>> out;
    // Uses the store's own connection, so the guard has to outlive the statement; it is declared
    // first and is therefore destroyed last.
    auto g = store_->lock();
    auto st = g->conn().prepare(
        "SELECT extras_json FROM sensor_point WHERE layer_id = ? ORDER "
        "BY idx");
    EXPECT_TRUE(st->bind_all(layer));
    while (*st->step()) out.push_back(*read_extras_column(*st, 0));
    return out;
  }
};

// Three rows span the range of a sensor point: nearly all fields set, only a position, and extras
// that are present but empty. The same rows are checked in the table, in the spatial index and in
// the columns returned for use in memory, each with its own way of marking a missing value.
TEST_F(IngestTest, SensorRowsWithExtrasIndexAndColumns) {
  const LayerId layer = make("survey", LayerKind::Sensor);
  SensorPoint full = testing::sample_point(0);
  full.alt_ttf = 30;
  full.pitch = 1;
  full.roll = -2;
  full.heading = 359.5;
  full.ground_speed = 4.25;
  full.extras_json = R"({"temp":21.5})";
  SensorPoint bare;  // only a position
  bare.lat = 45.5;
  bare.lon = 7.25;
  SensorPoint empty_extras = testing::sample_point(2);
  // Present but empty, which must not turn into NULL on the way in or out.
  empty_extras.extras_json = "";
  const SinkRow rows[] = {full, bare, empty_extras};

  auto w = testing::write_file(*store_, layer, LayerKind::Sensor, rows);
  ASSERT_TRUE(w) << w.error().message();
  // In a new layer files count from 1 but rows from 0.
  EXPECT_EQ(w->file_idx, 1u);
  EXPECT_EQ(w->first_idx, 0u);
  EXPECT_EQ(w->finished.count, 3u);

  RawDb db(db_file());
  // `typeof` shows how the extras are held without decoding them: a blob even for the empty
  // string, and null only where there were none.
  EXPECT_EQ(db.rows(fmt::format("SELECT idx, file_idx, lat, lon, ts_ms, altitude, alt_ttf, pitch, "
                                "roll, heading, ground_speed, value, typeof(extras_json) FROM "
                                "sensor_point WHERE layer_id = {} ORDER BY idx",
                                layer.value)),
            (Rows{{"0", "1", "45.0", "7.0", "1700000000000", "100.0", "30.0", "1.0", "-2.0",
                   "359.5", "4.25", "0.0", "blob"},
                  {"1", "1", "45.5", "7.25", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
                   "NULL", "null"},
                  {"2", "1", "45.0002", "7.0004", "1700000002000", "102.0", "NULL", "NULL", "NULL",
                   "NULL", "NULL", "20.0", "blob"}}));
  EXPECT_EQ(stored_extras(layer),
            (std::vector<std::optional<std::string>>{R"({"temp":21.5})", std::nullopt, ""}));
  // One point box per row under the packed id; exact floats give a zero-size box.
  EXPECT_EQ(db.rows(fmt::format("SELECT id, min_lat, max_lat, min_lon, max_lon FROM sensor_rtree "
                                "WHERE id = {}",
                                pack_rowid(layer, 1))),
            (Rows{{std::to_string(pack_rowid(layer, 1)), "45.5", "45.5", "7.25", "7.25"}}));
  // The count belongs to the file record, so it can only be right once the rows are in.
  EXPECT_EQ(
      db.text(fmt::format("SELECT row_count FROM source_file WHERE layer_id = {}", layer.value)),
      "3");
  expect_consistent();

  // Stops here if there are no columns, as the next line dereferences them.
  ASSERT_TRUE(w->finished.columns);
  const SensorColumns& c = *w->finished.columns;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c.lat[1], 45.5);
  EXPECT_EQ(c.file_idx, (std::vector<uint32_t>{1, 1, 1}));
  // Compared as a float; 359.5 is exact in that type.
  EXPECT_EQ(c.heading[0], 359.5f);
  // In the columns a missing number is a NaN, while a missing time needs the reserved value
  // `kMissingTs`, because an integer has no NaN.
  EXPECT_TRUE(std::isnan(c.value[1]));
  EXPECT_EQ(c.ts_ms[1], kMissingTs);
  EXPECT_EQ(c.ts_ms[2], 1700000002000);
}

// Row indices run on through the layer and do not restart with each file: after rows 0..99 the
// second file takes 100..104.
TEST_F(IngestTest, ASecondFileContinuesTheLayersIndices) {
  const LayerId layer = make("survey", LayerKind::Sensor);
  const auto first = testing::sensor_rows(100);
  ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Sensor, first));
  const auto second = testing::sensor_rows(5, 100);
  auto w = testing::write_file(*store_, layer, LayerKind::Sensor, second);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->file_idx, 2u);
  EXPECT_EQ(w->first_idx, 100u);
  RawDb db(db_file());
  // With no upper bound on the id, the maximum would also show an entry written past row 104.
  EXPECT_EQ(
      db.rows(fmt::format("SELECT MIN(id), MAX(id) FROM sensor_rtree WHERE id >= {}",
                          pack_rowid(layer, 100))),
      (Rows{{std::to_string(pack_rowid(layer, 100)), std::to_string(pack_rowid(layer, 104))}}));
  EXPECT_EQ(db.scalar(fmt::format("SELECT COUNT(*) FROM sensor_point WHERE layer_id = {} AND "
                                  "file_idx = 2 AND idx >= 100",
                                  layer.value)),
            5);
  // The columns hold the new file's rows only; if they held the whole layer, the first entry would
  // be 1.
  EXPECT_EQ(w->finished.columns->file_idx.front(), 2u);
  expect_consistent();
}

// Runs each layer kind through an empty file and a file of two rows, and checks that the rows
// reach that kind's own data and index tables. Columns come back for the two point kinds and for
// no other.
TEST_F(IngestTest, EveryKindWritesItsTablesAndFinishesWithOrWithoutColumns) {
  WindRose rose;
  rose.sectors = 2;
  rose.speed_bin_edges = {2.5};
  rose.counts = {{1, 2}, {3, 4}};
  // The NaN is deliberate: JSON has no such number, and the stored text is checked for it at the
  // end.
  rose.sector_pct = {30, std::numeric_limits<double>::quiet_NaN()};
  rose.total = 10;
  WindSample wind;
  wind.lat = 45.1;
  wind.lon = 7.1;
  wind.speed_ms = 3.5;
  wind.direction_deg = 270;
  wind.rose = rose;
  WindSample plain_wind = wind;
  plain_wind.rose.reset();
  BoundaryFeature boundary{"Site", {1, 3, 0, 0, 0}, 45.0, 45.25, 7.0, 7.5};
  // The last five numbers are set so that the NULLs read back below prove the sink left them out,
  // and not merely that there were none.
  PlumeFeature plume{"P", {1, 3}, 45.0, 45.5, 7.0, 7.75, 12.0, 13.0, 1.0, 30.0, 5.0};

  struct Case {
    LayerKind kind;
    SinkRow row;
    const char* data_table;
    const char* index_table;
    const char* box;  // min_lat, max_lat, min_lon, max_lon of the index row
    bool columns;
  };
  const Case cases[] = {
      {LayerKind::Sensor, testing::sample_point(0), "sensor_point", "sensor_rtree",
       "45.0 45.0 7.0 7.0", true},
      {LayerKind::Leaks, testing::sample_point(0), "sensor_point", "sensor_rtree",
       "45.0 45.0 7.0 7.0", true},
      {LayerKind::Wind, wind, "wind_sample", "wind_rtree", "", false},
      {LayerKind::Boundaries, boundary, "boundary_feature", "boundary_rtree", "45.0 45.25 7.0 7.5",
       false},
      {LayerKind::Plumes, plume, "plume", "plume_rtree", "45.0 45.5 7.0 7.75", false},
  };
  RawDb db(db_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(layer_kind_text(c.kind));
    // The layer is new for each kind, so the file and row numbers expected below are the same in
    // all cases.
    const LayerId layer = make(layer_kind_text(c.kind), c.kind);
    // An empty file first: count 0, empty columns for point layers only.
    auto none = testing::write_file(*store_, layer, c.kind, {});
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->finished.count, 0u);
    EXPECT_EQ(none->finished.columns.has_value(), c.columns);
    if (c.columns) {
      EXPECT_TRUE(none->finished.columns->empty());
    }

    // The same row twice is no conflict, since rows are keyed by their index and not by content.
    const SinkRow two[] = {c.row, c.row};
    auto w = testing::write_file(*store_, layer, c.kind, two);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->finished.count, 2u);
    EXPECT_EQ(w->finished.columns.has_value(), c.columns);
    // It is file 2 because the empty file before it was committed as file 1 and used up that
    // index.
    EXPECT_EQ(db.scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE layer_id = {} AND file_idx = 2",
                                    c.data_table, layer.value)),
              2);
    // Reads the entry of the second row, index 1, to show that the id follows the row and is not
    // fixed at the start.
    const auto box = db.rows(fmt::format(
        "SELECT min_lat || ' ' || max_lat || ' ' || min_lon || ' ' || max_lon FROM {} WHERE id = "
        "{}",
        c.index_table, pack_rowid(layer, 1)));
    ASSERT_EQ(box.size(), 1u);
    // Wind has no expected box: 45.1 and 7.1 are not exact in the 32-bit floats of an R-tree,
    // which rounds the lower bound down and the upper bound up. The entry itself must still exist.
    if (*c.box) {
      EXPECT_EQ(box[0][0], c.box);
    }
  }
  expect_consistent();
  // Plume statistics are not written by the sink; shapes keep their bytes.
  EXPECT_EQ(db.rows("SELECT name, geom_wkb, flow_rate_kg_per_hour, flow_rate_mean_kg_per_hour, "
                    "flow_rate_min_kg_per_hour, flow_rate_max_kg_per_hour, flow_rate_spread_pct "
                    "FROM plume WHERE idx = 0"),
            (Rows{{"P", "x'0103'", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  // No layer filter is needed, as the loop made just one boundary layer.
  EXPECT_EQ(db.text("SELECT geom_wkb FROM boundary_feature WHERE idx = 0"), "x'0103000000'");
  // The rose is stored compactly, its NaN as null.
  EXPECT_EQ(
      db.text("SELECT rose_json FROM wind_sample WHERE idx = 0"),
      R"({"sectors":2,"speed_bin_edges":[2.5],"counts":[[1,2],[3,4]],"sector_pct":[30.0,null],"total":10})");
  // Row 1 holds the same rose, so its text must equal what the encoder gives for it.
  EXPECT_EQ(write_stored_rose(rose), db.text("SELECT rose_json FROM wind_sample WHERE idx = 1"));
}

// `IndexOrder` may change when index entries are written but not what they hold. Each kind is
// written twice, to two new layers, once in each order, and the data rows and index entries are
// compared with the layer id taken out.
TEST_F(IngestTest, TheSpatialIndexInOnePassHoldsTheSameEntries) {
  // Rows of every kind in an order that crosses the ground back and forth,
  // as a flight does, written with each row and in one pass at the end.
  const auto at = [](int i) {
    // 101 is prime, so the 101 values of i reach each k from 0 to 100 once, in jumps: 0, 37, 74,
    // 10, 47 and so on.
    const int k = (i * 37) % 101;
    // The last digit of k chooses the latitude step and the rest the longitude step: k = 37 lies 7
    // steps north and 3 steps east.
    return std::pair<double, double>{45.0 + (k % 10) * 1e-3 + i * 1e-7, 7.0 + (k / 10) * 1e-3};
  };
  std::vector<SinkRow> points, winds, shapes, plumes;
  for (int i = 0; i < 101; ++i) {
    const auto [lat, lon] = at(i);
    SensorPoint p = testing::sample_point(i);
    p.lat = lat;
    p.lon = lon;
    points.emplace_back(p);
    WindSample w;
    w.lat = lat;
    w.lon = lon;
    w.speed_ms = i;
    w.direction_deg = i;
    winds.emplace_back(w);
    // Unequal spans in latitude and longitude, the other way round for plumes, so that swapped
    // axes would change the box.
    shapes.emplace_back(BoundaryFeature{"b", {1, 3}, lat, lat + 1e-4, lon, lon + 2e-4});
    PlumeFeature plume;
    plume.geom_wkb = {1, 3};
    plume.min_lat = lat;
    plume.max_lat = lat + 3e-4;
    plume.min_lon = lon;
    plume.max_lon = lon + 1e-4;
    plumes.emplace_back(plume);
  }
  struct Case {
    LayerKind kind;
    // A reference, so the row vectors above must outlive the cases.
    const std::vector<SinkRow>& rows;
    const char* data_table;
    const char* index_table;
  };
  const Case cases[] = {
      {LayerKind::Sensor, points, "sensor_point", "sensor_rtree"},
      {LayerKind::Wind, winds, "wind_sample", "wind_rtree"},
      {LayerKind::Boundaries, shapes, "boundary_feature", "boundary_rtree"},
      {LayerKind::Plumes, plumes, "plume", "plume_rtree"},
  };
  RawDb db(db_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(layer_kind_text(c.kind));
    Rows data[2], index[2];
    for (const IndexOrder order : {IndexOrder::AsPushed, IndexOrder::Spatial}) {
      // Slot 0 holds the result of `AsPushed`, slot 1 that of `Spatial`.
      const int k = order == IndexOrder::Spatial;
      const LayerId layer = make(fmt::format("{}{}", layer_kind_text(c.kind), k), c.kind);
      SinkOptions options;
      options.index_order = order;
      auto w = testing::write_file(*store_, layer, c.kind, c.rows, "f.csv", options);
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(w->finished.count, c.rows.size());
      // All but the layer id, in key order.
      data[k] = db.rows(fmt::format("SELECT * FROM {} WHERE layer_id = {} ORDER BY idx",
                                    c.data_table, layer.value));
      // Relies on the layer id being the table's first column. It differs between the two layers
      // by design, while the file index is 1 in both.
      for (auto& row : data[k]) row.erase(row.begin());
      // Takes the packed id apart: the low 32 bits are the row index, comparable between layers,
      // and the high bits are the layer.
      index[k] = db.rows(fmt::format(
          "SELECT id & 0xFFFFFFFF, min_lat, max_lat, min_lon, max_lon FROM {} WHERE id >> 32 = "
          "{} ORDER BY id",
          c.index_table, layer.value));
    }
    EXPECT_EQ(data[1], data[0]);
    EXPECT_EQ(index[1], index[0]);
    // Without this, two empty results would pass as equal.
    EXPECT_EQ(index[1].size(), c.rows.size());
  }
  expect_consistent();
}

// A full round trip through the wind repository, with one sample that has every optional field and
// one that has none of them.
TEST_F(IngestTest, WindRowsWithAndWithoutRoseReadBack) {
  const LayerId layer = make("wind", LayerKind::Wind);
  WindRose rose;
  rose.sectors = 1;
  // Two edges make three speed bins, hence three counts for the single sector.
  rose.speed_bin_edges = {1.5, 3};
  rose.counts = {{1, 2, 3}};
  rose.sector_pct = {100};
  rose.total = 6;
  WindSample a{45.0, 7.0, 1000, 2.5, 90.0, 10.0, rose};
  WindSample b{45.5, 7.5, std::nullopt, 1.5, 180.0, std::nullopt, std::nullopt};
  const SinkRow rows[] = {a, b};
  ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Wind, rows));
  RawDb db(db_file());
  // An absent rose is an SQL NULL and not the JSON text null, which `typeof` would report as text.
  EXPECT_EQ(db.text("SELECT typeof(rose_json) FROM wind_sample WHERE idx = 1"), "null");
  auto back = store_->wind_repo().fetch_all(layer);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (std::vector<WindSample>{a, b}));
}

// A row of the wrong type must be turned away before anything is written, in each layer kind, and
// must not use up a row index. The second half does the same for the push operations of the single
// kinds.
TEST_F(IngestTest, TheWrongRowIsRefusedAndWritesNothing) {
  struct Case {
    LayerKind kind;
    SinkRow row;
    const char* message;
  };
  // The message names the kind of the layer, not of the row. Sensor and Leaks have separate cases
  // although both take sensor points.
  const Case cases[] = {
      {LayerKind::Sensor, WindSample{}, "row variant does not match layer kind Sensor"},
      {LayerKind::Leaks, BoundaryFeature{}, "row variant does not match layer kind Leaks"},
      {LayerKind::Wind, SensorPoint{}, "row variant does not match layer kind Wind"},
      {LayerKind::Boundaries, PlumeFeature{}, "row variant does not match layer kind Boundaries"},
      {LayerKind::Plumes, BoundaryFeature{}, "row variant does not match layer kind Plumes"},
  };
  for (const Case& c : cases) {
    const LayerId layer = make(layer_kind_text(c.kind), c.kind);
    auto g = store_->lock();
    auto tx = Transaction::begin(g->conn());
    // The file record goes in first, so that a missing parent cannot be the reason for the
    // refusal.
    ASSERT_TRUE(insert_source_file(g->conn(), layer, 1, NewSourceFile{"f", "f", {}, {}}, 1));
    auto sink = IngestSink::create(*tx, layer, c.kind, 1, 0);
    ASSERT_TRUE(sink);
    auto r = sink->push(c.row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("invalid input: ") + c.message);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(sink->next_idx(), 0u);
    // Committed on purpose: a rollback would remove whatever a refused push had written, and the
    // counts below would be zero in any case.
    ASSERT_TRUE(tx->commit());
  }
  RawDb db(db_file());
  for (const char* t : {"sensor_point", "wind_sample", "boundary_feature", "plume", "sensor_rtree",
                        "wind_rtree", "boundary_rtree", "plume_rtree"}) {
    // Counts over all layers, so a row stored under a wrong layer is found too.
    EXPECT_EQ(db.scalar(fmt::format("SELECT COUNT(*) FROM {}", t)), 0) << t;
  }

  // The kind's own push operations name what the sink was not made for.
  const LayerId plumes = make("p2", LayerKind::Plumes);
  auto g = store_->lock();
  auto tx = Transaction::begin(g->conn());
  // There is no file record for this sink. Creating it does not need one, and no push here gets as
  // far as the tables.
  auto sink = IngestSink::create(*tx, plumes, LayerKind::Plumes, 1, 0);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->push_sensor(SensorPoint{}).error().text(), "sink not initialized for sensor");
  EXPECT_EQ(sink->push_wind(WindSample{}).error().text(), "sink not initialized for wind");
  EXPECT_EQ(sink->push_boundary(BoundaryFeature{}).error().text(),
            "sink not initialized for boundary");
  // The sink goes by the kind it is given: this one is made for sensor rows on a plume layer and
  // is created without complaint.
  auto s2 = IngestSink::create(*tx, plumes, LayerKind::Sensor, 1, 0);
  EXPECT_EQ(s2->push_plume(PlumeFeature{}).error().text(), "sink not initialized for plume");
  EXPECT_EQ(s2->count(), 0u);
  // The layer id forms the upper part of the packed row id, which has no room for a negative one.
  // It is refused when the sink is created, before there is a row.
  EXPECT_EQ(IngestSink::create(*tx, LayerId(-3), LayerKind::Sensor, 1, 0).error().text(),
            "layer id -3 out of range for rowid packing");
}

// A file is stored whole or not at all. The bad row comes first, second and deep within the file,
// so that both an empty and a partly written transaction have to be undone.
TEST_F(IngestTest, AFailureAtRowKLeavesNothingOfTheFile) {
  const LayerId layer = make("survey", LayerKind::Sensor);
  const auto kept = testing::sensor_rows(10);
  ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Sensor, kept));
  RawDb db(db_file());
  // The committed file's record, row keys and index ids are what each failed attempt must leave as
  // they are.
  const auto files_before = db.rows("SELECT * FROM source_file");
  const auto points_before = db.rows("SELECT layer_id, idx FROM sensor_point");
  const auto index_before = db.rows("SELECT id FROM sensor_rtree");

  for (int k : {0, 1, 37}) {
    SCOPED_TRACE(k);
    // Made anew in each round, because one row is spoiled below.
    auto rows = testing::sensor_rows(50, 10);
    // SQLite stores a NaN as NULL, which the NOT NULL position refuses.
    std::get<SensorPoint>(rows[k]).lat = std::numeric_limits<double>::quiet_NaN();
    auto w = testing::write_file(*store_, layer, LayerKind::Sensor, rows);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), CoreError::Kind::Storage);
    // The text shows that the failure is the intended one and not some other storage error.
    EXPECT_THAT(w.error().message(), HasSubstr("NOT NULL"));
    EXPECT_EQ(db.rows("SELECT * FROM source_file"), files_before);
    EXPECT_EQ(db.rows("SELECT layer_id, idx FROM sensor_point"), points_before);
    EXPECT_EQ(db.rows("SELECT id FROM sensor_rtree"), index_before);
  }
  // The next ingest goes through with the next file and row indices.
  const auto next = testing::sensor_rows(5, 10);
  auto w = testing::write_file(*store_, layer, LayerKind::Sensor, next);
  ASSERT_TRUE(w) << w.error().message();
  // Still 2 and 10 after three failed attempts: a file that was rolled back uses up neither a file
  // index nor row indices.
  EXPECT_EQ(w->file_idx, 2u);
  EXPECT_EQ(w->first_idx, 10u);
  expect_consistent();
}

// Two errors that SQLite itself raises during a push, first for the missing parent record and then
// from the spatial index. In both cases the sink's counters must not move, and dropping the
// transaction must clear everything.
TEST_F(IngestTest, AFailedPushKeepsTheIndexAndAMissingFileRowFailsTheFirstRow) {
  const LayerId layer = make("survey", LayerKind::Boundaries);
  // Held to the end of the test, so the final check goes through this same connection.
  auto g = store_->lock();
  Connection& c = g->conn();
  {
    auto tx = Transaction::begin(c);
    // No source_file row: the foreign key refuses the first row.
    auto sink = IngestSink::create(*tx, layer, LayerKind::Boundaries, 1, 0);
    ASSERT_TRUE(sink);
    // The box and the geometry are acceptable in themselves; only the missing file record stands
    // in the way.
    auto r = sink->push_boundary(BoundaryFeature{"b", {1}, 45, 46, 7, 8});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("FOREIGN KEY"));
    EXPECT_EQ(sink->count(), 0u);
  }  // dropped: rolled back
  {
    // Can begin only because the first transaction ended with its block; SQLite does not nest
    // them.
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(insert_source_file(c, layer, 1, NewSourceFile{"k.kml", "k", {}, {}}, 1));
    auto sink = IngestSink::create(*tx, layer, LayerKind::Boundaries, 1, 0);
    // One good row first, so that the counters have a value other than zero to keep.
    ASSERT_TRUE(sink->push_boundary(BoundaryFeature{"ok", {1}, 45, 46, 7, 8}));
    // A box with min above max is refused by the spatial index after the
    // data row went in; index and count stay where they were.
    auto r = sink->push_boundary(BoundaryFeature{"bad", {1}, 46, 45, 7, 8});
    ASSERT_FALSE(r);
    // Both stay at 1, counting the good row alone; the next push would use index 1, the one the
    // refused row had tried.
    EXPECT_EQ(sink->count(), 1u);
    EXPECT_EQ(sink->next_idx(), 1u);
  }
  // Neither block commits, so leaving them must have rolled both transactions back.
  EXPECT_FALSE(c.in_transaction());
  // Counts are never negative, so a sum of zero means that each table is empty. The good row and
  // the file record are gone as well.
  auto st = c.prepare(
      "SELECT (SELECT COUNT(*) FROM boundary_feature) + (SELECT COUNT(*) FROM "
      "boundary_rtree) + (SELECT COUNT(*) FROM source_file)");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->col_i64(0), 0);
}

}  // namespace
}  // namespace qv::storage
