// The window tests' shared pieces (see gui_harness.h).
#include "app/shell/tests/gui/gui_harness.h"

#include <gtk/gtk.h>

#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/commands/tiles.h"
#include "app/host/scheme.h"
#include "app/host/shell_config.h"
#include "app/lib.h"
#include "app/shell/gobject.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace qv::app::gui {

// Runs the real shell inside the test process and drives it two ways: script sent into the page,
// and synthetic X input and screen captures. SetUpTestSuite registers and activates the
// application without calling run(), so the GTK loop advances here through pump_until. The script
// path goes from invoke through js to ask_page, whose answer arrives on that loop. survey_csv and
// write_lawnmower produce the flight file that project_with_flight later ingests, so they come
// first.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested before the clock, so one that already holds succeeds without pumping.
// The limit is checked only between rounds: a slow callback, or a condition that itself calls js
// and so pumps again inside, can overrun it.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The body is run as the inside of an async function, so it must use return to yield a value and
// may use await. The answer comes from the main loop, so the caller has to keep pumping.
void ask_page(WebKitWebView* view, const std::string& body,
              std::function<void(bool ok, std::string text)> answered) {
  using Answered = std::function<void(bool, std::string)>;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        // Takes back the heap copy made for the C callback, so it is freed on both the success and
        // the error path.
        const std::unique_ptr<Answered> answered(static_cast<Answered*>(data));
        shell::GErrorPtr error;
        const shell::GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res,
                                                                  shell::GErrorOut(error)));
        if (value) {
          (*answered)(true, shell::take_string(jsc_value_to_string(value.get())));
        } else {
          (*answered)(false, error ? error->message : "?");
        }
      },
      new Answered(std::move(answered)));
}

void save_screen(int x, int y, int w, int h, const std::string& name) {
  const fs::path dir = artefacts_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Reads the root window, so x and y are screen coordinates and whatever covers that area is
  // captured too.
  const shell::GObjectPtr<GdkPixbuf> shot(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h));
  if (!shot) return;
  gdk_pixbuf_save(shot.get(), (dir / name).c_str(), "png", nullptr, nullptr);
}

// Adds the view's offset in its toplevel to the toplevel's place on screen: a window at (100, 50)
// with the view 30 below its top gives (100, 80). The toplevel must be realized, as its GdkWindow
// is used.
std::pair<int, int> view_origin(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + x, oy + y};
}

fs::path artefacts_dir() {
  return QV_ARTEFACTS_DIR;
}

void ShellInProcess::SetUpTestSuite() {
  auto ctx = build_startup_context(embedded_assets(), default_window_icon_rgba());
  ASSERT_TRUE(ctx);
  shell::Hooks hooks;
  hooks.dispatch = &dispatch_command;
  hooks.setup = &setup_app;
  hooks.on_run_event = [](AppHandle&, shell::RunEvent e) {
    if (e == shell::RunEvent::Exit) ++exit_events_;
  };
  hooks.scheme = [log = TileRequestLog{}](AppHandle& app, std::string uri, SchemeResponder r) {
    handle_qv_scheme_request(
        app, std::move(uri), std::move(r), log,
        [](AppHandle& a, const TileKey& key) -> Result<std::string, std::string> {
          // Layer 7 gets a fixed answer without touching the application's state, so a test can
          // check the scheme with no project open.
          if (key.layer_id == LayerId(7)) return std::string("TILE7");
          const auto start = Clock::now();
          auto tile = commands::fetch_tile_from_state(a, key);
          if (log_tiles_) {
            std::cout << fmt::format(
                "tile {} answered after {:.0f} ms ({} bytes)\n", tile_name(key),
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                tile ? tile->size() : 0);
          }
          if (tile) {
            // Readers of served_ need the same mutex. A tile fetched again overwrites its earlier
            // hash, and failed fetches leave no entry.
            const std::lock_guard lock(served_mutex_);
            served_[tile_name(key)] = fnv1a32(*tile);
          }
          return tile;
        });
  };
  // The page records what each tile URL received.
  setenv("QV_MAP_DEBUG", "1", 1);
  AppPaths paths;
  paths.data_dir = fs::temp_directory_path() / "qv-gui-inproc";
  shell_ = new shell::Shell(std::move(*ctx), paths, std::move(hooks));
  shell::GErrorPtr error;
  // Registering emits startup and must precede activation, which creates the window; the web view
  // used below exists only after that.
  ASSERT_TRUE(
      g_application_register(G_APPLICATION(shell_->gtk_app()), nullptr, shell::GErrorOut(error)));
  g_application_activate(G_APPLICATION(shell_->gtk_app()));
  ASSERT_NE(shell_->web_view(), nullptr);
  // Nothing reaches beyond the machine: the basemap's tiles (OpenStreetMap
  // by default) go to a local port where nobody listens.
  WebKitNetworkProxySettings* proxy =
      webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(shell_->web_view())),
      WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  // While the page is still loading, js may return an error text; that merely differs from "true",
  // so polling goes on.
  ASSERT_TRUE(pump_until(
      [] {
        return js("return String(!!window.__QV__ && document.querySelector('.card') !== null)") ==
               "true";
      },
      std::chrono::seconds(90)));
}

std::string ShellInProcess::js(const std::string& body, std::chrono::seconds limit) {
  struct Call {
    bool done = false;
    std::string result;
  };
  // Shared with the callback because an answer may arrive after js has timed out and returned; it
  // then writes into a Call that is still alive.
  auto call = std::make_shared<Call>();
  ask_page(shell_->web_view(), body, [call](bool ok, std::string text) {
    call->result = ok ? std::move(text) : "JS error: " + text;
    call->done = true;
  });
  if (!pump_until([&] { return call->done; }, limit)) return "timed out";
  return call->result;
}

// Both cmd and args are pasted in as JavaScript source, so a command name carries its own quotes,
// as in "'project_new'". A rejected command gives "err:" plus JSON, while a time-out has neither
// prefix; testing for "ok:" covers both failures.
std::string ShellInProcess::invoke(const std::string& cmd, const std::string& args,
                                   std::chrono::seconds limit) {
  return js("try { return 'ok:' + JSON.stringify(await window.__QV__.invoke(" + cmd + ", " + args +
                ")); } catch (e) { return 'err:' + JSON.stringify(e); }",
            limit);
}

// Expects flight.csv in dir, fully written and closed. Failures are recorded with ADD_FAILURE and
// a false return, since the ASSERT macros cannot be used in a function that returns a value.
bool ShellInProcess::project_with_flight(const fs::path& dir, std::chrono::seconds limit) {
  // The gates have their own tests: passed here through the backend.
  invoke("'tos_accept'");
  invoke("'onboarding_mark_seen'");
  const std::string made = invoke("'project_new'", "{path: '" + (dir / "site").string() + "'}");
  const std::string layer = invoke("'layer_create'", "{name: 'Flight', kind: 'sensor'}");
  if (!made.starts_with("ok:") || !layer.starts_with("ok:")) {
    ADD_FAILURE() << made << "\n" << layer;
    return false;
  }
  // Layer id 1 relies on the layer just created being the first in the new project.
  const std::string ingest = invoke("'ingest_csv'",
                                    "{layerId: 1, path: '" + (dir / "flight.csv").string() +
                                        "', templateName: 'Pergam Falcon Plus (position CSV)', "
                                        "prewarm: false}",
                                    limit);
  if (!ingest.starts_with("ok:")) {
    ADD_FAILURE() << ingest;
    return false;
  }
  // The project was set up by direct commands, so the page is loaded afresh to start with it open.
  js("location.reload(); return 'ok';");
  const bool shown = pump_until(
      [] { return js("return String(!!document.querySelector('.maplibregl-canvas'))") == "true"; },
      std::chrono::seconds(60));
  EXPECT_TRUE(shown) << "the page did not show the map";
  return shown;
}

// Serves as the key of served_, so lookups must build their names here too; the order is layer,
// column, z, x, y.
std::string ShellInProcess::tile_name(const TileKey& k) {
  return fmt::format("{}/{}/{}/{}/{}", k.layer_id.value, sensor_column_name(k.attr), k.z, k.x, k.y);
}

Surface view_snapshot(WebKitWebView* view) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        s->done = true;
      },
      &shot);
  // A late answer after the time-out would write into a dead frame: wait it out.
  pump_until([&] { return shot.done; }, std::chrono::seconds(60));
  // Cairo requires a flush before pixels are read directly from the surface. A failed snapshot
  // yields a null Surface, which callers must check.
  if (shot.surface) cairo_surface_flush(shot.surface);
  return Surface(shot.surface, &cairo_surface_destroy);
}

// Deletes everything in dir first, including a project from an earlier run. The returned stream is
// still open; rows must follow the header's eleven columns.
std::ofstream survey_csv(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream csv(dir / "flight.csv");
  // The default six significant digits would round 47.50005 to four decimals and lose the spacing
  // between survey lines.
  csv.precision(12);
  csv << "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity,"
         "GAS:Methane\n";
  return csv;
}

namespace {
// Valid only when GDK runs on its X11 backend.
Display* x_display() {
  return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}
}  // namespace

void x_pointer_to(int x, int y) {
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  // Xlib buffers requests, so the flush sends the event now. It does not wait for GTK to handle
  // it; pump the loop before checking the effect.
  XFlush(x_display());
}

// Press and release are separate calls, so a drag is a press, some pointer moves and a release.
void x_button(unsigned button, bool down) {
  XTestFakeButtonEvent(x_display(), button, down ? True : False, CurrentTime);
  XFlush(x_display());
}

// A keycode names a physical key without modifiers, so a capital letter needs Shift pressed
// separately.
void x_key(unsigned long keysym, bool down) {
  XTestFakeKeyEvent(x_display(), XKeysymToKeycode(x_display(), keysym), down ? True : False,
                    CurrentTime);
  XFlush(x_display());
}

void write_lawnmower(std::ofstream& csv, int rows) {
  for (int i = 0; i < rows; ++i) {
    const int line = i / 2000, along = line % 2 ? 1999 - i % 2000 : i % 2000;
    // Rows are 50 ms apart, so row 2001 is at 100050 ms, written 00:01:40.050. Hours do not wrap,
    // which keeps times valid below 1,728,000 rows.
    const int64_t ms = int64_t(i) * 50;
    // The last column cycles through 10 to 99 every 90 rows; row 13 gives 10 + 91 % 90 = 11.
    csv << "0.5,0.2," << (line % 2 ? 270 : 90) << "," << 47.5 + line * 5e-5 << ","
        << 8.25 + along * 1e-5 << ",2024/05/06,"
        << fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       ms % 1000)
        << ",500,30,5," << 10 + (i * 7) % 90 << "\n";
  }
}

}  // namespace qv::app::gui
