// KML geometry of exported shapes: the shape record, its KML geometry model
// and the rendering of that geometry into a pugixml element tree. The export
// composes the document (declaration, kml root, Document, Placemarks).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pugixml.hpp>

#include "core/geometry.h"
#include "formats/error.h"

namespace qv::formats {

// One shape to export: polygons of rings (first ring outer, further rings
// holes), x = longitude, y = latitude in WGS84 degrees.
struct PolygonFeature {
  std::vector<PolygonRings> polygons;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

enum class KmlAltitudeMode { ClampToGround, RelativeToGround, Absolute };

struct KmlCoord {
  double x = 0;
  double y = 0;
  std::optional<double> z;
  friend bool operator==(const KmlCoord&, const KmlCoord&) = default;
};

struct KmlLinearRing {
  std::vector<KmlCoord> coords;
  bool extrude = false;
  bool tessellate = false;
  KmlAltitudeMode altitude_mode = KmlAltitudeMode::ClampToGround;
  friend bool operator==(const KmlLinearRing&, const KmlLinearRing&) = default;
};

struct KmlPolygon {
  KmlLinearRing outer;
  std::vector<KmlLinearRing> inner;
  bool extrude = false;
  bool tessellate = false;
  KmlAltitudeMode altitude_mode = KmlAltitudeMode::ClampToGround;
  friend bool operator==(const KmlPolygon&, const KmlPolygon&) = default;
};

struct KmlGeometry;

struct KmlMultiGeometry {
  std::vector<KmlGeometry> geometries;
  friend bool operator==(const KmlMultiGeometry&, const KmlMultiGeometry&);
};

struct KmlGeometry {
  std::variant<KmlPolygon, KmlMultiGeometry> value;
  friend bool operator==(const KmlGeometry&, const KmlGeometry&) = default;
};

// One polygon gives its Polygon; any other count (none included) gives a
// MultiGeometry of one Polygon per polygon, in order. Rings are taken
// exactly as given: nothing closed, reordered or checked. Never fails.
KmlGeometry polygons_geom(const std::vector<PolygonRings>& polygons);

// Appends the geometry as a KML 2.2 element ("Polygon" or "MultiGeometry")
// to parent. Coordinates are written "x,y[,z]" in the shortest decimal form
// that reads back as the same double, tuples separated by a space;
// extrude, tessellate and altitudeMode only when they differ from KML's
// defaults. Tuples are separated by tuple_separator (the layer export
// writes one tuple per line).
void append_geometry(pugi::xml_node parent, const KmlGeometry& geometry,
                     char tuple_separator = ' ');

// A failure of the KML writer (its display text) as the formats error the
// export returns: Kml, shown as "kml parse error: {}".
FormatError kml_err(std::string_view writer_message);

}  // namespace qv::formats
