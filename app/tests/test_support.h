// Test helpers shared by the command-layer tests: an application handle that
// records the events it is given and runs blocking work on threads it joins,
// and a command reply that can be waited on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host/shell_config.h"
#include "app/spine/handle.h"

namespace qv::app::testing {

// The threads of a stand-in's blocking pool. Safe to start from any thread,
// jobs included; join waits for every job, also those started while it
// waits. Joins on destruction, so a job never outlives the handle it was
// given.
class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() { join(); }

  void start(std::function<void()> job) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(job));
  }
  void join() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A process id that no process has: the system's pid_max, one above the
// largest it hands out. For names of writers that no longer run.
inline std::string pid_of_no_process() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::string text;
  in >> text;
  return text.empty() ? "4194304" : text;
}

class RecordingApp final : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  RecordingApp() {
    config_.version = "0.19.0";
    paths_.data_dir = "/home/u/.local/share/com.quorvane.desktop";
  }
  // Joined before any member goes: a job still running may emit.
  ~RecordingApp() override { join(); }

  // Joins every blocking job, including those started meanwhile.
  void join() { jobs_.join(); }

  // Called inside emit, on the emitting thread, before the event is stored.
  std::function<void(const std::string& payload)> on_emit;
  // The window "main": absent when there is none; title_readable false makes
  // reading its title fail.
  bool has_window = true;
  bool title_readable = true;
  std::string title = "Quorvane";
  std::vector<std::string> titles_set;

  const ShellConfig& config() const override { return config_; }
  const AppPaths& paths() const override { return paths_; }
  AppPaths& mutable_paths() { return paths_; }
  ManagedObjects& managed() override { return managed_; }

  void emit(std::string_view event, std::string payload_json) override {
    if (on_emit) on_emit(payload_json);
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    cv_.notify_all();
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn_blocking(std::function<void()> job) override { jobs_.start(std::move(job)); }
  std::optional<std::string> window_title(std::string_view label) const override {
    if (label != "main" || !has_window || !title_readable) return std::nullopt;
    return title;
  }
  bool set_window_title(std::string_view label, std::string_view t) override {
    if (label != "main" || !has_window) return false;
    titles_set.emplace_back(t);
    title = std::string(t);
    return true;
  }
  void exit(int) override {}
  void restart() override {}

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.payload);
    return out;
  }
  // Waits until an event's parsed payload satisfies pred.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                         std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        auto j = nlohmann::json::parse(e.payload);
        if (pred(j)) {
          found = std::move(j);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  ShellConfig config_;
  AppPaths paths_;
  ManagedObjects managed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  JoinedThreads jobs_;
};

// Collects the one answer of a command and lets the test wait for it. The
// reply it hands out shares what it collects, so a reply sent after the
// test stopped waiting (a failed wait, an assertion that ended the test)
// writes nothing freed.
class Answer {
 public:
  struct Value {
    bool ok = false;
    std::string json;
  };

  CommandReply reply() {
    struct Sink final : CommandReply::Sink {
      std::shared_ptr<Shared> shared;
      explicit Sink(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
      void send(bool ok, std::string json) override {
        std::lock_guard lock(shared->mu);
        shared->value = Value{ok, std::move(json)};
        shared->cv.notify_all();
      }
    };
    return CommandReply(std::make_unique<Sink>(shared_));
  }
  Value wait(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait_for(lock, timeout, [&] { return shared_->value.has_value(); });
    return shared_->value.value_or(Value{false, "<no answer>"});
  }
  bool answered() {
    std::lock_guard lock(shared_->mu);
    return shared_->value.has_value();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Value> value;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A plain-text failure as the page receives it: a JSON string.
inline std::string plain(const std::string& text) {
  return nlohmann::json(text).dump();
}

}  // namespace qv::app::testing
