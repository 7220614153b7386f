// Test helpers shared by the application tests: an event sink that records
// what it is given, and a responder that can be waited on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/progress.h"

namespace qv::app::testing {

class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // Called inside emit (on the emitting thread) before the event is stored.
  std::function<void(const std::string& payload)> on_emit;

  bool emit(std::string_view event, std::string payload_json) override {
    if (on_emit) on_emit(payload_json);
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    cv_.notify_all();
    return true;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.payload);
    return out;
  }
  // Waits until an event satisfies pred; its parsed payload.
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
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Collects one answer and lets the test wait for it.
class Answer {
 public:
  struct Value {
    bool ok = false;
    std::string json;
  };

  commands::Responder responder() {
    return commands::Responder([this](bool ok, std::string json) {
      std::lock_guard lock(mu_);
      ++count_;
      value_ = Value{ok, std::move(json)};
      cv_.notify_all();
    });
  }
  Value wait(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_.value_or(Value{false, "<no answer>"});
  }
  bool answered() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Value> value_;
  int count_ = 0;
};

// The plain-text failure answer as the page receives it: a JSON string.
inline std::string plain(const std::string& text) {
  return nlohmann::json(text).dump();
}

}  // namespace qv::app::testing
