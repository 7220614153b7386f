// End-to-end sensor-log ingest through the command body (template lookup,
// row reader, bulk writer, commit, point-store publish) on a generated
// 1,000,000-row Pergam Falcon Plus log with 39 extras columns, in turns
// with its floor: the same rows, parsed and their extras compressed
// beforehand, written with plain prepared inserts into the same tables and
// spatial index in one transaction. Then reader and writer on one thread,
// as the ingest did before the reading thread, and the reading thread's
// work alone (parse and compress, no writes).
//
// Reported: rows_per_s, ratio_to_floor (against the floor run just before),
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
#include <random>
#include <string>

#include <fmt/format.h>

#include "app/commands/ingest.h"
#include "app/host/shell_config.h"
#include "app/spine/handle.h"
#include "app/spine/state.h"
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
constexpr int kExtraColumns = 39;
const std::string kTemplate = "Pergam Falcon Plus (position CSV)";

// An application handle that drops events and runs nothing.
class QuietApp final : public app::AppHandle {
 public:
  const app::ShellConfig& config() const override { return config_; }
  const app::AppPaths& paths() const override { return paths_; }
  app::ManagedObjects& managed() override { return managed_; }
  void emit(std::string_view, std::string) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn_blocking(std::function<void()>) override {}
  std::optional<std::string> window_title(std::string_view) const override { return {}; }
  bool set_window_title(std::string_view, std::string_view) override { return false; }
  void exit(int) override {}
  void restart() override {}

 private:
  app::ShellConfig config_;
  app::AppPaths paths_;
  app::ManagedObjects managed_;
};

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
  // A Falcon Plus log: the mapped columns, the terrain-following altitude,
  // 39 diagnostics columns (extras) and the methane reading.
  void generate() const {
    std::ofstream out(log, std::ios::binary);
    std::string line =
        "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity";
    for (int c = 0; c < kExtraColumns; ++c) line += fmt::format(",GAS:Diag {}", c);
    line += ",GAS:Methane\n";
    out << line;
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> small(0, 99999);
    for (int r = 0; r < kRows; ++r) {
      const int ms = r * 100;
      const int lane = (r / 10000) % 1000;
      const int along = r % 10000;
      line = fmt::format(
          "{}.{:02},-{}.{:02},{}.{},47.{:07},8.{:07},2024/05/06,{:02}:{:02}:{:02}.{:03},"
          "{}.{:02},{}.{},{}.{:02}",
          small(rng) % 10, small(rng) % 100, small(rng) % 10, small(rng) % 100, small(rng) % 360,
          small(rng) % 10, 1000000 + lane * 90, 5000000 + along * 13, (ms / 3600000) % 24,
          (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000, 500 + small(rng) % 100, small(rng) % 100,
          40 + small(rng) % 20, small(rng) % 10, small(rng) % 15, small(rng) % 100);
      for (int c = 0; c < kExtraColumns; ++c) {
        if (c % 10 == 9) {
          line += ",OK";
        } else {
          line += fmt::format(",{}.{}", small(rng) % 1000, small(rng) % 1000);
        }
      }
      line += fmt::format(",{}.{}\n", small(rng) % 500, small(rng) % 10);
      out << line;
    }
  }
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

void write_floor(Project& p) {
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

enum class Case { Floor, OneThread, Command, ReaderOnly };
double floor_rows_per_s = 0;

void run_case(benchmark::State& state, Case which) {
  if (which == Case::Floor) (void)prepared_rows();  // parsed outside the timing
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
        write_floor(p);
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
  state.counters["rows_per_s"] = rows_per_s;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["rss_growth_mb"] = growth_mb;
  if (which != Case::Floor && which != Case::ReaderOnly && floor_rows_per_s > 0) {
    state.counters["ratio_to_floor"] = rows_per_s / floor_rows_per_s;
  }
  if (which == Case::Command) state.counters["point_store_mb"] = columns_mb;
}

// Floor and command in turns, three times, so that each command run is
// compared with a floor measured just before it under the same load (the
// machine is shared); then the one-thread case and the reading thread.
const bool registered = [] {
  auto add = [](const char* name, Case which) {
    benchmark::RegisterBenchmark(name, [which](benchmark::State& s) { run_case(s, which); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (int rep = 0; rep < 3; ++rep) {
    add("IngestFloorPlainInserts", Case::Floor);
    add("IngestCsvCommand", Case::Command);
  }
  add("IngestOneThreadReaderWriter", Case::OneThread);
  add("IngestReadingThreadAlone", Case::ReaderOnly);
  return true;
}();

}  // namespace
