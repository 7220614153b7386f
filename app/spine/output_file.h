// A file the user chose to write (a layer export, a QC report, a support
// archive): written under a temporary name in the destination's folder and
// renamed onto the destination only when complete, so a failed or killed
// write never leaves a half-written file where the user looks.
//
// - The destination is where the chosen path's symbolic links lead: a link
//   stays a link and its target gets the new content.
// - What truncating the destination would refuse is refused at the start:
//   an existing file this user may not write, a missing folder, an empty
//   path, a name longer than the folder allows.
// - The temporary file is private (0600) while it is written and gets its
//   final mode just before the rename: a replaced file's permission bits,
//   or for a new file 0666 less the process's file-creation mask, as if
//   created in place.
// - A destination with more than one name (hard links) is written in place,
//   so that every name sees the new content; so is a file this user may
//   write in a folder they may not add a file to.
// - The temporary name, ".quorvane-<pid>-<n>.tmp", is short, so it fits
//   beside any legal file name; a name already taken passes to the next.
//   Its writer holds it locked (app/spine/writer_lock.h); files of that
//   name that no writer holds (left by a killed one) are removed when the
//   next write in the folder starts. No other name is ever removed.
// - After the rename the folder is synced, so the new name survives a
//   crash as well as the content does.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/fd.h"
#include "core/result.h"

namespace qv::app {

class OutputFile {
 public:
  // The file to write, open for writing. Io: "file name contained an
  // unexpected NUL byte"; the system's refusal: ENOENT for an empty path or
  // a missing folder, ENAMETOOLONG for a name or path longer than the
  // folder allows, EISDIR for a folder at the destination, ELOOP for too
  // many links, EACCES or EROFS for a file that may not be written, or the
  // failure to create the temporary file.
  static Result<OutputFile, IoError> create(const std::string& path);

  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Closes, and removes the temporary file unless it was put in place.
  ~OutputFile();

  int fd() const { return fd_; }
  // Where the content goes: the chosen path with its links followed.
  const std::filesystem::path& destination() const { return dest_; }

  // Gives the file its final mode (a file written in place: its length),
  // makes the content durable and closes it; the system's error.
  Result<void, IoError> sync_and_close();
  // Renames the closed file onto the destination and syncs the folder; the
  // system's error. Nothing to do for a file written in place.
  Result<void, IoError> put_in_place();

 private:
  OutputFile(int fd, std::filesystem::path temp, std::filesystem::path dest, mode_t mode)
      : fd_(fd), temp_(std::move(temp)), dest_(std::move(dest)), mode_(mode) {}

  int fd_;
  UniqueFd held_;               // the temporary file's lock, kept until the rename
  std::filesystem::path temp_;  // empty when written in place
  std::filesystem::path dest_;
  mode_t mode_;  // the final permission bits
  bool placed_ = false;
};

}  // namespace qv::app
