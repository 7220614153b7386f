// Fuzz target: the release host's texts: "latest.json" (the manifest
// reader), version texts and their order, and the release notes cut at the
// running version. A version read back from its own dotted form is the
// same version, and the order of two versions agrees with their parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/services/update.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::app::update;
  const std::string_view text = qv::fuzz::as_text(data, size);
  (void)read_manifest(text);

  // Two version texts: the first line and the rest.
  const size_t nl = text.find('\n');
  const std::string_view a_text = text.substr(0, nl);
  const std::string_view b_text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  const auto a = parse_version(a_text);
  const auto b = parse_version(b_text);
  for (const auto& v : {a, b}) {
    if (!v) continue;
    const auto back = parse_version(fmt::format("{}.{}.{}", v->major, v->minor, v->patch));
    qv::fuzz::require(back && *back == *v);
  }
  if (a && b) {
    const bool less = a->major != b->major   ? a->major < b->major
                      : a->minor != b->minor ? a->minor < b->minor
                                             : a->patch < b->patch;
    qv::fuzz::require((*a < *b) == less);
  }
  (void)notes_since(text, a.value_or(Version{0, 19, 0}));
  return 0;
}
