// The analyses read only some fields of their source rows. On a survey
// whose rows carry every field (attitude, heights, extras, times), each
// algorithm gives exactly the same result on rows read with just those
// fields as on whole rows: a field an algorithm starts to use and that its
// body does not read shows up here.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "algorithms/leak.h"
#include "algorithms/plume.h"
#include "algorithms/wind.h"
#include "app/commands/leak.h"
#include "app/commands/plume_algo.h"
#include "app/commands/wind_estimation.h"
#include "app/mcp/tests/survey_fixture.h"
#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/temp_dir.h"

namespace qv::app::commands {
namespace {

// Gives each test a survey project of its own in a temporary folder and keeps its whole rows in
// whole_ as the yardstick. The leak and plume tests fetch the same rows again through read() with
// the field set of their analysis, while the wind test writes a separate layer and reads that both
// ways. SetUp insists on many rows and on extras and a pitch in the first one, because rows
// without them could not tell a narrow read from a full one. The tests also require results with
// some content, since two empty results would agree and prove nothing.
class AnalysisFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto layers = mcp::testing::build_survey_project(tmp_.path());
    ASSERT_TRUE(layers) << layers.error().message();
    layers_ = *layers;
    auto store = storage::SqliteStore::open(tmp_.path());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto indexed = store_->sensor_repo().fetch_all_indexed(layers_.survey);
    ASSERT_TRUE(indexed);
    // The index is dropped but the order stays, and the comparisons count on read() returning the
    // rows in that same order.
    for (auto& [idx, p] : *indexed) whole_.push_back(std::move(p));
    ASSERT_GT(whole_.size(), 1000u);
    ASSERT_TRUE(whole_.front().extras_json && whole_.front().pitch);
  }
  std::vector<SensorPoint> read(const storage::PointFields& fields) {
    auto rows = store_->sensor_repo().fetch_points_in_idx_order(layers_.survey, fields);
    // A failed read is recorded here and yields no rows, so the caller carries on to its
    // comparison instead of dereferencing an error.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<SensorPoint>();
  }

  test_support::TempDir tmp_;
  mcp::testing::SurveyLayers layers_;
  std::unique_ptr<storage::SqliteStore> store_;
  std::vector<SensorPoint> whole_;
};

TEST_F(AnalysisFieldsTest, LeakDetection) {
  const std::vector<SensorPoint> rows = read(kLeakDetectionFields);
  const std::vector<WindSample> wind = *store_->wind_repo().fetch_all(layers_.wind);
  double top = 0;
  // A row without a value counts as 0. The maximum comes from the whole rows, so both runs share
  // one threshold: a top of 800 would give 200.
  for (const SensorPoint& p : whole_) top = std::max(top, p.value.value_or(0));
  const auto run = [&](const std::vector<SensorPoint>& points) {
    algo::leak::LeakDetectionInput in;
    in.points = points;
    in.wind = wind;
    in.threshold_ppm_m = top / 4;
    return algo::leak::run(in);
  };
  const auto expected = run(whole_);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(run(rows), expected);
}

TEST_F(AnalysisFieldsTest, PlumeFlowRate) {
  const std::vector<SensorPoint> rows = read(kPlumeFlowFields);
  const std::vector<WindSample> wind = *store_->wind_repo().fetch_all(layers_.wind);
  const auto shapes =
      decode_plume_polygons(*store_->plume_repo().fetch_all_indexed(layers_.plumes));
  ASSERT_EQ(shapes.size(), 1u);
  ASSERT_TRUE(shapes[0].outer_ring);
  const auto chosen = choose_plume_wind(whole_, wind);
  ASSERT_TRUE(chosen);
  // Choosing the wind reads the rows too, so it is compared separately. Both runs below then take
  // the wind chosen from the whole rows, and a difference there can only come from the plume
  // calculation.
  const auto again = choose_plume_wind(rows, wind);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->speed_ms, chosen->speed_ms);
  EXPECT_EQ(again->direction_deg, chosen->direction_deg);
  const auto run = [&](const std::vector<SensorPoint>& points) {
    return algo::plume::run(
        plume_params(points, *shapes[0].outer_ring, chosen->direction_deg, chosen->speed_ms));
  };
  const auto expected = run(whole_);
  ASSERT_TRUE(expected);
  // Without a plane that has signal, the two runs could agree even if a needed field were missing.
  ASSERT_GT(expected->n_planes_with_signal, 0u);
  const auto got = run(rows);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *expected);
}

TEST_F(AnalysisFieldsTest, WindEstimation) {
  const std::vector<SinkRow> written = mcp::testing::circle_flight_rows();
  const LayerId circles = *store_->create_layer("circles", LayerKind::Sensor);
  ASSERT_TRUE(storage::testing::write_file(*store_, circles, LayerKind::Sensor, written));
  const auto indexed = store_->sensor_repo().fetch_all_indexed(circles);
  ASSERT_TRUE(indexed);
  std::vector<SensorPoint> whole;
  for (const auto& [idx, p] : *indexed) whole.push_back(p);
  const std::vector<SensorPoint> rows =
      *store_->sensor_repo().fetch_points_in_idx_order(circles, kWindEstimationFields);
  // The bucket count takes the rows directly, apart from the solver, and so needs its own
  // comparison.
  EXPECT_EQ(algo::wind::usable_bucket_count(rows), algo::wind::usable_bucket_count(whole));
  size_t estimates = 0;
  for (const double window_s : {60.0, 599.0}) {
    algo::wind::WindSolverInput in;
    in.window_length_s = window_s;
    in.points = whole;
    const auto expected = algo::wind::run(in);
    estimates += expected.size();
    // Only the points are swapped; the window length stays as set for the first run.
    in.points = rows;
    EXPECT_EQ(algo::wind::run(in), expected) << window_s;
  }
  // Summed over both windows: one of them may yield no estimate, but if both did, the loop would
  // have compared nothing but empty results.
  EXPECT_GT(estimates, 0u);
}

}  // namespace
}  // namespace qv::app::commands
