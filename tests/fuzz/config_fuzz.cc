// Fuzz target: the configuration readers (YAML defaults form, the project's
// JSON snapshot) and the stored wind rose, the project's other JSON text.
// A snapshot that reads must write and read back to the same values.
#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "storage/wind.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  const std::string_view text = fuzz::as_text(data, size);
  (void)AppConfig::from_yaml(text);
  auto snapshot = AppConfig::from_snapshot_json(text);
  if (snapshot) {
    // A JSON number is always finite, so the written form reads again.
    auto written = snapshot->to_snapshot_json();
    fuzz::require(written.has_value());
    auto back = AppConfig::from_snapshot_json(*written);
    fuzz::require(back.has_value() && *back == *snapshot);
  }
  if (auto rose = storage::read_stored_rose(text)) {
    fuzz::require(storage::read_stored_rose(storage::write_stored_rose(*rose)) == rose);
  }
  return 0;
}
