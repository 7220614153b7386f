// Exact orientation, point-in-ring and the concave hull.
//
// Tuned for survey point sets of up to a few hundred thousand points: the
// interior points and the current hull edges are kept in R*-trees, so each
// edge costs one nearest-point query and one small window query, and every
// bend consumes an interior point (O(n log n) overall).
#include "algorithms/concave_hull.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

// Boost.Geometry still includes a header that Boost marks deprecated.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

namespace qv::algo {
namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using BPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using BSegment = bg::model::segment<BPoint>;
using BBox = bg::model::box<BPoint>;
using EdgeValue = std::pair<BSegment, uint32_t>;  // segment, edge id

// Error bound of the floating-point determinant (Shewchuk's ccwerrboundA).
constexpr double kEpsilon = 1.1102230246251565e-16;  // 2^-53
constexpr double kCcwErrBoundA = (3.0 + 16.0 * kEpsilon) * kEpsilon;

// a + b = x + y exactly, |y| <= half an ulp of x (round to nearest).
void two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double bv = x - a;
  const double av = x - bv;
  y = (a - av) + (b - bv);
}

// Adds b to the nonoverlapping expansion e[0..n) (increasing magnitude).
void grow_expansion(double* e, int& n, double b) {
  double q = b;
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    double err = 0;
    two_sum(q, e[i], sum, err);
    e[i] = err;
    q = sum;
  }
  e[n++] = q;
}

// The determinant as an exact sum of the six products of coordinates; its
// sign is that of the largest non-zero component.
double orient2d_exact(XY a, XY b, XY c) {
  double e[12];
  int n = 0;
  const auto add_product = [&](double x, double y) {
    const double p = x * y;
    grow_expansion(e, n, std::fma(x, y, -p));
    grow_expansion(e, n, p);
  };
  add_product(a.x, b.y);
  add_product(-a.x, c.y);
  add_product(-a.y, b.x);
  add_product(a.y, c.x);
  add_product(b.x, c.y);
  add_product(-b.y, c.x);
  for (int i = n - 1; i >= 0; --i) {
    if (e[i] != 0) return e[i];
  }
  return 0;
}

double distance(XY a, XY b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

double segment_distance(XY p, XY a, XY b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  if (!(len2 > 0)) return distance(p, a);
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
  return distance(p, {a.x + t * dx, a.y + t * dy});
}

BPoint to_b(XY p) {
  return BPoint(p.x, p.y);
}
XY from_b(const BPoint& p) {
  return {bg::get<0>(p), bg::get<1>(p)};
}

bool xy_less(XY a, XY b) {
  return a.x < b.x || (a.x == b.x && a.y < b.y);
}

// Andrew's monotone chain over sorted distinct points: indices of the
// convex hull, counterclockwise from the lowest-x point, without collinear
// points on edges.
std::vector<size_t> convex_hull(const std::vector<XY>& pts) {
  const size_t n = pts.size();
  if (n < 3) {
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    return all;
  }
  std::vector<size_t> h(2 * n);
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    while (k >= 2 && !(orient2d(pts[h[k - 2]], pts[h[k - 1]], pts[i]) > 0)) --k;
    h[k++] = i;
  }
  for (size_t i = n - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && !(orient2d(pts[h[k - 2]], pts[h[k - 1]], pts[i]) > 0)) --k;
    h[k++] = i;
  }
  h.resize(k - 1);  // the last point repeats the first
  return h;
}

}  // namespace

double orient2d(XY a, XY b, XY c) {
  const double detleft = (a.x - c.x) * (b.y - c.y);
  const double detright = (a.y - c.y) * (b.x - c.x);
  const double det = detleft - detright;
  double detsum = 0;
  if (detleft > 0) {
    if (detright <= 0) return det;
    detsum = detleft + detright;
  } else if (detleft < 0) {
    if (detright >= 0) return det;
    detsum = -detleft - detright;
  } else {
    return det;
  }
  const double bound = kCcwErrBoundA * detsum;
  if (det >= bound || -det >= bound) return det;
  return orient2d_exact(a, b, c);
}

RingPosition locate_in_ring(XY p, std::span<const XY> ring) {
  const size_t n = ring.size();
  if (n == 0) return RingPosition::Outside;
  int winding = 0;
  const auto edge = [&](XY a, XY b) {
    const double o = orient2d(a, b, p);
    if (o == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) &&
        std::min(a.y, b.y) <= p.y && p.y <= std::max(a.y, b.y)) {
      return true;
    }
    if (a.y <= p.y) {
      if (b.y > p.y && o > 0) ++winding;
    } else if (b.y <= p.y && o < 0) {
      --winding;
    }
    return false;
  };
  for (size_t i = 0; i + 1 < n; ++i) {
    if (edge(ring[i], ring[i + 1])) return RingPosition::Boundary;
  }
  if (!(ring.front() == ring.back()) || n == 1) {
    if (edge(ring.back(), ring.front())) return RingPosition::Boundary;
  }
  return winding != 0 ? RingPosition::Inside : RingPosition::Outside;
}

Ring concave_hull(std::span<const XY> points, double concavity) {
  std::vector<XY> pts;
  pts.reserve(points.size());
  for (const XY& p : points) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) pts.push_back(p);
  }
  std::sort(pts.begin(), pts.end(), xy_less);
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());

  const std::vector<size_t> hull = convex_hull(pts);
  Ring ring;
  if (hull.size() < 3) {
    for (size_t i : hull) ring.push_back(pts[i]);
    if (!ring.empty()) ring.push_back(ring.front());
    return ring;
  }

  std::vector<bool> on_hull(pts.size(), false);
  for (size_t i : hull) on_hull[i] = true;
  std::vector<BPoint> interior_values;
  interior_values.reserve(pts.size() - hull.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    if (!on_hull[i]) interior_values.push_back(to_b(pts[i]));
  }
  bgi::rtree<BPoint, bgi::rstar<16>> interior(interior_values.begin(), interior_values.end());

  struct Edge {
    XY a;
    XY b;
  };
  std::vector<Edge> edges;
  bgi::rtree<EdgeValue, bgi::rstar<16>> edge_tree;
  std::deque<uint32_t> queue;
  const auto add_edge = [&](XY a, XY b) {
    const auto id = static_cast<uint32_t>(edges.size());
    edges.push_back({a, b});
    edge_tree.insert({BSegment(to_b(a), to_b(b)), id});
    return id;
  };
  for (size_t i = 0; i < hull.size(); ++i) {
    queue.push_back(add_edge(pts[hull[i]], pts[hull[(i + 1) % hull.size()]]));
  }

  // The interior point this edge bends to, if it bends.
  const auto bend_point = [&](uint32_t id) -> std::optional<XY> {
    if (interior.empty()) return std::nullopt;
    const Edge e = edges[id];
    std::vector<BPoint> nearest;
    interior.query(bgi::nearest(BSegment(to_b(e.a), to_b(e.b)), 1), std::back_inserter(nearest));
    if (nearest.empty()) return std::nullopt;
    const XY p = from_b(nearest.front());
    const double length = distance(e.a, e.b);
    const double decision = std::min(distance(p, e.a), distance(p, e.b));
    if (!(length / decision > concavity)) return std::nullopt;
    // Refuse when another edge is strictly nearer to p; the window is
    // widened a little so that rounding cannot hide such an edge.
    const double d = segment_distance(p, e.a, e.b);
    const double r = d * (1 + 1e-9) + 1e-300;
    const BBox window(BPoint(p.x - r, p.y - r), BPoint(p.x + r, p.y + r));
    std::vector<EdgeValue> near_edges;
    edge_tree.query(bgi::intersects(window), std::back_inserter(near_edges));
    for (const EdgeValue& v : near_edges) {
      if (v.second == id) continue;
      const Edge& o = edges[v.second];
      if (segment_distance(p, o.a, o.b) < d) return std::nullopt;
    }
    return p;
  };

  while (!queue.empty()) {
    const uint32_t id = queue.front();
    queue.pop_front();
    const Edge e = edges[id];
    if (const auto p = bend_point(id)) {
      interior.remove(to_b(*p));
      edge_tree.remove(EdgeValue(BSegment(to_b(e.a), to_b(e.b)), id));
      const uint32_t second = add_edge(*p, e.b);
      const uint32_t first = add_edge(e.a, *p);
      queue.push_front(second);
      queue.push_front(first);
    } else {
      if (ring.empty() || !(ring.back() == e.a)) ring.push_back(e.a);
      ring.push_back(e.b);
    }
  }
  if (!ring.empty() && !(ring.front() == ring.back())) ring.push_back(ring.front());
  return ring;
}

}  // namespace qv::algo
