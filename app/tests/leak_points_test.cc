// Leak points placed and removed through the real dispatcher: the drawn
// source file and the row counts of the right file, idx reuse, tiles and
// point-store entries dropped, and an add that succeeds once its row is
// committed even when the column reload fails.
#include <gtest/gtest.h>

#include "app/commands/leak_points.h"
#include "app/tests/command_fixture.h"
#include "storage/store.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::app_error;
using qv::app::testing::CommandTest;

class LeakPointsTest : public CommandTest {
 protected:
  LeakPointsTest() {
    new_project("p");
    leaks = ok("layer_create", {{"name", "L"}, {"kind", "leaks"}})["id"].get<int64_t>();
    sensor = ok("layer_create", {{"name", "S"}, {"kind", "sensor"}})["id"].get<int64_t>();
  }
  nlohmann::json files() { return ok("layer_files", {{"layerId", leaks}}); }
  // One tile of the layer in the cache, to see it dropped.
  TileKey cache_a_tile() {
    const TileKey key{LayerId(leaks), TileAttr::Value, 1, 0, 0};
    EXPECT_TRUE(state->tile_cache_put(key, "tile", state->tile_cache_ticket(LayerId(leaks))));
    return key;
  }

  int64_t leaks = 0, sensor = 0;
};

TEST_F(LeakPointsTest, AddListRemove) {
  EXPECT_EQ(ok("leak_points_list", {{"layerId", leaks}}), nlohmann::json::array());
  EXPECT_EQ(
      ok("leak_point_add", {{"layerId", leaks}, {"lat", 56.9}, {"lon", 24.1}, {"value", 310.5}}),
      0);
  // value and altitude may be absent or null.
  EXPECT_EQ(ok("leak_point_add", {{"layerId", leaks}, {"lat", 57}, {"lon", 24}}), 1);
  EXPECT_EQ(ok("leak_point_add",
               {{"layerId", leaks}, {"lat", 1}, {"lon", 2}, {"value", nullptr}, {"altitude", 40}}),
            2);
  EXPECT_EQ(call("leak_points_list", {{"layerId", leaks}}).json,
            R"([{"idx":0,"lat":56.9,"lon":24.1,"value":310.5},{"idx":1,"lat":57.0,"lon":24.0,)"
            R"("value":null},{"idx":2,"lat":1.0,"lon":2.0,"value":null}])");
  const auto f = files();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["sourcePath"], "(drawn)");
  EXPECT_EQ(f[0]["rowCount"], 3);
  {
    auto guard = state->lock();
    auto rows = (*guard).get()->store().sensor_repo().fetch_all_indexed(LayerId(leaks));
    ASSERT_TRUE(rows && rows->size() == 3);
    EXPECT_EQ((*rows)[2].second.altitude, 40.0);
    EXPECT_FALSE((*rows)[1].second.altitude);
    EXPECT_FALSE((*rows)[0].second.ts_ms);
  }
  // The point store holds the layer as the database does.
  auto cols = state->point_store_get(LayerId(leaks));
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->lat.size(), 3u);

  // Removing the highest gives its idx out again; a second remove fails.
  const TileKey key = cache_a_tile();
  ok("leak_point_remove", {{"layerId", leaks}, {"idx", 2}});
  EXPECT_FALSE(state->tile_cache_get(key));
  EXPECT_EQ(state->point_store_get(LayerId(leaks))->lat.size(), 2u);
  EXPECT_EQ(fails("leak_point_remove", {{"layerId", leaks}, {"idx", 2}}),
            app_error("Core", "core: invalid input: sensor point (" + std::to_string(leaks) +
                                  ", 2) not found"));
  EXPECT_EQ(ok("leak_point_add", {{"layerId", leaks}, {"lat", 3}, {"lon", 4}}), 2);
  EXPECT_EQ(files()[0]["rowCount"], 3);
}

TEST_F(LeakPointsTest, KindGuardWritesNothing) {
  EXPECT_EQ(fails("leak_point_add", {{"layerId", sensor}, {"lat", 1}, {"lon", 2}}),
            app_error("Internal", "internal: leak_point_add: layer " + std::to_string(sensor) +
                                      " is Sensor, expected leaks"));
  EXPECT_EQ(ok("layer_files", {{"layerId", sensor}}), nlohmann::json::array());
  EXPECT_EQ(fails("leak_points_list", {{"layerId", 77}}),
            app_error("Core", "core: layer not found: LayerId(77)"));
  EXPECT_FALSE(call("leak_point_add", {{"layerId", leaks}, {"lat", "1"}, {"lon", 2}}).ok);
  EXPECT_EQ(fails("leak_point_add", {{"layerId", leaks}, {"lat", 95}, {"lon", 200}}),
            app_error("Internal",
                      "internal: coordinate off the globe (200, 95): longitude must lie within "
                      "-180 to 180 and latitude within -90 to 90"));
  EXPECT_EQ(files(), nlohmann::json::array());
  ok("project_close");
  EXPECT_EQ(fails("leak_point_add", {{"layerId", leaks}, {"lat", 1}, {"lon", 2}}),
            app_error("NoActiveProject", "no project is currently open"));
}

TEST_F(LeakPointsTest, RemovingADetectedLeakUncountsItsOwnFile) {
  {
    auto guard = state->lock();
    auto& store = (*guard).get()->store();
    auto written = storage::testing::write_file(store, LayerId(leaks), LayerKind::Leaks,
                                                storage::testing::sensor_rows(2));
    ASSERT_TRUE(written);
  }
  // The first placed leak creates the drawn file beside the detector's.
  EXPECT_EQ(ok("leak_point_add", {{"layerId", leaks}, {"lat", 1}, {"lon", 2}}), 2);
  EXPECT_EQ(ok("leak_point_add", {{"layerId", leaks}, {"lat", 1}, {"lon", 2}}), 3);
  ok("leak_point_remove", {{"layerId", leaks}, {"idx", 0}});
  const auto f = files();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["rowCount"], 1);
  EXPECT_EQ(f[1]["sourcePath"], "(drawn)");
  EXPECT_EQ(f[1]["rowCount"], 2);
}

TEST_F(LeakPointsTest, AddSucceedsWhenTheColumnReloadFails) {
  const TileKey key = cache_a_tile();
  const LayerColumnsReader failing = [](ActiveProject&,
                                        LayerId) -> CoreResult<std::optional<SensorColumns>> {
    return Err(CoreError::storage("disk I/O error"));
  };
  auto idx = leak_point_add(*state, LayerId(leaks), 5, 6, 1.0, std::nullopt, &failing);
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(*idx, 0u);
  EXPECT_FALSE(state->tile_cache_get(key));
  EXPECT_FALSE(state->point_store_get(LayerId(leaks)));  // stale columns are not kept
  EXPECT_EQ(ok("leak_points_list", {{"layerId", leaks}}).size(), 1u);
}

}  // namespace
}  // namespace qv::app::commands
