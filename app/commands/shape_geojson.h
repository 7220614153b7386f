// GeoJSON collections of the drawn-shape layers (plume shapes with their
// flow-rate statistics, boundary shapes, flux-plane chords) as the map
// reads them: compact, object keys in ascending byte order, shortest
// round-trip numbers, a non-finite number as null, features in row order.
// Kept beside the shape commands until the tiles library offers these
// collections next to its point and wind ones.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"
#include "core/result.h"

namespace qv::app::commands {

// Each fails on the first geometry that does not decode, with "feature
// {idx}: {why}" (shapes) or "plane {position}: {why}" (chords); no partial
// text is returned.
Result<std::string, std::string> plumes_collection(
    const std::vector<std::pair<uint32_t, PlumeFeature>>& shapes);
Result<std::string, std::string> boundaries_collection(
    const std::vector<std::pair<uint32_t, BoundaryFeature>>& shapes);
Result<std::string, std::string> flux_planes_collection(
    const std::vector<PlumePlaneRecord>& chords);

}  // namespace qv::app::commands
