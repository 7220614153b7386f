// The menu bar's structure, read back from its menu model.
#include "app/shell/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::app::shell {
namespace {

std::string attr(GMenuModel* m, int i, const char* name) {
  gchar* v = nullptr;
  if (!g_menu_model_get_item_attribute(m, i, name, "s", &v)) return "";
  std::string s(v);
  g_free(v);
  return s;
}

// "label=action" per item, "|" between sections.
std::string describe(GMenuModel* submenu) {
  std::string out;
  for (int s = 0; s < g_menu_model_get_n_items(submenu); ++s) {
    GObjectPtr<GMenuModel> section(g_menu_model_get_item_link(submenu, s, G_MENU_LINK_SECTION));
    if (s > 0) out += " | ";
    for (int i = 0; i < g_menu_model_get_n_items(section.get()); ++i) {
      if (i > 0) out += ", ";
      out += attr(section.get(), i, G_MENU_ATTRIBUTE_LABEL) + "=" +
             attr(section.get(), i, G_MENU_ATTRIBUTE_ACTION);
    }
  }
  return out;
}

TEST(AppMenu, FourSubmenusOfStandardItems) {
  GObjectPtr<GMenuModel> bar = build_app_menu();
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < g_menu_model_get_n_items(bar.get()); ++i) {
    GObjectPtr<GMenuModel> sub(g_menu_model_get_item_link(bar.get(), i, G_MENU_LINK_SUBMENU));
    got.emplace_back(attr(bar.get(), i, G_MENU_ATTRIBUTE_LABEL), describe(sub.get()));
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Quorvane", "About=app.about | Quit=app.quit"},
      {"File", "Close Window=win.close"},
      {"View", "Toggle Full Screen=win.toggle-fullscreen"},
      {"Window", "Minimize=win.minimize, Zoom=win.zoom"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv::app::shell
