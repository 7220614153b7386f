// Private folder creation.
#include "app/spine/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace qv::app {

AppStatus create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : dir) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Err(AppError(IoError::from_errno(ENOTDIR)));
      continue;
    }
    // mkdir's mode passes through the mask; a mask can only take bits away
    // from 0700, never add them.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return Err(AppError(IoError::from_errno(errno)));
    }
  }
  return {};
}

}  // namespace qv::app
