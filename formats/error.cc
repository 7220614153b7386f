// Display texts of FormatError.
#include "formats/error.h"

#include <fmt/format.h>

namespace qv::formats {

FormatError FormatError::invalid_template(std::string name, std::string message) {
  return FormatError(Kind::InvalidTemplate, std::move(name), std::move(message));
}

FormatError FormatError::missing_field(std::string name, std::string field) {
  return FormatError(Kind::MissingField, std::move(name), std::move(field));
}

FormatError FormatError::unsupported_file_type(std::string name, std::string value) {
  return FormatError(Kind::UnsupportedFileType, std::move(name), std::move(value));
}

FormatError FormatError::invalid_regex(std::string name, std::string message) {
  return FormatError(Kind::InvalidRegex, std::move(name), std::move(message));
}

FormatError FormatError::ingest_row(std::string file, uint64_t line, std::string message) {
  FormatError e(Kind::IngestRow, std::move(file), std::move(message));
  e.line_ = line;
  return e;
}

FormatError FormatError::ingest_setup(std::string message) {
  return FormatError(Kind::IngestSetup, {}, std::move(message));
}

FormatError FormatError::kml(std::string message) {
  return FormatError(Kind::Kml, {}, std::move(message));
}

FormatError FormatError::io(IoError err) {
  FormatError e(Kind::Io);
  e.io_ = std::move(err);
  return e;
}

FormatError FormatError::core(CoreError err) {
  FormatError e(Kind::Core);
  e.core_ = std::move(err);
  return e;
}

std::string FormatError::message() const {
  switch (kind_) {
    case Kind::InvalidTemplate:
      return fmt::format("template '{}' is invalid: {}", name_, detail_);
    case Kind::MissingField:
      return fmt::format("template '{}' is missing a required field: {}", name_, detail_);
    case Kind::UnsupportedFileType:
      return fmt::format("unsupported file-type for template '{}': {} (v1 supports CSV only)",
                         name_, debug_quote(detail_));
    case Kind::InvalidRegex:
      return fmt::format("invalid regex in template '{}': {}", name_, detail_);
    case Kind::IngestRow:
      return fmt::format("ingest error at {}:{}: {}", name_, line_, detail_);
    case Kind::IngestSetup:
      return fmt::format("ingest setup error: {}", detail_);
    case Kind::Kml:
      return fmt::format("kml parse error: {}", detail_);
    case Kind::Io:
      return fmt::format("io: {}", io_.message);
    case Kind::Core:
      return fmt::format("core: {}", core_.message());
  }
  return {};
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qv::formats
