// Lateral footprint correction: a column sensor looks along the aircraft's
// body down axis, so a pitched or rolled aircraft measures beside the logged
// position. Every row is moved to where that axis meets the ground the row's
// height below. Pure: no I/O, no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/result.h"

namespace qv::algo::lateral_correction {

// The error of one input row (row: 0-based index in the input).
class LateralCorrectionError {
 public:
  enum class Kind : uint8_t {
    MissingValue,
    NonPositiveAltitude,
    TiltOutsideEnvelope,
    // The footprint lands past a pole or is not a finite position: stored,
    // it would be a point no map can place.
    FootprintOffGlobe,
  };

  // field: "pitch", "roll", "heading" or "altitude".
  static LateralCorrectionError missing_value(uint64_t row, std::string field);
  static LateralCorrectionError non_positive_altitude(uint64_t row, double height_m);
  static LateralCorrectionError tilt_outside_envelope(uint64_t row, double tilt_deg,
                                                      double pitch_deg, double roll_deg);
  static LateralCorrectionError footprint_off_globe(uint64_t row, double lat, double lon);

  Kind kind() const { return kind_; }
  uint64_t row() const { return row_; }
  const std::string& field() const { return field_; }
  double height_m() const { return a_; }
  double tilt_deg() const { return a_; }
  double pitch_deg() const { return b_; }
  double roll_deg() const { return c_; }
  double footprint_lat() const { return a_; }
  double footprint_lon() const { return b_; }

  // "row 2: pitch is missing or non-finite", ...
  std::string message() const;

 private:
  explicit LateralCorrectionError(Kind k) : kind_(k) {}

  Kind kind_;
  uint64_t row_ = 0;
  std::string field_;
  double a_ = 0;
  double b_ = 0;
  double c_ = 0;
};

struct LateralCorrectionSummary {
  uint64_t corrected_count = 0;
  double mean_offset_m = 0;     // mean horizontal move
  double max_offset_m = 0;      // largest horizontal move
  double mean_bearing_deg = 0;  // of the summed move, [0, 360) clockwise from north
  friend bool operator==(const LateralCorrectionSummary&,
                         const LateralCorrectionSummary&) = default;
};

struct LateralCorrectionOutput {
  std::vector<SensorPoint> rows;    // input order, skipped rows left out
  std::vector<size_t> source_rows;  // each row's index in the input
  LateralCorrectionSummary summary;
};

// Moves every row's lat/lon to its footprint. A row without finite pitch,
// roll and heading, without a finite height (alt_ttf, else altitude), with a
// height <= 0, tilted so far that cos(pitch) * cos(roll) < 0.1 (about
// 84.3 degrees of combined tilt), or whose footprint lands past a pole or
// off the globe fails: with skip_invalid the row is left out, otherwise the
// first such row's error is returned and no rows.
Result<LateralCorrectionOutput, LateralCorrectionError> run_with_summary(
    std::span<const SensorPoint> rows, bool skip_invalid);

}  // namespace qv::algo::lateral_correction
