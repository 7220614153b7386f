// DBSCAN labels on hand-made cases and against a brute-force reference that
// follows the textbook expansion literally (whole neighbourhoods re-pushed,
// duplicates and all), plus the grid's region query.
#include "algorithms/dbscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "algorithms/tests/synth.h"
#include "core/saturate.h"

namespace qv::algo::dbscan {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// O(n^2) neighbourhoods in index order; the stack may hold a point many times.
std::vector<int32_t> reference_dbscan(const std::vector<XY>& pts, double eps,
                                      uint32_t min_samples) {
  const size_t n = pts.size();
  const double eps_sq = eps * eps;
  auto query = [&](size_t q) {
    std::vector<size_t> out;
    for (size_t k = 0; k < n; ++k) {
      const double dx = pts[k].x - pts[q].x;
      const double dy = pts[k].y - pts[q].y;
      if (dx * dx + dy * dy <= eps_sq) out.push_back(k);
    }
    return out;
  };
  std::vector<int32_t> labels(n, -1);
  std::vector<bool> visited(n, false);
  int32_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (visited[i]) continue;
    visited[i] = true;
    std::vector<size_t> seeds = query(i);
    if (seeds.size() < min_samples) continue;
    labels[i] = next;
    while (!seeds.empty()) {
      const size_t j = seeds.back();
      seeds.pop_back();
      if (!visited[j]) {
        visited[j] = true;
        const std::vector<size_t> nj = query(j);
        if (nj.size() >= min_samples) seeds.insert(seeds.end(), nj.begin(), nj.end());
      }
      if (labels[j] == -1) labels[j] = next;
    }
    ++next;
  }
  return labels;
}

struct LabelCase {
  const char* name;
  std::vector<XY> points;
  double eps;
  uint32_t min_samples;
  std::vector<int32_t> labels;
};

TEST(DbscanTest, LabelsOfSmallCases) {
  const LabelCase cases[] = {
      {"steps of exactly eps link", {{0, 0}, {10, 0}, {20, 0}}, 10.0, 1, {0, 0, 0}},
      {"just below eps: one cluster each, in point order",
       {{0, 0}, {10, 0}, {20, 0}},
       9.99,
       1,
       {0, 1, 2}},
      // A, B, C within eps of each other, D within eps of C only: D is a
      // border point (itself and C make 2 < 3).
      {"border point joins", {{0, 0}, {1, 0}, {0, 1}, {0, 3.5}}, 3.0, 3, {0, 0, 0, 0}},
      // Point 0 is visited first and is noise then; the core point 2 reaches it.
      {"noise first, border later", {{-3, 0}, {1, 0}, {0, 0}, {0, 1}}, 3.0, 3, {0, 0, 0, 0}},
      // Point 4 is a border point of both clusters: the first cluster keeps it.
      {"shared border point goes to the lower cluster",
       {{0, 0}, {0.5, 0}, {1, 0}, {1.5, 0}, {3.5, 0}, {5.5, 0}, {6, 0}, {6.5, 0}, {7, 0}},
       2.0,
       4,
       {0, 0, 0, 0, 0, 1, 1, 1, 1}},
      {"min_samples above the count", {{0, 0}, {1, 0}}, 5.0, 3, {-1, -1}},
      {"empty input", {}, 5.0, 1, {}},
      {"zero eps joins identical positions only", {{1, 1}, {1, 1}, {1, 1.5}}, 0.0, 1, {0, 0, 1}},
      {"negative eps acts as its magnitude", {{0, 0}, {2, 0}, {9, 0}}, -2.0, 1, {0, 0, 1}},
      {"NaN eps: nothing is a neighbour", {{0, 0}, {0, 0}}, kNaN, 1, {-1, -1}},
      {"NaN eps, min_samples 0: every point a core of its own", {{0, 0}, {0, 0}}, kNaN, 0, {0, 1}},
      {"min_samples 0: cores even alone", {{0, 0}, {100, 0}}, 1.0, 0, {0, 1}},
      {"NaN position is never a neighbour", {{kNaN, 0}, {0, 0}, {0.5, 0}}, 1.0, 1, {-1, 0, 0}},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(cluster(c.points, c.eps, c.min_samples), ElementsAreArray(c.labels));
    EXPECT_THAT(reference_dbscan(c.points, c.eps, c.min_samples), ElementsAreArray(c.labels));
  }
}

// Random blobs over background scatter, with radii and core sizes from
// sparse to dense: the grid expansion that never pushes a labelled point
// must give exactly the labels of the literal expansion.
TEST(DbscanTest, MatchesBruteForceReferenceOnRandomSets) {
  std::mt19937_64 rng(20240611);
  size_t noise = 0;
  int32_t clusters = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    std::uniform_int_distribution<int> blobs_d(0, 6);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<XY> pts = synth::uniform_xy(50 + trial * 5, 400.0, rng());
    // Every third set spreads its blobs over a thousand kilometres, which
    // takes the grid from its dense box to its hash table.
    const double field = trial % 3 == 2 ? 1e6 : 400.0;
    const int blobs = blobs_d(rng);
    for (int b = 0; b < blobs; ++b) {
      const auto extra = synth::disc_xy(20 + static_cast<size_t>(u(rng) * 200), u(rng) * field,
                                        u(rng) * field, 5 + u(rng) * 40, rng());
      pts.insert(pts.end(), extra.begin(), extra.end());
    }
    // Shuffle so cluster seeds are not in blob order.
    std::shuffle(pts.begin(), pts.end(), rng);
    const double eps = 2.0 + u(rng) * 25.0;
    const auto min_samples = static_cast<uint32_t>(u(rng) * 8);
    const auto got = cluster(pts, eps, min_samples);
    ASSERT_EQ(got, reference_dbscan(pts, eps, min_samples))
        << "eps " << eps << " min " << min_samples;
    noise += static_cast<size_t>(std::count(got.begin(), got.end(), kNoise));
    clusters += got.empty() ? 0 : *std::max_element(got.begin(), got.end()) + 1;
  }
  // The sets must exercise noise, border points and many clusters.
  EXPECT_GT(noise, 500u);
  EXPECT_GT(clusters, 500);
}

TEST(DbscanTest, DenseHotspotIsOneClusterAndMatchesReference) {
  // 1500 readings inside one radius: the literal expansion stacks about n^2
  // entries; the grid expansion at most n.
  const auto pts = synth::disc_xy(1500, 0, 0, 7.0, 7);
  const auto got = cluster(pts, 15.0, 4);
  EXPECT_EQ(got, reference_dbscan(pts, 15.0, 4));
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](int32_t l) { return l == 0; }));
}

TEST(DbscanTest, RegionQueryWalksNineCellsInOrder) {
  // A compact set (dense key box) and the same set split 10,000 km apart
  // (hash table).
  auto compact = synth::uniform_xy(400, 60.0, 99);
  auto split = compact;
  for (size_t k = 0; k < split.size(); k += 2) split[k].x += 1e7;
  for (const auto* set : {&compact, &split}) {
    const std::vector<XY>& pts = *set;
    const double eps = 7.5;
    const CellGrid grid = CellGrid::build(pts, eps);
    auto key = [&](XY p) {
      return std::pair{saturating_cast<int64_t>(std::floor(p.x / eps)),
                       saturating_cast<int64_t>(std::floor(p.y / eps))};
    };
    for (size_t q = 0; q < pts.size(); ++q) {
      // Expected: cells dx = -1..1 (outer), dy = -1..1 (inner), ascending index.
      std::vector<uint32_t> expected;
      const auto [cx, cy] = key(pts[q]);
      for (int64_t dx = -1; dx <= 1; ++dx) {
        for (int64_t dy = -1; dy <= 1; ++dy) {
          for (uint32_t k = 0; k < pts.size(); ++k) {
            const double ddx = pts[k].x - pts[q].x;
            const double ddy = pts[k].y - pts[q].y;
            if (key(pts[k]) == std::pair{cx + dx, cy + dy} && ddx * ddx + ddy * ddy <= eps * eps) {
              expected.push_back(k);
            }
          }
        }
      }
      ASSERT_EQ(region_query(grid, pts, q, eps * eps), expected) << q;
    }
  }
}

TEST(DbscanTest, GridKeysSaturate) {
  const std::vector<XY> pts = {{kNaN, 1e300}, {-1e300, 0.5}};
  const CellGrid grid = CellGrid::build(pts, 1.0);
  EXPECT_EQ(grid.key_of(pts[0]), (CellKey{0, INT64_MAX}));
  EXPECT_EQ(grid.key_of(pts[1]), (CellKey{INT64_MIN, 0}));
  EXPECT_THAT(grid.cell({0, INT64_MAX}), ElementsAre(0u));
  EXPECT_THAT(grid.cell({INT64_MIN, 0}), ElementsAre(1u));
  EXPECT_TRUE(grid.cell({5, 5}).empty());
  // Neighbours of saturated keys wrap instead of overflowing.
  EXPECT_THAT(region_query(grid, pts, 1, 1.0), ElementsAre(1u));
}

}  // namespace
}  // namespace qv::algo::dbscan
