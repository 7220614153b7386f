// Writer locks on temporary files and folders, and the sweep that honours
// them.
#include "app/spine/writer_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/fd.h"

namespace qv::app {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool hold_as_writer(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;  // no locks on this file system
  }
  // A sweeper that locked it first has removed it by the time it lets go.
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

void remove_unheld(const std::filesystem::path& dir, Held kind,
                   bool (*ours)(std::string_view name)) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!ours(name)) continue;
    // Checked before opening: opening a device or a FIFO may have effects.
    struct stat seen {};
    if (::fstatat(dfd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(kind == Held::kFiles ? S_ISREG(seen.st_mode) : S_ISDIR(seen.st_mode))) {
      continue;
    }
    // Open for writing where it can be: a network file system may grant an
    // exclusive lock only to a writer.
    const int access = kind == Held::kFiles ? O_RDWR : O_RDONLY;
    UniqueFd fd(
        ::openat(dfd, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !same_file(seen, opened)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's, or no locks
    // Still the entry that was locked, not a new one under the same name.
    struct stat now {};
    if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) {
      continue;
    }
    if (kind == Held::kFiles) {
      ::unlinkat(dfd, name.c_str(), 0);
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(dir / name, ignored);
    }
  }
  ::closedir(d);
}

}  // namespace qv::app
