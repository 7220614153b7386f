// minisign verification with OpenSSL's Ed25519 and BLAKE2b-512.
#include "app/services/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "app/services/base64.h"

namespace qv::app::minisign {

namespace {

// Parses minisign public keys and signatures and checks them with OpenSSL. Both parsers first
// reduce their input to the plain file text, split it into lines and copy fixed byte ranges out of
// the decoded base64; they check form, not authenticity. A caller feeds the file to Prehash, takes
// the digest from finish and passes it with the parsed key and signature to verify_prehashed,
// where the cryptographic checks happen. A failed hash shows up as an empty digest, which
// verify_prehashed refuses by its size.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The lines of a text, without their "\r\n" or "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's buffer, so that text must outlive them; both parsers keep it
  // in a local for this reason. "a\r\nb\n" gives "a" and "b": a final line break adds no empty
  // line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file text itself, or the file text in base64 (as build settings and
// release feeds carry it).
std::string file_text(std::string_view text) {
  // Text that has neither this prefix nor valid base64 comes back unchanged, and the parsers' own
  // line checks then refuse it.
  if (text.starts_with("untrusted comment:")) return std::string(text);
  std::string compact;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  }
  auto decoded = base64::decode(compact);
  return decoded ? *decoded : std::string(text);
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the one-shot verify call
  // below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  const std::string file = file_text(text);
  const auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return Err(std::string("public key: not a minisign public key"));
  }
  auto raw = base64::decode(lines[1]);
  // The decoded line is 2 bytes of algorithm, 8 of key id and 32 of key: 42 in all.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return Err(std::string("public key: malformed key line"));
  }
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature, std::string> parse_signature(std::string_view text) {
  const std::string file = file_text(text);
  const auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return Err(std::string("signature: not a minisign signature"));
  }
  auto raw = base64::decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!raw || raw->size() != 74) return Err(std::string("signature: malformed signature line"));
  if (raw->substr(0, 2) != "ED") {
    return Err(std::string("signature: not a prehashed (ED) signature"));
  }
  auto global = base64::decode(lines[3]);
  if (!global || global->size() != 64) {
    return Err(std::string("signature: malformed global signature"));
  }
  Signature s;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // 17 is the length of "trusted comment: " with its space, checked above.
  s.trusted_comment = std::string(lines[2].substr(17));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

struct Prehash::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
  bool ok = false;
};

Prehash::Prehash() : impl_(std::make_unique<Impl>()) {
  impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), EVP_blake2b512(), nullptr) == 1;
}

Prehash::~Prehash() = default;

void Prehash::update(std::string_view bytes) {
  if (impl_->ok) impl_->ok = EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

std::string Prehash::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), out, &len) != 1) return {};
  // A second finish returns an empty string, and later updates do nothing.
  impl_->ok = false;
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<void, std::string> verify_prehashed(const PublicKey& key, const Signature& sig,
                                           std::string_view digest) {
  if (key.key_id != sig.key_id) {
    return Err(std::string("signature was made with another key"));
  }
  if (digest.size() != 64 || !ed25519_verify(key.key, sig.signature.data(), digest)) {
    return Err(std::string("signature does not match the file"));
  }
  // The global signature covers the 64 signature bytes followed by the comment text, so a comment
  // taken from another signature fails here.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
  global += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), global)) {
    return Err(std::string("trusted comment signature is invalid"));
  }
  return {};
}

}  // namespace qv::app::minisign
