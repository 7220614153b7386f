// FormatError: the one error of the sensor file formats. Each variant has a
// fixed display text; the command layer shows it after "format: ".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"

namespace qv::formats {

class FormatError {
 public:
  enum class Kind : uint8_t {
    InvalidTemplate,
    MissingField,
    UnsupportedFileType,
    InvalidRegex,
    IngestRow,
    IngestSetup,
    Kml,
    Io,
    Core,
  };

  static FormatError invalid_template(std::string name, std::string message);
  // field: a dotted key path such as "data-mapping.latitude".
  static FormatError missing_field(std::string name, std::string field);
  static FormatError unsupported_file_type(std::string name, std::string value);
  static FormatError invalid_regex(std::string name, std::string message);
  static FormatError ingest_row(std::string file, uint64_t line, std::string message);
  static FormatError ingest_setup(std::string message);
  static FormatError kml(std::string message);
  static FormatError io(IoError err);
  static FormatError core(CoreError err);

  Kind kind() const { return kind_; }
  // Template name (first four variants) or file name (IngestRow).
  const std::string& name() const { return name_; }
  // Message, field path or file-type value, per variant.
  const std::string& detail() const { return detail_; }
  uint64_t line() const { return line_; }
  const IoError& io_error() const { return io_; }
  // Only meaningful for Kind::Core.
  const CoreError& core_error() const { return core_; }

  std::string message() const;

 private:
  // Every variant is built here; the factories only name the payload.
  explicit FormatError(Kind k, std::string name = {}, std::string detail = {})
      : kind_(k), name_(std::move(name)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string name_;
  std::string detail_;
  uint64_t line_ = 0;
  IoError io_;
  CoreError core_ = CoreError::cancelled();
};

// A Rust-style debug literal: the text in double quotes with \" \\ \n \r \t
// and \u{..} escapes for other control characters.
std::string debug_quote(std::string_view s);

}  // namespace qv::formats
