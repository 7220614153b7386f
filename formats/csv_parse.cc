// Header-row mapping of template columns.
#include "formats/csv_parse.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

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
