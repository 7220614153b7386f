// The command channel's backend end: the dispatcher that matches a page
// request's name exactly, reads its arguments strictly by key, runs the
// command on the command thread (synchronous commands, in arrival order) or
// as a task on the asynchronous runtime (asynchronous commands, whose long
// work goes to the blocking pool), and answers exactly once with the reply
// JSON or a failure: the AppError object, or plain text for failures of the
// channel itself (unknown command, missing object, bad argument).
//
// A handler is written as
//   d.add_sync("layer_bbox", [](CommandCall& c) -> Outcome {
//     QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
//     QV_ASSIGN_OR_RETURN(int64_t layer_id, c.arg<int64_t>("layerId"));
//     return reply(body(*state, layer_id));   // AppResult<T> -> answer
//   });
// reading the managed objects first, then the arguments in declared order;
// the first failure is the answer and nothing after it runs.
//
// The shell hands every application command to dispatch_command (app/lib.h),
// which passes it to the Dispatcher that the setup step made available.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/spine/error.h"
#include "app/spine/handle.h"
#include "app/spine/json.h"
#include "app/spine/json_read.h"
#include "app/spine/progress.h"
#include "app/spine/runtime.h"
#include "core/result.h"

namespace qv::app::commands {

// ---------------------------------------------------------------------------
// Requests and answers

// What the page sent as arguments: a JSON value (normally an object), or raw
// bytes, which no command reads.
using Body = std::variant<nlohmann::json, std::vector<uint8_t>>;

// A failure answer as JSON text: a JSON string for failures of the channel,
// the {"kind","message"} object for a command body's AppError.
class Failure {
 public:
  Failure(const AppError& e) : json_(e.to_json()) {}  // NOLINT(google-explicit-constructor)
  static Failure text(std::string_view message);

  const std::string& json() const { return json_; }

 private:
  Failure() = default;
  std::string json_;
};

// The answer of a command: the reply's JSON text, or the failure.
using Outcome = Result<std::string, Failure>;

// Sends the outcome through the page's reply.
void answer(CommandReply& reply, Outcome outcome);

// ---------------------------------------------------------------------------
// Argument kinds and their decoding live in app/spine/json_read.h, below the
// dispatcher, so the per-user files read their JSON with the same rules and
// texts without depending on it.
using app::ArgKind;
using app::describe_json;
using app::invalid_type;
using app::invalid_value;
using app::kIsOptionalArg;

// ---------------------------------------------------------------------------
// One request as a handler sees it.

class CommandCall {
 public:
  CommandCall(std::string name, Body body, AppHandle& app, Runtime& runtime)
      : name_(std::move(name)), body_(std::move(body)), app_(&app), runtime_(&runtime) {}

  const std::string& name() const { return name_; }
  const Body& body() const { return body_; }
  // The application handle: events to the page, paths, the blocking pool.
  AppHandle& app() const { return *app_; }
  Runtime& runtime() const { return *runtime_; }

  // The managed object of type T, or the "state not managed" failure naming
  // the handler's parameter (field) and the command.
  template <class T>
  Result<std::shared_ptr<T>, Failure> managed(std::string_view field) const {
    if (auto object = app_->managed().get<T>()) return object;
    return Err(not_managed(field));
  }

  // The argument under key (exact, case-sensitive) read as T, or the
  // wrapped failure "invalid args `key` for command `name`: …". Missing or
  // null gives an absent optional; keys nobody asks for are ignored.
  template <class T>
  Result<T, Failure> arg(std::string_view key) const {
    const auto* json = std::get_if<nlohmann::json>(&body_);
    if (!json) {
      return Err(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call "
                                       "used a bytes payload",
                                       name_, key)));
    }
    const nlohmann::json* value = nullptr;
    if (json->is_object()) {
      auto it = json->find(key);
      if (it != json->end()) value = &*it;
    }
    if (!value) {
      if constexpr (kIsOptionalArg<T>) {
        return T();
      } else {
        return Err(wrap(key, fmt::format("command {} missing required key {}", name_, key)));
      }
    }
    auto decoded = ArgKind<T>::decode(*value);
    if (!decoded) return Err(wrap(key, decoded.error()));
    return std::move(*decoded);
  }

 private:
  Failure wrap(std::string_view key, std::string_view detail) const;
  Failure not_managed(std::string_view field) const;

  std::string name_;
  Body body_;
  AppHandle* app_;
  Runtime* runtime_;
};

// ---------------------------------------------------------------------------
// Reply writer: a body's value as the answer.

inline Outcome reply_null() {
  return std::string("null");
}

template <class T>
Outcome reply(const T& value) {
  return to_json(value);
}

template <class T>
Outcome reply(AppResult<T> result) {
  if (!result) return Err(Failure(result.error()));
  if constexpr (std::is_void_v<T>) {
    return reply_null();
  } else {
    return to_json(*result);
  }
}

// What an asynchronous handler's task continues with: an answer now, or
// work for the blocking pool (the shell's, AppHandle::spawn_blocking) whose
// outcome is the answer, given without holding a runtime thread meanwhile.
// Work that ends by an exception answers Internal "<context>: <what>".
class AsyncStep {
 public:
  AsyncStep(Outcome now) : now_(std::move(now)) {}  // NOLINT(google-explicit-constructor)
  template <class E>
  AsyncStep(tl::unexpected<E> e)  // NOLINT(google-explicit-constructor)
      : now_(Err(Failure(std::move(e).value()))) {}

  static AsyncStep blocking(std::function<Outcome()> work,
                            std::string context = "background task failed");

  bool is_now() const { return now_.has_value(); }
  Outcome take_now() { return std::move(*now_); }
  std::function<Outcome()> take_work() { return std::move(work_); }
  const std::string& context() const { return context_; }

 private:
  AsyncStep() = default;
  std::optional<Outcome> now_;
  std::function<Outcome()> work_;
  std::string context_;
};

// ---------------------------------------------------------------------------

// One per process, made available by the setup step. Owns the command
// thread and the asynchronous runtime; destroying it waits until every
// command handed to it has been answered.
class Dispatcher {
 public:
  using SyncHandler = std::function<Outcome(CommandCall&)>;
  using AsyncHandler = std::function<AsyncStep(CommandCall&)>;

  // async_threads 0: one per core (at least 2).
  explicit Dispatcher(size_t async_threads = 0);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();

  // Registration happens before the first request; a name registered twice
  // keeps its first handler (returns false).
  bool add_sync(std::string name, SyncHandler handler);
  bool add_async(std::string name, AsyncHandler handler);
  bool contains(std::string_view name) const;

  // The shell's entry: answers every request exactly once, from the command
  // thread, a runtime task or the blocking pool, never on the caller's
  // thread. An unknown name answers "Command {} not found". app must
  // outlive the request.
  void invoke(AppHandle& app, std::string name, Body body, CommandReply reply);
  // The same with the arguments as the JSON text the page's channel
  // delivers.
  void invoke_json(AppHandle& app, std::string name, std::string_view args_json,
                   CommandReply reply);

  // Waits until every command handed over so far has run its part on the
  // command thread and the runtime (work already on the blocking pool may
  // still run). Called at exit, while the shell can still take work.
  void drain() { runtime_->wait_idle(); }

  Runtime& runtime() { return *runtime_; }

 private:
  struct Entry {
    bool async = false;
    std::shared_ptr<const SyncHandler> sync;
    std::shared_ptr<const AsyncHandler> async_handler;
  };
  std::unordered_map<std::string, Entry> table_;
  std::unique_ptr<Runtime> runtime_;
};

// Registers the commands this layer owns: progress_cancel and
// record_activity.
void register_core_commands(Dispatcher& d);

// Every command whose subsystem exists; names not registered answer
// "Command {} not found".
void register_all_commands(Dispatcher& d);

}  // namespace qv::app::commands
