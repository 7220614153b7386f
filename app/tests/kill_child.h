// Kill tests: a child process doing real work is killed (SIGKILL) at a
// moment it announces. The child is this test binary started afresh (fork,
// then exec) with only one child test selected, so it never runs threads in
// a forked copy of a threaded process. The child test reads its settings
// from the environment, does nothing when they are absent (a normal run),
// and writes one byte to the pipe named by QV_KILL_FD when the moment has
// come.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/spine/state.h"
#include "app/tests/test_support.h"

namespace qv::app::testing {

// In the child: the real dispatcher with every command, on an AppState
// whose data folder is given.
struct ChildApp {
  explicit ChildApp(const std::filesystem::path& data_dir)
      : state(std::make_shared<AppState>(data_dir)) {
    app.managed().manage(state);
    commands::register_all_commands(dispatcher);
  }
  Answer::Value call(const std::string& name, const nlohmann::json& args) {
    Answer answer;
    dispatcher.invoke(app, name, args, answer.reply());
    return answer.wait(std::chrono::seconds(120));
  }

  RecordingApp app;
  std::shared_ptr<AppState> state;
  commands::Dispatcher dispatcher{1};
};

// In the child: whether the parent started this process (QV_KILL_FD set).
inline bool started_as_kill_child() {
  return std::getenv("QV_KILL_FD") != nullptr;
}

// In the child: asks the parent to kill it now. The kill arrives soon after;
// the caller goes on with its work (or waits) meanwhile.
inline void announce_kill_point() {
  if (const char* fd = std::getenv("QV_KILL_FD")) (void)!::write(std::atoi(fd), "x", 1);
}

// In the parent: runs the test `child_test` ("Suite.Name") of this binary
// in a child with `env` added ("KEY=value"), kills the child with SIGKILL
// once it announced the kill point or after two minutes, and reaps it.
// Returns whether the child announced it.
inline bool run_child_and_kill(const std::string& child_test, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // Everything the child needs is made before the fork: after it, only exec.
  std::vector<std::string> env_text = env;
  env_text.push_back(fmt::format("QV_KILL_FD={}", fds[1]));
  // The child runs its one test whole: a sharded parent's shard settings
  // would leave it nothing to run.
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    if (var.starts_with("GTEST_SHARD_INDEX=") || var.starts_with("GTEST_TOTAL_SHARDS=")) continue;
    env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + child_test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const bool reached = ::poll(&p, 1, 120000) == 1 && (p.revents & POLLIN) != 0;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return reached;
}

}  // namespace qv::app::testing
