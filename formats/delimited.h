// Streaming reader of delimited text, one record at a time: the dialect of
// sensor logs (one-byte separator, double-quote quoting with doubled quotes,
// CR, LF or CRLF record ends with empty lines skipped, no comments, no
// trimming, free field count, UTF-8 byte-order mark dropped, every record
// checked to be UTF-8). Tuned for the ingest hot path: a record's fields are
// views into one reused buffer, so reading allocates nothing once warm.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/result.h"
#include "formats/error.h"

namespace qv::formats {

class DelimitedReader {
 public:
  // Bytes read from the file per read call.
  static constexpr size_t kReadBuffer = 8 * 1024;

  // Opens the file; fails with the system's error.
  static Result<DelimitedReader, IoError> open(const std::filesystem::path& path, char separator);

  DelimitedReader(DelimitedReader&& other) noexcept;
  DelimitedReader& operator=(DelimitedReader&& other) noexcept;
  DelimitedReader(const DelimitedReader&) = delete;
  DelimitedReader& operator=(const DelimitedReader&) = delete;
  ~DelimitedReader();

  // Reads the next record. true: a record is available through field();
  // false: the end of the file. The error is a display text: the system's
  // read error, "invalid UTF-8 in field N" (N from 1), or for a quote that
  // the end of the file finds still open "the quote opened on line N is
  // never closed, so the rest of the file would read as one field".
  Result<bool, std::string> next();

  // After next() failed on a quote left open: the physical line the quote
  // opened on (from 1; CR, LF and CRLF each end a line).
  std::optional<uint64_t> unclosed_quote_line() const { return unclosed_quote_line_; }

  // Fields of the last record read; valid until the next call of next().
  size_t size() const { return fields_.size(); }
  // Bytes of all the record's fields together (at least).
  size_t bytes() const { return record_.size(); }
  // The i-th field, or the empty text when the record is shorter.
  std::string_view field(size_t i) const {
    if (i >= fields_.size()) return {};
    return std::string_view(record_.data() + fields_[i].begin, fields_[i].end - fields_[i].begin);
  }
  // The fields as owned texts.
  std::vector<std::string> fields() const;

  // Bytes of the file read through the last record (for progress), and the
  // file's size when it was opened (0 when it could not be learned).
  uint64_t offset() const { return consumed_ + pos_; }
  uint64_t file_bytes() const { return file_bytes_; }

 private:
  DelimitedReader(int fd, char separator, uint64_t file_bytes);

  // Refills the buffer; false at the end of the file.
  Result<bool, std::string> fill();
  // Counts a CR or LF read, a CR followed by an LF as one line end.
  void count_line_end(char c);
  // Counts the line ends among n bytes read inside quotes.
  void count_lines(const char* p, size_t n);

  UniqueFd fd_;
  char separator_;
  bool at_start_ = true;  // byte-order mark still possible
  bool eof_ = false;
  std::vector<char> buf_;
  bool stop_[256] = {};  // bytes that end an unquoted run
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;  // bytes of the file before buf_[0]
  uint64_t file_bytes_ = 0;
  uint64_t line_ = 1;        // the physical line at pos_
  bool after_cr_ = false;    // the last byte read was a CR
  uint64_t quote_line_ = 0;  // where the quote last opened
  std::optional<uint64_t> unclosed_quote_line_;
  struct Span {
    size_t begin;
    size_t end;
  };
  // The record's bytes: unquoted stretches as in the file (separators
  // included, so a whole stretch is copied at once), quoted parts unescaped.
  std::string record_;
  std::vector<Span> fields_;  // each field's bytes in record_
};

// The error of a header row that `records` could not read: for a quote
// left open, IngestRow naming the file and the line the quote opened on;
// otherwise IngestSetup "read headers: {message}".
FormatError header_read_error(const DelimitedReader& records, const std::filesystem::path& path,
                              const std::string& message);

}  // namespace qv::formats
