// The access list as data: the default permission sets of the core and of
// the five registered components, granted to the window "main".
#include "app/userfiles/acl.h"

#include <fmt/format.h>

namespace qv::app {

// Answers whether a page may send a request and whether the opener may take a URL, by testing
// names, labels and URLs against stored grants. build_access_list fills the list once; authorize
// then asks matching for the grants under the exact request name that fit the sender, and refuses
// when none does. check_open_url is a separate test on the URL scope alone. Both rest on
// glob_match, which compares bytes, so case matters.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point: linear for our patterns.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // With "a*b" on "axbb", the star first stands for nothing; "x" is not "b", so it grows to "x",
    // and when text remains after the first "b" it grows to "xb" and the match succeeds.
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries the pattern behind it; earlier
      // stars need no revisiting.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever pattern is left must have been stars: "main" does not match
  // "mai".
  return p == pattern.size();
}

// The parts are views into the caller's text, which must outlive them. The first bar splits, so
// "plugin:a|b|c" gives "a" and "b|c"; without a bar the command is empty.
std::optional<ComponentCommand> split_component_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const size_t bar = name.find('|');
  if (bar == std::string_view::npos) return ComponentCommand{name, {}};
  return ComponentCommand{name.substr(0, bar), name.substr(bar + 1)};
}

// The pointers refer to grants inside `allowed` and stay valid only while those vectors are left
// unchanged.
std::vector<const Grant*> AccessList::matching(std::string_view name, std::string_view window,
                                               std::string_view webview,
                                               const Origin& origin) const {
  std::vector<const Grant*> out;
  auto it = allowed.find(std::string(name));
  if (it == allowed.end()) return out;
  for (const Grant& g : it->second) {
    // A local grant never serves a remote page, and a remote grant never serves a local one.
    const bool context_fits =
        g.local ? origin.local : (!origin.local && glob_match(g.remote_url, origin.url));
    if (!context_fits) continue;
    bool label_fits = false;
    // One fitting label, webview or window, is enough. A grant with both lists empty fits nobody.
    for (const auto& w : g.webviews) label_fits = label_fits || glob_match(w, webview);
    for (const auto& w : g.windows) label_fits = label_fits || glob_match(w, window);
    if (label_fits) out.push_back(&g);
  }
  return out;
}

Result<void, std::string> AccessList::authorize(std::string_view name, std::string_view window,
                                                std::string_view webview,
                                                const Origin& origin) const {
  // An own command such as "version" from the local page passes here without a lookup, as long as
  // app_has_own_list is false. The same command from a remote page needs a grant under that bare
  // name.
  const bool needs_grant = name.starts_with("plugin:") || !origin.local || app_has_own_list;
  if (needs_grant && matching(name, window, webview, origin).empty()) {
    return Err(fmt::format("Command {} not allowed by ACL", name));
  }
  return {};
}

Result<void, std::string> AccessList::check_open_url(std::string_view url) const {
  auto it = component_scopes.find("opener");
  if (it != component_scopes.end()) {
    // A deny pattern wins over an allow pattern whatever their order, and a URL that matches
    // neither is refused, as is every URL when there is no "opener" entry.
    bool denied = false, allowed_url = false;
    for (const auto& d : it->second.deny_urls) denied = denied || glob_match(d, url);
    for (const auto& a : it->second.allow_urls) allowed_url = allowed_url || glob_match(a, url);
    if (allowed_url && !denied) return {};
  }
  return Err(fmt::format("Not allowed to open url {}", url));
}

AccessList build_access_list() {
  struct Component {
    std::string_view name;
    std::vector<std::string_view> commands;
  };
  // The commands that the default sets of the core components and of the
  // registered components allow. Everything else a component offers
  // (window and webview actions, "open_path", ...) is refused.
  const Component granted[] = {
      {"app",
       {"bundle_type", "identifier", "name", "platform_version", "register_listener",
        "remove_listener", "supports_multiple_windows", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"log", {"log"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };

  AccessList acl;
  for (const Component& c : granted) {
    for (std::string_view cmd : c.commands) {
      Grant g;
      // The grant keeps its default local context and no webview patterns, so the window label
      // alone decides. Remote pages get nothing from this list.
      g.windows = {"main"};
      // The component is part of the key, which keeps "plugin:menu|new" apart from
      // "plugin:tray|new".
      acl.allowed[fmt::format("plugin:{}|{}", c.name, cmd)].push_back(std::move(g));
    }
  }
  acl.component_scopes["opener"] = Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return acl;
}

}  // namespace qv::app
