// End-to-end sensor-log ingest through the command body (template lookup,
// row reader, bulk writer, commit, point-store publish) on a generated
// 1,000,000-row Pergam Falcon Plus log with 39 extras columns, in turns
// with its two floors: the same rows, parsed and their extras compressed
// beforehand, written row by row with plain prepared inserts in one
// transaction into the same tables with their spatial index, and into the
// same tables without it. Then reader and writer on one thread, as the
// ingest did before the reading thread, and the reading thread's work
// alone (parse and compress, no writes).
//
// Reported: rows_per_s, ratio_to_floor and ratio_to_floor_without_index
// (the floors' rates over the command's, against the floors run just
// before, so that 2 means twice the floor's time),
// peak_rss_mb and rss_growth_mb (Linux VmHWM, reset before the write),
// point_store_mb (what the layer's columns hold). Run by hand:
//   build/bench/ingest_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/commands/ingest.h"
#include "app/spine/state.h"
#include "bench/falcon_log.h"
#include "bench/proc_status.h"
#include "formats/bundled_templates.h"
#include "formats/csv_parse.h"
#include "storage/extras_codec.h"
#include "storage/ingest.h"
#include "storage/store.h"

namespace {

using namespace qv;
using namespace qv::storage;
namespace fs = std::filesystem;

constexpr int kRows = 1'000'000;
const std::string kTemplate(bench::kFalconTemplate);

using bench::QuietApp;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}
template <class T, class E>
T take(Result<T, E> r) {
  if (!r) die(r.error().message());
  return std::move(*r);
}
template <class E>
void check(const Result<void, E>& r) {
  if (!r) die(r.error().message());
}

// The scratch folder of the whole run with the generated log in it.
struct Scratch {
  fs::path root;
  fs::path log;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "qv-ingest-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    log = root / "survey-position.csv";
    generate();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void generate() const { bench::write_falcon_log(log, kRows); }
} scratch;

formats::Template falcon_plus() {
  return take(formats::bundled_templates())[0];
}

struct Project {
  fs::path dir;
  std::unique_ptr<SqliteStore> store;
  LayerId layer;
};

Project new_project() {
  static int n = 0;
  Project p;
  p.dir = scratch.root / fmt::format("project-{}", ++n);
  p.store = take(SqliteStore::open(p.dir));
  p.layer = take(p.store->create_layer("survey", LayerKind::Sensor));
  return p;
}

// Rows of the log with their extras already compressed, for the floor.
struct Prepared {
  std::vector<SensorPoint> points;
  std::vector<std::vector<uint8_t>> extras;
};
const Prepared& prepared_rows() {
  static const Prepared rows = [] {
    Prepared out;
    out.points.reserve(kRows);
    out.extras.reserve(kRows);
    ExtrasCompressor z;
    auto reader = take(formats::parse_csv_file(scratch.log, falcon_plus()));
    for (;;) {
      auto row = take(reader.next_row());
      if (!row) break;
      auto* p = std::get_if<SensorPoint>(&*row);
      if (!p || !p->extras_json) die("expected sensor rows with extras");
      auto frame = take(z.compress(*p->extras_json));
      out.extras.emplace_back(frame.begin(), frame.end());
      p->extras_json.reset();
      out.points.push_back(std::move(*p));
    }
    return out;
  }();
  return rows;
}

// The floor's rows; with_index: each with its spatial-index entry.
void write_floor(Project& p, bool with_index) {
  const Prepared& rows = prepared_rows();
  auto g = take(p.store->lock());
  Connection& c = g.conn();
  auto tx = take(Transaction::begin(c));
  const uint32_t file_idx = take(next_file_idx_in(c, p.layer));
  const uint32_t first = take(next_idx(c, DataTable::SensorPoint, p.layer));
  check(insert_source_file(
      c, p.layer, file_idx,
      NewSourceFile{scratch.log.string(), "survey-position.csv", kTemplate, std::nullopt},
      now_ms()));
  auto ins = take(c.prepare(
      "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, altitude, alt_ttf, "
      "pitch, roll, heading, ground_speed, value, extras_json) VALUES "
      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  auto idx = take(prepare_index_insert(c, IndexTable::Sensor));
  for (size_t i = 0; i < rows.points.size(); ++i) {
    const SensorPoint& q = rows.points[i];
    const uint32_t row = first + static_cast<uint32_t>(i);
    check(ins.bind_all(p.layer, row, file_idx, q.lat, q.lon, q.ts_ms, q.altitude, q.alt_ttf,
                       q.pitch, q.roll, q.heading, q.ground_speed, q.value,
                       std::span<const uint8_t>(rows.extras[i])));
    check(ins.run());
    if (!with_index) continue;
    check(idx.bind_all(pack_rowid(p.layer, row), q.lat, q.lat, q.lon, q.lon));
    check(idx.run());
  }
  check(set_source_file_row_count(c, p.layer, file_idx, static_cast<uint32_t>(rows.points.size())));
  check(tx.commit());
}

// Reader and writer on one thread, no reading ahead.
void write_one_thread(Project& p) {
  auto reader = take(formats::parse_csv_file(scratch.log, falcon_plus()));
  auto g = take(p.store->lock());
  Connection& c = g.conn();
  auto tx = take(Transaction::begin(c));
  const uint32_t file_idx = take(next_file_idx_in(c, p.layer));
  const uint32_t first = take(next_idx(c, DataTable::SensorPoint, p.layer));
  check(insert_source_file(
      c, p.layer, file_idx,
      NewSourceFile{scratch.log.string(), "survey-position.csv", kTemplate, std::nullopt},
      now_ms()));
  auto sink = take(IngestSink::create(tx, p.layer, LayerKind::Sensor, file_idx, first));
  for (;;) {
    auto row = take(reader.next_row());
    if (!row) break;
    check(sink.push(*row));
  }
  auto done = take(std::move(sink).finish());
  benchmark::DoNotOptimize(done.columns);
  check(tx.commit());
}

enum class Case { Floor, FloorWithoutIndex, OneThread, Command, ReaderOnly };
double floor_rows_per_s = 0;
double floor_without_index_rows_per_s = 0;

void run_case(benchmark::State& state, Case which) {
  if (which == Case::Floor || which == Case::FloorWithoutIndex) {
    (void)prepared_rows();  // parsed outside the timing
  }
  double rows_per_s = 0, peak_mb = 0, growth_mb = 0, columns_mb = 0;
  for (auto _ : state) {
    Project p = new_project();
    QuietApp app;
    app::AppState app_state(scratch.root / "appdata");
    std::shared_ptr<const SensorColumns> published;
    if (which == Case::Command) {
      // Layer 1 of the state's own project.
      p.store.reset();
      check(app_state.set(app::ActiveProject(p.dir, take(SqliteStore::open(p.dir)))));
    }
    malloc_trim(0);
    const int64_t rss_before = bench::proc_status_kb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto t0 = std::chrono::steady_clock::now();
    switch (which) {
      case Case::Floor:
      case Case::FloorWithoutIndex:
        write_floor(p, which == Case::Floor);
        break;
      case Case::OneThread:
        write_one_thread(p);
        break;
      case Case::ReaderOnly: {
        // What the reading thread does per row, alone: parse and compress.
        auto reader = take(formats::parse_csv_file(scratch.log, falcon_plus()));
        ExtrasCompressor z;
        for (;;) {
          auto row = take(reader.next_row());
          if (!row) break;
          auto& q = std::get<SensorPoint>(*row);
          if (q.extras_json) benchmark::DoNotOptimize(take(z.compress(*q.extras_json)));
        }
        break;
      }
      case Case::Command: {
        auto r = app::commands::ingest_csv(app, app_state, p.layer, scratch.log.string(), kTemplate,
                                           /*prewarm=*/false);
        if (!r) die(r.error().message());
        if (r->row_count != kRows) die("row count");
        published = app_state.point_store_get(p.layer);
        break;
      }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    const int64_t peak = bench::proc_status_kb("VmHWM");
    rows_per_s = kRows / secs;
    peak_mb = static_cast<double>(peak) / 1024.0;
    growth_mb = static_cast<double>(peak - rss_before) / 1024.0;
    if (published) {
      const size_t n = published->lat.size();
      columns_mb = static_cast<double>(n * (3 * 8 + 8 * 4)) / (1024.0 * 1024.0);
    }
  }
  if (which == Case::Floor) floor_rows_per_s = rows_per_s;
  if (which == Case::FloorWithoutIndex) floor_without_index_rows_per_s = rows_per_s;
  state.counters["rows_per_s"] = rows_per_s;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["rss_growth_mb"] = growth_mb;
  state.counters["load_avg"] = bench::load_average();
  if (which == Case::Command || which == Case::OneThread) {
    if (floor_rows_per_s > 0) state.counters["ratio_to_floor"] = floor_rows_per_s / rows_per_s;
    if (floor_without_index_rows_per_s > 0) {
      state.counters["ratio_to_floor_without_index"] = floor_without_index_rows_per_s / rows_per_s;
    }
  }
  if (which == Case::Command) state.counters["point_store_mb"] = columns_mb;
}

// Floors and command in turns, three times, so that each command run is
// compared with floors measured just before it under the same load (the
// machine is shared); then the one-thread case and the reading thread.
const bool registered = [] {
  auto add = [](const char* name, Case which) {
    benchmark::RegisterBenchmark(name, [which](benchmark::State& s) { run_case(s, which); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (int rep = 0; rep < 3; ++rep) {
    add("IngestFloorPlainInsertsWithoutIndex", Case::FloorWithoutIndex);
    add("IngestFloorPlainInserts", Case::Floor);
    add("IngestCsvCommand", Case::Command);
  }
  add("IngestOneThreadReaderWriter", Case::OneThread);
  add("IngestReadingThreadAlone", Case::ReaderOnly);
  return true;
}();

}  // namespace
