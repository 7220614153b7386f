// Reading delimited logs through a template: the header map resolves every
// column the template names to its position in the file's header row, once
// per file, so that rows are then addressed by index only; the row reader
// then streams the file's records into sensor or wind rows.
//
// Tuned for the ingest of a survey day (a million rows of some fifty
// columns): one record in memory at a time, no allocation per cell, the
// extras' key order and escaping worked out once per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"
#include "core/result.h"
#include "formats/delimited.h"
#include "formats/error.h"
#include "formats/template.h"
#include "formats/time_parse.h"

namespace qv::formats {

// The terrain-following altitude column, picked up whenever a file has it.
inline constexpr std::string_view kAltTtfHeader = "ALT:Altitude";

// Column indices count from 0 in the header row. A column the template maps
// always has its index here; an unmapped one is absent.
struct HeaderMap {
  size_t latitude = 0;
  size_t longitude = 0;
  std::optional<size_t> date;
  std::optional<size_t> time;
  std::optional<size_t> altitude;
  std::optional<size_t> alt_ttf;  // the "ALT:Altitude" column, mapped or not
  std::optional<size_t> pitch;
  std::optional<size_t> roll;
  std::optional<size_t> heading;
  std::optional<size_t> ground_speed;
  std::optional<size_t> wind_speed;
  std::optional<size_t> wind_direction;
  std::optional<size_t> wind_height;
  std::optional<size_t> primary;     // the template's primary_value column
  std::optional<size_t> row_filter;  // the template's row-filter column
  // Every column none of latitude..primary uses, in column order, with its
  // header text. The row-filter column is not excluded.
  std::vector<std::pair<size_t, std::string>> extras;

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

  // `header` is the header row as read: quotes removed, nothing trimmed.
  // Names compare byte for byte; of repeated names the last column wins.
  // Error: IngestSetup naming the first mapped column the file lacks.
  static Result<HeaderMap, FormatError> build(std::span<const std::string> header,
                                              const Template& tmpl);
};

// The reader of one delimited file through one template, made by
// parse_csv_file. Yields Sensor rows for sensor templates and Wind rows for
// wind templates, in file order.
// Records a reader dropped without an error, by reason, and every record
// it read below the header row, kept or not.
struct SkippedRows {
  uint64_t records = 0;
  uint64_t blank_position = 0;  // latitude or longitude cell empty
  uint64_t blank_wind = 0;      // wind-speed or wind-direction cell empty
  uint64_t no_value = 0;        // primary value empty, not a number or not finite
};

class CsvRowReader {
 public:
  CsvRowReader(CsvRowReader&&) noexcept;
  CsvRowReader& operator=(CsvRowReader&&) noexcept;
  ~CsvRowReader();

  // The next row; std::nullopt at the end of the file. After the end or an
  // error every later call returns the end. Records dropped by
  // skip-lines-to or the row filter are passed over; those dropped for an
  // empty required cell or primary value are counted in skipped(). Errors
  // are IngestRow naming the file and `line`; besides unreadable cells, a
  // latitude or longitude that is not finite or off the globe ("latitude
  // out of range: 95 (must be a finite number from -90 to 90)") and a wind
  // speed or direction that is not finite ("wind-speed not a finite number:
  // inf") are errors.
  Result<std::optional<SinkRow>, FormatError> next_row();

  // Records dropped so far for an empty required cell or, with a primary
  // value, for a value that is empty or not a finite number.
  const SkippedRows& skipped() const { return skipped_; }

  // The record number of the last record read, the header row being 1.
  // Equals the physical line while no line is empty and no quoted field
  // spans lines.
  uint64_t line() const { return line_; }
  const HeaderMap& header_map() const { return header_map_; }
  // Bytes of the file read so far and the file's size (0 when unknown),
  // for progress.
  uint64_t offset() const { return records_.offset(); }
  uint64_t file_bytes() const { return records_.file_bytes(); }
  const Template& tmpl() const { return template_; }

 private:
  friend Result<CsvRowReader, FormatError> parse_csv_file(const std::filesystem::path& path,
                                                          const Template& tmpl);
  struct DateTime {
    size_t date_column = 0;
    TimeFormat date_format;
    bool date_is_datetime = false;
    std::optional<size_t> time_column;
    std::optional<TimeFormat> time_format;
  };
  // One JSON key of the extras object with the columns that carry it:
  // extra_columns_[first, last), in column order; the last non-empty one
  // gives the value.
  struct ExtraKey {
    std::string prefix;  // ,"escaped name": (the comma dropped for the first)
    size_t first = 0;
    size_t last = 0;
  };

  CsvRowReader(DelimitedReader records, HeaderMap header_map, Template tmpl, std::string path);

  FormatError row_error(std::string message);
  Result<std::optional<int64_t>, FormatError> row_time();
  std::optional<std::string> extras_json();

  DelimitedReader records_;
  HeaderMap header_map_;
  Template template_;
  std::string path_;  // display text of the path, invalid UTF-8 replaced
  std::optional<DateTime> date_time_;
  std::unique_ptr<const re2::RE2> skip_expression_;
  bool skip_matched_line_ = true;
  uint64_t line_ = 1;
  SkippedRows skipped_;
  bool skip_done_ = false;
  bool finished_ = false;
  std::vector<ExtraKey> extra_keys_;  // ascending byte order of the names
  std::vector<size_t> extra_columns_;
  size_t extras_fixed_bytes_ = 0;  // all key prefixes together
  std::vector<char> extras_buf_;   // reused for each row's extras text
  std::string scratch_;            // reused for joined records
};

// Opens the file and prepares reading it through the template: header row
// read and mapped, skip-lines-to compiled, date and time formats converted.
// Errors: Io (the file cannot be opened), IngestSetup (a separator that is
// not one ASCII character, a template without header row, an unreadable
// header row, a mapped column the file lacks), IngestRow naming the file
// and line 1 for a file without any record ("the file is empty") and the
// line of a quote the header row leaves open, InvalidRegex (skip-lines-to).
Result<CsvRowReader, FormatError> parse_csv_file(const std::filesystem::path& path,
                                                 const Template& tmpl);

// Appends a cell as a value of the extras object: a cell that reads as a
// finite number (the whole cell, no spaces) as a JSON number in its
// shortest round-trip form (positional with at least one fraction digit for
// 1e-5 <= |v| < 1e16: 12.0, 0.5; exponent form otherwise: 1e16, 1.5e-7),
// anything else as a JSON string with the quotation mark, reverse solidus
// and control characters escaped.
void append_extra_value(std::string& out, std::string_view cell);

}  // namespace qv::formats
