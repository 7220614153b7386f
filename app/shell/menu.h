// The menu bar: four submenus of standard items only, no item of the
// program's own. Quit ends the event loop, which leads to the exit event.
//
// Mapped onto GTK: "Hide", "Hide Others" and "Show All" act on the whole
// application on macOS only and have no GTK counterpart, so the first
// submenu holds About, a separator and Quit.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string_view>

#include "app/shell/gobject.h"

namespace qv::app::shell {

struct MenuItemSpec {
  std::string_view label;
  std::string_view action;  // detailed action name, "app.*" or "win.*"
  std::string_view accel;   // empty when the item has no shortcut
};

// Builds the menu model: "Quorvane" (About | Quit), "File" (Close Window),
// "View" (Toggle Full Screen), "Window" (Minimize, Zoom). A separator is a
// section boundary.
GObjectPtr<GMenuModel> build_app_menu();

// Adds the actions behind the items: the application's on `app`, the
// window's on `window`, with their shortcuts.
void install_menu_actions(GtkApplication* app, GtkApplicationWindow* window,
                          std::string_view product_name, std::string_view version);

}  // namespace qv::app::shell
