// The application's own folders (data, logs): created private.
#pragma once

#include <filesystem>

#include "app/spine/error.h"

namespace qv::app {

// Creates the folder and each missing parent with mode 0700, whatever the
// process's file-creation mask: the application's own folders hold its
// token and settings, which another local user must not be able to
// replace. Folders that exist are left as they are. Io on failure, and
// ENOTDIR when something other than a folder is in the way.
AppStatus create_private_dirs(const std::filesystem::path& dir);

}  // namespace qv::app
