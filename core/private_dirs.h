// The application's own folders (data, logs, templates): created private.
#pragma once

#include <filesystem>

namespace qv {

// Creates the folder and each missing parent with mode 0700, whatever the
// process's file-creation mask: the application's own folders hold its
// token and settings, which another local user must not be able to
// replace. Folders that exist are left as they are. 0, or the errno of the
// failure: ENOTDIR when something other than a folder is in the way.
int make_private_dirs(const std::filesystem::path& dir);

}  // namespace qv
