// GeoJSON feature collections of the map's layers (wind, sensor points,
// plume and boundary shapes, flux-plane chords), as compact text written
// straight from the rows: a layer can hold millions of points, so no tree
// of JSON values is ever built. Every object's keys are in ascending byte
// order ({"features":…,"type":"FeatureCollection"}); a 64-bit float is
// written in its shortest round-trip form, a non-finite one as null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model.h"
#include "core/repo.h"
#include "core/result.h"
#include "tiles/mvt_encode.h"

namespace qv::tiles {

// The collection without features.
inline constexpr std::string_view kEmptyFeatureCollection =
    R"({"features":[],"type":"FeatureCollection"})";

// One Point feature per row, in row order, with the properties "lat",
// "lon" and "value", the value being the row's entry in the chosen column
// widened to 64 bits (null when missing). Features carry no id.
std::string sensor_points_geojson(const SensorColumns& columns, SensorColumn attr);

// One Point feature per sample, in order, with the properties
// "direction_deg", "height_m", "rose" (the sample's wind rose as a string
// holding its compact JSON, or null), "speed_ms" and "ts_ms".
std::string wind_geojson(const std::vector<WindSample>& samples);

// One Polygon or MultiPolygon feature per (row index, shape), "id" the row
// index, with "flowRate", "flowRateMax", "flowRateMean", "flowRateMin",
// "flowRateSpreadPct" (null until computed), "idx" and "name". An
// undecodable blob fails the whole call: InvalidGeometry "feature {row}:
// {decoder text}".
TilesResult<std::string> plumes_geojson(
    const std::vector<std::pair<uint32_t, PlumeFeature>>& shapes);
// The same for boundaries, with the single property "name".
TilesResult<std::string> boundaries_geojson(
    const std::vector<std::pair<uint32_t, BoundaryFeature>>& shapes);
// One LineString feature per chord, with "plumeIdx", "value" (the chord's
// flow rate, kg/h) and "withSignal". A chord that is not a readable
// LineString fails the whole call: InvalidGeometry "plane {position}: {}".
TilesResult<std::string> flux_planes_geojson(const std::vector<PlumePlaneRecord>& planes);

// Polygons of a little-endian WKB Polygon (one) or MultiPolygon (each
// member), each a list of rings of (x = lon, y = lat). Fails with
// "truncated WKB", "only little-endian WKB is supported" or "unsupported
// WKB type". Never reserves more than the remaining bytes can hold;
// trailing bytes are ignored; nothing is validated or closed.
using WkbRing = std::vector<std::pair<double, double>>;
using WkbPolygon = std::vector<WkbRing>;
Result<std::vector<WkbPolygon>, std::string> decode_wkb_polygons(std::span<const uint8_t> blob);

}  // namespace qv::tiles
