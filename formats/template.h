// Format templates: the YAML document that describes one kind of sensor or
// anemometer log, read and validated into a `Template`, and the compilation
// of template expressions with RE2 (linear-time matching, bounded memory).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/result.h"
#include "formats/error.h"

namespace qv::formats {

// Where a template came from; shown to the page as "bundled" or "user".
enum class TemplateSource : uint8_t { Bundled, User };
std::string_view template_source_text(TemplateSource source);

// What a file's rows become: "sensor", "wind" or "boundaries".
enum class LayerKindHint : uint8_t { Sensor, Wind, Boundaries };
std::string_view layer_kind_hint_text(LayerKindHint kind);
// Exact, case-sensitive match of the text form.
std::optional<LayerKindHint> parse_layer_kind_hint(std::string_view text);

// The instrument's principle: "tdlas" (column sensor, ppm*m) or "sniffer"
// (point sensor, ppm).
enum class SensorType : uint8_t { Tdlas, Sniffer };
std::string_view sensor_type_text(SensorType type);

struct FileFormat {
  bool has_header = true;
  char32_t separator = U',';                  // exactly one code point
  char32_t decimal_separator = U'.';          // kept, but numbers are read with '.' only
  std::optional<std::string> comment_prefix;  // kept, never consulted by readers
  friend bool operator==(const FileFormat&, const FileFormat&) = default;
};

// A column named by the exact text of its header-row cell.
struct ColumnRef {
  std::string header;
  std::optional<std::string> format;  // Java-style date/time pattern as written
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

struct DataValue {
  std::string header;
  std::optional<std::string> semantic;  // "METHANE" in the built-in templates
  std::optional<std::string> units;     // "ppm·m" or "ppm" in the built-in templates
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

struct DataMapping {
  ColumnRef latitude;
  ColumnRef longitude;
  std::optional<ColumnRef> date;
  std::optional<ColumnRef> time;
  std::optional<ColumnRef> altitude;
  std::optional<ColumnRef> pitch;
  std::optional<ColumnRef> roll;
  std::optional<ColumnRef> heading;
  std::optional<ColumnRef> ground_speed;
  std::optional<ColumnRef> wind_speed;
  std::optional<ColumnRef> wind_direction;
  std::optional<ColumnRef> wind_height;
  std::vector<DataValue> data_values;  // document order
  friend bool operator==(const DataMapping&, const DataMapping&) = default;
};

// Leading lines to skip: data begins at the first record the expression
// matches. The expression is compiled only when a file is opened.
struct SkipLinesTo {
  std::string match_regex;
  bool skip_matched_line = true;
  friend bool operator==(const SkipLinesTo&, const SkipLinesTo&) = default;
};

// Rows are kept only when the trimmed cell of `header` equals one of
// `allowed_values` byte for byte (numbers already in their canonical text).
struct RowFilter {
  std::string header;
  std::vector<std::string> allowed_values;  // at least one
  friend bool operator==(const RowFilter&, const RowFilter&) = default;
};

// A validated format template. It owns all its texts and never refers back
// to the document it was read from; copy it freely.
struct Template {
  std::string name;  // as written; may be empty
  TemplateSource source = TemplateSource::User;
  LayerKindHint layer_kind = LayerKindHint::Sensor;
  std::optional<SensorType> sensor_type;     // only on sensor templates
  std::optional<std::string> primary_value;  // a data_values header on sensor templates
  std::string match_regex;                   // known to compile; not kept compiled
  FileFormat file_format;
  DataMapping data_mapping;
  std::optional<SkipLinesTo> skip_lines_to;
  std::optional<RowFilter> row_filter;

  friend bool operator==(const Template&, const Template&) = default;

  // Reads one template document (UTF-8 YAML text), checks it and compiles
  // its match expression. Errors: InvalidTemplate (unreadable document or a
  // cross-key rule), MissingField, UnsupportedFileType, InvalidRegex.
  static Result<Template, FormatError> parse(std::string_view yaml, TemplateSource source);

  // Compiles `tmpl.match_regex` afresh (nothing is cached). Error:
  // InvalidRegex with the template's name and the engine's message.
  static Result<std::unique_ptr<const re2::RE2>, FormatError> compile_match(const Template& tmpl);
};

// Memory cap of every compiled template expression. A pattern whose program
// does not fit fails with "Compiled regex exceeds size limit of 10485760
// bytes."
inline constexpr int64_t kRegexSizeLimit = 10485760;

// Compiles a template expression (match-regex or skip-lines-to) with the one
// set of options all of them use: UTF-8, case-sensitive, "^"/"$" at the ends
// of the text only, "." not matching a line feed, memory capped at
// kRegexSizeLimit. The error is the engine's message.
Result<std::unique_ptr<const re2::RE2>, std::string> compile_template_regex(
    std::string_view pattern);

// The template name of a document that could not be read: the rest of the
// first line that begins with "name:" after leading white space, trimmed
// and stripped of surrounding quote characters; "<unknown>" without one.
std::string found_template_name(std::string_view text);

}  // namespace qv::formats
