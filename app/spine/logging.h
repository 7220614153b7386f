// Logging: one facade with named targets ("tiles", "analytics", ...), level
// Info and above written once to standard output and once to the log file
// "quorvane.log", which is rotated before it would pass 5,000,000 bytes and
// whose rotated files are never deleted.
//
// Line format, on both targets (UTC):
//   [2025-03-07][09:05:01][tiles][INFO] message
#pragma once

#include <fmt/format.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qv::app {

enum class LogLevel : uint8_t { Error, Warn, Info, Debug, Trace };

// Writes one record; callable from any thread. Records below Info are
// dropped. Before configure_logging, records go to standard output only.
void log(LogLevel level, std::string_view target, std::string_view message);

template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(LogLevel::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(LogLevel::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(LogLevel::Error, target, fmt::format(f, std::forward<A>(a)...));
}

inline constexpr uint64_t kLogFileMaxBytes = 5'000'000;

// Routes the facade to standard output and to `<log_dir>/quorvane.log`,
// creating the folder. When the file cannot be opened, logging goes on to
// standard output alone and the reason is returned.
std::string configure_logging(const std::filesystem::path& log_dir);

// The line layout above, for any spdlog sink.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// "<dir>/<base>.log", moved before a write would make it larger than
// `max_bytes` (and it is not empty) to "<base>_YYYY-MM-DD_HH-MM-SS.log" (UTC
// time of the rotation). A rotated file already carrying that name is first
// moved to its name + ".bak" (+ ".bak" again while that is taken), so no
// rotated file is ever overwritten or deleted.
class KeepAllRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  KeepAllRotatingFileSink(std::filesystem::path dir, std::string base_name, uint64_t max_bytes,
                          Clock clock = std::chrono::system_clock::now);

  std::filesystem::path current_path() const { return dir_ / (base_ + ".log"); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();

  std::filesystem::path dir_;
  std::string base_;
  uint64_t max_bytes_;
  Clock clock_;
  spdlog::details::file_helper file_;
  uint64_t size_ = 0;
};

}  // namespace qv::app
