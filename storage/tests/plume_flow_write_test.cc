// The flow-rate write that refuses a shape changed since the run read it:
// an edited outline, cleared statistics or a deleted shape leave the row
// and its chords as they are; an untouched shape gets results and chords.
#include <gtest/gtest.h>

#include "storage/store.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

using FlowWrite = SqlitePlumeRepo::FlowWrite;

PlumeFeature shape(uint8_t tag) {
  PlumeFeature f;
  f.geom_wkb = {1, 3, 0, 0, 0, tag};  // never decoded by the store
  f.min_lat = 1;
  f.max_lat = 2;
  f.min_lon = 3;
  f.max_lon = 4;
  return f;
}

class PlumeFlowWriteTest : public test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    layer = make("p", LayerKind::Plumes);
    auto file = store_->ensure_drawn_source_file(layer);
    ASSERT_TRUE(file);
    ASSERT_TRUE(repo().insert_one(layer, *file, shape(7)));
  }
  SqlitePlumeRepo& repo() { return store_->plume_repo(); }
  PlumeFeature read_back() {
    auto rows = repo().fetch_all_indexed(layer);
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front().second : PlumeFeature{};
  }
  FlowWrite write(const PlumeFeature& as_read, double median) {
    const PlumeFlowStats s{median, 2, 1, 3, 10};
    const std::vector<PlumePlaneRecord> chords = {{0, median, true, {1, 2, 0, 0, 0}}};
    auto r = repo().write_flow_results_if_unchanged(layer, 0, as_read, s, chords);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : FlowWrite::ShapeMissing;
  }
  size_t chord_count() {
    auto planes = repo().fetch_planes(layer);
    return planes ? planes->size() : 99;
  }

  LayerId layer{0};
};

TEST_F(PlumeFlowWriteTest, UnchangedShapeTakesTheResults) {
  const PlumeFeature as_read = read_back();
  EXPECT_EQ(write(as_read, 5), FlowWrite::Written);
  EXPECT_EQ(read_back().flow_rate_kg_per_hour, 5);
  EXPECT_EQ(chord_count(), 1u);
  // A second run that read the stored results writes over them.
  EXPECT_EQ(write(read_back(), 6), FlowWrite::Written);
  EXPECT_EQ(read_back().flow_rate_kg_per_hour, 6);
}

TEST_F(PlumeFlowWriteTest, EditedOutlineIsSkipped) {
  const PlumeFeature as_read = read_back();
  ASSERT_TRUE(repo().update_geom(layer, 0, shape(8)));
  EXPECT_EQ(write(as_read, 5), FlowWrite::ShapeChanged);
  EXPECT_FALSE(read_back().flow_rate_kg_per_hour);
  EXPECT_EQ(chord_count(), 0u);
}

TEST_F(PlumeFlowWriteTest, ResetSinceTheReadIsSkipped) {
  EXPECT_EQ(write(read_back(), 5), FlowWrite::Written);
  const PlumeFeature as_read = read_back();  // a second run reads the results
  ASSERT_TRUE(repo().set_flow_stats(layer, 0, std::nullopt));
  ASSERT_TRUE(repo().replace_planes(layer, 0, {}));
  EXPECT_EQ(write(as_read, 9), FlowWrite::ShapeChanged);
  EXPECT_FALSE(read_back().flow_rate_kg_per_hour);
  EXPECT_EQ(chord_count(), 0u);
}

TEST_F(PlumeFlowWriteTest, DeletedShapeIsReportedMissing) {
  const PlumeFeature as_read = read_back();
  ASSERT_TRUE(repo().delete_one(layer, 0));
  EXPECT_EQ(write(as_read, 5), FlowWrite::ShapeMissing);
  EXPECT_EQ(chord_count(), 0u);
}

}  // namespace
}  // namespace qv::storage
