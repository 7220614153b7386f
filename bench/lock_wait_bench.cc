// How long a synchronous command waits for the project while a long job
// runs: a prober calls layer_list every 2 ms (as the window's command
// thread would) and keeps the longest call, while one of leak detection,
// the plume flow rate, the column load, a layer export, the support
// report's database copy, track segmentation, lateral correction, the
// ingest of one 1,000,000-row sensor log and the deletion of a copy of the
// layer (made before the timing) runs on (or beside) a
// 1,000,000-row layer carrying the 39 diagnostics extras of a real sensor
// log. The floor is the
// same prober on the idle project for as long as the job took; the ratio
// is the longest wait over the floor's longest call (the machine is shared
// and noisy). A second prober takes only the project lock, so that how
// long the job held it shows apart from how much slower the command runs
// beside a job that keeps the cores and the memory busy.
//
// Beside them, each analysis through its body against its floor: reading
// the fields of the source rows it uses plus its algorithm alone, timed
// in the same run (goal: at most 2x), with the resident memory the run
// added at its peak per source row. Track segmentation and lateral
// correction, which write a layer as large as their source, count in
// their floor the write of their output as well: the same rows (read back
// from the output) inserted row by row into the same tables without the
// spatial index, committed and the log given back, in one long write
// (goal: at most 2x); and report the ratio to the same write with each
// row's spatial-index entry too (today's way of writing), and the size of
// the log the write left beside the project.
//
// Run by hand on a Release build (the survey project is generated on first
// use, see survey_project.h, and copied for the run):
//   build/bench/lock_wait_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <malloc.h>

#include <fstream>

#include "algorithms/globalize.h"
#include "algorithms/lateral_correction.h"
#include "algorithms/leak.h"
#include "algorithms/plume.h"
#include "algorithms/track_segmentation.h"
#include "app/commands/export.h"
#include "app/commands/ingest.h"
#include "app/commands/lateral_correction.h"
#include "app/commands/layer_data.h"
#include "app/commands/layers.h"
#include "app/commands/leak.h"
#include "app/commands/plume_algo.h"
#include "app/commands/project.h"
#include "app/commands/track_segmentation.h"
#include "app/services/activity.h"
#include "app/services/support.h"
#include "app/spine/state.h"
#include "bench/falcon_log.h"
#include "bench/proc_status.h"
#include "bench/project_copy.h"
#include "bench/survey_project.h"
#include "formats/wkb.h"
#include "storage/snapshot.h"
#include "storage/writer.h"

namespace {

using namespace qv;
using namespace qv::bench;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRows = 1'000'000;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A copy of the generated survey with a wind layer (one sample in the
// flight's time) and a plume layer (one outline around the first plume),
// and a generated sensor log of as many rows to ingest.
struct Fixture : ProjectCopy {
  fs::path log;
  LayerId sensor{1};
  LayerId wind;
  LayerId plumes;
  int runs = 0;
  // Layers a job wrote, removed after it (not timed) so that every run
  // meets the same project.
  std::vector<LayerId> written;

  Fixture() : ProjectCopy("lock-wait", project(kRows, 1, Extras::Diagnostics)) {
    {
      auto guard = take(state->lock());
      add_wind_and_plume(guard.get()->store());
    }
    log = root / "survey-position.csv";
    write_falcon_log(log, static_cast<int>(kRows));
  }

  void add_wind_and_plume(SqliteStore& store) {
    wind = take(store.create_layer("wind", LayerKind::Wind));
    plumes = take(store.create_layer("plumes", LayerKind::Plumes));
    WindSample w;
    w.lat = kLat0;
    w.lon = kLon0;
    w.ts_ms = 1'700'000'000'000 + kRows * 50;
    w.speed_ms = 5;
    w.direction_deg = 270;
    write_one(store, wind, LayerKind::Wind, SinkRow(w));
    const double west = kLon0 + 140 * kPointStepDeg, east = kLon0 + 210 * kPointStepDeg;
    const double south = kLat0 - kLineStepDeg, north = kLat0 + 7 * kLineStepDeg;
    PlumeFeature shape;
    shape.name = "plume 1";
    shape.geom_wkb = formats::polygon_rings_to_wkb(
        {{{west, south}, {east, south}, {east, north}, {west, north}, {west, south}}});
    shape.min_lat = south;
    shape.max_lat = north;
    shape.min_lon = west;
    shape.max_lon = east;
    write_one(store, plumes, LayerKind::Plumes, SinkRow(shape));
  }

  void remove_written() {
    for (const LayerId id : written) {
      if (!app::commands::layer_delete(*state, id)) std::abort();
    }
    written.clear();
  }

  static void write_one(SqliteStore& store, LayerId layer, LayerKind kind, const SinkRow& row) {
    auto g = take(store.lock());
    Connection& c = g.conn();
    auto tx = take(Transaction::begin(c));
    const uint32_t file_idx = take(next_file_idx_in(c, layer));
    check(insert_source_file(c, layer, file_idx, NewSourceFile{"(drawn)", "x", {}, {}}, now_ms()));
    auto sink = take(IngestSink::create(tx, layer, kind, file_idx, 0));
    check(sink.push(row));
    (void)take(std::move(sink).finish());
    check(tx.commit());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Calls `probe` every 2 ms until stopped; the longest call, ms.
class Prober {
 public:
  template <class Probe>
  explicit Prober(Probe probe)
      : thread_([this, probe] {
          while (!stop_.load()) {
            const auto t0 = Clock::now();
            probe();
            longest_ = std::max(longest_, ms_since(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  double stop() {
    stop_.store(true);
    thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  double longest_ = 0;
  std::thread thread_;
};

// The window's command: layer_list, which counts every layer's rows.
auto list_layers_of(app::AppState& state) {
  return [&state] {
    if (!app::commands::layer_list(state)) std::abort();
  };
}

// The project lock alone, taken and given back: how long the job held it,
// apart from what a busy machine adds to the command's own work.
auto take_guard_of(app::AppState& state) {
  return [&state] {
    if (!state.lock()) std::abort();
  };
}

enum class Job {
  Leak,
  Plume,
  ColumnLoad,
  Export,
  SupportCopy,
  TrackSegmentation,
  LateralCorrection,
  Ingest,
  LayerDelete
};

double write_floor_ms(Fixture& f, LayerId from, bool with_index);

// What a job needs that is not timed with it: the deletion's layer.
void prepare_job(Fixture& f, Job job) {
  if (job != Job::LayerDelete) return;
  (void)write_floor_ms(f, f.sensor, /*with_index=*/true);
}

void run_job(Fixture& f, Job job) {
  app::AppState& s = *f.state;
  const int run = ++f.runs;
  switch (job) {
    case Job::Leak: {
      app::commands::LeakDetectionArgs args;
      args.source_layer_id = f.sensor;
      args.output_layer_name = fmt::format("leaks {}", run);
      if (!app::commands::run_leak_detection_impl(s, args)) std::abort();
      break;
    }
    case Job::Plume: {
      app::commands::PlumeQRunArgs args;
      args.source_layer_id = f.sensor;
      args.wind_layer_id = f.wind;
      args.plume_layer_id = f.plumes;
      if (!app::commands::run_plume_q_impl(s, args)) std::abort();
      break;
    }
    case Job::ColumnLoad:
      s.point_store_remove(f.sensor);
      if (!app::load_layer_columns(s, f.sensor)) std::abort();
      s.point_store_remove(f.sensor);
      break;
    case Job::Export:
      if (!app::commands::layer_export_blocking(s, f.sensor, "csv",
                                                (f.root / "export.csv").string())) {
        std::abort();
      }
      break;
    case Job::SupportCopy: {
      app::ActivityLog activity;
      app::SupportReportInput in;
      in.output_path = (f.root / "support.zip").string();
      in.app_name = "Quorvane";
      in.app_version = "bench";
      in.include_database = true;
      if (!app::build_report(s, activity, std::move(in))) std::abort();
      break;
    }
    case Job::TrackSegmentation: {
      app::commands::TrackSegmentationArgs args;
      args.source_layer_id = f.sensor;
      args.output_layer_name = fmt::format("tracks {}", run);
      auto r = app::commands::run_track_segmentation_impl(nullptr, s, args);
      if (!r) die(r.error().message());
      f.written.push_back(r->output_layer_id);
      break;
    }
    case Job::LateralCorrection: {
      app::commands::LateralCorrectionArgs args;
      args.source_layer_id = f.sensor;
      args.output_layer_name = fmt::format("corrected {}", run);
      args.skip_invalid = true;
      auto r = app::commands::run_lateral_correction_impl(s, args);
      if (!r) die(r.error().message());
      f.written.push_back(r->output_layer_id);
      break;
    }
    case Job::Ingest: {
      const LayerId layer =
          take(app::commands::layer_create(s, fmt::format("logged {}", run), LayerKind::Sensor)).id;
      QuietApp app;
      auto r = app::commands::ingest_csv(app, s, layer, f.log.string(),
                                         std::string(kFalconTemplate), /*prewarm=*/false);
      if (!r) die(r.error().message());
      f.written.push_back(layer);
      break;
    }
    case Job::LayerDelete:
      f.remove_written();
      break;
  }
}

void BM_LayerListWait(benchmark::State& bs, Job job) {
  Fixture& f = fixture();
  double longest = 0, guard_wait = 0, job_ms = 0, floor = 0;
  for (auto _ : bs) {
    prepare_job(f, job);
    Prober busy(list_layers_of(*f.state));
    const auto t0 = Clock::now();
    run_job(f, job);
    job_ms = ms_since(t0);
    longest = busy.stop();
    f.remove_written();
    // The job again with the lock prober alone, which would otherwise
    // also wait for the other prober's calls.
    prepare_job(f, job);
    Prober guard(take_guard_of(*f.state));
    run_job(f, job);
    guard_wait = guard.stop();
    f.remove_written();
    // The floor: the same prober on the idle project for as long.
    Prober idle(list_layers_of(*f.state));
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(job_ms));
    floor = idle.stop();
  }
  bs.counters["longest_guard_wait_ms"] = guard_wait;
  bs.counters["job_ms"] = job_ms;
  bs.counters["longest_wait_ms"] = longest;
  bs.counters["idle_floor_ms"] = floor;
  bs.counters["ratio"] = longest / floor;
  bs.counters["load_avg"] = load_average();
}

BENCHMARK_CAPTURE(BM_LayerListWait, leak_detection, Job::Leak)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LayerListWait, plume_flow_rate, Job::Plume)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LayerListWait, column_load, Job::ColumnLoad)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LayerListWait, layer_export, Job::Export)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LayerListWait, support_copy, Job::SupportCopy)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LayerListWait, track_segmentation, Job::TrackSegmentation)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LayerListWait, lateral_correction, Job::LateralCorrection)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LayerListWait, ingest, Job::Ingest)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LayerListWait, layer_delete, Job::LayerDelete)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

enum class Analysis { Leak, Plume, TrackSegmentation, LateralCorrection };

Job job_of(Analysis a) {
  switch (a) {
    case Analysis::Leak:
      return Job::Leak;
    case Analysis::Plume:
      return Job::Plume;
    case Analysis::TrackSegmentation:
      return Job::TrackSegmentation;
    case Analysis::LateralCorrection:
      return Job::LateralCorrection;
  }
  return Job::Leak;
}

// A snapshot of the fixture's project, as the bodies read on.
Snapshot snapshot_of(Fixture& f) {
  auto guard = take(f.state->lock());
  if (!guard.get()) std::abort();
  return take(Snapshot::take(guard.get()->store()));
}

// Track segmentation's floor: its rows read by file, each file segmented
// with the coarser retries and its ids renumbered.
void track_segmentation_floor(Fixture& f) {
  Snapshot snapshot = snapshot_of(f);
  const PointsByFile rows = take(read_points_by_file(snapshot.conn(), f.sensor));
  const algo::TrackSegmentationParams params = app::commands::track_segmentation_params({});
  algo::IdGlobalizer globalizer;
  for (const PointsByFile::File& file : rows.files) {
    const std::span<const SensorPoint> points(rows.points.data() + file.first, file.count);
    auto first = algo::track_segmentation::run(points, params).assignments;
    auto best = app::commands::escalate_decimation(
        points.size(), params.decimation_step_m, std::move(first), [&](double step) {
          algo::TrackSegmentationParams retry = params;
          retry.decimation_step_m = step;
          return algo::track_segmentation::run(points, retry).assignments;
        });
    benchmark::DoNotOptimize(globalizer.globalize(best.best));
  }
}

// Lateral correction's floor: its rows read in idx order, corrected.
void lateral_correction_floor(Fixture& f) {
  Snapshot snapshot = snapshot_of(f);
  const auto rows = take(
      read_points_in_idx_order(snapshot.conn(), f.sensor,
                               PointFields{true, true, true, true, true, true, true, true, false}));
  benchmark::DoNotOptimize(take(algo::lateral_correction::run_with_summary(rows, true)));
}

// The write floor of an output layer: its rows, read back as stored, each
// inserted into a new layer with a plain prepared insert (and, with_index,
// its spatial-index entry) in one long write on a writer connection, then
// committed and the writer closed (which gives the log's space back), ms.
double write_floor_ms(Fixture& f, LayerId from, bool with_index) {
  Snapshot snapshot = snapshot_of(f);
  std::optional<Writer> writer;
  {
    auto guard = take(f.state->lock());
    writer.emplace(take(Writer::begin(guard.get()->store())));
  }
  const auto t0 = Clock::now();
  Connection& c = writer->conn();
  const LayerId to = take(insert_layer(c, fmt::format("floor {}", ++f.runs), LayerKind::Sensor));
  check(insert_source_file(c, to, 1, NewSourceFile{"floor", "floor", {}, {}}, now_ms()));
  auto read = take(snapshot.conn().prepare(
      "SELECT idx, lat, lon, ts_ms, altitude, alt_ttf, pitch, roll, heading, ground_speed, value, "
      "extras_json FROM sensor_point WHERE layer_id = ? ORDER BY idx"));
  check(read.bind_all(from));
  auto insert = take(
      c.prepare("INSERT INTO sensor_point (layer_id, file_idx, idx, lat, lon, ts_ms, altitude, "
                "alt_ttf, pitch, roll, heading, ground_speed, value, extras_json) VALUES "
                "(?,1,?,?,?,?,?,?,?,?,?,?,?,?)"));
  auto index = take(prepare_index_insert(c, IndexTable::Sensor));
  uint32_t n = 0;
  while (take(read.step())) {
    check(insert.bind(1, to));
    for (int col = 0; col < 12; ++col) check(insert.bind_column(col + 2, read, col));
    check(insert.run());
    if (with_index) {
      const double lat = take(read.col_f64(1)), lon = take(read.col_f64(2));
      const auto idx = static_cast<uint32_t>(take(read.col_i64(0)));
      check(index.bind_all(pack_rowid(to, idx), lat, lat, lon, lon));
      check(index.run());
    }
    ++n;
  }
  check(set_source_file_row_count(c, to, 1, n));
  check(writer->flush());
  check(writer->commit());
  writer.reset();
  const double ms = ms_since(t0);
  f.written.push_back(to);
  return ms;
}

uintmax_t log_bytes(Fixture& f) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(f.root / "project" / "project.db-wal", ec);
  return ec ? 0 : n;
}

// The floor: the rows read with the body's fields, then the algorithm with
// the body's parameters, nothing written.
void analysis_floor(Fixture& f, Analysis which) {
  if (which == Analysis::TrackSegmentation) return track_segmentation_floor(f);
  if (which == Analysis::LateralCorrection) return lateral_correction_floor(f);
  std::vector<SensorPoint> rows;
  std::vector<WindSample> wind;
  std::vector<app::commands::PlumeShapeInput> shapes;
  {
    auto guard = take(f.state->lock());
    if (!guard.get()) std::abort();
    SqliteStore& store = guard.get()->store();
    rows = take(store.sensor_repo().fetch_points_in_idx_order(
        f.sensor, which == Analysis::Leak ? app::commands::kLeakDetectionFields
                                          : app::commands::kPlumeFlowFields));
    if (which == Analysis::Plume) {
      wind = take(store.wind_repo().fetch_all(f.wind));
      shapes = app::commands::decode_plume_polygons(
          take(store.plume_repo().fetch_all_indexed(f.plumes)));
    }
  }
  if (which == Analysis::Leak) {
    const LeakDetectionConfig c = take(AppConfig::app_defaults()).leak_detection;
    algo::leak::LeakDetectionInput in;
    in.points = rows;
    in.threshold_ppm_m = c.threshold_ppm_m;
    in.dbscan_eps_m = c.dbscan_eps_m;
    in.dbscan_min_samples = c.dbscan_min_samples;
    in.wind_skip_threshold_ms = c.wind_skip_threshold_ms;
    in.wind_position_d_clamp_m = c.wind_position_d_clamp_m;
    in.downwind_cone_full_width_deg = c.downwind_cone_full_width_deg;
    in.secondary_max_distance_m = c.secondary_max_distance_m;
    in.secondary_max_fraction = c.secondary_max_fraction;
    in.spatial_precision_buffer_m = c.spatial_precision_buffer_m;
    benchmark::DoNotOptimize(algo::leak::run(in));
    return;
  }
  const auto chosen = app::commands::choose_plume_wind(rows, wind);
  if (!chosen || shapes.empty() || !shapes[0].outer_ring) std::abort();
  benchmark::DoNotOptimize(algo::plume::run(app::commands::plume_params(
      rows, *shapes[0].outer_ring, chosen->direction_deg, chosen->speed_ms)));
}

// Peak resident growth of a call, bytes per source row.
template <class F>
double peak_bytes_per_row(F&& call) {
  malloc_trim(0);
  const int64_t before = bench::proc_status_kb("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  call();
  return static_cast<double>(bench::proc_status_kb("VmHWM") - before) * 1024.0 /
         static_cast<double>(kRows);
}

void BM_AnalysisVsFloor(benchmark::State& bs, Analysis which) {
  Fixture& f = fixture();
  const bool writes_layer =
      which == Analysis::TrackSegmentation || which == Analysis::LateralCorrection;
  double body_ms = 0, floor_ms = 0, body_peak = 0, write_ms = 0, write_index_ms = 0;
  uintmax_t log_after = 0;
  for (auto _ : bs) {
    auto t0 = Clock::now();
    analysis_floor(f, which);
    floor_ms = ms_since(t0);
    t0 = Clock::now();
    body_peak = peak_bytes_per_row([&] { run_job(f, job_of(which)); });
    body_ms = ms_since(t0);
    log_after = log_bytes(f);
    if (writes_layer) {
      const LayerId output = f.written.back();
      write_ms = write_floor_ms(f, output, false);
      write_index_ms = write_floor_ms(f, output, true);
    }
    f.remove_written();
  }
  bs.counters["body_ms"] = body_ms;
  bs.counters["peak_bytes_per_row"] = body_peak;
  bs.counters["log_mb_after"] = static_cast<double>(log_after) / (1024.0 * 1024.0);
  bs.counters["load_avg"] = load_average();
  if (!writes_layer) {
    bs.counters["floor_ms"] = floor_ms;
    bs.counters["ratio"] = body_ms / floor_ms;
    return;
  }
  bs.counters["read_algo_ms"] = floor_ms;
  bs.counters["write_floor_ms"] = write_ms;
  bs.counters["write_floor_with_index_ms"] = write_index_ms;
  bs.counters["ratio"] = body_ms / (floor_ms + write_ms);
  bs.counters["ratio_to_floor_with_index"] = body_ms / (floor_ms + write_index_ms);
}

BENCHMARK_CAPTURE(BM_AnalysisVsFloor, leak_detection, Analysis::Leak)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_AnalysisVsFloor, plume_flow_rate, Analysis::Plume)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_AnalysisVsFloor, track_segmentation, Analysis::TrackSegmentation)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_AnalysisVsFloor, lateral_correction, Analysis::LateralCorrection)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
