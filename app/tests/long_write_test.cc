// Long writes held open part-way, through the real dispatcher: the window's
// commands go on answering from the last committed state, a rename is
// refused with a text that says why, a deletion waits off the window's
// threads for the write to end, the written rows and layers appear with the
// commit, and a second long write waits for its turn (and can be
// cancelled while it waits).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/commands/analysis.h"
#include "app/tests/analysis_fixture.h"
#include "storage/ingest.h"
#include "storage/snapshot.h"
#include "tests/support/sensor_template.h"

namespace qv::app::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const json kRefusedRename =
    app_error("Core",
              "core: storage error: database is locked: another task is writing to the project; "
              "try again when it has finished");

class LongWriteTest : public AnalysisTest {
 protected:
  // The rows named by layer in the layer list; -1 for a layer not listed.
  int64_t listed_rows(const std::string& name) {
    for (const json& l : ok("layer_list")) {
      if (l["name"] == name) return l["rowCount"].get<int64_t>();
    }
    return -1;
  }
  // Waits until the long write holds the database: a rename is refused,
  // and still is a moment later (the log's checkpoint as the write's turn
  // begins also refuses one, but only for as long as it runs).
  void wait_until_written(int64_t layer) {
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
      const auto v =
          call("layer_rename", {{"layerId", layer}, {"name", fmt::format("probe {}", i)}});
      if (v.ok) {
        refused = 0;
      } else {
        EXPECT_EQ(json::parse(v.json), kRefusedRename);
        if (++refused == 2) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(refused ? 200 : 10));
    }
    ADD_FAILURE() << "the long write never began";
  }
};

std::string rows_text(int first, int n) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    out += fmt::format("{},{},2024-01-01 {:02}:{:02}:{:02},{}\n", 45 + i * 1e-5, 7 + i * 1e-5,
                       i / 3600, i / 60 % 60, i % 60, 2 + i % 5);
  }
  return out;
}

TEST_F(LongWriteTest, AnIngestHeldOpenLeavesTheCommandsAnsweringAndADeletionWaits) {
  fs::create_directories(data_dir() / "templates");
  std::ofstream(data_dir() / "templates" / "held.yaml", std::ios::binary)
      << test_support::sensor_template("Held sensor");
  const int64_t s = ok("layer_create", {{"name", "s"}, {"kind", "sensor"}})["id"];
  const int64_t bystander = ok("layer_create", {{"name", "bystander"}, {"kind", "sensor"}})["id"];
  // The file is a pipe the test writes: the ingest reads its rows as they
  // come, and its transaction stays open until the pipe is closed.
  const fs::path pipe = tmp.path() / "held.csv";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  int fd = ::open(pipe.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct ClosePipe {
    int& fd;
    ~ClosePipe() {
      if (fd >= 0) ::close(fd);
    }
  } close_pipe{fd};
  const auto send = [&](const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  send("lat,lon,ts,ch4\n" + rows_text(0, 100));

  Answer ingest;
  dispatcher.invoke(app, "ingest_csv",
                    json{{"layerId", s},
                         {"path", pipe.string()},
                         {"templateName", "Held sensor"},
                         {"prewarm", false}},
                    ingest.reply());
  wait_until_written(bystander);

  // Answered while the write is open, from the committed state.
  EXPECT_EQ(listed_rows("s"), 0);
  EXPECT_EQ(fails("layer_rename", {{"layerId", s}, {"name", "renamed"}}), kRefusedRename);
  Answer deleted;
  dispatcher.invoke(app, "layer_delete", json{{"layerId", s}}, deleted.reply());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(deleted.answered());
  EXPECT_FALSE(ingest.answered());

  send(rows_text(100, 2000));
  ::close(std::exchange(fd, -1));
  const auto done = ingest.wait(std::chrono::seconds(120));
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(json::parse(done.json)["rowCount"], 2100);
  // The deletion waited for the write, then took the layer with its rows.
  EXPECT_TRUE(deleted.wait(std::chrono::seconds(120)).ok);
  EXPECT_EQ(listed_rows("s"), -1);
  ok("layer_rename", {{"layerId", bystander}, {"name", "free again"}});
  EXPECT_TRUE(storage::testing::store_problems(project_dir("p") / "project.db").empty());
}

TEST_F(LongWriteTest, AnOutputLayerAppearsWithItsCommitAndTheNextWriteWaitsItsTurn) {
  std::vector<SensorPoint> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(storage::testing::sample_point(i));
  const LayerId source = sensor_layer("source", rows);
  uint64_t serial = 0;
  {
    auto guard = state->lock();
    serial = guard->get()->serial();
  }
  std::promise<void> pushing, release;
  std::shared_future<void> released = release.get_future().share();
  AppResult<commands::WrittenLayer> written = Err(AppError::internal("not run"));
  std::thread writer([&] {
    const commands::NewLayer out{"out", LayerKind::Sensor, "<algorithm:test>", "test", source};
    written = commands::write_output_layer(*state, serial, nullptr, out,
                                           [&](storage::IngestSink& sink) -> AppStatus {
                                             QV_TRY(sink.push_sensor(rows[0]));
                                             pushing.set_value();
                                             released.wait();
                                             for (size_t i = 1; i < rows.size(); ++i)
                                               QV_TRY(sink.push_sensor(rows[i]));
                                             return {};
                                           });
  });
  pushing.get_future().wait();

  EXPECT_EQ(listed_rows("out"), -1);
  EXPECT_EQ(listed_rows("source"), 10);
  // A second long write waits for its turn; cancelled meanwhile, it writes
  // nothing.
  CancelToken token;
  token.cancel();
  const commands::NewLayer second{"second", LayerKind::Sensor, "<algorithm:test>", "test", source};
  auto refused = commands::write_output_layer(*state, serial, &token, second,
                                              [](storage::IngestSink&) -> AppStatus { return {}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Cancelled);
  // Deleting the source waits for the write, which still finds its source.
  Answer deleted;
  dispatcher.invoke(app, "layer_delete", json{{"layerId", source.value}}, deleted.reply());

  release.set_value();
  writer.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->row_count, 10u);
  EXPECT_TRUE(deleted.wait(std::chrono::seconds(120)).ok);
  EXPECT_EQ(listed_rows("out"), 10);
  EXPECT_EQ(listed_rows("source"), -1);
  EXPECT_EQ(listed_rows("second"), -1);
}

TEST_F(LongWriteTest, ALogAReaderKeptIsGivenBackWhenTheNextLongWriteTakesItsTurn) {
  std::vector<SensorPoint> rows;
  for (int i = 0; i < 20000; ++i) {
    SensorPoint p = storage::testing::sample_point(i);
    p.extras_json = fmt::format(R"({{"n":{},"a":"0123456789012345678901234567890123456789"}})", i);
    rows.push_back(p);
  }
  const LayerId source = sensor_layer("source", {rows[0]});
  const fs::path log = project_dir("p") / "project.db-wal";
  const auto log_bytes = [&] {
    std::error_code ec;
    const uintmax_t n = fs::file_size(log, ec);
    return ec ? 0 : n;
  };
  uint64_t serial = 0;
  std::optional<storage::Snapshot> reader;
  {
    auto guard = state->lock();
    serial = guard->get()->serial();
    auto taken = storage::Snapshot::take(guard->get()->store());
    ASSERT_TRUE(taken);
    reader.emplace(std::move(*taken));
  }
  const commands::NewLayer out{"out", LayerKind::Sensor, "<algorithm:test>", "test", source};
  auto written = commands::write_output_layer(*state, serial, nullptr, out,
                                              [&](storage::IngestSink& sink) -> AppStatus {
                                                for (const SensorPoint& p : rows)
                                                  QV_TRY(sink.push_sensor(p));
                                                return {};
                                              });
  ASSERT_TRUE(written) << written.error().message();
  // The reader still needs what the write added to the log.
  EXPECT_GT(log_bytes(), 1u << 20);
  reader.reset();
  EXPECT_GT(log_bytes(), 1u << 20);
  {
    auto turn = state->long_write_turn();
    ASSERT_TRUE(turn);
    EXPECT_EQ(log_bytes(), 0u);
  }
  EXPECT_EQ(listed_rows("out"), 20000);
  EXPECT_TRUE(storage::testing::store_problems(project_dir("p") / "project.db").empty());
}

}  // namespace
}  // namespace qv::app::testing
