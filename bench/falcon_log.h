// A generated Pergam Falcon Plus position log, as a survey day's sensor
// file looks: the mapped columns, the terrain-following altitude, 39
// diagnostics columns (the extras) and the methane reading; and an
// application handle that drops events and runs nothing, for benchmarks
// that call the ingest command's body. Shared by the benchmarks that
// ingest such a file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/host/shell_config.h"
#include "app/spine/handle.h"

namespace qv::bench {

inline constexpr int kFalconExtraColumns = 39;
inline constexpr std::string_view kFalconTemplate = "Pergam Falcon Plus (position CSV)";

// The diagnostics columns of one generated row: numbers, every tenth "OK".
inline void append_falcon_diagnostics(std::string& line, std::mt19937& rng,
                                      std::uniform_int_distribution<int>& small) {
  for (int c = 0; c < kFalconExtraColumns; ++c) {
    if (c % 10 == 9) {
      line += ",OK";
    } else {
      line += fmt::format(",{}.{}", small(rng) % 1000, small(rng) % 1000);
    }
  }
}

// Writes rows lines of the log (and its header) to path: lanes 1 m apart,
// a reading every 0.1 m along each, every 100 ms.
inline void write_falcon_log(const std::filesystem::path& path, int rows) {
  std::ofstream out(path, std::ios::binary);
  std::string line =
      "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity";
  for (int c = 0; c < kFalconExtraColumns; ++c) line += fmt::format(",GAS:Diag {}", c);
  line += ",GAS:Methane\n";
  out << line;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> small(0, 99999);
  for (int r = 0; r < rows; ++r) {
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
    append_falcon_diagnostics(line, rng, small);
    line += fmt::format(",{}.{}\n", small(rng) % 500, small(rng) % 10);
    out << line;
  }
}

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

}  // namespace qv::bench
