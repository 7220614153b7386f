// The user's output files: link-following destination, kept mode, short
// temporary name, removal of dead writers' temporary files.
#include "app/commands/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/userfiles/prefs.h"
#include "core/numfmt.h"

namespace qv::app {

namespace {

namespace fs = std::filesystem;

// Distinct temporary names for concurrent writers in one process.
std::atomic<uint64_t> temp_counter{0};

// "<pid>-<n>", digits only, pid > 0: the pid.
std::optional<pid_t> pid_dash_n(std::string_view s) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (s.find_first_not_of("0123456789-") != std::string_view::npos) return std::nullopt;
  const auto pid = parse_u64(s.substr(0, dash));
  const auto n = parse_u64(s.substr(dash + 1));
  if (!pid || !n || *pid == 0 || *pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

// The writer's process id of one of our temporary names: ".quorvane-<pid>-
// <n>.tmp"; an earlier export's ".<name>.<pid>-<n>.tmp"; an earlier QC
// report's "<name>.pdf.tmp-<pid>-<n>". Absent for any other name.
std::optional<pid_t> temp_writer_pid(std::string_view name) {
  constexpr std::string_view kOurs = ".quorvane-";
  constexpr std::string_view kTmp = ".tmp";
  if (name.starts_with(kOurs) && name.ends_with(kTmp)) {
    return pid_dash_n(name.substr(kOurs.size(), name.size() - kOurs.size() - kTmp.size()));
  }
  if (name.starts_with('.') && name.ends_with(kTmp)) {
    const std::string_view stem = name.substr(0, name.size() - kTmp.size());
    const size_t dot = stem.rfind('.');
    if (dot != std::string_view::npos && dot > 0) return pid_dash_n(stem.substr(dot + 1));
  }
  constexpr std::string_view kPdfTmp = ".pdf.tmp-";
  if (const size_t mark = name.rfind(kPdfTmp); mark != std::string_view::npos && mark > 0) {
    return pid_dash_n(name.substr(mark + kPdfTmp.size()));
  }
  return std::nullopt;
}

// The path with its symbolic links followed to their end; a link to a
// missing file gives the missing file's path.
Result<fs::path, IoError> follow_links(fs::path p) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == kMaxLinks) return Err(IoError::from_errno(ELOOP));
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return Err(IoError::from_errno(ec.value()));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
}

}  // namespace

Result<OutputFile, IoError> OutputFile::create(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Err(IoError::other("file name contained an unexpected NUL byte"));
  }
  QV_ASSIGN_OR_RETURN(fs::path dest, follow_links(fs::path(path)));
  struct stat st {};
  const bool exists = ::stat(dest.c_str(), &st) == 0;
  // A folder at the path would only be found by the final rename.
  if (exists && S_ISDIR(st.st_mode)) return Err(IoError::from_errno(EISDIR));
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  userfile::remove_dead_writers_files(dir, &temp_writer_pid);
  const fs::path temp =
      dir / fmt::format(".quorvane-{}-{}.tmp", static_cast<long>(::getpid()), temp_counter++);
  // 0666 before the umask, as the destination itself would be created.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err(IoError::from_errno(errno));
  OutputFile file(fd, temp, std::move(dest));
  if (exists && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 0777) != 0) {
    return Err(IoError::from_errno(errno));
  }
  return file;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      temp_(std::move(o.temp_)),
      dest_(std::move(o.dest_)),
      placed_(std::exchange(o.placed_, true)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(temp_.c_str());
}

Result<void, IoError> OutputFile::sync_and_close() {
  if (::fsync(fd_) != 0) return Err(IoError::from_errno(errno));
  if (::close(std::exchange(fd_, -1)) != 0) return Err(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> OutputFile::put_in_place() {
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return Err(IoError::from_errno(errno));
  placed_ = true;
  return {};
}

}  // namespace qv::app
