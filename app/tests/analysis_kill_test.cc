// Kill safety of an analysis's output: a process killed (SIGKILL) while an
// analysis runs or writes its output layer leaves a project that passes
// SQLite's integrity check and the store's own checks, and that holds no
// output layer without all of its rows, so a rerun with the same name works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "algorithms/tests/lawnmower_flights.h"
#include "app/commands/analysis.h"
#include "app/commands/mod.h"
#include "app/spine/state.h"
#include "app/tests/kill_child.h"
#include "app/tests/test_support.h"
#include "storage/ingest.h"
#include "storage/store.h"
#include "storage/tests/store_checks.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using storage::testing::RawDb;

// Where the child announces its kill point.
enum class KillAt {
  Algorithm,     // the track segmentation's first progress inside its classifier
  WriteStart,    // its last progress, just before the output layer is written
  MidWriteRows,  // the output write blocked after half of its rows
};

constexpr int kWriteRows = 20000;

[[noreturn]] void analyse_in_child(const fs::path& root, KillAt at) {
  {
    testing::ChildApp child(root / "data");
    child.call("project_new", {{"path", (root / "project").string()}});

    algo::synth::Lawnmower plan;
    plan.passes = 12;
    plan.pass_length_m = 1000;
    const auto flight = algo::synth::make_lawnmower(plan);
    uint64_t serial = 0;
    LayerId source;
    {
      auto guard = child.state->lock();
      storage::SqliteStore& store = guard->get()->store();
      serial = guard->get()->serial();
      source = *store.create_layer("survey", LayerKind::Sensor);
      std::vector<SinkRow> rows;
      for (const SensorPoint& p : flight.points) rows.emplace_back(p);
      (void)storage::testing::write_file(store, source, LayerKind::Sensor, rows);
    }

    if (at == KillAt::MidWriteRows) {
      const commands::NewLayer out{"survey_tracks", LayerKind::Sensor, "<algorithm:test>", "test",
                                   source};
      (void)commands::write_output_layer(
          *child.state, serial, nullptr, out, [](storage::IngestSink& sink) -> AppStatus {
            for (int i = 0; i < kWriteRows; ++i) {
              if (i == kWriteRows / 2) {
                testing::announce_kill_point();
                for (;;) ::pause();
              }
              QV_TRY(sink.push_sensor(storage::testing::sample_point(i)));
            }
            return {};
          });
    } else {
      const uint64_t total = flight.points.size();
      std::atomic<bool> announced{false};
      child.app.on_emit = [&](const std::string& payload) {
        const auto j = nlohmann::json::parse(payload);
        if (j["kind"] != "progress") return;
        const uint64_t current = j["current"];
        const bool now =
            at == KillAt::Algorithm ? current > 0 && current < total : current == total;
        if (now && !announced.exchange(true)) testing::announce_kill_point();
      };
      child.call("algo_track_segmentation", {{"sourceLayerId", source.value}});
    }
  }
  ::_exit(0);
}

// The child's entry: does nothing unless the parent started it.
TEST(AnalysisKillChild, Run) {
  const char* root = std::getenv("QV_ANALYSIS_KILL_ROOT");
  const char* at = std::getenv("QV_ANALYSIS_KILL_AT");
  if (!testing::started_as_kill_child() || !root || !at) return;
  analyse_in_child(root, static_cast<KillAt>(std::atoi(at)));
}

class AnalysisKillTest : public ::testing::TestWithParam<KillAt> {};

TEST_P(AnalysisKillTest, NoOutputLayerWithoutItsRows) {
  test_support::TempDir tmp;
  ASSERT_TRUE(testing::run_child_and_kill(
      "AnalysisKillChild.Run",
      {"QV_ANALYSIS_KILL_ROOT=" + tmp.path().string(),
       fmt::format("QV_ANALYSIS_KILL_AT={}", static_cast<int>(GetParam()))}))
      << "the child never reached its kill point";

  const fs::path db_file = tmp.path() / "project" / "project.db";
  {
    RawDb db(db_file);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM layer WHERE name = 'survey'"), 1);
    // Every layer has its source file, and every source file all its rows.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM layer l WHERE NOT EXISTS (SELECT 1 FROM "
                        "source_file f WHERE f.layer_id = l.id)"),
              0);
    const auto files = db.rows(
        "SELECT f.layer_id, f.row_count, (SELECT count(*) FROM sensor_point p WHERE p.layer_id = "
        "f.layer_id AND p.file_idx = f.file_idx) FROM source_file f");
    for (const auto& f : files) EXPECT_EQ(f[1], f[2]) << "layer " << f[0];
    if (GetParam() != KillAt::WriteStart) {
      // Killed before the commit could have happened: nothing of the run.
      EXPECT_EQ(db.scalar("SELECT count(*) FROM layer"), 1);
    }
  }
  EXPECT_TRUE(storage::testing::store_problems(db_file).empty());
}

std::string moment_name(const ::testing::TestParamInfo<KillAt>& info) {
  constexpr const char* kNames[] = {"Algorithm", "WriteStart", "MidWriteRows"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Moments, AnalysisKillTest,
                         ::testing::Values(KillAt::Algorithm, KillAt::WriteStart,
                                           KillAt::MidWriteRows),
                         moment_name);

}  // namespace
}  // namespace qv::app
