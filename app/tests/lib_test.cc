// The setup step and the application bundle the shell drives.
#include "app/lib.h"

#include <gtest/gtest.h>

#include "app/activity.h"
#include "app/state.h"
#include "app/tests/test_support.h"

namespace qv::app {
namespace {

using testing::Answer;

class FakeShell : public ShellHandle {
 public:
  bool emit(std::string_view, std::string) override { return true; }
  bool has_main_window() override { return window; }
  std::optional<std::string> main_window_title() override { return title; }
  void set_main_window_title(const std::string& t) override { set_titles.push_back(t); }
  std::optional<std::filesystem::path> app_data_dir() override { return data_dir; }
  std::string app_version() override { return "0.19.0"; }

  bool window = true;
  std::optional<std::string> title = "Quorvane";
  std::vector<std::string> set_titles;
  std::optional<std::filesystem::path> data_dir = "/home/u/.local/share/quorvane";
};

TEST(SetupTest, MarksTheBetaTitleAndRegistersTheSharedObjects) {
  struct Case {
    bool window;
    std::optional<std::string> title;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, "Quorvane", {"Quorvane (0.19.0 Beta)"}},
      {true, std::nullopt, {"Quorvane (0.19.0 Beta)"}},  // unreadable title
      {true, "Other", {"Other (0.19.0 Beta)"}},
      {false, "Quorvane", {}},  // no window: nothing to mark
  };
  for (const auto& c : cases) {
    FakeShell shell;
    shell.window = c.window;
    shell.title = c.title;
    commands::ManagedObjects managed;
    setup_app(shell, managed);
    EXPECT_EQ(shell.set_titles, c.expected);
    auto state = managed.get<AppState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->app_data_dir(), "/home/u/.local/share/quorvane");
    EXPECT_TRUE(managed.get<ActivityLog>());
  }
}

TEST(SetupDeathTest, UnresolvableDataFolderIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeShell shell;
  shell.data_dir.reset();
  commands::ManagedObjects managed;
  EXPECT_DEATH(setup_app(shell, managed), "app-data directory resolves on supported platforms");
}

TEST(ApplicationTest, CommandsWorkOnceSetUp) {
  auto shell = std::make_shared<FakeShell>();
  Application app(shell, 2);

  Answer before;
  app.dispatcher().invoke_json("record_activity", R"({"action":"x"})", before.responder());
  EXPECT_EQ(nlohmann::json::parse(before.wait().json)
                .get<std::string>()
                .rfind("state not managed for field `activity` on command `record_activity`", 0),
            0u);

  app.setup();
  Answer cancel, record, unknown;
  app.dispatcher().invoke_json("progress_cancel", R"({"jobId":"job-1"})", cancel.responder());
  app.dispatcher().invoke_json("record_activity", R"({"action":"x"})", record.responder());
  app.dispatcher().invoke_json("layer_list", "{}", unknown.responder());
  EXPECT_EQ(cancel.wait().json, "null");
  EXPECT_EQ(record.wait().json, "null");
  // Not registered until its subsystem exists: never a fake success.
  EXPECT_EQ(unknown.wait().json, testing::plain("Command layer_list not found"));
  EXPECT_EQ(app.managed().get<ActivityLog>()->snapshot().size(), 1u);
}

}  // namespace
}  // namespace qv::app
