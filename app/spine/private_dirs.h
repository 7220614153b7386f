// The application's own folders (data, logs): created private.
#pragma once

#include <filesystem>

#include "app/spine/error.h"

namespace qv::app {

// make_private_dirs (0700 whatever the mask; existing folders left as they
// are) with its failure as Io: ENOTDIR when something other than a folder
// is in the way.
AppStatus create_private_dirs(const std::filesystem::path& dir);

}  // namespace qv::app
