// A loopback stand-in for the window, for the page's browser tests: it links
// the real application library and serves, on 127.0.0.1 only, the page's
// compiled-in assets, the application's commands, its events (as
// server-sent events) and its tiles. The shell components the page asks for
// are answered here: the version, log lines, process exit, revealing a file
// (recorded only), and the native pickers, whose answers a test queues
// beforehand.
//
//   qv_test_bridge --data-dir DIR [--port N]
//                  [--release-base URL --release-pubkey KEY]
// prints "listening on http://127.0.0.1:PORT" once it serves. With a release
// base, update_check and update_download read that host (a test's stub on
// 127.0.0.1) and check downloads against KEY instead of the build's own.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/commands/mod.h"
#include "app/commands/services.h"
#include "app/commands/tiles.h"
#include "app/host/assets.h"
#include "app/host/scheme.h"
#include "app/host/shell_config.h"
#include "app/lib.h"
#include "app/services/update.h"
#include "app/spine/handle.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "core/numfmt.h"

namespace {

using nlohmann::json;
using namespace qv::app;

// The bridge's "main thread": one worker that runs posted work in order,
// as the GTK main loop does for the window.
class MainLoop {
 public:
  MainLoop() : thread_([this] { loop(); }) {}
  ~MainLoop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Events for the page's event stream; every connected stream sees every
// event emitted after it connected. A command's reply waits until the
// streams have sent the events emitted before it, so the page sees them in
// the order the window's channel keeps.
class EventHub {
 public:
  // A connected stream: its next event and how far it has sent.
  struct Stream {
    size_t next = 0;
  };
  std::shared_ptr<Stream> connect() {
    std::lock_guard lock(mu_);
    auto s = std::make_shared<Stream>();
    s->next = events_.size();
    streams_.push_back(s);
    return s;
  }
  void sent(const std::shared_ptr<Stream>& s, size_t upto) {
    {
      std::lock_guard lock(mu_);
      s->next = upto;
    }
    cv_.notify_all();
  }
  // Waits (at most `limit`) until every live stream has sent the events
  // emitted so far.
  void drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const size_t target = events_.size();
    cv_.wait_for(lock, limit, [&] {
      std::erase_if(streams_, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
      for (auto& w : streams_) {
        if (auto s = w.lock(); s && s->next < target) return false;
      }
      return true;
    });
  }

  void publish(std::string line) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  // Waits up to `wait` for events the stream has not sent; returns them and
  // sets `upto` to the index after the last.
  std::vector<std::string> take(const std::shared_ptr<Stream>& s, size_t& upto,
                                std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return events_.size() > s->next || closed_; });
    std::vector<std::string> out(events_.begin() + static_cast<std::ptrdiff_t>(s->next),
                                 events_.end());
    upto = events_.size();
    return out;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::weak_ptr<Stream>> streams_;
  bool closed_ = false;
};

class BridgeApp final : public AppHandle {
 public:
  BridgeApp(StartupContext context, AppPaths paths, EventHub& events)
      : context_(std::move(context)), paths_(std::move(paths)), events_(events) {}
  ~BridgeApp() override { pool_.join(); }

  const ShellConfig& config() const override { return context_.config; }
  const AppPaths& paths() const override { return paths_; }
  ManagedObjects& managed() override { return managed_; }
  void emit(std::string_view event, std::string payload_json) override {
    if (!json::accept(payload_json)) return;
    events_.publish(
        json{{"event", std::string(event)}, {"payload", json::parse(payload_json)}}.dump());
  }
  void run_on_main(std::function<void()> fn) override { main_.post(std::move(fn)); }
  void spawn_blocking(std::function<void()> job) override { asio::post(pool_, std::move(job)); }
  std::optional<std::string> window_title(std::string_view label) const override {
    if (label != "main") return std::nullopt;
    std::lock_guard lock(mu_);
    return title_;
  }
  bool set_window_title(std::string_view label, std::string_view title) override {
    if (label != "main") return false;
    std::lock_guard lock(mu_);
    title_ = title;
    return true;
  }
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  void restart() override { exit(0); }

  const StartupContext& context() const { return context_; }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mu_);
    return exit_code_;
  }

 private:
  StartupContext context_;
  AppPaths paths_;
  EventHub& events_;
  ManagedObjects managed_;
  MainLoop main_;
  asio::thread_pool pool_{8};
  mutable std::mutex mu_;
  std::string title_ = "Quorvane";
  std::optional<int> exit_code_;
};

// What the tests queue and read back.
struct TestDesk {
  std::mutex mu;
  std::deque<json> dialog_answers;  // next answers of plugin:dialog|open / save / message
  json calls = json::array();       // every command the page sent, in order
};

class PromiseSink final : public CommandReply::Sink {
 public:
  explicit PromiseSink(std::promise<std::pair<bool, std::string>> p) : p_(std::move(p)) {}
  void send(bool ok, std::string json_text) override { p_.set_value({ok, std::move(json_text)}); }

 private:
  std::promise<std::pair<bool, std::string>> p_;
};

// The reply envelope the page's HTTP transport reads.
std::string envelope(bool ok, const std::string& json_text) {
  json value = json::parse(json_text, nullptr, false);
  if (value.is_discarded()) value = json_text;
  return ok ? json{{"ok", true}, {"value", value}}.dump()
            : json{{"ok", false}, {"error", value}}.dump();
}

std::string plain_error(std::string_view text) {
  return json{{"ok", false}, {"error", std::string(text)}}.dump();
}

// The shell components' commands the page sends; nullopt for the
// application's own commands.
std::optional<std::string> component_command(BridgeApp& app, TestDesk& desk, const std::string& cmd,
                                             const json& args) {
  if (!cmd.starts_with("plugin:")) return std::nullopt;
  if (cmd == "plugin:app|version") return envelope(true, json(app.config().version).dump());
  if (cmd == "plugin:log|log") {
    const int level = args.value("level", 3);
    const std::string message = args.value("message", "");
    log(level >= 5   ? LogLevel::Error
        : level == 4 ? LogLevel::Warn
                     : LogLevel::Info,
        "webview", message);
    return envelope(true, "null");
  }
  if (cmd == "plugin:opener|reveal_item_in_dir") return envelope(true, "null");
  if (cmd == "plugin:process|exit" || cmd == "plugin:process|restart") {
    app.exit(static_cast<int>(args.value("code", 0)));
    return envelope(true, "null");
  }
  if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save" ||
      cmd == "plugin:dialog|message") {
    std::lock_guard lock(desk.mu);
    if (desk.dialog_answers.empty()) {
      return envelope(true, cmd == "plugin:dialog|message" ? "true" : "null");
    }
    json answer = std::move(desk.dialog_answers.front());
    desk.dialog_answers.pop_front();
    return envelope(true, answer.dump());
  }
  return plain_error("Command " + cmd + " is not supported by the test bridge");
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the JSON value that starts at `i` of a text known to be valid
// JSON, found by counting brackets outside strings (no recursion).
size_t json_value_end(std::string_view text, size_t i) {
  size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // the end of the enclosing container
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_json_space(c))) {
      return i;
    }
  }
  return i;
}

// The text of member `key` of the valid JSON object `text`, exactly as
// written, whatever its depth.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_json_space(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skip_space();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const size_t key_end = json_value_end(text, i);
    const json name = json::parse(text.substr(i, key_end - i), nullptr, false);
    i = key_end;
    skip_space();
    ++i;  // the colon
    skip_space();
    const size_t value_end = json_value_end(text, i);
    if (name.is_string() && name.get_ref<const std::string&>() == key) {
      return text.substr(i, value_end - i);
    }
    i = value_end;
    skip_space();
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    ++i;
  }
}

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

int run(int argc, char** argv) {
  std::filesystem::path data_dir;
  int port = 0;
  std::optional<update::Settings> release;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--data-dir") data_dir = argv[i + 1];
    if (key == "--port") port = static_cast<int>(qv::parse_i64(argv[i + 1]).value_or(0));
    if (key == "--release-base" || key == "--release-pubkey") {
      if (!release) release.emplace();
      (key == "--release-base" ? release->base_url : release->public_key) = argv[i + 1];
    }
  }
  if (data_dir.empty()) {
    std::cerr << "usage: qv_test_bridge --data-dir DIR [--port N] [--release-base URL "
                 "--release-pubkey KEY]\n";
    return 2;
  }
  auto context = build_startup_context(embedded_assets(), default_window_icon_rgba());
  if (!context) {
    std::cerr << "shell configuration: " << context.error() << "\n";
    return 1;
  }
  AppPaths paths{data_dir / "data", data_dir / "logs", data_dir / "downloads", data_dir / "cache"};
  std::filesystem::create_directories(paths.downloads);
  if (std::string problem = configure_logging(paths.log_dir); !problem.empty()) {
    std::cerr << problem << "\n";
  }

  EventHub events;
  TestDesk desk;
  const TileRequestLog tile_log;
  BridgeApp app(std::move(*context), paths, events);

  // The setup step runs on the main thread before the first command.
  {
    std::promise<std::string> done;
    app.run_on_main([&] {
      auto r = setup_app(app);
      done.set_value(r ? std::string() : r.error());
    });
    if (std::string err = done.get_future().get(); !err.empty()) {
      std::cerr << "setup failed: " << err << "\n";
      return 1;
    }
  }

  // The update commands against the test's release host, ahead of the
  // application's own.
  std::optional<commands::Dispatcher> release_commands;
  if (release) {
    release_commands.emplace(2);
    commands::register_update_commands(*release_commands, *release);
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  server.set_keep_alive_timeout(1);

  server.Post("/__qv/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    // Arguments nested deeper than the dispatcher takes are left unbuilt:
    // copying them into the call log, or writing them out, recurses once
    // per level. They go on to the dispatcher as written, which refuses
    // them as the window's channel would.
    bool too_deep = false;
    const json::parser_callback_t keep = [&too_deep](int depth, json::parse_event_t ev, json&) {
      if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) &&
          depth > kMaxJsonNesting) {
        too_deep = true;
        return false;
      }
      return true;
    };
    json body = json::parse(req.body, keep, false);
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      res.set_content(plain_error("malformed command message"), "application/json");
      return;
    }
    const std::string cmd = body["cmd"];
    json args = json::object();
    std::string args_text;
    if (too_deep) {
      const auto raw = member_text(req.body, "args");
      args_text = raw && raw->starts_with('{') ? std::string(*raw) : "{}";
    } else {
      if (body.contains("args") && body["args"].is_object()) args = body["args"];
      args_text = args.dump();
    }
    {
      std::lock_guard lock(desk.mu);
      if (too_deep) {
        desk.calls.push_back({{"cmd", cmd}, {"args", nullptr}, {"tooDeepToLog", true}});
      } else {
        desk.calls.push_back({{"cmd", cmd}, {"args", args}});
      }
    }
    if (auto answer = component_command(app, desk, cmd, args)) {
      res.set_content(*answer, "application/json");
      return;
    }
    std::promise<std::pair<bool, std::string>> promise;
    auto future = promise.get_future();
    CommandReply reply(std::make_unique<PromiseSink>(std::move(promise)));
    app.run_on_main([&app, &release_commands, cmd, text = std::move(args_text),
                     r = std::make_shared<CommandReply>(std::move(reply))] {
      if (release_commands && release_commands->contains(cmd)) {
        release_commands->invoke_json(app, cmd, text, std::move(*r));
      } else {
        dispatch_command(app, CommandRequest{cmd, text}, std::move(*r));
      }
    });
    auto [ok, text] = future.get();
    events.drain(std::chrono::milliseconds(2000));
    res.set_content(envelope(ok, text), "application/json");
  });

  server.Get("/__qv/events", [&](const httplib::Request&, httplib::Response& res) {
    auto stream = events.connect();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [&events, stream](size_t, httplib::DataSink& sink) {
          if (events.closed() || !sink.is_writable()) return false;
          size_t upto = 0;
          std::string chunk;
          for (const auto& e : events.take(stream, upto, std::chrono::milliseconds(500))) {
            chunk += "data: " + e + "\n\n";
          }
          if (chunk.empty()) chunk = ": keep-alive\n\n";
          const bool ok = sink.write(chunk.data(), chunk.size());
          events.sent(stream, upto);
          return ok;
        });
  });

  server.Post("/__qv/test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
    json body = parse_json_bounded(req.body).value_or(json(nullptr));
    std::lock_guard lock(desk.mu);
    if (body.is_array()) {
      for (auto& a : body) desk.dialog_answers.push_back(a);
    }
    res.set_content("null", "application/json");
  });

  server.Get("/__qv/test/state", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(desk.mu);
    const auto code = app.exit_code();
    json state{{"calls", desk.calls},
               {"exitCode", code ? json(*code) : json(nullptr)},
               {"pendingDialogAnswers", desk.dialog_answers.size()},
               {"dataDir", paths.data_dir.string()}};
    res.set_content(state.dump(), "application/json");
  });

  server.Post("/__qv/test/emit", [&](const httplib::Request& req, httplib::Response& res) {
    json body = parse_json_bounded(req.body).value_or(json(nullptr));
    if (body.is_object() && body.contains("event") && body["event"].is_string()) {
      app.emit(body["event"].get<std::string>(), body.value("payload", json(nullptr)).dump());
    }
    res.set_content("null", "application/json");
  });

  const AssetProvider& assets = app.context().assets;
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/tile/")) {
      std::promise<SchemeResponse> promise;
      auto future = promise.get_future();
      struct Sink final : SchemeResponder::Sink {
        explicit Sink(std::promise<SchemeResponse> p) : p(std::move(p)) {}
        void send(SchemeResponse r) override { p.set_value(std::move(r)); }
        std::promise<SchemeResponse> p;
      };
      handle_qv_scheme_request(app, std::string(kAppOrigin) + req.path,
                               SchemeResponder(std::make_unique<Sink>(std::move(promise))),
                               tile_log, &commands::fetch_tile_from_state);
      SchemeResponse r = future.get();
      res.status = r.status;
      std::string type = "application/octet-stream";
      for (auto& [k, v] : r.headers) {
        if (k == "Content-Type")
          type = v;
        else
          res.set_header(k, v);
      }
      res.set_content(r.body, type);
      return;
    }
    AssetResponse r = serve_asset(assets, std::string(kAppOrigin) + req.path);
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.content_type);
  });

  const int bound = port == 0                                ? server.bind_to_any_port("127.0.0.1")
                    : server.bind_to_port("127.0.0.1", port) ? port
                                                             : -1;
  if (bound <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::thread watcher([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events.close();
    server.stop();
  });
  std::cout << "listening on http://127.0.0.1:" << bound << std::endl;
  server.listen_after_bind();
  g_stop = 1;
  watcher.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
