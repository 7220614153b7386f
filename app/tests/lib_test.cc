// The setup step and the command seam the shell calls.
#include "app/lib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/commands/mod.h"
#include "app/services/activity.h"
#include "app/spine/state.h"
#include "app/tests/test_support.h"
#include "tests/support/temp_dir.h"

namespace qv::app {
namespace {

using testing::Answer;

// The setup step writes the tool server's settings and may start it: each
// test gets its own data folder, with the server switched off.
struct ScratchApp {
  // The data folder path is set first because the settings file is written through it, and both
  // must be in place before a test calls setup_app.
  ScratchApp() {
    app.mutable_paths().data_dir = tmp.path() / "data";
    test_support::write_file(app.paths().data_dir / "mcp.json",
                             R"({"enabled":false,"port":39200,"token":"t"})");
  }
  // Declared before app, so the folder is created first and is deleted only after app is
  // destroyed.
  test_support::TempDir tmp;
  testing::RecordingApp app;
};

TEST(SetupTest, MarksTheBetaTitleAndMakesTheSharedObjectsAvailable) {
  struct Case {
    bool window;
    bool readable;
    std::string title;
    std::vector<std::string> expected;
  };
  // An unreadable title falls back to "Quorvane", so "ignored" must not show up in the second row,
  // while a readable title such as "Other" is kept and only gets the suffix.
  const Case cases[] = {
      {true, true, "Quorvane", {"Quorvane (0.19.0 Beta)"}},
      {true, false, "ignored", {"Quorvane (0.19.0 Beta)"}},  // unreadable title
      {true, true, "Other", {"Other (0.19.0 Beta)"}},
      {false, true, "Quorvane", {}},  // no window: nothing to mark
  };
  for (const auto& c : cases) {
    ScratchApp scratch;
    auto& app = scratch.app;
    app.has_window = c.window;
    app.title_readable = c.readable;
    app.title = c.title;
    ASSERT_TRUE(setup_app(app));
    // Comparing the whole list also proves that the title is set once, not merely that it ends up
    // right.
    EXPECT_EQ(app.titles_set, c.expected);
    auto state = app.managed().get<AppState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->app_data_dir(), app.paths().data_dir);
    EXPECT_TRUE(app.managed().get<ActivityLog>());
    EXPECT_TRUE(app.managed().get<commands::Dispatcher>());
  }
}

TEST(SetupDeathTest, UnresolvableDataFolderIsFatal) {
  // The threadsafe style runs the death test in a freshly started process, so threads already
  // running in this one cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchApp scratch;
  auto& app = scratch.app;
  // An empty path stands for a data folder that could not be resolved.
  app.mutable_paths().data_dir.clear();
  EXPECT_DEATH((void)setup_app(app), "app-data directory resolves on supported platforms");
}

TEST(DispatchCommandTest, CommandsReachTheDispatcherOnceSetUp) {
  ScratchApp scratch;
  auto& app = scratch.app;
  // Before setup the command gets the same answer as an unknown name, so an early call still
  // receives a reply.
  Answer before;
  dispatch_command(app, {"record_activity", R"({"action":"x"})"}, before.reply());
  EXPECT_EQ(before.wait().json, testing::plain("Command record_activity not found"));

  ASSERT_TRUE(setup_app(app));
  // Each command has its own Answer and all are sent before the first wait, so the checks do not
  // depend on the order in which replies arrive.
  Answer cancel, record, unknown, not_json, layers;
  dispatch_command(app, {"progress_cancel", R"({"jobId":"job-1"})"}, cancel.reply());
  dispatch_command(app, {"record_activity", R"({"action":"x","detail":{"b":1,"a":2}})"},
                   record.reply());
  dispatch_command(app, {"no_such_command", "{}"}, unknown.reply());
  dispatch_command(app, {"layer_list", "{}"}, layers.reply());
  dispatch_command(app, {"progress_cancel", "{"}, not_json.reply());
  EXPECT_EQ(cancel.wait().json, "null");
  EXPECT_EQ(record.wait().json, "null");
  // A name nobody registered: never a fake success.
  EXPECT_EQ(unknown.wait().json, testing::plain("Command no_such_command not found"));
  EXPECT_EQ(layers.wait().json,
            R"({"kind":"NoActiveProject","message":"no project is currently open"})");
  EXPECT_EQ(not_json.wait().json,
            testing::plain("command progress_cancel received arguments that are not JSON"));
  // The entry is read after record's reply has arrived. A single entry shows that the call made
  // before setup left nothing behind. The details are compared as JSON objects, so the order of
  // "b" and "a" does not matter.
  const auto entries = app.managed().get<ActivityLog>()->snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].detail, (nlohmann::json{{"a", 2}, {"b", 1}}));
}

// At exit every command the dispatcher holds has been handed on before the
// shell tears down its blocking pool.
TEST(RunEventTest, ExitDrainsTheDispatcher) {
  ScratchApp scratch;
  auto& app = scratch.app;
  ASSERT_TRUE(setup_app(app));
  auto dispatcher = app.managed().get<commands::Dispatcher>();
  // Captured by reference in the handler, so it has to outlive the run of t_slow.
  std::atomic<bool> ran{false};
  dispatcher->add_sync("t_slow", [&](commands::CommandCall&) -> commands::Outcome {
    // The pause makes it likely that the command is still unfinished when Exit arrives; an exit
    // that did not wait would then find ran still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = true;
    return commands::reply_null();
  });
  Answer answer;
  dispatch_command(app, {"t_slow", "{}"}, answer.reply());
  on_run_event(app, RunEventKind::Exit);
  // Checked before answer.wait(), because waiting first could give the handler time to finish and
  // hide an exit that returned too early.
  EXPECT_TRUE(ran);
  EXPECT_EQ(answer.wait().json, "null");
}

}  // namespace
}  // namespace qv::app
