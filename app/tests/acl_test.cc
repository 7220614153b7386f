// The page's access list: which component commands pass, the refusal text,
// the exemption of the application's own commands and the opener's scope.
#include "app/userfiles/acl.h"

#include <gtest/gtest.h>

namespace qv::app {
namespace {

// Builds an access list afresh in each test that needs one and holds its answers against tables of
// requests and addresses. The two origins are shared by the request rows, so a row pair can differ
// in the origin alone. Refusal texts are compared whole, which makes a change of wording fail as
// surely as a change of decision. The glob matcher and the name splitter are called directly,
// without a list.
const Origin kLocal{true, ""};
const Origin kRemote{false, "https://example.com/"};

TEST(AccessList, GrantsExactlyTheDefaultSetsToTheMainWindow) {
  const AccessList acl = build_access_list();
  // The loop below looks only at the form of each grant, so this count is what notices a command
  // added or dropped. Change it together with the default sets.
  EXPECT_EQ(acl.allowed.size(), 104u);
  EXPECT_TRUE(acl.denied.empty());
  EXPECT_TRUE(acl.command_scopes.empty());
  EXPECT_FALSE(acl.app_has_own_list);
  for (const auto& [name, grants] : acl.allowed) {
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope.has_value());
  }
}

TEST(AccessList, AuthorizesOrRefusesEachRequest) {
  struct Case {
    std::string name, window;
    Origin origin;
    bool allowed;
  };
  // Window and origin each decide on their own: the dialog command that passes from "main" fails
  // from "other" and from the remote origin. An unknown component is refused like a known command
  // without a grant.
  const Case cases[] = {
      {"plugin:dialog|open", "main", kLocal, true},
      {"plugin:dialog|open", "other", kLocal, false},
      {"plugin:window|inner_size", "main", kLocal, true},
      {"plugin:window|title", "main", kLocal, true},
      {"plugin:window|set_title", "main", kLocal, false},
      {"plugin:opener|open_path", "main", kLocal, false},
      {"plugin:opener|reveal_item_in_dir", "main", kLocal, true},
      {"plugin:updater|check", "main", kLocal, true},
      {"plugin:process|restart", "main", kLocal, true},
      {"plugin:webview|create_webview", "main", kLocal, false},
      {"plugin:app|app_hide", "main", kLocal, false},
      {"plugin:nosuch|thing", "main", kLocal, false},
      {"plugin:dialog|open", "main", kRemote, false},
      {"project_open", "main", kLocal, true},
      {"project_open", "main", kRemote, false},
  };
  const AccessList acl = build_access_list();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.window);
    auto r = acl.authorize(c.name, c.window, c.window, c.origin);
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST(AccessList, OpenerScopeAllowsWebMailAndPhoneAddressesOnly) {
  const AccessList acl = build_access_list();
  const std::pair<std::string, bool> cases[] = {
      {"https://quorvane.com/help", true},
      {"http://localhost:8080/", true},
      {"mailto:support@quorvane.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"qv://localhost/index.html", false},
      {"javascript:alert(1)", false},
      {"HTTPS://upper.case/", false},
      {"ftp://host/x", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    auto r = acl.check_open_url(url);
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(r.error(), "Not allowed to open url " + url);
    }
  }
}

TEST(GlobMatch, StarsAndQuestionMarks) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  // The stars can take "XX" and "YY", but nothing is left for the closing "c".
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
}

TEST(SplitComponentCommand, NamesWithThePrefixOnly) {
  auto c = split_component_command("plugin:opener|open_url");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->component, "opener");
  EXPECT_EQ(c->command, "open_url");
  EXPECT_FALSE(split_component_command("project_open"));
}

}  // namespace
}  // namespace qv::app
