// Build channel and the beta window title.
#include "app/spine/channel.h"

#include <gtest/gtest.h>

namespace qv::app::channel {
namespace {

TEST(ChannelTest, BetaIsExactlyFourLettersAfterTrimming) {
  // Case and surrounding whitespace are ignored, but the rest must match in full: "be ta" and
  // "beta2" fail.
  const std::pair<const char*, bool> cases[] = {
      {"beta\n", true},      {"beta", true},   {"Beta", true},    {"BETA", true},
      {" bEtA\t\r\n", true}, {"beta2", false}, {"betas", false},  {"beta-1", false},
      {"be ta", false},      {"", false},      {"stable", false}, {"alpha\n", false},
  };
  for (const auto& [text, beta] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_beta(text), beta);
    // Outside beta the base title comes back unchanged, without the version.
    EXPECT_EQ(window_title_for(text, "Base", "1.2.3"), beta ? "Base (1.2.3 Beta)" : "Base");
  }
}

TEST(ChannelTest, ThisBuildIsBeta) {
  // The channel text keeps its trailing newline, so is_beta has to trim.
  EXPECT_EQ(build_channel(), "beta\n");
  EXPECT_EQ(window_title("Quorvane", "0.19.0"), "Quorvane (0.19.0 Beta)");
}

}  // namespace
}  // namespace qv::app::channel
