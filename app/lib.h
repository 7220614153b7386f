// The application as the shell holds it: the managed objects, the runtime,
// the command dispatcher, and the setup step that creates the shared
// objects once the window exists. The shell implements ShellHandle (events
// to the page, the window title, the path resolver) and hands every page
// command to Application::dispatcher().
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/mod.h"
#include "app/progress.h"
#include "app/runtime.h"

namespace qv::app {

// What the backend needs of the shell. Every call may come from any thread
// except those marked main thread.
class ShellHandle : public EventSink {
 public:
  // Main thread. Whether the window "main" exists.
  virtual bool has_main_window() = 0;
  // Main thread. The window's current title; absent when it cannot be read.
  virtual std::optional<std::string> main_window_title() = 0;
  // Main thread. A failure to set it is ignored.
  virtual void set_main_window_title(const std::string& title) = 0;
  // The application data folder from the path resolver; absent when it
  // cannot be resolved (no home folder).
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  // The application version as text ("0.19.0").
  virtual std::string app_version() = 0;
};

// The setup step: marks a beta build in the window title, resolves the
// application data folder and makes the shared objects available in this
// order: AppState, ActivityLog. Creates no folder. The one failure, a data
// folder that cannot be resolved, ends the process with the fatal error
// "app-data directory resolves on supported platforms".
void setup_app(ShellHandle& shell, commands::ManagedObjects& managed);

class Application {
 public:
  // async_threads 0: one per core.
  explicit Application(std::shared_ptr<ShellHandle> shell, size_t async_threads = 0);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Main thread, once, after the window "main" exists and before the first
  // command is delivered.
  void setup();

  commands::Dispatcher& dispatcher() { return dispatcher_; }
  Runtime& runtime() { return runtime_; }
  commands::ManagedObjects& managed() { return *managed_; }

 private:
  std::shared_ptr<ShellHandle> shell_;
  std::shared_ptr<commands::ManagedObjects> managed_;
  Runtime runtime_;  // destroyed after the dispatcher, draining its queues
  commands::Dispatcher dispatcher_;
};

}  // namespace qv::app
