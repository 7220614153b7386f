// Test helpers for the commands that talk to outside services: a fake HTTP
// server on 127.0.0.1 that the test starts and stops, a capture of the log
// facade's lines, and an application handle with the paths, identity and
// window-capture facility a test sets.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "app/host/shell_config.h"
#include "app/services/screenshot.h"
#include "app/spine/handle.h"
#include "app/tests/test_support.h"

namespace qv::app::testing {

// No proxy may take the tests' requests off the machine.
inline void clear_proxy_variables() {
  // The variables are removed from the whole process and not put back, so later tests in the same
  // binary run without them too. Both spellings are listed because environment names are
  // case-sensitive.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
}

// An httplib server on a free port of 127.0.0.1, listening from start()
// until destruction.
class FakeServer {
 public:
  FakeServer() { clear_proxy_variables(); }
  ~FakeServer() { stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Register the handlers on server before calling this, since requests may arrive as soon as the
  // thread listens. Binding comes first, on the caller's thread, so the port is known before
  // listening begins. A failed bind leaves only this function, without a thread. Don't call it
  // again before stop(): assigning to a thread that is still joinable ends the process.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // Waits about a second at most, 500 rounds of 2 ms, so that a test does not normally go on
    // before the server runs.
    for (int i = 0; i < 500 && !server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // May run more than once: the joinable check covers a server never started, a failed bind, and
  // the destructor following an explicit stop().
  void stop() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Holds 0 until start() has bound, so take port() and url() only after it.
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// Lines "[target][level] message" written through the log facade while
// alive.
class LogCapture {
 public:
  // Replaces the default logger of the whole process. The sink writes into out_ by reference, so
  // the destructor must put the old logger back before out_ goes away. Debug and trace lines are
  // dropped by the info level.
  LogCapture() : saved_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("[%n][%l] %v");
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(saved_); }
  // Splits a copy of the text at newlines, so a message that itself holds a newline becomes
  // several entries.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> containing(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> saved_;
};

// Windows and a picture a test chooses.
class FakeWindows final : public WindowCapture {
 public:
  std::optional<std::string> title;
  // The defaults differ: listing succeeds with no windows, while a capture fails until the test
  // sets image.
  Result<std::vector<WindowInfo>, std::string> windows = std::vector<WindowInfo>{};
  Result<RgbaImage, std::string> image = Err(std::string("no image"));
  std::vector<uint32_t> captured;

  std::optional<std::string> requesting_window_title() override { return title; }
  Result<std::vector<WindowInfo>, std::string> list_windows() override { return windows; }
  // The id is noted even when image holds an error, so a test can tell a failed capture from one
  // that was never asked for.
  Result<RgbaImage, std::string> capture(uint32_t id) override {
    captured.push_back(id);
    return image;
  }
};

class ServiceApp final : public AppHandle {
 public:
  ServiceApp() {
    cfg.product_name = "Quorvane";
    cfg.version = "0.19.0";
  }
  ~ServiceApp() override { join(); }
  // Takes the threads out under the lock but joins them without it, because a running job may call
  // spawn_blocking() itself. The loop repeats until a pass finds nothing, which also catches
  // threads started by the jobs just joined. Must not be called from a job, which would then join
  // itself.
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

  ShellConfig cfg;
  AppPaths dirs;
  // Null until the test sets it, and window_capture() then returns null.
  std::shared_ptr<FakeWindows> windows;

  const ShellConfig& config() const override { return cfg; }
  const AppPaths& paths() const override { return dirs; }
  ManagedObjects& managed() override { return managed_; }
  void emit(std::string_view, std::string) override {}
  // Runs at once on the calling thread, so the work is done before the call returns and any lock
  // the caller holds is still held.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn_blocking(std::function<void()> job) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(job));
  }
  std::optional<std::string> window_title(std::string_view) const override { return std::nullopt; }
  bool set_window_title(std::string_view, std::string_view) override { return false; }
  std::shared_ptr<WindowCapture> window_capture() override { return windows; }
  void exit(int) override {}
  void restart() override {}

 private:
  ManagedObjects managed_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::app::testing
