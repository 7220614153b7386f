// Track segmentation: projection, decimation, the classifier's main pass,
// pattern ranking, gap filling and the per-point labels.
//
// Tuned for one flight of up to a few hundred thousand points decimated to
// about one point per metre: the main pass offers each step to the
// candidate patterns in pattern order, so the order is kept incrementally
// (only the pattern that took the previous step can be out of place).
#include "algorithms/track_segmentation.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "core/longitude.h"

namespace qv::algo {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kDegToRad = 0.017453292519943295;
// Degrees of latitude per metre: the double nearest 1/111320.
constexpr double kDegPerMetre = 8.98311174991017e-6;
// Angles here stay within a few turns of [0, 2pi]; the cap only guards
// against absurd magnitudes, where whole turns no longer change the value.
constexpr int kMaxTurns = 16;

// Brings a finite angle into [0, 2pi] by whole turns.
double wrap_turn(double a) {
  if (!std::isfinite(a)) return a;
  for (int k = 0; k < kMaxTurns && a > kTwoPi; ++k) a -= kTwoPi;
  for (int k = 0; k < kMaxTurns && a < 0; ++k) a += kTwoPi;
  return a;
}

// Shifts a by whole turns toward reference until they are at most pi apart.
double align(double reference, double a) {
  if (!std::isfinite(reference) || !std::isfinite(a)) return reference;
  for (int k = 0; k < kMaxTurns && std::fabs(a - reference) > kPi; ++k) {
    a += a > reference ? -kTwoPi : kTwoPi;
  }
  return a;
}

double dot(XY a, XY b) {
  return a.x * b.x + a.y * b.y;
}
XY minus(XY a, XY b) {
  return {a.x - b.x, a.y - b.y};
}
double distance(XY a, XY b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// The pattern order: a strict total order (ids are unique), so the sorted
// list is unique whichever way it is reached.
bool comes_before(const Pattern& a, const Pattern& b) {
  const size_t na = a.scan_lines.size();
  const size_t nb = b.scan_lines.size();
  if (na <= 2 && nb <= 2 && a.length != b.length) return a.length > b.length;
  if (na != nb) return na > nb;
  if (a.length != b.length) return a.length > b.length;
  return a.id > b.id;
}

}  // namespace

bool DeviationTracker::accept(double x, double w) {
  double new_weight = 0;
  double new_mean = 0;
  if (weight == 0) {
    reference = x;
    new_weight = weight + w;
    new_mean = mean + (x - mean) * w / new_weight;
  } else {
    double sigma = std::sqrt(std::fabs(m2) / weight);
    if (min_deviation && *min_deviation > sigma) sigma = *min_deviation;
    if (max_deviation && sigma > *max_deviation) sigma = *max_deviation;
    const double tolerance = sigma * sigma_factor;
    if (std::fabs(x - mean) > tolerance) return false;
    new_weight = weight + w;
    new_mean = mean + (x - mean) * w / new_weight;
    if (std::fabs(new_mean - reference) > tolerance) return false;
  }
  m2 += (x - new_mean) * (x - mean) * w;
  weight = new_weight;
  mean = new_mean;
  return true;
}

Classifier::Classifier(std::vector<XY> points, const TrackSegmentationParams& params)
    : points_(std::move(points)), params_(params) {}

void Classifier::process_with_progress(const Progress& progress) {
  const size_t n = points_.size();
  const size_t steps = n > 0 ? n - 1 : 0;
  progress(0);
  const size_t every = std::max<size_t>(steps / 256, 1);
  for (size_t i = 0; i + 1 < n; ++i) {
    const XY v = minus(points_[i + 1], points_[i]);
    const double angle = wrap_turn(std::atan2(v.y, v.x));
    const double len = std::sqrt(v.x * v.x + v.y * v.y);
    // Repeated positions and non-finite coordinates join no pattern.
    if (len != 0 && std::isfinite(len)) process_vector(i, angle, len);
    if ((i + 1) % every == 0) progress(i + 1);
  }
  for (Pattern& p : store_) {
    const size_t lines = p.scan_lines.size();
    if (lines >= 2) {
      p.period = p.scan_lines.back().mean_offset.value_or(0.0) / static_cast<double>(lines - 1);
    }
  }
  progress(steps);
}

void Classifier::restore_order() {
  if (!unsorted_) return;
  const auto pos = static_cast<std::ptrdiff_t>(*unsorted_);
  unsorted_.reset();
  const size_t idx = order_[static_cast<size_t>(pos)];
  order_.erase(order_.begin() + pos);
  const auto at = std::lower_bound(order_.begin(), order_.end(), idx, [this](size_t a, size_t b) {
    return comes_before(store_[a], store_[b]);
  });
  order_.insert(at, idx);
}

void Classifier::process_vector(size_t i, double angle, double len) {
  const XY a = points_[i];
  const XY b = points_[i + 1];
  const XY mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
  restore_order();
  for (size_t pos = 0; pos < order_.size(); ++pos) {
    if (offer(at(pos), i, angle, len, mid)) {
      unsorted_ = pos;
      return;
    }
  }
  new_pattern(i, angle, len, mid);
  unsorted_ = order_.size() - 1;
}

bool Classifier::offer(Pattern& p, size_t i, double angle, double len, XY mid) {
  // Direction: along the pattern's heading, or reversed (the next pass).
  const double theta0 = p.heading.mean;
  const double rev = wrap_turn(theta0 + kPi);
  const double a1 = align(theta0, angle);
  const double a2 = align(rev, angle);
  const bool reversed = std::fabs(a2 - rev) < std::fabs(a1 - theta0);
  const double sample = reversed ? align(theta0, angle - kPi) : a1;
  if (!p.heading.accept(sample, len)) return false;

  const double theta = p.heading.mean;
  const double sn = std::sin(theta);
  const double cs = std::cos(theta);
  const XY o = p.origin;
  // Cross-track offset, positive to the right of the heading.
  const double c = sn * (mid.x - o.x) - cs * (mid.y - o.y);
  const size_t lines = p.scan_lines.size();
  // Even scan lines are flown along the heading, odd ones against it.
  const bool starts_line = reversed ? lines % 2 == 1 : lines % 2 == 0;

  if (!starts_line) {
    const double r = lines == 1 ? c : c - static_cast<double>(lines - 1) * p.period.value_or(0.0);
    if (!p.phase.accept(r, len)) return false;
    XY d{cs, sn};
    if (lines % 2 == 0) d = {-cs, -sn};
    if (dot(minus(points_[i], o), d) - p.last_along < -p.params.offset_max_overlap_m) {
      return false;  // starts too far behind the previous step of this line
    }
    p.last_along = dot(minus(points_[i + 1], o), d);
    add_step(p, i, len, c);
    return true;
  }

  if (!p.period) {
    // First turn: no cross-track test; the origin moves onto the first
    // line and the offset of this step becomes the period.
    ScanLine& l0 = p.scan_lines.front();
    const XY first = points_[l0.first_point.value_or(p.first_point)];
    const XY last = points_[l0.last_point.value_or(p.last_point)];
    const XY y{(first.x + last.x) / 2, (first.y + last.y) / 2};
    double sum = 0;
    size_t count = 0;
    for (const Segment& s : l0.segments) {
      for (size_t k = s.start; k <= s.end; ++k) {
        sum += sn * (points_[k].x - y.x) - cs * (points_[k].y - y.y);
        ++count;
      }
    }
    double m = 0;
    if (count > 0) {
      m = sum / static_cast<double>(count);
      l0.mean_offset = m;
    } else {
      m = l0.mean_offset.value_or(0.0);
    }
    p.origin = {y.x - m * sn, y.y + m * cs};
    const double period = sn * (mid.x - p.origin.x) - cs * (mid.y - p.origin.y);
    p.period = period;
    p.phase.min_deviation = 0.25 * std::fabs(period);
    p.phase.max_deviation = 0.35 * std::fabs(period);
  } else {
    const double r = c - static_cast<double>(lines) * *p.period;
    if (!p.phase.accept(r, len)) return false;
    const double period =
        p.scan_lines[lines - 1].mean_offset.value_or(0.0) / static_cast<double>(lines - 1);
    p.period = period;
    p.phase.min_deviation = 0.125 * std::fabs(period);
    p.phase.max_deviation = 0.25 * std::fabs(period);
  }
  p.phase.reference = 0;
  p.phase.mean = 0;
  p.phase.weight = p.scan_lines[lines - 1].length;
  p.scan_lines.emplace_back();
  XY d{cs, sn};
  if (reversed) d = {-cs, -sn};
  p.last_along = dot(minus(points_[i + 1], p.origin), d);
  add_step(p, i, len, c);
  return true;
}

void Classifier::add_step(Pattern& p, size_t i, double len, double offset) {
  p.last_point = i;
  p.length += len;
  ScanLine& line = p.scan_lines.back();
  if (line.last_point && *line.last_point + 1 == i && !line.segments.empty()) {
    line.segments.back().end = i;
    line.segments.back().length += len;
  } else {
    line.segments.push_back({i, i, len});
  }
  if (!line.first_point) line.first_point = i;
  line.last_point = i;
  line.length += len;
  line.point_count += 1;
  if (line.mean_offset) {
    line.mean_offset =
        *line.mean_offset + (offset - *line.mean_offset) / static_cast<double>(line.point_count);
  } else {
    line.mean_offset = offset;
  }
}

void Classifier::new_pattern(size_t i, double angle, double len, XY mid) {
  Pattern p;
  p.id = next_pattern_id_++;
  p.heading.min_deviation = params_.heading_min_deviation_deg * kDegToRad;
  p.heading.max_deviation = params_.heading_max_deviation_deg * kDegToRad;
  p.heading.mean = angle;
  p.heading.reference = angle;
  p.heading.weight = len;
  p.phase.min_deviation = params_.phase_min_deviation_m;
  p.phase.max_deviation = params_.phase_max_deviation_m;
  p.phase.weight = len;
  p.scan_lines.emplace_back();
  p.params = params_;
  p.first_point = i;
  p.last_point = i;
  p.origin = mid;
  p.last_along = dot(minus(points_[i + 1], mid), XY{std::cos(angle), std::sin(angle)});
  add_step(p, i, len, 0.0);
  store_.push_back(std::move(p));
  order_.push_back(store_.size() - 1);
}

TrackSegmentationResult Classifier::build_result(size_t n) {
  // Ranking by length alone; ties keep their order from the main pass.
  std::stable_sort(order_.begin(), order_.end(),
                   [this](size_t a, size_t b) { return store_[a].length > store_[b].length; });
  unsorted_.reset();
  for (size_t pos = 0; pos < order_.size(); ++pos) {
    for (const ScanLine& line : at(pos).scan_lines) {
      for (const Segment& seg : line.segments) {
        auto& holders = patterns_by_start_[seg.start];
        if (holders.empty() || holders.back() != pos) holders.push_back(pos);
      }
    }
  }

  std::vector<size_t> kept;
  for (size_t pos = 0; pos < order_.size(); ++pos) {
    Pattern& p = at(pos);
    if (p.dissolved) continue;
    if (p.scan_lines.size() < p.params.min_pattern_scan_lines) break;
    p.selected = true;
    kept.push_back(pos);
    fill_gaps(pos);
  }

  // Step labels; a later label replaces an earlier one.
  std::vector<PointAssignment> steps(n >= 1 ? n - 1 : 0);
  uint32_t g = 0;
  for (size_t r = 0; r < kept.size(); ++r) {
    const Pattern& p = at(kept[r]);
    for (size_t s = 0; s < p.scan_lines.size(); ++s) {
      for (const Segment& seg : p.scan_lines[s].segments) {
        const PointAssignment label{static_cast<uint32_t>(r), static_cast<uint32_t>(s), g++};
        for (size_t k = seg.start; k <= seg.end && k < steps.size(); ++k) steps[k] = label;
      }
    }
  }

  TrackSegmentationResult result;
  result.assignments.resize(n);
  for (size_t i = 0; i + 1 < n; ++i) result.assignments[i] = steps[i];
  if (n >= 2) result.assignments[n - 1] = steps[n - 2];
  result.pattern_count = static_cast<uint32_t>(kept.size());
  for (size_t pos : kept) {
    result.scan_line_count += static_cast<uint32_t>(at(pos).scan_lines.size());
  }
  for (const PointAssignment& a : result.assignments) {
    if (!a.pattern_id) ++result.unclassified_count;
  }
  return result;
}

void Classifier::fill_gaps(size_t h) {
  // Dissolving other patterns never touches h's own scan lines, so the
  // index stays valid while later lines are filled.
  for (size_t s = 0; s < at(h).scan_lines.size(); ++s) {
    const std::vector<Segment> old = at(h).scan_lines[s].segments;
    if (old.size() < 2) continue;
    std::vector<Segment> out;
    double added = 0;
    for (size_t j = 0; j < old.size(); ++j) {
      if (j > 0) {
        const size_t c = old[j - 1].end + 1;
        const size_t t = old[j].start;
        if (c < t) fill_gap(h, c, t, out, added);
      }
      out.push_back(old[j]);
    }
    ScanLine& line = at(h).scan_lines[s];
    line.segments = std::move(out);
    line.length += added;
  }
}

void Classifier::fill_gap(size_t h, size_t c, size_t t, std::vector<Segment>& out,
                          double& line_length) {
  const double allowed =
      distance(points_[t], points_[c]) * at(h).params.scan_line_gap_fill_tolerance;
  double accumulated = 0;
  std::vector<Segment> fill;
  std::vector<size_t> noted_patterns;
  std::vector<size_t> noted_destructed;
  while (c < t) {
    if (const auto found = find_pattern_segment(c)) {
      accumulated += found->segment.length;
      if (accumulated > allowed) return;  // the gap stays; nothing changes
      if (!at(found->position).selected) {
        if (std::find(noted_patterns.begin(), noted_patterns.end(), found->position) ==
            noted_patterns.end()) {
          noted_patterns.push_back(found->position);
        }
        fill.push_back({c, found->segment.end, found->segment.length});
      }
      c = found->segment.end + 1;
      continue;
    }
    if (const auto d = find_destructed(c)) {
      const DestructedSegment& ds = destructed_[*d];
      accumulated += ds.length;
      if (accumulated > allowed) return;
      if (!ds.claimed) {
        noted_destructed.push_back(*d);
        fill.push_back({ds.start, ds.end, ds.length});
      }
      c = ds.end + 1;
      continue;
    }
    break;  // nothing starts here: commit what the fill holds so far
  }

  for (size_t pos : noted_patterns) {
    Pattern& p = at(pos);
    if (p.dissolved || p.selected) continue;
    p.dissolved = true;
    for (const ScanLine& line : p.scan_lines) {
      for (const Segment& seg : line.segments) {
        const bool used = std::any_of(fill.begin(), fill.end(), [&](const Segment& f) {
          return f.start == seg.start && f.end == seg.end;
        });
        destructed_by_start_[seg.start].push_back(destructed_.size());
        destructed_.push_back({used, h, seg.start, seg.end, seg.length});
      }
    }
    p.scan_lines.clear();
  }
  for (size_t d : noted_destructed) {
    destructed_[d].claimed = true;
    destructed_[d].owner = h;
  }
  for (const Segment& f : fill) {
    out.push_back(f);
    auto& holders = patterns_by_start_[f.start];
    const auto it = std::lower_bound(holders.begin(), holders.end(), h);
    if (it == holders.end() || *it != h) holders.insert(it, h);
    line_length += f.length;
  }
}

// The first segment starting at `start`, searching the patterns in list
// order (dissolved ones excluded), each one's scan lines and segments in
// order. Only patterns known to hold such a segment need looking at.
std::optional<Classifier::Found> Classifier::find_pattern_segment(size_t start) const {
  const auto holders = patterns_by_start_.find(start);
  if (holders == patterns_by_start_.end()) return std::nullopt;
  for (size_t pos : holders->second) {
    const Pattern& p = pattern(pos);
    if (p.dissolved) continue;
    for (const ScanLine& line : p.scan_lines) {
      for (const Segment& seg : line.segments) {
        if (seg.start == start) return Found{pos, seg};
      }
    }
  }
  return std::nullopt;
}

// The first entry of the destructed list that starts at `start`.
std::optional<size_t> Classifier::find_destructed(size_t start) const {
  const auto entries = destructed_by_start_.find(start);
  if (entries == destructed_by_start_.end() || entries->second.empty()) return std::nullopt;
  return entries->second.front();
}

namespace track_segmentation {

std::vector<XY> project_local(std::span<const SensorPoint> points) {
  std::vector<XY> out;
  if (points.empty()) return out;
  double sum_lat = 0;
  double sum_lon = 0;
  std::vector<double> lon(points.size());
  LonUnwrap unwrap;
  for (size_t i = 0; i < points.size(); ++i) {
    sum_lat += points[i].lat;
    lon[i] = unwrap(points[i].lon);
    sum_lon += lon[i];
  }
  const double count = static_cast<double>(points.size());
  const double mean_lat = sum_lat / count;
  const double mean_lon = sum_lon / count;
  const double cos_lat = std::cos(mean_lat * kDegToRad);
  out.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    out.push_back(
        {(lon[i] - mean_lon) / kDegPerMetre * cos_lat, (points[i].lat - mean_lat) / kDegPerMetre});
  }
  return out;
}

std::vector<size_t> decimate(std::span<const XY> points, double step_m) {
  const size_t n = points.size();
  std::vector<size_t> kept;
  if (!(step_m > 0)) {
    kept.resize(n);
    for (size_t k = 0; k < n; ++k) kept[k] = k;
    return kept;
  }
  if (n == 0) return kept;
  const double step2 = step_m * step_m;
  kept.push_back(0);
  XY last = points[0];
  for (size_t k = 1; k < n; ++k) {
    const double dx = points[k].x - last.x;
    const double dy = points[k].y - last.y;
    if (step2 <= dx * dx + dy * dy) {
      kept.push_back(k);
      last = points[k];
    }
  }
  if (kept.back() != n - 1) kept.push_back(n - 1);
  return kept;
}

TrackSegmentationResult run(std::span<const SensorPoint> points,
                            const TrackSegmentationParams& params) {
  const size_t n = points.size();
  TrackSegmentationResult out;
  if (n <= 1) {
    out.assignments.resize(n);
    out.unclassified_count = static_cast<uint32_t>(n);
    return out;
  }
  const std::vector<XY> local = project_local(points);
  const std::vector<size_t> kept = decimate(local, params.decimation_step_m);
  std::vector<XY> thinned;
  thinned.reserve(kept.size());
  for (size_t k : kept) thinned.push_back(local[k]);

  Classifier classifier(std::move(thinned), params);
  classifier.process_with_progress([](uint64_t) {});
  TrackSegmentationResult labels = classifier.build_result(kept.size());

  out.assignments.resize(n);
  for (size_t j = 0; j < kept.size(); ++j) {
    const size_t end = j + 1 < kept.size() ? kept[j + 1] : n;
    for (size_t k = kept[j]; k < end; ++k) out.assignments[k] = labels.assignments[j];
  }
  out.pattern_count = labels.pattern_count;
  out.scan_line_count = labels.scan_line_count;
  for (const PointAssignment& a : out.assignments) {
    if (!a.pattern_id) ++out.unclassified_count;
  }
  return out;
}

}  // namespace track_segmentation
}  // namespace qv::algo
