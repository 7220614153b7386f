// The poisoning of a ranked mutex. The lock order's own checks are tested
// with the application's order, on AppState (app/tests/state_test.cc).
#include "tiles/ranked_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::tiles {
namespace {

TEST(PoisonGuardTest, OnlyAnUnwindingHolderPoisons) {
  RankedMutex mu(LockRank{1, "tile-cache"});
  { PoisonGuard g(mu); }
  EXPECT_FALSE(mu.poisoned());
  // An exception already in flight when the lock was taken is not the
  // holder's own.
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    { PoisonGuard g(mu); }
  }
  EXPECT_FALSE(mu.poisoned());
  try {
    PoisonGuard g(mu);
    throw std::runtime_error("inner");
  } catch (...) {
  }
  EXPECT_TRUE(mu.poisoned());
}

}  // namespace
}  // namespace qv::tiles
