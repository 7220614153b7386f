// The fixture of the analysis command tests: an open project through the
// real dispatcher, layers filled with the store's own bulk writer (one
// transaction per file, as an ingest writes them), and readers of what a
// run left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/command_fixture.h"
#include "storage/ingest.h"
#include "storage/schema.h"
#include "storage/store.h"

namespace qv::app::testing {

class AnalysisTest : public CommandTest {
 protected:
  void SetUp() override { new_project("p"); }

  storage::SqliteStore& store() {
    auto guard = state->lock();
    EXPECT_TRUE(guard.has_value());
    ActiveProject* p = guard->get();
    EXPECT_NE(p, nullptr);
    return p->store();
  }

  LayerId layer(const std::string& name, LayerKind kind) {
    auto id = store().create_layer(name, kind);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : LayerId(-1);
  }

  // One source file of rows, written as an ingest writes it.
  template <class Row>
  void add_file(LayerId id, LayerKind kind, const std::vector<Row>& rows) {
    auto g = store().lock();
    ASSERT_TRUE(g);
    storage::Connection& conn = g->conn();
    auto tx = storage::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    const uint32_t file_idx = *storage::next_file_idx_in(conn, id);
    const uint32_t first = *storage::next_idx(conn, storage::data_table_for(kind), id);
    storage::NewSourceFile file;
    file.source_path = "/data/log.csv";
    file.display_name = "log.csv";
    ASSERT_TRUE(storage::insert_source_file(conn, id, file_idx, file, 1));
    auto sink = storage::IngestSink::create(*tx, id, kind, file_idx, first);
    ASSERT_TRUE(sink);
    for (const Row& r : rows) ASSERT_TRUE(sink->push(SinkRow(r)));
    ASSERT_TRUE(std::move(*sink).finish());
    ASSERT_TRUE(tx->commit());
  }

  LayerId sensor_layer(const std::string& name, const std::vector<SensorPoint>& rows) {
    const LayerId id = layer(name, LayerKind::Sensor);
    if (!rows.empty()) add_file(id, LayerKind::Sensor, rows);
    return id;
  }
  LayerId wind_layer(const std::string& name, const std::vector<WindSample>& samples) {
    const LayerId id = layer(name, LayerKind::Wind);
    if (!samples.empty()) add_file(id, LayerKind::Wind, samples);
    return id;
  }

  std::vector<Layer> layers() { return *store().list_layers(); }
  bool has_layer(const std::string& name) {
    for (const Layer& l : layers()) {
      if (l.name == name) return true;
    }
    return false;
  }
  std::vector<SensorPoint> sensor_rows(LayerId id) {
    std::vector<SensorPoint> out;
    auto indexed = store().sensor_repo().fetch_all_indexed(id);
    EXPECT_TRUE(indexed);
    if (indexed) {
      for (auto& [idx, p] : *indexed) out.push_back(p);
    }
    return out;
  }

  // The done event of the only job started so far.
  nlohmann::json done_event() {
    auto e = app.wait_for([](const nlohmann::json& j) { return j["kind"] == "done"; });
    return e.value_or(nlohmann::json());
  }
  std::vector<nlohmann::json> progress_events() {
    std::vector<nlohmann::json> out;
    for (const auto& p : app.payloads()) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  // The events of the last job whose label begins with prefix.
  std::vector<nlohmann::json> job_events(std::string_view prefix) {
    std::vector<nlohmann::json> out;
    std::string job;
    for (nlohmann::json& e : progress_events()) {
      if (e["kind"] == "started" && e["label"].get<std::string>().rfind(prefix, 0) == 0) {
        job = e["jobId"];
        out.clear();
      }
      if (!job.empty() && e["jobId"] == job) out.push_back(std::move(e));
    }
    return out;
  }
  // Cancels every job as soon as it starts.
  void cancel_at_start() {
    app.on_emit = [this](const std::string& payload) {
      const auto j = nlohmann::json::parse(payload);
      if (j["kind"] == "started") state->jobs().cancel(j["jobId"].get<std::string>());
    };
  }
};

inline SensorPoint reading(double lat, double lon, std::optional<double> value,
                           std::optional<int64_t> ts = std::nullopt) {
  SensorPoint p;
  p.lat = lat;
  p.lon = lon;
  p.value = value;
  p.ts_ms = ts;
  return p;
}

}  // namespace qv::app::testing
