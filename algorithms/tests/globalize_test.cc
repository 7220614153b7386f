// Renumbering of per-file track-segmentation labels across one command.
#include "algorithms/globalize.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::algo {
namespace {

constexpr std::nullopt_t no = std::nullopt;

PointAssignment label(std::optional<uint32_t> p, std::optional<uint32_t> s,
                      std::optional<uint32_t> g) {
  return {p, s, g};
}

TEST(IdGlobalizer, NumbersFilesOneAfterAnother) {
  struct File {
    std::vector<PointAssignment> in;
    std::vector<PointAssignment> out;
    IdGlobalizer after;
  };
  const File files[] = {
      // Patterns 0-1 with two and one scan lines; an unclassified point.
      {{label(0, 0, 0), label(0, 1, 1), label(1, 0, 2), label(no, no, no)},
       {label(0, 0, 0), label(0, 1, 1), label(1, 2, 2), label(no, no, no)},
       {2, 3, 3}},
      // Patterns 0-2 become 2-4; scan lines are numbered pattern by pattern.
      {{label(2, 0, 3), label(0, 1, 0), label(1, 0, 1), label(0, 0, 2)},
       {label(4, 6, 6), label(2, 4, 3), label(3, 5, 4), label(2, 3, 5)},
       {5, 7, 7}},
      // Nothing classified: no counter moves.
      {{label(no, no, no)}, {label(no, no, no)}, {5, 7, 7}},
      // Only pattern 3 with scan line 1 and segment 4: every number up to
      // the largest is reserved.
      {{label(3, 1, 4)}, {label(8, 8, 11)}, {9, 9, 12}},
      // A scan line without a pattern is dropped; a lone segment maps.
      {{label(no, 5, 0), label(no, no, 1)}, {label(no, no, 12), label(no, no, 13)}, {9, 9, 14}},
  };
  IdGlobalizer g;
  for (size_t i = 0; i < std::size(files); ++i) {
    EXPECT_EQ(g.globalize(files[i].in), files[i].out) << "file " << i;
    EXPECT_EQ(g.next_pattern_id, files[i].after.next_pattern_id) << "file " << i;
    EXPECT_EQ(g.next_scan_line_id, files[i].after.next_scan_line_id) << "file " << i;
    EXPECT_EQ(g.next_segment_id, files[i].after.next_segment_id) << "file " << i;
  }
  EXPECT_TRUE(g.globalize({}).empty());
}

}  // namespace
}  // namespace qv::algo
