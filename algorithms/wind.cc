// Wind estimation over one-second records and the wind rose. One pass puts
// the points into an ordered map of seconds; everything after that works on
// the per-second records, with per-window work proportional to its length.
#include "algorithms/wind.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/longitude.h"
#include "core/saturate.h"

namespace qv::algo::wind {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kEarthRadiusM = 6371000.0;
// Smallest det / trace^2 of a solvable window's normal matrix. Collinear
// tilt directions leave only the rounding of the sums, about 1e-16 of
// trace^2 (an absolute bound on det grows past that with the window's
// length), while windows flown in turns stay above 1e-3.
constexpr double kMinRelativeDet = 1e-10;

double normalise_deg(double a) {
  double r = std::fmod(a, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

bool finite_opt(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

bool qualifies(const SensorPoint& p) {
  return p.ts_ms && finite_opt(p.pitch) && finite_opt(p.roll) && finite_opt(p.heading) &&
         std::isfinite(p.lat) && std::isfinite(p.lon);
}

// floor(ts / 1000): -1 ms belongs to second -1.
int64_t second_of(int64_t ts_ms) {
  int64_t s = ts_ms / 1000;
  if (ts_ms % 1000 < 0) --s;
  return s;
}

// Window length or step in records: rounded half away from zero,
// saturated, and at least 1.
int64_t record_count(double seconds) {
  const int64_t r = saturating_round<int64_t>(seconds);
  return r < 2 ? 1 : r;
}

// (a + b) / 2 truncated toward zero, without overflowing for time stamps
// near the ends of the int64 range.
int64_t midpoint_ms(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum / 2;
  // Only reached when a and b share a sign, where halving each part and
  // their remainders truncates the same way as halving the sum.
  return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

}  // namespace

std::vector<double> smooth(std::span<const double> values) {
  const size_t n = values.size();
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t lo = i >= 2 ? i - 2 : 0;
    const size_t hi = std::min(i + 3, n);
    double sum = 0;
    for (size_t k = lo; k < hi; ++k) sum += values[k];
    out[i] = sum / static_cast<double>(hi - lo);
  }
  return out;
}

std::vector<double> gradient(std::span<const double> values, std::span<const double> times) {
  const size_t n = values.size();
  std::vector<double> out(n);
  if (n < 2) return out;  // outside the contract
  out[0] = (values[1] - values[0]) / (times[1] - times[0]);
  out[n - 1] = (values[n - 1] - values[n - 2]) / (times[n - 1] - times[n - 2]);
  for (size_t i = 1; i + 1 < n; ++i) {
    out[i] = (values[i + 1] - values[i - 1]) / (times[i + 1] - times[i - 1]);
  }
  return out;
}

double median(std::span<const double> values) {
  std::vector<double> v;
  v.reserve(values.size());
  for (double x : values) {
    if (std::isfinite(x)) v.push_back(x);
  }
  if (v.empty()) return 0.0;
  if (v.size() == 1) return v[0];
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  if (v.size() % 2 == 1) return v[mid];
  return 0.5 * (v[mid - 1] + v[mid]);
}

size_t usable_bucket_count(std::span<const SensorPoint> points) {
  std::set<int64_t> seconds;
  for (const SensorPoint& p : points) {
    if (qualifies(p)) seconds.insert(second_of(*p.ts_ms));
  }
  return seconds.size();
}

std::vector<WindEstimate> run(const WindSolverInput& in, WindowTally* tally) {
  WindowTally unused;
  WindowTally& count = tally != nullptr ? *tally : unused;
  // 1. One bucket per whole second of qualifying points. Longitudes are
  // unwrapped around the first point's, so that a flight across the
  // antimeridian keeps one continuous track; positions handed back are
  // wrapped again.
  std::map<int64_t, SecondBucket> buckets;
  LonUnwrap unwrap;
  for (const SensorPoint& p : in.points) {
    if (!qualifies(p)) continue;
    SecondBucket& b = buckets[second_of(*p.ts_ms)];
    b.sum_lat += p.lat;
    b.sum_lon += unwrap(p.lon);
    b.sum_pitch += *p.pitch;
    b.sum_roll += *p.roll;
    const double h = *p.heading * kDegToRad;
    b.sum_sin_heading += std::sin(h);
    b.sum_cos_heading += std::cos(h);
    ++b.count;
    if (finite_opt(p.altitude)) {
      b.sum_altitude += *p.altitude;
      ++b.altitude_count;
    }
  }
  if (buckets.size() < 2) return {};

  // 2. Per-second means.
  std::vector<BucketMean> sec;
  sec.reserve(buckets.size());
  for (const auto& [second, b] : buckets) {
    const auto n = static_cast<double>(b.count);
    BucketMean m;
    m.ts_ms = second * 1000 + 500;
    m.lat = b.sum_lat / n;
    m.lon = b.sum_lon / n;
    m.altitude = b.altitude_count > 0 ? b.sum_altitude / static_cast<double>(b.altitude_count)
                                      : std::numeric_limits<double>::quiet_NaN();
    m.pitch = b.sum_pitch / n;
    m.roll = b.sum_roll / n;
    m.heading = std::atan2(b.sum_sin_heading, b.sum_cos_heading) * kRadToDeg;
    sec.push_back(m);
  }
  const size_t n = sec.size();

  // 3. Local track on a sphere about the first second.
  double sum_lat = 0;
  for (const BucketMean& m : sec) sum_lat += m.lat;
  const double cos_mean_lat = std::cos(sum_lat / static_cast<double>(n) * kDegToRad);
  const double lat0 = sec[0].lat;
  const double lon0 = sec[0].lon;
  std::vector<double> x(n);
  std::vector<double> y(n);
  std::vector<double> t(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = (sec[i].lon - lon0) * kDegToRad * kEarthRadiusM * cos_mean_lat;
    y[i] = (sec[i].lat - lat0) * kDegToRad * kEarthRadiusM;
    t[i] = static_cast<double>(sec[i].ts_ms) / 1000.0;
  }

  // 4. Ground velocity from the smoothed track, over the real times.
  const std::vector<double> vx = gradient(smooth(x), t);
  const std::vector<double> vy = gradient(smooth(y), t);

  // 5. Tilt direction and usability of every second.
  std::vector<double> tilt_e(n);
  std::vector<double> tilt_n(n);
  std::vector<bool> usable(n);
  for (size_t i = 0; i < n; ++i) {
    const double sp = std::sin(sec[i].pitch * kDegToRad);
    const double cp = std::cos(sec[i].pitch * kDegToRad);
    const double sr = std::sin(sec[i].roll * kDegToRad);
    const double cr = std::cos(sec[i].roll * kDegToRad);
    const double sh = std::sin(sec[i].heading * kDegToRad);
    const double ch = std::cos(sec[i].heading * kDegToRad);
    // -sin(pitch) along the nose (sh, ch) plus sin(roll) along the right wing (ch, -sh).
    const double tx = ch * sr - sh * sp;
    const double ty = -(sh * sr + ch * sp);
    const double len = std::sqrt(tx * tx + ty * ty);
    const double c = std::clamp(cr * cp, -1.0, 1.0);
    const double tilt_deg = std::acos(c) * kRadToDeg;
    if (len > 1e-6) {
      tilt_e[i] = tx / len;
      tilt_n[i] = ty / len;
    }
    const double ground_speed = std::sqrt(vx[i] * vx[i] + vy[i] * vy[i]);
    usable[i] = std::isfinite(sec[i].altitude) && sec[i].altitude > in.min_altitude_m &&
                ground_speed > in.min_ground_speed_ms && tilt_deg > in.min_tilt_deg && len > 0.001;
  }

  // 6. Sliding windows.
  const int64_t len = record_count(in.window_length_s);
  const int64_t step = record_count(in.window_step_s);
  const auto total = static_cast<int64_t>(n);
  std::vector<WindEstimate> out;
  if (total < len) return out;
  std::vector<size_t> use;
  std::vector<double> lats;
  std::vector<double> lons;
  const auto solve_window = [&](int64_t start) {
    use.clear();
    for (int64_t i = start; i < start + len; ++i) {
      if (usable[static_cast<size_t>(i)]) use.push_back(static_cast<size_t>(i));
    }
    const size_t k = use.size();
    if (k < 2) {
      ++count.few_usable;
      return;
    }
    const auto kd = static_cast<double>(k);
    double ss = 0;
    double cc = 0;
    for (size_t i : use) {
      ss += std::sin(sec[i].heading * kDegToRad);
      cc += std::cos(sec[i].heading * kDegToRad);
    }
    const double diversity = 1.0 - std::hypot(ss / kd, cc / kd);
    if (diversity < in.heading_diversity_gate || std::isnan(diversity)) {
      ++count.low_diversity;
      return;
    }
    // Each second: N*a - E*b = vx*N - vy*E, i.e. (v - w) parallel to (E, N).
    double snn = 0;
    double sne = 0;
    double see = 0;
    double scn = 0;
    double sce = 0;
    for (size_t i : use) {
      const double e = tilt_e[i];
      const double nn = tilt_n[i];
      const double c = vx[i] * nn - vy[i] * e;
      snn += nn * nn;
      sne += nn * e;
      see += e * e;
      scn += c * nn;
      sce += c * e;
    }
    const double det = snn * see - sne * sne;
    const double trace = snn + see;
    if (!(std::fabs(det) > kMinRelativeDet * trace * trace)) {
      ++count.singular;
      return;
    }
    const double a = (scn * see - sne * sce) / det;
    const double b = (sne * scn - snn * sce) / det;
    WindEstimate est;
    est.direction_deg = normalise_deg(std::atan2(-a, -b) * kRadToDeg + 360.0);
    est.speed_ms = std::sqrt(a * a + b * b) * in.wind_speed_correction;
    est.ts_ms = midpoint_ms(sec[static_cast<size_t>(start + len - 1)].ts_ms,
                            sec[static_cast<size_t>(start)].ts_ms);
    lats.clear();
    lons.clear();
    for (size_t i : use) {
      lats.push_back(sec[i].lat);
      lons.push_back(sec[i].lon);
    }
    est.lat = median(lats);
    est.lon = wrap_lon(median(lons));
    est.heading_diversity = diversity;
    est.usable_buckets = static_cast<uint32_t>(k);
    out.push_back(est);
  };
  for (int64_t start = 0;;) {
    ++count.windows;
    solve_window(start);
    // Next start, while start + len <= total, without overflowing on a
    // saturated step.
    if (step > total - len - start) break;
    start += step;
  }
  return out;
}

std::optional<WindRose> wind_rose(std::span<const WindEstimate> estimates, uint32_t sectors,
                                  std::span<const double> speed_bin_edges) {
  if (estimates.empty() || sectors == 0) return std::nullopt;
  const double width = 360.0 / static_cast<double>(sectors);
  const double half = 0.5 * width;
  WindRose rose;
  rose.sectors = sectors;
  rose.speed_bin_edges.assign(speed_bin_edges.begin(), speed_bin_edges.end());
  rose.counts.assign(sectors, std::vector<uint32_t>(speed_bin_edges.size() + 1, 0));
  const auto s64 = static_cast<int64_t>(sectors);
  for (const WindEstimate& e : estimates) {
    double f = std::fmod(e.direction_deg, 360.0);
    if (f < 0) f += 360.0;
    const int64_t q = saturating_cast<int64_t>(std::floor((f + half) / width));
    const auto sector = static_cast<size_t>(((q % s64) + s64) % s64);
    size_t bin = 0;
    while (bin < speed_bin_edges.size() && !(e.speed_ms < speed_bin_edges[bin])) ++bin;
    ++rose.counts[sector][bin];
    ++rose.total;
  }
  rose.sector_pct.resize(sectors);
  for (size_t s = 0; s < sectors; ++s) {
    uint64_t sum = 0;
    for (uint32_t c : rose.counts[s]) sum += c;
    rose.sector_pct[s] = static_cast<double>(sum) / static_cast<double>(rose.total) * 100.0;
  }
  return rose;
}

}  // namespace qv::algo::wind
