// Where commands run, apart from the shell's main thread:
// - the command thread: one thread that runs the synchronous commands one at
//   a time in arrival order, so a command waiting for the project lock never
//   freezes the window;
// - the asynchronous runtime: an Asio pool for the asynchronous command
//   tasks and other short tasks (timers, network completions).
// Long work goes to the shell's blocking pool (AppHandle::spawn_blocking).
// Destroying the runtime waits until everything posted, and everything those
// tasks post in turn, has run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>

namespace qv::app {

class Runtime {
 public:
  // async_threads 0 picks the machine's core count (at least 2).
  explicit Runtime(size_t async_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs on the command thread, after everything posted there before.
  void post_command(std::function<void()> task);
  // Runs on the asynchronous runtime.
  void spawn(std::function<void()> task);

  // The asynchronous runtime's executor, for timers and sockets.
  asio::any_io_executor executor();

  // Blocks until nothing posted is queued or running.
  void wait_idle();

 private:
  class Pools;
  std::function<void()> tracked(std::function<void()> task);

  std::mutex mu_;
  std::condition_variable idle_cv_;
  uint64_t pending_ = 0;  // posted and not yet finished, over both pools
  std::unique_ptr<Pools> pools_;
};

// The description of the exception being handled, for failure texts.
std::string describe_current_exception();

}  // namespace qv::app
