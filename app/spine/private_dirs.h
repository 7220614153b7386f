// The application's own folders (data, logs, cache, the web view's):
// created private, and made private again at start.
#pragma once

#include <filesystem>

#include "app/spine/error.h"

namespace qv::app {

// make_private_dirs (0700 whatever the mask; existing folders left as they
// are) with its failure as Io: ENOTDIR when something other than a folder
// is in the way.
AppStatus create_private_dirs(const std::filesystem::path& dir);

// create_private_dirs, and the folder itself set to 0700 when it exists
// already and is this user's (keep_private), whatever an earlier version
// or the file-creation mask made it. For folders the application owns
// whole. Io on failure.
AppStatus make_folder_private(const std::filesystem::path& dir);

}  // namespace qv::app
