// A private copy of a generated survey project (survey_project.h), open as
// the window's project in an application state of its own, and removed
// with it: the fixture of the benchmarks that call the window's commands.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/spine/state.h"
#include "bench/survey_project.h"

namespace qv::bench {

struct ProjectCopy {
  fs::path root;
  std::shared_ptr<app::AppState> state;

  // Copies generated/project.db under the cache root into a folder named
  // by name and this process, and opens the copy.
  ProjectCopy(std::string_view name, const fs::path& generated) {
    root = cache_root() / fmt::format("{}-{}", name, ::getpid());
    fs::create_directories(root / "project");
    fs::copy_file(generated / "project.db", root / "project" / "project.db");
    auto store = take(SqliteStore::open(root / "project"));
    state = std::make_shared<app::AppState>(root / "data");
    if (!state->set(app::ActiveProject(root / "project", std::move(store)))) std::abort();
  }
  ProjectCopy(const ProjectCopy&) = delete;
  ProjectCopy& operator=(const ProjectCopy&) = delete;
  ~ProjectCopy() {
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace qv::bench
