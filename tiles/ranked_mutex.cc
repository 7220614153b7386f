// RankedMutex: the per-thread record of held locks behind the order check,
// and the poisoning guard.
#include "tiles/ranked_mutex.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace qv::tiles {

namespace {

// The lock this thread holds at each level; null where it holds none.
thread_local std::array<const RankedMutex*, LockRank::kLevels> held_at_level{};

[[noreturn]] void lock_order_violation(LockRank taking, LockRank held) {
  (void)std::fprintf(stderr,
                     "lock order violation: taking the %.*s lock while holding the %.*s lock\n",
                     static_cast<int>(taking.name.size()), taking.name.data(),
                     static_cast<int>(held.name.size()), held.name.data());
  std::abort();
}

}  // namespace

RankedMutex::RankedMutex(LockRank rank) : rank_(rank) {
  if (rank_.level >= LockRank::kLevels) {
    (void)std::fprintf(stderr, "lock rank %u of the %.*s lock is outside the order\n",
                       static_cast<unsigned>(rank_.level), static_cast<int>(rank_.name.size()),
                       rank_.name.data());
    std::abort();
  }
}

void RankedMutex::lock() {
  // Any held level at or after ours breaks the order (or would self-deadlock);
  // the lowest such one is named.
  for (unsigned level = rank_.level; level < LockRank::kLevels; ++level) {
    if (const RankedMutex* held = held_at_level[level]) lock_order_violation(rank_, held->rank_);
  }
  mu_.lock();
  held_at_level[rank_.level] = this;
}

void RankedMutex::unlock() {
  held_at_level[rank_.level] = nullptr;
  mu_.unlock();
}

PoisonGuard::PoisonGuard(RankedMutex& mu)
    : mu_(&mu), uncaught_at_start_(std::uncaught_exceptions()) {
  mu_->lock();
}

PoisonGuard::PoisonGuard(PoisonGuard&& other) noexcept
    : mu_(std::exchange(other.mu_, nullptr)), uncaught_at_start_(other.uncaught_at_start_) {}

PoisonGuard::~PoisonGuard() {
  if (!mu_) return;
  if (std::uncaught_exceptions() > uncaught_at_start_) mu_->poison();
  mu_->unlock();
}

}  // namespace qv::tiles
