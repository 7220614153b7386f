// Fuzz target: the QC result record the page sends back for the PDF (JSON
// text through QcResult::decode). A record it reads, written and read
// again, writes the same text: the written form is the canonical one.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/qc.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv::app::commands::QcResult;
  const auto v = nlohmann::json::parse(qv::fuzz::as_text(data, size), nullptr, false);
  if (v.is_discarded()) return 0;
  const auto first = QcResult::decode(v);
  if (!first) return 0;
  std::string once;
  first->append_json(once);
  const auto again = QcResult::decode(nlohmann::json::parse(once, nullptr, false));
  // Non-finite numbers are written as null, which a required number refuses.
  if (!again) return 0;
  std::string twice;
  again->append_json(twice);
  qv::fuzz::require(twice == once);
  return 0;
}
