// The logging facade over spdlog: every target shares the same two sinks,
// so the target travels in each record instead of one logger per target.
#include "app/spine/logging.h"

#include "app/spine/private_dirs.h"

#include <fcntl.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <system_error>

#include "core/fd.h"

namespace qv::app {

namespace {

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::string_view level_word(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

std::tm utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// The log names the user's files and folders: its file is made 0600 before
// spdlog opens it (which would create it 0666 less the mask), and one an
// earlier version or a wide mask left open to others is set 0600 again.
void prepare_private_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != 0600) {
    (void)::fchmod(fd.get(), 0600);
  }
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
  for (auto& s : sinks) {
    s->set_formatter(std::make_unique<LineFormatter>());
    s->set_level(spdlog::level::info);
  }
  auto logger = std::make_shared<spdlog::logger>("quorvane", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  return logger;
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::tm tm = utc(msg.time);
  fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 level_word(msg.level));
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>();
}

KeepAllRotatingFileSink::KeepAllRotatingFileSink(std::filesystem::path dir, std::string base_name,
                                                 uint64_t max_bytes, Clock clock)
    : dir_(std::move(dir)),
      base_(std::move(base_name)),
      max_bytes_(max_bytes),
      clock_(std::move(clock)) {
  prepare_private_file(current_path());
  file_.open(current_path().string(), false);  // throws spdlog_ex when it cannot
  size_ = file_.size();
}

void KeepAllRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
  file_.write(line);
  size_ += line.size();
}

void KeepAllRotatingFileSink::flush_() {
  file_.flush();
}

void KeepAllRotatingFileSink::rotate() {
  const std::tm tm = utc(clock_());
  const std::filesystem::path target =
      dir_ / fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", base_, tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  file_.close();
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    std::filesystem::path bak = target;
    bak += ".bak";
    while (std::filesystem::exists(bak, ec)) bak += ".bak";
    std::filesystem::rename(target, bak, ec);
  }
  if (!ec) std::filesystem::rename(current_path(), target, ec);
  // When the move failed the records go on into the same file: nothing is
  // lost, the file only grows past its limit.
  prepare_private_file(current_path());
  file_.open(current_path().string(), false);
  size_ = file_.size();
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  spdlog::logger* logger = spdlog::default_logger_raw();
  const auto lvl = to_spdlog(level);
  if (lvl < spdlog::level::info || !logger->should_log(lvl)) return;
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), lvl,
                                     spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : logger->sinks()) {
    if (!sink->should_log(lvl)) continue;
    try {
      sink->log(msg);
      sink->flush();
    } catch (const std::exception&) {
      // A full disk must not take the program down with it.
    }
  }
}

std::string configure_logging(const std::filesystem::path& log_dir) {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  std::string problem;
  // A failure shows as the sink's own below.
  (void)make_folder_private(log_dir);
  try {
    sinks.push_back(
        std::make_shared<KeepAllRotatingFileSink>(log_dir, "quorvane", kLogFileMaxBytes));
  } catch (const std::exception& e) {
    problem = fmt::format("cannot open the log file in {}: {}", log_dir.string(), e.what());
  }
  spdlog::set_default_logger(make_logger(std::move(sinks)));
  return problem;
}

}  // namespace qv::app
