// The sensor point repository: single-point inserts and deletes with their
// spatial-index entries and file row counts, the whole-layer, by-box and
// by-file reads, the box test at the 32-bit edge, and refused values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/extras_codec.h"
#include "storage/snapshot.h"
#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

using ::testing::ElementsAre;
using testing::RawDb;
using ::testing::UnorderedElementsAre;

// Runs the point repository against a store on disk and checks each result from two sides. Points
// go in through whole-file writes or single inserts and come back through the repository's reads,
// while a second, raw connection to the same database file looks at the stored rows or plants
// states and damage to be read back. Each test starts from a fresh, empty sensor layer in layer_.
// Reads that overlap are held against one another, so a change to one of them has to keep its
// rows, order, absent fields and errors in step with the rest.
class SensorTest : public test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base class only returns from its own SetUp, so without this check the
    // layer would be made on a store that may not have opened.
    if (HasFatalFailure()) return;
    layer_ = make("survey", LayerKind::Sensor);
  }
  SensorRepo& repo() { return store_->sensor_repo(); }
  // Each call adds one source file holding the given rows and returns its file_idx. A failure is
  // reported without stopping the test, and the 0 returned then is only a placeholder.
  uint32_t write(LayerId layer, std::vector<SinkRow> rows, LayerKind kind = LayerKind::Sensor) {
    auto w = testing::write_file(*store_, layer, kind, rows);
    EXPECT_TRUE(w) << w.error().message();
    return w ? w->file_idx : 0;
  }
  // The checker returns one text per fault, so an empty list means that the tables agree. The
  // faults are joined into the failure message, one to a line.
  void expect_consistent() {
    const auto problems = testing::store_problems(db_file());
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
  }
  static SensorPoint at(double lat, double lon, double value) {
    SensorPoint p;
    p.lat = lat;
    p.lon = lon;
    p.value = value;
    return p;
  }

  LayerId layer_;
};

// An absent value turns into -1, which no point stored in this test file has as its value, so a
// lost value cannot pass for a real one.
std::vector<double> values_of(const std::vector<SensorPoint>& pts) {
  std::vector<double> v;
  for (const auto& p : pts) v.push_back(p.value.value_or(-1));
  return v;
}

TEST_F(SensorTest, InsertAndDeleteKeepIndexEntriesAndRowCounts) {
  // insert_one needs an existing source file to put the point in, so the layer's file for drawn
  // points is made first.
  const uint32_t drawn = *store_->ensure_drawn_source_file(layer_);
  RawDb db(db_file());
  // Asks the database again on each call, so it gives the stored count at that moment and not one
  // remembered from before an insert or delete.
  const auto row_count = [&] {
    return db.scalar(
        fmt::format("SELECT row_count FROM source_file WHERE layer_id = {} AND file_idx = {}",
                    layer_.value, drawn));
  };

  EXPECT_EQ(*repo().insert_one(layer_, drawn, at(45.5, 7.25, 1)), 0u);
  EXPECT_EQ(*repo().insert_one(layer_, drawn, at(45.5, 7.5, 2)), 1u);
  EXPECT_EQ(row_count(), 2);
  // The entry is the point itself (both coordinates exact as 32-bit floats).
  EXPECT_EQ(
      db.rows(fmt::format("SELECT * FROM sensor_rtree WHERE id = {}", (layer_.value << 32) + 0)),
      (std::vector<std::vector<std::string>>{
          {std::to_string(layer_.value << 32), "45.5", "45.5", "7.25", "7.25"}}));

  // Deleting the largest idx frees it; deleting a smaller one leaves a gap.
  ASSERT_TRUE(repo().delete_one(layer_, 1));
  EXPECT_EQ(*repo().insert_one(layer_, drawn, at(45.6, 7.5, 3)), 1u);
  ASSERT_TRUE(repo().delete_one(layer_, 0));
  // A new idx is the largest one left plus one. With 0 deleted and 1 still there the next is 2,
  // and the gap at 0 is not filled.
  EXPECT_EQ(*repo().insert_one(layer_, drawn, at(45.7, 7.5, 4)), 2u);
  EXPECT_EQ(row_count(), 2);
  // This counts the whole index, which holds just this layer: four inserts less two deletes. An
  // entry left behind by either delete would make it 3.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_rtree"), 2);
  expect_consistent();

  auto missing = repo().delete_one(layer_, 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("invalid input: sensor point ({}, 9) not found", layer_.value));

  // A row count that is already 0 stays 0.
  db.exec("UPDATE source_file SET row_count = 0");
  ASSERT_TRUE(repo().delete_one(layer_, 2));
  EXPECT_EQ(row_count(), 0);
  // count looks at the point rows themselves, so it gives 1 here although the file's row_count was
  // forced to 0.
  EXPECT_EQ(*repo().count(layer_), 1u);
  // The count set below its rows above is the only fault.
  EXPECT_EQ(
      testing::store_problems(db_file()),
      std::vector<std::string>{fmt::format(
          "source_file ({}, {}) row_count 0 but 1 rows in sensor_point", layer_.value, drawn)});
}

// The layer has no source files yet, so file 7 cannot exist. Both tables are checked because a
// point and its index entry belong together: a failed insert must not leave one without the other.
TEST_F(SensorTest, InsertIntoAMissingFileLeavesNothing) {
  auto r = repo().insert_one(layer_, 7, at(45, 7, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  RawDb db(db_file());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_point"), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_rtree"), 0);
}

TEST_F(SensorTest, EveryReadReturnsEveryField) {
  // Every optional field is set, each to a different number, so two columns swapped in a write or
  // a read would show.
  SensorPoint full;
  full.lat = 45.1;
  full.lon = 7.3;
  full.ts_ms = 1700000000123;
  full.altitude = 412.5;
  full.alt_ttf = 31.25;
  full.pitch = -1.5;
  full.roll = 2.5;
  full.heading = 359.75;
  full.ground_speed = 4.5;
  full.value = 2.125;
  full.extras_json = R"({"temp":21.5,"status":"OK"})";
  SensorPoint bare = at(45.2, 7.4, 0);
  // The helper sets a value on every point it makes. Clearing it leaves a point with nothing but
  // its position.
  bare.value.reset();

  const uint32_t file = write(layer_, {full});
  const uint32_t drawn = *store_->ensure_drawn_source_file(layer_);
  // Points are numbered through the whole layer and not per file: the written file holds idx 0, so
  // the first point of the drawn file gets 1. The full point is stored by both write paths, which
  // must keep it alike.
  ASSERT_EQ(*repo().insert_one(layer_, drawn, bare), 1u);
  ASSERT_EQ(*repo().insert_one(layer_, drawn, full), 2u);

  RawDb db(db_file());
  EXPECT_EQ(db.rows("SELECT typeof(extras_json) FROM sensor_point ORDER BY idx"),
            (std::vector<std::vector<std::string>>{{"blob"}, {"null"}, {"blob"}}));

  const Bbox all{45, 46, 7, 8};
  // The box reads are compared without regard to order, while the whole-layer reads below must
  // also return their rows in sequence.
  EXPECT_THAT(*repo().fetch_in_bbox(layer_, all), UnorderedElementsAre(full, bare, full));
  EXPECT_THAT(
      *repo().fetch_in_bbox_with_file(layer_, all),
      UnorderedElementsAre(std::pair(file, full), std::pair(drawn, bare), std::pair(drawn, full)));
  EXPECT_THAT(*repo().fetch_all_indexed(layer_),
              ElementsAre(std::pair(0u, full), std::pair(1u, bare), std::pair(2u, full)));
  // The terrain-following height comes back here too: track segmentation
  // copies these points and lateral correction needs it.
  EXPECT_THAT(*repo().fetch_all_ordered_by_file(layer_),
              ElementsAre(std::pair(file, full), std::pair(drawn, bare), std::pair(drawn, full)));

  // A read of some fields gives the whole read's rows, in its order, with
  // just those fields (and the position) kept.
  const auto whole = *repo().fetch_all_indexed(layer_);
  using F = bool PointFields::*;
  // Each field is asked for alone once. With the empty set and the full one that makes eleven
  // reads, so a field that only works together with another is caught.
  const F each[] = {&PointFields::ts_ms,        &PointFields::altitude, &PointFields::alt_ttf,
                    &PointFields::pitch,        &PointFields::roll,     &PointFields::heading,
                    &PointFields::ground_speed, &PointFields::value,    &PointFields::extras};
  std::vector<PointFields> sets = {PointFields{}, PointFields::all()};
  for (const F f : each) {
    PointFields one;
    one.*f = true;
    sets.push_back(one);
  }
  for (const PointFields& fields : sets) {
    std::vector<SensorPoint> expected;
    for (const auto& [idx, p] : whole) {
      SensorPoint q;
      q.lat = p.lat;
      q.lon = p.lon;
      if (fields.ts_ms) q.ts_ms = p.ts_ms;
      if (fields.altitude) q.altitude = p.altitude;
      if (fields.alt_ttf) q.alt_ttf = p.alt_ttf;
      if (fields.pitch) q.pitch = p.pitch;
      if (fields.roll) q.roll = p.roll;
      if (fields.heading) q.heading = p.heading;
      if (fields.ground_speed) q.ground_speed = p.ground_speed;
      if (fields.value) q.value = p.value;
      if (fields.extras) q.extras_json = p.extras_json;
      expected.push_back(q);
    }
    // Whole points are compared, so a field that was not asked for must come back absent, and the
    // rows must follow idx order.
    EXPECT_EQ(*store_->sensor_repo().fetch_points_in_idx_order(layer_, fields), expected);
  }
}

// The batch read with the extras left compressed gives, once they are
// decoded, what the batch read gives: batch by batch over absent, empty,
// non-ASCII and invalid UTF-8 extras, and on damaged rows the same first
// error.
TEST_F(SensorTest, RawBatchesDecodeToTheBatchRead) {
  const char* const extras[] = {nullptr, "", "{\"a\":\"x,y\"}", "{\"t\":\"\xC3\xA9\xE2\x9C\x93\"}",
                                "bad \xFF\xE2\x82 utf8"};
  std::vector<SinkRow> rows;
  for (int i = 0; i < 11; ++i) {
    SensorPoint p = at(45 + i * 0.001, 7, i);
    p.ts_ms = 1700000000000 + i;
    p.alt_ttf = i * 0.5;
    // Row i takes entry i % 5. Rows 0, 5 and 10 get the null pointer and so no extras, while rows
    // 1 and 6 get an empty text, which counts as present and is stored.
    if (extras[i % 5]) p.extras_json = extras[i % 5];
    rows.emplace_back(p);
  }
  write(layer_, rows);
  using Rows = std::vector<std::pair<int64_t, SensorPoint>>;
  const auto decoded = [&](std::optional<int64_t> after, uint32_t limit) -> CoreResult<Rows> {
    auto g = store_->lock();
    EXPECT_TRUE(g);
    RawPointBatch raw;
    const CoreStatus read = read_indexed_batch_raw(g->conn(), layer_, after, limit, raw);
    // A read that fails on a later column has already taken in that row's extras but not added the
    // row, so after an error there may be one more extras entry than rows.
    EXPECT_LE(raw.extras.size(), raw.rows.size() + (read ? 0 : 1));
    Rows out = raw.rows;
    ExtrasDecompressor d;
    // Decoding comes before the read error is returned. A damaged frame in an earlier row, or in
    // the failed row itself, then wins over the later error, as it does in the batch read that
    // decodes as it goes.
    for (size_t i = 0; i < raw.extras.size(); ++i) {
      QV_ASSIGN_OR_RETURN(auto text, raw.decode_extras(i, d));
      // The spare entry of a failed row is decoded only for the error it may give, as there is no
      // row to attach its text to.
      if (i < out.size()) out[i].second.extras_json = std::move(text);
    }
    if (!read) return Err(read.error());
    return out;
  };

  std::optional<int64_t> after;
  for (;;) {
    const auto want = store_->sensor_repo().fetch_indexed_batch(layer_, after, 4);
    const auto got = decoded(after, 4);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
    // A batch shorter than the limit is the last one. The eleven rows come as 4, 4 and 3, and each
    // batch starts after the last idx of the one before.
    if (want->size() < 4) break;
    after = want->back().first;
  }
  // A limit of 0 means no rows, not an unlimited read.
  EXPECT_TRUE(decoded(std::nullopt, 0)->empty());
  {
    auto g = store_->lock();
    RawPointBatch raw;
    ASSERT_TRUE(read_indexed_batch_raw(g->conn(), layer_, std::nullopt, 2, raw));
    EXPECT_FALSE(raw.extras[0].present);  // NULL
    EXPECT_TRUE(raw.extras[1].present);   // a frame of no text
  }

  RawDb db(db_file());
  // Keeps the sound columns aside. Every round below copies them back, so each edit is tested
  // alone and not on top of the damage before it.
  db.exec("CREATE TABLE keep AS SELECT idx, lat, extras_json, alt_ttf FROM sensor_point");
  const char* const damage[] = {
      "UPDATE sensor_point SET extras_json = x'' WHERE idx = 6",
      "UPDATE sensor_point SET extras_json = x'28b52ffd2400' WHERE idx = 6",
      "UPDATE sensor_point SET extras_json = 'text' WHERE idx = 6",
      "UPDATE sensor_point SET alt_ttf = 'high' WHERE idx = 6",
      // A damaged frame comes before a later column of its own row, and
      // before a failing read of a later row.
      "UPDATE sensor_point SET extras_json = x'00', alt_ttf = 'high' WHERE idx = 6",
      "UPDATE sensor_point SET extras_json = x'00' WHERE idx = 3; "
      "UPDATE sensor_point SET lat = 'x' WHERE idx = 6",
  };
  for (const char* edit : damage) {
    SCOPED_TRACE(edit);
    db.exec(edit);
    // The limit takes in all eleven rows, so the damaged ones are always within the batch.
    const auto want = store_->sensor_repo().fetch_indexed_batch(layer_, std::nullopt, 100);
    const auto got = decoded(std::nullopt, 100);
    ASSERT_FALSE(want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want.error().message());
    db.exec(
        "UPDATE sensor_point SET (lat, extras_json, alt_ttf) = (SELECT lat, extras_json, alt_ttf "
        "FROM keep WHERE keep.idx = sensor_point.idx)");
  }
}

// A damaged file may number rows anywhere in 64 bits: the batches page
// through every row once, in idx order, from the smallest integer to the
// largest, and the readers that number rows by 32 bits refuse them.
TEST_F(SensorTest, BatchesPassEveryRowWhereverItIsNumbered) {
  std::vector<SinkRow> rows;
  for (int i = 0; i < 6; ++i) rows.emplace_back(at(45 + i * 0.001, 7, i));
  write(layer_, rows);
  // The new numbers rise in the same order as the old ones, so idx order is still the order of
  // writing and the values must read 0 to 5.
  RawDb(db_file()).exec(
      "UPDATE sensor_point SET idx = CASE idx WHEN 0 THEN -9223372036854775808 WHEN 1 THEN -1 "
      "WHEN 2 THEN 4294967295 WHEN 3 THEN 4294967296 WHEN 4 THEN 9223372036854775806 ELSE "
      "9223372036854775807 END");
  // 4294967295 is the last number that fits in 32 bits and 4294967296 the first that does not. The
  // ends of the 64-bit range catch a cursor that overflows when it steps on.
  const std::vector<int64_t> want = {INT64_MIN,     -1,       4294967295, 4294967296,
                                     INT64_MAX - 1, INT64_MAX};
  for (const uint32_t limit : {1u, 2u, 4u, 100u}) {
    SCOPED_TRACE(limit);
    std::vector<int64_t> got;
    std::vector<double> values;
    // The first batch has no cursor at all, because no integer lies below INT64_MIN: any starting
    // number would skip that row.
    std::optional<int64_t> after;
    // The bound keeps a cursor that wraps round from looping forever. With limit 1 seven batches
    // are needed: six full ones and an empty one after INT64_MAX.
    for (int batches = 0; batches < 10; ++batches) {
      const auto batch = store_->sensor_repo().fetch_indexed_batch(layer_, after, limit);
      ASSERT_TRUE(batch);
      auto g = store_->lock();
      RawPointBatch raw;
      ASSERT_TRUE(read_indexed_batch_raw(g->conn(), layer_, after, limit, raw));
      ASSERT_EQ(raw.rows.size(), batch->size());
      for (size_t i = 0; i < batch->size(); ++i) {
        EXPECT_EQ(raw.rows[i].first, (*batch)[i].first);
        got.push_back((*batch)[i].first);
        values.push_back((*batch)[i].second.value.value_or(-1));
      }
      if (batch->size() < limit) break;
      after = batch->back().first;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(values, (std::vector<double>{0, 1, 2, 3, 4, 5}));
  }
  EXPECT_EQ(repo().fetch_all_indexed(layer_).error().message(),
            fmt::format("storage error: reading rows: layer {} has row numbers out of range "
                        "(-9223372036854775808 is one); the project file may be damaged",
                        layer_.value));
  // The reads that do not number rows give them all.
  EXPECT_EQ(store_->fetch_all_columns(layer_)->lat.size(), 6u);
  auto g = store_->lock();
  EXPECT_EQ(read_points_by_file(g->conn(), layer_)->points.size(), 6u);
}

TEST_F(SensorTest, OrderedByFileThenIdx) {
  const uint32_t f1 = write(layer_, {at(45, 7, 0), at(45, 7, 1), at(45, 7, 2)});
  const uint32_t f2 = write(layer_, {at(45, 7, 3), at(45, 7, 4)});
  // The late point gets idx 5, above the 3 and 4 of the second file, yet must come back before
  // them because the file is sorted on first.
  ASSERT_EQ(*repo().insert_one(layer_, f1, at(45, 7, 5)), 5u);
  std::vector<std::pair<uint32_t, double>> got;
  const auto rows = repo().fetch_all_ordered_by_file(layer_);
  ASSERT_TRUE(rows);
  for (const auto& [f, p] : *rows) got.emplace_back(f, *p.value);
  EXPECT_THAT(got, ElementsAre(std::pair(f1, 0.0), std::pair(f1, 1.0), std::pair(f1, 2.0),
                               std::pair(f1, 5.0), std::pair(f2, 3.0), std::pair(f2, 4.0)));
}

TEST_F(SensorTest, OrderedByFileWithoutExtrasIsTheSameRowsWithNoneOfThem) {
  std::vector<SensorPoint> points;
  for (int i = 0; i < 5; ++i) {
    SensorPoint p = at(45 + i * 1e-4, 7, i);
    p.ts_ms = 1000 * i;
    p.heading = 10.0 * i;
    p.alt_ttf = 30 + i;
    if (i % 2 == 0) p.extras_json = fmt::format("{{\"Pressure\":\"{}\"}}", 1000 + i);
    points.push_back(p);
  }
  write(layer_, {points[0], points[1], points[2]});
  write(layer_, {points[3], points[4]});
  const auto full = repo().fetch_all_ordered_by_file(layer_);
  const auto bare = store_->sensor_repo().fetch_all_ordered_by_file_no_extras(layer_);
  ASSERT_TRUE(full);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), full->size());
  // Makes sure the full read does carry extras, or the comparison below would hold without showing
  // that the other read leaves them out.
  EXPECT_TRUE((*full)[0].second.extras_json);
  for (size_t i = 0; i < full->size(); ++i) {
    auto want = (*full)[i];
    want.second.extras_json.reset();
    EXPECT_EQ((*bare)[i], want) << i;
  }
}

TEST_F(SensorTest, BoxTestAtTheEdges) {
  // 45.1 is no 32-bit float: its stored box reaches a little over it.
  write(layer_, {at(45.1, 7.0, 1), at(45.5, 7.25, 2), at(46.0, 8.0, 3)});
  // This point lies exactly on the layer's second one, so its 99 would turn up in the results if a
  // box read did not keep to its own layer.
  const LayerId other = make("other", LayerKind::Sensor);
  write(other, {at(45.5, 7.25, 99)});

  struct Case {
    const char* name;
    Bbox box;
    std::vector<double> values;
  };
  // Near 45 neighbouring 32-bit floats are 2^-18 apart, about 0.0000038. A box edge at 45.100001
  // therefore still falls inside the stored box of 45.1, while 45.101 is hundreds of steps away.
  const Case cases[] = {
      {"beside every point", {10, 11, 10, 11}, {}},
      {"point on the edges", {45.5, 45.5, 7.25, 7.25}, {2}},
      {"1e-6 short of 45.1 still meets its stored box", {45.100001, 45.2, 6.9, 7.1}, {1}},
      {"0.001 short of 45.1 does not", {45.101, 45.2, 6.9, 7.1}, {}},
      {"whole layer", {45, 46, 7, 8}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo().fetch_in_bbox(layer_, c.box);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(values_of(*got), ::testing::UnorderedElementsAreArray(c.values));
    auto with_file = repo().fetch_in_bbox_with_file(layer_, c.box);
    ASSERT_TRUE(with_file);
    EXPECT_EQ(with_file->size(), c.values.size());
  }

  // Every side of the layer's box is rounded outward, never inward.
  const Bbox b = **repo().bbox_of(layer_);
  EXPECT_LE(b.min_lat, 45.1);
  // The allowance is about ten float steps: enough for outward rounding, but too little for a box
  // that is really off. The other three sides are exact as 32-bit floats and must come back
  // unchanged.
  EXPECT_GT(b.min_lat, 45.1 - 0.00004);
  EXPECT_EQ(b.max_lat, 46.0);
  EXPECT_EQ(b.min_lon, 7.0);
  EXPECT_EQ(b.max_lon, 8.0);
  EXPECT_EQ(**repo().bbox_of(other), (Bbox{45.5, 45.5, 7.25, 7.25}));
}

TEST_F(SensorTest, LayerIdsOfEveryKindAndOutOfRange) {
  const LayerId leaks = make("leaks", LayerKind::Leaks);
  const LayerId wind = make("wind", LayerKind::Wind);
  write(leaks, {at(45, 7, 1)}, LayerKind::Leaks);
  // Points of a leaks layer are read through this same repository. A layer without points, or an
  // id with no layer, gives empty results and not an error.
  EXPECT_EQ(repo().fetch_in_bbox(leaks, {44, 46, 6, 8})->size(), 1u);
  EXPECT_EQ(*repo().count(leaks), 1u);
  EXPECT_TRUE(repo().fetch_all_indexed(wind)->empty());
  EXPECT_EQ(*repo().count(LayerId(999)), 0u);
  EXPECT_EQ(*repo().bbox_of(wind), std::nullopt);

  // An index id is the layer id shifted up by 32 bits plus the idx, and must fit a signed 64-bit
  // integer. 2147483648 shifted that way is 2^63, one past the largest, and a negative layer id is
  // refused as well.
  for (const int64_t bad : {int64_t{2147483648}, int64_t{-1}}) {
    const LayerId id(bad);
    const std::string text =
        fmt::format("invalid input: layer id {} out of range for rowid packing", bad);
    EXPECT_EQ(repo().fetch_in_bbox(id, {0, 1, 0, 1}).error().message(), text);
    EXPECT_EQ(repo().fetch_in_bbox_with_file(id, {0, 1, 0, 1}).error().message(), text);
    EXPECT_EQ(repo().bbox_of(id).error().message(), text);
    // Reads that take no box and the count accept such an id: they find no rows for it and return
    // nothing.
    EXPECT_TRUE(repo().fetch_all_indexed(id)->empty());
    EXPECT_TRUE(repo().fetch_all_ordered_by_file(id)->empty());
    EXPECT_EQ(*repo().count(id), 0u);
  }
}

TEST_F(SensorTest, StoredValuesOfTheWrongClassFailTheWholeRead) {
  write(layer_, {at(45, 7, 1), at(45.5, 7.5, 2)});
  struct Case {
    const char* edit;
    const char* expect;  // a piece of the storage error
  };
  const Case cases[] = {
      {"UPDATE sensor_point SET extras_json = '{}' WHERE idx = 1", "extras_json"},
      {"UPDATE sensor_point SET lat = 'north' WHERE idx = 1", "lat"},
      {"UPDATE sensor_point SET ts_ms = 1.5 WHERE idx = 1", "ts_ms"},
      {"UPDATE sensor_point SET value = x'00' WHERE idx = 1", "value"},
  };
  RawDb db(db_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    db.exec(c.edit);
    const auto check = [&](const CoreError& e) {
      EXPECT_EQ(e.kind(), CoreError::Kind::Storage);
      EXPECT_THAT(e.message(), ::testing::HasSubstr(c.expect));
    };
    // The box takes in both points, so the damaged row is among the hits. One bad row must fail
    // the whole read, not be dropped from it.
    check(repo().fetch_in_bbox(layer_, {44, 46, 6, 8}).error());
    check(repo().fetch_in_bbox_with_file(layer_, {44, 46, 6, 8}).error());
    check(repo().fetch_all_indexed(layer_).error());
    check(repo().fetch_all_ordered_by_file(layer_).error());
    check(store_->sensor_repo().fetch_points_in_idx_order(layer_, PointFields::all()).error());
    // Puts back every column that a case may have changed, or the next case could fail on the
    // earlier column and name the wrong one.
    db.exec(
        "UPDATE sensor_point SET lat = 45.5, ts_ms = NULL, value = 2, extras_json = NULL "
        "WHERE idx = 1");
  }

  // Extras that are not asked for are not read, so damage there stays unseen.
  db.exec("UPDATE sensor_point SET extras_json = x'00' WHERE idx = 1");
  EXPECT_TRUE(store_->sensor_repo().fetch_points_in_idx_order(layer_, {.value = true}));
  db.exec("UPDATE sensor_point SET extras_json = NULL WHERE idx = 1");

  // Integers are taken as floats where floats belong.
  db.exec("UPDATE sensor_point SET lat = 45, altitude = 400 WHERE idx = 0");
  const auto pts = *repo().fetch_all_indexed(layer_);
  EXPECT_EQ(pts[0].second.lat, 45.0);
  EXPECT_EQ(pts[0].second.altitude, 400.0);
}

}  // namespace
}  // namespace qv::storage
