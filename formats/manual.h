// The manual column mapping: when no template fits a comma-separated log,
// the user picks its columns by hand. This module reads the header names
// for that choice, proposes a match expression, turns the choice into a
// template for the ingest and writes it as a template document to keep.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "formats/error.h"
#include "formats/template.h"

namespace qv::formats {

// A date or time column with its Java-style pattern.
struct ColumnTime {
  std::string header;
  std::string format;
  friend bool operator==(const ColumnTime&, const ColumnTime&) = default;
};

// The user's column choices, each a header name of the file. Always a file
// with a header row, "," as separator and "." as decimal mark.
struct ManualMapping {
  LayerKindHint layer_kind = LayerKindHint::Sensor;
  std::string latitude;
  std::string longitude;
  std::optional<ColumnTime> date;
  std::optional<ColumnTime> time;
  std::optional<std::string> altitude;
  std::optional<std::string> pitch;
  std::optional<std::string> roll;
  std::optional<std::string> heading;
  std::optional<std::string> ground_speed;
  std::optional<std::string> wind_speed;
  std::optional<std::string> wind_direction;
  std::optional<std::string> wind_height;
  std::optional<std::string> primary_value;
  friend bool operator==(const ManualMapping&, const ManualMapping&) = default;

  // Reads the JSON form: keys layerKind ("sensor", "wind", "boundaries"),
  // latitude, longitude (required texts), date and time ({header, format}),
  // altitude, pitch, roll, heading, groundSpeed, windSpeed, windDirection,
  // windHeight, primaryValue (texts); an optional key absent or null is no
  // column, other keys are ignored. The error names the offending key.
  static Result<ManualMapping, std::string> from_json(const nlohmann::json& value);

  // The compact JSON form with all fourteen keys in the order above, a
  // missing column as null.
  std::string to_json() const;

  // The template the ingest reads the file with: the chosen columns, no
  // sensor type, no skip-lines-to or row filter; primary_value whenever
  // given, data_values only for sensor mappings. Only the match expression
  // is checked (InvalidRegex naming `name`); a wind mapping without wind
  // columns fails later, in the reader.
  Result<Template, FormatError> to_template(std::string_view name, std::string_view match_regex,
                                            TemplateSource source) const;

  // The same choices as a template document (block-style YAML written by an
  // emitter, so no header name can add keys): name, file-type, layer-kind,
  // primary-value (sensor only), match-regex, file-format, data-mapping
  // with its entries in ascending byte order of their keys.
  std::string to_yaml(std::string_view name, std::string_view match_regex) const;
};

// The header names of a file's first record, read as comma-separated text
// whatever template might fit (a UTF-8 byte-order mark dropped, quotes
// removed, nothing trimmed). An empty file gives no names. Errors: Io when
// the file cannot be opened; IngestSetup "read headers: ..." when the
// record cannot be read or is not UTF-8.
Result<std::vector<std::string>, FormatError> read_headers(const std::filesystem::path& path);

// A match expression for a header line holding the chosen names in this
// order: each name with the expression syntax characters #$&()*+-.?[]\^{}|~
// escaped, joined by ".*"; ".*" for no names.
std::string auto_match_regex(std::span<const std::string> headers);

}  // namespace qv::formats
