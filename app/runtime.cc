// Command thread, asynchronous runtime and blocking pool.
#include "app/runtime.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace qv::app {

namespace {
// Idle threads of the growing pools stay this long for the next task.
constexpr std::chrono::seconds kKeepAlive{10};
}  // namespace

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Threads started on demand up to a cap, each leaving after kKeepAlive
// without work. With a cap of 1 it is a FIFO serial executor.
class Runtime::Pool {
 public:
  explicit Pool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

  ~Pool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    exit_cv_.wait(lock, [this] { return threads_ == 0; });
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    }
    work_cv_.notify_one();
  }

 private:
  void worker() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        if (stopping_) return leave();
        ++idle_;
        const bool woke =
            work_cv_.wait_for(lock, kKeepAlive, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) return leave();
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Work posted here answers its own failures; nothing may end a thread.
      }
      task = nullptr;  // captured state released outside the lock
      lock.lock();
    }
  }

  // Called with mu_ held; the caller returns at once, so the pool is not
  // touched again once the destructor can see threads_ == 0.
  void leave() {
    --threads_;
    exit_cv_.notify_all();
  }

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime::AsyncPool {
 public:
  explicit AsyncPool(size_t threads) : pool_(threads) {}
  ~AsyncPool() { pool_.join(); }

  void post(std::function<void()> task) {
    asio::post(pool_, [task = std::move(task)] {
      try {
        task();
      } catch (...) {
        // As in Pool: a task answers its own failures.
      }
    });
  }
  asio::any_io_executor executor() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
};

Runtime::Runtime(size_t async_threads, size_t max_blocking_threads) {
  if (async_threads == 0) {
    async_threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  }
  async_ = std::make_unique<AsyncPool>(async_threads);
  blocking_ = std::make_unique<Pool>(max_blocking_threads);
  command_ = std::make_unique<Pool>(1);
}

Runtime::~Runtime() {
  wait_idle();
  command_.reset();
  blocking_.reset();
  async_.reset();
}

std::function<void()> Runtime::tracked(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  return [this, task = std::move(task)]() mutable {
    struct Done {
      Runtime* rt;
      ~Done() {
        std::lock_guard lock(rt->mu_);
        if (--rt->pending_ == 0) rt->idle_cv_.notify_all();
      }
    } done{this};
    task();
    task = nullptr;  // release captures before the runtime may count as idle
  };
}

void Runtime::post_command(std::function<void()> task) {
  command_->post(tracked(std::move(task)));
}

void Runtime::spawn(std::function<void()> task) {
  async_->post(tracked(std::move(task)));
}

void Runtime::spawn_blocking(std::function<void()> work) {
  blocking_->post(tracked(std::move(work)));
}

asio::any_io_executor Runtime::executor() {
  return async_->executor();
}

void Runtime::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace qv::app
