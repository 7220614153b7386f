// Private folder creation.
#include "app/spine/private_dirs.h"

#include "core/private_dirs.h"

namespace qv::app {

// Wraps the core folder helpers, turning a nonzero errno result into an Io AppError.
AppStatus create_private_dirs(const std::filesystem::path& dir) {
  if (const int err = make_private_dirs(dir)) return Err(AppError(IoError::from_errno(err)));
  return {};
}

AppStatus make_folder_private(const std::filesystem::path& dir) {
  // A failed creation returns here, before keep_private touches the folder.
  QV_TRY(create_private_dirs(dir));
  if (const int err = keep_private(dir)) return Err(AppError(IoError::from_errno(err)));
  return {};
}

}  // namespace qv::app
