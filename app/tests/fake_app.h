// A stand-in application handle for tests: blocking jobs run on threads the
// test joins, main-thread work runs at once.
#pragma once

#include "app/host/shell_config.h"
#include "app/spine/handle.h"
#include "app/tests/test_support.h"

namespace qv::app::testing {

class FakeApp final : public AppHandle {
 public:
  ~FakeApp() override { join(); }
  // Joins every blocking job, including those started meanwhile.
  void join() { jobs_.join(); }
  const ShellConfig& config() const override { return config_; }
  const AppPaths& paths() const override { return paths_; }
  ManagedObjects& managed() override { return managed_; }
  void emit(std::string_view, std::string) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn_blocking(std::function<void()> job) override { jobs_.start(std::move(job)); }
  std::optional<std::string> window_title(std::string_view) const override { return std::nullopt; }
  bool set_window_title(std::string_view, std::string_view) override { return false; }
  void exit(int) override {}
  void restart() override {}

 private:
  ShellConfig config_;
  AppPaths paths_;
  ManagedObjects managed_;
  JoinedThreads jobs_;
};

}  // namespace qv::app::testing
