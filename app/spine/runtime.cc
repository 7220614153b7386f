// Command thread and asynchronous runtime.
#include "app/spine/runtime.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace qv::app {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

class Runtime::Pools {
 public:
  explicit Pools(size_t async_threads) : command(1), async(async_threads) {}
  ~Pools() {
    command.join();
    async.join();
  }
  // One thread: handlers run one at a time in the order they were posted.
  asio::thread_pool command;
  asio::thread_pool async;
};

namespace {
// Work posted here answers its own failures; nothing may end a thread.
std::function<void()> contained(std::function<void()> task) {
  return [task = std::move(task)] {
    try {
      task();
    } catch (...) {
    }
  };
}
}  // namespace

Runtime::Runtime(size_t async_threads) {
  if (async_threads == 0) {
    async_threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  }
  pools_ = std::make_unique<Pools>(async_threads);
}

Runtime::~Runtime() {
  wait_idle();
  pools_.reset();
}

std::function<void()> Runtime::tracked(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  return [this, task = contained(std::move(task))]() mutable {
    task();
    task = nullptr;  // captures released before the runtime may count as idle
    std::lock_guard lock(mu_);
    if (--pending_ == 0) idle_cv_.notify_all();
  };
}

void Runtime::post_command(std::function<void()> task) {
  asio::post(pools_->command, tracked(std::move(task)));
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(pools_->async, tracked(std::move(task)));
}

asio::any_io_executor Runtime::executor() {
  return pools_->async.get_executor();
}

void Runtime::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace qv::app
