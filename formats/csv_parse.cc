// Header-row mapping of template columns and the template-driven row reader.
#include "formats/csv_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/numfmt.h"
#include "formats/format_time.h"
#include "formats/utf8.h"

namespace qv::formats {

Result<HeaderMap, FormatError> HeaderMap::build(std::span<const std::string> header,
                                                const Template& tmpl) {
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(header.size());
  for (size_t i = 0; i < header.size(); ++i) index[header[i]] = i;  // last one wins

  const auto find = [&](std::string_view name) -> std::optional<size_t> {
    const auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
  };
  const auto column_missing = [&](std::string_view name) {
    return FormatError::ingest_setup(
        fmt::format("header '{}' not found in CSV (template '{}')", name, tmpl.name));
  };
  const auto resolve = [&](const std::optional<ColumnRef>& col,
                           std::optional<size_t>& out) -> Result<void, FormatError> {
    if (!col) return {};
    out = find(col->header);
    if (!out) return Err(column_missing(col->header));
    return {};
  };

  const DataMapping& m = tmpl.data_mapping;
  HeaderMap map;
  const auto lat = find(m.latitude.header);
  if (!lat) return Err(column_missing(m.latitude.header));
  map.latitude = *lat;
  const auto lon = find(m.longitude.header);
  if (!lon) return Err(column_missing(m.longitude.header));
  map.longitude = *lon;
  QV_TRY(resolve(m.date, map.date));
  QV_TRY(resolve(m.time, map.time));
  QV_TRY(resolve(m.altitude, map.altitude));
  map.alt_ttf = find(kAltTtfHeader);
  QV_TRY(resolve(m.pitch, map.pitch));
  QV_TRY(resolve(m.roll, map.roll));
  QV_TRY(resolve(m.heading, map.heading));
  QV_TRY(resolve(m.ground_speed, map.ground_speed));
  QV_TRY(resolve(m.wind_speed, map.wind_speed));
  QV_TRY(resolve(m.wind_direction, map.wind_direction));
  QV_TRY(resolve(m.wind_height, map.wind_height));
  if (tmpl.primary_value) {
    map.primary = find(*tmpl.primary_value);
    if (!map.primary) {
      return Err(FormatError::ingest_setup(fmt::format(
          "primary-value '{}' not found in CSV (template '{}')", *tmpl.primary_value, tmpl.name)));
    }
  }
  if (tmpl.row_filter) {
    map.row_filter = find(tmpl.row_filter->header);
    if (!map.row_filter) {
      return Err(FormatError::ingest_setup(
          fmt::format("row-filter header '{}' not found in CSV (template '{}')",
                      tmpl.row_filter->header, tmpl.name)));
    }
  }

  std::unordered_set<size_t> used = {map.latitude, map.longitude};
  for (const auto& idx :
       {map.date, map.time, map.altitude, map.alt_ttf, map.pitch, map.roll, map.heading,
        map.ground_speed, map.wind_speed, map.wind_direction, map.wind_height, map.primary}) {
    if (idx) used.insert(*idx);
  }
  for (size_t i = 0; i < header.size(); ++i) {
    if (!used.contains(i)) map.extras.emplace_back(i, header[i]);
  }
  return map;
}

}  // namespace qv::formats

// ---- the row reader ----

namespace qv::formats {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Writers of the extras object's text into a buffer the caller sized (see
// value_bound); each returns the new end.

// Lays out significant digits d1 d2 ... dn of a value 0.d1d2...dn x 10^point
// (d1 not zero) in the JSON number form of the extras: at most 1 + 17 + 16
// + 2 bytes.
char* write_digits_json(char* p, bool negative, std::string_view digits, int point) {
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  if (negative) *p++ = '-';
  const int n = static_cast<int>(digits.size());
  if (point >= -4 && point <= 16) {  // 1e-5 <= |v| < 1e16
    if (point <= 0) {
      put("0.");
      for (int i = point; i < 0; ++i) *p++ = '0';
      put(digits);
    } else if (point >= n) {
      put(digits);
      for (int i = n; i < point; ++i) *p++ = '0';
      put(".0");
    } else {
      put(digits.substr(0, static_cast<size_t>(point)));
      *p++ = '.';
      put(digits.substr(static_cast<size_t>(point)));
    }
    return p;
  }
  *p++ = digits[0];
  if (n > 1) {
    *p++ = '.';
    put(digits.substr(1));
  }
  *p++ = 'e';
  return std::to_chars(p, p + 8, point - 1).ptr;  // an exponent of a double fits
}

// A finite double in its shortest round-trip form.
char* write_json_number(char* p, double v) {
  if (v == 0) {
    const std::string_view zero = std::signbit(v) ? "-0.0" : "0.0";
    std::memcpy(p, zero.data(), zero.size());
    return p + zero.size();
  }
  // Shortest round-trip digits, in the form d.ddde[+-]xx.
  char buf[40];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  (void)ec;  // 40 bytes hold every double
  const std::string_view s(buf, static_cast<size_t>(end - buf));
  const size_t e = s.find('e');
  char digits[20];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits[n++] = s[i];
  }
  int exp = 0;
  const char* x = s.data() + e + 1;
  if (*x == '+') ++x;
  std::from_chars(x, s.data() + s.size(), exp);
  return write_digits_json(p, std::signbit(v), std::string_view(digits, n), exp + 1);
}

// A JSON string: quotation mark, reverse solidus and control characters
// escaped, everything else as it is; at most 2 + 6 bytes per byte.
char* write_json_string(char* p, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = ch;
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
  }
  *p++ = '"';
  return p;
}

// Room one cell's value may take.
size_t value_bound(size_t cell_bytes) {
  return 6 * cell_bytes + 40;
}

// Whether a cell already is its own JSON number form, but for a missing
// ".0": an optional "-", an integer part without superfluous leading
// zeros, an optional fraction without trailing zeros (unless it is just
// "0"), at most 15 digits, magnitude within the positional range. Sets
// `integral` when the cell has no fraction.
bool is_canonical_decimal(std::string_view cell, bool& integral) {
  size_t i = cell.starts_with('-') ? 1 : 0;
  const size_t int_begin = i;
  while (i < cell.size() && is_digit(cell[i])) ++i;
  const size_t int_len = i - int_begin;
  if (int_len == 0 || int_len > 15) return false;
  const bool zero_int = cell[int_begin] == '0';
  if (zero_int && int_len > 1) return false;
  if (i == cell.size()) {
    integral = true;
    return true;
  }
  if (cell[i] != '.') return false;
  const size_t frac_begin = ++i;
  while (i < cell.size() && is_digit(cell[i])) ++i;
  const size_t frac_len = i - frac_begin;
  if (i != cell.size() || frac_len == 0) return false;
  if (frac_len == 1 && cell[frac_begin] == '0') {
    integral = false;
    return true;  // "12.0", "0.0"
  }
  if (cell.back() == '0') return false;
  if (zero_int) {
    size_t zeros = 0;
    while (cell[frac_begin + zeros] == '0') ++zeros;
    if (zeros > 4 || frac_len - zeros > 15) return false;  // below 1e-5, or too many digits
  } else if (int_len + frac_len > 15) {
    return false;
  }
  integral = false;
  return true;
}

// One extras value: a cell that reads as a finite number (the whole cell)
// as a JSON number, anything else as a JSON string. At most
// value_bound(cell.size()) bytes.
char* write_extra_value(char* p, std::string_view cell) {
  // Most cells are written in the shortest form already: copy them.
  bool integral = false;
  if (is_canonical_decimal(cell, integral)) {
    std::memcpy(p, cell.data(), cell.size());
    p += cell.size();
    if (integral) {
      *p++ = '.';
      *p++ = '0';
    }
    return p;
  }
  // Plain decimals (no exponent) of at most 15 significant digits: such a
  // decimal is the only one of that length that reads as its double, so
  // its own digits are the shortest round-trip form and the double need not
  // be built. Anything else takes the general road.
  if (!cell.empty() && cell.size() <= 40) {
    size_t i = 0;
    bool negative = false;
    if (cell[0] == '+' || cell[0] == '-') {
      negative = cell[0] == '-';
      i = 1;
    }
    char digits[40];
    size_t n = 0;
    int point = 0;
    bool dot = false, any_digit = false, leading = true, plain = true;
    for (; i < cell.size(); ++i) {
      const char c = cell[i];
      if (is_digit(c)) {
        any_digit = true;
        if (leading && c == '0') {
          if (dot) --point;
          continue;
        }
        leading = false;
        digits[n++] = c;
        if (!dot) ++point;
      } else if (c == '.' && !dot) {
        dot = true;
      } else {
        plain = false;
        break;
      }
    }
    if (plain && any_digit) {
      while (n > 0 && digits[n - 1] == '0') --n;
      if (n == 0) return write_json_number(p, negative ? -0.0 : 0.0);
      if (n <= 15) return write_digits_json(p, negative, std::string_view(digits, n), point);
    }
  }
  const std::optional<double> v = parse_double(cell);
  if (v && std::isfinite(*v)) return write_json_number(p, *v);
  return write_json_string(p, cell);
}

}  // namespace

void append_extra_value(std::string& out, std::string_view cell) {
  const size_t old = out.size();
  out.resize(old + value_bound(cell.size()));
  char* const end = write_extra_value(out.data() + old, cell);
  out.resize(static_cast<size_t>(end - out.data()));
}

CsvRowReader::CsvRowReader(DelimitedReader records, HeaderMap header_map, Template tmpl,
                           std::string path)
    : records_(std::move(records)),
      header_map_(std::move(header_map)),
      template_(std::move(tmpl)),
      path_(std::move(path)) {}

CsvRowReader::CsvRowReader(CsvRowReader&&) noexcept = default;
CsvRowReader& CsvRowReader::operator=(CsvRowReader&&) noexcept = default;
CsvRowReader::~CsvRowReader() = default;

Result<CsvRowReader, FormatError> parse_csv_file(const std::filesystem::path& path,
                                                 const Template& tmpl) {
  // A separator beyond ASCII would have to be cut to one byte and would
  // then split UTF-8 text inside characters: such a template is refused.
  const char32_t sep = tmpl.file_format.separator;
  const bool ascii_sep = sep <= 0x7F;
  auto records = DelimitedReader::open(path, ascii_sep ? static_cast<char>(sep) : ',');
  if (!records) return Err(FormatError::io(std::move(records).error()));
  if (!ascii_sep) {
    std::string text;
    append_utf8(text, sep);
    return Err(FormatError::ingest_setup(fmt::format(
        "separator '{}' is not an ASCII character; only one-byte separators are supported", text)));
  }
  if (!tmpl.file_format.has_header) {
    return Err(FormatError::ingest_setup("templates without a header row are not supported in v1"));
  }
  auto got = records->next();
  if (!got) return Err(header_read_error(*records, path, got.error()));
  std::string display = lossy_utf8(path.native());
  // Without this, the first mapped column would be reported missing, as if
  // the file had another layout.
  if (!*got) return Err(FormatError::ingest_row(std::move(display), 1, "the file is empty"));
  QV_ASSIGN_OR_RETURN(HeaderMap map, HeaderMap::build(records->fields(), tmpl));

  CsvRowReader reader(std::move(*records), std::move(map), tmpl, std::move(display));
  if (tmpl.skip_lines_to) {
    auto re = compile_template_regex(tmpl.skip_lines_to->match_regex);
    if (!re) return Err(FormatError::invalid_regex(tmpl.name, std::move(re).error()));
    reader.skip_expression_ = std::move(*re);
    reader.skip_matched_line_ = tmpl.skip_lines_to->skip_matched_line;
  }
  const DataMapping& m = tmpl.data_mapping;
  if (m.date && reader.header_map_.date) {
    const std::string date_format = m.date->format ? java_to_strftime(*m.date->format) : "%Y-%m-%d";
    const bool is_datetime = date_format.find("%H") != std::string::npos ||
                             date_format.find("%M") != std::string::npos ||
                             date_format.find("%S") != std::string::npos;
    CsvRowReader::DateTime dt{*reader.header_map_.date, TimeFormat(date_format), is_datetime,
                              std::nullopt, std::nullopt};
    if (m.time && reader.header_map_.time) {
      dt.time_column = *reader.header_map_.time;
      dt.time_format = TimeFormat(m.time->format ? java_to_strftime(*m.time->format) : "%H:%M:%S");
    }
    reader.date_time_ = std::move(dt);
  }

  // The extras object's keys in ascending byte order, each with its
  // columns in column order, escaped once here rather than per row.
  std::vector<std::pair<std::string_view, size_t>> names;
  names.reserve(reader.header_map_.extras.size());
  for (const auto& [column, name] : reader.header_map_.extras) names.emplace_back(name, column);
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < names.size(); ++i) {
    if (i == 0 || names[i].first != names[i - 1].first) {
      CsvRowReader::ExtraKey key;
      std::string quoted(value_bound(names[i].first.size()), '\0');
      quoted.resize(
          static_cast<size_t>(write_json_string(quoted.data(), names[i].first) - quoted.data()));
      key.prefix = "," + quoted + ":";
      reader.extras_fixed_bytes_ += key.prefix.size();
      key.first = reader.extra_columns_.size();
      reader.extra_keys_.push_back(std::move(key));
    }
    reader.extra_columns_.push_back(names[i].second);
    reader.extra_keys_.back().last = reader.extra_columns_.size();
  }
  return reader;
}

FormatError CsvRowReader::row_error(std::string message) {
  finished_ = true;
  return FormatError::ingest_row(path_, line_, std::move(message));
}

Result<std::optional<int64_t>, FormatError> CsvRowReader::row_time() {
  if (!date_time_) return std::optional<int64_t>();
  const DateTime& dt = *date_time_;
  const std::string_view date = trim_white_space(records_.field(dt.date_column));
  if (date.empty()) return std::optional<int64_t>();
  if (dt.date_is_datetime) {
    auto ts = dt.date_format.parse_datetime(date);
    if (!ts) {
      return Err(row_error(
          fmt::format("parse datetime '{}': {}", date, time_parse_error_text(ts.error()))));
    }
    return std::optional<int64_t>(*ts);
  }
  auto days = dt.date_format.parse_date(date);
  if (!days) {
    return Err(
        row_error(fmt::format("parse date '{}': {}", date, time_parse_error_text(days.error()))));
  }
  int64_t ms_of_day = 0;
  if (dt.time_column) {
    const std::string_view time = trim_white_space(records_.field(*dt.time_column));
    if (!time.empty()) {
      auto t = dt.time_format->parse_time(time);
      if (!t) {
        return Err(
            row_error(fmt::format("parse time '{}': {}", time, time_parse_error_text(t.error()))));
      }
      ms_of_day = *t;
    }
  }
  return std::optional<int64_t>(*days * 86400000 + ms_of_day);
}

std::optional<std::string> CsvRowReader::extras_json() {
  // Written through a raw pointer into a buffer sized for the worst case
  // of this record, so no write needs a capacity check.
  const size_t bound =
      2 + extras_fixed_bytes_ + value_bound(records_.bytes()) + 40 * extra_keys_.size();
  if (extras_buf_.size() < bound) extras_buf_.resize(bound);
  char* const begin = extras_buf_.data();
  char* p = begin;
  *p++ = '{';
  for (const ExtraKey& key : extra_keys_) {
    std::string_view cell;
    for (size_t i = key.last; i > key.first && cell.empty(); --i) {
      cell = records_.field(extra_columns_[i - 1]);
    }
    if (cell.empty()) continue;
    // The first entry goes without the comma.
    const size_t skip = p == begin + 1 ? 1 : 0;
    std::memcpy(p, key.prefix.data() + skip, key.prefix.size() - skip);
    p += key.prefix.size() - skip;
    p = write_extra_value(p, cell);
  }
  if (p == begin + 1) return std::nullopt;
  *p++ = '}';
  return std::string(begin, static_cast<size_t>(p - begin));
}

Result<std::optional<SinkRow>, FormatError> CsvRowReader::next_row() {
  using Row = std::optional<SinkRow>;
  // A required number: Ok with its value, Empty (the record is dropped) or
  // Bad (the cell is kept for the message).
  enum class Req : uint8_t { Ok, Empty, Bad };
  std::string_view cell;  // the last required cell, trimmed
  const auto required = [&](std::optional<size_t> column, double& out) -> Req {
    cell = trim_white_space(records_.field(column.value_or(SIZE_MAX)));
    if (cell.empty()) return Req::Empty;
    const std::optional<double> v = parse_double(cell);
    if (!v) return Req::Bad;
    out = *v;
    return Req::Ok;
  };
  const auto not_a_number = [&](std::string_view name) {
    return row_error(fmt::format("{} not a number: {} (invalid float literal)", name, cell));
  };
  const auto optional = [&](std::optional<size_t> column) -> std::optional<double> {
    if (!column) return std::nullopt;
    const std::string_view c = trim_white_space(records_.field(*column));
    if (c.empty()) return std::nullopt;
    return parse_double(c);
  };
  // Latitude and longitude: false when a cell is empty (the record is
  // dropped). A position that is not finite or not on the globe is refused
  // here, where the file and line are known: stored, it would be a NULL the
  // database refuses or a point no map can place.
  const auto position = [&](double& lat, double& lon) -> Result<bool, FormatError> {
    const auto one = [&](std::optional<size_t> column, std::string_view name, double limit,
                         double& out) -> Result<bool, FormatError> {
      const Req r = required(column, out);
      if (r == Req::Bad) return Err(not_a_number(name));
      if (r == Req::Empty) return false;
      if (!(std::fabs(out) <= limit)) {
        return Err(
            row_error(fmt::format("{} out of range: {} (must be a finite number from {} to {})",
                                  name, cell, -limit, limit)));
      }
      return true;
    };
    QV_ASSIGN_OR_RETURN(const bool has_lat, one(header_map_.latitude, "latitude", 90, lat));
    if (!has_lat) return false;
    return one(header_map_.longitude, "longitude", 180, lon);
  };
  // A wind speed or direction that is not finite has no direction to draw
  // and poisons every mean it enters.
  const auto wind_value = [&](std::optional<size_t> column, std::string_view name,
                              double& out) -> Result<bool, FormatError> {
    const Req r = required(column, out);
    if (r == Req::Bad) return Err(not_a_number(name));
    if (r == Req::Empty) return false;
    if (!std::isfinite(out)) {
      return Err(row_error(fmt::format("{} not a finite number: {}", name, cell)));
    }
    return true;
  };

  while (!finished_) {
    ++line_;
    auto got = records_.next();
    if (!got) {
      // A quote left open is named at the line it opened on, which the
      // record count no longer tells once the quote has run across lines.
      if (const auto opened = records_.unclosed_quote_line()) line_ = *opened;
      return Err(row_error(fmt::format("csv read: {}", got.error())));
    }
    if (!*got) {
      finished_ = true;
      break;
    }
    ++skipped_.records;

    if (!skip_done_) {
      if (skip_expression_) {
        scratch_.clear();
        for (size_t i = 0; i < records_.size(); ++i) {
          if (i > 0) scratch_.push_back(',');
          scratch_.append(records_.field(i));
        }
        if (!RE2::PartialMatch(scratch_, *skip_expression_)) continue;
        skip_expression_.reset();  // never needed again
        skip_done_ = true;
        if (skip_matched_line_) continue;
      }
      skip_done_ = true;
    }

    if (template_.row_filter) {
      const std::string_view cell = trim_white_space(records_.field(*header_map_.row_filter));
      const auto& allowed = template_.row_filter->allowed_values;
      if (std::find(allowed.begin(), allowed.end(), cell) == allowed.end()) continue;
    }

    switch (template_.layer_kind) {
      case LayerKindHint::Boundaries:
        return Err(row_error("BOUNDARIES templates are not supported (use KML/KMZ ingest)"));

      case LayerKindHint::Sensor: {
        SensorPoint p;
        QV_ASSIGN_OR_RETURN(const bool placed, position(p.lat, p.lon));
        if (!placed) {
          ++skipped_.blank_position;
          continue;
        }
        p.altitude = optional(header_map_.altitude);
        p.alt_ttf = optional(header_map_.alt_ttf);
        p.pitch = optional(header_map_.pitch);
        p.roll = optional(header_map_.roll);
        p.heading = optional(header_map_.heading);
        p.ground_speed = optional(header_map_.ground_speed);
        if (header_map_.primary) {
          const std::optional<double> v = optional(header_map_.primary);
          if (!v || !std::isfinite(*v)) {
            ++skipped_.no_value;
            continue;
          }
          p.value = v;
        }
        QV_ASSIGN_OR_RETURN(p.ts_ms, row_time());
        p.extras_json = extras_json();
        return Row(SinkRow(std::in_place_type<SensorPoint>, std::move(p)));
      }

      case LayerKindHint::Wind: {
        WindSample w;
        QV_ASSIGN_OR_RETURN(const bool placed, position(w.lat, w.lon));
        if (!placed) {
          ++skipped_.blank_position;
          continue;
        }
        if (!header_map_.wind_speed) {
          return Err(row_error("WIND template has no wind-speed column mapping"));
        }
        if (!header_map_.wind_direction) {
          return Err(row_error("WIND template has no wind-direction column mapping"));
        }
        QV_ASSIGN_OR_RETURN(bool measured,
                            wind_value(header_map_.wind_speed, "wind-speed", w.speed_ms));
        if (measured) {
          QV_ASSIGN_OR_RETURN(
              measured, wind_value(header_map_.wind_direction, "wind-direction", w.direction_deg));
        }
        if (!measured) {
          ++skipped_.blank_wind;
          continue;
        }
        w.height_m = optional(header_map_.wind_height);
        QV_ASSIGN_OR_RETURN(w.ts_ms, row_time());
        return Row(SinkRow(std::in_place_type<WindSample>, std::move(w)));
      }
    }
  }
  return Row();
}

}  // namespace qv::formats
