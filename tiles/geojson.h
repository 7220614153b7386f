// GeoJSON feature collections of point and wind layers for the map, as
// compact text written straight from the rows (never built as a JSON tree:
// a layer can hold millions of points). A number that is not finite is
// written as null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"
#include "core/repo.h"

namespace qv::tiles {

// The collection without features.
inline constexpr std::string_view kEmptyFeatureCollection =
    R"({"type":"FeatureCollection","features":[]})";

// One Point feature per row, in row order: coordinates [lon, lat] and the
// properties "lat", "lon" and "value", the value being the row's entry in
// the chosen column widened to 64 bits. Features carry no id.
std::string sensor_points_geojson(const SensorColumns& columns, SensorColumn attr);

// One Point feature per sample, in order, with the properties "speed_ms",
// "direction_deg", "height_m", "ts_ms" (null when absent) and "rose": the
// sample's wind rose as a string holding its compact JSON, or null.
std::string wind_geojson(const std::vector<WindSample>& samples);

}  // namespace qv::tiles
