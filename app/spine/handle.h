// The application handle: what command handlers, the "qv" scheme and the
// run-event callback may ask of the shell, whatever thread they run on. The
// GTK shell implements it; tests implement it with fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::app {

struct ShellConfig;
class WindowCapture;

// The shared objects of the program, one per type, looked up by type. The
// first object made available for a type stays; later ones are discarded.
// Thread-safe.
class ManagedObjects {
 public:
  // True when `obj` was stored, false when its type was taken already.
  template <class T>
  bool manage(std::shared_ptr<T> obj) {
    std::lock_guard lock(mu_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(obj)).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// Folders of the running user, resolved once at start (XDG).
struct AppPaths {
  std::filesystem::path data_dir;   // $XDG_DATA_HOME/<identifier>
  std::filesystem::path log_dir;    // $XDG_STATE_HOME/<identifier>/logs
  std::filesystem::path downloads;  // the XDG Downloads folder; empty when unknown
  std::filesystem::path cache_dir;  // $XDG_CACHE_HOME/<identifier>
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const ShellConfig& config() const = 0;
  virtual const AppPaths& paths() const = 0;
  virtual ManagedObjects& managed() = 0;

  // Sends `payload_json` as event `event` to every page listener of that
  // name. Any thread; delivered on the main thread, in call order.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Runs `fn` on the main thread, after the current main-loop work.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs `job` on the pool of blocking threads (created on first use).
  virtual void spawn_blocking(std::function<void()> job) = 0;

  // Window title by window label; absent when no such window. Main thread.
  virtual std::optional<std::string> window_title(std::string_view label) const = 0;
  virtual bool set_window_title(std::string_view label, std::string_view title) = 0;
  // Capture of the program's own windows for support screenshots; null
  // where the platform offers none.
  virtual std::shared_ptr<WindowCapture> window_capture() { return nullptr; }

  // Ends the event loop (then the exit event); the process exits with `code`.
  virtual void exit(int code) = 0;
  // As exit(0), then a new instance of the program is started.
  virtual void restart() = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeResponse {
  int status = 200;
  Headers headers;  // "Content-Type" among them when there is a body type
  std::string body;
};

// One-shot answer to one request of the "qv" scheme, usable from any thread.
// A responder dropped without an answer sends an empty 200 response, so the
// web view is never left waiting.
class SchemeResponder {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void send(SchemeResponse response) = 0;
  };

  explicit SchemeResponder(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
  SchemeResponder(SchemeResponder&&) noexcept = default;
  SchemeResponder& operator=(SchemeResponder&&) = delete;
  SchemeResponder(const SchemeResponder&) = delete;
  ~SchemeResponder() {
    if (sink_) sink_->send(SchemeResponse{});
  }

  void respond(SchemeResponse response) {
    if (auto sink = std::move(sink_)) sink->send(std::move(response));
  }

 private:
  std::unique_ptr<Sink> sink_;
};

// One-shot answer to one command of the page, usable from any thread. The
// page's promise resolves with a JSON value or rejects with a plain text (a
// failure of the channel itself) or a JSON value (a command's error object).
// Dropped unanswered, the command rejects with "command ended without a reply".
class CommandReply {
 public:
  struct Sink {
    virtual ~Sink() = default;
    // ok: `json` is the reply value; else the rejection, as JSON.
    virtual void send(bool ok, std::string json) = 0;
  };

  explicit CommandReply(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
  CommandReply(CommandReply&&) noexcept = default;
  CommandReply& operator=(CommandReply&&) = delete;
  CommandReply(const CommandReply&) = delete;
  ~CommandReply() {
    if (sink_) reject_text("command ended without a reply");
  }

  void resolve(std::string json_value) { send(true, std::move(json_value)); }
  void reject_json(std::string json_value) { send(false, std::move(json_value)); }
  void reject_text(std::string_view text);

 private:
  void send(bool ok, std::string json) {
    if (auto sink = std::move(sink_)) sink->send(ok, std::move(json));
  }
  std::unique_ptr<Sink> sink_;
};

// A JSON string literal of `text` (invalid UTF-8 replaced by U+FFFD).
std::string json_string(std::string_view text);

struct CommandRequest {
  std::string name;       // e.g. "project_open"
  std::string args_json;  // the page's arguments object, as the page wrote it
};

// The handler of the application's own commands, called on the main thread.
using CommandHandler = std::function<void(AppHandle&, CommandRequest, CommandReply)>;

}  // namespace qv::app
