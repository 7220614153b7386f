// Projects through the real dispatcher: open, new, replace and close, the
// open phases, the recent list, and the database-file checks.
#include "app/commands/project.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/tests/command_fixture.h"
#include "app/userfiles/recent.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::app_error;
using qv::app::testing::CommandTest;
using storage::testing::RawDb;

using test_support::read_file;
using test_support::write_file;

// Adds a reader of the captured events to the command fixture. The tests send commands by name
// with ok, fails and call, and compare replies, files and events rather than internal state.
class ProjectTest : public CommandTest {
 protected:
  // Walks every payload captured so far and keeps the labels of the open phases in the order they
  // were sent. A payload without a jobId is skipped, because operator[] on a non-const object
  // inserts null, which is unequal to the name. Nothing is cleared between calls, so an exact
  // comparison fits a test that has opened one project.
  std::vector<std::string> phase_labels() const {
    std::vector<std::string> out;
    for (const auto& p : app.payloads()) {
      auto j = nlohmann::json::parse(p);
      if (j["jobId"] == "project-open-phase") {
        EXPECT_EQ(j["kind"], "started");
        EXPECT_EQ(j["total"], 100);
        out.push_back(j["label"]);
      }
    }
    return out;
  }
};

TEST_F(ProjectTest, NewCreatesTheFolderAndOpensAnEmptyProject) {
  const auto dir = project_dir("a/b");
  const auto info = ok("project_new", {{"path", dir.string()}});
  // Comparing the dumped text is stricter than comparing JSON values: nlohmann treats 2 and 2.0 as
  // equal, while their texts differ.
  EXPECT_EQ(info.dump(), nlohmann::json({{"dir", dir.string()}, {"schemaVersion", 2}}).dump());
  EXPECT_EQ(phase_labels(),
            (std::vector<std::string>{"Opening database…", "Reading schema…",
                                      "Registering project…", "Enumerating layers…"}));
  EXPECT_EQ(ok("project_active"), dir.string());
  EXPECT_EQ(ok("project_db_exists", {{"path", dir.string()}}), true);
  EXPECT_EQ(ok("layer_list"), nlohmann::json::array());

  EXPECT_EQ(call("project_close").json, "null");
  EXPECT_EQ(call("project_active").json, "null");
  EXPECT_EQ(call("project_close").json, "null");  // nothing open: still fine
  EXPECT_EQ(fails("layer_list"), app_error("NoActiveProject", "no project is currently open"));
}

// Running project_new on a folder that already holds a project must keep its layers and its stored
// config snapshot.
TEST_F(ProjectTest, NewOnAnExistingProjectOpensItInPlace) {
  const auto dir = new_project("p");
  ok("layer_create", {{"name", "kept"}, {"kind", "sensor"}});
  ok("project_close");
  const auto snapshot =
      RawDb(dir / "project.db").text("SELECT value FROM project_meta WHERE key='config_snapshot'");
  // The '{}' is a marker written while the project is closed. If project_new stored a fresh
  // snapshot over the old one, the marker would be gone when it is read back below.
  RawDb(dir / "project.db").exec("UPDATE project_meta SET value='{}' WHERE key='config_snapshot'");
  ok("project_new", {{"path", dir.string()}});
  EXPECT_EQ(ok("layer_list").size(), 1u);
  ok("project_close");
  EXPECT_EQ(
      RawDb(dir / "project.db").text("SELECT value FROM project_meta WHERE key='config_snapshot'"),
      "{}");
  // The snapshot read before the edit had content, so the marker really replaced something that
  // creating the project had stored.
  EXPECT_FALSE(snapshot.empty());
}

TEST_F(ProjectTest, OpenRefusesWhatIsNotAProject) {
  const auto open_dir = new_project("open");
  write_file(tmp.path() / "plain.txt", "x");
  std::filesystem::create_directories(tmp.path() / "empty");
  // create_directories makes project.db itself a folder, so the name exists in dbdir without being
  // a database file.
  std::filesystem::create_directories(tmp.path() / "dbdir/project.db");
  // Counted after new_project, whose own events must not enter the comparison below.
  const size_t events_before = app.payloads().size();

  struct Case {
    std::string path;
    nlohmann::json error;
  };
  const std::string file = (tmp.path() / "plain.txt").string();
  const std::string missing = (tmp.path() / "nowhere").string();
  const std::string empty = (tmp.path() / "empty").string();
  // This path does not exist. Its quote checks that the message comes through the JSON reply
  // unchanged.
  const std::string quoted = (tmp.path() / "a\"b").string();
  const Case cases[] = {
      {file, app_error("NotADirectory", "path is not a directory: " + file)},
      {missing, app_error("NotADirectory", "path is not a directory: " + missing)},
      {quoted, app_error("NotADirectory", "path is not a directory: " + quoted)},
      {empty, app_error("MissingDatabase",
                        "directory does not contain a project (no project.db): " + empty)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails("project_open", {{"path", c.path}}), c.error) << c.path;
  }
  // No phase was announced, and the project that was open stays open.
  EXPECT_EQ(app.payloads().size(), events_before);
  EXPECT_EQ(ok("project_active"), open_dir.string());

  // A "project.db" that is a folder passes the check and fails in the store.
  EXPECT_EQ(ok("project_db_exists", {{"path", (tmp.path() / "dbdir").string()}}), false);
  EXPECT_EQ(ok("project_db_exists", {{"path", missing}}), false);
  // Just the kind is compared here. The event count was checked earlier, so phases announced by
  // this deeper failure do not matter, but the project opened first must still be active.
  EXPECT_EQ(fails("project_open", {{"path", (tmp.path() / "dbdir").string()}})["kind"], "Core");
  EXPECT_EQ(ok("project_active"), open_dir.string());
}

TEST_F(ProjectTest, ANewerSchemaIsRefusedAndLeftUntouched) {
  const auto dir = new_project("future");
  ok("project_close");
  // Version 3 is one above the supported 2, the smallest step that must be refused.
  RawDb(dir / "project.db").exec("UPDATE project_meta SET value='3' WHERE key='schema_version'");

  // Both commands have to refuse, since project_new opens an existing project in place and could
  // otherwise alter a newer file. Reading back "3" afterwards shows that neither command rewrote
  // the version.
  for (const char* command : {"project_open", "project_new"}) {
    EXPECT_EQ(fails(command, {{"path", dir.string()}}),
              app_error("ProjectTooNew",
                        "project requires a newer version of the app (project schema v3, this "
                        "app supports up to v2)"));
  }
  EXPECT_EQ(call("project_active").json, "null");
  EXPECT_EQ(
      RawDb(dir / "project.db").text("SELECT value FROM project_meta WHERE key='schema_version'"),
      "3");
}

TEST_F(ProjectTest, NewFreshReplacesTheOpenProjectWithAnEmptyOne) {
  const auto dir = new_project("p");
  ok("layer_create", {{"name", "old"}, {"kind", "sensor"}});
  // Fatal on purpose: without a live log beside the database, the test would not cover replacing a
  // project that is still open and has its side files on disk.
  ASSERT_TRUE(std::filesystem::exists(dir / "project.db-wal"));
  const auto info = ok("project_new_fresh", {{"path", dir.string()}});
  EXPECT_EQ(info["schemaVersion"], 2);
  EXPECT_EQ(ok("layer_list"), nlohmann::json::array());
  EXPECT_EQ(ok("project_active"), dir.string());
}

// Blocks one file at a time to pin the deletion order: log, index, database. SQLite finds a log by
// the database's file name, so an old log left beside a new database could be applied to it.
TEST_F(ProjectTest, NewFreshDeletesTheWriteAheadLogBeforeTheDatabase) {
  const auto dir = new_project("p");
  // SQLite normally removes the log when the last connection closes, which frees the name for the
  // folder created next.
  ok("project_close");
  // A log that cannot be deleted stops the replacement before the database
  // is touched; nothing is open afterwards.
  std::filesystem::create_directories(dir / "project.db-wal/locked");
  const auto err = fails("project_new_fresh", {{"path", dir.string()}});
  EXPECT_EQ(err["kind"], "Io");
  EXPECT_TRUE(std::filesystem::exists(dir / "project.db"));
  EXPECT_EQ(call("project_active").json, "null");

  // An index that cannot be deleted: the log is gone already, the database
  // still there.
  std::filesystem::remove_all(dir / "project.db-wal");
  // The log is now an ordinary file that can be deleted, and the obstacle moves to the index: a
  // folder with something in it, which a plain remove cannot delete. The missing log and surviving
  // database then show how far the command got.
  write_file(dir / "project.db-wal", "stale");
  std::filesystem::create_directories(dir / "project.db-shm/locked");
  EXPECT_EQ(fails("project_new_fresh", {{"path", dir.string()}})["kind"], "Io");
  EXPECT_FALSE(std::filesystem::exists(dir / "project.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir / "project.db"));

  // With the obstacle gone the same command succeeds, so the earlier failures left the folder in a
  // state that can be retried.
  std::filesystem::remove_all(dir / "project.db-shm");
  EXPECT_EQ(ok("project_new_fresh", {{"path", dir.string()}})["schemaVersion"], 2);
}

// An empty path is reported as not being a directory, with nothing after the colon. It does not
// get the absolute-path error that a relative path such as "proj" gets.
TEST_F(ProjectTest, EmptyPathIsRefused) {
  for (const char* command : {"project_open", "project_new", "project_new_fresh"}) {
    EXPECT_EQ(fails(command, {{"path", ""}}),
              app_error("NotADirectory", "path is not a directory: "))
        << command;
  }
}

TEST_F(ProjectTest, NulAndRelativePathsAreRefusedBeforeTheDiskIsTouched) {
  // Relative paths would resolve against the working folder: run from a
  // scratch one and check that nothing appears in it.
  const std::filesystem::path cwd = tmp.path() / "cwd";
  std::filesystem::create_directories(cwd);
  // The working folder belongs to the whole process, so it is saved here and put back at the end
  // for the tests that run later.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  const auto open_dir = new_project("open");
  std::filesystem::create_directories(cwd / "projects" / "real");
  // Puts a project.db where "projects/real" would resolve, so that path is refused for being
  // relative and not because nothing is there.
  std::filesystem::copy_file(open_dir / "project.db", cwd / "projects" / "real" / "project.db");

  const std::string cut = (tmp.path() / "proj").string();
  // The length 11 counts the NUL and the ten characters of "/elsewhere". Without it the string
  // would end at the NUL. A C file call would see just the part before it, which is why that
  // shorter path must not exist afterwards.
  const std::string nul_path = cut + std::string("\0/elsewhere", 11);
  const nlohmann::json nul_error =
      app_error("Core", "core: invalid input: the project folder's path holds a NUL character");
  struct Case {
    std::string path;
    nlohmann::json error;
  };
  const Case cases[] = {
      {nul_path, nul_error},
      {std::string("\0", 1), nul_error},
      {"proj",
       app_error("Core", "core: invalid input: the project folder must be an absolute path: proj")},
      {"./a/b",
       app_error("Core",
                 "core: invalid input: the project folder must be an absolute path: ./a/b")},
      {"projects/real",
       app_error(
           "Core",
           "core: invalid input: the project folder must be an absolute path: projects/real")},
  };
  for (const char* command : {"project_open", "project_new", "project_new_fresh"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(fails(command, {{"path", c.path}}), c.error) << command << " " << c.path;
      // The existence check answers false for these paths instead of failing, even for
      // "projects/real", where the file is present.
      EXPECT_EQ(ok("project_db_exists", {{"path", c.path}}), false) << c.path;
    }
  }
  // Nothing was created, removed or closed.
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_FALSE(std::filesystem::exists(cwd / "proj"));
  EXPECT_FALSE(std::filesystem::exists(cwd / "a"));
  EXPECT_TRUE(std::filesystem::exists(cwd / "projects" / "real" / "project.db"));
  EXPECT_EQ(ok("project_active"), open_dir.string());
  std::filesystem::current_path(saved);
}

TEST_F(ProjectTest, RecentListHoldsTheLastTenCanonicalPathsNewestFirst) {
  EXPECT_EQ(ok("project_recent"), nlohmann::json::array());
  std::vector<std::string> canonical;
  for (int i = 0; i < 11; ++i) {
    const auto dir = new_project("p" + std::to_string(i));
    // The list stores resolved paths, and the temporary folder may itself be reached through a
    // link, so the expected values are resolved too.
    canonical.push_back(std::filesystem::canonical(dir).string());
  }
  auto list = ok("project_recent");
  ASSERT_EQ(list.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    // Eleven projects were opened: i = 0 expects canonical[10], the newest, and i = 9 expects
    // canonical[1]. The first, canonical[0], has dropped out.
    EXPECT_EQ(list[i]["path"], canonical[10 - i]);
  }
  // rfind with position 0 tests for a prefix. The raw text is used because it shows the order of
  // the keys, which the parsed object does not keep.
  EXPECT_EQ(call("project_recent")
                .json.rfind(R"([{"path":)" + json_string(canonical[10]) + R"(,"lastOpenedMs":)", 0),
            0u);
  // Not strictly greater, because opens can fall within the same millisecond.
  EXPECT_GE(list[0]["lastOpenedMs"].get<int64_t>(), list[9]["lastOpenedMs"].get<int64_t>());

  // Through a symbolic link: the reply keeps the link, the list the target,
  // and the one entry moves to the front.
  const auto link = tmp.path() / "link";
  std::filesystem::create_directory_symlink(project_dir("p5"), link);
  EXPECT_EQ(ok("project_open", {{"path", link.string()}})["dir"], link.string());
  list = ok("project_recent");
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0]["path"], canonical[5]);
  size_t count = 0;
  for (const auto& item : list) count += item["path"] == canonical[5];
  EXPECT_EQ(count, 1u);

  const std::string text = read_file(data_dir() / "recent.json");
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"path\": ", 0), 0u);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ProjectTest, ADamagedRecentFileDoesNotFailOpens) {
  const std::string damaged[] = {
      "",
      "{not json",
      R"({"version":1,"items":[{"path":"/x"}]})",  // no lastOpenedMs
      R"({"version":1,"items":[{"path":"/x","path":"/y","lastOpenedMs":1}]})",
      "\xff\xfe",
  };
  for (const auto& text : damaged) {
    // Overwrites the list left by the previous round, so the single entry found below can come
    // from this round's open alone.
    write_file(data_dir() / "recent.json", text);
    EXPECT_EQ(ok("project_recent"), nlohmann::json::array()) << text;
    const auto dir = new_project("p");
    const auto list = ok("project_recent");
    ASSERT_EQ(list.size(), 1u) << text;
    EXPECT_EQ(list[0]["path"], std::filesystem::canonical(dir).string());
    ok("project_close");
  }
}

TEST(RecentFileTest, ReadsTolerantlyAndWritesPretty) {
  // An unknown version and unknown keys are accepted, both at the top and inside an item. A
  // missing lastOpenedMs is an error that names the field.
  const auto items = recent::parse_file(
      R"({"version":7,"extra":true,"items":[{"path":"/a","lastOpenedMs":5,"x":null}]})");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<recent::RecentItem>{{"/a", 5}}));
  EXPECT_EQ(recent::parse_file(R"({"version":1,"items":[{"path":"/a"}]})").error(),
            "missing field `lastOpenedMs`");

  EXPECT_EQ(recent::file_json({}), "{\n  \"version\": 1,\n  \"items\": []\n}");
  EXPECT_EQ(recent::file_json({{"/a\"b", 1}, {"/c", -2}}),
            "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"path\": \"/a\\\"b\",\n      "
            "\"lastOpenedMs\": 1\n    },\n    {\n      \"path\": \"/c\",\n      \"lastOpenedMs\": "
            "-2\n    }\n  ]\n}");
}

TEST(RecentFileTest, AnUnreadableFileIsAnIoError) {
  test_support::TempDir tmp;
  // Unlike damaged content, which reads as an empty list, a path that cannot be read as a file is
  // reported to the caller.
  std::filesystem::create_directories(tmp.path() / "recent.json");  // a folder
  const auto r = recent::touch(tmp.path(), tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

TEST_F(ProjectTest, LoadProjectConfigReadsTheSnapshot) {
  const auto dir = new_project("p");
  {
    // The block ends the guard's life before project_close is sent, so this thread no longer holds
    // the state when the command needs it.
    auto guard = state->lock();
    ASSERT_TRUE(guard);
    auto config = load_project_config((*guard).get()->store());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->sensor_display.palette_min_quantile, 0.05);
    EXPECT_EQ(config->sensor_display.palette_max_quantile, 0.95);
  }
  ok("project_close");
  // '{}' is valid JSON without the expected settings. The project still opens, and the error
  // appears when the config is loaded.
  RawDb(dir / "project.db").exec("UPDATE project_meta SET value='{}' WHERE key='config_snapshot'");
  ok("project_open", {{"path", dir.string()}});
  auto guard = state->lock();
  ASSERT_TRUE(guard);
  auto config = load_project_config((*guard).get()->store());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), CoreError::Kind::Storage);
}

}  // namespace
}  // namespace qv::app::commands
