// Job registry, job handles and the "qv://progress" event payloads.
#include "app/spine/progress.h"

#include <utility>

#include <fmt/format.h>

#include "app/spine/json.h"

namespace qv::app {

// Turns job events into JSON for the page and ties each job's life to a registry entry. Starting a
// handle registers a cancel token and then emits started; reports emit progress; ending or
// destroying the handle emits done and unregisters the id. Registry copies share one mutex-guarded
// map, and a cancel reaches the job through the atomic flag its token shares with that map.
std::string progress_event_json(const ProgressEvent& event) {
  std::string out;
  JsonObject o(out);
  std::visit(
      [&o](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProgressStarted>) {
          o.field("kind", "started").field("jobId", e.job_id).field("label", e.label);
          o.field("total", e.total);
        } else if constexpr (std::is_same_v<E, ProgressUpdate>) {
          o.field("kind", "progress").field("jobId", e.job_id).field("current", e.current);
          o.field("total", e.total);
        } else {
          // Reached by the one remaining alternative, ProgressDone; a new event type needs its own
          // branch above.
          o.field("kind", "done").field("jobId", e.job_id).field("success", e.success);
          o.field("message", e.message);
        }
      },
      event);
  o.close();
  return out;
}

void emit_progress(AppHandle& app, const ProgressEvent& event) {
  app.emit(kProgressEvent, progress_event_json(event));
}

// ---------------------------------------------------------------------------

JobRegistry::JobRegistry() : shared_(std::make_shared<Shared>()) {}

CancelToken JobRegistry::register_job(const std::string& id) const {
  CancelToken token;
  std::lock_guard lock(shared_->mu);
  shared_->tokens.insert_or_assign(id, token);
  return token;
}

void JobRegistry::cancel(const std::string& id) const {
  std::lock_guard lock(shared_->mu);
  if (auto it = shared_->tokens.find(id); it != shared_->tokens.end()) it->second.cancel();
}

void JobRegistry::unregister(const std::string& id) const {
  // Locals are destroyed in reverse order, so declaring this before the lock makes the mutex
  // unlock first.
  CancelToken released;  // dropped outside the lock
  std::lock_guard lock(shared_->mu);
  if (auto it = shared_->tokens.find(id); it != shared_->tokens.end()) {
    released = std::move(it->second);
    shared_->tokens.erase(it);
  }
}

bool JobRegistry::contains(const std::string& id) const {
  std::lock_guard lock(shared_->mu);
  return shared_->tokens.contains(id);
}

uint64_t JobRegistry::next_job_number() const {
  // fetch_add returns the value before the step: the first call gives 1 and leaves 2.
  return shared_->counter.fetch_add(1);
}

// ---------------------------------------------------------------------------

JobHandle::JobHandle(AppHandle& app, JobRegistry registry, std::string id, CancelToken token,
                     std::optional<uint64_t> total)
    : total_(total),
      app_(&app),
      id_(std::move(id)),
      token_(std::move(token)),
      registry_(std::move(registry)) {}

JobHandle JobHandle::start(AppHandle& app, JobRegistry registry, std::string label,
                           std::optional<uint64_t> total) {
  std::string id = fmt::format("job-{}", registry.next_job_number());
  return start_with_id(app, std::move(registry), std::move(id), std::move(label), total);
}

JobHandle JobHandle::start_with_id(AppHandle& app, JobRegistry registry, std::string id,
                                   std::string label, std::optional<uint64_t> total) {
  // Registered before started goes out, so a cancel sent in answer to that event finds the token.
  CancelToken token = registry.register_job(id);
  emit_progress(app, ProgressStarted{id, std::move(label), total});
  return JobHandle(app, std::move(registry), std::move(id), std::move(token), total);
}

// The source keeps usable token and registry copies, but its live_ turns false, so its destructor
// neither unregisters nor sends done.
JobHandle::JobHandle(JobHandle&& other) noexcept
    : total_(other.total_),
      app_(other.app_),
      id_(std::move(other.id_)),
      token_(other.token_),
      last_reported_(other.last_reported_),
      reported_(other.reported_),
      registry_(other.registry_),
      finished_(other.finished_),
      live_(std::exchange(other.live_, false)) {}

JobHandle::~JobHandle() {
  release();
}

void JobHandle::report(uint64_t current) {
  report(current, total_);
}

void JobHandle::report(uint64_t current, std::optional<uint64_t> total) {
  last_reported_ = current;
  reported_ = true;
  emit_progress(*app_, ProgressUpdate{id_, current, std::move(total)});
}

void JobHandle::tick_once() {
  // A reported position 0 counts too: after report(0) this sends nothing.
  if (reported_) return;
  report(1);
}

void JobHandle::finish() && {
  end(true, std::nullopt);
}

void JobHandle::fail(std::string message) && {
  end(false, std::move(message));
}

void JobHandle::cancelled() && {
  end(false, std::string("cancelled"));
}

void JobHandle::end(bool success, std::optional<std::string> message) {
  if (!live_ || finished_) return;
  // Set before release(), which would otherwise send a second done, "operation aborted".
  finished_ = true;
  // Sent while the id is still registered; release() then unregisters.
  emit_progress(*app_, ProgressDone{id_, success, std::move(message)});
  release();
}

void JobHandle::release() {
  if (!live_) return;
  // Cleared first, so the destructor running after end() finds nothing left to do.
  live_ = false;
  registry_.unregister(id_);
  if (!finished_) {
    emit_progress(*app_, ProgressDone{id_, false, std::string("operation aborted")});
  }
}

std::function<void(uint64_t)> throttled_progress(JobHandle& job, uint64_t base) {
  return [&job, base](uint64_t delta) {
    const uint64_t position = base + delta;
    const uint64_t last = job.last_reported();
    // Clamped because unsigned subtraction would wrap: with last 6000 and position 5100, ahead is
    // 0, not a huge number that passes the threshold.
    const uint64_t ahead = position > last ? position - last : 0;
    // The first call gets through whatever its position. After a report at 1000, position 2999 is
    // skipped and 3000 is sent.
    if (job.has_reported() && ahead < 2000) return;
    job.report(position);
  };
}

}  // namespace qv::app
