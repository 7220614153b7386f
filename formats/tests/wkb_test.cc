// WKB golden bytes, round trips and the decoder's refusals.
#include "formats/wkb.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv::formats {
namespace {

WkbBytes bytes(std::initializer_list<int> b) {
  WkbBytes out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

void append_u32(WkbBytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_f64(WkbBytes& b, double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

std::string err(const Result<std::vector<PolygonRings>, FormatError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(Wkb, GoldenBytes) {
  EXPECT_EQ(polygon_rings_to_wkb({}), bytes({1, 3, 0, 0, 0, 0, 0, 0, 0}));

  const WkbBytes line = linestring_to_wkb({{1.0, 2.0}, {3.0, 4.0}});
  WkbBytes want = bytes({1, 2, 0, 0, 0, 2, 0, 0, 0});
  for (double d : {1.0, 2.0, 3.0, 4.0}) append_f64(want, d);
  EXPECT_EQ(line.size(), 41u);
  EXPECT_EQ(line, want);

  const WkbBytes poly = polygon_rings_to_wkb({{{0.5, 1.5}}, {}});
  want = bytes({1, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0});
  append_f64(want, 0.5);
  append_f64(want, 1.5);
  append_u32(want, 0);
  EXPECT_EQ(poly, want);

  const WkbBytes multi = polygons_to_multipolygon_wkb({{}, {}});
  EXPECT_EQ(multi, bytes({1, 6, 0, 0, 0, 2, 0, 0, 0, 1, 3, 0, 0, 0,
                          0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Wkb, RoundTripsBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const PolygonRings rings = {
      {{8.5, 47.1}, {8.6, 47.1}, {8.6, 47.2}, {nan, -inf}},
      {{8.55, 47.15}, {8.56, 47.15}},
      {},
  };
  const auto back = wkb_to_polygons(polygon_rings_to_wkb(rings));
  ASSERT_TRUE(back) << err(back);
  ASSERT_EQ(back->size(), 1u);
  const PolygonRings& got = (*back)[0];
  ASSERT_EQ(got.size(), rings.size());
  for (size_t r = 0; r < rings.size(); ++r) {
    ASSERT_EQ(got[r].size(), rings[r].size());
    for (size_t i = 0; i < rings[r].size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got[r][i].x), std::bit_cast<uint64_t>(rings[r][i].x));
      EXPECT_EQ(std::bit_cast<uint64_t>(got[r][i].y), std::bit_cast<uint64_t>(rings[r][i].y));
    }
  }

  const std::vector<PolygonRings> polys = {rings, {{{1, 2}, {3, 4}}}};
  const auto multi = wkb_to_polygons(polygons_to_multipolygon_wkb(polys));
  ASSERT_TRUE(multi) << err(multi);
  ASSERT_EQ(multi->size(), 2u);
  EXPECT_EQ((*multi)[1], polys[1]);
}

TEST(Wkb, DecoderCases) {
  const char* kEof = "io: failed to fill whole buffer";
  const char* kEndian = "kml parse error: only little-endian WKB is supported";
  WkbBytes point = bytes({1, 1, 0, 0, 0});
  append_f64(point, 1);
  append_f64(point, 2);
  WkbBytes poly = polygon_rings_to_wkb({{{1, 2}, {3, 4}}});
  WkbBytes big_endian_poly = poly;
  big_endian_poly[0] = 0;
  WkbBytes trailing = poly;
  trailing.push_back(0xAB);
  // A ring announcing 3 points but holding 2.
  WkbBytes short_ring = bytes({1, 3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0});
  for (int i = 0; i < 4; ++i) append_f64(short_ring, i);
  // A member of a MultiPolygon whose type field says 2 is still a polygon.
  WkbBytes odd_member = bytes({1, 6, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0});
  WkbBytes be_member = bytes({1, 6, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0});

  struct Case {
    WkbBytes blob;
    const char* expect;  // "ok" or the error text
    size_t polygons = 0;
  };
  const Case cases[] = {
      {{}, kEof},
      {bytes({1}), kEof},
      {bytes({0}), kEndian},
      {big_endian_poly, kEndian},
      {bytes({1, 6, 0, 0, 0, 0, 0, 0, 0}), "ok", 0},
      {bytes({1, 6, 0, 0, 0, 0, 0, 0}), kEof},
      {bytes({1, 3, 0, 0, 0, 0, 0, 0, 0}), "ok", 1},
      {bytes({1, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), "ok", 1},
      {trailing, "ok", 1},
      {short_ring, kEof},
      {odd_member, "ok", 1},
      {be_member, kEndian},
      {point, "kml parse error: unsupported WKB type 1"},
      {linestring_to_wkb({{1, 2}, {3, 4}}), "kml parse error: unsupported WKB type 2"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto r = wkb_to_polygons(cases[i].blob);
    EXPECT_EQ(err(r), cases[i].expect) << "case " << i;
    if (r) {
      EXPECT_EQ(r->size(), cases[i].polygons) << "case " << i;
    }
  }
  const auto empty_ring = wkb_to_polygons(bytes({1, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(empty_ring);
  ASSERT_EQ((*empty_ring)[0].size(), 1u);
  EXPECT_TRUE((*empty_ring)[0][0].empty());
}

TEST(Wkb, HugeCountsAreRefusedWithoutAllocating) {
  // Counts claiming billions of elements in a few bytes: the decoder must
  // fail on the missing bytes, not try to reserve what the count says.
  const WkbBytes rings = bytes({1, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  const WkbBytes points = bytes({1, 3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  const WkbBytes members = bytes({1, 6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  for (const auto& b : {rings, points, members}) {
    EXPECT_EQ(err(wkb_to_polygons(b)), "io: failed to fill whole buffer");
  }
}

}  // namespace
}  // namespace qv::formats
