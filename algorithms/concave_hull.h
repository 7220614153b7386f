// Planar hull geometry for the survey-area check: an exact orientation
// predicate, the position of a point relative to a ring, and the concave
// hull of a point set (convex hull edges bent inward to nearby points).
#pragma once

#include <span>

#include "core/geometry.h"

namespace qv::algo {

// Positive when a, b, c turn counterclockwise, negative when clockwise, 0
// when collinear. The sign is exact for finite inputs whose products
// neither overflow nor underflow; NaN inputs give NaN.
double orient2d(XY a, XY b, XY c);

enum class RingPosition { Inside, Outside, Boundary };

// Where p lies relative to the ring (closed or not; the closing edge is
// implied): Boundary on any edge or vertex, otherwise Inside when the ring
// winds around p (non-zero winding number). Exact; a NaN point is Outside.
RingPosition locate_in_ring(XY p, std::span<const XY> ring);

// The concave hull of the finite points (repeats and non-finite points are
// ignored), as a closed counterclockwise ring whose first vertex is
// repeated at the end. Starting from the convex hull, an edge is bent
// inward to the interior point nearest to it, unless another edge is
// strictly nearer to that point, while the edge's length divided by the
// distance from that point to the nearer end of the edge exceeds
// concavity; a larger concavity keeps more of the convex hull. Fewer than
// three non-collinear points give a degenerate ring of fewer than four
// vertices (empty for no points).
Ring concave_hull(std::span<const XY> points, double concavity);

}  // namespace qv::algo
