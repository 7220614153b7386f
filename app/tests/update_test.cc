// Update check and download against a fake release host on 127.0.0.1:
// feed variants, release notes, downloads kept on the release host, and
// minisign signatures made here with OpenSSL.
#include "app/services/update.h"
#include "app/commands/services.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "app/commands/mod.h"
#include "app/services/base64.h"
#include "app/services/minisign.h"
#include "app/tests/outside_services.h"
#include "tests/support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::LogCapture;

// An Ed25519 key that writes minisign public keys and prehashed signatures.
class Signer {
 public:
  // The id goes raw into both the public key and the signatures, and the minisign layout gives it
  // exactly eight bytes. A shorter or longer id would shift the bytes that follow it.
  explicit Signer(std::string key_id) : key_id_(std::move(key_id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }

  // The ".pub" file in base64, as the build setting holds it.
  std::string public_key_setting() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_, pk, &len);
    // The raw line is 2 tag bytes, 8 id bytes and 32 key bytes: 42 bytes, which base64 turns into
    // 56 characters with no padding.
    const std::string line = base64::encode("Ed" + key_id_ + std::string((char*)pk, 32));
    // Encoded a second time as a whole, comment line included, because the setting holds the
    // complete two-line file and not just the key line.
    return base64::encode("untrusted comment: minisign public key\n" + line + "\n");
  }
  // The ".minisig" text of the file, in base64 as a release feed carries it.
  std::string signature_member(std::string_view file, std::string comment = "timestamp:1") const {
    // The signature covers the digest from Prehash, not the file's own bytes. The tag "ED" below
    // marks this prehashed form, while the public key keeps the tag "Ed".
    minisign::Prehash h;
    h.update(file);
    const std::string sig = sign(h.finish());
    // Two signatures are made. The first covers the file's digest; the second covers the 64 raw
    // bytes of the first followed by the comment text, without its "trusted comment: " label. That
    // ties the comment to this one signature, so neither can be swapped alone.
    const std::string text =
        "untrusted comment: signature\n" + base64::encode("ED" + key_id_ + sig) +
        "\ntrusted comment: " + comment + "\n" + base64::encode(sign(sig + comment)) + "\n";
    return base64::encode(text);
  }

 private:
  // Ed25519 hashes internally, so the digest argument of the init call is null and the message
  // must go through the one-shot EVP_DigestSign rather than in pieces. The result is 64 raw bytes
  // and may contain zeros, hence the string built with an explicit length.
  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), 64);
  }
  std::string key_id_;
  // Must start null: EVP_PKEY_keygen allocates a new key when the pointer it is given holds null.
  EVP_PKEY* key_ = nullptr;
};

// Outer blanks and leading lower-case "v"s are dropped, a "+" before digits is accepted, and parts
// after the third are ignored. Three numeric parts must remain, so "1.2" and "1.2.3-beta" give
// nothing. The two long numbers sit on either side of the 64-bit limit: 2^64 - 1 parses, 2^64 does
// not.
TEST(UpdateVersion, ParseTable) {
  const std::pair<std::string, std::optional<update::Version>> cases[] = {
      {"v0.20.1", update::Version{0, 20, 1}},
      {" 1.2.3 \n", update::Version{1, 2, 3}},
      {"1.2.3.4", update::Version{1, 2, 3}},
      {"vv+1.+2.3", update::Version{1, 2, 3}},
      {"1.2", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"18446744073709551615.0.0", update::Version{18446744073709551615u, 0, 0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(update::parse_version(text), want) << text;
}

// With 0.19.0 running, the sections 0.20.0 and 0.19.1 are kept and 0.19.0 itself is not, as the
// comparison is strict. The text before the first section and the section whose heading is no
// version are left out too. The carriage return after "0.20.0" and the final newline are trimmed
// from the result.
TEST(UpdateNotes, SectionsNewerThanTheRunningVersion) {
  const std::string md =
      "# Changelog\nintro\n## 0.20.0\r\n- **Faster** tiles\n### Fixes\n\n## 0.19.1\n- fix\n"
      "## 0.19.0\n- old\n##0.21.0\n## not-a-version\n- hidden\n";
  EXPECT_EQ(update::notes_since(md, {0, 19, 0}),
            "## 0.20.0\n- **Faster** tiles\n### Fixes\n\n## 0.19.1\n- fix");
  // "##" without a space is an ordinary line, copied only inside a section.
  EXPECT_EQ(update::notes_since("## 1.0.0\n##0.0.1\n", {0, 1, 0}), "## 1.0.0\n##0.0.1");
  // No section is newer than 1.0.0, so the result is an empty string, the same as for an empty
  // changelog.
  EXPECT_EQ(update::notes_since(md, {1, 0, 0}), "");
  EXPECT_EQ(update::notes_since("", {0, 0, 0}), "");
}

// A release host whose files the test sets.
struct FakeReleaseHost {
  FakeServer server;
  // Guards the fields below, which the handlers read on the server's threads while the test runs
  // on its own.
  std::mutex mu;
  std::string feed;
  std::optional<std::string> notes;
  // 100003 bytes with a distinct tail, so a download cut short or missing its last piece differs
  // from the original when the two are compared.
  std::string installer = std::string(100000, 'q') + "end";
  std::string redirect_to;
  std::string feed_redirect_to;  // when set, latest.json answers 302 to it

  // The handlers capture this, so the host must stay where it was built. They are registered
  // before start(), and they read the fields at request time, which lets a test change an answer
  // between two calls.
  FakeReleaseHost() {
    server.server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (!feed_redirect_to.empty()) res.set_redirect(feed_redirect_to);
      res.set_content(feed, "application/json");
    });
    server.server.Get("/RELEASE_NOTES.md", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Unset notes answer 404, while an empty string is served as an empty file with status 200.
      // The check handles the two differently: only the first logs a warning.
      if (!notes) {
        res.status = 404;
        return;
      }
      res.set_content(*notes, "text/markdown");
    });
    server.server.Get("/files/Quorvane_0.20.0_amd64.deb",
                      [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        res.set_content(installer, "application/octet-stream");
                      });
    server.server.Get("/go", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_redirect(redirect_to);
    });
    server.start();
  }
  void set_feed(std::string f) {
    std::lock_guard lock(mu);
    feed = std::move(f);
  }
};

class UpdateTest : public ::testing::Test {
 protected:
  // The host has already started when this body runs, so its URL with the port is known and can go
  // into the settings. The public key comes from signer, which makes signatures by that member the
  // valid ones.
  UpdateTest() {
    settings.base_url = host.server.url();
    settings.public_key = signer.public_key_setting();
    app.dirs.downloads = tmp.path() / "Downloads";
    fs::create_directories(app.dirs.downloads);
    commands::register_update_commands(dispatcher, settings);
    commands::register_all_commands(dispatcher);
  }
  // Commands answer through a callback, so the test blocks here until the reply arrives or 30
  // seconds pass. The value holds ok and the reply's JSON text, which is an error object when ok
  // is false.
  testing::Answer::Value call(const std::string& name, const nlohmann::json& args) {
    testing::Answer answer;
    dispatcher.invoke(app, name, args, answer.reply());
    return answer.wait(std::chrono::seconds(30));
  }
  std::string installer_url() const {
    return host.server.url() + "/files/Quorvane_0.20.0_amd64.deb";
  }
  // A feed that signs the installer for the installer's URL and for "/go".
  std::string signed_feed(const std::string& signature) const {
    // A download finds its signature by the URL asked for, so "/go" needs an entry of its own even
    // though it redirects to the same installer. The darwin entry has no signature, which must not
    // make the feed unreadable.
    nlohmann::json f = {
        {"version", "0.20.0"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", installer_url()}, {"signature", signature}}},
          {"linux-go", {{"url", host.server.url() + "/go"}, {"signature", signature}}},
          {"darwin-x86_64", {{"url", "https://elsewhere.test/x.dmg"}}}}}};
    return f.dump();
  }

  FakeReleaseHost host;
  Signer signer{"12345678"};
  update::Settings settings;
  test_support::TempDir tmp;
  testing::ServiceApp app;
  // Declared last so that it is destroyed first, while the app, the folder and the host that its
  // commands use still exist.
  commands::Dispatcher dispatcher{2};
};

TEST_F(UpdateTest, CheckReadsTheFeedAndTheNotes) {
  struct Case {
    std::string feed;
    std::optional<std::string> notes;
    std::string reply;  // "ok:<json>" or "err:<internal text>"
    std::string log;    // a line the check must write
  };
  const std::string url = installer_url();
  const std::string entry = R"({"linux-x86_64":{"url":")" + url + R"(","signature":"s"}})";
  // The running version is 0.19.0; an equal or older release replies null. "v0.19.1" keeps its "v"
  // in the reply, and its notes include 0.20.0 because the cut-off is the running version, not the
  // offered one. Missing notes cost a warning but not the update. The feed may also be a JSON
  // array with its fields in order, while a newer release without a Linux entry counts as no
  // update.
  const Case cases[] = {
      {R"({"version":"0.19.0","platforms":)" + entry + "}", std::nullopt, "ok:null",
       "[info] up to date (current 0.19.0, latest 0.19.0)"},
      {R"({"version":"0.18.5","platforms":)" + entry + "}", std::nullopt, "ok:null",
       "up to date (current 0.19.0, latest 0.18.5)"},
      {R"({"version":"v0.19.1","platforms":)" + entry + "}",
       "## 0.20.0\n- a\n## 0.19.1\n- b\n## 0.19.0\n- c\n",
       R"(ok:{"version":"v0.19.1","url":")" + url +
           R"(","notes":"## 0.20.0\n- a\n## 0.19.1\n- b"})",
       "[info] update available: 0.19.0 -> v0.19.1"},
      {R"({"version":"0.20.0","platforms":)" + entry + "}", std::nullopt,
       R"(ok:{"version":"0.20.0","url":")" + url + R"(","notes":""})",
       "[warning] release notes fetch failed: internal: fetch " + host.server.url() +
           "/RELEASE_NOTES.md: HTTP status 404"},
      {R"(["0.20.0",{"linux-x86_64":[")" + url + R"("]}])", "",
       R"(ok:{"version":"0.20.0","url":")" + url + R"(","notes":""})", "update available"},
      {R"({"version":"0.20.0","platforms":{"darwin-x86_64":{"url":"u"}}})", std::nullopt, "ok:null",
       "[warning] latest.json has no entry for linux-x86_64"},
      {R"({"version":"0.20.0"})", std::nullopt,
       "err:update check: bad manifest: missing field `platforms`", ""},
      {R"({"version":"0.20.0","version":"0.21.0","platforms":{}})", std::nullopt,
       "err:update check: bad manifest: duplicate field `version`", ""},
      {"<html>", std::nullopt, "err:update check: bad manifest: ", ""},
      {R"({"version":"1.2","platforms":{}})", std::nullopt,
       "err:update check: bad version in manifest: 1.2", ""},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so the count of one below covers the lines of this check
    // alone.
    LogCapture log;
    host.set_feed(c.feed);
    host.notes = c.notes;
    const auto v = call("update_check", nlohmann::json::object());
    if (c.reply.starts_with("ok:")) {
      ASSERT_TRUE(v.ok) << c.feed << " -> " << v.json;
      EXPECT_EQ(v.json, c.reply.substr(3)) << c.feed;
    } else {
      ASSERT_FALSE(v.ok) << c.feed;
      const auto e = nlohmann::json::parse(v.json);
      EXPECT_EQ(e["kind"], "Internal");
      // Compared as a prefix, with "err:" cut off by substr(4). For "<html>" the table stops after
      // "bad manifest: ", leaving the JSON parser's own wording out of the test.
      EXPECT_TRUE(e["message"].get<std::string>().starts_with("internal: " + c.reply.substr(4)))
          << e["message"];
    }
    if (!c.log.empty()) {
      EXPECT_EQ(log.containing(c.log).size(), 1u) << c.log;
    }
  }
}

TEST_F(UpdateTest, AFeedThatIsNotServedSaysItsStatus) {
  // The redirect's body is a valid feed: it must not be taken for one.
  host.set_feed(R"({"version":"0.20.0","platforms":{}})");
  // No handler serves this path, so following the redirect would end in 404. The 302 expected
  // below therefore shows that the feed request stops at the first answer.
  host.feed_redirect_to = host.server.url() + "/elsewhere.json";
  const auto v = call("update_check", nlohmann::json::object());
  ASSERT_FALSE(v.ok);
  EXPECT_EQ(nlohmann::json::parse(v.json),
            nlohmann::json({{"kind", "Internal"},
                            {"message", "internal: fetch " + host.server.url() +
                                            "/latest.json: HTTP status 302"}}));
}

TEST_F(UpdateTest, CheckFailsClearlyWithoutAHost) {
  // Nothing answers on the port any more. The message must still name the URL that was tried; the
  // transport's own error text after it is left unchecked.
  host.server.stop();
  const auto v = call("update_check", nlohmann::json::object());
  ASSERT_FALSE(v.ok);
  EXPECT_TRUE(nlohmann::json::parse(v.json)["message"].get<std::string>().starts_with(
      "internal: fetch " + host.server.url() + "/latest.json: "))
      << v.json;
}

TEST_F(UpdateTest, DownloadSavesASignedInstallerFromTheReleaseHostOnly) {
  host.set_feed(signed_feed(signer.signature_member(host.installer)));
  const fs::path target = app.dirs.downloads / "Quorvane_0.20.0_amd64.deb";
  // A file of the same name already exists, so the success below also shows that a verified
  // download replaces it.
  std::ofstream(target) << "earlier";

  LogCapture log;
  auto v = call("update_download", {{"url", installer_url()}});
  ASSERT_TRUE(v.ok) << v.json;
  EXPECT_EQ(v.json, nlohmann::json(target.string()).dump());
  EXPECT_EQ(test_support::read_file(target), host.installer);
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
  EXPECT_EQ(log.containing("[info] downloaded " + target.string()).size(), 1u);

  // A redirect that stays on the host is followed.
  fs::remove(target);
  host.redirect_to = installer_url();
  v = call("update_download", {{"url", host.server.url() + "/go"}});
  ASSERT_TRUE(v.ok) << v.json;
  // The file is named after the URL asked for, "go", and not after the address the redirect led
  // to.
  EXPECT_EQ(test_support::read_file(app.dirs.downloads / "go"), host.installer);

  const int port = host.server.port();
  const std::string path = "/files/Quorvane_0.20.0_amd64.deb";
  struct Case {
    std::string url;
    std::string redirect;
    std::string error;
  };
  // Scheme, host and port must each match the release host as written: "localhost" is refused
  // although it means the same machine, and so is the next port. In the "@" case the text before
  // the sign is user information and the real host is evil.test. A URL ending in "/" or ".."
  // yields no usable file name. The last case starts on the right host and is refused at its
  // redirect.
  const Case refused[] = {
      {"http://127.0.0.2:" + std::to_string(port) + path, "",
       "refusing to download from a foreign host: "},
      {"http://localhost:" + std::to_string(port) + path, "",
       "refusing to download from a foreign host: "},
      {"http://127.0.0.1.evil.test:" + std::to_string(port) + path, "",
       "refusing to download from a foreign host: "},
      {"http://127.0.0.1:" + std::to_string(port + 1) + path, "",
       "refusing to download from a foreign host: "},
      {"https://127.0.0.1:" + std::to_string(port) + path, "",
       "refusing to download from a foreign host: "},
      {"http://127.0.0.1:" + std::to_string(port) + "@evil.test" + path, "",
       "refusing to download from a foreign host: "},
      {"ftp://127.0.0.1" + path, "", "refusing to download from a foreign host: "},
      {host.server.url() + "/files/", "", "no file name in url: "},
      {host.server.url() + "/files/..", "", "no file name in url: "},
      {host.server.url() + "/go", "http://127.0.0.2:" + std::to_string(port) + path,
       "refusing to download from a foreign host: http://127.0.0.2:"},
  };
  // The foreign URLs end in this same file name, so accepting one of them would overwrite the text
  // checked after the loop.
  std::ofstream(target) << "earlier";
  for (const Case& c : refused) {
    host.redirect_to = c.redirect;
    v = call("update_download", {{"url", c.url}});
    ASSERT_FALSE(v.ok) << c.url;
    EXPECT_TRUE(nlohmann::json::parse(v.json)["message"].get<std::string>().starts_with(
        "internal: " + c.error))
        << c.url << " -> " << v.json;
  }
  EXPECT_EQ(test_support::read_file(target), "earlier");
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
}

TEST_F(UpdateTest, DownloadNeedsAValidSignatureAndKeepsTheEarlierFile) {
  const fs::path target = app.dirs.downloads / "Quorvane_0.20.0_amd64.deb";
  // A different key id as well as a different key, so the failure is reported as another key's
  // signature and not as a mismatch with the file.
  Signer stranger("87654321");
  struct Case {
    std::string feed;
    std::string error;
  };
  // In turn: a genuine signature over other bytes, a signature by a stranger over the right bytes,
  // an entry with no signature, and text that is no signature at all. Each has its own message, so
  // a user can tell a damaged file from a faulty feed.
  const Case cases[] = {
      {signed_feed(signer.signature_member("other bytes")), "signature does not match the file"},
      {signed_feed(stranger.signature_member(host.installer)),
       "signature was made with another key"},
      {R"({"version":"0.20.0","platforms":{"linux-x86_64":{"url":")" + installer_url() + R"("}}})",
       "no signature for " + installer_url() + " in latest.json"},
      {signed_feed("garbage"), "update download: signature: not a minisign signature"},
  };
  for (const Case& c : cases) {
    std::ofstream(target) << "earlier";
    host.set_feed(c.feed);
    const auto v = call("update_download", {{"url", installer_url()}});
    ASSERT_FALSE(v.ok);
    EXPECT_NE(nlohmann::json::parse(v.json)["message"].get<std::string>().find(c.error),
              std::string::npos)
        << v.json;
    EXPECT_EQ(test_support::read_file(target), "earlier");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
  }
  // A trusted comment changed after signing breaks the global signature.
  std::string text = *base64::decode(signer.signature_member(host.installer, "timestamp:1"));
  // Only one digit changes and the length stays the same. The signature over the file remains
  // valid, so the refusal can come only from the second one, over signature and comment.
  text.replace(text.find("timestamp:1"), 11, "timestamp:2");
  host.set_feed(signed_feed(base64::encode(text)));
  const auto v = call("update_download", {{"url", installer_url()}});
  ASSERT_FALSE(v.ok);
  EXPECT_NE(v.json.find("trusted comment signature is invalid"), std::string::npos) << v.json;

  // The file missing on the host.
  host.set_feed(signed_feed(signer.signature_member(host.installer)));
  // Asked for through "/go" because that URL has a signed entry in the feed. The missing file's
  // own URL has none and would fail for lack of a signature instead of with the 404.
  host.redirect_to = host.server.url() + "/files/missing.deb";
  const auto missing = call("update_download", {{"url", host.server.url() + "/go"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("HTTP status 404"), std::string::npos) << missing.json;
}

TEST_F(UpdateTest, DownloadWithoutDownloadsFolderFails) {
  // An empty path means there is no Downloads folder. The feed is empty in this test too, so the
  // expected message also shows that the folder is checked before the feed is read.
  app.dirs.downloads.clear();
  const auto v = call("update_download", {{"url", installer_url()}});
  ASSERT_FALSE(v.ok);
  EXPECT_TRUE(nlohmann::json::parse(v.json)["message"].get<std::string>().starts_with(
      "internal: Downloads folder unavailable: "));
}

}  // namespace
}  // namespace qv::app
