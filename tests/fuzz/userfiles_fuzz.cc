// Fuzz target: the per-user files of the data folder (recent projects,
// onboarding, terms) and their strict JSON reader. A recent list that reads
// must write and read back unchanged.
#include <cstddef>
#include <cstdint>

#include "app/userfiles/onboarding.h"
#include "app/userfiles/prefs.h"
#include "app/userfiles/recent.h"
#include "app/userfiles/tos.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::app;
  const std::string_view text = qv::fuzz::as_text(data, size);
  const std::filesystem::path file = "/data/file.json";
  (void)userfile::parse_strict(text);
  (void)onboarding::parse_record(text, file);
  (void)tos::parse_record(text, file);
  if (auto items = recent::parse_file(text)) {
    auto back = recent::parse_file(recent::file_json(*items));
    qv::fuzz::require(back.has_value() && *back == *items);
  }
  return 0;
}
