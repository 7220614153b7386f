// The command thread, the asynchronous runtime and the blocking pool.
#include "app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace qv::app {
namespace {

// Long jobs never queue behind each other: each one blocked until all have
// started only finishes when the pool grew a thread for every one.
TEST(RuntimeTest, BlockingPoolGrowsForConcurrentJobs) {
  Runtime rt(1, 64);
  constexpr int kJobs = 12;
  std::latch all_started(kJobs);
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn_blocking([&] {
      all_started.arrive_and_wait();
      done++;
    });
  }
  rt.wait_idle();
  EXPECT_EQ(done, kJobs);
}

TEST(RuntimeTest, CommandThreadIsSerialAndFifo) {
  Runtime rt(1, 4);
  std::vector<int> order;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 100; ++i) {
    rt.post_command([&, i] {
      order.push_back(i);  // only ever touched by the one command thread
      ids.insert(std::this_thread::get_id());
    });
  }
  rt.wait_idle();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(RuntimeTest, RunBlockingCarriesResultsAndExceptions) {
  Runtime rt(2, 4);
  std::promise<AppResult<int>> ok, thrown;
  run_blocking<int>(
      rt, [] { return AppResult<int>(7); }, [&](AppResult<int> r) { ok.set_value(std::move(r)); });
  run_blocking<int>(
      rt, []() -> AppResult<int> { throw std::runtime_error("disk vanished"); },
      [&](AppResult<int> r) { thrown.set_value(std::move(r)); });
  EXPECT_EQ(*ok.get_future().get(), 7);
  auto failed = thrown.get_future().get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "internal: background task failed: disk vanished");
}

// Destroying the runtime runs what was posted, and what that posts in turn.
TEST(RuntimeTest, DestructionDrainsChainedWork) {
  std::atomic<int> steps{0};
  {
    Runtime rt(2, 4);
    rt.spawn([&] {
      steps++;
      rt.spawn_blocking([&] {
        steps++;
        rt.spawn([&] { steps++; });
      });
    });
  }
  EXPECT_EQ(steps, 3);
}

}  // namespace
}  // namespace qv::app
