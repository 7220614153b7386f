// GeoJSON of drawn shapes and chords, written member by member in sorted
// key order (the page compares texts, so the order is fixed).
#include "app/commands/shape_geojson.h"

#include <cstring>

#include <fmt/format.h>

#include "app/json.h"
#include "formats/wkb.h"

namespace qv::app::commands {

namespace {

void append_position(std::string& out, const XY& p) {
  out.push_back('[');
  append_json(out, p.x);
  out.push_back(',');
  append_json(out, p.y);
  out.push_back(']');
}

void append_ring(std::string& out, const Ring& ring) {
  out.push_back('[');
  for (size_t i = 0; i < ring.size(); ++i) {
    if (i) out.push_back(',');
    append_position(out, ring[i]);
  }
  out.push_back(']');
}

void append_rings(std::string& out, const PolygonRings& rings) {
  out.push_back('[');
  for (size_t i = 0; i < rings.size(); ++i) {
    if (i) out.push_back(',');
    append_ring(out, rings[i]);
  }
  out.push_back(']');
}

// One polygon: Polygon; any other count: MultiPolygon.
Result<std::string, std::string> shape_geometry(const WkbBytes& wkb, uint32_t idx) {
  auto polygons = formats::wkb_to_polygons(wkb);
  if (!polygons) return Err(fmt::format("feature {}: {}", idx, polygons.error().message()));
  std::string g = R"({"coordinates":)";
  if (polygons->size() == 1) {
    append_rings(g, polygons->front());
    g += R"(,"type":"Polygon"})";
  } else {
    g.push_back('[');
    for (size_t i = 0; i < polygons->size(); ++i) {
      if (i) g.push_back(',');
      append_rings(g, (*polygons)[i]);
    }
    g += R"(],"type":"MultiPolygon"})";
  }
  return g;
}

// A little-endian WKB LineString; the texts of a shape decoding failure.
Result<LineString, std::string> decode_chord(const WkbBytes& b) {
  if (b.empty()) return Err(std::string("truncated WKB"));
  if (b[0] != 1) return Err(std::string("only little-endian WKB is supported"));
  if (b.size() < 5) return Err(std::string("truncated WKB"));
  uint32_t type = 0;
  std::memcpy(&type, b.data() + 1, 4);
  if (type != 2) return Err(std::string("expected LineString WKB (type 2)"));
  if (b.size() < 9) return Err(std::string("truncated WKB"));
  uint32_t n = 0;
  std::memcpy(&n, b.data() + 5, 4);
  if ((b.size() - 9) / 16 < n) return Err(std::string("truncated WKB"));
  LineString line(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(&line[i].x, b.data() + 9 + 16 * size_t{i}, 8);
    std::memcpy(&line[i].y, b.data() + 17 + 16 * size_t{i}, 8);
  }
  return line;
}

constexpr std::string_view kTail = R"(],"type":"FeatureCollection"})";

}  // namespace

namespace {

// One feature per shape: its geometry, "id" the row index, then the
// properties that write_props writes (keys in ascending order).
template <class Feature, class Props>
Result<std::string, std::string> shapes_collection(
    const std::vector<std::pair<uint32_t, Feature>>& shapes, Props write_props) {
  std::string out = R"({"features":[)";
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto& [idx, f] = shapes[i];
    QV_ASSIGN_OR_RETURN(std::string geometry, shape_geometry(f.geom_wkb, idx));
    if (i) out.push_back(',');
    out += R"({"geometry":)";
    out += geometry;
    out += R"(,"id":)";
    append_json(out, idx);
    out += R"(,"properties":)";
    JsonObject p(out);
    write_props(p, idx, f);
    p.close();
    out += R"(,"type":"Feature"})";
  }
  out += kTail;
  return out;
}

}  // namespace

Result<std::string, std::string> plumes_collection(
    const std::vector<std::pair<uint32_t, PlumeFeature>>& shapes) {
  return shapes_collection(shapes, [](JsonObject& p, uint32_t idx, const PlumeFeature& f) {
    p.field("flowRate", f.flow_rate_kg_per_hour)
        .field("flowRateMax", f.flow_rate_max_kg_per_hour)
        .field("flowRateMean", f.flow_rate_mean_kg_per_hour)
        .field("flowRateMin", f.flow_rate_min_kg_per_hour)
        .field("flowRateSpreadPct", f.flow_rate_spread_pct)
        .field("idx", idx)
        .field("name", f.name);
  });
}

Result<std::string, std::string> boundaries_collection(
    const std::vector<std::pair<uint32_t, BoundaryFeature>>& shapes) {
  return shapes_collection(
      shapes, [](JsonObject& p, uint32_t, const BoundaryFeature& f) { p.field("name", f.name); });
}

Result<std::string, std::string> flux_planes_collection(
    const std::vector<PlumePlaneRecord>& chords) {
  std::string out = R"({"features":[)";
  for (size_t i = 0; i < chords.size(); ++i) {
    auto line = decode_chord(chords[i].geom_wkb);
    if (!line) return Err(fmt::format("plane {}: {}", i, line.error()));
    if (i) out.push_back(',');
    out += R"({"geometry":{"coordinates":)";
    append_ring(out, *line);
    out += R"(,"type":"LineString"},"properties":)";
    JsonObject p(out);
    p.field("plumeIdx", chords[i].plume_idx)
        .field("value", chords[i].q_kg_per_hour)
        .field("withSignal", chords[i].with_signal);
    p.close();
    out += R"(,"type":"Feature"})";
  }
  out += kTail;
  return out;
}

}  // namespace qv::app::commands
