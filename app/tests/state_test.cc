// AppState: the project slot and its emptying of the caches, poisoning of
// the project lock, the lock order, the generation rule for both caches,
// project identity and the point-store publishing. The caches themselves
// are tested in tiles/tests.
#include "app/spine/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/temp_dir.h"
#include "tiles/tests/test_columns.h"

namespace qv::app {
namespace {

using tiles::LockRank;
using tiles::PoisonGuard;
using tiles::RankedMutex;
using tiles::testing::columns;
using tiles::testing::lats;

TileKey key(int64_t layer, uint32_t x, TileAttr attr = TileAttr::Value) {
  return TileKey{LayerId(layer), attr, 12, x, 7};
}

ActiveProject project(const std::string& dir) {
  return ActiveProject(dir, nullptr);
}

class AppStateTest : public ::testing::Test {
 protected:
  void fill_caches(LayerId layer) {
    ASSERT_TRUE(state.tile_cache_put(key(layer.value, 0), "tile", state.tile_cache_ticket(layer)));
    ASSERT_TRUE(state.point_store_set(layer, std::make_shared<const SensorColumns>(columns({1})),
                                      state.point_store_ticket(layer)));
  }
  bool caches_empty(LayerId layer) {
    return !state.tile_cache_get(key(layer.value, 0)) && !state.point_store_get(layer);
  }

  AppState state{"/data"};
};

TEST_F(AppStateTest, NewStateIsEmpty) {
  EXPECT_EQ(state.app_data_dir(), "/data");
  EXPECT_EQ(state.active_dir().value(), std::nullopt);
  auto guard = state.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->get(), nullptr);
  EXPECT_EQ(guard->project().error().kind(), AppError::Kind::NoActiveProject);
}

TEST_F(AppStateTest, SetAndTakeEmptyBothCaches) {
  // take with nothing open still empties the caches.
  fill_caches(LayerId(3));
  auto none = state.take();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(caches_empty(LayerId(3)));

  ASSERT_TRUE(state.set(project("/p/a")));
  fill_caches(LayerId(3));
  // Layer 3 also exists in the next project: nothing of A's survives.
  ASSERT_TRUE(state.set(project("/p/b")));
  EXPECT_TRUE(caches_empty(LayerId(3)));
  EXPECT_EQ(state.active_dir().value(), std::filesystem::path("/p/b"));

  fill_caches(LayerId(3));
  auto taken = state.take();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->dir(), "/p/b");
  EXPECT_TRUE(caches_empty(LayerId(3)));
  EXPECT_EQ(state.active_dir().value(), std::nullopt);
}

TEST_F(AppStateTest, SetClosesThePreviousConnectionBeforeReturning) {
  test_support::TempDir tmp;
  const std::filesystem::path& root = tmp.path();
  auto a = storage::SqliteStore::open(root / "a");
  auto b = storage::SqliteStore::open(root / "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(state.set(ActiveProject(root / "a", std::move(*a))));
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    auto p = guard->project();
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->store().create_layer("x", LayerKind::Sensor));
  }
  // Closing the last connection of a WAL database checkpoints and removes
  // its "-wal" file.
  ASSERT_TRUE(std::filesystem::exists(root / "a" / "project.db-wal"));
  ASSERT_TRUE(state.set(ActiveProject(root / "b", std::move(*b))));
  EXPECT_FALSE(std::filesystem::exists(root / "a" / "project.db-wal"));
  ASSERT_TRUE(state.take());
}

TEST_F(AppStateTest, PoisonedProjectLockFailsEveryProjectOperation) {
  ASSERT_TRUE(state.set(project("/p/a")));
  try {
    auto guard = state.lock();
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }
  const std::string text =
      "internal: active-project lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(state.lock().error().message(), text);
  EXPECT_EQ(state.active_dir().error().message(), text);
  EXPECT_EQ(state.set(project("/p/b")).error().message(), text);
  EXPECT_EQ(state.take().error().message(), text);
  // The caches are not behind that lock and keep working.
  ASSERT_TRUE(state.tile_cache_put(key(1, 0), "t", state.tile_cache_ticket(LayerId(1))));
  EXPECT_EQ(state.tile_cache_get(key(1, 0)), "t");
}

// A long write commits without the guard, holding only the commit lock:
// the guard stays free for the window's commands, and the project is not
// switched or closed under the commit.
TEST_F(AppStateTest, AProjectSwitchWaitsForACommitWhileTheGuardStaysFree) {
  ASSERT_TRUE(state.set(project("/p/a")));
  std::optional<PoisonGuard> commit(state.committing());
  EXPECT_TRUE(state.lock());
  std::atomic<bool> switched = false;
  std::thread other([&] {
    EXPECT_TRUE(state.set(project("/p/b")));
    switched = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(switched);
  EXPECT_EQ(state.active_dir().value(), std::filesystem::path("/p/a"));
  commit.reset();
  other.join();
  EXPECT_TRUE(switched);
  EXPECT_EQ(state.active_dir().value(), std::filesystem::path("/p/b"));
}

TEST(LockOrderTest, PermittedOrderPasses) {
  RankedMutex active(lock_order::kActiveProject);
  RankedMutex tiles(lock_order::kTileCache);
  RankedMutex points(lock_order::kPointStore);
  PoisonGuard a(active);
  { PoisonGuard t(tiles); }
  { PoisonGuard p(points); }
  PoisonGuard t(tiles);
  PoisonGuard p(points);
}

TEST(LockOrderDeathTest, WrongOrderAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    LockRank first;
    LockRank second;
    const char* message;
  };
  namespace R = lock_order;
  const Case cases[] = {
      {R::kTileCache, R::kActiveProject,
       "taking the active-project lock while holding the tile-cache lock"},
      {R::kPointStore, R::kTileCache,
       "taking the tile-cache lock while holding the point-store lock"},
      {R::kPointStore, R::kActiveProject,
       "taking the active-project lock while holding the point-store lock"},
      {R::kActiveProject, R::kActiveProject,
       "taking the active-project lock while holding the active-project lock"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          RankedMutex first(c.first);
          RankedMutex second(c.second);
          PoisonGuard g1(first);
          PoisonGuard g2(second);
        },
        c.message);
  }
}

// The state's own operations keep the order: a project operation may use
// the caches and mark a change while it holds the guard.
TEST_F(AppStateTest, CachesUsableUnderTheProjectGuard) {
  ASSERT_TRUE(state.set(project("/p/a")));
  auto guard = state.lock();
  ASSERT_TRUE(guard);
  const CacheTicket t = state.tile_cache_ticket(LayerId(1));
  EXPECT_TRUE(state.tile_cache_put(key(1, 0), "t", t));
  EXPECT_TRUE(state.tile_cache_get(key(1, 0)));
  (void)guard->rows_changed(LayerId(1));
  EXPECT_FALSE(state.tile_cache_get(key(1, 0)));
  EXPECT_FALSE(state.point_store_get(LayerId(1)));
}

TEST(LockOrderDeathTest, TakingTheProjectLockTwiceOnOneThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AppState state("/d");
        auto guard = state.lock();
        (void)state.active_dir();
      },
      "taking the active-project lock while holding the active-project lock");
}

// A result built before a change or a project switch is dropped; one built
// after it is kept.
TEST_F(AppStateTest, GenerationRule) {
  ASSERT_TRUE(state.set(project("/p/a")));
  const LayerId l1(1), l2(2);
  struct Change {
    const char* name;
    std::function<void()> apply;
    bool drops_layer2;
  };
  const Change changes[] = {
      {"rows changed under the guard", [&] { (void)state.lock()->rows_changed(l1); }, false},
      {"tiles invalidated", [&] { state.invalidate_tile_cache_for_layer(l1); }, false},
      {"point entry removed", [&] { state.point_store_remove(l1); }, false},
      {"project switched", [&] { ASSERT_TRUE(state.set(project("/p/b"))); }, true},
      {"project closed", [&] { ASSERT_TRUE(state.take()); }, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const CacheTicket tile1 = state.tile_cache_ticket(l1);
    const CacheTicket tile2 = state.tile_cache_ticket(l2);
    const CacheTicket point1 = state.point_store_ticket(l1);
    const CacheTicket point2 = state.point_store_ticket(l2);
    c.apply();
    const bool tiles_follow = std::string(c.name) != "point entry removed";
    const bool points_follow = std::string(c.name) != "tiles invalidated";
    EXPECT_EQ(state.tile_cache_put(key(1, 0), "old", tile1), !tiles_follow);
    EXPECT_EQ(state.tile_cache_put(key(2, 0), "old", tile2), !c.drops_layer2);
    EXPECT_EQ(state.point_store_set(l1, std::make_shared<const SensorColumns>(), point1),
              !points_follow);
    EXPECT_EQ(state.point_store_set(l2, std::make_shared<const SensorColumns>(), point2),
              !c.drops_layer2);
    // A ticket taken now is current.
    EXPECT_TRUE(state.tile_cache_put(key(1, 0), "new", state.tile_cache_ticket(l1)));
    EXPECT_EQ(state.tile_cache_get(key(1, 0)), "new");
    EXPECT_TRUE(state.point_store_set(l1, std::make_shared<const SensorColumns>(columns({5})),
                                      state.point_store_ticket(l1)));
    ASSERT_TRUE(state.set(project("/p/reset")));
  }
}

TEST_F(AppStateTest, AnOperationNeverWritesIntoAnotherProject) {
  ASSERT_TRUE(state.set(project("/p/a")));
  uint64_t read_from = 0;
  {
    auto guard = state.lock();
    read_from = guard->project().value()->serial();
  }
  {
    auto guard = state.lock();
    EXPECT_TRUE(guard->same_project(read_from));
  }
  // Switched, even to the same folder, between the read and the write.
  ASSERT_TRUE(state.set(project("/p/a")));
  {
    auto guard = state.lock();
    auto target = guard->same_project(read_from);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message(),
              "internal: the open project changed while the operation ran; nothing was written");
  }
  ASSERT_TRUE(state.take());
  EXPECT_EQ(state.lock()->same_project(read_from).error().kind(), AppError::Kind::NoActiveProject);
}

class LoadTest : public AppStateTest {
 protected:
  // A store stand-in: layer 1 is a sensor layer whose rows are `rows`,
  // layer 2 a wind layer; anything else is unknown.
  LayerColumnsReader reader() {
    return [this](ActiveProject&, LayerId id) -> CoreResult<std::optional<SensorColumns>> {
      ++reads;
      if (id == LayerId(1)) return std::optional<SensorColumns>(columns(rows));
      if (id == LayerId(2)) return std::optional<SensorColumns>();
      return Err(CoreError::layer_not_found(id));
    };
  }
  std::vector<double> rows = {1, 2};
  int reads = 0;
};

TEST_F(LoadTest, LoadLayerColumns) {
  EXPECT_EQ(load_layer_columns(state, LayerId(1), reader()).error().kind(),
            AppError::Kind::NoActiveProject);
  ASSERT_TRUE(state.set(project("/p/a")));
  ASSERT_TRUE(load_layer_columns(state, LayerId(1), reader()));
  EXPECT_EQ(lats(state.point_store_get(LayerId(1))), (std::vector<double>{1, 2}));
  ASSERT_TRUE(load_layer_columns(state, LayerId(2), reader()));
  EXPECT_FALSE(state.point_store_get(LayerId(2)));
  auto unknown = load_layer_columns(state, LayerId(9), reader());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "core: layer not found: LayerId(9)");
}

TEST_F(LoadTest, PublishAfterAnIngest) {
  ASSERT_TRUE(state.set(project("/p/a")));
  const LayerId l(1);

  // Loaded before the change: the new rows are appended; a reader of the
  // old entry keeps its rows.
  ASSERT_TRUE(load_layer_columns(state, l, reader()));
  auto held = state.point_store_get(l);
  RowsChange change = state.lock()->rows_changed(l);
  EXPECT_FALSE(state.point_store_get(l));  // readers go to the store meanwhile
  publish_ingested_columns(state, change, 2, columns({3, 4}), reader());
  EXPECT_EQ(lats(state.point_store_get(l)), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(lats(held), (std::vector<double>{1, 2}));

  // First row 0 installs the new rows as the whole layer.
  change = state.lock()->rows_changed(l);
  publish_ingested_columns(state, change, 0, columns({7}), reader());
  EXPECT_EQ(lats(state.point_store_get(l)), (std::vector<double>{7}));

  // Not loaded: read whole from the store.
  state.point_store_remove(l);
  change = state.lock()->rows_changed(l);
  const int reads_before = reads;
  publish_ingested_columns(state, change, 2, columns({3}), reader());
  EXPECT_EQ(reads, reads_before + 1);
  EXPECT_EQ(lats(state.point_store_get(l)), (std::vector<double>{1, 2}));

  // No columns: nothing.
  change = state.lock()->rows_changed(l);
  publish_ingested_columns(state, change, 2, std::nullopt, reader());
  EXPECT_FALSE(state.point_store_get(l));
}

// The two races the generations close for publishing.
TEST_F(LoadTest, PublishNeverStoresRowsOfAnOlderStateOrAnotherProject) {
  ASSERT_TRUE(state.set(project("/p/a")));
  const LayerId l(1);
  ASSERT_TRUE(load_layer_columns(state, l, reader()));

  // A reader loaded the layer after the commit (it holds the new rows
  // already): appending again would double them.
  RowsChange change = state.lock()->rows_changed(l);
  rows = {1, 2, 3};
  ASSERT_TRUE(load_layer_columns(state, l, reader()));
  publish_ingested_columns(state, change, 2, columns({3}), reader());
  EXPECT_EQ(lats(state.point_store_get(l)), (std::vector<double>{1, 2, 3}));

  // The layer changed again before this publish: that change publishes.
  RowsChange first = state.lock()->rows_changed(l);
  RowsChange second = state.lock()->rows_changed(l);
  publish_ingested_columns(state, first, 3, columns({4}), reader());
  EXPECT_FALSE(state.point_store_get(l));
  publish_ingested_columns(state, second, 0, columns({9}), reader());
  EXPECT_EQ(lats(state.point_store_get(l)), (std::vector<double>{9}));

  // The project was switched between the commit and the publish: the same
  // layer id in the new project gets nothing of the old one.
  change = state.lock()->rows_changed(l);
  ASSERT_TRUE(state.set(project("/p/b")));
  publish_ingested_columns(state, change, 0, columns({8}), reader());
  publish_ingested_columns(state, change, 3, columns({8}), reader());
  EXPECT_FALSE(state.point_store_get(l));
}

TEST_F(LoadTest, LoadingFromTheRealStore) {
  test_support::TempDir tmp;
  const std::filesystem::path& root = tmp.path();
  auto store = storage::SqliteStore::open(root);
  ASSERT_TRUE(store);
  auto wind = (*store)->create_layer("w", LayerKind::Wind);
  ASSERT_TRUE(wind);
  ASSERT_TRUE(state.set(ActiveProject(root, std::move(*store))));
  // A wind layer loads nothing; an unknown id is the store's LayerNotFound.
  EXPECT_TRUE(load_layer_columns(state, *wind));
  EXPECT_FALSE(state.point_store_get(*wind));
  EXPECT_EQ(load_layer_columns(state, LayerId(77)).error().message(),
            "core: layer not found: LayerId(77)");
  ASSERT_TRUE(state.take());
}

// A store of its own in a scratch folder, opened in the slot, with one
// sensor layer of n rows.
class RealStoreLoadTest : public AppStateTest {
 protected:
  LayerId open_with_rows(const std::string& name, int n) {
    auto store = storage::SqliteStore::open(tmp.path() / name);
    EXPECT_TRUE(store);
    if (!store) return LayerId(-1);
    const auto layer = (*store)->create_layer("survey", LayerKind::Sensor);
    EXPECT_TRUE(layer);
    EXPECT_TRUE(storage::testing::write_file(**store, *layer, LayerKind::Sensor,
                                             storage::testing::sensor_rows(n)));
    EXPECT_TRUE(state.set(ActiveProject(tmp.path() / name, std::move(*store))));
    return layer.value_or(LayerId(-1));
  }
  uint64_t serial() { return state.lock()->get()->serial(); }

  test_support::TempDir tmp;
};

// Row indices far apart (a damaged or hand-made file): the load reads the
// two rows, whatever the span between them.
TEST_F(RealStoreLoadTest, ALayerWhoseIdxValuesLieFarApartLoads) {
  const LayerId layer = open_with_rows("p", 2);
  storage::testing::RawDb(tmp.path() / "p" / "project.db")
      .exec(fmt::format("UPDATE sensor_point SET idx = {} WHERE idx = 1", int64_t{1} << 62));
  ASSERT_TRUE(load_layer_columns(state, layer));
  ASSERT_TRUE(state.point_store_get(layer));
  EXPECT_EQ(state.point_store_get(layer)->size(), 2u);
  ASSERT_TRUE(state.take());
}

// A load running in one project never holds up the layer of the same id in
// the project opened after it.
TEST_F(RealStoreLoadTest, ALoadWaitsOnlyForItsOwnProjectsLayer) {
  const LayerId layer = open_with_rows("a", 5);
  const uint64_t first = serial();
  ASSERT_TRUE(state.begin_column_load(first, layer));
  ASSERT_EQ(open_with_rows("b", 3), layer);
  auto load = std::async(std::launch::async, [&] { return load_layer_columns(state, layer); });
  const bool finished = load.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  state.end_column_load(first, layer);
  EXPECT_TRUE(finished);
  ASSERT_TRUE(load.get());
  ASSERT_TRUE(state.point_store_get(layer));
  EXPECT_EQ(state.point_store_get(layer)->size(), 3u);
  ASSERT_TRUE(state.take());
}

}  // namespace
}  // namespace qv::app
