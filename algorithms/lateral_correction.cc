// Lateral footprint correction and its error texts. The body down axis is
// rotated by heading, pitch and roll (aerospace yaw-pitch-roll order, in a
// north-east-down frame) and scaled until its vertical part equals the
// row's height.
#include "algorithms/lateral_correction.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "core/longitude.h"
#include "core/numfmt.h"

namespace qv::algo::lateral_correction {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kMetresPerDeg = 111320.0;

bool finite_opt(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

}  // namespace

LateralCorrectionError LateralCorrectionError::missing_value(uint64_t row, std::string field) {
  LateralCorrectionError e(Kind::MissingValue);
  e.row_ = row;
  e.field_ = std::move(field);
  return e;
}

LateralCorrectionError LateralCorrectionError::non_positive_altitude(uint64_t row,
                                                                     double height_m) {
  LateralCorrectionError e(Kind::NonPositiveAltitude);
  e.row_ = row;
  e.a_ = height_m;
  return e;
}

LateralCorrectionError LateralCorrectionError::tilt_outside_envelope(uint64_t row, double tilt_deg,
                                                                     double pitch_deg,
                                                                     double roll_deg) {
  LateralCorrectionError e(Kind::TiltOutsideEnvelope);
  e.row_ = row;
  e.a_ = tilt_deg;
  e.b_ = pitch_deg;
  e.c_ = roll_deg;
  return e;
}

LateralCorrectionError LateralCorrectionError::footprint_off_globe(uint64_t row, double lat,
                                                                   double lon) {
  LateralCorrectionError e(Kind::FootprintOffGlobe);
  e.row_ = row;
  e.a_ = lat;
  e.b_ = lon;
  return e;
}

std::string LateralCorrectionError::message() const {
  switch (kind_) {
    case Kind::MissingValue:
      return fmt::format("row {}: {} is missing or non-finite", row_, field_);
    case Kind::NonPositiveAltitude:
      return fmt::format("row {}: altitude must be > 0 m AGL (got {})", row_, display_float(a_));
    case Kind::TiltOutsideEnvelope:
      return fmt::format(
          "row {}: combined tilt of {:.1f}° is outside the flight envelope (pitch={:.1f}°, "
          "roll={:.1f}°)",
          row_, a_, b_, c_);
    case Kind::FootprintOffGlobe:
      return fmt::format(
          "row {}: the footprint lies past a pole or off the globe (latitude {}, longitude {})",
          row_, display_float(a_), display_float(b_));
  }
  return {};
}

Result<LateralCorrectionOutput, LateralCorrectionError> run_with_summary(
    std::span<const SensorPoint> rows, bool skip_invalid) {
  LateralCorrectionOutput out;
  out.rows.reserve(rows.size());
  out.source_rows.reserve(rows.size());
  double sum_offset = 0;
  double sum_dn = 0;
  double sum_de = 0;
  double max_offset = 0;

  for (size_t k = 0; k < rows.size(); ++k) {
    const SensorPoint& row = rows[k];
    // Validity: the first failing check decides.
    std::optional<LateralCorrectionError> err;
    double h = 0;
    if (!finite_opt(row.pitch)) {
      err = LateralCorrectionError::missing_value(k, "pitch");
    } else if (!finite_opt(row.roll)) {
      err = LateralCorrectionError::missing_value(k, "roll");
    } else if (!finite_opt(row.heading)) {
      err = LateralCorrectionError::missing_value(k, "heading");
    } else if (finite_opt(row.alt_ttf)) {
      h = *row.alt_ttf;
    } else if (finite_opt(row.altitude)) {
      h = *row.altitude;
    } else {
      err = LateralCorrectionError::missing_value(k, "altitude");
    }
    if (!err && h <= 0) err = LateralCorrectionError::non_positive_altitude(k, h);

    double p = 0;
    double r = 0;
    double psi = 0;
    double c = 0;
    if (!err) {
      p = *row.pitch * kDegToRad;
      r = *row.roll * kDegToRad;
      psi = *row.heading * kDegToRad;
      // Vertical component of the tilted down axis.
      c = std::cos(p) * std::cos(r);
      if (c < 0.1) {
        const double tilt = std::acos(std::fmax(c, -1.0)) * kRadToDeg;
        err = LateralCorrectionError::tilt_outside_envelope(k, tilt, *row.pitch, *row.roll);
      }
    }
    double dn = 0;
    double de = 0;
    double lat = 0;
    double lon = 0;
    if (!err) {
      const double cr = std::cos(r);
      const double sp = std::sin(p);
      const double sr = std::sin(r);
      const double cpsi = std::cos(psi);
      const double spsi = std::sin(psi);
      dn = h * (cr * sp * cpsi + sr * spsi) / c;
      de = h * (cr * sp * spsi - sr * cpsi) / c;
      lat = row.lat + dn / kMetresPerDeg;
      // A footprint across the antimeridian is written back in [-180, 180].
      lon = wrap_lon(row.lon + de / (kMetresPerDeg * std::cos(row.lat * kDegToRad)));
      if (!(std::fabs(lat) <= 90 && std::fabs(lon) <= 180)) {
        err = LateralCorrectionError::footprint_off_globe(k, lat, lon);
      }
    }
    if (err) {
      if (!skip_invalid) return Err(std::move(*err));
      continue;
    }
    SensorPoint moved = row;
    moved.lat = lat;
    moved.lon = lon;
    out.rows.push_back(std::move(moved));
    out.source_rows.push_back(k);

    const double offset = std::hypot(dn, de);
    sum_dn += dn;
    sum_de += de;
    sum_offset += offset;
    max_offset = std::fmax(max_offset, offset);
  }

  LateralCorrectionSummary& s = out.summary;
  s.corrected_count = out.rows.size();
  if (s.corrected_count > 0) {
    s.mean_offset_m = sum_offset / static_cast<double>(s.corrected_count);
    s.max_offset_m = max_offset;
    double b = std::fmod(std::atan2(sum_de, sum_dn) * kRadToDeg, 360.0);
    if (b < 0) b += 360.0;
    s.mean_bearing_deg = b;
  }
  return out;
}

}  // namespace qv::algo::lateral_correction
