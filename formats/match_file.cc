// Header window reading and template matching.
#include "formats/match_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fd.h"
#include "formats/utf8.h"

namespace qv::formats {
namespace {

constexpr size_t kReadBuffer = 8 * 1024;

FormatError invalid_utf8() {
  IoError e;
  e.kind = IoError::Kind::InvalidData;
  e.message = "stream did not contain valid UTF-8";
  return FormatError::io(std::move(e));
}

}  // namespace

Result<std::string, FormatError> read_header_window(const std::filesystem::path& path,
                                                    size_t max_lines) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(FormatError::io(IoError::from_errno(errno)));

  std::string window;
  std::string line;
  char buf[kReadBuffer];
  size_t buf_len = 0;
  size_t buf_pos = 0;
  bool eof = false;
  size_t lines = 0;
  while (lines < max_lines) {
    // One line: bytes up to and including the next line feed, or to the end
    // of the file.
    line.clear();
    bool complete = false;
    bool cut = false;
    while (!complete) {
      if (buf_pos == buf_len) {
        if (eof) break;
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err(FormatError::io(IoError::from_errno(errno)));
        }
        if (n == 0) {
          eof = true;
          break;
        }
        buf_len = static_cast<size_t>(n);
        buf_pos = 0;
      }
      const char* start = buf + buf_pos;
      const size_t avail = buf_len - buf_pos;
      const void* nl = std::memchr(start, '\n', avail);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      const size_t room = kHeaderWindowMaxBytes - window.size() - line.size();
      if (take > room) {
        take = room;
        cut = true;
      }
      line.append(start, take);
      buf_pos += take;
      complete = nl != nullptr && !cut;
      if (cut) break;
    }
    if (line.empty()) break;  // end of file

    const size_t valid = valid_utf8_prefix(line);
    if (valid != line.size()) {
      // A character split by the byte limit is dropped, not an error.
      if (!cut || !is_truncated_utf8_char(std::string_view(line).substr(valid))) {
        return Err(invalid_utf8());
      }
      line.resize(valid);
    }
    window += line;
    ++lines;
    if (cut) break;
  }
  return window;
}

Result<std::vector<MatchCandidate>, FormatError> match_text(std::string_view window,
                                                            std::span<const Template> templates) {
  std::vector<MatchCandidate> candidates;
  const re2::StringPiece text(window.data(), window.size());
  for (const Template& t : templates) {
    QV_ASSIGN_OR_RETURN(const auto re, Template::compile_match(t));
    re2::StringPiece match;
    if (re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
      candidates.push_back(MatchCandidate{t, match.size()});
    }
  }
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const MatchCandidate& a, const MatchCandidate& b) { return a.score > b.score; });
  return candidates;
}

}  // namespace qv::formats
