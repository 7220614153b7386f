// The compiled-in shell configuration and the reply types of the handle.
#include "app/host/shell_config.h"

#include <gtest/gtest.h>

#include "app/spine/handle.h"

namespace qv::app {
namespace {

TEST(ShellConfig, HoldsTheProgramsIdentityWindowAndUpdaterSettings) {
  auto ctx = build_startup_context({}, {});
  ASSERT_TRUE(ctx) << ctx.error();
  const ShellConfig& c = ctx->config;
  EXPECT_EQ(c.product_name, "Quorvane");
  EXPECT_EQ(c.version, "0.19.0");
  // The version string in the config and the parsed package version are checked separately, so a
  // version bump has to change both expectations.
  EXPECT_EQ(ctx->package.version, (SemVer{0, 19, 0}));
  EXPECT_EQ(ctx->package.name, "Quorvane");
  EXPECT_EQ(ctx->package.module_name, "qv-app");
  EXPECT_FALSE(c.identifier.empty());
  // Fatal on purpose: the next line indexes the first window, which would be undefined on an empty
  // list.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Quorvane");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/updater/latest.json"));
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx->access_list.allowed.size(), 104u);
}

TEST(ParseSemver, PlainVersionsOnly) {
  EXPECT_EQ(parse_semver("0.19.0"), (SemVer{0, 19, 0}));
  EXPECT_EQ(parse_semver("10.2.33"), (SemVer{10, 2, 33}));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-beta", "1.x.3", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// Kept outside the sink because each CommandReply owns its sink through a unique_ptr; the answers
// must outlive it to be checked, so this object is declared before the replies.
struct Recorded {
  std::vector<std::pair<bool, std::string>> sent;
};
class RecordingReply final : public CommandReply::Sink {
 public:
  explicit RecordingReply(Recorded& r) : r_(r) {}
  void send(bool ok, std::string json) override { r_.sent.emplace_back(ok, std::move(json)); }

 private:
  Recorded& r_;
};

TEST(CommandReply, AnswersOnceAndRejectsWhenDropped) {
  Recorded r;
  {
    CommandReply reply(std::make_unique<RecordingReply>(r));
    reply.resolve("42");
    // The first answer wins. Were this one forwarded too, four entries would be recorded instead
    // of three.
    reply.reject_text("ignored: already answered");
  }
  { CommandReply dropped(std::make_unique<RecordingReply>(r)); }
  {
    CommandReply text(std::make_unique<RecordingReply>(r));
    // resolve hands its JSON on unchanged, while reject_text encodes plain text as a JSON string:
    // the inner quotes and the newline come out escaped, inside added outer quotes.
    text.reject_text("Command \"x\" not found\n");
  }
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(r.sent[0], (std::pair<bool, std::string>{true, "42"}));
  EXPECT_EQ(r.sent[1], (std::pair<bool, std::string>{false, "\"command ended without a reply\""}));
  EXPECT_EQ(r.sent[2], (std::pair<bool, std::string>{false, R"("Command \"x\" not found\n")"}));
}

TEST(ManagedObjects, TheFirstObjectOfATypeStays) {
  ManagedObjects m;
  EXPECT_EQ(m.get<int>(), nullptr);
  EXPECT_TRUE(m.manage(std::make_shared<int>(1)));
  // The type is the key, so a second int is refused and the stored 1 stays, while the string below
  // gets its own slot.
  EXPECT_FALSE(m.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*m.get<int>(), 1);
  EXPECT_TRUE(m.manage(std::make_shared<std::string>("s")));
  EXPECT_EQ(*m.get<std::string>(), "s");
}

}  // namespace
}  // namespace qv::app
