// Fuzz target: the WKB reader of stored shapes. What it reads, written
// again, reads back to the same blob.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/wkb.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  auto polygons = formats::wkb_to_polygons(std::span<const uint8_t>(data, size));
  if (!polygons) return 0;
  const WkbBytes again = formats::polygons_to_multipolygon_wkb(*polygons);
  auto back = formats::wkb_to_polygons(again);
  fuzz::require(back.has_value());
  fuzz::require(formats::polygons_to_multipolygon_wkb(*back) == again);
  return 0;
}
