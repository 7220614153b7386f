// Request paths to assets: normalisation, fallbacks, content types, headers.
#include "app/host/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qv::app {
namespace {

// A small asset table made the way the build makes the real one.
class AssetTable {
 public:
  // Compresses every file first and builds the entries in a second pass. The map iterates in key
  // order, so the entries end up sorted by path.
  explicit AssetTable(const std::map<std::string, std::string>& files) {
    for (const auto& [path, plain] : files) {
      size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
      packed_.emplace_back(size, '\0');
      auto& out = packed_.back();
      // `size` goes in as the room available in `out` and comes back as the number of bytes
      // written, which is why the buffer is cut to it afterwards.
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                        reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                        reinterpret_cast<uint8_t*>(out.data())));
      out.resize(size);
      paths_.push_back(path);
      plain_sizes_.push_back(plain.size());
    }
    // The entries point into the stored strings, so they are made only once `packed_` has stopped
    // growing: a reallocation would move the strings and could leave earlier pointers dangling.
    for (size_t i = 0; i < paths_.size(); ++i) {
      entries_.push_back(
          {paths_[i],
           {reinterpret_cast<const unsigned char*>(packed_[i].data()), packed_[i].size()},
           plain_sizes_[i]});
    }
  }
  // The entries refer to bytes owned by this table, so the table must outlive the provider.
  AssetProvider provider() const { return AssetProvider(entries_); }

 private:
  std::vector<std::string> paths_, packed_;
  std::vector<size_t> plain_sizes_;
  // Copying a table would copy these pointers too, and they would still refer to the first table's
  // bytes.
  std::vector<EmbeddedAsset> entries_;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";
// The length is given because the text contains zero bytes; without it the string would end at the
// first one, after five characters.
const std::string kWebp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "data";
const std::string kGlyphs = std::string("\x0a\x20\x0a\x11Open Sans Regular", 21);

// Built on first use and kept until the program ends, so providers made from it stay valid in
// every test.
const AssetTable& table() {
  static const AssetTable t({
      {"/app-icon.png", kPng},
      {"/assets/index-AbC.js", "console.log(1)"},
      {"/assets/index-AbC.css", "body{}"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/glyphs/Open Sans Regular/0-255.pbf", kGlyphs},
      {"/index.html", "<!doctype html><div id=root></div>"},
      {"/onboarding/Falcon_G2.webp", kWebp},
      {"/terms.html", "<p>terms</p>"},
  });
  return t;
}

TEST(ServeAsset, AnswersEachRequestWithItsAssetOrThePageFrame) {
  struct Case {
    std::string uri, body, type;
  };
  const std::string frame = "<!doctype html><div id=root></div>";
  // A path without an asset of its own is tried with ".html" added ("/terms") and as a folder with
  // an index page ("/docs/"). When nothing fits, as for the glyph range 9999-10254, the answer is
  // the page frame with status 200 and not an error.
  const Case cases[] = {
      {"qv://localhost/", frame, "text/html"},
      {"qv://localhost", frame, "text/html"},
      {"qv://localhost/index.html", frame, "text/html"},
      {"qv://localhost/glyphs/Open%20Sans%20Regular/0-255.pbf", kGlyphs, "text/html"},
      {"qv://localhost/glyphs/Open%20Sans%20Regular/9999-10254.pbf", frame, "text/html"},
      {"qv://localhost/no/such/thing", frame, "text/html"},
      {"qv://localhost/assets/index-AbC.js?v=3", "console.log(1)", "text/javascript"},
      {"qv://localhost/assets/index-AbC.js#top", "console.log(1)", "text/javascript"},
      {"qv://localhost/assets/index-AbC.css", "body{}", "text/css"},
      {"qv://localhost/app-icon.png", kPng, "image/png"},
      {"qv://localhost/onboarding/Falcon_G2.webp", kWebp, "image/webp"},
      {"qv://localhost/terms", "<p>terms</p>", "text/html"},
      {"qv://localhost/docs/", "<p>docs</p>", "text/html"},
  };
  const AssetProvider assets = table().provider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const AssetResponse r = serve_asset(assets, c.uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, c.type);
    // Only the origin header: never a Content-Security-Policy.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[0].second, "qv://localhost");
  }
}

TEST(ServeAsset, WithoutThePageFrameAnUnknownPathIsAnError) {
  // The table is a named variable because the provider made from it below reads its bytes.
  const AssetTable only_icon({{"/app-icon.png", kPng}});
  const AssetResponse r = serve_asset(only_icon.provider(), "qv://localhost/missing");
  // With no /index.html in the table the last fallback is gone too, and only then does the request
  // fail.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_FALSE(r.body.empty());
}

TEST(AssetProvider, GetPutsASlashInFrontAndDecompressesEachTime) {
  const AssetProvider assets = table().provider();
  EXPECT_EQ(assets.get("index.html"), assets.get("/index.html"));
  EXPECT_EQ(*assets.get("app-icon.png"), kPng);
  // get() has no fallbacks: a miss is an empty optional, and falling back to other pages is left
  // to serve_asset.
  EXPECT_FALSE(assets.get("/nope").has_value());
}

TEST(AssetKey, CutsQueryFragmentAndTrailingSlashThenDecodes) {
  // Cutting comes before decoding. "/a%20b?x=%20" loses its query first and then becomes "a b". In
  // "/%3Fq" there is no literal question mark to cut, so the decoded one survives; decoding first
  // would have cut the path down to nothing. An empty result stands for index.html.
  const std::pair<std::string, std::string> cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/a/b/", "a/b"},
      {"/a%20b?x=%20", "a b"},
      {"/a%2Fb", "a/b"},
      {"/%E2%82%AC", "\xE2\x82\xAC"},
      {"/%FFx", "\xEF\xBF\xBDx"},   // invalid UTF-8 becomes U+FFFD
      {"/%E2%82", "\xEF\xBF\xBD"},  // a truncated sequence is one U+FFFD
      {"/100%zz", "100%zz"},        // a malformed escape stays as it is
      {"/%3Fq", "?q"},              // a decoded "?" is part of the path
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(asset_key_for_request(in), want) << in;
  }
}

TEST(AssetContentType, SignatureFirstThenExtension) {
  struct Case {
    std::string path, bytes, type;
  };
  // The ".svg" extension wins even over PNG bytes. Otherwise a known signature decides, so
  // "icon.bin" with PNG bytes is image/png while "a.bin" is octet-stream. Without a known
  // signature, a missing extension gives octet-stream and an unknown one, such as ".woff3", gives
  // text/html.
  const Case cases[] = {
      {"x.svg", kPng, "image/svg+xml"},
      {"icon.bin", kPng, "image/png"},
      {"pic", kWebp, "image/webp"},
      {"a.js", "x", "text/javascript"},
      {"a.mjs", "x", "text/javascript"},
      {"a.css", "x", "text/css"},
      {"a.less", "x", "text/css"},
      {"a.csv", "x", "text/csv"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.rtf", "x", "application/rtf"},
      {"a.txt", "x", "text/plain"},
      {"a.bin", "x", "application/octet-stream"},
      {"noext", "x", "application/octet-stream"},
      {"g/0-255.pbf", kGlyphs, "text/html"},
      {"a.woff3", "x", "text/html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asset_content_type(c.path, c.bytes), c.type) << c.path;
  }
}

}  // namespace
}  // namespace qv::app
