// The application's own folders (data, logs, cache, templates): created
// private, and made private again where an earlier version or a wide
// file-creation mask left them open.
#pragma once

#include <filesystem>

namespace qv {

// Creates the folder and each missing parent with mode 0700, whatever the
// process's file-creation mask (a mask can take bits away, and 0277 would
// leave a folder its owner cannot write): the application's own folders
// hold its token and settings, which another local user must not be able
// to replace. Folders that exist are left as they are. 0, or the errno of
// the failure: ENOTDIR when something other than a folder is in the way.
int make_private_dirs(const std::filesystem::path& dir);

// Sets the folder (links followed) to 0700 when it exists and belongs to
// this user: an earlier version or a wide mask may have left it open to
// others (0777), a narrow one unusable to its owner (0500). Anything else
// is left as it is. 0, or the errno of the failure; a missing folder is 0.
int keep_private(const std::filesystem::path& dir);

}  // namespace qv
