// Fuzz target: KML text and KMZ archives, read from a file (an archive when
// it begins with "PK") and walked for placemarks. Every feature's blob must
// decode again.
#include <cstddef>
#include <cstdint>

#include "formats/kml_parse.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static fuzz::MemFile file;
  // A small cap on inflated members keeps each run short; the real cap only
  // differs in size.
  auto text = formats::read_kml_source(file.hold(data, size), 1u << 22);
  if (!text) return 0;
  auto parsed = formats::kml_parse::parse_str(*text);
  if (!parsed) return 0;
  for (const BoundaryFeature& f : parsed->features) {
    fuzz::require(formats::wkb_to_polygons(f.geom_wkb).has_value());
  }
  return 0;
}
