// The QC through the real dispatcher on a project whose rows are written
// as ingest writes them: the reply, the job's events, cancellation before
// and during the QC, failures with their done text, the PDF export of the
// reply, and rows whose position is not a number.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>

#include "algorithms/tests/synth.h"
#include "app/commands/qc.h"
#include "app/lib.h"
#include "app/tests/command_fixture.h"
#include "storage/ingest.h"
#include "storage/store.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::app_error;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class QcCommandTest : public qv::app::testing::CommandTest {
 protected:
  QcCommandTest() { new_project("p"); }

  int64_t create(const std::string& name, const std::string& kind = "sensor") {
    return ok("layer_create", {{"name", name}, {"kind", kind}})["id"].get<int64_t>();
  }

  // Writes the rows as one file of the layer, as ingest does; the first
  // failure rolls the file back.
  CoreStatus try_write_rows(int64_t layer, const std::vector<SensorPoint>& rows,
                            std::optional<std::string_view> template_id = "falcon-plus") {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state->lock().map_error([](AppError e) {
      return CoreError::invalid_input(e.message());
    }));
    storage::SqliteStore& store = guard.get()->store();
    QV_ASSIGN_OR_RETURN(storage::ConnectionGuard g, store.lock());
    storage::Connection& conn = g.conn();
    QV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    const LayerId id(layer);
    QV_ASSIGN_OR_RETURN(uint32_t file_idx, storage::next_file_idx_in(conn, id));
    QV_ASSIGN_OR_RETURN(uint32_t first,
                        storage::next_idx(conn, storage::data_table_for(LayerKind::Sensor), id));
    QV_TRY(storage::insert_source_file(
        conn, id, file_idx,
        storage::NewSourceFile{"flight.csv", "flight.csv", template_id, std::nullopt},
        storage::now_ms()));
    QV_ASSIGN_OR_RETURN(storage::IngestSink sink,
                        storage::IngestSink::create(tx, id, LayerKind::Sensor, file_idx, first));
    for (const auto& p : rows) QV_TRY(sink.push_sensor(p));
    QV_TRY(std::move(sink).finish());
    return tx.commit();
  }
  void write_rows(int64_t layer, const std::vector<SensorPoint>& rows,
                  std::optional<std::string_view> template_id = "falcon-plus") {
    const auto st = try_write_rows(layer, rows, template_id);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // The started and done events of the one job run so far.
  std::vector<nlohmann::json> job_events() {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events()) {
      if (e.name == "qv://progress") out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }
};

// A one-second log of a 300 s circling flight in a steady 5 m/s wind.
std::vector<SensorPoint> windy_flight() {
  const algo::synth::Frame frame{47.3, 8.5, 6371000.0 * std::numbers::pi / 180.0};
  algo::synth::MultirotorFlight m;
  m.wind_from_deg = 230;
  m.wind_speed_ms = 5;
  m.duration_s = 300;
  m.t0_ms = 1748769302000;  // 2025-06-01 09:15:02 UTC
  auto rows = algo::synth::fly(frame, m);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].value = 10.0 + static_cast<double>(i % 7);
    rows[i].alt_ttf = 25.0;
  }
  return rows;
}

TEST_F(QcCommandTest, ChecksAnIngestedLayerAsAJob) {
  const int64_t layer = create("flight");
  write_rows(layer, windy_flight());
  const size_t before = job_events().size();
  const auto r = ok("qc_sensor_layer", {{"layerId", layer}});
  EXPECT_EQ(r["layerName"], "flight");
  EXPECT_EQ(r["sensorModel"], "falcon-plus");
  EXPECT_EQ(r["sensorTypeLabel"], "Unknown");
  EXPECT_EQ(r["totalRecords"], 300);
  EXPECT_EQ(r["dataTimeUtc"], "2025-06-01 09:15:02 \u2013 09:20:01 UTC");
  EXPECT_EQ(r["dataTimeLocal"], "2025-06-01 10:15:02 \u2013 10:20:01 (UTC+1)");
  EXPECT_EQ(r["valueMin"], 10.0);
  EXPECT_EQ(r["valueMax"], 16.0);
  std::vector<std::string> names;
  for (const auto& c : r["checks"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Coordinates", "Coordinate precision",
                                             "Start position", "Value", "Sampling frequency",
                                             "Altitude (TTF) stability", "Altitude vs sensor range",
                                             "Wind direction dominance", "Wind speed"}));
  EXPECT_EQ(r["checks"][7]["status"], "good");
  EXPECT_EQ(r["checks"][8]["status"], "good");
  EXPECT_EQ(r["overallOk"], true);

  auto events = job_events();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "started");
  EXPECT_EQ(events[0]["label"], "Running sensor QC\u2026");
  EXPECT_TRUE(events[0]["total"].is_null());
  EXPECT_EQ(events[1]["kind"], "done");
  EXPECT_EQ(events[1]["success"], true);
  EXPECT_FALSE(state->jobs().contains(events[0]["jobId"]));

  // The reply goes back unchanged as the report's argument.
  const auto pdf = tmp.path() / "qc.pdf";
  EXPECT_EQ(ok("qc_export_pdf", {{"result", r}, {"generatedAt", "now"}, {"outputPath", pdf}}),
            nlohmann::json());
  EXPECT_GT(std::filesystem::file_size(pdf), 1000u);
}

TEST_F(QcCommandTest, FailuresEndTheJobWithTheirText) {
  const int64_t wind = create("w", "wind");
  const int64_t empty = create("empty");
  struct Case {
    int64_t layer;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {wind, "Internal",
       fmt::format("internal: QC: layer {} must be a SENSOR layer (got Wind)", wind)},
      {empty, "Internal", "internal: QC: layer \"empty\" has no sensor records to check."},
      {999, "Core", "core: layer not found: LayerId(999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const size_t before = job_events().size();
    const auto err = fails("qc_sensor_layer", {{"layerId", c.layer}});
    EXPECT_EQ(err["kind"], c.kind);
    EXPECT_EQ(err["message"], c.message);
    const auto events = job_events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events.back()["success"], false);
    EXPECT_EQ(events.back()["message"], c.message);
  }

  // Bad arguments start no job.
  const size_t before = job_events().size();
  const auto v = call("qc_sensor_layer", {{"layerId", "5"}});
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(nlohmann::json::parse(v.json),
            "invalid args `layerId` for command `qc_sensor_layer`: invalid type: string \"5\", "
            "expected i64");
  EXPECT_EQ(job_events().size(), before);

  ok("project_close");
  EXPECT_EQ(fails("qc_sensor_layer", {{"layerId", wind}}),
            app_error("NoActiveProject", "no project is currently open"));
}

TEST_F(QcCommandTest, CancelBeforeOrDuringTheQcDiscardsItsOutcome) {
  const int64_t layer = create("flight");
  write_rows(layer, windy_flight());
  const size_t before_jobs = job_events().size();
  int body_runs = 0;
  // Cancelled as soon as the job starts: the body never runs.
  app.on_emit = [this](const std::string& payload) {
    const auto e = nlohmann::json::parse(payload);
    if (e["kind"] == "started") state->jobs().cancel(e["jobId"]);
  };
  auto before = run_qc_job(app, *state, LayerId(layer), [&](AppState& s, LayerId id) {
    ++body_runs;
    return run_qc_impl(s, id);
  });
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind(), AppError::Kind::Cancelled);
  EXPECT_EQ(body_runs, 0);
  app.on_emit = nullptr;

  // Cancelled while the body runs: its complete result is dropped.
  auto during = run_qc_job(app, *state, LayerId(layer), [&](AppState& s, LayerId id) {
    ++body_runs;
    const auto events = job_events();
    s.jobs().cancel(events.back()["jobId"]);
    auto r = run_qc_impl(s, id);
    EXPECT_TRUE(r.has_value());
    return r;
  });
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().kind(), AppError::Kind::Cancelled);
  EXPECT_EQ(body_runs, 1);

  auto events = job_events();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before_jobs));
  ASSERT_EQ(events.size(), 4u);
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(events[i]["kind"], "done");
    EXPECT_EQ(events[i]["success"], false);
    EXPECT_EQ(events[i]["message"], "cancelled");
  }
}

TEST_F(QcCommandTest, RowsWithoutANumericPositionAreCounted) {
  std::vector<SensorPoint> rows;
  for (int i = 0; i < 6; ++i) {
    SensorPoint p;
    p.lat = 45.1234567 + i * 1e-6;
    p.lon = 7.1234567;
    p.value = 1.0;
    p.ts_ms = 1000 * i;
    rows.push_back(p);
  }
  // A NaN binds as SQL NULL, which the row table refuses: such a file
  // cannot be stored at all, and nothing of it remains.
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t nan_layer = create(fmt::format("nan{}", axis));
    auto with_nan = rows;
    (axis == 0 ? with_nan[1].lat : with_nan[1].lon) = kNaN;
    EXPECT_FALSE(try_write_rows(nan_layer, with_nan).has_value());
    EXPECT_EQ(fails("qc_sensor_layer", {{"layerId", nan_layer}})["message"],
              fmt::format("internal: QC: layer \"nan{}\" has no sensor records to check.", axis));
  }

  // Infinities are stored, row and index box alike, and count as rows
  // without coordinates.
  const int64_t layer = create("gaps");
  rows[2].lat = std::numeric_limits<double>::infinity();
  rows[3].lon = -std::numeric_limits<double>::infinity();
  write_rows(layer, rows);
  {
    auto guard = state->lock();
    ASSERT_TRUE(guard.has_value());
    auto& store = guard->get()->store();
    auto count = store.sensor_repo().count(LayerId(layer));
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 6u);
    auto box = store.sensor_repo().bbox_of(LayerId(layer));
    ASSERT_TRUE(box.has_value() && box->has_value());
    auto in_box = store.sensor_repo().fetch_in_bbox_with_file(LayerId(layer), **box);
    ASSERT_TRUE(in_box.has_value());
    // The layer's box reaches to the infinities, so the box query returns
    // them too; the QC reads the rows themselves all the same.
    EXPECT_EQ(in_box->size(), 6u);
  }
  const auto r = ok("qc_sensor_layer", {{"layerId", layer}});
  EXPECT_EQ(r["totalRecords"], 6);
  EXPECT_EQ(r["checks"][0]["name"], "Coordinates");
  EXPECT_EQ(r["checks"][0]["observation"], "33.3% of records have no latitude/longitude.");
  EXPECT_EQ(r["checks"][0]["status"], "warning");
}

// The page's road: the JSON texts through the shell's command seam after
// the setup step, the QC reply sent back as the report's argument.
TEST_F(QcCommandTest, RunsThroughTheShellsCommandSeam) {
  testing::RecordingApp shell;
  shell.mutable_paths().data_dir = tmp.path() / "shell-data";
  ASSERT_TRUE(setup_app(shell));
  const auto send = [&shell](std::string name, std::string args) {
    testing::Answer a;
    dispatch_command(shell, {std::move(name), std::move(args)}, a.reply());
    return a.wait();
  };
  const auto dir = project_dir("seam");
  ASSERT_TRUE(send("project_new", nlohmann::json{{"path", dir}}.dump()).ok);
  const auto created = send("layer_create", R"({"name":"flight","kind":"sensor"})");
  ASSERT_TRUE(created.ok) << created.json;
  const int64_t layer = nlohmann::json::parse(created.json)["id"];
  // Rows go in through the shell's own state.
  state = shell.managed().get<AppState>();
  write_rows(layer, windy_flight());

  const auto qc = send("qc_sensor_layer", fmt::format(R"({{"layerId":{}}})", layer));
  ASSERT_TRUE(qc.ok) << qc.json;
  EXPECT_EQ(nlohmann::json::parse(qc.json)["totalRecords"], 300);
  const auto pdf = tmp.path() / "seam.pdf";
  const auto exported =
      send("qc_export_pdf", R"({"result":)" + qc.json + R"(,"generatedAt":"2025-06-01 14:00",)" +
                                R"("outputPath":)" + nlohmann::json(pdf.string()).dump() + "}");
  ASSERT_TRUE(exported.ok) << exported.json;
  EXPECT_EQ(exported.json, "null");
  EXPECT_TRUE(std::filesystem::exists(pdf));

  const auto missing = send("qc_export_pdf", R"({"result":)" + qc.json + R"(,"outputPath":"x"})");
  EXPECT_EQ(missing.json, testing::plain("invalid args `generatedAt` for command `qc_export_pdf`: "
                                         "command qc_export_pdf missing required key generatedAt"));
}

}  // namespace
}  // namespace qv::app::commands
