// Track segmentation: projection, decimation, the classifier's main pass,
// ranking, gap filling and the labels of run().
#include "algorithms/track_segmentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "algorithms/tests/lawnmower_flights.h"

namespace qv::algo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Points every `step` metres along a polyline of local-plane vertices.
std::vector<XY> walk(const std::vector<XY>& vertices, double step = 1.0) {
  std::vector<XY> out{vertices.front()};
  for (size_t i = 0; i + 1 < vertices.size(); ++i) {
    const XY a = vertices[i];
    const XY b = vertices[i + 1];
    const auto n = static_cast<int>(std::llround(std::hypot(b.x - a.x, b.y - a.y) / step));
    for (int k = 1; k <= n; ++k) {
      out.push_back({a.x + (b.x - a.x) * k / n, a.y + (b.y - a.y) * k / n});
    }
  }
  return out;
}

// Four 50 m passes 10 m apart with square turns: steps 0-49 pass 0, 50-59
// turn, 60-109 pass 1, 110-119 turn, 120-169 pass 2, 170-179 turn,
// 180-229 pass 3.
std::vector<XY> four_passes() {
  return walk({{0, 0}, {50, 0}, {50, 10}, {0, 10}, {0, 20}, {50, 20}, {50, 30}, {0, 30}});
}

Classifier classify(std::vector<XY> points,
                    TrackSegmentationParams params = kDefaultTrackSegmentationParams) {
  Classifier c(std::move(points), params);
  c.process_with_progress([](uint64_t) {});
  return c;
}

// Position of the pattern holding step i, if any.
std::optional<size_t> owner_of(const Classifier& c, size_t step) {
  for (size_t pos = 0; pos < c.pattern_count(); ++pos) {
    for (const ScanLine& line : c.pattern(pos).scan_lines) {
      for (const Segment& s : line.segments) {
        if (s.start <= step && step <= s.end) return pos;
      }
    }
  }
  return std::nullopt;
}

TEST(TrackProjection, MetresAboutTheMeanPosition) {
  std::vector<SensorPoint> pts(2);
  pts[0].lat = 47.0;
  pts[0].lon = 8.0;
  pts[1].lat = 47.001;
  pts[1].lon = 8.002;
  const auto xy = track_segmentation::project_local(pts);
  ASSERT_EQ(xy.size(), 2u);
  const double cos_mean = std::cos(47.0005 * 0.017453292519943295);
  EXPECT_NEAR(xy[1].y - xy[0].y, 111.32, 1e-6);
  EXPECT_NEAR(xy[1].x - xy[0].x, 222.64 * cos_mean, 1e-6);
  EXPECT_NEAR(xy[0].x + xy[1].x, 0.0, 1e-9);
  EXPECT_NEAR(xy[0].y + xy[1].y, 0.0, 1e-9);
  EXPECT_TRUE(track_segmentation::project_local({}).empty());
}

TEST(TrackDecimation, KeepsPointsAtLeastOneStepApart) {
  const std::vector<XY> line = {{0, 0},   {0.25, 0}, {0.5, 0}, {0.75, 0},
                                {1.0, 0}, {1.5, 0},  {1.75, 0}};
  struct Case {
    double step;
    std::vector<size_t> kept;
  };
  const std::vector<size_t> all = {0, 1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {1.0, {0, 4, 6}},
      {0.25, all},  // a distance equal to the step is kept
      {0.5, {0, 2, 4, 5, 6}},
      {0.6, {0, 3, 5, 6}},
      {100.0, {0, 6}},  // only the first and the (added) last point
      {0.0, all},
      {-1.0, all},
      {kNaN, all},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(track_segmentation::decimate(line, c.step), c.kept) << "step " << c.step;
  }
  EXPECT_TRUE(track_segmentation::decimate({}, 1.0).empty());
  EXPECT_EQ(track_segmentation::decimate(std::vector<XY>{{5, 5}}, 1.0), std::vector<size_t>{0});
}

TEST(TrackClassifier, ReportsProgressSparsely) {
  struct Case {
    size_t n;
    size_t calls;
    uint64_t second;  // the second call (first one inside the loop)
  };
  const Case cases[] = {{0, 2, 0}, {1, 2, 0}, {5, 6, 1}, {513, 258, 2}, {1001, 335, 3}};
  for (const Case& c : cases) {
    std::vector<XY> line;
    for (size_t i = 0; i < c.n; ++i) line.push_back({static_cast<double>(i), 0});
    std::vector<uint64_t> calls;
    Classifier cl(line, kDefaultTrackSegmentationParams);
    cl.process_with_progress([&](uint64_t k) { calls.push_back(k); });
    ASSERT_EQ(calls.size(), c.calls) << "n " << c.n;
    EXPECT_EQ(calls.front(), 0u);
    EXPECT_EQ(calls[1], c.second);
    EXPECT_EQ(calls.back(), c.n > 0 ? c.n - 1 : 0);
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
  }
}

TEST(TrackClassifier, SkipsRepeatedAndNonFinitePositions) {
  EXPECT_EQ(classify(std::vector<XY>(20, XY{3, 4})).pattern_count(), 0u);
  EXPECT_EQ(classify({{0, 0}, {kNaN, 1}, {2, 2}}).pattern_count(), 0u);
  EXPECT_EQ(classify({{0, 0}}).pattern_count(), 0u);
}

TEST(TrackClassifier, StraightLineIsOnePassWithoutPeriod) {
  const Classifier c = classify(walk({{0, 0}, {30, 30}}, std::sqrt(2.0)));
  ASSERT_EQ(c.pattern_count(), 1u);
  const Pattern& p = c.pattern(0);
  ASSERT_EQ(p.scan_lines.size(), 1u);
  EXPECT_FALSE(p.period);
  ASSERT_EQ(p.scan_lines[0].segments.size(), 1u);
  EXPECT_EQ(p.scan_lines[0].segments[0].start, 0u);
  EXPECT_EQ(p.scan_lines[0].segments[0].end, 29u);
  EXPECT_NEAR(p.length, 30 * std::sqrt(2.0), 1e-9);
  EXPECT_EQ(p.scan_lines[0].point_count, 30u);
}

TEST(TrackClassifier, FourPassesMakeOnePatternWithoutTheTurns) {
  const Classifier c = classify(four_passes());
  const Pattern& p = c.pattern(0);
  ASSERT_EQ(p.scan_lines.size(), 4u);
  ASSERT_TRUE(p.period);
  EXPECT_NEAR(std::fabs(*p.period), 10.0, 1e-9);
  for (size_t s = 0; s < 4; ++s) {
    ASSERT_EQ(p.scan_lines[s].segments.size(), 1u) << s;
    EXPECT_EQ(p.scan_lines[s].segments[0].start, 60 * s);
    EXPECT_EQ(p.scan_lines[s].segments[0].end, 60 * s + 49);
  }
  for (size_t step : {50u, 55u, 59u, 110u, 119u, 175u}) {
    EXPECT_NE(owner_of(c, step), std::optional<size_t>(0)) << step;
  }
}

TEST(TrackClassifier, CrossTrackSpreadClampsAfterTurns) {
  struct Case {
    size_t steps;  // prefix of four_passes(): up to the first step of line 1 or 2
    double lo, hi;
  };
  const Case cases[] = {{61, 0.25, 0.35}, {121, 0.125, 0.25}};
  for (const Case& cs : cases) {
    auto pts = four_passes();
    pts.resize(cs.steps + 1);
    const Classifier c = classify(pts);
    const Pattern& p = c.pattern(0);
    ASSERT_TRUE(p.period);
    EXPECT_DOUBLE_EQ(*p.phase.min_deviation, cs.lo * std::fabs(*p.period)) << cs.steps;
    EXPECT_DOUBLE_EQ(*p.phase.max_deviation, cs.hi * std::fabs(*p.period)) << cs.steps;
  }
}

TEST(TrackClassifier, StepStartingBehindThePreviousOneIsRejected) {
  // Steps 0-9 east, 10 north-west, 11 south, 12 east again but starting
  // 5 m behind the end of step 9.
  std::vector<XY> pts = walk({{0, 0}, {10, 0}});
  pts.push_back({5, 5});
  pts.push_back({5, 0});
  pts.push_back({6, 0});
  Classifier c(pts, kDefaultTrackSegmentationParams);
  c.process_with_progress([](uint64_t) {});
  const Pattern& line = c.pattern(0);
  ASSERT_EQ(line.id, 0u);
  EXPECT_EQ(line.scan_lines[0].segments, (std::vector<Segment>{{0, 9, 10.0}}));
  // The heading and cross-track updates of the rejected step stay.
  EXPECT_DOUBLE_EQ(line.heading.weight, 11.0);
  EXPECT_DOUBLE_EQ(line.phase.weight, 11.0);
  EXPECT_NE(owner_of(c, 12), std::optional<size_t>(0));
  EXPECT_TRUE(owner_of(c, 12));
}

TEST(TrackClassifier, EqualPatternsAreOfferedNewestFirst) {
  // Two 1 m east steps far apart (patterns 0 and 2, equal), a long north
  // step between them (pattern 1), then a west step: the newer equal
  // pattern takes it as its second scan line.
  const Classifier c = classify({{0, 0}, {1, 0}, {1, 10}, {2, 10}, {1, 10}});
  ASSERT_EQ(c.pattern_count(), 3u);
  for (size_t pos = 0; pos < 3; ++pos) {
    const Pattern& p = c.pattern(pos);
    EXPECT_EQ(p.scan_lines.size(), p.id == 2 ? 2u : 1u) << p.id;
  }
}

TEST(TrackClassifier, AnyReversedStepStartsTheSecondLine) {
  // However far away across and along the track, a reversed step becomes
  // line 1 and its offset from the first line becomes the period.
  struct Case {
    XY from, to;
    double period;
  };
  const Case cases[] = {{{80, 30}, {79, 30}, -30.0}, {{-40, -7}, {-41, -7}, 7.0}};
  for (const Case& cs : cases) {
    std::vector<XY> pts = walk({{0, 0}, {20, 0}});
    pts.push_back(cs.from);
    pts.push_back(cs.to);
    const Classifier c = classify(pts);
    ASSERT_EQ(c.pattern_count(), 2u);
    const Pattern& p = c.pattern(0).id == 0 ? c.pattern(0) : c.pattern(1);
    ASSERT_EQ(p.scan_lines.size(), 2u);
    EXPECT_EQ(p.scan_lines[1].segments, (std::vector<Segment>{{21, 21, 1.0}}));
    ASSERT_TRUE(p.period);
    EXPECT_NEAR(*p.period, cs.period, 1e-9);
  }
}

// A 40 m pass with a two-step zigzag at `deg` degrees in the middle of its
// second pass, inside a four-pass pattern.
std::vector<XY> zigzag_passes(double deg) {
  const double r = deg * std::numbers::pi / 180;
  const double dx = std::cos(r);
  const double dy = std::sin(r);
  std::vector<XY> v = walk({{0, 0}, {40, 0}, {40, 10}, {20 + 2 * dx, 10}});
  v.push_back({20 + dx, 10 + dy});
  const auto rest = walk({{20, 10}, {0, 10}, {0, 20}, {40, 20}, {40, 30}, {0, 30}});
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

TEST(TrackBuildResult, GapsFillWhenTheDetourIsShortEnough) {
  struct Case {
    double deg;
    bool filled;
  };
  // A 20 degree zigzag is 1.064 times the straight distance across its
  // gap; 30 degrees is 1.155 times, more than the tolerance of 1.1.
  for (const Case cs : {Case{20, true}, Case{30, false}}) {
    const auto pts = zigzag_passes(cs.deg);
    Classifier c(pts, kDefaultTrackSegmentationParams);
    c.process_with_progress([](uint64_t) {});
    const size_t zig = 50 + 18;  // first zigzag step
    const auto zig_owner = owner_of(c, zig);
    ASSERT_TRUE(zig_owner);
    ASSERT_NE(*zig_owner, 0u);
    const auto r = c.build_result(pts.size());
    ASSERT_EQ(r.pattern_count, 1u);
    const Pattern& kept = c.pattern(0);
    ASSERT_TRUE(kept.selected);
    const auto& segs = kept.scan_lines[1].segments;
    bool dissolved_any = false;
    for (size_t pos = 1; pos < c.pattern_count(); ++pos) dissolved_any |= c.pattern(pos).dissolved;
    if (cs.filled) {
      // The line is one unbroken run of steps and the zigzag takes its label.
      for (size_t k = 1; k < segs.size(); ++k) EXPECT_EQ(segs[k].start, segs[k - 1].end + 1);
      for (size_t k : {zig, zig + 1}) {
        EXPECT_EQ(r.assignments[k].pattern_id, std::optional<uint32_t>(0));
        EXPECT_EQ(r.assignments[k].scan_line_id, std::optional<uint32_t>(1));
      }
      EXPECT_TRUE(dissolved_any);
      ASSERT_FALSE(c.destructed().empty());
      for (const DestructedSegment& d : c.destructed()) {
        EXPECT_TRUE(d.claimed);
        EXPECT_EQ(d.owner, 0u);
      }
      // 40 m across, the zigzag 2 m where the straight line is 2 cos 20.
      EXPECT_NEAR(kept.scan_lines[1].length, 42.0 - 2 * std::cos(20 * std::numbers::pi / 180),
                  1e-9);
    } else {
      EXPECT_EQ(segs.size(), 2u);
      EXPECT_FALSE(r.assignments[zig].pattern_id);
      EXPECT_FALSE(dissolved_any);
      EXPECT_TRUE(c.destructed().empty());
    }
  }
}

TEST(TrackBuildResult, DissolvedSegmentsStayAvailableToLaterFills) {
  // Two east lines, A (y = 0) and B (y = Y), each with a 20 degree zigzag.
  // The up-steps of both zigzags lie on one straight line, so they form
  // one pattern X of two segments; the down-steps form W2 and W3. A's fill
  // dissolves X and uses its first segment; X's second segment stays
  // unclaimed until B's fill takes it.
  const double r = 20 * std::numbers::pi / 180;
  const double dx = std::cos(r);
  const double dy = std::sin(r);
  const double y = 30 * dy;
  std::vector<XY> pts = walk({{0, 0}, {18, 0}});                     // steps 0-17
  pts.push_back({18 + dx, dy});                                      // step 18 up
  for (XY p : walk({{18 + 2 * dx, 0}, {40, 0}})) pts.push_back(p);   // 19 down, 20-39
  for (XY p : walk({{30, y}, {18 + 30 * dx, y}})) pts.push_back(p);  // 40 across, 41-56
  pts.push_back({18 + 31 * dx, 31 * dy});                            // step 57 up
  for (XY p : walk({{18 + 32 * dx, y}, {60, y}})) pts.push_back(p);  // 58 down, 59-70
  ASSERT_EQ(pts.size(), 72u);

  auto params = kDefaultTrackSegmentationParams;
  params.min_pattern_scan_lines = 1;  // every pattern may be kept
  Classifier c(pts, params);
  c.process_with_progress([](uint64_t) {});
  ASSERT_EQ(owner_of(c, 18), owner_of(c, 57));
  const auto res = c.build_result(pts.size());

  EXPECT_EQ(res.pattern_count, 3u);  // A, B and the step across
  const auto& d = c.destructed();
  ASSERT_EQ(d.size(), 4u);
  const struct {
    bool claimed;
    size_t owner, start;
  } want[] = {{true, 0, 18}, {true, 1, 57}, {true, 0, 19}, {true, 1, 58}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(d[k].claimed, want[k].claimed) << k;
    EXPECT_EQ(d[k].owner, want[k].owner) << k;
    EXPECT_EQ(d[k].start, want[k].start) << k;
    EXPECT_EQ(d[k].end, want[k].start) << k;
  }
  for (size_t pos = 3; pos < c.pattern_count(); ++pos) {
    EXPECT_TRUE(c.pattern(pos).dissolved);
    EXPECT_FALSE(c.pattern(pos).selected);
  }
  for (size_t k : {18u, 19u}) EXPECT_EQ(res.assignments[k].pattern_id, std::optional<uint32_t>(0));
  for (size_t k : {57u, 58u}) EXPECT_EQ(res.assignments[k].pattern_id, std::optional<uint32_t>(1));
  EXPECT_EQ(res.assignments[40].pattern_id, std::optional<uint32_t>(2));
}

TEST(TrackRun, SmallInputs) {
  struct Case {
    size_t n;
    uint32_t min_lines;
    uint32_t patterns;
    uint32_t unclassified;
  };
  const Case cases[] = {{0, 4, 0, 0}, {1, 4, 0, 1}, {2, 4, 0, 2}, {2, 1, 1, 0}, {2, 0, 1, 0}};
  for (const Case& c : cases) {
    std::vector<SensorPoint> pts(c.n);
    for (size_t i = 0; i < c.n; ++i) pts[i].lat = 47.0 + 1e-4 * static_cast<double>(i);
    auto params = kDefaultTrackSegmentationParams;
    params.min_pattern_scan_lines = c.min_lines;
    const auto r = track_segmentation::run(pts, params);
    EXPECT_EQ(r.assignments.size(), c.n);
    EXPECT_EQ(r.pattern_count, c.patterns);
    EXPECT_EQ(r.unclassified_count, c.unclassified);
    if (c.patterns == 1) {
      for (const auto& a : r.assignments) EXPECT_EQ(a, (PointAssignment{0, 0, 0}));
    }
  }
}

TEST(TrackRun, LawnmowerPassesBecomeScanLines) {
  struct Case {
    const char* name;
    synth::Lawnmower plan;
  };
  synth::Lawnmower square;
  square.gps_noise_m = 0.02;
  synth::Lawnmower arc = square;
  arc.turn = synth::Turn::Arc;
  arc.takeoff_m = XY{100, 30};
  arc.hover_s = 20;
  arc.rotation_deg = 33;
  arc.seed = 7;
  synth::Lawnmower many = arc;
  many.passes = 9;
  many.spacing_m = 12;
  many.speed_ms = 8;
  many.rate_hz = 5;
  const Case cases[] = {{"square", square}, {"arc", arc}, {"many", many}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = synth::make_lawnmower(c.plan);
    const auto r = track_segmentation::run(f.points, kDefaultTrackSegmentationParams);
    ASSERT_EQ(r.assignments.size(), f.points.size());
    EXPECT_EQ(r.pattern_count, 1u);
    EXPECT_EQ(r.scan_line_count, static_cast<uint32_t>(c.plan.passes));

    size_t pass_points = 0, pass_right = 0, other = 0, other_unlabelled = 0;
    std::set<uint32_t> segments_of_line[16];
    for (size_t i = 0; i < f.points.size(); ++i) {
      const PointAssignment& a = r.assignments[i];
      EXPECT_EQ(a.pattern_id.has_value(), a.segment_id.has_value());
      EXPECT_EQ(a.pattern_id.has_value(), a.scan_line_id.has_value());
      if (f.truth[i] >= 0) {
        ++pass_points;
        if (a.scan_line_id == static_cast<uint32_t>(f.truth[i])) ++pass_right;
      } else {
        ++other;
        if (!a.pattern_id) ++other_unlabelled;
      }
      if (a.scan_line_id) segments_of_line[*a.scan_line_id].insert(*a.segment_id);
    }
    EXPECT_GT(pass_right, pass_points * 98 / 100);
    EXPECT_GT(other_unlabelled, other * 90 / 100);
    // Segment ids run on across scan lines.
    std::set<uint32_t> all;
    for (const auto& s : segments_of_line) {
      for (uint32_t g : s) EXPECT_TRUE(all.insert(g).second) << g;
    }
    // Points removed by decimation carry the label of the kept point before.
    const auto kept =
        track_segmentation::decimate(track_segmentation::project_local(f.points),
                                     kDefaultTrackSegmentationParams.decimation_step_m);
    ASSERT_GE(kept.size(), 2u);
    std::vector<bool> is_kept(f.points.size());
    for (size_t k : kept) is_kept[k] = true;
    for (size_t i = 1; i < f.points.size(); ++i) {
      if (!is_kept[i]) {
        EXPECT_EQ(r.assignments[i], r.assignments[i - 1]) << i;
      }
    }
    EXPECT_EQ(r.assignments.back(), r.assignments[kept[kept.size() - 2]]);
  }
}

TEST(TrackRun, SquareTurnsStayUnclassified) {
  synth::Lawnmower plan;  // clean square turns
  const auto f = synth::make_lawnmower(plan);
  const auto r = track_segmentation::run(f.points, kDefaultTrackSegmentationParams);
  ASSERT_EQ(r.scan_line_count, 4u);
  for (size_t i = 1; i + 1 < f.points.size(); ++i) {
    // Inside a turn leg (not its corner samples) nothing is labelled.
    if (f.truth[i - 1] == synth::kTurn && f.truth[i] == synth::kTurn &&
        f.truth[i + 1] == synth::kTurn) {
      EXPECT_FALSE(r.assignments[i].pattern_id) << i;
    }
  }
}

TEST(TrackRun, TransitLongerThanThePatternSelectsNothing) {
  synth::Lawnmower plan;
  plan.gps_noise_m = 0.02;
  plan.takeoff_m = XY{-1500, -1500};  // a 2.1 km leg before 800 m of passes
  const auto f = synth::make_lawnmower(plan);
  const auto r = track_segmentation::run(f.points, kDefaultTrackSegmentationParams);
  EXPECT_EQ(r.pattern_count, 0u);
  EXPECT_EQ(r.scan_line_count, 0u);
  EXPECT_EQ(r.unclassified_count, f.points.size());

  // The passes alone are a pattern again.
  std::vector<SensorPoint> passes;
  for (size_t i = 0; i < f.points.size(); ++i) {
    if (f.truth[i] != synth::kTransit) passes.push_back(f.points[i]);
  }
  EXPECT_EQ(track_segmentation::run(passes, kDefaultTrackSegmentationParams).pattern_count, 1u);
}

}  // namespace
}  // namespace qv::algo
