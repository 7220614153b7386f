// Fuzz target: the minisign public key and signature readers (the ".pub"
// and ".minisig" texts, or those texts in base64 as the build setting and
// the release feed carry them), and the check of what they read.
//
// An input is a key text, a NUL byte, then a signature text, so that a
// well-formed pair reaches the check; one text alone can hardly be both.
// An input without a NUL is given whole to both readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/services/minisign.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::app::minisign;
  const std::string_view text = qv::fuzz::as_text(data, size);
  const size_t nul = text.find('\0');
  const std::string_view key_text = text.substr(0, nul);
  const std::string_view sig_text = nul == std::string_view::npos ? text : text.substr(nul + 1);
  const auto key = parse_public_key(key_text);
  const auto sig = parse_signature(sig_text);
  if (key && sig) {
    // Nothing was signed with a fuzzed key: the check may only refuse.
    Prehash hash;
    hash.update(text);
    qv::fuzz::require(!verify_prehashed(*key, *sig, hash.finish()));
  }
  return 0;
}
