// Private folder creation.
#include "core/private_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"

namespace qv {

int make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : dir) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    if (::mkdir(at.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs to set
      return errno;
    }
    // mkdir's mode passes through the mask; the next part goes inside.
    if (::chmod(at.c_str(), 0700) != 0) return errno;
  }
  return 0;
}

int keep_private(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0700) return 0;
  return ::fchmod(fd.get(), 0700) == 0 ? 0 : errno;
}

}  // namespace qv
