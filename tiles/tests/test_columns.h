// Test helpers for point-layer columns: columns whose lat entries identify
// where they came from, and those entries read back. Shared by the point
// store's tests and AppState's.
#pragma once

#include <memory>
#include <vector>

#include "core/model.h"

namespace qv::tiles::testing {

// One point per lat, in order; every other column at its missing value.
inline SensorColumns columns(const std::vector<double>& lats) {
  SensorColumns c;
  for (double lat : lats) {
    SensorPoint p;
    p.lat = lat;
    c.push_point(1, p);
  }
  return c;
}

// The lat column; empty for null.
inline std::vector<double> lats(const std::shared_ptr<const SensorColumns>& c) {
  return c ? c->lat : std::vector<double>{};
}

}  // namespace qv::tiles::testing
