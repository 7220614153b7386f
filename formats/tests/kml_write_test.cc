// KML geometry of exported shapes: the model built from polygons and its
// rendering, read back through the KML reader.
#include "formats/kml_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "formats/kml_parse.h"

namespace qv::formats {
namespace {

KmlLinearRing ring(const Ring& points) {
  KmlLinearRing r;
  for (const XY& p : points) r.coords.push_back({p.x, p.y, std::nullopt});
  return r;
}

std::string render(const KmlGeometry& g) {
  pugi::xml_document doc;
  append_geometry(doc, g);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

TEST(KmlWrite, PolygonsGeom) {
  const Ring five = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
  const Ring hole1 = {{0.1, 0.1}, {0.2, 0.1}, {0.1, 0.1}};
  const Ring hole2 = {{0.5, 0.5}, {0.6, 0.5}, {0.5, 0.5}};

  KmlPolygon one;
  one.outer = ring(five);
  EXPECT_EQ(polygons_geom({{five}}), KmlGeometry{one});

  KmlPolygon holed = one;
  holed.inner = {ring(hole1), ring(hole2)};
  EXPECT_EQ(polygons_geom({{five, hole1, hole2}}), KmlGeometry{holed});

  KmlMultiGeometry two;
  two.geometries = {KmlGeometry{one}, KmlGeometry{holed}};
  EXPECT_EQ(polygons_geom({{five}, {five, hole1, hole2}}), KmlGeometry{two});

  EXPECT_EQ(polygons_geom({}), KmlGeometry{KmlMultiGeometry{}});
  EXPECT_EQ(polygons_geom({{}}), KmlGeometry{KmlPolygon{}});
}

TEST(KmlWrite, RendersKmlElements) {
  EXPECT_EQ(render(polygons_geom({})), "<MultiGeometry/>");
  EXPECT_EQ(render(polygons_geom({{}})),
            "<Polygon><outerBoundaryIs><LinearRing><coordinates></coordinates></LinearRing>"
            "</outerBoundaryIs></Polygon>");
  EXPECT_EQ(render(polygons_geom(
                {{{{8.5, 47.1}, {8.6, -0.0}, {1e21, 1e-7}, {8.5, 47.1}}, {{8.55, 47.15}}}})),
            "<Polygon><outerBoundaryIs><LinearRing><coordinates>8.5,47.1 8.6,-0 "
            "1000000000000000000000,0.0000001 8.5,47.1</coordinates></LinearRing>"
            "</outerBoundaryIs><innerBoundaryIs><LinearRing><coordinates>8.55,47.15"
            "</coordinates></LinearRing></innerBoundaryIs></Polygon>");

  KmlPolygon flagged;
  flagged.extrude = true;
  flagged.altitude_mode = KmlAltitudeMode::Absolute;
  flagged.outer.coords = {{1, 2, 3.5}};
  flagged.outer.tessellate = true;
  EXPECT_EQ(render(KmlGeometry{flagged}),
            "<Polygon><extrude>1</extrude><altitudeMode>absolute</altitudeMode>"
            "<outerBoundaryIs><LinearRing><tessellate>1</tessellate><coordinates>1,2,3.5"
            "</coordinates></LinearRing></outerBoundaryIs></Polygon>");
}

TEST(KmlWrite, ExportReadsBackThroughTheImporter) {
  const std::vector<PolygonRings> polygons = {
      {{{8.123456789012345, 47.1}, {8.2, 47.1}, {8.2, 47.3}, {8.123456789012345, 47.1}},
       {{8.15, 47.15}, {8.16, 47.15}, {8.15, 47.2}, {8.15, 47.15}}},
      {{{-1.5, -2.25}, {-1, -2}, {-1.5, -2.25}}}};
  pugi::xml_document doc;
  pugi::xml_node pm = doc.append_child("kml").append_child("Document").append_child("Placemark");
  pm.append_child("name").text().set("shape");
  append_geometry(pm, polygons_geom(polygons));
  std::ostringstream out;
  doc.save(out);
  auto back = kml_parse::parse_str(out.str());
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->features.size(), 1u);
  auto decoded = wkb_to_polygons(back->features[0].geom_wkb);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, polygons);
}

TEST(KmlWrite, KmlErrIsTheKmlVariant) {
  const FormatError e = kml_err("disk full");
  EXPECT_EQ(e.kind(), FormatError::Kind::Kml);
  EXPECT_EQ(e.message(), "kml parse error: disk full");
}

}  // namespace
}  // namespace qv::formats
