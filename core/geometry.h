// Plain geometry shared by formats, algorithms, storage and tiles.
// x is longitude and y latitude, WGS84 degrees, unless a module says it
// works in projected metres.
#pragma once

#include <vector>

namespace qv {

struct XY {
  double x = 0;
  double y = 0;
  friend bool operator==(const XY&, const XY&) = default;
};

// A ring is kept exactly as given: neither closed nor oriented here.
using Ring = std::vector<XY>;
// First ring is the outer boundary, further rings are holes.
using PolygonRings = std::vector<Ring>;
using LineString = std::vector<XY>;

}  // namespace qv
