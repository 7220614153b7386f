// A real dispatcher with every registered command, an AppState whose data
// folder and projects live in a scratch folder, and a helper that invokes a
// command by name with JSON arguments and waits for its answer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/spine/state.h"
#include "app/tests/test_support.h"
#include "storage/tests/store_checks.h"
#include "tests/support/temp_dir.h"

namespace qv::app::testing {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    state = std::make_shared<AppState>(data_dir());
    app.managed().manage(state);
    commands::register_all_commands(dispatcher);
  }

  std::filesystem::path data_dir() const { return tmp.path() / "data" / "qv"; }
  std::filesystem::path project_dir(const std::string& name) const {
    return tmp.path() / "projects" / name;
  }

  Answer::Value call(const std::string& name,
                     const nlohmann::json& args = nlohmann::json::object()) {
    Answer answer;
    dispatcher.invoke(app, name, args, answer.reply());
    // Generous: under the sanitizers on a loaded machine a long job (an
    // export of 16,000 rows) can take well over ten seconds.
    return answer.wait(std::chrono::seconds(120));
  }
  // The reply of a command that must succeed, parsed.
  nlohmann::json ok(const std::string& name,
                    const nlohmann::json& args = nlohmann::json::object()) {
    const auto v = call(name, args);
    EXPECT_TRUE(v.ok) << name << " " << args.dump() << " -> " << v.json;
    return v.ok ? nlohmann::json::parse(v.json) : nlohmann::json();
  }
  // The error object of a command that must fail with an AppError.
  nlohmann::json fails(const std::string& name,
                       const nlohmann::json& args = nlohmann::json::object()) {
    const auto v = call(name, args);
    EXPECT_FALSE(v.ok) << name << " " << args.dump() << " -> " << v.json;
    return nlohmann::json::parse(v.json);
  }
  // Creates a new project and leaves it open.
  std::filesystem::path new_project(const std::string& name) {
    const auto dir = project_dir(name);
    ok("project_new", {{"path", dir.string()}});
    return dir;
  }

  test_support::TempDir tmp;
  RecordingApp app;
  std::shared_ptr<AppState> state;
  commands::Dispatcher dispatcher{2};
};

inline nlohmann::json app_error(std::string_view kind, std::string_view message) {
  return {{"kind", kind}, {"message", message}};
}

}  // namespace qv::app::testing
