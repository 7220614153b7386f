// GeoJSON writers of the map's layers and the WKB polygon reader they use.
// Keys are written by hand in ascending byte order; the text is appended to
// one string, so a million-point layer costs its text and nothing more.
#include "tiles/geojson.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/numfmt.h"
#include "tiles/sensor_tile.h"

namespace qv::tiles {

namespace {

// Turns stored rows and WKB blobs into GeoJSON text by appending literal fragments and numbers to
// one output string. The point writers go straight from columns or samples to text, while shapes
// and chords are first decoded by a bounds-checked reader and then written as nested coordinate
// arrays. Plumes and boundaries share one frame that writes everything except their properties. A
// blob that fails to decode ends the whole call with an error, so a partly written collection is
// never returned.
constexpr std::string_view kCollectionOpen = R"({"features":[)";
constexpr std::string_view kCollectionClose = R"(],"type":"FeatureCollection"})";

void number_or_null(std::string& out, const std::optional<double>& v) {
  // An absent value and a non-finite one both come out as null, the second through
  // append_json_float.
  if (v) {
    append_json_float(out, *v);
  } else {
    out += "null";
  }
}

void string_or_null(std::string& out, const std::optional<std::string>& s) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on
  // such a name. The other arguments keep the output compact and leave non-ASCII characters
  // unescaped.
  out += s ? nlohmann::json(*s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
           : std::string("null");
}

void position(std::string& out, double x, double y) {
  out += '[';
  append_json_float(out, x);
  out += ',';
  append_json_float(out, y);
  out += ']';
}

// {"geometry":{"coordinates":[lon,lat],"type":"Point"},"properties":{
void open_point(std::string& out, double lon, double lat) {
  // Leaves both the feature and its "properties" object open. The caller writes the first property
  // without a leading comma and then closes both with },"type":"Feature"}.
  out += R"({"geometry":{"coordinates":)";
  position(out, lon, lat);
  out += R"(,"type":"Point"},"properties":{)";
}

// Little-endian reader over a blob; every read checks the bytes left.
class WkbReader {
 public:
  // Holds a view, not a copy, so the blob must outlive the reader.
  explicit WkbReader(std::span<const uint8_t> b) : b_(b) {}
  // Cannot wrap below zero as long as pos_ stays within the blob, which the checked reads ensure
  // and callers of skip must ensure themselves.
  size_t left() const { return b_.size() - pos_; }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    // Each byte is widened before its shift, because a plain uint8_t would promote to int and a
    // top byte of 128 or more would reach the sign bit. Bytes 06 00 00 00 give 6.
    v = uint32_t{b_[pos_]} | uint32_t{b_[pos_ + 1]} << 8 | uint32_t{b_[pos_ + 2]} << 16 |
        uint32_t{b_[pos_ + 3]} << 24;
    pos_ += 4;
    return true;
  }
  bool f64(double& v) {
    if (left() < 8) return false;
    uint64_t bits = 0;
    // Goes from the last byte to the first, so byte 0 ends up least significant whatever the
    // host's byte order. 00 00 00 00 00 00 F0 3F becomes 0x3FF0000000000000, which is 1.0.
    for (int i = 7; i >= 0; --i) bits = bits << 8 | b_[pos_ + static_cast<size_t>(i)];
    std::memcpy(&v, &bits, sizeof v);
    pos_ += 8;
    return true;
  }
  // Unlike the reads, this checks nothing: the caller must compare left() with n first.
  void skip(size_t n) { pos_ += n; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

constexpr const char* kTruncated = "truncated WKB";
constexpr const char* kBigEndian = "only little-endian WKB is supported";

// count (x, y) pairs, reserving only what the remaining bytes can hold.
bool read_points(WkbReader& r, uint32_t count, WkbRing& out) {
  // A pair takes 16 bytes, so a claimed count of four billion with 32 bytes left reserves 2
  // entries, and the loop then fails on the third pair.
  out.reserve(std::min<size_t>(count, r.left() / 16));
  for (uint32_t i = 0; i < count; ++i) {
    double x = 0;
    double y = 0;
    if (!r.f64(x) || !r.f64(y)) return false;
    out.emplace_back(x, y);
  }
  return true;
}

// Starts at the ring count, after the byte order and type, so a lone Polygon and a MultiPolygon
// member can share it. Zero rings is accepted and gives an empty polygon.
Result<WkbPolygon, std::string> read_polygon_body(WkbReader& r) {
  uint32_t rings = 0;
  if (!r.u32(rings)) return Err(std::string(kTruncated));
  WkbPolygon poly;
  // Even an empty ring needs its 4-byte point count, which bounds how many rings can follow.
  poly.reserve(std::min<size_t>(rings, r.left() / 4));
  for (uint32_t i = 0; i < rings; ++i) {
    uint32_t points = 0;
    if (!r.u32(points)) return Err(std::string(kTruncated));
    WkbRing ring;
    if (!read_points(r, points, ring)) return Err(std::string(kTruncated));
    poly.push_back(std::move(ring));
  }
  return poly;
}

void ring_json(std::string& out, const WkbRing& ring) {
  out += '[';
  for (size_t i = 0; i < ring.size(); ++i) {
    if (i) out += ',';
    position(out, ring[i].first, ring[i].second);
  }
  out += ']';
}

void polygon_json(std::string& out, const WkbPolygon& poly) {
  out += '[';
  for (size_t i = 0; i < poly.size(); ++i) {
    if (i) out += ',';
    ring_json(out, poly[i]);
  }
  out += ']';
}

void shape_geometry(std::string& out, const std::vector<WkbPolygon>& polys) {
  out += R"({"coordinates":)";
  // The choice depends on the number of polygons, not on the WKB type: a MultiPolygon with one
  // member is written as a Polygon, with one array level less. No polygons at all gives a
  // MultiPolygon with empty coordinates.
  if (polys.size() == 1) {
    polygon_json(out, polys[0]);
    out += R"(,"type":"Polygon"})";
    return;
  }
  out += '[';
  for (size_t i = 0; i < polys.size(); ++i) {
    if (i) out += ',';
    polygon_json(out, polys[i]);
  }
  out += R"(],"type":"MultiPolygon"})";
}

// The shared frame of the two shape builders; props writes the properties.
template <class Shape, class Props>
TilesResult<std::string> shapes_geojson(const std::vector<std::pair<uint32_t, Shape>>& shapes,
                                        Props&& props) {
  std::string out(kCollectionOpen);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto& [row, shape] = shapes[i];
    auto polys = decode_wkb_polygons(shape.geom_wkb);
    if (!polys) {
      return Err(TilesError::invalid_geometry(fmt::format("feature {}: {}", row, polys.error())));
    }
    // Testing the index is enough because no shape is skipped: a bad one returns above, so any i
    // over 0 follows a written feature.
    if (i) out += ',';
    out += R"({"geometry":)";
    shape_geometry(out, *polys);
    out += R"(,"id":)";
    out += std::to_string(row);
    out += R"(,"properties":{)";
    // props writes only the members, without braces or a trailing comma.
    props(out, row, shape);
    out += R"(},"type":"Feature"})";
  }
  out += kCollectionClose;
  return out;
}

Result<WkbRing, std::string> read_linestring(std::span<const uint8_t> blob) {
  WkbReader r(blob);
  uint8_t order = 0;
  if (!r.u8(order)) return Err(std::string(kTruncated));
  // Byte order 1 means little-endian; every other value gets the same error.
  if (order != 1) return Err(std::string(kBigEndian));
  uint32_t type = 0;
  if (!r.u32(type)) return Err(std::string(kTruncated));
  if (type != 2) return Err(std::string("expected LineString WKB (type 2)"));
  uint32_t count = 0;
  if (!r.u32(count)) return Err(std::string(kTruncated));
  WkbRing points;
  if (!read_points(r, count, points)) return Err(std::string(kTruncated));
  return points;
}

}  // namespace

Result<std::vector<WkbPolygon>, std::string> decode_wkb_polygons(std::span<const uint8_t> blob) {
  WkbReader r(blob);
  uint8_t order = 0;
  if (!r.u8(order)) return Err(std::string(kTruncated));
  if (order != 1) return Err(std::string(kBigEndian));
  uint32_t type = 0;
  if (!r.u32(type)) return Err(std::string(kTruncated));
  std::vector<WkbPolygon> out;
  if (type == 3) {
    QV_ASSIGN_OR_RETURN(WkbPolygon poly, read_polygon_body(r));
    out.push_back(std::move(poly));
    return out;
  }
  if (type != 6) return Err(std::string("unsupported WKB type"));
  uint32_t count = 0;
  if (!r.u32(count)) return Err(std::string(kTruncated));
  // The smallest member is 9 bytes: byte order 1, type 4, ring count 4.
  out.reserve(std::min<size_t>(count, r.left() / 9));
  for (uint32_t i = 0; i < count; ++i) {
    // In WKB each member repeats its own byte order and type ahead of its rings.
    uint8_t member_order = 0;
    if (!r.u8(member_order)) return Err(std::string(kTruncated));
    if (member_order != 1) return Err(std::string(kBigEndian));
    if (r.left() < 4) return Err(std::string(kTruncated));
    r.skip(4);  // the member's type is not checked
    QV_ASSIGN_OR_RETURN(WkbPolygon poly, read_polygon_body(r));
    out.push_back(std::move(poly));
  }
  return out;
}

std::string sensor_points_geojson(const SensorColumns& columns, SensorColumn attr) {
  const std::vector<float>& values = attr_column(columns, attr);
  std::string out(kCollectionOpen);
  // Reserving once avoids repeated regrowth and copying of a large text: 1,000 rows reserve
  // 200,064 bytes.
  out.reserve(columns.size() * 200 + 64);  // about 190 bytes a row
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    open_point(out, columns.lon[i], columns.lat[i]);
    out += R"("lat":)";
    append_json_float(out, columns.lat[i]);
    out += R"(,"lon":)";
    append_json_float(out, columns.lon[i]);
    out += R"(,"value":)";
    // A column shorter than the coordinates yields NAN, written as null. Widening shows the
    // float's exact value, so 0.1f appears as 0.10000000149011612.
    append_json_float(out, i < values.size() ? static_cast<double>(values[i]) : NAN);
    out += R"(},"type":"Feature"})";
  }
  out += kCollectionClose;
  return out;
}

std::string wind_geojson(const std::vector<WindSample>& samples) {
  std::string out(kCollectionOpen);
  for (size_t i = 0; i < samples.size(); ++i) {
    const WindSample& s = samples[i];
    if (i) out += ',';
    open_point(out, s.lon, s.lat);
    out += R"("direction_deg":)";
    append_json_float(out, s.direction_deg);
    out += R"(,"height_m":)";
    number_or_null(out, s.height_m);
    out += R"(,"rose":)";
    // The rose's JSON text is wrapped as a JSON string, so its quotes are escaped and the page
    // must parse it a second time.
    out += s.rose ? nlohmann::json(s.rose->to_json()).dump() : "null";
    out += R"(,"speed_ms":)";
    append_json_float(out, s.speed_ms);
    out += R"(,"ts_ms":)";
    out += s.ts_ms ? std::to_string(*s.ts_ms) : "null";
    out += R"(},"type":"Feature"})";
  }
  out += kCollectionClose;
  return out;
}

TilesResult<std::string> plumes_geojson(
    const std::vector<std::pair<uint32_t, PlumeFeature>>& shapes) {
  return shapes_geojson(shapes, [](std::string& out, uint32_t row, const PlumeFeature& p) {
    // A key that is a prefix of another sorts first, hence "flowRate" before "flowRateMax"; a new
    // property has to be inserted at its sorted place.
    out += R"("flowRate":)";
    number_or_null(out, p.flow_rate_kg_per_hour);
    out += R"(,"flowRateMax":)";
    number_or_null(out, p.flow_rate_max_kg_per_hour);
    out += R"(,"flowRateMean":)";
    number_or_null(out, p.flow_rate_mean_kg_per_hour);
    out += R"(,"flowRateMin":)";
    number_or_null(out, p.flow_rate_min_kg_per_hour);
    out += R"(,"flowRateSpreadPct":)";
    number_or_null(out, p.flow_rate_spread_pct);
    out += R"(,"idx":)";
    out += std::to_string(row);
    out += R"(,"name":)";
    string_or_null(out, p.name);
  });
}

TilesResult<std::string> boundaries_geojson(
    const std::vector<std::pair<uint32_t, BoundaryFeature>>& shapes) {
  // The row index goes unused here, since the shared frame already writes it as "id".
  return shapes_geojson(shapes, [](std::string& out, uint32_t, const BoundaryFeature& b) {
    out += R"("name":)";
    string_or_null(out, b.name);
  });
}

TilesResult<std::string> flux_planes_geojson(const std::vector<PlumePlaneRecord>& planes) {
  std::string out(kCollectionOpen);
  for (size_t i = 0; i < planes.size(); ++i) {
    const PlumePlaneRecord& p = planes[i];
    auto line = read_linestring(p.geom_wkb);
    if (!line) {
      // Names the chord's position in the input, not its plume_idx, which several chords may
      // share.
      return Err(TilesError::invalid_geometry(fmt::format("plane {}: {}", i, line.error())));
    }
    if (i) out += ',';
    out += R"({"geometry":{"coordinates":)";
    // A LineString's coordinates are a flat list of positions, the same form as one polygon ring.
    ring_json(out, *line);
    out += R"(,"type":"LineString"},"properties":{"plumeIdx":)";
    out += std::to_string(p.plume_idx);
    out += R"(,"value":)";
    append_json_float(out, p.q_kg_per_hour);
    out += R"(,"withSignal":)";
    out += p.with_signal ? "true" : "false";
    out += R"(},"type":"Feature"})";
  }
  out += kCollectionClose;
  return out;
}

}  // namespace qv::tiles
