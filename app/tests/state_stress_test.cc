// AppState under concurrent use: tile builders, point loaders, ingests that
// publish, a thread switching projects and jobs being cancelled, all at
// once, over a simulated database read and written under the project
// guard. Bounded and quick; run it under ThreadSanitizer (QV_TSAN) too.
// Afterwards every cached tile and loaded layer must match the database of
// the project that is open: nothing built from an older state survived.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/spine/progress.h"
#include "app/spine/state.h"
#include "app/tests/fake_app.h"
#include "storage/store.h"

namespace qv::app {
namespace {

constexpr int kLayers = 3;
constexpr int kIterations = 1500;

struct Database {
  // Rows of each layer per project serial; touched only under the guard.
  std::map<uint64_t, std::array<std::vector<double>, kLayers + 1>> rows;
};

SensorPoint point(double lat, double lon) {
  SensorPoint p;
  p.lat = lat;
  p.lon = lon;
  return p;
}

std::string tile_bytes(uint64_t serial, size_t rows) {
  return fmt::format("{}:{}", serial, rows);
}

TEST(AppStateStressTest, CachesAgreeWithTheOpenProjectAfterConcurrentUse) {
  AppState state("/data");
  Database db;
  ASSERT_TRUE(state.set(ActiveProject("/p/0", nullptr)));

  const LayerColumnsReader reader = [&db](ActiveProject& p,
                                          LayerId l) -> CoreResult<std::optional<SensorColumns>> {
    SensorColumns c;
    for (double v : db.rows[p.serial()][l.value]) {
      c.push_point(1, point(v, static_cast<double>(p.serial())));
    }
    return std::optional<SensorColumns>(std::move(c));
  };

  std::atomic<double> next_value{1};
  std::vector<std::thread> threads;
  // Workers run their iterations and go on for a while after the last
  // switch, so the project left open has cache entries to check.
  // Readers go on a little longer, after the writers have stopped too.
  std::atomic<bool> switching_done{false};
  std::atomic<int> writers_running{2};
  auto keep_going = [&switching_done](int& i, int& after, int iterations) {
    ++i;
    if (switching_done) ++after;
    return i < iterations || after < iterations / 4;
  };
  auto keep_reading = [&](int& i, int& after, int iterations) {
    ++i;
    if (switching_done && writers_running == 0) ++after;
    return i < iterations || after < iterations / 4;
  };

  // The invariant checked throughout: while the guard is held (so the
  // database cannot change), every cached tile and every loaded layer
  // agrees with the open project's database.
  std::atomic<int> checked{0};

  // Tile service: a cached tile is served (and checked), a missing one is
  // built from a read under the guard and stored with the ticket taken
  // before the read.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0, after = 0; keep_reading(i, after, kIterations);) {
        const LayerId l(1 + static_cast<int>(rng() % kLayers));
        const TileKey key{l, TileAttr::Value, 10, static_cast<uint32_t>(rng() % 40), 0};
        const CacheTicket ticket = state.tile_cache_ticket(l);
        std::string bytes;
        {
          auto guard = state.lock();
          ASSERT_TRUE(guard);
          ActiveProject* p = guard->get();
          if (!p) continue;
          bytes = tile_bytes(p->serial(), db.rows[p->serial()][l.value].size());
          if (auto cached = state.tile_cache_get(key)) {
            EXPECT_EQ(*cached, bytes);
            checked++;
            continue;
          }
        }
        std::this_thread::yield();  // widens the window in which a change can land
        (void)state.tile_cache_put(key, std::move(bytes), ticket);
      }
    });
  }

  // Point readers (checked) and loaders.
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    for (int i = 0, after = 0; keep_reading(i, after, kIterations);) {
      const LayerId l(1 + static_cast<int>(rng() % kLayers));
      std::shared_ptr<const SensorColumns> held;
      {
        auto guard = state.lock();
        ASSERT_TRUE(guard);
        ActiveProject* p = guard->get();
        if (!p) continue;
        held = state.point_store_get(l);
        if (held) {
          EXPECT_EQ(held->lat, db.rows[p->serial()][l.value]);
          checked++;
        }
      }
      if (!held) (void)load_layer_columns(state, l, reader);
    }
  });

  // Ingests: rows written under the guard, published after it, tiles
  // dropped; some changes reload instead of publishing.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      struct Stopped {
        std::atomic<int>& running;
        ~Stopped() { running--; }
      } stopped{writers_running};
      std::mt19937 rng(100 + t);
      for (int i = 0, after = 0; keep_going(i, after, kIterations / 3);) {
        const LayerId l(1 + static_cast<int>(rng() % kLayers));
        std::optional<RowsChange> change;
        uint32_t first_row = 0;
        double value = 0;
        {
          auto guard = state.lock();
          ASSERT_TRUE(guard);
          ActiveProject* p = guard->get();
          if (!p) continue;
          auto& rows = db.rows[p->serial()][l.value];
          first_row = static_cast<uint32_t>(rows.size());
          value = next_value.fetch_add(1);
          rows.push_back(value);
          change = guard->rows_changed(l);
        }
        if (rng() % 4 == 0) {
          (void)load_layer_columns(state, l, reader);
        } else {
          SensorColumns added;
          added.push_point(1, point(value, 0));
          // The lon of appended rows is not checked; lat carries the rows.
          publish_ingested_columns(state, *change, first_row, std::move(added), reader);
        }
        state.invalidate_tile_cache_for_layer(l);
      }
    });
  }

  // Project switches and closes.
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (i % 7 == 3) {
        ASSERT_TRUE(state.take());
      } else {
        ASSERT_TRUE(state.set(ActiveProject(fmt::format("/p/{}", i), nullptr)));
      }
    }
    ASSERT_TRUE(state.set(ActiveProject("/p/last", nullptr)));
    switching_done = true;
  });

  // Jobs started, cancelled from another thread, ended.
  testing::FakeApp app;
  std::atomic<bool> jobs_done{false};
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations / 3; ++i) {
      auto job = JobHandle::start(app, state.jobs(), "stress", std::nullopt);
      job.tick_once();
      if (job.is_cancelled()) {
        std::move(job).cancelled();
      } else if (i % 2) {
        std::move(job).finish();
      }
    }
    jobs_done = true;
  });
  threads.emplace_back([&] {
    uint64_t n = 1;
    while (!jobs_done) state.jobs().cancel(fmt::format("job-{}", n++ % 600));
  });

  for (auto& t : threads) t.join();

  // Quiescent: compare every cache entry with the open project's database.
  uint64_t serial = 0;
  std::array<std::vector<double>, kLayers + 1> expected;
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    ActiveProject* p = guard->get();
    ASSERT_TRUE(p);
    serial = p->serial();
    expected = db.rows[serial];
  }
  for (int l = 1; l <= kLayers; ++l) {
    if (auto c = state.point_store_get(LayerId(l))) {
      EXPECT_EQ(c->lat, expected[l]) << "layer " << l;
      ++checked;
    }
    for (uint32_t x = 0; x < 40; ++x) {
      if (auto t = state.tile_cache_get(TileKey{LayerId(l), TileAttr::Value, 10, x, 0})) {
        EXPECT_EQ(*t, tile_bytes(serial, expected[l].size())) << "layer " << l << " x " << x;
        ++checked;
      }
    }
  }
  RecordProperty("entries_checked", checked.load());
}

}  // namespace
}  // namespace qv::app
