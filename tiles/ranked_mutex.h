// RankedMutex: a mutex with a place in its owner's lock order, checked on
// every acquisition, and a poisoned flag set when its holder is unwound by
// an exception. The shared state's locks (the project slot, the tile cache,
// the point store) are all of this kind; the order itself is written once,
// where those locks are owned (app/spine/state.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace qv::tiles {

// A lock's place in the lock order: while a thread holds locks, it may only
// take one whose level is higher than each of theirs. name is what the
// abort message calls the lock and must outlive it.
struct LockRank {
  static constexpr uint8_t kLevels = 8;
  uint8_t level = 0;  // < kLevels
  std::string_view name;
};

class RankedMutex {
 public:
  // Aborts when rank.level is not below LockRank::kLevels.
  explicit RankedMutex(LockRank rank);
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  // Aborts with "lock order violation: taking the {} lock while holding the
  // {} lock" when this thread already holds this lock or one whose level is
  // not lower, instead of deadlocking.
  void lock();
  void unlock();

  LockRank rank() const { return rank_; }
  // Set for good once a holder was unwound by an exception (PoisonGuard).
  bool poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mu_;
  const LockRank rank_;
  std::atomic<bool> poisoned_{false};
};

// Holds a RankedMutex; poisons it when released while an exception that
// began inside the hold unwinds through the holder. What the lock guards
// may then be half-changed, so its owner treats it as lost.
class PoisonGuard {
 public:
  explicit PoisonGuard(RankedMutex& mu);
  PoisonGuard(PoisonGuard&& other) noexcept;
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard();

 private:
  RankedMutex* mu_;
  int uncaught_at_start_;
};

}  // namespace qv::tiles
