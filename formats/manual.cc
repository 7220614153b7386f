// Manual column mapping: header names, the proposed expression, the
// template built from the user's choices and its YAML document.
#include "formats/manual.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "formats/delimited.h"
#include "formats/utf8.h"

namespace qv::formats {
namespace {

// ---- JSON form ----

constexpr std::string_view kOptionalKeys[] = {"altitude",      "pitch",       "roll",
                                              "heading",       "groundSpeed", "windSpeed",
                                              "windDirection", "windHeight",  "primaryValue"};

std::optional<std::string> ManualMapping::*const kOptionalFields[] = {
    &ManualMapping::altitude,       &ManualMapping::pitch,        &ManualMapping::roll,
    &ManualMapping::heading,        &ManualMapping::ground_speed, &ManualMapping::wind_speed,
    &ManualMapping::wind_direction, &ManualMapping::wind_height,  &ManualMapping::primary_value};

Result<std::string, std::string> required_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return Err(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return Err(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

Result<std::optional<std::string>, std::string> optional_text(const nlohmann::json& obj,
                                                              std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err(fmt::format("invalid type for `{}`: expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<ColumnTime>, std::string> optional_time(const nlohmann::json& obj,
                                                             const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<ColumnTime>();
  if (!it->is_object()) {
    return Err(
        fmt::format("invalid type for `{}`: expected an object with header and format", key));
  }
  ColumnTime t;
  auto header = required_text(*it, "header");
  if (!header) return Err(fmt::format("{}: {}", key, header.error()));
  auto format = required_text(*it, "format");
  if (!format) return Err(fmt::format("{}: {}", key, format.error()));
  t.header = std::move(*header);
  t.format = std::move(*format);
  return std::optional<ColumnTime>(std::move(t));
}

// ---- YAML document ----

// Whether YAML's core schema would read a plain scalar as something other
// than a string: a null, a boolean or a number.
bool resolves_to_non_string(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "",      "~",     "null",  "Null",  "NULL", "true", "True",  "TRUE",
      "false", "False", "FALSE", ".inf",  ".Inf", ".INF", "+.inf", "+.Inf",
      "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  auto digits = [](std::string_view t, auto pred) {
    if (t.empty()) return false;
    for (char c : t) {
      if (!pred(c)) return false;
    }
    return true;
  };
  const auto dec = [](char c) { return c >= '0' && c <= '9'; };
  if (s.starts_with("0o")) return digits(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.starts_with("0x")) {
    return digits(s.substr(2), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::string_view t = s;
  if (t.starts_with('+') || t.starts_with('-')) t.remove_prefix(1);
  size_t i = 0;
  size_t int_digits = 0;
  while (i < t.size() && dec(t[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && dec(t[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    return digits(t.substr(i), dec);
  }
  return i == t.size();
}

// Characters that neither a plain nor a single-quoted scalar can carry as
// they are: control characters (line breaks and tabs included), the C1
// controls with NEL, the line and paragraph separators and the byte-order
// mark.
bool needs_double_quotes(std::string_view s) {
  while (!s.empty()) {
    const auto c = decode_utf8(s);
    if (!c) return true;
    const char32_t cp = c->code_point;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      return true;
    }
    s.remove_prefix(c->length);
  }
  return false;
}

// Whether the emitter would write the text as a plain scalar.
bool emits_plain(const std::string& s) {
  YAML::Emitter probe;
  probe << YAML::BeginMap << YAML::Key << "k" << YAML::Value << s << YAML::EndMap;
  const std::string_view out = probe.c_str();
  return out.size() > 3 && out[3] != '"' && out[3] != '\'';
}

// A text value: plain when a plain scalar carries it and reads back as the
// same string, single-quoted when not, double-quoted only for characters
// single quotes cannot carry.
void emit_text(YAML::Emitter& e, std::string_view text) {
  const std::string s(text);
  if (needs_double_quotes(s)) {
    e << YAML::DoubleQuoted << s;
  } else if (resolves_to_non_string(s) || !emits_plain(s)) {
    e << YAML::SingleQuoted << s;
  } else {
    e << s;
  }
}

void emit_header(YAML::Emitter& e, std::string_view key, std::string_view header,
                 const std::string* format = nullptr) {
  e << YAML::Key << std::string(key) << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "header" << YAML::Value;
  emit_text(e, header);
  if (format != nullptr) {
    e << YAML::Key << "format" << YAML::Value;
    emit_text(e, *format);
  }
  e << YAML::EndMap;
}

bool is_regex_meta(char c) {
  static constexpr std::string_view kMeta = "#$&()*+-.?[]\\^{}|~";
  return kMeta.find(c) != std::string_view::npos;
}

}  // namespace

Result<ManualMapping, std::string> ManualMapping::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return Err(std::string("invalid type: expected a mapping object"));
  ManualMapping m;
  QV_ASSIGN_OR_RETURN(const std::string kind, required_text(value, "layerKind"));
  const std::optional<LayerKindHint> hint = parse_layer_kind_hint(kind);
  if (!hint) {
    return Err(
        fmt::format("unknown variant `{}`, expected one of `sensor`, `wind`, `boundaries`", kind));
  }
  m.layer_kind = *hint;
  QV_ASSIGN_OR_RETURN(m.latitude, required_text(value, "latitude"));
  QV_ASSIGN_OR_RETURN(m.longitude, required_text(value, "longitude"));
  QV_ASSIGN_OR_RETURN(m.date, optional_time(value, "date"));
  QV_ASSIGN_OR_RETURN(m.time, optional_time(value, "time"));
  for (size_t i = 0; i < std::size(kOptionalKeys); ++i) {
    QV_ASSIGN_OR_RETURN(m.*kOptionalFields[i], optional_text(value, kOptionalKeys[i]));
  }
  return m;
}

std::string ManualMapping::to_json() const {
  nlohmann::ordered_json j;
  j["layerKind"] = std::string(layer_kind_hint_text(layer_kind));
  j["latitude"] = latitude;
  j["longitude"] = longitude;
  for (const auto& [key, col] : {std::pair{"date", &date}, std::pair{"time", &time}}) {
    if (*col) {
      nlohmann::ordered_json t;
      t["header"] = (*col)->header;
      t["format"] = (*col)->format;
      j[key] = std::move(t);
    } else {
      j[key] = nullptr;
    }
  }
  for (size_t i = 0; i < std::size(kOptionalKeys); ++i) {
    const std::optional<std::string>& v = this->*kOptionalFields[i];
    j[std::string(kOptionalKeys[i])] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  }
  // Header names come from outside files: replace rather than throw on
  // bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Template, FormatError> ManualMapping::to_template(std::string_view name,
                                                         std::string_view match_regex,
                                                         TemplateSource source) const {
  Template t;
  t.name = std::string(name);
  t.match_regex = std::string(match_regex);
  t.source = source;
  t.layer_kind = layer_kind;
  t.file_format = FileFormat{};  // header row, ",", "."
  DataMapping& d = t.data_mapping;
  d.latitude = ColumnRef{latitude, std::nullopt};
  d.longitude = ColumnRef{longitude, std::nullopt};
  if (date) d.date = ColumnRef{date->header, date->format};
  if (time) d.time = ColumnRef{time->header, time->format};
  const auto column = [](const std::optional<std::string>& h) -> std::optional<ColumnRef> {
    if (!h) return std::nullopt;
    return ColumnRef{*h, std::nullopt};
  };
  d.altitude = column(altitude);
  d.pitch = column(pitch);
  d.roll = column(roll);
  d.heading = column(heading);
  d.ground_speed = column(ground_speed);
  d.wind_speed = column(wind_speed);
  d.wind_direction = column(wind_direction);
  d.wind_height = column(wind_height);
  t.primary_value = primary_value;
  if (layer_kind == LayerKindHint::Sensor && primary_value) {
    d.data_values.push_back(DataValue{*primary_value, std::nullopt, std::nullopt});
  }
  QV_TRY(Template::compile_match(t));
  return t;
}

std::string ManualMapping::to_yaml(std::string_view name, std::string_view match_regex) const {
  const bool with_primary = layer_kind == LayerKindHint::Sensor && primary_value.has_value();
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "name" << YAML::Value;
  emit_text(e, name);
  e << YAML::Key << "file-type" << YAML::Value << "CSV";
  e << YAML::Key << "layer-kind" << YAML::Value << std::string(layer_kind_hint_text(layer_kind));
  if (with_primary) {
    e << YAML::Key << "primary-value" << YAML::Value;
    emit_text(e, *primary_value);
  }
  e << YAML::Key << "match-regex" << YAML::Value;
  emit_text(e, match_regex);
  e << YAML::Key << "file-format" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "has-header" << YAML::Value << true;
  e << YAML::Key << "separator" << YAML::Value;
  emit_text(e, ",");
  e << YAML::Key << "decimal-separator" << YAML::Value;
  emit_text(e, ".");
  e << YAML::EndMap;

  // Entries in ascending byte order of their keys.
  e << YAML::Key << "data-mapping" << YAML::Value << YAML::BeginMap;
  if (altitude) emit_header(e, "altitude", *altitude);
  if (with_primary) {
    e << YAML::Key << "data-values" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
    e << YAML::Key << "header" << YAML::Value;
    emit_text(e, *primary_value);
    e << YAML::EndMap << YAML::EndSeq;
  }
  if (date) emit_header(e, "date", date->header, &date->format);
  if (ground_speed) emit_header(e, "ground-speed", *ground_speed);
  if (heading) emit_header(e, "heading", *heading);
  emit_header(e, "latitude", latitude);
  emit_header(e, "longitude", longitude);
  if (pitch) emit_header(e, "pitch", *pitch);
  if (roll) emit_header(e, "roll", *roll);
  if (time) emit_header(e, "time", time->header, &time->format);
  if (wind_direction) emit_header(e, "wind-direction", *wind_direction);
  if (wind_height) emit_header(e, "wind-height", *wind_height);
  if (wind_speed) emit_header(e, "wind-speed", *wind_speed);
  e << YAML::EndMap;
  e << YAML::EndMap;
  return std::string(e.c_str()) + "\n";
}

Result<std::vector<std::string>, FormatError> read_headers(const std::filesystem::path& path) {
  auto reader = DelimitedReader::open(path, ',');
  if (!reader) return Err(FormatError::io(std::move(reader).error()));
  auto got = reader->next();
  if (!got) return Err(header_read_error(*reader, path, got.error()));
  if (!*got) return std::vector<std::string>{};
  return reader->fields();
}

std::string auto_match_regex(std::span<const std::string> headers) {
  if (headers.empty()) return ".*";
  std::string out;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out += ".*";
    for (char c : headers[i]) {
      if (is_regex_meta(c)) out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv::formats
