// Activity log: bounded in-memory list plus one log line per action.
#include "app/services/activity.h"

#include "app/spine/json.h"
#include "app/spine/logging.h"

namespace qv::app {

int64_t unix_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < system_clock::duration::zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

ActivityLog::ActivityLog() : ActivityLog([] { return std::chrono::system_clock::now(); }) {}

ActivityLog::ActivityLog(Clock clock) : clock_(std::move(clock)) {}

void ActivityLog::record(std::string action, nlohmann::json detail) {
  const int64_t ts = unix_ms(clock_());
  log_info("activity", "{} {}", action, dump_json(detail));
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  try {
    while (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(ActivityEntry{ts, std::move(action), std::move(detail)});
  } catch (...) {
    // Out of memory half-way: the list may be short an entry; keep it out
    // of further use rather than trust it.
    poisoned_ = true;
  }
}

std::vector<ActivityEntry> ActivityLog::snapshot() const {
  std::lock_guard lock(mu_);
  if (poisoned_) return {};
  return {entries_.begin(), entries_.end()};
}

std::string activity_entries_json(const std::vector<ActivityEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    JsonObject o(out);
    o.field("action", entries[i].action).field("detail", entries[i].detail);
    o.field("tsMs", entries[i].ts_ms);
    o.close();
  }
  out.push_back(']');
  return out;
}

}  // namespace qv::app
