// Exact orientation, point-in-ring and the concave hull.
#include "algorithms/concave_hull.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::algo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double signed_area(const Ring& r) {
  double a = 0;
  for (size_t i = 0; i + 1 < r.size(); ++i) a += r[i].x * r[i + 1].y - r[i + 1].x * r[i].y;
  return a / 2;
}

TEST(Orient2d, SignIsExactNearALine) {
  // p a few units in the last place off the line y = x through q and r,
  // where the plain floating-point determinant often gets the sign wrong.
  const double u = std::ldexp(1.0, -53);
  const XY q{12, 12};
  const XY r{24, 24};
  for (int i = -8; i <= 8; ++i) {
    for (int j = -8; j <= 8; ++j) {
      const XY p{0.5 + i * u, 0.5 + j * u};
      const double o = orient2d(p, q, r);
      const int want = (j > i) - (j < i);
      EXPECT_EQ((o > 0) - (o < 0), want) << i << "," << j;
    }
  }
  EXPECT_GT(orient2d({0, 0}, {1, 0}, {0, 1}), 0);
  EXPECT_LT(orient2d({0, 0}, {0, 1}, {1, 0}), 0);
  EXPECT_TRUE(std::isnan(orient2d({kNaN, 0}, {1, 0}, {0, 1})));
}

TEST(LocateInRing, InsideOutsideAndBoundary) {
  const Ring square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
  const Ring open_square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Ring notch = {{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}};
  struct Case {
    const Ring* ring;
    XY p;
    RingPosition want;
  };
  using enum RingPosition;
  const Case cases[] = {
      {&square, {5, 5}, Inside},          {&square, {15, 5}, Outside},
      {&square, {10, 10}, Boundary},      {&square, {5, 0}, Boundary},
      {&square, {0, 7.3}, Boundary},      {&square, {15, 0}, Outside},
      {&square, {-1e-300, 5}, Outside},   {&square, {1e-300, 5}, Inside},
      {&square, {kNaN, 5}, Outside},      {&open_square, {5, 5}, Inside},
      {&open_square, {0, 7.3}, Boundary}, {&open_square, {15, 5}, Outside},
      {&notch, {15, 25}, Outside},        {&notch, {15, 5}, Inside},
      {&notch, {25, 25}, Inside},         {&notch, {15, 10}, Boundary},
      {&notch, {20, 30}, Boundary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locate_in_ring(c.p, *c.ring), c.want) << c.p.x << "," << c.p.y;
  }
  EXPECT_EQ(locate_in_ring({0, 0}, Ring{}), Outside);
}

TEST(LocateInRing, ExactOnADiagonalEdge) {
  const Ring triangle = {{0, 0}, {24, 24}, {0, 24}, {0, 0}};
  const double u = std::ldexp(1.0, -53);
  for (int i = -4; i <= 4; ++i) {
    for (int j = -4; j <= 4; ++j) {
      const XY p{0.5 + i * u, 0.5 + j * u};
      const RingPosition want = j > i    ? RingPosition::Inside
                                : j == i ? RingPosition::Boundary
                                         : RingPosition::Outside;
      EXPECT_EQ(locate_in_ring(p, triangle), want) << i << "," << j;
    }
  }
}

TEST(ConcaveHull, DegenerateInputs) {
  struct Case {
    std::vector<XY> in;
    Ring want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{kNaN, 1}}, {}},
      {{{1, 2}, {1, 2}}, {{1, 2}, {1, 2}}},
      {{{3, 0}, {1, 2}}, {{1, 2}, {3, 0}, {1, 2}}},
      {{{0, 0}, {2, 2}, {1, 1}, {3, 3}}, {{0, 0}, {3, 3}, {0, 0}}},  // collinear
      // Repeats and non-finite points are ignored.
      {{{0, 4},
        {0, 0},
        {4, 0},
        {0, 0},
        {kNaN, 2},
        {std::numeric_limits<double>::infinity(), 0},
        {4, 0}},
       {{0, 0}, {4, 0}, {0, 4}, {0, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(concave_hull(c.in, 2.0), c.want) << c.in.size();
}

// Integer grid of a U: [0, 30] x [0, 30] without 10 < x < 20, y > 10.
std::vector<XY> u_shape() {
  std::vector<XY> pts;
  for (int x = 0; x <= 30; ++x) {
    for (int y = 0; y <= 30; ++y) {
      if (x > 10 && x < 20 && y > 10) continue;
      pts.push_back({static_cast<double>(x), static_cast<double>(y)});
    }
  }
  return pts;
}

TEST(ConcaveHull, SmallConcavityCarvesTheNotch) {
  const auto pts = u_shape();
  struct Case {
    double concavity;
    RingPosition notch;
  };
  for (const Case c : {Case{2.0, RingPosition::Outside}, Case{1e9, RingPosition::Inside}}) {
    SCOPED_TRACE(c.concavity);
    const Ring ring = concave_hull(pts, c.concavity);
    ASSERT_GE(ring.size(), 5u);
    EXPECT_EQ(ring.front(), ring.back());
    EXPECT_GT(signed_area(ring), 0);  // counterclockwise
    EXPECT_EQ(locate_in_ring({15, 25}, ring), c.notch);
    EXPECT_EQ(locate_in_ring({15, 5}, ring), RingPosition::Inside);
    for (const XY& p : pts) EXPECT_NE(locate_in_ring(p, ring), RingPosition::Outside);
  }
  // A concavity beyond every ratio keeps the convex hull itself.
  EXPECT_EQ(concave_hull(pts, 1e9), (Ring{{0, 0}, {30, 0}, {30, 30}, {0, 30}, {0, 0}}));
}

}  // namespace
}  // namespace qv::algo
