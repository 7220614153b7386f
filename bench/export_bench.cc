// Layer export throughput: a 1,000,000-row sensor layer to CSV (once
// without extras, once with the 39 extras columns a log of the first
// built-in layout carries) and a 10,000-leak layer to KML, through the
// export command body with the project open as the window has it. Beside
// each, its floor: the same rows read from the store in the export's
// batches with nothing formatted or written; for the sensor layers also
// the raw floor, the read of the export's reading thread (the extras left
// compressed). The goal for the sensor layers is 500,000 rows/s.
//
// Reported per case: rows_per_s, and peak_growth_mb, the growth of the
// peak resident set during the export (Linux VmHWM, reset before it),
// which must stay near one batch of rows, not the layer. Run by hand on a
// Release build:
//   build/bench/export_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/commands/export.h"
#include "app/spine/state.h"
#include "bench/proc_status.h"
#include "storage/ingest.h"
#include "storage/snapshot.h"
#include "storage/store.h"

namespace {

using namespace qv;
using namespace qv::storage;
namespace fs = std::filesystem;

constexpr int64_t kSensorRows = 1'000'000;
constexpr int64_t kLeakRows = 10'000;
constexpr int kExtrasColumns = 39;

SensorPoint survey_row(int64_t i) {
  SensorPoint p;
  const int64_t per_line = 10'000;
  const int64_t line = (i / per_line) % 1000;
  const double t = static_cast<double>(i % per_line) / static_cast<double>(per_line);
  p.lat = 47.1 + static_cast<double>(line) * 0.000009;
  p.lon = 8.5 + (line % 2 ? 1.0 - t : t) * 0.0132;
  p.ts_ms = 1'700'000'000'000 + i * 100;
  p.altitude = 420.0 + static_cast<double>(i % 97) * 0.1;
  p.alt_ttf = 30.0 + static_cast<double>(i % 13) * 0.05;
  p.pitch = static_cast<double>(i % 7) * 0.3 - 1.0;
  p.roll = static_cast<double>(i % 11) * 0.2 - 1.0;
  p.heading = static_cast<double>((i * 7) % 3600) * 0.1;
  p.ground_speed = 4.0 + static_cast<double>(i % 5) * 0.1;
  p.value = 1.8 + static_cast<double>((i * 31) % 1000) * 0.01;
  return p;
}

// The extras of one logged row: every unmapped column of the layout, its
// cell as the reader keeps it (a JSON number where the cell is one).
std::string extras_of(int64_t i) {
  std::string out = "{";
  for (int k = 0; k < kExtrasColumns; ++k) {
    if (k) out += ',';
    out +=
        fmt::format(R"("channel_{:02}":{})", k, static_cast<double>((i * (k + 7)) % 100000) / 100);
  }
  out += '}';
  return out;
}

void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

template <class T, class E>
T take(Result<T, E> r) {
  if (!r) {
    std::fprintf(stderr, "bench: %s\n", r.error().message().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void check(const CoreStatus& s) {
  if (!s) {
    std::fprintf(stderr, "bench: %s\n", s.error().message().c_str());
    std::abort();
  }
}

void fill(SqliteStore& store, LayerId layer, LayerKind kind, int64_t n, bool extras = false) {
  auto g = take(store.lock());
  Connection& c = g.conn();
  auto tx = take(Transaction::begin(c));
  const uint32_t file_idx = take(next_file_idx_in(c, layer));
  check(insert_source_file(c, layer, file_idx,
                           NewSourceFile{"/data/survey.csv", "survey.csv", "tdlas", std::nullopt},
                           now_ms()));
  auto sink = take(IngestSink::create(tx, layer, kind, file_idx, 0));
  for (int64_t i = 0; i < n; ++i) {
    SensorPoint p = survey_row(i);
    if (extras) p.extras_json = extras_of(i);
    check(sink.push_sensor(p));
  }
  (void)take(std::move(sink).finish());
  check(tx.commit());
}

// One open project for the whole run, removed when the process ends.
struct Fixture {
  fs::path root;
  std::unique_ptr<app::AppState> state;
  LayerId sensor{0}, leaks{0}, with_extras{0};
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "qv-export-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    auto store = take(SqliteStore::open(root / "project"));
    sensor = take(store->create_layer("survey", LayerKind::Sensor));
    leaks = take(store->create_layer("leaks", LayerKind::Leaks));
    with_extras = take(store->create_layer("survey with extras", LayerKind::Sensor));
    fill(*store, sensor, LayerKind::Sensor, kSensorRows);
    fill(*store, with_extras, LayerKind::Sensor, kSensorRows, true);
    fill(*store, leaks, LayerKind::Leaks, kLeakRows);
    state = std::make_unique<app::AppState>(root / "data");
    take(state->set(app::ActiveProject(root / "project", std::move(store))));
  }
  ~Fixture() {
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

enum class Case { Export, Floor, RawFloor };
enum class Data { Sensor, SensorWithExtras, Leaks };

void run(benchmark::State& bs, Data data, Case which) {
  Fixture& f = fixture();
  const bool leaks = data == Data::Leaks;
  const LayerId layer = leaks ? f.leaks : data == Data::Sensor ? f.sensor : f.with_extras;
  const std::string format = leaks ? "kml" : "csv";
  const fs::path out = f.root / ("out." + format);
  uint64_t rows = 0;
  double seconds = 0, growth_mb = 0;
  for (auto _ : bs) {
    malloc_trim(0);
    const int64_t rss_before = bench::proc_status_kb("VmRSS");
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    if (which == Case::Export) {
      rows = take(app::commands::layer_export_blocking(*f.state, layer, format, out.string()));
    } else if (which == Case::RawFloor) {
      auto guard = take(f.state->lock());
      auto snapshot = take(Snapshot::take(guard.get()->store()));
      RawPointBatch batch;
      rows = 0;
      std::optional<int64_t> after;
      for (;;) {
        check(read_indexed_batch_raw(snapshot.conn(), layer, after, app::commands::kExportBatchRows,
                                     batch));
        rows += batch.rows.size();
        benchmark::DoNotOptimize(batch.bytes.data());
        if (batch.rows.size() < app::commands::kExportBatchRows) break;
        after = batch.rows.back().first;
      }
    } else {
      auto guard = take(f.state->lock());
      auto& store = guard.get()->store();
      rows = 0;
      std::optional<int64_t> after;
      for (;;) {
        auto batch = take(
            store.sensor_repo().fetch_indexed_batch(layer, after, app::commands::kExportBatchRows));
        rows += batch.size();
        benchmark::DoNotOptimize(batch.data());
        if (batch.size() < app::commands::kExportBatchRows) break;
        after = batch.back().first;
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    growth_mb = static_cast<double>(bench::proc_status_kb("VmHWM") - rss_before) / 1024.0;
  }
  bs.counters["rows"] = static_cast<double>(rows);
  bs.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
  bs.counters["peak_growth_mb"] = growth_mb;
}

void BM_SensorCsvExport(benchmark::State& s) {
  run(s, Data::Sensor, Case::Export);
}
void BM_SensorCsvFloor(benchmark::State& s) {
  run(s, Data::Sensor, Case::Floor);
}
void BM_SensorExtrasCsvExport(benchmark::State& s) {
  run(s, Data::SensorWithExtras, Case::Export);
}
void BM_SensorExtrasCsvFloor(benchmark::State& s) {
  run(s, Data::SensorWithExtras, Case::Floor);
}
void BM_SensorCsvRawFloor(benchmark::State& s) {
  run(s, Data::Sensor, Case::RawFloor);
}
void BM_SensorExtrasCsvRawFloor(benchmark::State& s) {
  run(s, Data::SensorWithExtras, Case::RawFloor);
}
void BM_LeaksKmlExport(benchmark::State& s) {
  run(s, Data::Leaks, Case::Export);
}
void BM_LeaksKmlFloor(benchmark::State& s) {
  run(s, Data::Leaks, Case::Floor);
}

BENCHMARK(BM_SensorCsvFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SensorCsvRawFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SensorCsvExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SensorExtrasCsvFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SensorExtrasCsvRawFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SensorExtrasCsvExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LeaksKmlFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LeaksKmlExport)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
