// Fuzz target: the tile address of the "qv" scheme. Both of its prefixes
// name the same tile.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/host/scheme.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kShort = "qv://tile/";
  constexpr std::string_view kLong = "qv://localhost/tile/";
  const std::string_view uri = qv::fuzz::as_text(data, size);
  const auto key = qv::app::parse_tile_uri(uri);
  // The rest after either prefix, read under the other one.
  std::string other;
  if (uri.starts_with(kLong)) {
    other = std::string(kShort) + std::string(uri.substr(kLong.size()));
  } else if (uri.starts_with(kShort)) {
    other = std::string(kLong) + std::string(uri.substr(kShort.size()));
  } else {
    qv::fuzz::require(!key);
    return 0;
  }
  qv::fuzz::require(qv::app::parse_tile_uri(other) == key);
  return 0;
}
