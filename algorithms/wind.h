// Wind estimation from the flight log of a multirotor alone, and the wind
// rose of a list of estimates. The log is reduced to one record per whole
// second; over sliding windows, least squares finds the wind w for which the
// air-relative velocity v - w is most nearly parallel to the direction in
// which the aircraft tilts its thrust. Pure: no I/O, no state, no failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/model.h"

namespace qv::algo::wind {

// The points (lat, lon, ts_ms, altitude, pitch, roll and heading are read)
// and the solver settings; the defaults are those of the built-in config.
// points is a view: the caller keeps the points alive for the call.
struct WindSolverInput {
  std::span<const SensorPoint> points;
  double window_length_s = 180.0;       // rounded to whole one-second records
  double window_step_s = 30.0;          // rounded likewise
  double heading_diversity_gate = 0.4;  // smallest 1 - |mean heading vector|
  double min_altitude_m = 15.0;         // usable seconds are strictly higher
  double min_ground_speed_ms = 0.5;     // ... strictly faster over ground
  double min_tilt_deg = 3.0;            // ... strictly more tilted
  double wind_speed_correction = 1.0;   // factor on every estimated speed
};

// One accepted window.
struct WindEstimate {
  double lat = 0;  // median over the window's usable seconds
  double lon = 0;
  int64_t ts_ms = 0;             // midpoint of the window's first and last second
  double direction_deg = 0;      // wind comes from, [0, 360)
  double speed_ms = 0;           // times wind_speed_correction
  double heading_diversity = 0;  // 1 - rho over the usable seconds
  uint32_t usable_buckets = 0;
  friend bool operator==(const WindEstimate&, const WindEstimate&) = default;
};

// Running sums of the qualifying points of one whole second.
struct SecondBucket {
  double sum_lat = 0;
  double sum_lon = 0;
  double sum_pitch = 0;
  double sum_roll = 0;
  double sum_sin_heading = 0;
  double sum_cos_heading = 0;
  uint32_t count = 0;
  double sum_altitude = 0;  // present, finite altitudes only
  uint32_t altitude_count = 0;
};

// One second after averaging.
struct BucketMean {
  int64_t ts_ms = 0;  // second * 1000 + 500
  double lat = 0;
  double lon = 0;
  double altitude = 0;  // NaN when no point of the second had one
  double pitch = 0;
  double roll = 0;
  double heading = 0;  // circular mean, degrees in (-180, 180]
};

// Why the windows of runs were refused: each window counts once, under the
// first check it failed. run() adds to it, so one tally can sum several runs.
struct WindowTally {
  uint64_t windows = 0;        // windows laid, accepted or not
  uint64_t few_usable = 0;     // fewer than 2 usable seconds
  uint64_t low_diversity = 0;  // below the heading-diversity gate
  uint64_t singular = 0;       // tilt directions too nearly parallel to solve
};

// Estimates in window order; empty when no window was accepted. When tally
// is given, the run's windows are added to it.
std::vector<WindEstimate> run(const WindSolverInput& input, WindowTally* tally = nullptr);

// The number of one-second records run() forms from these points.
size_t usable_bucket_count(std::span<const SensorPoint> points);

// Centred moving average over five values (fewer at the two ends).
std::vector<double> smooth(std::span<const double> values);

// Central differences inside, one-sided at the ends, over the given times.
// values and times have the same length, at least 2.
std::vector<double> gradient(std::span<const double> values, std::span<const double> times);

// Median of the finite values (mean of the two middle ones for an even
// count); 0 when there is none.
double median(std::span<const double> values);

// Histogram of the estimates by direction sector (sector 0 centred on north,
// clockwise) and speed bin (bin k holds speeds from edge k-1 up to but not
// including edge k). Absent when estimates is empty or sectors is 0.
std::optional<WindRose> wind_rose(std::span<const WindEstimate> estimates, uint32_t sectors,
                                  std::span<const double> speed_bin_edges);

}  // namespace qv::algo::wind
