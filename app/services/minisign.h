// Checks minisign signatures (Ed25519 over the BLAKE2b-512 hash of the
// file, the "ED" form) with OpenSSL, for downloaded updates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::app::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The public key from the text of a minisign ".pub" file (an untrusted
// comment line, then the base64 key line), or from that text in base64 as
// the build setting holds it.
Result<PublicKey, std::string> parse_public_key(std::string_view text);

// A ".minisig" file, or its text in base64 as a release feed carries it.
struct Signature {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};
Result<Signature, std::string> parse_signature(std::string_view text);

// Incremental BLAKE2b-512 of a file's bytes as they arrive.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(const Prehash&) = delete;
  Prehash& operator=(const Prehash&) = delete;
  void update(std::string_view bytes);
  // The 64-byte digest; call once.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks the signature of a file whose BLAKE2b-512 digest is given: key
// ids equal, the Ed25519 signature of the digest, and the global signature
// over signature and trusted comment. The error says which part failed.
Result<void, std::string> verify_prehashed(const PublicKey& key, const Signature& sig,
                                           std::string_view digest);

}  // namespace qv::app::minisign
