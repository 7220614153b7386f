// WKB encoding into one buffer reserved at its final length, and a bounded
// decoder that checks every count against the bytes that remain.
#include "formats/wkb.h"

#include <cstring>

#include <fmt/format.h>

namespace qv::formats {
namespace {

constexpr uint8_t kLittleEndian = 1;
constexpr uint32_t kLineString = 2;
constexpr uint32_t kPolygon = 3;
constexpr uint32_t kMultiPolygon = 6;

void put_u32(WkbBytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_f64(WkbBytes& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void put_header(WkbBytes& out, uint32_t type) {
  out.push_back(kLittleEndian);
  put_u32(out, type);
}

void put_points(WkbBytes& out, const std::vector<XY>& pts) {
  put_u32(out, static_cast<uint32_t>(pts.size()));
  for (const XY& p : pts) {
    put_f64(out, p.x);
    put_f64(out, p.y);
  }
}

size_t polygon_size(const PolygonRings& rings) {
  size_t n = 9;
  for (const Ring& r : rings) n += 4 + 16 * r.size();
  return n;
}

void put_polygon(WkbBytes& out, const PolygonRings& rings) {
  put_header(out, kPolygon);
  put_u32(out, static_cast<uint32_t>(rings.size()));
  for (const Ring& r : rings) put_points(out, r);
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  size_t remaining() const { return b_.size() - pos_; }

  Result<uint8_t, FormatError> u8() {
    if (remaining() < 1) return Err(FormatError::io(IoError::unexpected_eof()));
    return b_[pos_++];
  }

  Result<uint32_t, FormatError> u32() {
    if (remaining() < 4) return Err(FormatError::io(IoError::unexpected_eof()));
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(b_[pos_ + static_cast<size_t>(i)]) << (8 * i);
    pos_ += 4;
    return v;
  }

  Result<double, FormatError> f64() {
    if (remaining() < 8) return Err(FormatError::io(IoError::unexpected_eof()));
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
      bits |= static_cast<uint64_t>(b_[pos_ + static_cast<size_t>(i)]) << (8 * i);
    pos_ += 8;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  void skip(size_t n) { pos_ += n; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

FormatError little_endian_only() {
  return FormatError::kml("only little-endian WKB is supported");
}

Result<PolygonRings, FormatError> read_polygon_body(Reader& r) {
  QV_ASSIGN_OR_RETURN(const uint32_t nrings, r.u32());
  PolygonRings rings;
  // Each ring needs at least its 4-byte count: never reserve beyond that.
  rings.reserve(std::min<size_t>(nrings, r.remaining() / 4));
  for (uint32_t i = 0; i < nrings; ++i) {
    QV_ASSIGN_OR_RETURN(const uint32_t npts, r.u32());
    Ring ring;
    ring.reserve(std::min<size_t>(npts, r.remaining() / 16));
    for (uint32_t k = 0; k < npts; ++k) {
      QV_ASSIGN_OR_RETURN(const double x, r.f64());
      QV_ASSIGN_OR_RETURN(const double y, r.f64());
      ring.push_back(XY{x, y});
    }
    rings.push_back(std::move(ring));
  }
  return rings;
}

}  // namespace

WkbBytes polygon_rings_to_wkb(const PolygonRings& rings) {
  WkbBytes out;
  out.reserve(polygon_size(rings));
  put_polygon(out, rings);
  return out;
}

WkbBytes polygons_to_multipolygon_wkb(const std::vector<PolygonRings>& polygons) {
  size_t n = 9;
  for (const auto& p : polygons) n += polygon_size(p);
  WkbBytes out;
  out.reserve(n);
  put_header(out, kMultiPolygon);
  put_u32(out, static_cast<uint32_t>(polygons.size()));
  for (const auto& p : polygons) put_polygon(out, p);
  return out;
}

WkbBytes linestring_to_wkb(const LineString& points) {
  WkbBytes out;
  out.reserve(9 + 16 * points.size());
  put_header(out, kLineString);
  put_points(out, points);
  return out;
}

Result<std::vector<PolygonRings>, FormatError> wkb_to_polygons(std::span<const uint8_t> blob) {
  Reader r(blob);
  QV_ASSIGN_OR_RETURN(const uint8_t order, r.u8());
  if (order != kLittleEndian) return Err(little_endian_only());
  QV_ASSIGN_OR_RETURN(const uint32_t type, r.u32());
  std::vector<PolygonRings> out;
  if (type == kPolygon) {
    QV_ASSIGN_OR_RETURN(auto poly, read_polygon_body(r));
    out.push_back(std::move(poly));
    return out;
  }
  if (type != kMultiPolygon)
    return Err(FormatError::kml(fmt::format("unsupported WKB type {}", type)));
  QV_ASSIGN_OR_RETURN(const uint32_t count, r.u32());
  // A member is at least 9 bytes (order, type, ring count).
  out.reserve(std::min<size_t>(count, r.remaining() / 9));
  for (uint32_t i = 0; i < count; ++i) {
    QV_ASSIGN_OR_RETURN(const uint8_t member_order, r.u8());
    if (member_order != kLittleEndian) return Err(little_endian_only());
    if (r.remaining() < 4) return Err(FormatError::io(IoError::unexpected_eof()));
    r.skip(4);  // the member's own type field is not checked
    QV_ASSIGN_OR_RETURN(auto poly, read_polygon_body(r));
    out.push_back(std::move(poly));
  }
  return out;
}

}  // namespace qv::formats
