// The three places backend work runs, apart from the shell's main thread:
// - the command thread: one thread that runs the synchronous commands one at
//   a time in arrival order, so a command waiting for the project lock never
//   freezes the window;
// - the asynchronous runtime: a small Asio pool for the asynchronous command
//   tasks and other short tasks (timers, network completions);
// - the blocking pool: threads started on demand (kept alive while busy, up
//   to a cap) for long jobs and tile requests, so one long job never queues
//   another behind it.
// Destroying the runtime waits until everything posted, and everything
// those tasks post in turn, has run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>

#include "app/error.h"

namespace qv::app {

class Runtime {
 public:
  // async_threads 0 picks the machine's core count (at least 2).
  explicit Runtime(size_t async_threads = 0, size_t max_blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void post_command(std::function<void()> task);
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);

  // The asynchronous runtime's executor, for timers and sockets.
  asio::any_io_executor executor();

  // Blocks until nothing posted is queued or running (tests, shutdown).
  void wait_idle();

 private:
  class Pool;
  class AsyncPool;
  std::function<void()> tracked(std::function<void()> task);

  std::mutex mu_;
  std::condition_variable idle_cv_;
  uint64_t pending_ = 0;  // posted and not yet finished, over all pools

  std::unique_ptr<AsyncPool> async_;
  std::unique_ptr<Pool> blocking_;
  std::unique_ptr<Pool> command_;
};

// Runs work on the blocking pool and gives its result to done on the same
// thread. An exception escaping work becomes Internal "<context>: <what>"
// ("background task failed: …" unless the caller words it otherwise).
template <class T>
void run_blocking(Runtime& rt, std::function<AppResult<T>()> work,
                  std::function<void(AppResult<T>)> done,
                  std::string context = "background task failed");

// The description of the exception being handled, for failure texts.
std::string describe_current_exception();

template <class T>
void run_blocking(Runtime& rt, std::function<AppResult<T>()> work,
                  std::function<void(AppResult<T>)> done, std::string context) {
  rt.spawn_blocking(
      [work = std::move(work), done = std::move(done), context = std::move(context)]() mutable {
        AppResult<T> result = Err(AppError::internal(context));
        try {
          result = work();
        } catch (...) {
          result = Err(AppError::internal(context + ": " + describe_current_exception()));
        }
        done(std::move(result));
      });
}

}  // namespace qv::app
