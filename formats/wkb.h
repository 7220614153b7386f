// Little-endian OGC WKB for every stored shape: Polygon (3) for drawn
// shapes, LineString (2) for flux-plane chords, MultiPolygon (6) only from
// the KML import. Coordinates are copied bit for bit; nothing is validated.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/geometry.h"
#include "core/model.h"
#include "core/result.h"
#include "formats/error.h"

namespace qv::formats {

// The Polygon blob of the rings in the given order. Never fails; an empty
// list gives the 9-byte polygon without rings.
WkbBytes polygon_rings_to_wkb(const PolygonRings& rings);

// A MultiPolygon blob of the polygons in order (written by the KML import
// for a placemark with several polygons).
WkbBytes polygons_to_multipolygon_wkb(const std::vector<PolygonRings>& polygons);

// The LineString blob of the points; two points give 41 bytes.
WkbBytes linestring_to_wkb(const LineString& points);

// Decodes a Polygon or MultiPolygon blob. Fails with Io "failed to fill
// whole buffer" when a field runs past the end, Kml "only little-endian WKB
// is supported" for a byte-order byte other than 1, and Kml "unsupported
// WKB type N" for any other type. Never allocates for more elements than
// the remaining bytes can hold. Trailing bytes are ignored.
Result<std::vector<PolygonRings>, FormatError> wkb_to_polygons(std::span<const uint8_t> blob);

}  // namespace qv::formats
