// The activity log: the last 500 actions the user took in the window, as the
// page reports them through record_activity, kept in memory only so that a
// support report can show what led up to a problem. Each action is also
// written to the application log (target "activity").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app {

// Milliseconds since the Unix epoch (whole seconds × 1000 plus nanoseconds
// ÷ 1,000,000); 0 for a clock that reads before the epoch.
int64_t unix_ms(std::chrono::system_clock::time_point t);

struct ActivityEntry {
  int64_t ts_ms = 0;
  std::string action;
  nlohmann::json detail;  // null when none was sent
};

// Thread-safe; one mutex held only for one push, pop or copy. Shared as a
// std::shared_ptr between the command handlers and the support report.
class ActivityLog {
 public:
  static constexpr size_t kCapacity = 500;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ActivityLog();
  // With a substitute wall clock (tests).
  explicit ActivityLog(Clock clock);

  // Stamps, logs "<action> <detail as compact JSON>" at Info on "activity",
  // drops the oldest entry when 500 are held and appends. Never fails; when
  // an earlier holder of the lock failed inside it, the entry is left out
  // (the log line is still written).
  void record(std::string action, nlohmann::json detail);
  // All entries, oldest first; empty when the lock is unusable.
  std::vector<ActivityEntry> snapshot() const;

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::deque<ActivityEntry> entries_;  // guarded by mu_
  bool poisoned_ = false;              // guarded by mu_
};

// The JSON array of entries, oldest first: each {"action","detail","tsMs"}
// with every object (also inside detail) in ascending key order.
std::string activity_entries_json(const std::vector<ActivityEntry>& entries);

}  // namespace qv::app
