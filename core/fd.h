// UniqueFd: the one owner of a POSIX file descriptor, closed on every exit
// path. Readers only need the destructor; writers call close_now() so that
// a failed write-back reported by close(2) is not lost.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qv {

class UniqueFd {
 public:
  // Takes over fd; a negative value (a failed open) owns nothing.
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      (void)close_now();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { (void)close_now(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now and owns nothing after; 0, or the errno of close's own
  // failure (0 when nothing was owned).
  int close_now() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace qv
