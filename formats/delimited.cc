// The record reader: a byte state machine over a refilled buffer. Runs of
// ordinary bytes are found with a lookup table (unquoted) or memchr
// (quoted) and appended at once.
#include "formats/delimited.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "formats/utf8.h"

namespace qv::formats {

Result<DelimitedReader, IoError> DelimitedReader::open(const std::filesystem::path& path,
                                                       char separator) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(IoError::from_errno(errno));
  struct stat st {};
  const uint64_t size =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return DelimitedReader(fd, separator, size);
}

DelimitedReader::DelimitedReader(int fd, char separator, uint64_t file_bytes)
    : fd_(fd), separator_(separator), buf_(kReadBuffer), file_bytes_(file_bytes) {
  stop_[static_cast<unsigned char>(separator)] = true;
  stop_[static_cast<unsigned char>('\r')] = true;
  stop_[static_cast<unsigned char>('\n')] = true;
}

DelimitedReader::DelimitedReader(DelimitedReader&& o) noexcept = default;
DelimitedReader& DelimitedReader::operator=(DelimitedReader&& o) noexcept = default;
DelimitedReader::~DelimitedReader() = default;

std::vector<std::string> DelimitedReader::fields() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back(field(i));
  return out;
}

Result<bool, std::string> DelimitedReader::fill() {
  if (eof_) return false;
  consumed_ += pos_;
  if (pos_ < end_) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
  } else {
    end_ = 0;
  }
  pos_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno).message);
    }
    if (n == 0) {
      eof_ = true;
      return end_ > 0;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

void DelimitedReader::count_line_end(char c) {
  // CR, LF and CRLF each end one line.
  if (c != '\n' || !after_cr_) ++line_;
  after_cr_ = c == '\r';
}

void DelimitedReader::count_lines(const char* p, size_t n) {
  if (n == 0) return;
  // Most quoted text spans no line: two scans find that at memchr's pace.
  if (!std::memchr(p, '\n', n) && !std::memchr(p, '\r', n)) {
    after_cr_ = false;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n') {
      count_line_end(p[i]);
    } else {
      after_cr_ = false;
    }
  }
}

Result<bool, std::string> DelimitedReader::next() {
  record_.clear();
  fields_.clear();
  unclosed_quote_line_.reset();
  if (at_start_) {
    at_start_ = false;
    while (end_ - pos_ < 3 && !eof_) {
      auto r = fill();
      if (!r) return r;
    }
    if (end_ - pos_ >= 3 && std::memcmp(buf_.data() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
  }
  // Empty lines are no records.
  for (;;) {
    if (pos_ == end_) {
      auto r = fill();
      if (!r) return r;
      if (!*r) return false;
    }
    const char c = buf_[pos_];
    if (c != '\r' && c != '\n') break;
    count_line_end(c);
    ++pos_;
  }
  after_cr_ = false;

  enum class State { FieldStart, Unquoted, Quoted, AfterQuote };
  State state = State::FieldStart;
  size_t field_begin = 0;  // in record_
  for (;;) {
    if (pos_ == end_) {
      auto r = fill();
      if (!r) return r;
      if (!*r) {  // the end of the file ends the record
        // ...unless a quote is still open: the rest of the file would
        // silently become one field.
        if (state == State::Quoted) {
          unclosed_quote_line_ = quote_line_;
          return Err(fmt::format(
              "the quote opened on line {} is never closed, so the rest of the file would read "
              "as one field",
              quote_line_));
        }
        fields_.push_back({field_begin, record_.size()});
        break;
      }
    }
    const char* const buf = buf_.data();
    if (state == State::FieldStart) {
      if (buf[pos_] == '"') {
        ++pos_;
        after_cr_ = false;
        quote_line_ = line_;
        state = State::Quoted;
        continue;
      }
      state = State::Unquoted;
    }
    if (state == State::Unquoted) {
      // Copy the whole stretch up to a record end (or the buffer's end) at
      // once; separators inside it close fields on the way. Byte j of the
      // buffer lands at record offset base + j.
      const size_t base = record_.size() - pos_;
      size_t i = pos_;
      bool record_end = false;
      while (i < end_) {
        const char c = buf[i];
        if (!stop_[static_cast<unsigned char>(c)]) {
          ++i;
          continue;
        }
        if (c != separator_) {  // CR or LF; a following LF is an empty line
          record_end = true;
          break;
        }
        fields_.push_back({field_begin, base + i});
        field_begin = base + i + 1;
        ++i;
        if (i == end_ || buf[i] == '"') {
          state = State::FieldStart;
          break;
        }
      }
      if (i > pos_) after_cr_ = false;  // the stretch holds no CR or LF
      record_.append(buf + pos_, i - pos_);
      pos_ = i;
      if (record_end) {
        fields_.push_back({field_begin, record_.size()});
        count_line_end(buf[pos_]);
        ++pos_;
        break;
      }
      continue;
    }
    if (state == State::Quoted) {
      const void* q = std::memchr(buf + pos_, '"', end_ - pos_);
      const size_t run = q ? static_cast<size_t>(static_cast<const char*>(q) - buf) : end_;
      count_lines(buf + pos_, run - pos_);
      record_.append(buf + pos_, run - pos_);
      pos_ = run;
      if (pos_ == end_) continue;
      ++pos_;
      after_cr_ = false;
      state = State::AfterQuote;
      continue;
    }
    // AfterQuote: a doubled quote is one quote of the data; anything else
    // closes the quoted part and the field goes on unquoted.
    if (buf[pos_] == '"') {
      record_.push_back('"');
      ++pos_;
      state = State::Quoted;
    } else {
      state = State::Unquoted;
    }
  }

  const size_t bad = valid_utf8_prefix(record_);
  if (bad != record_.size()) {
    // Separators are ASCII, so the bad byte lies inside a field.
    const auto field = std::upper_bound(fields_.begin(), fields_.end(), bad,
                                        [](size_t off, const Span& f) { return off < f.end; }) -
                       fields_.begin();
    return Err(fmt::format("invalid UTF-8 in field {}", field + 1));
  }
  return true;
}

FormatError header_read_error(const DelimitedReader& records, const std::filesystem::path& path,
                              const std::string& message) {
  if (const auto line = records.unclosed_quote_line()) {
    return FormatError::ingest_row(lossy_utf8(path.native()), *line,
                                   fmt::format("read headers: {}", message));
  }
  return FormatError::ingest_setup(fmt::format("read headers: {}", message));
}

}  // namespace qv::formats
