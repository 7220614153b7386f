// Whole-turn moves of longitudes; see longitude.h.
#include "core/longitude.h"

#include <cmath>

namespace qv {
namespace {

// lon moved by the fewest whole turns that bring lon - centre into
// [-180, 180].
double nearest_turn(double lon, double centre) {
  const double d = lon - centre;
  if (!std::isfinite(d)) return lon;
  if (d > 180.0) return lon - 360.0 * std::ceil((d - 180.0) / 360.0);
  if (d < -180.0) return lon + 360.0 * std::ceil((-d - 180.0) / 360.0);
  return lon;
}

}  // namespace

double unwrap_lon(double lon, double ref_lon) {
  return nearest_turn(lon, ref_lon);
}

double wrap_lon(double lon) {
  return nearest_turn(lon, 0.0);
}

double LonUnwrap::operator()(double lon) {
  if (!ref_) {
    if (std::isfinite(lon)) ref_ = lon;
    return lon;
  }
  return unwrap_lon(lon, *ref_);
}

}  // namespace qv
