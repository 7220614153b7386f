// The page's list of the command names it sends (ui/src/command-names.json,
// the list its typed wrappers are bound to) against this build: every name
// for the dispatcher is registered, every shell component command is granted
// to the window "main", and every name still waiting for its backend is
// indeed not registered, so the list is put right the day it lands.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/userfiles/acl.h"

namespace qv::app {
namespace {

struct PageList {
  std::vector<std::string> dispatcher, components, awaiting;
};

// The names of one group; an absent or malformed group fails the test, and
// so does an empty one unless it may be empty (every command the page sends
// may have its backend).
std::vector<std::string> group_names(const nlohmann::json& list, const char* group,
                                     bool may_be_empty = false) {
  std::vector<std::string> names;
  const auto it = list.find(group);
  EXPECT_TRUE(it != list.end() && it->is_object())
      << "command-names.json has no object \"" << group << "\"";
  if (it == list.end() || !it->is_object()) return names;
  for (const auto& item : it->items()) names.push_back(item.key());
  EXPECT_TRUE(may_be_empty || !names.empty()) << group;
  return names;
}

PageList read_page_list() {
  std::ifstream in(QV_PAGE_COMMAND_NAMES);
  EXPECT_TRUE(in) << "cannot read " << QV_PAGE_COMMAND_NAMES;
  std::stringstream text;
  text << in.rdbuf();
  const auto list = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(list.is_object()) << QV_PAGE_COMMAND_NAMES << " is not a JSON object";
  if (!list.is_object()) return {};
  return {group_names(list, "dispatcher"), group_names(list, "components"),
          group_names(list, "awaitingBackend", /*may_be_empty=*/true)};
}

class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() { commands::register_all_commands(dispatcher); }

  PageList page = read_page_list();
  commands::Dispatcher dispatcher{1};
};

TEST_F(PageCommandsTest, EveryDispatcherNameIsRegistered) {
  for (const auto& name : page.dispatcher) {
    EXPECT_FALSE(name.starts_with("plugin:")) << name << " belongs under \"components\"";
    EXPECT_TRUE(dispatcher.contains(name))
        << "the page sends " << name << " but the dispatcher has no such command";
  }
}

TEST_F(PageCommandsTest, EveryComponentNameIsGrantedToTheMainWindow) {
  const AccessList acl = build_access_list();
  const Origin own_page{true, ""};
  for (const auto& name : page.components) {
    EXPECT_TRUE(split_component_command(name).has_value()) << name << " is no component command";
    const auto granted = acl.authorize(name, "main", "main", own_page);
    EXPECT_TRUE(granted.has_value()) << name << ": " << (granted ? "" : granted.error());
  }
}

TEST_F(PageCommandsTest, NamesAwaitingTheirBackendAreNotRegisteredYet) {
  for (const auto& name : page.awaiting) {
    EXPECT_FALSE(name.starts_with("plugin:")) << name << " belongs under \"components\"";
    EXPECT_FALSE(dispatcher.contains(name))
        << name << " is registered now: move it to \"dispatcher\" in command-names.json";
  }
}

TEST_F(PageCommandsTest, EachNameIsInOneGroupOnly) {
  std::set<std::string> seen;
  for (const auto* names : {&page.dispatcher, &page.components, &page.awaiting}) {
    for (const auto& name : *names) EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

}  // namespace
}  // namespace qv::app
