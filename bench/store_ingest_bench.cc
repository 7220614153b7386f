// Bulk writer throughput: one file of sensor rows with extras written as
// one transaction, into an empty project and into one already holding
// 2,000,000 rows over the same ground; beside it the floor, plain prepared
// inserts of the same rows (extras compressed beforehand) into the same
// schema, indexes and spatial index with nothing else.
//
// Reported per case: rows_per_s, peak_rss_mb and its growth during the
// write (Linux VmHWM, reset before the write), and wal_mb, the size of
// "project.db-wal" right after the commit. Beside them the cost of a small
// write transaction against its floor. Run by hand on a Release build:
//   build/bench/store_ingest_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/proc_status.h"
#include "storage/extras_codec.h"
#include "storage/ingest.h"
#include "storage/store.h"

namespace {

using namespace qv;
using namespace qv::storage;
namespace fs = std::filesystem;

constexpr int64_t kBaseRows = 2'000'000;

// Row i of a lawnmower survey over about 1 km x 1 km: lines 1 m apart in
// latitude, ten points a metre along each line.
SensorPoint survey_row(int64_t i, int64_t seed) {
  SensorPoint p;
  const int64_t per_line = 10'000;
  const int64_t line = (i / per_line) % 1000;
  const int64_t along = i % per_line;
  const double t = static_cast<double>(along) / static_cast<double>(per_line);
  p.lat = 47.1 + static_cast<double>(line) * 0.000009 + static_cast<double>(seed) * 0.0000013;
  p.lon = 8.5 + (line % 2 ? 1.0 - t : t) * 0.0132;
  p.ts_ms = 1'700'000'000'000 + i * 100;
  p.altitude = 420.0 + static_cast<double>(i % 97) * 0.1;
  p.alt_ttf = 30.0 + static_cast<double>(i % 13) * 0.05;
  p.pitch = static_cast<double>(i % 7) * 0.3 - 1.0;
  p.roll = static_cast<double>(i % 11) * 0.2 - 1.0;
  p.heading = static_cast<double>((i * 7) % 3600) * 0.1;
  p.ground_speed = 4.0 + static_cast<double>(i % 5) * 0.1;
  p.value = 1.8 + static_cast<double>((i * 31) % 1000) * 0.01;
  p.extras_json = fmt::format(
      R"({{"ch4_raw":{},"temp_c":{},"pressure_hpa":{},"laser_status":"OK","signal":{}}})",
      1800 + (i * 31) % 1000, 21.5 + static_cast<double>(i % 40) * 0.1,
      1013.0 + static_cast<double>(i % 20) * 0.05, 0.9 + static_cast<double>(i % 9) * 0.01);
  return p;
}

void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// The scratch folder of the whole run, removed when the process ends.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "qv-ingest-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
} scratch;

const fs::path& scratch_root() {
  return scratch.root;
}

void check(const CoreStatus& s) {
  if (!s) {
    std::fprintf(stderr, "bench: %s\n", s.error().message().c_str());
    std::abort();
  }
}

template <class T>
T take(CoreResult<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

// Writes n rows into the layer as one file through the bulk writer.
void write_with_sink(SqliteStore& store, LayerId layer, int64_t n, int64_t seed) {
  auto g = take(store.lock());
  Connection& c = g.conn();
  auto tx = take(Transaction::begin(c));
  const uint32_t file_idx = take(next_file_idx_in(c, layer));
  const uint32_t first = take(next_idx(c, DataTable::SensorPoint, layer));
  check(insert_source_file(c, layer, file_idx,
                           NewSourceFile{"/data/survey.csv", "survey.csv", "tdlas", std::nullopt},
                           now_ms()));
  auto sink = take(IngestSink::create(tx, layer, LayerKind::Sensor, file_idx, first));
  for (int64_t i = 0; i < n; ++i) check(sink.push_sensor(survey_row(i, seed)));
  auto done = take(std::move(sink).finish());
  benchmark::DoNotOptimize(done.columns);
  check(tx.commit());
}

// The same rows as plain prepared inserts, extras already compressed.
void write_floor(SqliteStore& store, LayerId layer, int64_t n, int64_t seed,
                 const std::vector<std::vector<uint8_t>>& extras) {
  auto g = take(store.lock());
  Connection& c = g.conn();
  auto tx = take(Transaction::begin(c));
  const uint32_t file_idx = take(next_file_idx_in(c, layer));
  const uint32_t first = take(next_idx(c, DataTable::SensorPoint, layer));
  check(insert_source_file(c, layer, file_idx,
                           NewSourceFile{"/data/survey.csv", "survey.csv", "tdlas", std::nullopt},
                           now_ms()));
  auto ins = take(c.prepare(
      "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, altitude, alt_ttf, "
      "pitch, roll, heading, ground_speed, value, extras_json) VALUES "
      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  auto idx = take(prepare_index_insert(c, IndexTable::Sensor));
  for (int64_t i = 0; i < n; ++i) {
    const SensorPoint p = survey_row(i, seed);
    const uint32_t row = first + static_cast<uint32_t>(i);
    check(ins.bind_all(layer, row, file_idx, p.lat, p.lon, p.ts_ms, p.altitude, p.alt_ttf, p.pitch,
                       p.roll, p.heading, p.ground_speed, p.value,
                       std::span<const uint8_t>(extras[static_cast<size_t>(i)])));
    check(ins.run());
    check(idx.bind_all(pack_rowid(layer, row), p.lat, p.lat, p.lon, p.lon));
    check(idx.run());
  }
  check(set_source_file_row_count(c, layer, file_idx, static_cast<uint32_t>(n)));
  check(tx.commit());
}

// A closed project holding kBaseRows rows in layer "base", made once.
const fs::path& prefilled_template() {
  static const fs::path dir = [] {
    const fs::path d = scratch_root() / "template";
    auto store = take(SqliteStore::open(d));
    const LayerId base = take(store->create_layer("base", LayerKind::Sensor));
    write_with_sink(*store, base, kBaseRows, 0);
    return d;
  }();
  return dir;
}

enum class Writer { Sink, Floor };

void run_case(benchmark::State& state, Writer writer) {
  const int64_t rows = state.range(0);
  const bool prefilled = state.range(1) != 0;
  std::vector<std::vector<uint8_t>> extras;
  if (writer == Writer::Floor) {
    ExtrasCompressor z;
    extras.reserve(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) {
      const auto f = take(z.compress(*survey_row(i, 1).extras_json));
      extras.emplace_back(f.begin(), f.end());
    }
  }
  static int run = 0;
  double rows_per_s = 0, peak_mb = 0, growth_mb = 0, wal_mb = 0;
  for (auto _ : state) {
    const fs::path dir = scratch_root() / fmt::format("run-{}", ++run);
    fs::create_directories(dir);
    if (prefilled) fs::copy_file(prefilled_template() / "project.db", dir / "project.db");
    auto store = take(SqliteStore::open(dir));
    const LayerId layer =
        prefilled ? LayerId(1) : take(store->create_layer("survey", LayerKind::Sensor));

    // Freed heap of earlier cases would otherwise hide this case's growth.
    malloc_trim(0);
    const int64_t rss_before = bench::proc_status_kb("VmRSS");
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    if (writer == Writer::Sink) {
      write_with_sink(*store, layer, rows, 1);
    } else {
      write_floor(*store, layer, rows, 1, extras);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    const int64_t peak = bench::proc_status_kb("VmHWM");
    rows_per_s = static_cast<double>(rows) / secs;
    peak_mb = static_cast<double>(peak) / 1024.0;
    growth_mb = static_cast<double>(peak - rss_before) / 1024.0;
    std::error_code ec;
    const auto wal = fs::file_size(dir / "project.db-wal", ec);
    wal_mb = ec ? 0.0 : static_cast<double>(wal) / (1024.0 * 1024.0);
    store.reset();
    fs::remove_all(dir, ec);
  }
  state.counters["rows_per_s"] = rows_per_s;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["rss_growth_mb"] = growth_mb;
  state.counters["wal_mb"] = wal_mb;
}

// The writer's own extra work per row beside the floor: one level-3 frame
// of a typical row's extras through the reused context.
void BM_ExtrasCompress(benchmark::State& state) {
  ExtrasCompressor z;
  const std::string text = *survey_row(12345, 1).extras_json;
  for (auto _ : state) {
    auto f = z.compress(text);
    benchmark::DoNotOptimize(f);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["frame_bytes"] = static_cast<double>(z.compress(text)->size());
}
BENCHMARK(BM_ExtrasCompress);

// A small write transaction after another one (one source-file row, as a
// shape edit or a layer change writes a few rows), the log in use: through
// Transaction::begin (way 1), through begin_large (2), which first hands
// what the log holds to the database, and the floor (0), the same
// statements between plain BEGIN and COMMIT.
void BM_SmallWriteTransaction(benchmark::State& state) {
  const int64_t way = state.range(0);
  static int run = 0;
  const fs::path dir = scratch_root() / fmt::format("small-{}", ++run);
  auto store = take(SqliteStore::open(dir));
  const LayerId layer = take(store->create_layer("survey", LayerKind::Sensor));
  auto g = take(store->lock());
  Connection& c = g.conn();
  uint32_t file_idx = 0;
  for (auto _ : state) {
    const auto write = [&] {
      return insert_source_file(c, layer, ++file_idx,
                                NewSourceFile{"/data/s.csv", "s.csv", "tdlas", std::nullopt},
                                now_ms());
    };
    if (way == 0) {
      check(c.exec("BEGIN DEFERRED"));
      check(write());
      check(c.exec("COMMIT"));
    } else {
      auto tx = take(way == 1 ? Transaction::begin(c) : Transaction::begin_large(c));
      check(write());
      check(tx.commit());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallWriteTransaction)->ArgName("way")->DenseRange(0, 2)->MinTime(2.0);

// Floor and writer side by side for each case, so that both see the same
// machine load.
const bool registered = [] {
  for (int64_t prefilled : {0, 1}) {
    for (int64_t rows : {30'000, 500'000, 2'000'000}) {
      for (Writer w : {Writer::Floor, Writer::Sink}) {
        benchmark::RegisterBenchmark(w == Writer::Floor ? "IngestFloor" : "IngestBulkWriter",
                                     [w](benchmark::State& s) { run_case(s, w); })
            ->ArgNames({"rows", "prefilled"})
            ->Args({rows, prefilled})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace
