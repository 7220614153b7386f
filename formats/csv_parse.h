// Reading delimited logs through a template: the header map resolves every
// column the template names to its position in the file's header row, once
// per file, so that rows are then addressed by index only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "formats/error.h"
#include "formats/template.h"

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

}  // namespace qv::formats
