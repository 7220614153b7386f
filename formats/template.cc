// Reading and validating format template documents, walking the document
// tree of formats/yaml_tree.h.
#include "formats/template.h"

#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

#include "core/numfmt.h"
#include "formats/utf8.h"
#include "formats/yaml_tree.h"

namespace qv::formats {

std::string_view template_source_text(TemplateSource source) {
  return source == TemplateSource::Bundled ? "bundled" : "user";
}

namespace {
constexpr std::array<std::string_view, 3> kLayerKindTexts = {"sensor", "wind", "boundaries"};
constexpr std::array<std::string_view, 2> kSensorTypeTexts = {"tdlas", "sniffer"};
}  // namespace

std::string_view layer_kind_hint_text(LayerKindHint kind) {
  return kLayerKindTexts[static_cast<size_t>(kind)];
}

std::optional<LayerKindHint> parse_layer_kind_hint(std::string_view text) {
  for (size_t i = 0; i < kLayerKindTexts.size(); ++i) {
    if (kLayerKindTexts[i] == text) return static_cast<LayerKindHint>(i);
  }
  return std::nullopt;
}

std::string_view sensor_type_text(SensorType type) {
  return kSensorTypeTexts[static_cast<size_t>(type)];
}

namespace {

using namespace yaml_tree;

// ---------------------------------------------------------------------------
// Reading the wire records.

using ReadResult = Result<void, std::string>;

std::string located(const std::string& path, std::string_view message, const YAML::Mark& mark) {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (mark.line >= 0) out += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
  return out;
}

// Where a node stands. A value written as nothing has no place of its own
// (the parser's mark points at whatever follows), so it gets none.
YAML::Mark where(const YNode& n) {
  if (n.kind == YNode::Kind::Null && n.text.empty()) return YAML::Mark::null_mark();
  return n.mark;
}

auto type_error(const std::string& path, const YNode& n, std::string_view expected) {
  return Err(located(path, fmt::format("invalid type: {}, expected {}", unexpected(n), expected),
                     where(n)));
}

Result<std::string, std::string> read_text(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Scalar || n.kind == YNode::Kind::Null) return n.text;
  return type_error(path, n, "a string");
}

// Keys without a default: a null counts as absent.
Result<std::optional<std::string>, std::string> read_optional_text(const YNode& n,
                                                                   const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::optional<std::string>();
  QV_ASSIGN_OR_RETURN(std::string text, read_text(n, path));
  return std::optional<std::string>(std::move(text));
}

Result<bool, std::string> read_bool(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Scalar && n.tag == "?") {
    if (const auto b = bool_word(n.text)) return *b;
  }
  return type_error(path, n, "a boolean");
}

bool is_custom_tag(const YNode& n) {
  return n.tag.size() > 1 && n.tag.front() == '!';
}

// An enumeration value: a scalar whose text is one of `variants`, or an
// empty scalar tagged "!variant". Returns the variant's index.
Result<size_t, std::string> read_variant(const YNode& n, const std::string& path,
                                         std::span<const std::string_view> variants) {
  if (n.kind != YNode::Kind::Scalar) return type_error(path, n, "variant identifier");
  const bool tagged = is_custom_tag(n);
  const std::string_view name = tagged ? std::string_view(n.tag).substr(1) : n.text;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] != name) continue;
    if (tagged && !is_null_word(n.text)) {
      return Err(located(path, fmt::format("variant `{}` takes no value", name), n.mark));
    }
    return i;
  }
  std::string expected;
  for (size_t i = 0; i < variants.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
  }
  return Err(located(path, fmt::format("unknown variant `{}`, expected one of {}", name, expected),
                     n.mark));
}

// A list: nothing (or a null) reads as the empty list.
Result<std::span<const YNodePtr>, std::string> read_list(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::span<const YNodePtr>();
  if (n.kind == YNode::Kind::Sequence) return std::span<const YNodePtr>(n.items);
  return type_error(path, n, "a sequence");
}

struct FieldSpec {
  std::string_view key;
  bool required;
};

// Undeclared keys are gathered (and a repeated one refused) or skipped.
enum class Undeclared : uint8_t { Gather, Skip };

std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Walks a mapping in document order (a null reads as the empty mapping).
// `on_field(index, value, value_path)` reads one declared key; its error
// ends the walk. Then the required keys are checked in declaration order,
// then repeated undeclared keys.
ReadResult read_record(
    const YNode& n, const std::string& path, std::string_view struct_name,
    std::span<const FieldSpec> fields, Undeclared undeclared,
    const std::function<ReadResult(size_t, const YNode&, const std::string&)>& on_field) {
  if (n.kind != YNode::Kind::Mapping && n.kind != YNode::Kind::Null) {
    return type_error(path, n, fmt::format("struct {}", struct_name));
  }
  std::vector<bool> seen(fields.size(), false);
  std::vector<const YNode*> extra_keys;
  for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
    const YNode& key = *n.items[i];
    const YNode& value = *n.items[i + 1];
    if (key.kind == YNode::Kind::Sequence || key.kind == YNode::Kind::Mapping) {
      if (undeclared == Undeclared::Skip) return type_error(path, key, "field identifier");
      extra_keys.push_back(&key);
      continue;
    }
    size_t index = fields.size();
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].key == key.text) index = f;
    }
    if (index == fields.size()) {
      if (undeclared == Undeclared::Gather) extra_keys.push_back(&key);
      continue;
    }
    if (seen[index]) {
      return Err(located(path, fmt::format("duplicate field `{}`", key.text), key.mark));
    }
    seen[index] = true;
    QV_TRY(on_field(index, value, child_path(path, key.text)));
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f]) {
      return Err(located(path, fmt::format("missing field `{}`", fields[f].key), where(n)));
    }
  }
  std::unordered_set<std::string> extras;
  for (const YNode* key : extra_keys) {
    if (extras.insert(diagnostic(*key)).second) continue;
    const std::string shown =
        resolve(*key).kind == Resolved::Kind::String ? debug_quote(key->text) : diagnostic(*key);
    return Err(located(path, fmt::format("duplicate entry with key {}", shown), key->mark));
  }
  return {};
}

enum class WireFileType : uint8_t { Csv, Other };

struct WireFileFormat {
  bool has_header = false;
  std::string separator = ",";
  std::optional<std::string> comment_prefix;
  std::string decimal_separator = ".";
};

struct WireDataMapping {
  std::optional<ColumnRef> latitude;
  std::optional<ColumnRef> longitude;
  DataMapping rest;  // the other columns and the data values; lat/lon unused
};

struct WireRowFilter {
  std::string header;
  std::vector<YNodePtr> allowed_values;  // typed later: strings and numbers only
};

struct WireTemplate {
  std::string name;
  WireFileType file_type = WireFileType::Other;
  std::string match_regex;
  LayerKindHint layer_kind = LayerKindHint::Sensor;
  std::optional<std::string> primary_value;
  std::optional<SensorType> sensor_type;
  WireFileFormat file_format;
  WireDataMapping data_mapping;
  std::optional<SkipLinesTo> skip_lines_to;
  std::optional<WireRowFilter> row_filter;
};

Result<WireFileType, std::string> read_file_type(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Sequence || n.kind == YNode::Kind::Mapping) {
    return type_error(path, n, "variant identifier");
  }
  const std::string_view text = is_custom_tag(n) ? std::string_view(n.tag).substr(1) : n.text;
  return text == "CSV" ? WireFileType::Csv : WireFileType::Other;
}

Result<std::optional<ColumnRef>, std::string> read_column(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::optional<ColumnRef>();
  static constexpr FieldSpec kFields[] = {{"header", true}, {"format", false}};
  ColumnRef col;
  QV_TRY(read_record(n, path, "WireColumnRef", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       if (f == 0) {
                         QV_ASSIGN_OR_RETURN(col.header, read_text(v, p));
                       } else {
                         QV_ASSIGN_OR_RETURN(col.format, read_optional_text(v, p));
                       }
                       return {};
                     }));
  return std::optional<ColumnRef>(std::move(col));
}

Result<DataValue, std::string> read_data_value(const YNode& n, const std::string& path) {
  static constexpr FieldSpec kFields[] = {{"header", true}, {"semantic", false}, {"units", false}};
  DataValue dv;
  QV_TRY(read_record(n, path, "WireDataValue", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       switch (f) {
                         case 0: {
                           QV_ASSIGN_OR_RETURN(dv.header, read_text(v, p));
                           break;
                         }
                         case 1: {
                           QV_ASSIGN_OR_RETURN(dv.semantic, read_optional_text(v, p));
                           break;
                         }
                         default: {
                           QV_ASSIGN_OR_RETURN(dv.units, read_optional_text(v, p));
                           break;
                         }
                       }
                       return {};
                     }));
  return dv;
}

ReadResult read_data_mapping(const YNode& n, const std::string& path, WireDataMapping& out) {
  static constexpr FieldSpec kFields[] = {
      {"latitude", false},   {"longitude", false},      {"date", false},
      {"time", false},       {"altitude", false},       {"pitch", false},
      {"roll", false},       {"heading", false},        {"ground-speed", false},
      {"wind-speed", false}, {"wind-direction", false}, {"wind-height", false},
      {"data-values", false}};
  DataMapping& m = out.rest;
  std::optional<ColumnRef>* const columns[] = {&out.latitude, &out.longitude,    &m.date,
                                               &m.time,       &m.altitude,       &m.pitch,
                                               &m.roll,       &m.heading,        &m.ground_speed,
                                               &m.wind_speed, &m.wind_direction, &m.wind_height};
  return read_record(n, path, "WireDataMapping", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       if (f < std::size(columns)) {
                         QV_ASSIGN_OR_RETURN(*columns[f], read_column(v, p));
                         return {};
                       }
                       QV_ASSIGN_OR_RETURN(auto entries, read_list(v, p));
                       for (size_t i = 0; i < entries.size(); ++i) {
                         QV_ASSIGN_OR_RETURN(
                             DataValue dv,
                             read_data_value(*entries[i], fmt::format("{}[{}]", p, i)));
                         m.data_values.push_back(std::move(dv));
                       }
                       return {};
                     });
}

ReadResult read_file_format(const YNode& n, const std::string& path, WireFileFormat& out) {
  static constexpr FieldSpec kFields[] = {{"has-header", true},
                                          {"separator", false},
                                          {"comment-prefix", false},
                                          {"decimal-separator", false}};
  return read_record(n, path, "WireFileFormat", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       switch (f) {
                         case 0: {
                           QV_ASSIGN_OR_RETURN(out.has_header, read_bool(v, p));
                           break;
                         }
                         case 1: {
                           QV_ASSIGN_OR_RETURN(out.separator, read_text(v, p));
                           break;
                         }
                         case 2: {
                           QV_ASSIGN_OR_RETURN(out.comment_prefix, read_optional_text(v, p));
                           break;
                         }
                         default: {
                           QV_ASSIGN_OR_RETURN(out.decimal_separator, read_text(v, p));
                           break;
                         }
                       }
                       return {};
                     });
}

Result<std::optional<SkipLinesTo>, std::string> read_skip_lines_to(const YNode& n,
                                                                   const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::optional<SkipLinesTo>();
  static constexpr FieldSpec kFields[] = {{"match-regex", true}, {"skip-matched-line", false}};
  SkipLinesTo s;
  QV_TRY(read_record(n, path, "WireSkipLinesTo", kFields, Undeclared::Skip,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       if (f == 0) {
                         QV_ASSIGN_OR_RETURN(s.match_regex, read_text(v, p));
                       } else {
                         QV_ASSIGN_OR_RETURN(s.skip_matched_line, read_bool(v, p));
                       }
                       return {};
                     }));
  return std::optional<SkipLinesTo>(std::move(s));
}

Result<std::optional<WireRowFilter>, std::string> read_row_filter(const YNode& n,
                                                                  const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::optional<WireRowFilter>();
  static constexpr FieldSpec kFields[] = {{"header", true}, {"allowed-values", true}};
  WireRowFilter rf;
  QV_TRY(read_record(n, path, "WireRowFilter", kFields, Undeclared::Skip,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       if (f == 0) {
                         QV_ASSIGN_OR_RETURN(rf.header, read_text(v, p));
                       } else {
                         QV_ASSIGN_OR_RETURN(auto entries, read_list(v, p));
                         rf.allowed_values.assign(entries.begin(), entries.end());
                       }
                       return {};
                     }));
  return std::optional<WireRowFilter>(std::move(rf));
}

Result<WireTemplate, std::string> read_wire_template(std::string_view text) {
  QV_ASSIGN_OR_RETURN(const YNodePtr root, read_tree(text));
  static constexpr FieldSpec kFields[] = {{"name", true},           {"file-type", true},
                                          {"match-regex", true},    {"layer-kind", false},
                                          {"primary-value", false}, {"sensor-type", false},
                                          {"file-format", true},    {"data-mapping", true},
                                          {"skip-lines-to", false}, {"row-filter", false}};
  WireTemplate w;
  QV_TRY(read_record(*root, "", "WireTemplate", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       switch (f) {
                         case 0: {
                           QV_ASSIGN_OR_RETURN(w.name, read_text(v, p));
                           break;
                         }
                         case 1: {
                           QV_ASSIGN_OR_RETURN(w.file_type, read_file_type(v, p));
                           break;
                         }
                         case 2: {
                           QV_ASSIGN_OR_RETURN(w.match_regex, read_text(v, p));
                           break;
                         }
                         case 3: {
                           QV_ASSIGN_OR_RETURN(const size_t i, read_variant(v, p, kLayerKindTexts));
                           w.layer_kind = static_cast<LayerKindHint>(i);
                           break;
                         }
                         case 4: {
                           QV_ASSIGN_OR_RETURN(w.primary_value, read_optional_text(v, p));
                           break;
                         }
                         case 5: {
                           if (v.kind == YNode::Kind::Null) break;
                           QV_ASSIGN_OR_RETURN(const size_t i,
                                               read_variant(v, p, kSensorTypeTexts));
                           w.sensor_type = static_cast<SensorType>(i);
                           break;
                         }
                         case 6:
                           return read_file_format(v, p, w.file_format);
                         case 7:
                           return read_data_mapping(v, p, w.data_mapping);
                         case 8: {
                           QV_ASSIGN_OR_RETURN(w.skip_lines_to, read_skip_lines_to(v, p));
                           break;
                         }
                         default: {
                           QV_ASSIGN_OR_RETURN(w.row_filter, read_row_filter(v, p));
                           break;
                         }
                       }
                       return {};
                     }));
  return w;
}

// ---------------------------------------------------------------------------
// Validation.

Result<char32_t, FormatError> single_char(const std::string& name, std::string_view label,
                                          std::string_view text) {
  if (text.empty()) {
    return Err(FormatError::invalid_template(
        name, fmt::format("{} must be a single character (got empty string)", label)));
  }
  const auto c = decode_utf8(text);
  if (c && c->length == text.size()) return c->code_point;
  return Err(FormatError::invalid_template(
      name, fmt::format("{} must be a single character (got {})", label, debug_quote(text))));
}

}  // namespace

Result<std::unique_ptr<const re2::RE2>, std::string> compile_template_regex(
    std::string_view pattern) {
  RE2::Options options;  // UTF-8, case-sensitive, not multi-line, "." excludes "\n"
  options.set_log_errors(false);
  options.set_max_mem(kRegexSizeLimit);
  auto re =
      std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (re->ok()) return re;
  if (re->error_code() == re2::RE2::ErrorPatternTooLarge) {
    return Err(fmt::format("Compiled regex exceeds size limit of {} bytes.", kRegexSizeLimit));
  }
  return Err(re->error());
}

Result<std::unique_ptr<const re2::RE2>, FormatError> Template::compile_match(const Template& tmpl) {
  auto re = compile_template_regex(tmpl.match_regex);
  if (!re) return Err(FormatError::invalid_regex(tmpl.name, std::move(re).error()));
  return std::move(*re);
}

Result<Template, FormatError> Template::parse(std::string_view yaml, TemplateSource source) {
  auto read = read_wire_template(yaml);
  if (!read) {
    return Err(FormatError::invalid_template(found_template_name(yaml), std::move(read).error()));
  }
  WireTemplate& w = *read;
  const std::string& name = w.name;

  if (w.file_type != WireFileType::Csv) {
    return Err(FormatError::unsupported_file_type(name, "non-CSV"));
  }
  if (!w.data_mapping.latitude) {
    return Err(FormatError::missing_field(name, "data-mapping.latitude"));
  }
  if (!w.data_mapping.longitude) {
    return Err(FormatError::missing_field(name, "data-mapping.longitude"));
  }

  Template t;
  t.file_format.has_header = w.file_format.has_header;
  QV_ASSIGN_OR_RETURN(t.file_format.separator,
                      single_char(name, "file-format.separator", w.file_format.separator));
  QV_ASSIGN_OR_RETURN(
      t.file_format.decimal_separator,
      single_char(name, "file-format.decimal-separator", w.file_format.decimal_separator));
  t.file_format.comment_prefix = std::move(w.file_format.comment_prefix);

  t.data_mapping = std::move(w.data_mapping.rest);
  t.data_mapping.latitude = std::move(*w.data_mapping.latitude);
  t.data_mapping.longitude = std::move(*w.data_mapping.longitude);

  switch (w.layer_kind) {
    case LayerKindHint::Wind:
      if (!t.data_mapping.wind_speed || !t.data_mapping.wind_direction) {
        return Err(FormatError::invalid_template(
            name,
            "WIND layer template requires data-mapping.wind-speed and "
            "data-mapping.wind-direction"));
      }
      break;
    case LayerKindHint::Sensor:
      if (w.primary_value) {
        bool found = false;
        for (const DataValue& dv : t.data_mapping.data_values) {
          found = found || dv.header == *w.primary_value;
        }
        if (!found) {
          return Err(FormatError::invalid_template(
              name, fmt::format("primary-value '{}' does not match any data-values entry",
                                *w.primary_value)));
        }
      }
      break;
    case LayerKindHint::Boundaries:
      break;
  }
  if (w.layer_kind != LayerKindHint::Sensor && w.sensor_type) {
    return Err(
        FormatError::invalid_template(name, "sensor-type is only valid on SENSOR templates"));
  }

  if (w.row_filter) {
    RowFilter rf;
    rf.header = std::move(w.row_filter->header);
    for (const YNodePtr& entry : w.row_filter->allowed_values) {
      const Resolved r = resolve(*entry);
      if (r.kind == Resolved::Kind::String) {
        rf.allowed_values.push_back(entry->text);
      } else if (r.kind == Resolved::Kind::Integer || r.kind == Resolved::Kind::Float) {
        rf.allowed_values.push_back(r.number);
      } else {
        return Err(FormatError::invalid_template(
            name,
            fmt::format("row-filter.allowed-values entries must be strings or numbers (got {})",
                        diagnostic(*entry))));
      }
    }
    if (rf.allowed_values.empty()) {
      return Err(
          FormatError::invalid_template(name, "row-filter.allowed-values must not be empty"));
    }
    t.row_filter = std::move(rf);
  }

  t.name = std::move(w.name);
  t.source = source;
  t.layer_kind = w.layer_kind;
  t.sensor_type = w.sensor_type;
  t.primary_value = std::move(w.primary_value);
  t.match_regex = std::move(w.match_regex);
  t.skip_lines_to = std::move(w.skip_lines_to);

  QV_TRY(compile_match(t));
  return t;
}

std::string found_template_name(std::string_view text) {
  while (true) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim_start_white_space(text.substr(0, nl));
    if (line.substr(0, 5) == "name:") {
      std::string_view name = trim_white_space(line.substr(5));
      const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
      while (!name.empty() && is_quote(name.front())) name.remove_prefix(1);
      while (!name.empty() && is_quote(name.back())) name.remove_suffix(1);
      return std::string(name);
    }
    if (nl == std::string_view::npos) return "<unknown>";
    text.remove_prefix(nl + 1);
  }
}

}  // namespace qv::formats
