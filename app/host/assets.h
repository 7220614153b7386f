// The page's assets, compiled into the program Brotli-compressed, and how a
// request of the web view for the application's own origin is answered:
// path normalisation, look-up with fallbacks, content type, headers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qv::app {

// The application's own origin, under which the page and its assets load.
inline constexpr std::string_view kAppOrigin = "qv://localhost";

struct EmbeddedAsset {
  std::string_view path;                  // begins with "/"
  std::span<const unsigned char> packed;  // Brotli stream
  size_t plain_size = 0;                  // bytes once decompressed
};

// The assets of this build, sorted by path (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// Read-only view of an asset table sorted by path; safe from any thread.
class AssetProvider {
 public:
  explicit AssetProvider(std::span<const EmbeddedAsset> table) : table_(table) {}

  // Called once by the shell when its event loop is ready; nothing to do
  // for compiled-in assets.
  void setup() const {}

  // The decompressed bytes of the asset at `path` ("/" is put in front when
  // missing), decompressed anew on every call; absent when no asset has that
  // path or its stream is corrupt.
  std::optional<std::string> get(std::string_view path) const;

  std::span<const EmbeddedAsset> table() const { return table_; }

 private:
  std::span<const EmbeddedAsset> table_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AssetResponse {
  int status = 200;
  std::string content_type;
  Headers headers;  // besides the content type
  std::string body;
};

// Decodes percent-escapes; the decoded bytes are read as UTF-8 with every
// invalid sequence replaced by U+FFFD. A "%" not followed by two hex digits
// is kept as it is.
std::string percent_decode_lossy(std::string_view text);

// The asset key a request path asks for (without its leading "/"): query,
// fragment and trailing "/" cut off, percent-escapes decoded, "" becoming
// "index.html".
std::string asset_key_for_request(std::string_view path_and_query);

// The content type of an asset: ".svg" by name; then a recognised file
// signature; then the extension.
std::string asset_content_type(std::string_view path, std::string_view bytes);

// Answers a request for `uri` ("qv://localhost/..."): the asset, else the
// key + ".html", else key + "/index.html", else the page frame. Status 500
// with the error's text only when even the page frame is missing.
AssetResponse serve_asset(const AssetProvider& assets, std::string_view uri);

}  // namespace qv::app
