// Temporary files and folders that their writer holds locked while it works
// on them. The lock (flock) lives with the writer's open descriptor, so the
// kernel drops it however the writer ends, a kill included; unlike a
// process id it means the same across PID namespaces and, on a network
// folder, across the machines that share it. A sweep removes only what no
// writer holds.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv::app {

// Takes the writer's lock on what `fd` has open, which the caller has just
// created at `path`. False when `path` no longer names it: a sweep found it
// before it was locked and removed it, and the caller makes another. Where
// the file system has no locks it stays unlocked and the result is true;
// a sweep there removes nothing.
bool hold_as_writer(int fd, const std::filesystem::path& path);

// What a sweep removes: the writers' temporary regular files, or their
// temporary folders.
enum class Held { kFiles, kFolders };

// Removes each entry of `dir` of that kind whose name `ours` accepts and
// that no writer holds: a file is unlinked, a folder removed with its
// content (links inside are not followed). Anything else stays, and so
// does an entry this user cannot open (another user's). Best effort: every
// failure leaves the entry where it is.
void remove_unheld(const std::filesystem::path& dir, Held kind,
                   bool (*ours)(std::string_view name));

}  // namespace qv::app
