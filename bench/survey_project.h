// The generated survey projects shared by the benchmarks that read a
// project from disk: lawnmower lines 5 m apart, east-west, a reading every
// 0.5 m (10 Hz at 5 m/s), in 1 km x 1 km blocks of 400,000 readings laid
// side by side eastward from (47.0 N, 8.0 E). Four layers are four flights
// over the same blocks, each taking every fourth line, so the ground holds
// the same readings either way.
//
// The readings carry four extras, or (Extras::Diagnostics) the 39
// diagnostics columns of a real sensor log, written as an ingest of such a
// log writes them (keys in byte order, numbers in their shortest form).
//
// The projects are generated once and kept under the build folder
// (store_tiles_cache/ beside the benchmark programs); delete it to rebuild
// them.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/ingest.h"
#include "storage/store.h"

namespace qv::bench {

using namespace qv::storage;
namespace fs = std::filesystem;

constexpr int64_t kLinesPerBlock = 200;   // 5 m apart over 1 km
constexpr int64_t kPointsPerLine = 2000;  // 0.5 m apart over 1 km
constexpr int64_t kPointsPerBlock = kLinesPerBlock * kPointsPerLine;
constexpr double kLat0 = 47.0;
constexpr double kLon0 = 8.0;
constexpr double kLineStepDeg = 5.0 / 111'195.0;                  // 5 m of latitude
constexpr double kPointStepDeg = 0.5 / (111'195.0 * 0.68199836);  // 0.5 m at 47 N
constexpr double kBlockLonDeg = kPointStepDeg * kPointsPerLine;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

// The value of a result that must hold one (a store's or a command's).
template <class E>
void check(const Result<void, E>& s) {
  if (!s) die(s.error().message());
}

template <class T, class E>
T take(Result<T, E> r) {
  if (!r) die(r.error().message());
  return std::move(*r);
}

// A small deterministic hash for the readings' noise.
inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline double unit(uint64_t h) {
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

enum class Extras : uint8_t { Few, Diagnostics };

// The 39 diagnostics of reading i: "GAS:Diag 0" to "GAS:Diag 38", every
// tenth a status text, the others readings with up to three decimals.
inline std::string diagnostics_extras(int64_t i) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int c = 0; c < 39; ++c) k.push_back(fmt::format("GAS:Diag {}", c));
    std::sort(k.begin(), k.end());
    return k;
  }();
  std::string out = "{";
  for (size_t k = 0; k < keys.size(); ++k) {
    const int column = std::stoi(keys[k].substr(9));
    if (k > 0) out += ',';
    out += fmt::format(R"("{}":)", keys[k]);
    if (column % 10 == 9) {
      out += R"("OK")";
      continue;
    }
    const uint64_t h = mix(static_cast<uint64_t>(i) * 64 + static_cast<uint64_t>(column));
    const double v = static_cast<double>(h % 1000) + static_cast<double>((h >> 10) % 1000) / 1000.0;
    std::string text = fmt::format("{}", v);
    if (text.find('.') == std::string::npos) text += ".0";
    out += text;
  }
  return out + "}";
}

// Reading i of the survey: block, line and position along the line, the
// lines flown back and forth; methane background with a few plumes.
inline SensorPoint reading(int64_t i, Extras extras = Extras::Few) {
  const int64_t block = i / kPointsPerBlock;
  const int64_t line = (i % kPointsPerBlock) / kPointsPerLine;
  int64_t along = i % kPointsPerLine;
  if (line % 2) along = kPointsPerLine - 1 - along;
  const uint64_t h = mix(static_cast<uint64_t>(i));
  SensorPoint p;
  p.lat = kLat0 + static_cast<double>(line) * kLineStepDeg + (unit(h) - 0.5) * 2e-6;
  p.lon = kLon0 + static_cast<double>(block) * kBlockLonDeg +
          static_cast<double>(along) * kPointStepDeg + (unit(mix(h)) - 0.5) * 2e-6;
  p.ts_ms = 1'700'000'000'000 + i * 100;
  p.altitude = 420.0 + 5.0 * std::sin(static_cast<double>(i) * 1e-4);
  p.alt_ttf = 30.0 + static_cast<double>(i % 13) * 0.05;
  p.pitch = static_cast<double>(i % 7) * 0.3 - 1.0;
  p.roll = static_cast<double>(i % 11) * 0.2 - 1.0;
  p.heading = line % 2 ? 270.0 : 90.0;
  p.ground_speed = 5.0 + static_cast<double>(i % 5) * 0.1;
  const bool plume = (along / 50) % 37 == 3 && (line % 40) < 6;
  p.value = 2.0 + unit(mix(h + 1)) * 3.0 + (plume ? 200.0 + unit(mix(h + 2)) * 800.0 : 0.0);
  if (extras == Extras::Diagnostics) {
    p.extras_json = diagnostics_extras(i);
    return p;
  }
  p.extras_json =
      fmt::format(R"({{"ch4_raw":{},"temp_c":{},"pressure_hpa":{},"laser_status":"OK"}})",
                  1800 + (i * 31) % 1000, 21.5 + static_cast<double>(i % 40) * 0.1,
                  1013.0 + static_cast<double>(i % 20) * 0.05);
  return p;
}

inline fs::path cache_root() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()) / "store_tiles_cache";
}

// Writes the survey's readings whose line belongs to this layer as one file.
inline void write_layer(SqliteStore& store, LayerId layer, int64_t points, int layers, int k,
                        Extras extras = Extras::Few) {
  auto g = take(store.lock());
  Connection& c = g.conn();
  auto tx = take(Transaction::begin(c));
  const uint32_t file_idx = take(next_file_idx_in(c, layer));
  const uint32_t first = take(next_idx(c, DataTable::SensorPoint, layer));
  check(insert_source_file(c, layer, file_idx,
                           NewSourceFile{"/data/survey.csv", "survey.csv", "tdlas", std::nullopt},
                           now_ms()));
  auto sink = take(IngestSink::create(tx, layer, LayerKind::Sensor, file_idx, first));
  for (int64_t i = 0; i < points; ++i) {
    const int64_t line = (i % kPointsPerBlock) / kPointsPerLine;
    if (line % layers != k) continue;
    check(sink.push_sensor(reading(i, extras)));
  }
  (void)take(std::move(sink).finish());
  check(tx.commit());
}

// The project of `points` readings in `layers` layers (ids 1..layers),
// generated on first use.
inline fs::path project(int64_t points, int layers, Extras extras = Extras::Few) {
  const fs::path dir =
      cache_root() / fmt::format("survey-{}{}-{}",
                                 extras == Extras::Diagnostics ? "diagnostics-" : "", points,
                                 layers);
  if (fs::exists(dir / "project.db")) return dir;
  std::fprintf(stderr, "bench: generating %s ...\n", dir.c_str());
  const fs::path tmp = dir.string() + ".tmp";
  std::error_code ec;
  fs::remove_all(tmp, ec);
  {
    auto store = take(SqliteStore::open(tmp));
    for (int k = 0; k < layers; ++k) {
      const LayerId layer =
          take(store->create_layer(fmt::format("flight {}", k + 1), LayerKind::Sensor));
      write_layer(*store, layer, points, layers, k, extras);
    }
  }
  fs::remove_all(dir, ec);
  fs::rename(tmp, dir);
  return dir;
}

}  // namespace qv::bench
