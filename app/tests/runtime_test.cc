// The command thread and the asynchronous runtime.
#include "app/spine/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace qv::app {
namespace {

TEST(RuntimeTest, CommandThreadIsSerialAndFifo) {
  Runtime rt(2);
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
  EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
}

// Destroying the runtime runs what was posted, and what that posts in turn,
// also after a task that threw.
TEST(RuntimeTest, DestructionDrainsChainedWork) {
  std::atomic<int> steps{0};
  {
    Runtime rt(2);
    rt.spawn([] { throw std::runtime_error("ignored"); });
    rt.spawn([&] {
      steps++;
      rt.post_command([&] {
        steps++;
        rt.spawn([&] { steps++; });
      });
    });
  }
  EXPECT_EQ(steps, 3);
}

}  // namespace
}  // namespace qv::app
