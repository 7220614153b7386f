// Fuzz target: the minisign public key and signature readers (the ".pub"
// and ".minisig" texts, or those texts in base64 as the build setting and
// the release feed carry them), and the check of what they read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/services/minisign.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::app::minisign;
  const std::string_view text = qv::fuzz::as_text(data, size);
  const auto key = parse_public_key(text);
  const auto sig = parse_signature(text);
  if (key && sig) {
    // Nothing was signed with a fuzzed key: the check may only refuse.
    Prehash hash;
    hash.update(text);
    qv::fuzz::require(!verify_prehashed(*key, *sig, hash.finish()));
  }
  return 0;
}
