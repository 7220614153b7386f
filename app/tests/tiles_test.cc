// Tiles over the open project: the scheme's answers and their map-debug
// events, the cache and its generations, the two builder paths against
// each other, tile_mvt, and the prewarms with their job events.
#include "app/commands/tiles.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "app/commands/project.h"
#include "app/tests/command_fixture.h"
#include "storage/store.h"
#include "tiles/tile_math.h"

namespace qv::app::testing {
namespace {

using commands::fetch_tile_cached;
using commands::serve_tile_request;

// Holds the answers one request gives. It keeps a list and not a single slot, so that a second
// answer to the same request shows up as a wrong count.
struct Captured {
  std::vector<SchemeResponse> got;
};
// Passes each answer on to a Captured it only refers to, so the Captured has to outlive the
// responder that owns this sink.
class Sink final : public SchemeResponder::Sink {
 public:
  explicit Sink(Captured& c) : c_(c) {}
  void send(SchemeResponse r) override { c_.got.push_back(std::move(r)); }

 private:
  Captured& c_;
};

// Scatters n points within 0.01 degrees of the centre on either side. The same seed gives the same
// points on each run, and tests that need different rows pass another seed.
std::vector<SinkRow> points_around(double lat, double lon, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-0.01, 0.01);
  std::uniform_int_distribution<int> v(0, 20);
  std::vector<SinkRow> rows;
  for (int i = 0; i < n; ++i) {
    SensorPoint p;
    p.lat = lat + d(rng);
    p.lon = lon + d(rng);
    // Every fifth point, starting with the first, has no value, so the tests also cover rows where
    // it is absent. The values are whole numbers from 0 to 20, whose sums are exact in a double in
    // whatever order they are added.
    if (i % 5 != 0) p.value = v(rng);
    p.altitude = 50.0 + i % 9;
    rows.emplace_back(p);
  }
  return rows;
}

class TileCommandsTest : public CommandTest {
 protected:
  int64_t create(const std::string& name, const std::string& kind) {
    return ok("layer_create", {{"name", name}, {"kind", kind}})["id"].get<int64_t>();
  }
  // Writes the rows and reports the change under one hold of the state lock, which is released on
  // return so that the next command can take it. The function returns void because ASSERT_TRUE
  // leaves it with a plain return; a failure here does not stop the calling test by itself.
  void add_rows(int64_t layer, const std::vector<SinkRow>& rows) {
    auto guard = state->lock();
    ASSERT_TRUE(guard);
    auto written = storage::testing::write_file((*guard).get()->store(), LayerId(layer),
                                                LayerKind::Sensor, rows);
    ASSERT_TRUE(written);
    (void)(*guard).rows_changed(LayerId(layer));
  }
  // Runs one request and returns its answer. The answer is read as soon as the call returns, so
  // the request must be answered within the call, exactly once. With no answer, the check on the
  // count fails and a default response comes back instead of an index into an empty list.
  SchemeResponse serve(const std::string& uri) {
    Captured c;
    serve_tile_request(uri, app, log, SchemeResponder(std::make_unique<Sink>(c)));
    EXPECT_EQ(c.got.size(), 1u);
    return c.got.empty() ? SchemeResponse{} : c.got[0];
  }
  // Gives the parsed payloads of one event name in the order they were stored, so the tests can
  // address them by index.
  std::vector<nlohmann::json> events(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events()) {
      if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }
  TileRequestLog log;
};

// Names the tile that contains a point. At zoom 15 and longitude 7, (7 + 180) / 360 * 32768 is
// about 17021.2, so x is 17021. These URIs carry a host and a query, while the literal ones in the
// tests below have neither, so both forms get exercised.
std::string tile_uri(int64_t layer, const char* attr, uint8_t z, double lat, double lon) {
  const uint32_t x = static_cast<uint32_t>(tiles::lon_to_tile_x(lon, z));
  const uint32_t y = static_cast<uint32_t>(tiles::lat_to_tile_y(lat, z));
  return fmt::format("qv://localhost/tile/{}/{}/{}/{}/{}.mvt?k=r1", layer, attr, z, x, y);
}

TEST_F(TileCommandsTest, ServedTilesStatusesHeadersAndMapDebug) {
  // No project: every well-formed tile fails.
  auto none = serve("qv://tile/3/value/14/8190/5447");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "tile error: no project is currently open");
  auto ev = events(commands::kMapDebugEvent);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["mode"], "error");
  EXPECT_EQ(ev[0]["error"], "no project is currently open");

  new_project("p");
  const int64_t s = create("S", "sensor");
  add_rows(s, points_around(45.0, 7.0, 500, 1));

  const auto first = serve(tile_uri(s, "value", 15, 45.0, 7.0));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers, (Headers{{"Content-Type", "application/vnd.mapbox-vector-tile"},
                                    {"Access-Control-Allow-Origin", "*"},
                                    {"Cache-Control", "no-store, no-cache, must-revalidate"},
                                    {"Pragma", "no-cache"}}));
  const auto again = serve(tile_uri(s, "value", 15, 45.0, 7.0));
  EXPECT_EQ(again.body, first.body);
  const auto alt = serve(tile_uri(s, "altitude", 15, 45.0, 7.0));
  EXPECT_EQ(alt.status, 200);
  ev = events(commands::kMapDebugEvent);
  // One event from the failed request before the project was opened, then one for each of the
  // three requests since.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1]["mode"], "raw");  // from the database: the layer is not loaded
  EXPECT_GT(ev[1]["featureCount"].get<uint32_t>(), 0u);
  EXPECT_EQ(ev[1]["bytes"], first.body.size());
  EXPECT_EQ(ev[2]["mode"], "cached");
  EXPECT_EQ(ev[2]["cacheHit"], true);
  // A cache hit reports no features even though the tile has some; only the byte count still
  // describes the body.
  EXPECT_EQ(ev[2]["featureCount"], 0);
  EXPECT_EQ(ev[2]["bytes"], first.body.size());
  EXPECT_EQ(ev[3]["mode"], "raw");  // another attribute: a miss
  EXPECT_EQ(ev[1].size(), 13u);

  // Zoom 10 is drawn from grid cells where zoom 15 gave single points, and only here is the cell
  // size checked.
  const auto agg = serve(tile_uri(s, "value", 10, 45.0, 7.0));
  EXPECT_EQ(agg.status, 200);
  ev = events(commands::kMapDebugEvent);
  EXPECT_EQ(ev.back()["mode"], "aggregated");
  EXPECT_DOUBLE_EQ(ev.back()["cellSizeDeg"].get<double>(), 0.016);

  // This URI has all its parts, so it is taken as a tile request and fails on its zoom with 500.
  // The next one lacks the last coordinate, is not a tile URI at all and gets 404.
  const auto bad = serve("qv://tile/3/value/25/0/0");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "tile error: internal: invalid tile: invalid tile coordinate z=25 x=0 y=0");
  EXPECT_EQ(bad.headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
  const auto missing = serve("qv://tile/3/value/14/1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not a tile URI: qv://tile/3/value/14/1");

  const int64_t w = create("W", "wind");
  const auto wind = serve(fmt::format("qv://tile/{}/value/14/0/0", w));
  EXPECT_EQ(wind.status, 500);
  EXPECT_EQ(wind.body, fmt::format("tile error: internal: tile_mvt: layer {} is Wind, expected a "
                                   "point layer",
                                   w));
}

TEST_F(TileCommandsTest, ChangedRowsNeverServeTheOldTile) {
  new_project("p");
  const int64_t s = create("S", "sensor");
  add_rows(s, points_around(45.0, 7.0, 50, 2));
  const auto before = serve(tile_uri(s, "value", 15, 45.0, 7.0));
  ASSERT_EQ(before.status, 200);
  // Adds 50 more points after the tile was cached. The different body and the mode "raw" together
  // show that the tile was built again and not taken from the cache.
  add_rows(s, points_around(45.0, 7.0, 50, 3));
  const auto after = serve(tile_uri(s, "value", 15, 45.0, 7.0));
  EXPECT_NE(after.body, before.body);
  EXPECT_EQ(events(commands::kMapDebugEvent).back()["mode"], "raw");
}

TEST_F(TileCommandsTest, PointStoreAndDatabaseAgreeOnCells) {
  new_project("p");
  const int64_t s = create("S", "sensor");
  add_rows(s, points_around(45.0, 7.0, 3000, 4));
  ASSERT_TRUE(load_layer_columns(*state, LayerId(s)));
  const auto columns = state->point_store_get(LayerId(s));
  ASSERT_TRUE(columns);
  // Compares both ways of making cells at three zooms below the cutoff of 14. The lock is taken
  // anew in each round and let go at its end.
  for (uint8_t z : {8, 11, 13}) {
    const uint32_t x = static_cast<uint32_t>(tiles::lon_to_tile_x(7.0, z));
    const uint32_t y = static_cast<uint32_t>(tiles::lat_to_tile_y(45.0, z));
    const Bbox b = tiles::tile_bounds(z, x, y);
    TilesConfig cfg;
    cfg.zoom_cutoff = 14;
    cfg.grid_cell_size_deg = 0.001;
    const double cell = tiles::aggregation_cell_size(cfg, z);
    auto mem = tiles::cells_from_columns(*columns, TileAttr::Value, b, cell);
    auto guard = state->lock();
    auto db = (*guard).get()->store().sensor_repo().fetch_tile_aggregated(
        LayerId(s), SensorColumn::Value, b, cell);
    ASSERT_TRUE(db);
    std::map<std::pair<int64_t, int64_t>, TileCell> by_cell;
    // Keyed by cell, so the order in which the database returns its rows does not matter. With
    // equal sizes, finding each in-memory cell in the map proves that the two sets match.
    for (const TileCell& c : *db) by_cell[{c.cx, c.cy}] = c;
    // The cast makes a failure print the zoom as a number; a uint8_t would be streamed as a
    // character.
    ASSERT_EQ(by_cell.size(), mem.size()) << int(z);
    for (const TileCell& c : mem) {
      const TileCell& d = by_cell.at({c.cx, c.cy});
      EXPECT_EQ(c.count, d.count);
      EXPECT_EQ(c.value, d.value);
      // The means of the coordinates may differ in their last bits when the two paths add in a
      // different order, hence the tolerance. Counts and values are compared exactly.
      EXPECT_NEAR(c.mean_lat, d.mean_lat, 1e-9);
      EXPECT_NEAR(c.mean_lon, d.mean_lon, 1e-9);
    }
  }
}

TEST_F(TileCommandsTest, ATileThatGathersMuchOfTheLayerIsDrawnFromItsColumns) {
  new_project("p");
  const LayerId s(create("S", "sensor"));
  add_rows(s.value, points_around(45.0, 7.0, 2000, 9));
  // At zoom 8, x is 132, since (7 + 180) / 360 * 256 is about 132.98. That tile spans longitudes
  // 5.625 to 7.03125, so points between 6.99 and 7.01 all fall inside it.
  const TileKey whole{s, TileAttr::Value, 8, static_cast<uint32_t>(tiles::lon_to_tile_x(7.0, 8)),
                      static_cast<uint32_t>(tiles::lat_to_tile_y(45.0, 8))};
  // Nothing loaded and no load running: the request loads the columns
  // itself and draws them.
  state->point_store_remove(s);
  const auto loaded = commands::build_sensor_tile_inner(*state, whole);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(state->point_store_get(s));

  // A load of the layer is running: the request for a tile holding the
  // whole layer waits for it and draws the columns it brings.
  const uint64_t serial = state->lock()->get()->serial();
  // The build above left the columns in the store. Unless they are removed, the request would find
  // them and have nothing to wait for.
  state->point_store_remove(s);
  ASSERT_TRUE(state->begin_column_load(serial, s));
  // Starts as an error, so that the check after the join fails if the thread never stored a
  // result.
  AppResult<tiles::TileBuild> waited = Err(AppError::internal("not run"));
  std::thread request([&] { waited = commands::build_sensor_tile_inner(*state, whole); });
  ASSERT_TRUE(load_layer_columns(*state, s, [](ActiveProject& p, LayerId l) {
    return p.store().fetch_all_columns(l).map(
        [](SensorColumns c) { return std::optional<SensorColumns>(std::move(c)); });
  }));
  state->end_column_load(serial, s);
  // Joined only after the load has ended, because the request waits for that load. The result may
  // be read only once its thread is finished.
  request.join();
  ASSERT_TRUE(waited) << waited.error().message();
  const auto from_columns = commands::build_sensor_tile_inner(*state, whole);
  ASSERT_TRUE(from_columns);
  EXPECT_EQ(waited->bytes, from_columns->bytes);
  EXPECT_EQ(loaded->bytes, from_columns->bytes);

  // A raw tile gathers little of a layer and does not wait: a load that
  // never ends does not hold it.
  state->point_store_remove(s);
  ASSERT_TRUE(state->begin_column_load(serial, s));
  // A zoom 15 tile is 360 / 32768, about 0.011 degrees, wide, roughly half of the 0.02 degrees the
  // points spread over.
  const TileKey small{s, TileAttr::Value, 15, static_cast<uint32_t>(tiles::lon_to_tile_x(7.0, 15)),
                      static_cast<uint32_t>(tiles::lat_to_tile_y(45.0, 15))};
  EXPECT_TRUE(commands::build_sensor_tile_inner(*state, small));
  // Closes the load begun above, which had to stay open while the small tile was built.
  state->end_column_load(serial, s);
}

TEST_F(TileCommandsTest, TileMvtCommand) {
  new_project("p");
  const int64_t s = create("S", "sensor");
  add_rows(s, points_around(45.0, 7.0, 20, 5));
  const auto bytes =
      ok("tile_mvt", {{"layerId", s}, {"attr", nullptr}, {"z", 0}, {"x", 0}, {"y", 0}});
  EXPECT_TRUE(bytes.is_array());
  EXPECT_GT(bytes.size(), 10u);
  EXPECT_EQ(fails("tile_mvt", {{"layerId", s}, {"attr", "speed"}, {"z", 0}, {"x", 0}, {"y", 0}}),
            app_error("Internal", "internal: unknown color attribute: speed"));
  // Leaving out the attribute is accepted, so the error is about the coordinate: zoom 0 has the
  // single tile 0/0.
  EXPECT_EQ(fails("tile_mvt", {{"layerId", s}, {"z", 0}, {"x", 1}, {"y", 0}})["message"],
            "internal: invalid tile: invalid tile coordinate z=0 x=1 y=0");
  // The tile that was built and the one with the bad coordinate each left an event.
  EXPECT_EQ(events(commands::kMapDebugEvent).size(), 2u);  // the unknown attribute built nothing
}

TEST_F(TileCommandsTest, PrewarmEstimates) {
  using commands::estimate_prewarm_tiles;
  // A box without extent still counts six tiles, the same total that the prewarm of a one-point
  // layer announces in the next test.
  EXPECT_EQ(estimate_prewarm_tiles(Bbox{45.5, 45.5, 7.25, 7.25}), 6u);
  EXPECT_EQ(estimate_prewarm_tiles(Bbox{40, 50, 0, 20}), 256u);
}

TEST_F(TileCommandsTest, ProjectOpenPrewarmEventsAndCancel) {
  new_project("p");
  const int64_t a = create("A", "sensor");
  const int64_t e = create("E", "sensor");  // empty: not planned
  add_rows(a, {SinkRow(storage::testing::sample_point(0))});
  const size_t before = app.events().size();
  commands::prewarm_project_layers(app, *state, {LayerId(e)});
  EXPECT_EQ(app.events().size(), before);  // nothing to do: no job, no event

  // The prewarm runs to its end within this call, so its events can be read without a join. The
  // empty layer adds nothing to the total.
  commands::prewarm_project_layers(app, *state, {LayerId(e), LayerId(a)});
  auto progress = events(kProgressEvent);
  std::vector<nlohmann::json> job;
  for (auto& p : progress) {
    if (p["jobId"] == "project-open-phase" && p["kind"] != "started") job.push_back(p);
    if (p["kind"] == "started" && p["label"] == commands::kProjectOpenPrewarmLabel) {
      EXPECT_EQ(p["total"], 6);
    }
  }
  // Six progress events, one per tile with current running from 1 to 6, and then the done event.
  ASSERT_EQ(job.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(job[static_cast<size_t>(i)]["current"], i + 1);
  EXPECT_EQ(job[6]["kind"], "done");
  EXPECT_EQ(job[6]["success"], true);
  EXPECT_TRUE(state->point_store_get(LayerId(a)));  // loaded first

  // Cancelled while the second tile reports: the job ends before the third.
  state->invalidate_tile_cache_for_layer(LayerId(a));
  // The hook runs inside emit on the thread that builds the tiles, so the cancel is in place
  // before the third tile can start. Looking up "kind" with a default lets payloads without that
  // key pass.
  app.on_emit = [&](const std::string& payload) {
    auto j = nlohmann::json::parse(payload);
    if (j.value("kind", "") == "progress" && j["current"] == 2)
      state->jobs().cancel("project-open-phase");
  };
  // Remembers how many progress events the first run left, so that only those of the cancelled run
  // are counted below.
  const size_t mark = events(kProgressEvent).size();
  commands::prewarm_project_layers(app, *state, {LayerId(a)});
  app.on_emit = nullptr;
  auto tail = events(kProgressEvent);
  tail.erase(tail.begin(), tail.begin() + static_cast<ptrdiff_t>(mark));
  ASSERT_EQ(tail.size(), 4u);  // started, 1, 2, done
  EXPECT_EQ(tail[3]["kind"], "done");
  EXPECT_EQ(tail[3]["message"], "cancelled");
}

TEST_F(TileCommandsTest, OpeningAProjectWithPointsEndsWithThePrewarmsDone) {
  const auto dir = new_project("p");
  const int64_t a = create("A", "sensor");
  add_rows(a, points_around(45.0, 7.0, 100, 6));
  ok("project_close");
  // A slow last phase: the prewarm, fast on 100 points, must still come after it.
  app.on_emit = [](const std::string& payload) {
    if (payload.find("Enumerating layers") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  ok("project_open", {{"path", dir.string()}});
  auto done = app.wait_for([](const nlohmann::json& j) {
    return j.value("kind", "") == "done" && j.value("jobId", "") == "project-open-phase";
  });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["success"], true);
  // Joined before the hook is cleared, because a job still running could be calling it. It also
  // means that any event sent after the done is already stored when the order is checked.
  app.join();
  app.on_emit = nullptr;
  EXPECT_TRUE(state->point_store_get(LayerId(a)));
  // The phases' job id ends with the prewarm's done: nothing starts after it.
  std::vector<std::string> order;
  // Collects the labels of started events and each done in sequence, so a done sent between the
  // last phase and the prewarm would break the expected ending.
  for (auto& p : events(kProgressEvent)) {
    if (p["jobId"] != "project-open-phase") continue;
    if (p["kind"] == "started") order.push_back(p["label"]);
    if (p["kind"] == "done") order.push_back("done");
  }
  // Keeps size() - 3 below from wrapping around when too few entries were collected.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[order.size() - 3], "Enumerating layers…");
  EXPECT_EQ(order[order.size() - 2], std::string(commands::kProjectOpenPrewarmLabel));
  EXPECT_EQ(order.back(), "done");
}

TEST_F(TileCommandsTest, LayerPrewarmCommand) {
  new_project("p");
  const int64_t s = create("S", "sensor");
  const int64_t w = create("W", "wind");
  add_rows(s, points_around(45.0, 7.0, 100, 7));
  // A wind layer is not an error for this command: it answers null as for a sensor layer, but
  // loads no columns.
  EXPECT_EQ(call("prewarm_sensor_layer", {{"layerId", w}}).json, "null");
  EXPECT_EQ(call("prewarm_sensor_layer", {{"layerId", s}}).json, "null");
  // The prewarm may run as a blocking job, so its effects are checked only after the join.
  app.join();
  EXPECT_FALSE(state->point_store_get(LayerId(w)));
  EXPECT_TRUE(state->point_store_get(LayerId(s)));
  const uint32_t x = static_cast<uint32_t>(tiles::lon_to_tile_x(7.0, 12));
  const uint32_t y = static_cast<uint32_t>(tiles::lat_to_tile_y(45.0, 12));
  EXPECT_TRUE(state->tile_cache_get(TileKey{LayerId(s), TileAttr::Value, 12, x, y}));
  // Prewarmed tiles go into the cache without map-debug events, unlike tiles that are asked for.
  EXPECT_TRUE(events(commands::kMapDebugEvent).empty());
}

}  // namespace
}  // namespace qv::app::testing
