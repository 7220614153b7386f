// A project whose rows are numbered where the program never numbers them
// (a damaged or hand-edited file: past 32 bits, negative, at the largest
// 64-bit integer) through the commands and the agent tools: each operation
// gives the whole layer or says the layer's row numbers are out of range,
// and none runs without end.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "algorithms/tests/lawnmower_flights.h"
#include "app/commands/tiles.h"
#include "app/mcp/tools.h"
#include "app/tests/analysis_fixture.h"
#include "tests/support/sensor_template.h"
#include "tests/support/temp_dir.h"
#include "tiles/tile_math.h"

namespace qv::app::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class DamagedProjectTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    fs::create_directories(data_dir() / "templates");
    std::ofstream(data_dir() / "templates" / "t.yaml", std::ios::binary)
        << test_support::sensor_template();
    std::ofstream(tmp.path() / "more.csv", std::ios::binary)
        << "lat,lon,ts,ch4\n47.37,8.54,2024-01-01 00:00:00,2\n"
           "47.371,8.541,2024-01-01 00:00:01,3\n";
    algo::synth::Lawnmower plan;
    flight = algo::synth::make_lawnmower(plan).points;
    for (SensorPoint& p : flight) p.value = 2.0;
  }

  // Rewrites the layer's row numbers as a damaged file holds them. The
  // caches of the open project are dropped, as opening the file would.
  void renumber(LayerId id, const std::string& expr) {
    {
      auto g = store().lock();
      ASSERT_TRUE(g);
      auto st = g->conn().prepare(
          fmt::format("UPDATE sensor_point SET idx = {} WHERE layer_id = {}", expr, id.value));
      ASSERT_TRUE(st && st->run()) << expr;
    }
    state->point_store_remove(id);
    state->invalidate_tile_cache_for_layer(id);
  }

  std::string exported(LayerId id, const std::string& name) {
    const fs::path path = tmp.path() / (name + ".csv");
    const json r = ok("layer_export",
                      {{"layerId", id.value}, {"format", "csv"}, {"outputPath", path.string()}});
    EXPECT_EQ(r["rowsWritten"], flight.size());
    return test_support::read_file(path);
  }

  // What a track segmentation run found, without the output layer's name.
  json segmented(LayerId id, const std::string& output) {
    json r =
        ok("algo_track_segmentation", {{"sourceLayerId", id.value}, {"outputLayerName", output}});
    for (const char* key : {"outputLayerId", "outputLayerName"}) r.erase(key);
    return r;
  }

  // A tile with raw readings and one that aggregates them, both over the
  // flight, drawn without the layer's columns loaded.
  std::vector<std::string> tiles_without_columns(LayerId id) {
    std::vector<std::string> out;
    for (const uint8_t z : {uint8_t{15}, uint8_t{10}}) {
      state->point_store_remove(id);
      state->invalidate_tile_cache_for_layer(id);
      const TileKey key{id, TileAttr::Value, z,
                        static_cast<uint32_t>(tiles::lon_to_tile_x(flight[0].lon, z)),
                        static_cast<uint32_t>(tiles::lat_to_tile_y(flight[0].lat, z))};
      auto built = commands::build_sensor_tile_inner(*state, key);
      EXPECT_TRUE(built) << built.error().message();
      out.push_back(built ? built->bytes : "");
    }
    return out;
  }

  json tool(std::string_view name, json args) {
    auto r = mcp::app_tools()->call(name, std::move(args), state);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().text());
    return r ? *r : json();
  }

  std::vector<SensorPoint> flight;
};

TEST_F(DamagedProjectTest, FarRowNumbersGiveTheWholeLayerOrSayTheyAreOutOfRange) {
  const auto n = static_cast<int64_t>(flight.size());
  struct Case {
    std::string name;
    std::string expr;  // the damaged idx
    // The ingest's refusal after "core: storage error: adding rows: layer
    // {id} ", or empty when rows can still be added.
    std::string refusal;
    bool tiles = true;
  };
  const std::vector<Case> cases = {
      {"past 32 bits", "idx + 4294967296",
       fmt::format("has row numbers out of range ({} is one); the project file may be damaged",
                   4294967296 + n - 1)},
      {"the first row at -1", "CASE WHEN idx = 0 THEN -1 ELSE idx END", ""},
      {"all negative", "idx - 1099511627776",
       fmt::format("has row numbers out of range ({} is one); the project file may be damaged",
                   n - 1 - 1099511627776)},
      {"the last row at 2^63 - 1",
       fmt::format("CASE WHEN idx = {} THEN 9223372036854775807 ELSE idx END", n - 1),
       "has row numbers out of range (9223372036854775807 is one); the project file may be "
       "damaged"},
      // In range, but no number is left above it. The spatial index still
      // knows the row by its old number, so its tiles are not compared.
      {"the last row at 2^32 - 1",
       fmt::format("CASE WHEN idx = {} THEN 4294967295 ELSE idx END", n - 1),
       "has no row number left above 4294967295", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayerId id = sensor_layer(c.name, flight);
    const std::string csv = exported(id, c.name + " before");
    const json lines = segmented(id, c.name + " lines before");
    EXPECT_GT(lines["rowCount"].get<int64_t>(), 0);
    ASSERT_TRUE(load_layer_columns(*state, id));
    std::vector<std::string> tiles;
    for (const uint8_t z : {uint8_t{15}, uint8_t{10}}) {
      const TileKey key{id, TileAttr::Value, z,
                        static_cast<uint32_t>(tiles::lon_to_tile_x(flight[0].lon, z)),
                        static_cast<uint32_t>(tiles::lat_to_tile_y(flight[0].lat, z))};
      tiles.push_back(commands::build_sensor_tile_inner(*state, key)->bytes);
    }

    renumber(id, c.expr);
    // Every row, in the order the rows had, once: the read goes past 32 bits.
    EXPECT_EQ(exported(id, c.name + " after"), csv);
    EXPECT_EQ(segmented(id, c.name + " lines after"), lines);
    if (c.tiles) {
      EXPECT_EQ(tiles_without_columns(id), tiles);
    }

    const uint64_t rows_before = *store().sensor_repo().count(id);
    const auto ingest = call("ingest_csv", {{"layerId", id.value},
                                            {"path", (tmp.path() / "more.csv").string()},
                                            {"templateName", "Test sensor"},
                                            {"prewarm", false}});
    if (c.refusal.empty()) {
      EXPECT_TRUE(ingest.ok) << ingest.json;
      EXPECT_EQ(*store().sensor_repo().count(id), rows_before + 2);
    } else {
      EXPECT_EQ(json::parse(ingest.json),
                app_error("Core", fmt::format("core: storage error: adding rows: layer {} {}",
                                              id.value, c.refusal)));
      EXPECT_EQ(*store().sensor_repo().count(id), rows_before);
    }

    // The agent tools read the same rows: the first ones in flight order,
    // and the survey lines the window's command finds.
    const json sample = tool("layer_sample_rows", {{"layerId", id.value}, {"n", 2}});
    ASSERT_EQ(sample.size(), 2u);
    EXPECT_EQ(sample[0]["lat"], flight[0].lat);
    EXPECT_EQ(sample[1]["lat"], flight[1].lat);
    const json by_tool = tool("run_track_segmentation",
                              {{"sourceLayerId", id.value}, {"outputLayerName", c.name + " tool"}});
    EXPECT_EQ(by_tool["rowCount"], lines["rowCount"]);
    const json warmed = tool("prewarm_tiles", {{"layerId", id.value}});
    EXPECT_GT(warmed["tilesBuilt"].get<int64_t>(), 0);
    EXPECT_EQ(warmed["tilesFailed"], 0);
  }
}

// Readers that hand rows out by their 32-bit number refuse a row they
// cannot number rather than give it another row's number.
TEST_F(DamagedProjectTest, RowsHandedOutByNumberAreRefusedOutOfRange) {
  const LayerId leaks = layer("leaks", LayerKind::Leaks);
  add_file(leaks, LayerKind::Leaks, std::vector<SensorPoint>{flight[0], flight[1]});
  renumber(leaks, "idx - 1");
  const json failed = fails("leak_points_list", {{"layerId", leaks.value}});
  EXPECT_EQ(failed, app_error("Core", fmt::format("core: storage error: reading rows: layer {} "
                                                  "has row numbers out of range (-1 is one); the "
                                                  "project file may be damaged",
                                                  leaks.value)));
  // The CSV export does not number its rows: it gives both.
  const fs::path path = tmp.path() / "leaks.csv";
  EXPECT_EQ(ok("layer_export",
               {{"layerId", leaks.value}, {"format", "csv"}, {"outputPath", path.string()}}),
            json({{"rowsWritten", 2}}));
}

}  // namespace
}  // namespace qv::app::testing
