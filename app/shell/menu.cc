// GTK realisation of the menu bar with GMenu models and GActions.
#include "app/shell/menu.h"

#include <string>
#include <vector>

namespace qv::app::shell {

namespace {

struct Submenu {
  std::string_view title;
  std::vector<std::vector<MenuItemSpec>> sections;
};

const std::vector<Submenu>& menu_table() {
  static const std::vector<Submenu> kMenu = {
      {"Quorvane", {{{"About", "app.about", ""}}, {{"Quit", "app.quit", "<Primary>q"}}}},
      {"File", {{{"Close Window", "win.close", "<Primary>w"}}}},
      {"View", {{{"Toggle Full Screen", "win.toggle-fullscreen", "F11"}}}},
      {"Window", {{{"Minimize", "win.minimize", "<Primary>m"}, {"Zoom", "win.zoom", ""}}}},
  };
  return kMenu;
}

struct AboutInfo {
  std::string name, version;
};

void on_about(GSimpleAction*, GVariant*, gpointer data) {
  auto* app = static_cast<GtkApplication*>(data);
  auto* info = static_cast<AboutInfo*>(g_object_get_data(G_OBJECT(app), "qv-about"));
  GtkWindow* parent = gtk_application_get_active_window(app);
  gtk_show_about_dialog(parent, "program-name", info->name.c_str(), "version",
                        info->version.c_str(), nullptr);
}

void on_quit(GSimpleAction*, GVariant*, gpointer data) {
  g_application_quit(G_APPLICATION(data));
}

void on_close(GSimpleAction*, GVariant*, gpointer data) {
  gtk_window_close(GTK_WINDOW(data));
}

void on_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
  GtkWindow* w = GTK_WINDOW(data);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  if (full) {
    gtk_window_unfullscreen(w);
  } else {
    gtk_window_fullscreen(w);
  }
}

void on_minimize(GSimpleAction*, GVariant*, gpointer data) {
  gtk_window_iconify(GTK_WINDOW(data));
}

void on_zoom(GSimpleAction*, GVariant*, gpointer data) {
  GtkWindow* w = GTK_WINDOW(data);
  if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else {
    gtk_window_maximize(w);
  }
}

}  // namespace

GObjectPtr<GMenuModel> build_app_menu() {
  GObjectPtr<GMenu> bar(g_menu_new());
  for (const Submenu& sub : menu_table()) {
    GObjectPtr<GMenu> submenu(g_menu_new());
    for (const auto& section : sub.sections) {
      GObjectPtr<GMenu> sec(g_menu_new());
      for (const MenuItemSpec& item : section) {
        const std::string label(item.label), action(item.action);
        g_menu_append(sec.get(), label.c_str(), action.c_str());
      }
      g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(sec.get()));
    }
    const std::string title(sub.title);
    g_menu_append_submenu(bar.get(), title.c_str(), G_MENU_MODEL(submenu.get()));
  }
  return GObjectPtr<GMenuModel>(G_MENU_MODEL(bar.release()));
}

void install_menu_actions(GtkApplication* app, GtkApplicationWindow* window,
                          std::string_view product_name, std::string_view version) {
  g_object_set_data_full(G_OBJECT(app), "qv-about",
                         new AboutInfo{std::string(product_name), std::string(version)},
                         [](gpointer p) { delete static_cast<AboutInfo*>(p); });
  const GActionEntry app_actions[] = {
      {"about", on_about, nullptr, nullptr, nullptr, {}},
      {"quit", on_quit, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app), app_actions, G_N_ELEMENTS(app_actions), app);
  const GActionEntry win_actions[] = {
      {"close", on_close, nullptr, nullptr, nullptr, {}},
      {"toggle-fullscreen", on_fullscreen, nullptr, nullptr, nullptr, {}},
      {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
      {"zoom", on_zoom, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(window), win_actions, G_N_ELEMENTS(win_actions),
                                  window);
  for (const Submenu& sub : menu_table()) {
    for (const auto& section : sub.sections) {
      for (const MenuItemSpec& item : section) {
        if (item.accel.empty()) continue;
        const std::string action(item.action), accel(item.accel);
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app, action.c_str(), accels);
      }
    }
  }
}

}  // namespace qv::app::shell
