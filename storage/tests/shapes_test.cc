// The plume and boundary shape repositories: shape edits with their
// spatial-index entries and file row counts, flow statistics, flux-plane
// chords, refused boxes and stored values of the wrong class.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

using ::testing::ElementsAre;
using testing::RawDb;
using Rows = std::vector<std::vector<std::string>>;

PlumeFeature plume(std::optional<std::string> name, uint8_t tag, Bbox b) {
  PlumeFeature f;
  f.name = std::move(name);
  f.geom_wkb = {1, 3, 0, 0, 0, tag};  // never decoded by the store
  f.min_lat = b.min_lat;
  f.max_lat = b.max_lat;
  f.min_lon = b.min_lon;
  f.max_lon = b.max_lon;
  return f;
}

BoundaryFeature boundary(std::optional<std::string> name, uint8_t tag, Bbox b) {
  const PlumeFeature p = plume(std::move(name), tag, b);
  return BoundaryFeature{p.name, p.geom_wkb, p.min_lat, p.max_lat, p.min_lon, p.max_lon};
}

PlumePlaneRecord chord(uint32_t plume_idx, double q, bool signal, uint8_t tag) {
  return PlumePlaneRecord{plume_idx, q, signal, {1, 2, 0, 0, 0, tag}};
}

class ShapesTest : public test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    plumes_ = *store_->create_layer("plumes", LayerKind::Plumes);
    bounds_ = *store_->create_layer("bounds", LayerKind::Boundaries);
    pfile_ = *store_->ensure_drawn_source_file(plumes_);
    bfile_ = *store_->ensure_drawn_source_file(bounds_);
  }
  PlumeRepo& plumes() { return store_->plume_repo(); }
  BoundaryRepo& bounds() { return store_->boundary_repo(); }
  int64_t row_count(LayerId l, uint32_t f) {
    RawDb db(db_file());
    return db.scalar(fmt::format(
        "SELECT row_count FROM source_file WHERE layer_id = {} AND file_idx = {}", l.value, f));
  }
  void expect_consistent() {
    const auto problems = testing::store_problems(db_file());
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
  }

  LayerId plumes_, bounds_;
  uint32_t pfile_ = 0, bfile_ = 0;
};

TEST_F(ShapesTest, PlumeShapesStatisticsAndEdits) {
  const PlumeFlowStats stats{12.5, 13.0, 4.0, 20.0, 35.5};
  PlumeFeature first = plume("P1", 1, {45.5, 45.75, 7.25, 7.5});
  first.flow_rate_kg_per_hour = 99;  // a new shape starts without statistics
  const PlumeFeature second = plume(std::nullopt, 2, {46, 46.5, 8, 8.25});

  EXPECT_EQ(*plumes().insert_one(plumes_, pfile_, first), 0u);
  EXPECT_EQ(*plumes().insert_one(plumes_, pfile_, second), 1u);
  first.flow_rate_kg_per_hour.reset();
  EXPECT_THAT(*plumes().fetch_all_indexed(plumes_),
              ElementsAre(std::pair(0u, first), std::pair(1u, second)));
  EXPECT_EQ(*plumes().count(plumes_), 2u);
  EXPECT_EQ(**plumes().bbox_of(plumes_), (Bbox{45.5, 46.5, 7.25, 8.25}));
  EXPECT_EQ(row_count(plumes_, pfile_), 2);

  // Statistics stored and read back; a geometry edit keeps them and the
  // chords, and moves the index box.
  ASSERT_TRUE(plumes().set_flow_stats(plumes_, 0, stats));
  ASSERT_TRUE(plumes().replace_planes(plumes_, 0, {chord(0, 3.5, true, 1)}));
  const PlumeFeature moved = plume("P1 edited", 9, {44, 44.5, 6, 6.5});
  ASSERT_TRUE(plumes().update_geom(plumes_, 0, moved));
  PlumeFeature want = moved;
  want.flow_rate_kg_per_hour = 12.5;
  want.flow_rate_mean_kg_per_hour = 13.0;
  want.flow_rate_min_kg_per_hour = 4.0;
  want.flow_rate_max_kg_per_hour = 20.0;
  want.flow_rate_spread_pct = 35.5;
  EXPECT_THAT(*plumes().fetch_all(plumes_), ElementsAre(want, second));
  EXPECT_EQ(plumes().fetch_planes(plumes_)->size(), 1u);
  EXPECT_EQ(**plumes().bbox_of(plumes_), (Bbox{44, 46.5, 6, 8.25}));

  // Absent statistics clear all five.
  ASSERT_TRUE(plumes().set_flow_stats(plumes_, 0, std::nullopt));
  EXPECT_EQ(plumes().fetch_all(plumes_)->at(0), moved);

  const std::string missing =
      fmt::format("invalid input: plume feature ({}, 7) not found", plumes_.value);
  EXPECT_EQ(plumes().set_flow_stats(plumes_, 7, stats).error().message(), missing);
  EXPECT_EQ(plumes().update_geom(plumes_, 7, moved).error().message(), missing);
  EXPECT_EQ(plumes().delete_one(plumes_, 7).error().message(), missing);
  expect_consistent();
}

TEST_F(ShapesTest, ChordsKeepTheirOrderAndLeaveWithTheirShape) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(plumes().insert_one(plumes_, pfile_, plume("p", 1, {1, 2, 1, 2})));
  EXPECT_TRUE(plumes().fetch_planes(plumes_)->empty());

  // The records' own plume_idx is ignored; seq follows the list.
  const std::vector<PlumePlaneRecord> two = {chord(5, 30, true, 1), chord(5, -2, false, 2),
                                             chord(5, 10, true, 3)};
  const std::vector<PlumePlaneRecord> zero = {chord(9, 1, true, 4), chord(9, 2, true, 5)};
  ASSERT_TRUE(plumes().replace_planes(plumes_, 2, two));
  ASSERT_TRUE(plumes().replace_planes(plumes_, 0, zero));
  RawDb db(db_file());
  EXPECT_EQ(db.rows("SELECT plume_idx, seq, q_kg_per_hour, with_signal FROM plume_plane ORDER "
                    "BY plume_idx, seq"),
            (Rows{{"0", "0", "1.0", "1"},
                  {"0", "1", "2.0", "1"},
                  {"2", "0", "30.0", "1"},
                  {"2", "1", "-2.0", "0"},
                  {"2", "2", "10.0", "1"}}));
  const auto with_idx = [](std::vector<PlumePlaneRecord> v, uint32_t idx) {
    for (auto& c : v) c.plume_idx = idx;
    return v;
  };
  std::vector<PlumePlaneRecord> want = with_idx(zero, 0);
  for (const auto& c : with_idx(two, 2)) want.push_back(c);
  EXPECT_EQ(*plumes().fetch_planes(plumes_), want);

  // Replacing keeps the new list's order.
  const std::vector<PlumePlaneRecord> swapped = {two[2], two[0]};
  ASSERT_TRUE(plumes().replace_planes(plumes_, 2, swapped));
  want = with_idx(zero, 0);
  for (const auto& c : with_idx(swapped, 2)) want.push_back(c);
  EXPECT_EQ(*plumes().fetch_planes(plumes_), want);

  // Any non-zero stored flag reads as true.
  db.exec("UPDATE plume_plane SET with_signal = 7 WHERE plume_idx = 0 AND seq = 1");
  EXPECT_TRUE(plumes().fetch_planes(plumes_)->at(1).with_signal);

  // Chords of a shape that does not exist are refused and change nothing;
  // an empty list for it succeeds.
  const std::string before = testing::dump_tables(db);
  auto orphan = plumes().replace_planes(plumes_, 8, two);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), CoreError::Kind::Storage);
  ASSERT_TRUE(plumes().replace_planes(plumes_, 8, {}));
  EXPECT_EQ(testing::dump_tables(db), before);

  // Deleting a shape takes its chords, its index entry and one from its
  // file's row count.
  ASSERT_TRUE(plumes().delete_one(plumes_, 2));
  EXPECT_EQ(plumes().fetch_planes(plumes_)->size(), 2u);
  EXPECT_EQ(row_count(plumes_, pfile_), 2);
  expect_consistent();

  // The freed top idx is handed out again, without chords or statistics.
  ASSERT_TRUE(plumes().set_flow_stats(plumes_, 1, PlumeFlowStats{1, 1, 1, 1, 0}));
  ASSERT_TRUE(plumes().delete_one(plumes_, 1));
  EXPECT_EQ(*plumes().insert_one(plumes_, pfile_, plume("again", 7, {1, 2, 1, 2})), 1u);
  EXPECT_EQ(plumes().fetch_all(plumes_)->at(1), plume("again", 7, {1, 2, 1, 2}));
  EXPECT_EQ(plumes().fetch_planes(plumes_)->size(), 2u);  // shape 0's only

  // A row count already at 0 stays there.
  db.exec("UPDATE source_file SET row_count = 0");
  ASSERT_TRUE(plumes().delete_one(plumes_, 0));
  EXPECT_EQ(row_count(plumes_, pfile_), 0);
  // The count set below its rows above is the only fault.
  EXPECT_EQ(testing::store_problems(db_file()),
            std::vector<std::string>{fmt::format(
                "source_file ({}, {}) row_count 0 but 1 rows in plume", plumes_.value, pfile_)});
}

TEST_F(ShapesTest, BoundaryTwinLeavesThePlumeTablesAlone) {
  ASSERT_TRUE(plumes().insert_one(plumes_, pfile_, plume("p", 1, {1, 2, 1, 2})));
  RawDb db(db_file());
  const auto plume_tables = [&] {
    return db.rows(
        "SELECT (SELECT COUNT(*) FROM plume), (SELECT COUNT(*) FROM plume_rtree), "
        "(SELECT COUNT(*) FROM plume_plane), (SELECT MAX(row_count) FROM source_file "
        "WHERE layer_id = " +
        std::to_string(plumes_.value) + ")");
  };
  const Rows plume_before = plume_tables();

  const BoundaryFeature a = boundary("Sector A", 1, {45.5, 45.75, 7.25, 7.5});
  const BoundaryFeature b = boundary(std::nullopt, 2, {46, 46.5, 8, 8.25});
  EXPECT_EQ(*bounds().insert_one(bounds_, bfile_, a), 0u);
  EXPECT_EQ(*bounds().insert_one(bounds_, bfile_, b), 1u);
  EXPECT_THAT(*bounds().fetch_all_indexed(bounds_),
              ElementsAre(std::pair(0u, a), std::pair(1u, b)));
  EXPECT_EQ(*bounds().count(bounds_), 2u);
  EXPECT_EQ(row_count(bounds_, bfile_), 2);
  const BoundaryFeature a2 = boundary("Sector A2", 3, {40, 41, 5, 6});
  ASSERT_TRUE(bounds().update_geom(bounds_, 0, a2));
  EXPECT_THAT(*bounds().fetch_all(bounds_), ElementsAre(a2, b));
  EXPECT_EQ(**bounds().bbox_of(bounds_), (Bbox{40, 46.5, 5, 8.25}));
  ASSERT_TRUE(bounds().delete_one(bounds_, 1));
  EXPECT_THAT(*bounds().fetch_all(bounds_), ElementsAre(a2));
  EXPECT_EQ(row_count(bounds_, bfile_), 1);
  const std::string missing =
      fmt::format("invalid input: boundary feature ({}, 4) not found", bounds_.value);
  EXPECT_EQ(bounds().delete_one(bounds_, 4).error().message(), missing);
  EXPECT_EQ(bounds().update_geom(bounds_, 4, a).error().message(), missing);
  EXPECT_EQ(plume_tables(), plume_before);
  // And the reverse: the plume repository does not see boundary shapes.
  EXPECT_TRUE(plumes().fetch_all(bounds_)->empty());
  EXPECT_EQ(*bounds().count(plumes_), 0u);
  expect_consistent();
}

TEST_F(ShapesTest, RefusedWritesChangeNothing) {
  ASSERT_TRUE(plumes().insert_one(plumes_, pfile_, plume("p", 1, {1, 2, 1, 2})));
  ASSERT_TRUE(bounds().insert_one(bounds_, bfile_, boundary("b", 1, {1, 2, 1, 2})));
  RawDb db(db_file());
  const std::string before = testing::dump_tables(db);
  struct Case {
    const char* name;
    std::function<CoreStatus()> call;
  };
  const Case cases[] = {
      {"plume box upside down",
       [&] {
         return plumes().insert_one(plumes_, pfile_, plume("x", 2, {2, 1, 1, 2})).map([](uint32_t) {
         });
       }},
      {"plume box lon upside down",
       [&] {
         return plumes().update_geom(plumes_, 0, plume("x", 2, {1, 2, 2, 1}));
       }},
      {"plume without its file",
       [&] {
         return plumes().insert_one(plumes_, 42, plume("x", 2, {1, 2, 1, 2})).map([](uint32_t) {});
       }},
      {"boundary box upside down",
       [&] {
         return bounds()
             .insert_one(bounds_, bfile_, boundary("x", 2, {2, 1, 1, 2}))
             .map([](uint32_t) {});
       }},
      {"boundary edit upside down",
       [&] {
         return bounds().update_geom(bounds_, 0, boundary("x", 2, {1, 2, 2, 1}));
       }},
      {"boundary without its file",
       [&] {
         return bounds().insert_one(bounds_, 42, boundary("x", 2, {1, 2, 1, 2})).map([](uint32_t) {
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    EXPECT_EQ(testing::dump_tables(db), before);
  }
}

TEST_F(ShapesTest, StoredValuesOfTheWrongClassFailTheRead) {
  ASSERT_TRUE(plumes().insert_one(plumes_, pfile_, plume("p", 1, {1, 2, 1, 2})));
  ASSERT_TRUE(plumes().replace_planes(plumes_, 0, {chord(0, 1, true, 1)}));
  ASSERT_TRUE(bounds().insert_one(bounds_, bfile_, boundary("b", 1, {1, 2, 1, 2})));
  RawDb db(db_file());
  struct Case {
    const char* edit;
    const char* undo;
    bool planes;  // the edit breaks fetch_planes, else the shape fetches
  };
  const Case cases[] = {
      {"UPDATE plume SET geom_wkb = 'text'", "UPDATE plume SET geom_wkb = x'010300000001'", false},
      {"UPDATE plume SET name = x'00'", "UPDATE plume SET name = 'p'", false},
      {"UPDATE plume SET flow_rate_min_kg_per_hour = 'low'",
       "UPDATE plume SET flow_rate_min_kg_per_hour = NULL", false},
      {"UPDATE boundary_feature SET geom_wkb = 'text'",
       "UPDATE boundary_feature SET geom_wkb = x'010300000001'", false},
      {"UPDATE plume_plane SET q_kg_per_hour = 'many'", "UPDATE plume_plane SET q_kg_per_hour = 1",
       true},
      {"UPDATE plume_plane SET with_signal = 1.5", "UPDATE plume_plane SET with_signal = 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    db.exec(c.edit);
    if (c.planes) {
      EXPECT_EQ(plumes().fetch_planes(plumes_).error().kind(), CoreError::Kind::Storage);
    } else {
      const bool plume_edit = std::string_view(c.edit).find("plume ") != std::string_view::npos;
      if (plume_edit) {
        EXPECT_EQ(plumes().fetch_all(plumes_).error().kind(), CoreError::Kind::Storage);
        EXPECT_EQ(plumes().fetch_all_indexed(plumes_).error().kind(), CoreError::Kind::Storage);
      } else {
        EXPECT_EQ(bounds().fetch_all(bounds_).error().kind(), CoreError::Kind::Storage);
        EXPECT_EQ(bounds().fetch_all_indexed(bounds_).error().kind(), CoreError::Kind::Storage);
      }
    }
    db.exec(c.undo);
  }
  EXPECT_TRUE(plumes().fetch_all(plumes_));
  EXPECT_TRUE(plumes().fetch_planes(plumes_));
  EXPECT_TRUE(bounds().fetch_all(bounds_));

  // A shape whose index entry is missing is not returned.
  db.exec(fmt::format("DELETE FROM plume_rtree WHERE id = {}", plumes_.value << 32));
  EXPECT_TRUE(plumes().fetch_all(plumes_)->empty());
  EXPECT_EQ(*plumes().count(plumes_), 1u);
}

}  // namespace
}  // namespace qv::storage
