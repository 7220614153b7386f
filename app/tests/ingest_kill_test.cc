// Kill safety of ingest: a process killed (SIGKILL) while it ingests a log
// leaves a project that opens, passes SQLite's integrity check and the
// store's own checks, and holds no source file without all of its rows.
// The ingesting process is a child that runs the real dispatcher; the parent
// kills it at a chosen progress position.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/spine/state.h"
#include "app/tests/kill_child.h"
#include "app/tests/test_support.h"
#include "storage/tests/store_checks.h"
#include "tests/support/sensor_template.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using storage::testing::RawDb;

constexpr int kRows = 60000;

void write_inputs(const fs::path& root) {
  fs::create_directories(root / "data" / "templates");
  std::ofstream(root / "data" / "templates" / "t.yaml")
      << test_support::sensor_template("Kill test");
  std::ofstream out(root / "log.csv");
  out << "lat,lon,ts,ch4,note\n";
  for (int i = 0; i < kRows; ++i) {
    out << fmt::format("{},{},2024-01-01 {:02}:{:02}:{:02},{},row {}\n", 45 + i * 1e-6,
                       7 + i * 1e-6, i / 3600, i / 60 % 60, i % 60, i % 100, i);
  }
}

// In the child: open the project and ingest the log twice into one layer;
// announces the kill point once the second ingest has reported `position`.
// Never returns.
[[noreturn]] void ingest_in_child(const fs::path& root, uint64_t position) {
  {
    testing::ChildApp child(root / "data");
    std::atomic<int> ingests{0};
    std::atomic<bool> signalled{false};
    child.app.on_emit = [&](const std::string& payload) {
      const auto j = nlohmann::json::parse(payload);
      // Opening the project starts jobs of its own: only ingests count.
      if (j["kind"] == "started" && j["label"].get<std::string>().starts_with("Ingesting")) {
        ++ingests;
      }
      if (ingests == 2 && j["kind"] == "progress" && j["current"] >= position &&
          !signalled.exchange(true)) {
        testing::announce_kill_point();
      }
    };
    child.call("project_new", {{"path", (root / "project").string()}});
    child.call("layer_create", {{"name", "s"}, {"kind", "sensor"}});
    const nlohmann::json args = {{"layerId", 1},
                                 {"path", (root / "log.csv").string()},
                                 {"templateName", "Kill test"},
                                 {"prewarm", false}};
    child.call("ingest_csv", args);
    child.call("ingest_csv", args);
  }
  ::_exit(0);
}

// The child's entry: does nothing unless the parent started it.
TEST(IngestKillChild, Run) {
  const char* root = std::getenv("QV_INGEST_KILL_ROOT");
  const char* position = std::getenv("QV_INGEST_KILL_POSITION");
  if (!testing::started_as_kill_child() || !root || !position) return;
  ingest_in_child(root, std::strtoull(position, nullptr, 10));
}

class IngestKillTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(IngestKillTest, KilledProcessLeavesAConsistentProject) {
  test_support::TempDir tmp;
  write_inputs(tmp.path());
  ASSERT_TRUE(testing::run_child_and_kill("IngestKillChild.Run",
                                          {"QV_INGEST_KILL_ROOT=" + tmp.path().string(),
                                           fmt::format("QV_INGEST_KILL_POSITION={}", GetParam())}))
      << "the child never reached position " << GetParam();

  const fs::path db_file = tmp.path() / "project" / "project.db";
  {
    RawDb db(db_file);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    // Every source file holds exactly its rows: none without them.
    const auto files = db.rows(
        "SELECT f.file_idx, f.row_count, (SELECT count(*) FROM sensor_point p WHERE p.layer_id = "
        "f.layer_id AND p.file_idx = f.file_idx) FROM source_file f ORDER BY f.file_idx");
    ASSERT_FALSE(files.empty());  // the first ingest committed before the kill
    for (const auto& f : files) {
      EXPECT_EQ(f[1], f[2]) << "file " << f[0];
      EXPECT_EQ(f[1], std::to_string(kRows)) << "file " << f[0];
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sensor_point"),
              static_cast<int64_t>(files.size()) * kRows);
  }
  EXPECT_TRUE(storage::testing::store_problems(db_file).empty());
}

// Early in the rows, midway, and about where the commit happens.
INSTANTIATE_TEST_SUITE_P(Positions, IngestKillTest, ::testing::Values(1, 30721, 59393));

}  // namespace
}  // namespace qv::app
