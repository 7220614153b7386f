// Long operations as jobs: job ids, cancel tokens, the registry of running
// jobs, the handle a job holds while it runs, and the "qv://progress"
// events through which the page follows them (one started, any number of
// progress, exactly one done). Cancellation is cooperative: progress_cancel
// sets the token, the job looks at it where its work allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "app/spine/handle.h"

namespace qv::app {

inline constexpr std::string_view kProgressEvent = "qv://progress";

struct ProgressStarted {
  std::string job_id;
  std::string label;
  std::optional<uint64_t> total;
};
struct ProgressUpdate {
  std::string job_id;
  uint64_t current = 0;
  std::optional<uint64_t> total;
};
struct ProgressDone {
  std::string job_id;
  bool success = false;
  std::optional<std::string> message;  // null after success
};
using ProgressEvent = std::variant<ProgressStarted, ProgressUpdate, ProgressDone>;

// {"kind":"started","jobId":…,"label":…,"total":…} and the other two forms,
// members in that order, a null total written as null.
std::string progress_event_json(const ProgressEvent& event);
// Sends the event as "qv://progress" to the page; never waits for it. An
// event the shell cannot deliver is lost and the job goes on.
void emit_progress(AppHandle& app, const ProgressEvent& event);

// A job's cancel flag, shared by the registry and the job. Never reset.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool is_cancelled() const { return flag_->load(); }
  void cancel() const { flag_->exchange(true); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Running jobs by id. A shared handle: copies name the same map. The mutex
// is held for one map operation only, never while an event is emitted.
// The job counter lives here too: one registry per process (inside
// AppState), so job numbers are process-wide, start at 1 and never repeat.
class JobRegistry {
 public:
  JobRegistry();

  // Stores a fresh token under id and returns it; a token already stored
  // under the id is replaced (its job keeps it, but cancel no longer reaches
  // it).
  CancelToken register_job(const std::string& id) const;
  // Sets the token stored under id; an unknown id is ignored.
  void cancel(const std::string& id) const;
  // Removes id if present.
  void unregister(const std::string& id) const;
  bool contains(const std::string& id) const;
  // The next job number (1, 2, …), one atomic step.
  uint64_t next_job_number() const;

 private:
  struct Shared {
    std::mutex mu;
    std::unordered_map<std::string, CancelToken> tokens;
    std::atomic<uint64_t> counter{1};
  };
  std::shared_ptr<Shared> shared_;
};

// One running job, owned by the job's closure on one thread. Ends exactly
// once: finish, fail or cancelled send the done event; destroying a handle
// that did not end sends done "operation aborted" after unregistering.
// The application handle must outlive the job (the shell joins its
// blocking pool before it goes).
class JobHandle {
 public:
  // Takes the next job number, registers "job-{n}" and sends started.
  static JobHandle start(AppHandle& app, JobRegistry registry, std::string label,
                         std::optional<uint64_t> total);
  // The same under a fixed id chosen by the caller; the counter is not used.
  static JobHandle start_with_id(AppHandle& app, JobRegistry registry, std::string id,
                                 std::string label, std::optional<uint64_t> total);

  JobHandle(JobHandle&& other) noexcept;
  JobHandle& operator=(JobHandle&&) = delete;
  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;
  ~JobHandle();

  const std::string& id() const { return id_; }
  const std::optional<uint64_t>& total() const { return total_; }
  const CancelToken& token() const { return token_; }
  bool is_cancelled() const { return token_.is_cancelled(); }
  // Position of the last progress event sent; 0 while none was sent.
  uint64_t last_reported() const { return last_reported_; }
  // Whether a progress event was sent; a job may report position 0.
  bool has_reported() const { return reported_; }

  // Sends progress {current, total} and remembers current as last reported.
  void report(uint64_t current);
  // The same with the total of this event given (the job's own total stays):
  // for a job whose total only becomes known, or better known, as it runs.
  void report(uint64_t current, std::optional<uint64_t> total);
  // Reports position 1 unless something was reported already.
  void tick_once();

  void finish() &&;
  void fail(std::string message) &&;
  void cancelled() &&;

 private:
  JobHandle(AppHandle& app, JobRegistry registry, std::string id, CancelToken token,
            std::optional<uint64_t> total);
  void end(bool success, std::optional<std::string> message);
  void release();

  std::optional<uint64_t> total_;
  AppHandle* app_;
  std::string id_;
  CancelToken token_;
  uint64_t last_reported_ = 0;
  bool reported_ = false;
  JobRegistry registry_;
  bool finished_ = false;
  bool live_ = true;  // false once moved from or released
};

// Progress callback for an algorithm that reports its own position: reports
// base + delta unless a report was made (at any position, 0 included) and
// the new position is less than 2000 past it (a position going backwards counts as no progress).
// Borrows the handle for the length of the algorithm's run.
std::function<void(uint64_t)> throttled_progress(JobHandle& job, uint64_t base);

}  // namespace qv::app
