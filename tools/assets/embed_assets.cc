// Build tool: compresses every file under the given folders with Brotli and
// writes them as one C++ source holding the page's asset table, sorted by
// path, plus the default window icon's raw pixels.
//
//   qv_embed_assets OUT.cc ICON.rgba DIR...
//
// A file DIR/a/b.png becomes the asset "/a/b.png"; a path found in two
// folders is an error.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& in, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

void write_bytes(std::string& out, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += "0x";
    out += hex[b >> 4];
    out += hex[b & 15];
    out += (i % 24 == 23) ? ",\n" : ",";
  }
}

// C++ string literal of a path: only printable ASCII is written as is.
std::string literal(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      r += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      r += buf;
    }
  }
  return r + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT.cc ICON.rgba DIR...\n", argv[0]);
    return 2;
  }
  std::map<std::string, fs::path> files;
  for (int i = 3; i < argc; ++i) {
    const fs::path root = argv[i];
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string key = "/" + fs::relative(it->path(), root).generic_string();
      if (!files.emplace(key, it->path()).second) {
        std::fprintf(stderr, "asset %s found twice\n", key.c_str());
        return 1;
      }
    }
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }

  std::string icon;
  if (!read_file(argv[2], icon) || icon.size() != 32 * 32 * 4) {
    std::fprintf(stderr, "%s: expected 4096 bytes of 32x32 RGBA\n", argv[2]);
    return 1;
  }

  std::string out =
      "// Generated at build time by qv_embed_assets from the page's build output;\n"
      "// do not edit.\n"
      "#include \"app/host/assets.h\"\n#include \"app/host/shell_config.h\"\n\n"
      "namespace qv::app {\nnamespace {\n\n";
  std::string table;
  size_t n = 0;
  for (const auto& [key, path] : files) {
    std::string plain, packed;
    if (!read_file(path, plain) || !compress(plain, packed)) {
      std::fprintf(stderr, "cannot read or compress %s\n", path.c_str());
      return 1;
    }
    out += "const unsigned char kAsset" + std::to_string(n) + "[] = {\n";
    write_bytes(out, packed);
    out += "};\n\n";
    table += "    {" + literal(key) + ", {kAsset" + std::to_string(n) + ", sizeof kAsset" +
             std::to_string(n) + "}, " + std::to_string(plain.size()) + "},\n";
    ++n;
  }
  out += "const unsigned char kIcon[] = {\n";
  write_bytes(out, icon);
  out += "};\n\nconst EmbeddedAsset kAssets[] = {\n" + table + "};\n\n}  // namespace\n\n";
  out +=
      "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
      "std::span<const uint8_t> default_window_icon_rgba() { return kIcon; }\n\n"
      "}  // namespace qv::app\n";

  // Written only when changed, so an unchanged page does not rebuild the program.
  std::string old;
  if (read_file(argv[1], old) && old == out) return 0;
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f << out;
  return f ? 0 : 1;
}
