// A file the user chose to write (a layer export, a QC report): written
// under a temporary name in the destination's folder and renamed onto the
// destination only when complete, so a failed or killed write never leaves
// a half-written file where the user looks.
//
// - The destination is where the chosen path's symbolic links lead: a link
//   stays a link and its target gets the new content.
// - A file that is replaced keeps its permission bits; a new one gets 0666
//   less the process's file-creation mask, as if created in place.
// - The temporary name, ".quorvane-<pid>-<n>.tmp", is short, so it fits
//   beside any legal file name. Temporary files that writers no longer
//   running left in the folder (under this name or the names earlier
//   versions used) are removed when the next write there starts.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace qv::app {

class OutputFile {
 public:
  // The temporary file, open for writing. Io: "file name contained an
  // unexpected NUL byte", a folder at the destination (EISDIR), too many
  // links (ELOOP), or the system's refusal to create the file.
  static Result<OutputFile, IoError> create(const std::string& path);

  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Closes and removes the temporary file unless it was put in place.
  ~OutputFile();

  int fd() const { return fd_; }
  // Where the content goes: the chosen path with its links followed.
  const std::filesystem::path& destination() const { return dest_; }

  // Makes the content durable and closes the file; the system's error.
  Result<void, IoError> sync_and_close();
  // Renames the closed file onto the destination; the system's error.
  Result<void, IoError> put_in_place();

 private:
  OutputFile(int fd, std::filesystem::path temp, std::filesystem::path dest)
      : fd_(fd), temp_(std::move(temp)), dest_(std::move(dest)) {}

  int fd_;
  std::filesystem::path temp_;
  std::filesystem::path dest_;
  bool placed_ = false;
};

}  // namespace qv::app
