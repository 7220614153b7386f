// Renumbering of track-segmentation labels so that pattern, scan-line and
// segment ids are unique across all files of one command.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/track_segmentation.h"

namespace qv::algo {

// One globalizer serves all files of one command, one globalize call per
// file in processing order; a new command starts again from 0.
struct IdGlobalizer {
  uint32_t next_pattern_id = 0;
  uint32_t next_scan_line_id = 0;
  uint32_t next_segment_id = 0;

  // Maps one file's labels to command-unique ids and advances the counters
  // past every id number up to the largest present (absent numbers in
  // between are reserved too). A scan_line_id without a pattern_id is
  // dropped, since scan lines are numbered per pattern.
  std::vector<PointAssignment> globalize(std::span<const PointAssignment> assignments);
};

}  // namespace qv::algo
