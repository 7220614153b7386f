// The page's access list for the shell components' own commands
// ("plugin:<component>|<command>"): which the page of the window "main" may
// call, and the opener's URL scope. Fixed at build time; the application's
// own commands from its own page are not tested against it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::app {

// Where the sending page came from.
struct Origin {
  bool local = true;  // loaded from the embedded assets
  std::string url;    // the page's URL when remote
};

struct Grant {
  bool local = true;                  // context: local, or remote matching remote_url
  std::string remote_url;             // glob, for remote grants
  std::vector<std::string> windows;   // glob patterns on the sending window's label
  std::vector<std::string> webviews;  // glob patterns on the sending webview's label
  std::optional<uint64_t> scope;      // into command scopes; unused here
};

struct Scope {
  std::vector<std::string> allow_urls;  // "*" matches any rest of the text
  std::vector<std::string> deny_urls;
};

struct AccessList {
  std::map<std::string, std::vector<Grant>> allowed;  // key: the whole request name
  std::map<std::string, std::vector<Grant>> denied;
  std::map<uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> component_scopes;  // "opener"
  bool app_has_own_list = false;

  // The grants of `name` that fit the sender, empty when none does.
  std::vector<const Grant*> matching(std::string_view name, std::string_view window,
                                     std::string_view webview, const Origin& origin) const;

  // Whether a request may go on: component commands need a matching grant;
  // the application's own commands need one only from a remote page.
  // Refused: "Command {} not allowed by ACL".
  Result<void, std::string> authorize(std::string_view name, std::string_view window,
                                      std::string_view webview, const Origin& origin) const;

  // The opener's URL scope: Ok, or "Not allowed to open url {}".
  Result<void, std::string> check_open_url(std::string_view url) const;
};

// Glob match where "*" matches any run of characters and "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The access list of this build.
AccessList build_access_list();

// Splits "plugin:<component>|<command>"; absent for other names.
struct ComponentCommand {
  std::string_view component;
  std::string_view command;
};
std::optional<ComponentCommand> split_component_command(std::string_view name);

}  // namespace qv::app
