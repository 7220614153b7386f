// Row reader throughput on a generated survey day: 1,000,000 rows of the
// Pergam Falcon Plus layout, 50 columns (39 of them extras), and the same
// rows with only the mapped columns (no extras). Reports rows/s and MB/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/falcon_log.h"
#include "formats/bundled_templates.h"
#include "formats/csv_parse.h"

namespace {

namespace fs = std::filesystem;
using qv::formats::Template;

constexpr int kRows = 1'000'000;
constexpr int kExtraColumns = qv::bench::kFalconExtraColumns;

// The generated files live for the whole run and are removed at exit.
struct GeneratedLog {
  fs::path path;
  uint64_t bytes = 0;
  ~GeneratedLog() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

void generate(GeneratedLog& log, bool with_extras) {
  std::string tmpl = (fs::temp_directory_path() / "qv_bench_XXXXXX").string();
  const int fd = mkstemp(tmpl.data());
  ::close(fd);
  log.path = tmpl;
  std::ofstream out(log.path, std::ios::binary);
  std::string line =
      "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity";
  if (with_extras) {
    for (int c = 0; c < kExtraColumns; ++c) line += fmt::format(",GAS:Diag {}", c);
  }
  line += ",GAS:Methane\n";
  out << line;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> small(0, 99999);
  for (int r = 0; r < kRows; ++r) {
    const int ms = r * 100;
    line = fmt::format(
        "{}.{:02},{}.{:02},{}.{},{}.{:07},{}.{:07},2024/05/06,{:02}:{:02}:{:02}.{:03},"
        "{}.{:02},{}.{},{}.{:02}",
        small(rng) % 10, small(rng) % 100, -(small(rng) % 5), small(rng) % 100, small(rng) % 360,
        small(rng) % 10, 47, small(rng) * 99, 8, small(rng) * 99, (ms / 3600000) % 24,
        (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000, 500 + small(rng) % 100, small(rng) % 100,
        40 + small(rng) % 20, small(rng) % 10, small(rng) % 15, small(rng) % 100);
    if (with_extras) qv::bench::append_falcon_diagnostics(line, rng, small);
    line += fmt::format(",{}.{}\n", small(rng) % 500, small(rng) % 10);
    out << line;
  }
  out.close();
  log.bytes = fs::file_size(log.path);
}

const GeneratedLog& log_file(bool with_extras) {
  static GeneratedLog with, without;
  GeneratedLog& log = with_extras ? with : without;
  if (log.path.empty()) generate(log, with_extras);
  return log;
}

void BM_CsvRowReader(benchmark::State& state) {
  const bool with_extras = state.range(0) != 0;
  const GeneratedLog& log = log_file(with_extras);
  const Template tmpl = (*qv::formats::bundled_templates())[0];
  int64_t rows = 0;
  for (auto _ : state) {
    auto reader = qv::formats::parse_csv_file(log.path, tmpl);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    for (;;) {
      auto row = reader->next_row();
      if (!row) {
        state.SkipWithError(row.error().message().c_str());
        return;
      }
      if (!*row) break;
      benchmark::DoNotOptimize(*row);
      ++rows;
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(log.bytes));
  state.SetLabel(with_extras ? "50 columns, 39 extras" : "11 columns, no extras");
}
BENCHMARK(BM_CsvRowReader)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
