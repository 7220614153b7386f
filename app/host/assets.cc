// Answers the web view's requests for the page and its assets from the
// compressed table; each request decompresses anew (no cache: requests are
// few and the page is loaded once).
#include "app/host/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qv::app {

// Turns a request URI into a response in three steps: the URI is reduced to a key, the key and its
// fallbacks are looked up in a table sorted by path, and the first hit is unpacked and given a
// content type. serve_asset drives the other functions and passes them plain strings and views. A
// key normally arrives without its leading "/", which get puts back before its binary search. A
// stream that fails to unpack counts as a missing asset, so the next fallback is tried.
std::optional<std::string> AssetProvider::get(std::string_view path) const {
  // Declared outside the branch because path may be pointed at it and is still read by the search
  // below.
  std::string key;
  if (!path.starts_with('/')) {
    key = "/";
    key += path;
    path = key;
  }
  auto it = std::lower_bound(table_.begin(), table_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table_.end() || it->path != path) return std::nullopt;
  std::string out(it->plain_size, '\0');
  size_t size = out.size();
  // size goes in as the room in out and comes back as the bytes written. A longer stream fails for
  // lack of room, a shorter one fails the comparison with plain_size.
  if (BrotliDecoderDecompress(it->packed.size(), it->packed.data(), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != it->plain_size) {
    return std::nullopt;
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the
// length of the maximal invalid prefix to replace by one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t need;
  // Bounds of the second byte only; later bytes take the full 80 to BF. The narrowed cases refuse
  // overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // k counts the lead byte and the continuation bytes accepted so far. For E2 82 41 the 41
      // fails at k = 2, so E2 82 becomes one U+FFFD and "A" is then read on its own.
      bad = k;
      return 0;
    }
    const unsigned char n = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  // Escapes are undone to raw bytes before any UTF-8 check, since one character may span several
  // escapes: "%C3%A9" gives C3 (12 * 16 + 3) and A9, valid only together. The output is not
  // scanned for escapes again, so "%2541" ends as "%41".
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    const size_t n = utf8_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string asset_key_for_request(std::string_view path) {
  // The cut comes before decoding, so an escaped "?" or "#" (%3F, %23) stays part of the asset's
  // name.
  const size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  if (decoded.empty()) return "index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded.empty() ? "index.html" : decoded;
}

namespace {

struct Signature {
  size_t offset;
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// File signatures recognised before the extension is consulted. Only
// signatures of at least three bytes: text assets must never be taken for
// binary files by a short coincidence.
constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "%PDF"sv, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1F\x8B\x08"sv, "application/gzip"},
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Signature{0, "OTTO"sv, "font/otf"},
    Signature{0,
              "\x00"
              "asm"sv,
              "application/wasm"},
    Signature{4, "ftyp"sv, "video/mp4"},
};

std::optional<std::string_view> sniff(std::string_view bytes) {
  // Needs two separate matches, so it can't be a table row: bytes 4 to 7 lie between the two tags
  // and are not compared.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  for (const Signature& s : kSignatures) {
    // The size test must come first: substr throws when the offset lies beyond the end, as for the
    // row at offset 4 with a 2-byte asset.
    if (bytes.size() >= s.offset + s.magic.size() &&
        bytes.substr(s.offset, s.magic.size()) == s.magic) {
      return s.type;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string asset_content_type(std::string_view path, std::string_view bytes) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (auto t = sniff(bytes); t && *t != "text/plain") return std::string(*t);
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = path.substr(dot + 1);
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kTypes[] = {
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"ico", "image/vnd.microsoft.icon"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  };
  for (const Ext& e : kTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  // Reached by a path with a dot whose extension is not listed. The comparison is case-sensitive,
  // so "JS" ends here too.
  return "text/html";
}

AssetResponse serve_asset(const AssetProvider& assets, std::string_view uri) {
  if (uri.starts_with(kAppOrigin)) uri.remove_prefix(kAppOrigin.size());
  const std::string key = asset_key_for_request(uri);
  // For "about" the order is "about", "about.html", "about/index.html", "index.html". An unknown
  // path therefore gets the page with status 200, not an error.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "index.html"};
  for (const std::string& path : candidates) {
    if (auto bytes = assets.get(path)) {
      AssetResponse r;
      // Typed by the candidate that was found, not by the key, so "about" served from "about.html"
      // is HTML. This must precede the move of the bytes into the body.
      r.content_type = asset_content_type(path, *bytes);
      r.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
      r.body = std::move(*bytes);
      return r;
    }
  }
  AssetResponse r;
  r.status = 500;
  r.content_type = "text/plain";
  r.body = "asset not found: " + key;
  return r;
}

}  // namespace qv::app
