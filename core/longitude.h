// Longitudes of one survey kept continuous across the antimeridian. Stored
// coordinates stay as given, in [-180, 180]; a mean or a local projection
// over readings on both sides of ±180 would land on the far side of the
// globe. So each computation unwraps its longitudes around one reference
// reading, works on the unwrapped values, and wraps any longitude it hands
// back into [-180, 180].
#pragma once

#include <optional>

namespace qv {

// lon moved by whole turns to within 180 degrees of ref_lon. A longitude
// already within 180 degrees (every one of a survey away from the
// antimeridian) comes back unchanged, bit for bit, and so does a non-finite
// one.
double unwrap_lon(double lon, double ref_lon);

// lon moved by whole turns into [-180, 180]; unchanged when already inside
// or not finite.
double wrap_lon(double lon);

// Unwraps a stream of longitudes around the first finite one it is given.
class LonUnwrap {
 public:
  double operator()(double lon);

 private:
  std::optional<double> ref_;
};

}  // namespace qv
