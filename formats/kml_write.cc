// KML geometry model for exports and its rendering with pugixml.
#include "formats/kml_write.h"

#include "core/numfmt.h"

namespace qv::formats {

bool operator==(const KmlMultiGeometry& a, const KmlMultiGeometry& b) {
  return a.geometries == b.geometries;
}

namespace {

KmlLinearRing linear_ring(const Ring& ring) {
  KmlLinearRing out;
  out.coords.reserve(ring.size());
  for (const XY& p : ring) out.coords.push_back({p.x, p.y, std::nullopt});
  return out;
}

KmlPolygon polygon(const PolygonRings& rings) {
  KmlPolygon out;
  if (!rings.empty()) out.outer = linear_ring(rings.front());
  for (size_t i = 1; i < rings.size(); ++i) out.inner.push_back(linear_ring(rings[i]));
  return out;
}

const char* altitude_mode_text(KmlAltitudeMode m) {
  switch (m) {
    case KmlAltitudeMode::ClampToGround:
      return "clampToGround";
    case KmlAltitudeMode::RelativeToGround:
      return "relativeToGround";
    case KmlAltitudeMode::Absolute:
      return "absolute";
  }
  return "clampToGround";
}

void append_flags(pugi::xml_node node, bool extrude, bool tessellate, KmlAltitudeMode mode) {
  if (extrude) node.append_child("extrude").text().set("1");
  if (tessellate) node.append_child("tessellate").text().set("1");
  if (mode != KmlAltitudeMode::ClampToGround) {
    node.append_child("altitudeMode").text().set(altitude_mode_text(mode));
  }
}

void append_ring(pugi::xml_node boundary, const KmlLinearRing& ring, char sep) {
  pugi::xml_node lr = boundary.append_child("LinearRing");
  append_flags(lr, ring.extrude, ring.tessellate, ring.altitude_mode);
  std::string text;
  text.reserve(ring.coords.size() * 40);
  for (const KmlCoord& c : ring.coords) {
    if (!text.empty()) text.push_back(sep);
    append_display_float(text, c.x);
    text.push_back(',');
    append_display_float(text, c.y);
    if (c.z) {
      text.push_back(',');
      append_display_float(text, *c.z);
    }
  }
  lr.append_child("coordinates").text().set(text.c_str());
}

void append_polygon(pugi::xml_node parent, const KmlPolygon& p, char sep) {
  pugi::xml_node node = parent.append_child("Polygon");
  append_flags(node, p.extrude, p.tessellate, p.altitude_mode);
  append_ring(node.append_child("outerBoundaryIs"), p.outer, sep);
  for (const KmlLinearRing& r : p.inner) append_ring(node.append_child("innerBoundaryIs"), r, sep);
}

}  // namespace

KmlGeometry polygons_geom(const std::vector<PolygonRings>& polygons) {
  if (polygons.size() == 1) return KmlGeometry{polygon(polygons.front())};
  KmlMultiGeometry multi;
  multi.geometries.reserve(polygons.size());
  for (const PolygonRings& p : polygons) multi.geometries.push_back(KmlGeometry{polygon(p)});
  return KmlGeometry{std::move(multi)};
}

void append_geometry(pugi::xml_node parent, const KmlGeometry& geometry, char tuple_separator) {
  if (const auto* p = std::get_if<KmlPolygon>(&geometry.value)) {
    append_polygon(parent, *p, tuple_separator);
    return;
  }
  const auto& multi = std::get<KmlMultiGeometry>(geometry.value);
  pugi::xml_node node = parent.append_child("MultiGeometry");
  for (const KmlGeometry& g : multi.geometries) append_geometry(node, g, tuple_separator);
}

FormatError kml_err(std::string_view writer_message) {
  return FormatError::kml(std::string(writer_message));
}

}  // namespace qv::formats
