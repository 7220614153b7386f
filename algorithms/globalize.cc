// Renumbering of per-run track-segmentation ids into command-unique ids.
#include "algorithms/globalize.h"

#include <map>
#include <optional>

namespace qv::algo {

std::vector<PointAssignment> IdGlobalizer::globalize(std::span<const PointAssignment> assignments) {
  std::optional<uint32_t> max_pattern;
  std::optional<uint32_t> max_segment;
  std::map<uint32_t, uint32_t> max_scan_line;  // per pattern id
  for (const PointAssignment& a : assignments) {
    if (a.pattern_id && (!max_pattern || *a.pattern_id > *max_pattern)) {
      max_pattern = a.pattern_id;
    }
    if (a.segment_id && (!max_segment || *a.segment_id > *max_segment)) {
      max_segment = a.segment_id;
    }
    if (a.pattern_id && a.scan_line_id) {
      auto [it, inserted] = max_scan_line.try_emplace(*a.pattern_id, *a.scan_line_id);
      if (!inserted && *a.scan_line_id > it->second) it->second = *a.scan_line_id;
    }
  }

  // Ids are consecutive from each counter; unsigned arithmetic wraps only
  // past 2^32 ids, which no command produces.
  const uint32_t pattern_base = next_pattern_id;
  if (max_pattern) next_pattern_id += *max_pattern + 1;
  std::map<uint32_t, uint32_t> scan_line_base;
  for (const auto& [pattern, max_line] : max_scan_line) {
    scan_line_base[pattern] = next_scan_line_id;
    next_scan_line_id += max_line + 1;
  }
  const uint32_t segment_base = next_segment_id;
  if (max_segment) next_segment_id += *max_segment + 1;

  std::vector<PointAssignment> out;
  out.reserve(assignments.size());
  for (const PointAssignment& a : assignments) {
    PointAssignment g;
    if (a.pattern_id) g.pattern_id = pattern_base + *a.pattern_id;
    if (a.pattern_id && a.scan_line_id) {
      g.scan_line_id = scan_line_base.at(*a.pattern_id) + *a.scan_line_id;
    }
    if (a.segment_id) g.segment_id = segment_base + *a.segment_id;
    out.push_back(g);
  }
  return out;
}

}  // namespace qv::algo
