// The tool server's settings file and its token generator.
#include "app/mcp/settings.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/commands/mod.h"
#include "app/spine/json.h"
#include "app/spine/private_dirs.h"
#include "app/userfiles/prefs.h"

namespace qv::app::mcp {

namespace {

// Fills buf from OpenSSL's generator, else straight from the kernel's.
void secure_random(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No secure source at all: a guessable token would be worse than no
      // tool server.
      std::fputs("mcp: no secure random source for the token\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
}

}  // namespace

std::string generate_token() {
  std::array<unsigned char, 32> bytes{};
  secure_random(bytes.data(), bytes.size());
  // Standard base64 of 32 bytes is 44 characters with one "=".
  std::array<unsigned char, 45> b64{};
  const int len = EVP_EncodeBlock(b64.data(), bytes.data(), static_cast<int>(bytes.size()));
  std::string token;
  token.reserve(kTokenLength);
  for (int i = 0; i < len; ++i) {
    const char c = static_cast<char>(b64[static_cast<size_t>(i)]);
    if (c == '=') break;
    token.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return token;
}

McpSettings McpSettings::defaults() {
  McpSettings s;
  s.token = generate_token();
  return s;
}

std::string McpSettings::file_text() const {
  std::string out = "{\n  \"enabled\": ";
  out += enabled ? "true" : "false";
  out += ",\n  \"port\": ";
  out += std::to_string(port);
  out += ",\n  \"token\": ";
  append_json_string(out, token);
  out += "\n}";
  return out;
}

Result<McpSettings, std::string> McpSettings::parse(std::string_view text) {
  QV_ASSIGN_OR_RETURN(nlohmann::json doc, userfile::parse_strict(text));
  QV_TRY(userfile::require_object(doc));
  McpSettings s;
  QV_ASSIGN_OR_RETURN(const nlohmann::json* enabled, userfile::require_member(doc, "enabled"));
  QV_ASSIGN_OR_RETURN(s.enabled, commands::ArgKind<bool>::decode(*enabled));
  QV_ASSIGN_OR_RETURN(const nlohmann::json* port, userfile::require_member(doc, "port"));
  QV_ASSIGN_OR_RETURN(s.port, commands::ArgKind<uint16_t>::decode(*port));
  QV_ASSIGN_OR_RETURN(const nlohmann::json* token, userfile::require_member(doc, "token"));
  QV_ASSIGN_OR_RETURN(s.token, userfile::read_string(*token));
  return s;
}

AppResult<McpSettings> McpSettings::load_or_create(const std::filesystem::path& data_dir) {
  QV_TRY(create_private_dirs(data_dir));

  QV_ASSIGN_OR_RETURN(auto text, userfile::read_text(data_dir / kSettingsFileName));
  if (text) {
    // A file that does not read as settings is replaced without a word: the
    // parse error says nothing the user could act on.
    auto parsed = parse(*text);
    if (parsed && !parsed->token.empty()) return std::move(*parsed);
  }
  McpSettings fresh = defaults();
  QV_TRY(fresh.persist(data_dir));
  return fresh;
}

AppStatus McpSettings::persist(const std::filesystem::path& data_dir) const {
  return userfile::write_text(data_dir / kSettingsFileName, file_text(), 0600);
}

}  // namespace qv::app::mcp
