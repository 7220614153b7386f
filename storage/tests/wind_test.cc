// The wind sample repository: counts, boxes, whole-layer reads in idx
// order, refusal of badly typed columns, and the lenient stored-rose reader.
#include "storage/wind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

using ::testing::HasSubstr;
using testing::RawDb;

// Checks wind storage at two levels. The rose tests are string work only: they pin the written
// text and run the reader over accepted and refused inputs, with sample_rose as the shared
// expected value. The repository tests use a store with one wind layer, write rows through the
// sink helper, then change the tables over a separate raw connection before reading back through
// WindRepo. That detour puts in place row orders and column values for the read to cope with or
// refuse.
WindRose sample_rose() {
  WindRose r;
  r.sectors = 2;
  r.speed_bin_edges = {2.0, 5.5};
  r.counts = {{1, 0, 3}, {0, 2, 4294967295u}};
  r.sector_pct = {40.0, 60.0};
  r.total = 10;
  return r;
}

TEST(StoredRose, WrittenFormReadsBack) {
  const WindRose r = sample_rose();
  const std::string text = write_stored_rose(r);
  // Comparing the exact text pins key order, the lack of whitespace and the form 2.0 rather than
  // 2. The last count is the largest 32-bit unsigned value, so a detour through a signed 32-bit
  // type would show here.
  EXPECT_EQ(
      text,
      R"({"sectors":2,"speed_bin_edges":[2.0,5.5],"counts":[[1,0,3],[0,2,4294967295]],"sector_pct":[40.0,60.0],"total":10})");
  EXPECT_EQ(read_stored_rose(text), r);
}

TEST(StoredRose, ReaderCases) {
  // A text without sector_pct reads as a rose whose vector is empty, so the expected value is the
  // sample with that vector cleared.
  WindRose no_pct = sample_rose();
  no_pct.sector_pct.clear();
  WindRose odd = sample_rose();
  odd.sectors = 7;  // the arrays need not agree with sectors
  // Spliced in as an argument of fmt::format. The format strings below therefore double the JSON's
  // own braces, while the cases written as plain raw strings keep them single.
  const std::string counts = R"("counts":[[1,0,3],[0,2,4294967295]])";
  struct Case {
    std::string text;
    // Holds nullopt where the reader must report the rose as absent.
    std::optional<WindRose> expected;
  };
  const Case cases[] = {
      // Accepted forms.
      {fmt::format(R"( {{ "total" : 10 , "sector_pct":[40,60], {}, "speed_bin_edges":[2,5.5],
                        "sectors":2 }} )",
                   counts),
       sample_rose()},
      {fmt::format(
           R"({{"sectors":2,"extra":{{"deep":[null,true]}},"speed_bin_edges":[2.0,5.5],{},"sector_pct":[40.0,60.0],"total":10}})",
           counts),
       sample_rose()},
      {fmt::format(R"({{"sectors":2,"speed_bin_edges":[2.0,5.5],{},"total":10}})", counts), no_pct},
      // An unknown key is skipped with its value, whatever that holds:
      // keys repeated inside it are not the rose's own.
      {fmt::format(
           R"({{"note":{{"a":1,"a":2,"b":{{"c":[],"c":{{}}}}}},"sectors":2,"speed_bin_edges":[2.0,5.5],{},"sector_pct":[40.0,60.0],"total":10}})",
           counts),
       sample_rose()},
      {fmt::format(R"({{"note":1,"sectors":2,"note":2,"speed_bin_edges":[2.0,5.5],{},"total":10}})",
                   counts),
       no_pct},
      {fmt::format(
           R"({{"sectors":2,"speed_bin_edges":[2.0,5.5],{},"sector_pct":[40.0,60.0],"total":10,"x":[{{"k":0,"k":1}}]}})",
           counts),
       sample_rose()},
      {R"([2, [2.0, 5.5], [[1,0,3],[0,2,4294967295]], [40.0, 60.0], 10])", sample_rose()},
      {fmt::format(
           R"({{"sectors":7,"speed_bin_edges":[2.0,5.5],{},"sector_pct":[40.0,60.0],"total":10}})",
           counts),
       odd},
      // Absent roses.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not json", std::nullopt},
      {"null", std::nullopt},
      {fmt::format(R"({{"speed_bin_edges":[2.0],{},"total":1}})", counts), std::nullopt},
      {R"({"sectors":2,"speed_bin_edges":[2.0],"total":1})", std::nullopt},
      {fmt::format(R"({{"sectors":2,"speed_bin_edges":[2.0],{}}})", counts), std::nullopt},
      {fmt::format(R"({{"sectors":2,{},"total":1}})", counts), std::nullopt},
      {fmt::format(R"({{"sectors":2,"sectors":2,"speed_bin_edges":[2.0],{},"total":1}})", counts),
       std::nullopt},
      {fmt::format(R"({{"sectors":2,"speed_bin_edges":[2.0,1e400],{},"total":10}})", counts),
       std::nullopt},
      {fmt::format(R"({{"sectors":8.0,"speed_bin_edges":[2.0],{},"total":1}})", counts),
       std::nullopt},
      {fmt::format(R"({{"sectors":1e1,"speed_bin_edges":[2.0],{},"total":1}})", counts),
       std::nullopt},
      {R"({"sectors":2,"speed_bin_edges":[2.0],"counts":[[1,-1]],"total":1})", std::nullopt},
      {R"({"sectors":2,"speed_bin_edges":[2.0],"counts":[[4294967296]],"total":1})", std::nullopt},
      {R"({"sectors":2,"speed_bin_edges":[2.0,null],"counts":[],"total":1})", std::nullopt},
      {R"({"sectors":2,"speed_bin_edges":[2.0],"counts":[],"sector_pct":[null],"total":1})",
       std::nullopt},
      {R"({"sectors":2,"speed_bin_edges":[2.0],"counts":[],"total":"1"})", std::nullopt},
      {R"({"sectors":2,"speed_bin_edges":[2.0],"counts":[],"total":1} x)", std::nullopt},
      {R"([2, [2.0], [], 1])", std::nullopt},
      {R"([2, [2.0], [], [], 1, 0])", std::nullopt},
  };
  // The cases have no names, so a failure prints the input text to identify itself.
  for (const Case& c : cases) EXPECT_EQ(read_stored_rose(c.text), c.expected) << c.text;

  // A non-finite float is written as null, so such a rose reads back absent.
  WindRose nan = sample_rose();
  // The value is infinity despite the variable's name. The null written for this one edge costs
  // the whole rose, not just the edge.
  nan.speed_bin_edges[1] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(read_stored_rose(write_stored_rose(nan)), std::nullopt);
}

class WindRepoTest : public test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would go on with a store that may not have been opened.
    if (HasFatalFailure()) return;
    auto id = store_->create_layer("wind", LayerKind::Wind);
    ASSERT_TRUE(id);
    layer_ = *id;
  }
  WindRepo& repo() { return store_->wind_repo(); }

  LayerId layer_;
};

TEST_F(WindRepoTest, EmptyLayer) {
  EXPECT_EQ(*repo().count(layer_), 0u);
  EXPECT_EQ(*repo().bbox_of(layer_), std::nullopt);
  EXPECT_TRUE(repo().fetch_all(layer_)->empty());
  // An id this test never created counts as zero rows and is no error, whereas the negative id
  // below has to make bbox_of fail.
  EXPECT_EQ(*repo().count(LayerId(5000)), 0u);
  EXPECT_FALSE(repo().bbox_of(LayerId(-1)));
}

TEST_F(WindRepoTest, SamplesComeBackInIdxOrderAcrossFiles) {
  WindSample a{45.1, 7.3, 1, 2.0, 10.0, 5.0, sample_rose()};
  // Between them, b and c lack the height, the rose and the timestamp, so the comparison of whole
  // samples also covers absent optional values.
  WindSample b{45.2, 7.1, 2, 3.0, 20.0, std::nullopt, std::nullopt};
  WindSample c{45.0, 7.2, std::nullopt, 4.0, 30.0, 1.5, std::nullopt};
  const SinkRow first[] = {a, b};
  const SinkRow second[] = {c};
  ASSERT_TRUE(testing::write_file(*store_, layer_, LayerKind::Wind, first));
  ASSERT_TRUE(testing::write_file(*store_, layer_, LayerKind::Wind, second));
  // Stored out of key order on purpose: the read orders by idx.
  RawDb db(db_file());
  // The sample a moves from idx 0 to 10, behind b at 1 and c, which the second file placed after
  // b. The expected order is therefore b, c, a, although a was written first.
  db.exec(fmt::format("UPDATE wind_sample SET idx = idx + 10 WHERE layer_id = {} AND idx = 0",
                      layer_.value));
  // The R-tree row is keyed by layer and idx packed together, so it has to move by the same 10 or
  // the consistency check at the end would find table and index apart.
  db.exec(fmt::format("UPDATE wind_rtree SET id = id + 10 WHERE id = {}", pack_rowid(layer_, 0)));
  auto all = repo().fetch_all(layer_);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::vector<WindSample>{b, c, a}));
  EXPECT_EQ(*repo().count(layer_), 3u);
  auto box = repo().bbox_of(layer_);
  ASSERT_TRUE(box && *box);
  // Only containment is required, because SQLite's R-tree keeps 32-bit float coordinates and
  // rounds them outwards. The limit on max_lon further down caps how far the box may exceed 7.3.
  EXPECT_LE((*box)->min_lat, 45.0);
  EXPECT_GE((*box)->max_lat, 45.2);
  EXPECT_LE((*box)->min_lon, 7.1);
  EXPECT_GE((*box)->max_lon, 7.3);
  EXPECT_LT((*box)->max_lon - 7.3, 0.00004);
  EXPECT_TRUE(testing::store_problems(db_file()).empty());
}

TEST_F(WindRepoTest, UnreadableRoseIsAbsentButBadColumnsFailTheCall) {
  WindSample a{45.0, 7.0, 1, 2.0, 10.0, std::nullopt, std::nullopt};
  // The same sample twice gives idx 0 and 1, so one row can be damaged while the other stays good.
  const SinkRow rows[] = {a, a};
  ASSERT_TRUE(testing::write_file(*store_, layer_, LayerKind::Wind, rows));
  RawDb db(db_file());
  // Valid JSON that lacks the edges, counts and total: the reader finds no rose, yet the row
  // itself must still be returned.
  db.exec("UPDATE wind_sample SET rose_json = '{\"sectors\":2}' WHERE idx = 0");
  db.exec("UPDATE wind_sample SET rose_json = '' WHERE idx = 1");
  auto all = repo().fetch_all(layer_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], a);
  EXPECT_EQ((*all)[1], a);

  struct Case {
    const char* set;
    const char* message_part;
  };
  // SQLite can hold a value of another storage class than the column is meant for, and the message
  // must name the class found. The CAST case is text by class, but the byte ff never occurs in
  // UTF-8.
  const Case cases[] = {
      {"rose_json = x'7b7d'", "Blob"}, {"rose_json = CAST(x'7bff7d' AS TEXT)", "UTF-8"},
      {"lat = 'north'", "Text"},       {"ts_ms = 1.5", "Real"},
      {"height_m = x'00'", "Blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    db.exec(fmt::format("UPDATE wind_sample SET {} WHERE idx = 1", c.set));
    auto r = repo().fetch_all(layer_);
    // Row 0 is still good, yet one bad column in row 1 must fail the whole call instead of
    // returning a partial list.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message_part));
    // Puts row 1 back so that each case has a single bad column. fetch_all reads the rose first,
    // so a leftover blob there would hide the later faults in lat, ts_ms and height_m.
    db.exec(
        "UPDATE wind_sample SET rose_json = NULL, lat = 45.0, ts_ms = 1, height_m = NULL WHERE "
        "idx = 1");
  }
  // With the last case undone the read works again, so the earlier failures left nothing behind on
  // the connection.
  EXPECT_TRUE(repo().fetch_all(layer_));
}

}  // namespace
}  // namespace qv::storage
