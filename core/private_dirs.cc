// Private folder creation.
#include "core/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>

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
    // mkdir's mode passes through the mask; a mask can only take bits away
    // from 0700, never add them.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

}  // namespace qv
