// The user's output files: link-following destination, refusals known at
// the start, private temporary file under a writer's lock, kept mode,
// in-place write of a multiply-linked file, durable rename.
#include "app/spine/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/spine/writer_lock.h"

namespace qv::app {

namespace {

namespace fs = std::filesystem;

// Distinct temporary names for concurrent writers in one process.
std::atomic<uint64_t> temp_counter{0};

constexpr std::string_view kTempPrefix = ".quorvane-";
constexpr std::string_view kTempSuffix = ".tmp";

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// ".quorvane-<digits>-<digits>.tmp": the one name the sweep may remove.
bool is_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view middle =
      name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  const size_t dash = middle.find('-');
  return dash != std::string_view::npos && all_digits(middle.substr(0, dash)) &&
         all_digits(middle.substr(dash + 1));
}

// The process's file-creation mask, read without setting it: umask(2) can
// only be read by changing it, which would race with other threads' files.
mode_t file_creation_mask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "Umask:";
    if (!line.starts_with(kKey)) continue;
    const size_t at = line.find_first_not_of(" \t", kKey.size());
    unsigned mask = 0;
    if (at != std::string::npos &&
        std::from_chars(line.data() + at, line.data() + line.size(), mask, 8).ec == std::errc()) {
      return static_cast<mode_t>(mask & 0777);
    }
  }
  return 022;  // the usual mask, where the kernel does not say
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

// The folder exists and takes the destination's name: otherwise only the
// final rename, after the whole file was written, would say so.
Result<void, IoError> check_name_fits(const fs::path& dir, const fs::path& dest) {
  errno = 0;
  const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max < 0 && errno != 0) return Err(IoError::from_errno(errno));
  if ((name_max >= 0 && dest.filename().native().size() > static_cast<size_t>(name_max)) ||
      dest.native().size() >= PATH_MAX) {
    return Err(IoError::from_errno(ENAMETOOLONG));
  }
  return {};
}

Result<void, IoError> sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Err(IoError::from_errno(errno));
  // EINVAL: a file system that cannot sync a folder; nothing more to do.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Err(IoError::from_errno(errno));
  return {};
}

fs::path folder_of(const fs::path& p) {
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

}  // namespace

Result<OutputFile, IoError> OutputFile::create(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Err(IoError::other("file name contained an unexpected NUL byte"));
  }
  if (path.empty()) return Err(IoError::from_errno(ENOENT));  // as opening "" says
  QV_ASSIGN_OR_RETURN(fs::path dest, follow_links(fs::path(path)));
  const fs::path dir = folder_of(dest);
  QV_TRY(check_name_fits(dir, dest));
  struct stat st {};
  const bool exists = ::stat(dest.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Err(IoError::from_errno(EISDIR));
  mode_t mode = 0666 & ~file_creation_mask();
  if (exists && S_ISREG(st.st_mode)) {
    // Refused where truncating it would be: a read-only file, another
    // user's file in this user's folder, a read-only file system.
    const int fd = ::open(dest.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Err(IoError::from_errno(errno));
    if (st.st_nlink > 1) return OutputFile(fd, fs::path(), std::move(dest), st.st_mode & 0777);
    ::close(fd);
    mode = st.st_mode & 0777;
  }
  remove_unheld(dir, Held::kFiles, &is_temp_name);
  // Bounded, though only names another writer holds are passed over.
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    fs::path temp = dir / fmt::format("{}{}-{}{}", kTempPrefix, static_cast<long>(::getpid()),
                                      temp_counter.fetch_add(1), kTempSuffix);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST && attempt < kAttempts) continue;
      // A folder this user may not add to, holding a file they may write:
      // written in place, as truncating it would be.
      if (err == EACCES && exists && S_ISREG(st.st_mode)) {
        const int in_place = ::open(dest.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (in_place >= 0) return OutputFile(in_place, fs::path(), std::move(dest), mode);
      }
      return Err(IoError::from_errno(err));
    }
    if (hold_as_writer(fd, temp)) return OutputFile(fd, std::move(temp), std::move(dest), mode);
    ::close(fd);  // swept before it was held; the name is no longer ours
    if (attempt == kAttempts) return Err(IoError::from_errno(EEXIST));
  }
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      held_(std::move(o.held_)),
      temp_(std::move(o.temp_)),
      dest_(std::move(o.dest_)),
      mode_(o.mode_),
      placed_(std::exchange(o.placed_, true)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  // Removed while still held, so no sweeper meets it half gone.
  if (!placed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Result<void, IoError> OutputFile::sync_and_close() {
  if (temp_.empty()) {
    // Written in place from the start: what is past the end is old content.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0) return Err(IoError::from_errno(errno));
  } else {
    if (::fchmod(fd_, mode_) != 0) return Err(IoError::from_errno(errno));
    // The lock stays with a second descriptor until the rename.
    held_ = UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!held_.valid()) return Err(IoError::from_errno(errno));
  }
  if (::fsync(fd_) != 0) return Err(IoError::from_errno(errno));
  if (::close(std::exchange(fd_, -1)) != 0) return Err(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> OutputFile::put_in_place() {
  if (temp_.empty()) {
    placed_ = true;
    return {};
  }
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return Err(IoError::from_errno(errno));
  placed_ = true;
  (void)held_.close_now();
  return sync_folder(folder_of(dest_));
}

}  // namespace qv::app
