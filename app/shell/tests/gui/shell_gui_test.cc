// The real window under Xvfb: the program starts and its page mounts, and
// an in-process shell answers the page's commands, events and "qv" scheme
// requests through WebKit itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/commands/tiles.h"
#include "app/host/scheme.h"
#include "app/host/shell_config.h"
#include "app/lib.h"
#include "app/services/base64.h"
#include "app/services/screenshot.h"
#include "app/shell/gobject.h"
#include "app/shell/shell.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Runs the main loop until `done` or the deadline; false on time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Distinct colours in a screen area: a blank (one-colour) window has 1.
size_t distinct_colours(int x, int y, int w, int h) {
  GdkWindow* root = gdk_get_default_root_window();
  const shell::GObjectPtr<GdkPixbuf> shot(gdk_pixbuf_get_from_window(root, x, y, w, h));
  if (!shot) return 0;
  std::set<uint32_t> colours;
  const int stride = gdk_pixbuf_get_rowstride(shot.get()),
            n = gdk_pixbuf_get_n_channels(shot.get());
  const guchar* px = gdk_pixbuf_get_pixels(shot.get());
  for (int r = 0; r < h; r += 2) {
    for (int c = 0; c < w; c += 2) {
      const guchar* p = px + r * stride + c * n;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  }
  return colours.size();
}

// Runs `body` as an async function in the page and hands `answered` its
// string result (ok) or the error's message, whenever it comes: a long
// job's answer may come after the asker stopped waiting and left its frame,
// so the callback owns what it writes to.
void ask_page(WebKitWebView* view, const std::string& body,
              std::function<void(bool ok, std::string text)> answered) {
  using Answered = std::function<void(bool, std::string)>;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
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

// Keeps a picture of a screen area with the build's test artefacts.
void save_screen(int x, int y, int w, int h, const std::string& name) {
  const fs::path dir = QV_ARTEFACTS_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const shell::GObjectPtr<GdkPixbuf> shot(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h));
  if (!shot) return;
  gdk_pixbuf_save(shot.get(), (dir / name).c_str(), "png", nullptr, nullptr);
}

// The screen position of the web view's top-left corner.
std::pair<int, int> view_origin(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + x, oy + y};
}

// The screen's colour at a point of the web view, as the user sees it.
uint32_t screen_colour_in_view(WebKitWebView* view, int x, int y) {
  const auto [ox, oy] = view_origin(view);
  const shell::GObjectPtr<GdkPixbuf> shot(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox + x, oy + y, 1, 1));
  if (!shot) return 0xffffffff;
  const guchar* p = gdk_pixbuf_get_pixels(shot.get());
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Distinct colours on the screen in an area of the web view.
size_t screen_colours_in_view(WebKitWebView* view, int x, int y, int w, int h) {
  const auto [ox, oy] = view_origin(view);
  return distinct_colours(ox + x, oy + y, w, h);
}

TEST(RealProgram, StartsShowsItsPageAndLogsThePagesLines) {
  const fs::path home = fs::temp_directory_path() / ("qv-gui-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const fs::path out = home / "stdout.txt";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") ||
        kv.starts_with("XDG_STATE_HOME=") || kv.starts_with("XDG_CACHE_HOME="))
      continue;
    env_text.emplace_back(kv);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_text.push_back("XDG_STATE_HOME=" + (home / "state").string());
  env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  // An application folder an earlier version left open to everyone.
  fs::create_directories(home / "data" / QV_APP_IDENTIFIER);
  fs::permissions(home / "data" / QV_APP_IDENTIFIER, fs::perms::all);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char program[] = QV_PROGRAM_PATH;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  // Started with no file-creation mask: what it makes private, it makes so
  // itself.
  const mode_t mask = ::umask(0);
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
  ::umask(mask);
  posix_spawn_file_actions_destroy(&actions);

  const fs::path log_file = home / "state" / QV_APP_IDENTIFIER / "logs" / "quorvane.log";
  const std::string mounted = "[webview][INFO] page mounted (v0.19.0)\n";
  const bool seen = pump_until([&] { return read(log_file).find(mounted) != std::string::npos; },
                               std::chrono::seconds(90));
  // The window sits at the screen's origin: its page is not a blank area.
  size_t colours = 0;
  pump_until([&] { return (colours = distinct_colours(0, 0, 1280, 800)) > 16; },
             std::chrono::seconds(30));
  // Let the page finish drawing (the terms frame on a first start) for the picture.
  pump_until([] { return false; }, std::chrono::seconds(2));
  save_screen(0, 0, 1280, 800, "real-window.png");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);

  EXPECT_TRUE(seen) << "log:\n" << read(log_file) << "\nstdout:\n" << read(out);
  EXPECT_GT(colours, 16u);
  // The application's folders, the web view's (the page's local storage,
  // its caches) and the log file are this user's alone.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01'000'000u;
  };
  const std::string program_name = fs::path(QV_PROGRAM_PATH).filename();
  for (const fs::path& dir : {home / "data" / QV_APP_IDENTIFIER, home / "data" / program_name,
                              home / "cache" / program_name, home / "state" / QV_APP_IDENTIFIER,
                              home / "state" / QV_APP_IDENTIFIER / "logs"}) {
    EXPECT_EQ(mode(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode(log_file), 0600u);
  // Each line once in the log file and once on standard output.
  EXPECT_EQ(count(read(log_file), mounted), 1u);
  EXPECT_EQ(count(read(out), mounted), 1u);
  fs::remove_all(home);
}

// One in-process shell for the channel and scheme cases, with a tile source
// that has a tile for layer 7 only.
class ShellInProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
    ASSERT_TRUE(
        g_application_register(G_APPLICATION(shell_->gtk_app()), nullptr, shell::GErrorOut(error)));
    g_application_activate(G_APPLICATION(shell_->gtk_app()));
    ASSERT_NE(shell_->web_view(), nullptr);
    // Nothing reaches beyond the machine: the basemap's tiles (OpenStreetMap
    // by default) go to a local port where nobody listens.
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(
            webkit_web_view_get_context(shell_->web_view())),
        WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    ASSERT_TRUE(pump_until(
        [] {
          return js("return String(!!window.__QV__ && document.querySelector('.card') !== null)") ==
                 "true";
        },
        std::chrono::seconds(90)));
  }

  // Runs `body` as an async function in the page; returns its string result.
  static std::string js(const std::string& body,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    struct Call {
      bool done = false;
      std::string result;
    };
    auto call = std::make_shared<Call>();
    ask_page(shell_->web_view(), body, [call](bool ok, std::string text) {
      call->result = ok ? std::move(text) : "JS error: " + text;
      call->done = true;
    });
    if (!pump_until([&] { return call->done; }, limit)) return "timed out";
    return call->result;
  }

  // The page's answer to one command: "ok:<json>" or "err:<json>".
  static std::string invoke(const std::string& cmd, const std::string& args = "{}",
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
    return js("try { return 'ok:' + JSON.stringify(await window.__QV__.invoke(" + cmd + ", " +
                  args + ")); } catch (e) { return 'err:' + JSON.stringify(e); }",
              limit);
  }

  // A new project in `dir`/site whose sensor layer "Flight" (id 1) holds
  // `dir`/flight.csv (the Falcon Plus position layout), ingested through
  // the page's channel within `limit`; then the page is loaded again, so
  // that it opens on the workspace with its map. False on a failure, which
  // it reports.
  static bool project_with_flight(const fs::path& dir, std::chrono::seconds limit) {
    // The gates have their own tests: passed here through the backend.
    invoke("'tos_accept'");
    invoke("'onboarding_mark_seen'");
    const std::string made = invoke("'project_new'", "{path: '" + (dir / "site").string() + "'}");
    const std::string layer = invoke("'layer_create'", "{name: 'Flight', kind: 'sensor'}");
    if (!made.starts_with("ok:") || !layer.starts_with("ok:")) {
      ADD_FAILURE() << made << "\n" << layer;
      return false;
    }
    const std::string ingest = invoke("'ingest_csv'",
                                      "{layerId: 1, path: '" + (dir / "flight.csv").string() +
                                          "', templateName: 'Pergam Falcon Plus (position CSV)', "
                                          "prewarm: false}",
                                      limit);
    if (!ingest.starts_with("ok:")) {
      ADD_FAILURE() << ingest;
      return false;
    }
    js("location.reload(); return 'ok';");
    const bool shown = pump_until(
        [] {
          return js("return String(!!document.querySelector('.maplibregl-canvas'))") == "true";
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(shown) << "the page did not show the map";
    return shown;
  }

  static std::string tile_name(const TileKey& k) {
    return fmt::format("{}/{}/{}/{}/{}", k.layer_id.value, sensor_column_name(k.attr), k.z, k.x,
                       k.y);
  }

  static shell::Shell* shell_;
  static int exit_events_;
  // The timing tests write each tile's build time.
  static inline std::atomic<bool> log_tiles_{false};
  // The hash of each tile the backend served, by tile name.
  static std::mutex served_mutex_;
  static std::map<std::string, uint32_t> served_;
};
shell::Shell* ShellInProcess::shell_ = nullptr;
int ShellInProcess::exit_events_ = 0;
std::mutex ShellInProcess::served_mutex_;
std::map<std::string, uint32_t> ShellInProcess::served_;

TEST_F(ShellInProcess, CommandsTravelTheChannelAndEachGetsItsAnswer) {
  struct Case {
    std::string cmd, args, want;
  };
  const Case cases[] = {
      {"'plugin:app|version'", "{}", R"(ok:"0.19.0")"},
      {"'plugin:app|name'", "{}", R"(ok:"Quorvane")"},
      {"'project_open'", "{path: '/nowhere'}",
       R"(err:{"kind":"NotADirectory","message":"path is not a directory: /nowhere"})"},
      {"'no_such_command'", "{}", R"(err:"Command no_such_command not found")"},
      {"'progress_cancel'", "{jobId: 'job-9'}", "ok:null"},
      {"'record_activity'", "{detail: 1}",
       R"(err:"invalid args `action` for command `record_activity`: command record_activity )"
       R"(missing required key action")"},
      {"'plugin:opener|open_path'", "{path: '/'}",
       R"(err:"Command plugin:opener|open_path not allowed by ACL")"},
      {"'plugin:window|set_title'", "{value: 'x'}",
       R"(err:"Command plugin:window|set_title not allowed by ACL")"},
      {"'plugin:window|inner_size'", "{}", R"(ok:{"height":800,"width":1280})"},
      {"'plugin:window|title'", "{}", R"x(ok:"Quorvane (0.19.0 Beta)")x"},
      {"'plugin:updater|check'", "{}",
       R"(err:"Command plugin:updater|check is not supported on Linux")"},
      {"'plugin:opener|open_url'", "{url: 'file:///etc/passwd'}",
       R"(err:"Not allowed to open url file:///etc/passwd")"},
      {"'plugin:log|log'", "{level: 3, message: 'from the test'}", "ok:null"},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke(c.cmd, c.args), c.want) << c.cmd;
}

TEST_F(ShellInProcess, EventsFromAnyThreadReachThePagesListeners) {
  ASSERT_EQ(js("window.__got = []; window.__id = await window.__QV__.listen('qv://test', "
               "(e) => window.__got.push([e.event, e.payload])); return 'ok';"),
            "ok");
  std::thread([] { shell_->emit("qv://test", R"({"n":1,"s":"a\"b"})"); }).join();
  shell_->emit("qv://other", "2");
  EXPECT_TRUE(pump_until(
      [] {
        return js("return JSON.stringify(window.__got)") == R"([["qv://test",{"n":1,"s":"a\"b"}]])";
      },
      std::chrono::seconds(10)))
      << js("return JSON.stringify(window.__got)");
  ASSERT_EQ(js("await window.__QV__.unlisten('qv://test', window.__id); return 'ok';"), "ok");
  shell_->emit("qv://test", "3");
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(js("return String(window.__got.length)"), "1");
}

TEST_F(ShellInProcess, TileRequestsAnswerWithTheirStatusAndHeaders) {
  const std::string fetch_fn =
      "const r = await fetch(URI); return JSON.stringify([r.status, r.headers.get('content-type'), "
      "r.headers.get('access-control-allow-origin'), r.headers.get('cache-control'), "
      "r.headers.get('pragma'), await r.text()]);";
  const auto fetch = [&](const std::string& uri) {
    std::string body = fetch_fn;
    body.replace(body.find("URI"), 3, "'" + uri + "'");
    return js(body);
  };
  EXPECT_EQ(
      fetch("qv://localhost/tile/7/value/3/4/5.mvt"),
      R"([200,"application/vnd.mapbox-vector-tile","*","no-store, no-cache, must-revalidate","no-cache","TILE7"])");
  EXPECT_EQ(fetch("qv://localhost/tile/8/value/3/4/5"),
            R"([500,null,"*",null,null,"tile error: no project is currently open"])");
  // Another origin: only the status, the body and the safelisted headers show.
  const std::string other = fetch("qv://tile/x/value/1/2/3");
  EXPECT_TRUE(other.starts_with("[404,")) << other;
  EXPECT_TRUE(other.ends_with(R"("not a tile URI: qv://tile/x/value/1/2/3"])")) << other;
}

TEST_F(ShellInProcess, ThePageIsServedWithoutAPolicyHeaderAndStaysOnItsOrigin) {
  EXPECT_EQ(js("const r = await fetch('/app-icon.png'); return JSON.stringify([r.status, "
               "r.headers.get('content-type'), r.headers.get('content-security-policy')]);"),
            R"([200,"image/png",null])");
  // The native handler is out of the page's reach: only the bridge world has it.
  EXPECT_EQ(js("return String(!!(window.webkit && window.webkit.messageHandlers && "
               "window.webkit.messageHandlers.qv))"),
            "false");
  js("window.location.href = 'https://example.invalid/'; return 'ok';");
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(js("return window.location.href"), "qv://localhost/index.html");
}

TEST_F(ShellInProcess, TheWindowServesTheDrawingToolChunks) {
  // The script bundle names the drawing tool's two chunks, which it imports
  // only when editing starts; both must be served like the bundle itself.
  EXPECT_EQ(js(R"page(
    const html = await (await fetch('/index.html')).text();
    const bundle = html.match(/src="(\/assets\/index-[^"]+\.js)"/)[1];
    const text = await (await fetch(bundle)).text();
    const names = [...new Set(text.match(/terra-draw[\w.-]*\.js/g))].sort();
    const out = [];
    for (const n of names) {
      const r = await fetch('/assets/' + n);
      out.push([n.replace(/\.modern-.*$/, '.modern'), r.status, r.headers.get('content-type'),
                (await r.text()).length > 1000]);
    }
    return JSON.stringify(out);)page"),
            R"([["terra-draw-maplibre-gl-adapter.modern",200,"text/javascript",true],)"
            R"(["terra-draw.modern",200,"text/javascript",true]])");
}

TEST_F(ShellInProcess, TheWindowShowsTheLandingScreen) {
  // Without an open project: the card with the icon, the name, the version
  // and the two project buttons.
  ASSERT_TRUE(pump_until(
      [] {
        return js("return document.querySelector('.card .version')?.textContent ?? ''") ==
               "v0.19.0";
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(js("return document.querySelector('.card h1').textContent"), "Quorvane");
  EXPECT_EQ(js("return [...document.querySelectorAll('.landing-actions button')]"
               ".map((b) => b.textContent).join('|')"),
            "New Project…|Open Project…");
  EXPECT_EQ(js("const img = document.querySelector('.card img'); "
               "await img.decode(); return String(img.naturalWidth > 0)"),
            "true");
  // No project commands in this build: the start-up load fails into the toast.
  if (invoke("'project_active'").starts_with("err:")) {
    EXPECT_TRUE(
        pump_until([] { return js("return String(!!document.querySelector('.toast'))") == "true"; },
                   std::chrono::seconds(10)));
  }
}

// The web view's visible content as WebKit composites it, or none.
using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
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
  if (shot.surface) cairo_surface_flush(shot.surface);
  return Surface(shot.surface, &cairo_surface_destroy);
}

// Calls `visit(x, y, 0xRRGGBB)` for each pixel of the snapshot in a rectangle.
void for_each_pixel(const Surface& shot, int x, int y, int w, int h,
                    const std::function<void(int, int, uint32_t)>& visit) {
  if (!shot) return;
  const int sw = cairo_image_surface_get_width(shot.get());
  const int sh = cairo_image_surface_get_height(shot.get());
  const int stride = cairo_image_surface_get_stride(shot.get());
  const unsigned char* data = cairo_image_surface_get_data(shot.get());
  for (int r = std::max(0, y); data && r < std::min(sh, y + h); ++r) {
    for (int c = std::max(0, x); c < std::min(sw, x + w); ++c) {
      uint32_t px;
      std::memcpy(&px, data + r * stride + c * 4, 4);
      visit(c, r, px & 0xffffff);
    }
  }
}

// The web view's area of the screen, as the user sees it.
Surface view_on_screen(WebKitWebView* view) {
  const auto [ox, oy] = view_origin(view);
  const int w = gtk_widget_get_allocated_width(GTK_WIDGET(view)),
            h = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  const shell::GObjectPtr<GdkPixbuf> shot(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox, oy, w, h));
  if (!shot) return Surface(nullptr, &cairo_surface_destroy);
  Surface out(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), &cairo_surface_destroy);
  cairo_t* cr = cairo_create(out.get());
  gdk_cairo_set_source_pixbuf(cr, shot.get(), 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(out.get());
  return out;
}

// Distinct colours of the web view's visible content in a rectangle (CSS px).
size_t distinct_view_colours(WebKitWebView* view, int x, int y, int w, int h) {
  std::set<uint32_t> colours;
  for_each_pixel(view_snapshot(view), x, y, w, h,
                 [&](int, int, uint32_t px) { colours.insert(px); });
  return colours.size();
}

TEST_F(ShellInProcess, TheTermsAreDrawnInTheirSandboxedFrame) {
  // A fresh data folder: the terms are not accepted and their gate is up.
  if (invoke("'tos_status'").find(R"("accepted":false)") == std::string::npos) {
    GTEST_SKIP() << "the terms gate is not shown: " << invoke("'tos_status'");
  }
  ASSERT_TRUE(pump_until(
      [] {
        return js("return String(!!document.querySelector('iframe.terms[sandbox=\"\"]'))") ==
               "true";
      },
      std::chrono::seconds(10)));
  const std::string rect =
      js("const r = document.querySelector('iframe.terms').getBoundingClientRect(); "
         "return [r.x, r.y, r.width, r.height].map(Math.round).join(' ')");
  std::istringstream in(rect);
  int x = 0, y = 0, w = 0, h = 0;
  in >> x >> y >> w >> h;
  ASSERT_GT(w * h, 0) << rect;
  // A frame left blank is one colour; drawn text brings many.
  size_t colours = 0;
  EXPECT_TRUE(pump_until(
      [&] {
        return (colours = distinct_view_colours(shell_->web_view(), x + 2, y + 2, w - 4, h - 4)) >
               8;
      },
      std::chrono::seconds(15)))
      << colours << " colours in " << rect;
}

// The window-capture facility, from a worker thread as the blocking pool
// uses it: the program's own window as an 8-bit RGBA PNG of the window's
// size with what the page painted; a hidden window is not offered.
TEST_F(ShellInProcess, TheOwnWindowIsCapturedAsAnRgbaPngOfItsSize) {
  ASSERT_EQ(js("const d = document.createElement('div'); d.id = 'qv-capture-test'; "
               "d.style.cssText = 'position:fixed;inset:0;z-index:2147483647;"
               "background:rgb(12,34,56)'; document.documentElement.appendChild(d); "
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); "
               "return 'ok';"),
            "ok");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell_->main_window()));
  ASSERT_NE(gdk, nullptr);
  gdk_window_raise(gdk);
  pump_until([] { return false; }, std::chrono::seconds(1));

  const std::shared_ptr<WindowCapture> facility = shell_->window_capture();
  ASSERT_TRUE(facility);
  const auto capture = [&](std::optional<std::string>* title) {
    std::atomic<bool> done{false};
    std::optional<std::string> b64;
    std::thread worker([&] {
      const std::string t = facility->requesting_window_title().value_or("");
      if (title) *title = t;
      b64 = capture_screenshot_png(*facility, t, static_cast<uint32_t>(::getpid()));
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }, std::chrono::seconds(30)));
    worker.join();
    return b64;
  };
  std::optional<std::string> title;
  const auto b64 = capture(&title);
  EXPECT_EQ(title, "Quorvane (0.19.0 Beta)");
  ASSERT_TRUE(b64);
  const auto png = base64::decode(*b64);
  ASSERT_TRUE(png);
  shell::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->data()),
                                      png->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader.get(), nullptr));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
  const int scale = gdk_window_get_scale_factor(gdk);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), gdk_window_get_width(gdk) * scale);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), gdk_window_get_height(gdk) * scale);
  // Below the menu bar, inside the page.
  const int x = gdk_pixbuf_get_width(pixbuf) / 2, y = gdk_pixbuf_get_height(pixbuf) * 3 / 4;
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * 4;
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{12, 34, 56, 255}));

  gtk_widget_hide(GTK_WIDGET(shell_->main_window()));
  EXPECT_FALSE(capture(nullptr));
  gtk_widget_show(GTK_WIDGET(shell_->main_window()));
  js("document.getElementById('qv-capture-test').remove(); return 'ok';");
}

// Keeps the web view's visible content with the build's test artefacts.
void save_view(WebKitWebView* view, const std::string& name) {
  const Surface shot = view_snapshot(view);
  if (!shot) return;
  const fs::path dir = QV_ARTEFACTS_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  cairo_surface_write_to_png(shot.get(), (dir / name).c_str());
}

// A fresh folder `dir` with "flight.csv" begun in the position CSV layout
// of the Pergam Falcon Plus; the caller writes the rows.
std::ofstream survey_csv(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream csv(dir / "flight.csv");
  csv.precision(12);
  csv << "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity,"
         "GAS:Methane\n";
  return csv;
}

// Where the map shows a point layer's colours: the box of the saturated
// pixels right of the map's buttons, cut into a 6 x 6 grid of cells.
struct GridCover {
  static constexpr int kCells = 6;
  int left = 0, top = 0, right = -1, bottom = -1;
  bool lit[kCells][kCells] = {};
  bool whole() const {
    if (right <= left || bottom <= top) return false;
    // The survey grid's shape: as tall as 1 / cos(47.5°) of its width.
    const double aspect = double(bottom - top) / (right - left);
    if (aspect < 1.3 || aspect > 1.65) return false;
    for (const auto& row : lit)
      for (bool cell : row)
        if (!cell) return false;
    return true;
  }
  std::string describe() const {
    std::string text =
        fmt::format("points in x {}..{}, y {}..{}; cells (row by row):", left, right, top, bottom);
    for (const auto& row : lit) {
      text += "\n";
      for (bool cell : row) text += cell ? '#' : '.';
    }
    return text;
  }
};

GridCover grid_cover(const Surface& shot) {
  GridCover g;
  if (!shot) return g;
  const int w = cairo_image_surface_get_width(shot.get());
  const int h = cairo_image_surface_get_height(shot.get());
  // Right of the basemap and view-mode buttons, left of the zoom buttons.
  const int x0 = 560, y0 = 45, x1 = w - 60, y1 = h;
  const auto saturated = [](uint32_t px) {
    const int r = px >> 16 & 0xff, gr = px >> 8 & 0xff, b = px & 0xff;
    return std::max({r, gr, b}) - std::min({r, gr, b}) > 60;
  };
  g.left = w, g.top = h;
  for_each_pixel(shot, x0, y0, x1 - x0, y1 - y0, [&](int x, int y, uint32_t px) {
    if (!saturated(px)) return;
    g.left = std::min(g.left, x), g.right = std::max(g.right, x);
    g.top = std::min(g.top, y), g.bottom = std::max(g.bottom, y);
  });
  if (g.right <= g.left || g.bottom <= g.top) return g;
  const int cw = g.right - g.left + 1, ch = g.bottom - g.top + 1;
  for_each_pixel(shot, g.left, g.top, cw, ch, [&](int x, int y, uint32_t px) {
    if (saturated(px))
      g.lit[(y - g.top) * GridCover::kCells / ch][(x - g.left) * GridCover::kCells / cw] = true;
  });
  return g;
}

// Closes the project as the user does, from the Project menu (page script).
constexpr std::string_view kCloseFromMenu =
    "[...document.querySelectorAll('.wf-button')].find((b) => "
    "b.textContent.startsWith('Project')).click(); await new Promise((r) => setTimeout(r, 100)); "
    "[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Close "
    "Project').click();";

TEST_F(ShellInProcess, TheMapShowsAProjectsPointsFromItsTiles) {
  if (invoke("'project_new'", "{}").starts_with("err:\"Command")) {
    GTEST_SKIP() << "no project commands in this build";
  }
  // A project of 2,500 readings on a grid, ingested through the page's
  // channel; the page is loaded again so that it opens on the workspace.
  const fs::path dir = fs::temp_directory_path() / ("qv-gui-map-" + std::to_string(::getpid()));
  {
    std::ofstream csv = survey_csv(dir);
    for (int i = 0; i < 2500; ++i) {
      csv << "0.5,0.2,90," << 47.5 + (i / 50) * 4e-5 << "," << 8.25 + (i % 50) * 4e-5
          << ",2024/05/06,10:" << (i / 60) % 60 / 10 << (i / 60) % 10 << ":" << (i % 60) / 10
          << i % 10 << ".000,500,30,5," << 10 + (i % 50) + (i / 50) << "\n";
    }
  }
  ASSERT_TRUE(project_with_flight(dir, std::chrono::seconds(30)));
  // Read from the screen, as the user sees it. The points fill the middle
  // of the map (fitted to the layer) in the ramp's colours; a plain
  // background alone is one colour.
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell_->main_window())));
  size_t colours = 0;
  pump_until(
      [&] {
        colours = screen_colours_in_view(shell_->web_view(), 500, 200, 600, 450);
        return colours > 20;
      },
      std::chrono::seconds(60));
  EXPECT_GT(colours, 20u);
  // The whole grid shows soon after its first piece, with no tile's part
  // of it missing: the grid straddles tile edges, so a tile drawn but not
  // shown leaves a cell of the grid's box without points, and a grid drawn
  // in pieces for seconds fails. A piece lies inside the whole grid's box
  // (what showed before the map was fitted does not).
  std::vector<std::pair<Clock::time_point, GridCover>> seen;
  const bool whole = pump_until(
      [&] {
        seen.emplace_back(Clock::now(), grid_cover(view_on_screen(shell_->web_view())));
        return seen.back().second.whole();
      },
      std::chrono::seconds(20));
  const GridCover& cover = seen.back().second;
  const auto piece = std::find_if(seen.begin(), seen.end(), [&](const auto& s) {
    const GridCover& g = s.second;
    return g.right > g.left && g.left >= cover.left - 4 && g.right <= cover.right + 4 &&
           g.top >= cover.top - 4 && g.bottom <= cover.bottom + 4;
  });
  const double pieces_s =
      piece == seen.end() ? 0
                          : std::chrono::duration<double>(seen.back().first - piece->first).count();
  const auto [ox, oy] = view_origin(shell_->web_view());
  save_screen(ox, oy, 1280, 800, "real-window-map.png");
  EXPECT_TRUE(whole) << cover.describe();
  EXPECT_LT(pieces_s, 2.0) << "the grid was drawn in pieces for " << pieces_s << " s";
  // Every answer the page received is the one the backend served for that URL.
  const nlohmann::json answers = nlohmann::json::parse(
      js("return JSON.stringify(window.__QV_MAP_DEBUG__.answers)"), nullptr, false);
  ASSERT_TRUE(answers.is_array());
  EXPECT_GE(answers.size(), 4u);
  for (const auto& a : answers) {
    const std::string url = a.value("url", "");
    const std::optional<TileKey> key = parse_tile_uri(url);
    ASSERT_TRUE(key) << url;
    const std::lock_guard lock(served_mutex_);
    const auto it = served_.find(tile_name(*key));
    ASSERT_NE(it, served_.end()) << url;
    EXPECT_EQ(a.value("fnv1a", ""), fmt::format("{:08x}", it->second)) << url;
  }
  // Closed from the Project menu and opened again from the recent list,
  // without reloading the page: the new map's tiles come in and draw.
  ASSERT_EQ(js(std::string(kCloseFromMenu) + " return 'ok';"), "ok");
  ASSERT_TRUE(pump_until(
      [] { return js("return String(!!document.querySelector('.recent-item'))") == "true"; },
      std::chrono::seconds(30)));
  js("document.querySelector('.recent-item').click(); return 'ok';");
  EXPECT_TRUE(pump_until(
      [] {
        return js("const m = window.__QV_MAP__; return String(!!m && "
                  "!!m.getLayer('layer-1-sensor') "
                  "&& m.queryRenderedFeatures({layers: ['layer-1-sensor']}).length > 100)") ==
               "true";
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(invoke("'project_close'").starts_with("ok:"));
  js("location.reload(); return 'ok';");
  pump_until([] { return js("return String(!!document.querySelector('.card'))") == "true"; },
             std::chrono::seconds(30));
  fs::remove_all(dir);
}

// Resident memory of a process in MiB (0 when it is gone): all of it, or
// with field "RssAnon:" only its anonymous part (no mapped files).
double rss_mib(pid_t pid, std::string_view field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// The page's processes: the web processes this process started.
double page_rss_mib(std::string_view field = "VmRSS:") {
  double sum = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = read(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1).find("WebProces") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) sum += rss_mib(std::stoi(e.path().filename().string()), field);
  }
  return sum;
}

// Timings of the map at a million points in the real window, for the
// window timing script (bench/window_timing.sh); never part of the suite.
TEST_F(ShellInProcess, DISABLED_WindowTimingAtAMillionPoints) {
  const int rows =
      std::getenv("QV_TIMING_ROWS") ? std::atoi(std::getenv("QV_TIMING_ROWS")) : 1000000;
  const int side = static_cast<int>(std::ceil(std::sqrt(rows)));
  const fs::path dir =
      fs::temp_directory_path() / ("qv-window-timing-" + std::to_string(::getpid()));
  {
    std::ofstream csv = survey_csv(dir);
    for (int i = 0; i < rows; ++i) {
      const int s = i % 86400;
      csv << "0.5,0.2,90," << 47.5 + (i / side) * 2e-5 << "," << 8.25 + (i % side) * 2e-5
          << ",2024/05/06," << s / 3600 << ":" << (s / 60) % 60 / 10 << (s / 60) % 10 << ":"
          << (s % 60) / 10 << s % 10 << ".000,500,30,5," << (i % side + i / side) % 500 << "\n";
    }
  }
  invoke("'tos_accept'");
  invoke("'onboarding_mark_seen'");
  const auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  // Until the point layer is drawn with all its tiles and the frame after
  // it is on screen; the seconds it took, or -1.
  const auto drawn = [&](Clock::time_point since) {
    const bool ok = pump_until(
        [] {
          return js("const m = window.__QV_MAP__; if (!m || !m.getLayer('layer-1-sensor')) "
                    "return 'no'; return String(m.loaded() && !m.isMoving() && "
                    "m.queryRenderedFeatures({layers: ['layer-1-sensor']}).length > 0)") == "true";
        },
        std::chrono::seconds(180));
    // The frame after it, which puts it on screen.
    for (const auto until = Clock::now() + std::chrono::milliseconds(150); Clock::now() < until;) {
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok ? seconds_since(since) : -1.0;
  };
  // A gesture's time until the map has settled and drawn its last frame,
  // with where it went: the tiles answered meanwhile (count, MB, the last
  // one's arrival) and the frames drawn (count, longest).
  const auto settle = [&](const std::string& gesture) {
    return js(
        "const m = window.__QV_MAP__; const answers = window.__QV_MAP_DEBUG__.answers; "
        "const a0 = answers.length; const frames = []; let last = performance.now(); "
        "const onRender = () => { const now = performance.now(); frames.push(now - last); "
        "last = now; }; m.on('render', onRender); const t0 = performance.now(); " +
            gesture +
            "; const frame = () => new Promise((r) => requestAnimationFrame(r)); "
            "do { await frame(); } while (!(m.loaded() && !m.isMoving())); "
            "await new Promise((r) => m.once('render', r)); const s = performance.now() - t0; "
            "m.off('render', onRender); const got = answers.slice(a0); "
            "const mb = got.reduce((n, a) => n + a.bytes, 0) / 1e6; "
            "const lastTile = got.length ? (got[got.length - 1].at - t0) / 1000 : 0; "
            "return `${(s / 1000).toFixed(2)} s (${got.length} tiles, ${mb.toFixed(1)} MB, "
            "the last at ${lastTile.toFixed(2)} s; ${frames.length} frames, the longest "
            "${(Math.max(0, ...frames) / 1000).toFixed(2)} s)`;",
        std::chrono::seconds(120));
  };
  const std::string loadavg = read("/proc/loadavg");
  const double page0 = page_rss_mib(), backend0 = rss_mib(::getpid());
  const double anon0 = page_rss_mib("RssAnon:");

  const std::string project = (dir / "site").string();
  ASSERT_TRUE(invoke("'project_new'", "{path: '" + project + "'}").starts_with("ok:"));
  ASSERT_TRUE(invoke("'layer_create'", "{name: 'Flight', kind: 'sensor'}").starts_with("ok:"));
  const auto ingest_start = Clock::now();
  const std::string ingest = invoke("'ingest_csv'",
                                    "{layerId: 1, path: '" + (dir / "flight.csv").string() +
                                        "', templateName: 'Pergam Falcon Plus (position CSV)'}",
                                    std::chrono::seconds(600));
  ASSERT_TRUE(ingest.starts_with("ok:")) << ingest;
  const double ingest_s = seconds_since(ingest_start);
  const auto ingest_end = Clock::now();
  js("location.reload(); return 'ok';");
  const double after_ingest = drawn(ingest_end);
  save_view(shell_->web_view(), "window-timing-drawn.png");
  const std::string wheel =
      "const el = document.querySelector('.map-canvas'); const r = el.getBoundingClientRect(); "
      "for (let i = 0; i < 3; i++) { el.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, "
      "clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: "
      "true})); await new Promise((r) => requestAnimationFrame(r)); }";
  const std::string zoom_s = settle(wheel);
  const std::string pan_s = settle("m.panBy([200, 0], {duration: 0})");
  save_view(shell_->web_view(), "window-timing-gestures.png");
  const double page1 = page_rss_mib(), backend1 = rss_mib(::getpid());
  const double anon1 = page_rss_mib("RssAnon:");

  // Closed as the user closes it, from the Project menu, without reloading
  // the page.
  js(std::string(kCloseFromMenu) + " return 'ok';");
  pump_until([] { return js("return String(!!document.querySelector('.card'))") == "true"; },
             std::chrono::seconds(30));
  pump_until([] { return false; }, std::chrono::seconds(5));
  const double page2 = page_rss_mib(), backend2 = rss_mib(::getpid());
  const double anon2 = page_rss_mib("RssAnon:");

  const auto open_start = Clock::now();
  ASSERT_TRUE(invoke("'project_open'", "{path: '" + project + "'}").starts_with("ok:"));
  js("location.reload(); return 'ok';");
  const double after_open = drawn(open_start);
  const double page3 = page_rss_mib(), backend3 = rss_mib(::getpid());
  const double anon3 = page_rss_mib("RssAnon:");
  invoke("'project_close'");
  js("location.reload(); return 'ok';");
  pump_until([] { return false; }, std::chrono::seconds(3));
  const double page4 = page_rss_mib(), backend4 = rss_mib(::getpid());
  const double anon4 = page_rss_mib("RssAnon:");

  std::cout << fmt::format(
      "window timing, {} points, load average {}"
      "  ingest {:.1f} s; points drawn {:.2f} s after the ingest ended, {:.2f} s after open\n"
      "  three-notch zoom settled in {}\n  200-px pan settled in {}\n"
      "  RSS MiB (page / backend): before open {:.0f} / {:.0f}; after gestures {:.0f} / {:.0f}; "
      "after Close Project {:.0f} / {:.0f}; reopened {:.0f} / {:.0f}; closed again {:.0f} / "
      "{:.0f}\n  the page's anonymous part of it (the rest maps libraries, the software GL's "
      "among them once the map drew): {:.0f}; {:.0f}; {:.0f}; {:.0f}; {:.0f}\n",
      rows, loadavg, ingest_s, after_ingest, after_open, zoom_s, pan_s, page0, backend0, page1,
      backend1, page2, backend2, page3, backend3, page4, backend4, anon0, anon1, anon2, anon3,
      anon4);
  fs::remove_all(dir);
}

// The map draws with WebGL: a context is offered in the window and what it
// draws reaches the screen.
TEST_F(ShellInProcess, WebGlDrawsOnTheScreen) {
  const std::string made =
      js("const c = document.createElement('canvas'); c.id = 'qv-webgl-test'; "
         "c.width = 40; c.height = 40; "
         "c.style.cssText = 'position:fixed;left:40px;top:40px;width:40px;height:40px;"
         "z-index:2147483647'; document.documentElement.appendChild(c); "
         "const gl = c.getContext('webgl2', {preserveDrawingBuffer: true}) ?? "
         "c.getContext('webgl', {preserveDrawingBuffer: true}); "
         "if (!gl) return 'no context'; "
         "gl.clearColor(1, 0.5, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT); "
         "const p = new Uint8Array(4); gl.readPixels(1, 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, p); "
         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); "
         "return [p[0], p[1] > 120 && p[1] < 135, p[2], p[3]].join(',');");
  EXPECT_EQ(made, "255,true,0,255");
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell_->main_window())));
  uint32_t seen = 0;
  EXPECT_TRUE(pump_until(
      [&] {
        seen = screen_colour_in_view(shell_->web_view(), 60, 60);
        return (seen >> 16) == 0xff && ((seen >> 8) & 0xff) > 120 && ((seen >> 8) & 0xff) < 135 &&
               (seen & 0xff) == 0;
      },
      std::chrono::seconds(10)))
      << std::hex << seen;
  const auto [ox, oy] = view_origin(shell_->web_view());
  save_screen(ox, oy, 200, 200, "webgl.png");
  js("document.getElementById('qv-webgl-test').remove(); return 'ok';");
}

// A menu or tooltip of the window (a pop-up window over the view) draws
// its content, and once it closes the page shows again where it was, with
// nothing left behind.
TEST_F(ShellInProcess, PopUpsDrawAndLeaveNothingBehind) {
  ASSERT_EQ(js("const d = document.createElement('div'); d.id = 'qv-popup-test'; "
               "d.style.cssText = 'position:fixed;inset:0;z-index:2147483647;"
               "background:rgb(12,34,56)'; document.documentElement.appendChild(d); "
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); "
               "return 'ok';"),
            "ok");
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell_->main_window())));
  const uint32_t page = 0x0c2238;
  ASSERT_TRUE(
      pump_until([&] { return screen_colour_in_view(shell_->web_view(), 150, 130) == page; },
                 std::chrono::seconds(10)));

  // A menu, as the menu bar's menus are: the same kind of pop-up window.
  GtkWidget* menu = gtk_menu_new();
  for (const char* label : {"A menu item with some text", "Another item", "A third one"}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
  }
  gtk_widget_show_all(menu);
  const auto [ox, oy] = view_origin(shell_->web_view());
  GtkWidget* top = GTK_WIDGET(shell_->main_window());
  int tx = 0, ty = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(shell_->web_view()), top, 0, 0, &tx, &ty);
  const GdkRectangle at{tx + 100, ty + 100, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(top), &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  // A pop-up left undrawn is one colour (black); drawn text brings many.
  size_t colours = 0;
  EXPECT_TRUE(pump_until(
      [&] { return (colours = screen_colours_in_view(shell_->web_view(), 104, 104, 120, 50)) > 4; },
      std::chrono::seconds(5)))
      << colours << " colours in the pop-up";
  save_screen(ox, oy, 440, 260, "popup-open.png");

  gtk_menu_popdown(GTK_MENU(menu));
  gtk_widget_destroy(menu);
  // Gone, the page is shown again where it was: one colour, the page's.
  EXPECT_TRUE(pump_until(
      [&] {
        return screen_colours_in_view(shell_->web_view(), 100, 100, 200, 80) == 1 &&
               screen_colour_in_view(shell_->web_view(), 150, 130) == page;
      },
      std::chrono::seconds(5)))
      << std::hex << screen_colour_in_view(shell_->web_view(), 150, 130);
  save_screen(ox, oy, 440, 260, "popup-closed.png");
  js("document.getElementById('qv-popup-test').remove(); return 'ok';");
}

// ---- The window timed from the screen, with real input ----

// Input through the X server (XTest), as the user's mouse and keyboard
// give it: the events queue behind whatever keeps the page busy.
Display* x_display() {
  return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

void x_pointer_to(int x, int y) {
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XFlush(x_display());
}

void x_button(unsigned button, bool down) {
  XTestFakeButtonEvent(x_display(), button, down ? True : False, CurrentTime);
  XFlush(x_display());
}

void x_key(KeySym sym, bool down) {
  XTestFakeKeyEvent(x_display(), XKeysymToKeycode(x_display(), sym), down ? True : False,
                    CurrentTime);
  XFlush(x_display());
}

// A question to the page that does not wait for its answer: the main loop
// goes on (pictures, input) while the page is busy.
class PagePoll {
 public:
  explicit PagePoll(WebKitWebView* view) : view_(view) {}
  // Asks `body` (an async function's body) unless a question is pending.
  void ask(const std::string& body) {
    if (state_->pending) return;
    state_->pending = true;
    state_->asked = Clock::now();
    ask_page(view_, body, [st = state_](bool ok, std::string text) {
      st->answer = ok ? std::move(text) : "";
      st->answered_ask = st->asked;
      st->pending = false;
    });
  }
  // The last answer, and when its question was asked.
  const std::string& answer() const { return state_->answer; }
  Clock::time_point asked() const { return state_->answered_ask; }

 private:
  struct State {
    bool pending = false;
    Clock::time_point asked, answered_ask;
    std::string answer;
  };
  WebKitWebView* view_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether the page's map has nothing more to draw: two animation frames
// have passed (they wait for the frames on the way to reach the screen),
// its tiles are in, it does not move, no frame is asked for and no progress
// dialog is up.
constexpr std::string_view kMapIdle =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); "
    "const m = window.__QV_MAP__; return String(!document.querySelector('.modal.progress') && "
    "(!m || (m.loaded() && !m.isMoving() && m._frameRequest == null)));";

// Pictures of a screen rectangle taken one after another while the main
// loop runs; each is kept, with its time, when it differs from the one
// before. Every second pixel of every second row is kept.
class ScreenFilm {
 public:
  struct Frame {
    Clock::time_point at;
    std::vector<uint8_t> rgb;
  };
  // A step of input, `after` the start of a run.
  struct Step {
    std::chrono::milliseconds after;
    std::function<void()> act;
  };

  ScreenFilm(int x, int y, int w, int h) : x_(x), y_(y), w_(w), h_(h) {}

  int width() const { return w_ / 2; }
  int height() const { return h_ / 2; }
  const std::vector<Frame>& frames() const { return frames_; }
  bool settled() const { return settled_; }

  // Takes one picture now; true when it differs from the last one kept.
  bool shoot() {
    const shell::GObjectPtr<GdkPixbuf> shot(
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x_, y_, w_, h_));
    if (!shot) return false;
    const int stride = gdk_pixbuf_get_rowstride(shot.get()),
              n = gdk_pixbuf_get_n_channels(shot.get());
    const guchar* px = gdk_pixbuf_get_pixels(shot.get());
    Frame f{Clock::now(), std::vector<uint8_t>(size_t(width()) * height() * 3)};
    for (int r = 0; r < height(); ++r) {
      for (int c = 0; c < width(); ++c) {
        const guchar* p = px + (2 * r) * stride + (2 * c) * n;
        std::memcpy(&f.rgb[(size_t(r) * width() + c) * 3], p, 3);
      }
    }
    if (!frames_.empty() && !differ(frames_.back().rgb, f.rgb)) return false;
    frames_.push_back(std::move(f));
    return true;
  }

  // Runs `steps` at their times from now while filming, then films until
  // the picture has stayed the same for `quiet` and the page, asked after
  // the last change, says its map is idle, or until `limit` (then
  // settled() is false). Returns the start.
  Clock::time_point run(WebKitWebView* view, const std::vector<Step>& steps,
                        std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    PagePoll idle(view);
    const auto start = Clock::now();
    size_t next = 0;
    auto changed = start;
    while (true) {
      const auto now = Clock::now();
      while (next < steps.size() && now - start >= steps[next].after) steps[next++].act();
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
      if (shoot()) changed = frames_.back().at;
      const auto last = std::max(changed, start + steps_end(steps));
      if (next == steps.size()) {
        idle.ask(std::string(kMapIdle));
        if (Clock::now() - last >= quiet && idle.asked() > last && idle.answer() == "true") {
          settled_ = true;
          return start;
        }
      }
      if (Clock::now() - start > limit) return start;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static std::chrono::milliseconds steps_end(const std::vector<Step>& steps) {
    return steps.empty() ? std::chrono::milliseconds(0) : steps.back().after;
  }
  // More than a few pixels changed by more than a rounding step.
  static bool differ(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 3) {
      for (size_t k = 0; k < 3; ++k) {
        if (std::abs(int(a[i + k]) - int(b[i + k])) > 12) {
          if (++n > 3) return true;
          break;
        }
      }
    }
    return false;
  }
  int x_, y_, w_, h_;
  std::vector<Frame> frames_;
  bool settled_ = false;
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Where a survey stands in a film of the map: when its first points showed
// (a twentieth of its area), when all of it was on screen, and when it had
// its final colours; -1 for never. The survey is where the last picture
// has saturated colours (the ramp's); the map's controls along the top and
// right edges are left out. A place under a white card (a dialog over the
// map) counts as shown.
struct SurveyTimes {
  double first = -1, whole = -1, final_colours = -1;
};

SurveyTimes survey_times(const ScreenFilm& film, Clock::time_point since) {
  SurveyTimes t;
  const auto& frames = film.frames();
  if (frames.empty()) return t;
  const int w = film.width(), h = film.height();
  const auto px = [&](const ScreenFilm::Frame& f, int x, int y) {
    return &f.rgb[(size_t(y) * w + x) * 3];
  };
  const auto saturated = [](const uint8_t* p) {
    return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60;
  };
  const auto white = [](const uint8_t* p) { return std::min({p[0], p[1], p[2]}) >= 0xf6; };
  const auto& last = frames.back();
  int left = w, top = h, right = -1, bottom = -1;
  for (int y = 25; y < h; ++y) {
    for (int x = 0; x < w - 25; ++x) {
      if (!saturated(px(last, x, y))) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  if (right <= left || bottom <= top) return t;
  // Per cell of a grid over the survey: lit (points), hidden (a card), and
  // the mean hue of its points as a unit vector.
  constexpr int kCells = 12;
  struct Cell {
    int lit = 0, white = 0, all = 0;
    double hx = 0, hy = 0;
  };
  const auto cells = [&](const ScreenFilm::Frame& f) {
    std::vector<Cell> out(kCells * kCells);
    for (int y = top; y <= bottom; ++y) {
      for (int x = left; x <= right; ++x) {
        Cell& c = out[((y - top) * kCells / (bottom - top + 1)) * kCells +
                      (x - left) * kCells / (right - left + 1)];
        const uint8_t* p = px(f, x, y);
        ++c.all;
        if (white(p)) ++c.white;
        if (!saturated(p)) continue;
        ++c.lit;
        const double r = p[0], g = p[1], b = p[2];
        const double hue = std::atan2(std::sqrt(3.0) * (g - b), 2 * r - g - b);
        c.hx += std::cos(hue), c.hy += std::sin(hue);
      }
    }
    return out;
  };
  const std::vector<Cell> final_cells = cells(last);
  int final_from = int(frames.size()) - 1;
  bool matching = true;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::vector<Cell> now = cells(frames[i]);
    // A cell with some of a card in it is hidden: the card's own colours
    // (a progress bar) are not points.
    int lit = 0, shown = 0;
    for (const Cell& c : now) {
      const bool hidden = c.white * 10 > c.all;
      lit += c.lit > 0 && !hidden;
      shown += c.lit > 0 || hidden;
    }
    const double at = seconds_between(since, frames[i].at);
    if (t.first < 0 && lit * 20 >= kCells * kCells) t.first = at;
    if (t.whole < 0 && shown == kCells * kCells) t.whole = at;
  }
  // The final colours: from which picture on every picture's cells have
  // the last picture's hues (within 20°) in 19 of 20 cells seen in both.
  for (int i = int(frames.size()) - 1; i >= 0 && matching; --i) {
    const std::vector<Cell> now = cells(frames[i]);
    int seen = 0, same = 0;
    for (size_t k = 0; k < now.size(); ++k) {
      if (!now[k].lit || !final_cells[k].lit) continue;
      ++seen;
      const double a = std::atan2(now[k].hy, now[k].hx),
                   b = std::atan2(final_cells[k].hy, final_cells[k].hx);
      same += std::abs(std::remainder(a - b, 2 * M_PI)) < 20 * M_PI / 180;
    }
    matching = seen * 2 >= kCells * kCells && same * 20 >= seen * 19;
    if (matching) final_from = i;
  }
  t.final_colours = seconds_between(since, frames[final_from].at);
  return t;
}

// A gesture in a film: when the picture first changed and when it last
// did, in seconds from `since`; -1 when it never changed.
std::pair<double, double> gesture_times(const ScreenFilm& film, Clock::time_point since) {
  const auto& f = film.frames();
  if (f.size() < 2) return {-1, -1};
  return {seconds_between(since, f[1].at), seconds_between(since, f.back().at)};
}

// A survey of one 140 m x 130 m site into `dir`/flight.csv: lawn-mower lines
// `spacing_m` apart flown east and west at 3 m/s, sampled at `hz`, over one
// plume from a source on the west side blown east. Returns the row count.
int write_site_survey(const fs::path& dir, double spacing_m, int hz) {
  std::ofstream csv = survey_csv(dir);
  constexpr double kLat = 47.5, kLon = 8.25, kWidth = 140, kHeight = 130, kSpeed = 3;
  constexpr double kEarth = 6371000;
  const double m_per_deg_lat = kEarth * M_PI / 180,
               m_per_deg_lon = m_per_deg_lat * std::cos(kLat * M_PI / 180);
  const int lines = int(std::floor(kHeight / spacing_m + 1e-9)) + 1;
  const int per_line = int(std::floor(kWidth / kSpeed * hz + 1e-9)) + 1;
  uint32_t noise = 12345;
  double t0 = 6 * 3600;
  int rows = 0;
  for (int j = 0; j < lines; ++j) {
    const double y = j * spacing_m;
    const bool east = j % 2 == 0;
    for (int i = 0; i < per_line; ++i) {
      const double along = std::min(kWidth, i * kSpeed / hz);
      const double x = east ? along : kWidth - along;
      // A column over the plume: a crosswind Gaussian widening downwind.
      const double dx = x - 20, dy = y - 65;
      const double sigma = 2 + 0.15 * std::max(0.0, dx);
      const double plume = dx >= 0 ? 600 * (4 / sigma) * std::exp(-dy * dy / (2 * sigma * sigma))
                                   : 600 * std::exp(-(dx * dx + dy * dy) / 8);
      noise = noise * 1664525u + 1013904223u;
      const double value = 5 + plume + (noise >> 8) % 300 / 100.0;
      const double ts = t0 + double(i) / hz;
      const int ms = int(std::llround(ts * 1000)) % 1000;
      const int s = int(ts);
      csv << "0.5,0.2," << (east ? 90 : 270) << "," << kLat + y / m_per_deg_lat << ","
          << kLon + x / m_per_deg_lon << ",2024/05/06,"
          << fmt::format("{:02}:{:02}:{:02}.{:03}", s / 3600, s / 60 % 60, s % 60, ms)
          << ",500,30,3," << fmt::format("{:.2f}", value) << "\n";
      ++rows;
    }
    // The turn to the next line.
    t0 += double(per_line) / hz + 5;
  }
  return rows;
}

// The first open file chooser of this process (the page's pickers), or none.
GtkWidget* file_chooser() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next) {
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  return found;
}

// Answers the next file chooser with `path`, as the user picks it there.
bool pick_in_file_chooser(const fs::path& path) {
  GtkWidget* chooser = nullptr;
  if (!pump_until([&] { return (chooser = file_chooser()) != nullptr; }, std::chrono::seconds(30)))
    return false;
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
  const bool chosen = pump_until(
      [&] {
        return shell::take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) ==
               path.string();
      },
      std::chrono::seconds(10));
  gtk_dialog_response(GTK_DIALOG(chooser), chosen ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  return chosen;
}

// The page's own account of the time since `page_mark`: the tiles it
// received and the frames the map drew (their count, the longest and the
// sum of their script time).
// Each map the page makes is watched: its frames (start, script time) and
// the tiles of its point layers once parsed (time).
constexpr std::string_view kPageMark =
    "window.__qvMark = performance.now(); if (!window.__qvWatch) { window.__qvFrames = []; "
    "window.__qvTiles = []; window.__qvWatch = setInterval(() => { const m = window.__QV_MAP__; "
    "if (!m || m.__qvTimed) return; m.__qvTimed = true; const r = m._render; "
    "m._render = function (...a) { const s = performance.now(); try { return r.apply(this, a); } "
    "finally { window.__qvFrames.push([s, performance.now() - s]); } }; "
    "m.on('sourcedata', (e) => { if (e.tile && String(e.sourceId).startsWith('layer-')) "
    "window.__qvTiles.push(performance.now()); }); }, 20); } return 'ok';";
constexpr std::string_view kPageSince =
    "const t0 = window.__qvMark; const s = (t) => ((t - t0) / 1000).toFixed(2); "
    "const got = window.__QV_MAP_DEBUG__.answers.filter((a) => a.at >= t0); "
    "const fr = window.__qvFrames.filter((f) => f[0] >= t0); const ms = fr.map((f) => f[1]); "
    "const parsed = window.__qvTiles.filter((t) => t >= t0); "
    "return `${got.length} tiles, ${(got.reduce((n, a) => n + a.bytes, 0) / 1e6).toFixed(1)} MB, "
    "the last in at ${got.length ? s(got[got.length - 1].at) : '-'} s, parsed at "
    "${parsed.length ? s(parsed[parsed.length - 1]) : '-'} s; ${fr.length} frames, the longest "
    "${Math.max(0, ...ms).toFixed(0)} ms, in all ${ms.reduce((a, b) => a + b, 0).toFixed(0)} ms, "
    "the last at ${fr.length ? s(fr[fr.length - 1][0]) : '-'} s`;";

// Timings of the map of a dense survey day in the real window (about a
// million readings over 140 m x 130 m), with a survey of 12,609 readings of
// the same site as the floor of the same run, each from the screen, with
// real input and without reloading the page: the ingest's end and the
// open until the survey is on screen, a three-notch wheel zoom and a
// 200-pixel drag, and the page's memory after Close Project, cycle by
// cycle. For the window timing script (bench/window_timing.sh); never part
// of the suite.
TEST_F(ShellInProcess, DISABLED_WindowTimingOfADenseSurvey) {
  const fs::path root =
      fs::temp_directory_path() / ("qv-window-dense-" + std::to_string(::getpid()));
  log_tiles_ = true;
  struct Case {
    Case(std::string n, double spacing, int per_second)
        : name(std::move(n)), spacing_m(spacing), hz(per_second) {}
    std::string name;
    double spacing_m;
    int hz;
    int rows = 0;
    SurveyTimes ingest, open;
    std::pair<double, double> zoom, drag;
    std::string ingest_page, zoom_page, drag_page, open_page;
    // The page's memory after each Close Project: all of it, and its
    // anonymous part (the rest maps libraries, the software GL's among them
    // once a map drew).
    std::vector<std::pair<double, double>> closed_mib;
  };
  std::vector<Case> cases = {{"floor", 5, 10}, {"dense", 0.5, 85}};
  // QV_TIMING_CASES=dense leaves the floor out (for a quick look only).
  if (const char* only = std::getenv("QV_TIMING_CASES"); only && std::string_view(only) == "dense")
    cases.erase(cases.begin());
  const int cycles =
      std::getenv("QV_TIMING_CYCLES") ? std::atoi(std::getenv("QV_TIMING_CYCLES")) : 3;
  for (Case& c : cases) {
    c.rows = write_site_survey(root / c.name, c.spacing_m, c.hz);
    const std::string made =
        invoke("'project_new'", "{path: '" + (root / c.name / "site").string() + "'}");
    ASSERT_TRUE(made.starts_with("ok:")) << made;
    ASSERT_TRUE(invoke("'project_close'").starts_with("ok:"));
  }
  invoke("'tos_accept'");
  invoke("'onboarding_mark_seen'");
  js("location.reload(); return 'ok';");
  const auto recent = [](const Case& c) {
    return "[...document.querySelectorAll('.recent-item')].find((b) => "
           "b.textContent.includes('/" +
           c.name + "/site'))";
  };
  ASSERT_TRUE(pump_until(
      [&] {
        return js("return String(!!" + recent(cases.front()) + " && !!" + recent(cases.back()) +
                  ")") == "true";
      },
      std::chrono::seconds(60)));
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell_->main_window())));
  const auto [ox, oy] = view_origin(shell_->web_view());
  // The pointer rests away from the map (over the layers panel) unless a
  // gesture needs it there.
  const auto park = [&] { x_pointer_to(ox + 20, oy + 300); };
  park();
  pump_until([] { return false; }, std::chrono::seconds(3));
  const double fresh_mib = page_rss_mib(), fresh_anon = page_rss_mib("RssAnon:");
  const std::string loadavg = read("/proc/loadavg");

  const auto click = [&](const std::string& selector_js) {
    return js("const b = " + selector_js + "; if (!b) return 'missing'; b.click(); return 'ok';");
  };
  const auto wait_for = [&](const std::string& condition_js, int seconds = 60) {
    return pump_until([&] { return js("return String(!!(" + condition_js + "))") == "true"; },
                      std::chrono::seconds(seconds));
  };
  WebKitWebView* view = shell_->web_view();
  const auto closeProject = [&] {
    js(std::string(kCloseFromMenu) + " return 'ok';");
    wait_for("document.querySelector('.recent-item')");
    pump_until([] { return false; }, std::chrono::seconds(5));
    return std::pair(page_rss_mib(), page_rss_mib("RssAnon:"));
  };
  int mx = 0, my = 0, mw = 0, mh = 0;
  const auto film_map = [&] { return ScreenFilm(ox + mx, oy + my, mw, mh); };
  // The longest wait for the map to settle.
  constexpr std::chrono::seconds kLongest(240);
  const auto quiet = [&] {
    film_map().run(view, {}, std::chrono::milliseconds(1500), std::chrono::seconds(120));
  };

  for (Case& c : cases) {
    ASSERT_EQ(click(recent(c)), "ok");
    ASSERT_TRUE(wait_for("document.querySelector('[aria-label=workflow-new-sensor]')"));
    std::istringstream rect(
        js("const r = document.querySelector('.map-canvas')"
           ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]"
           ".map(Math.round).join(' ')"));
    rect >> mx >> my >> mw >> mh;
    ASSERT_GT(mw * mh, 0);
    quiet();

    // The survey's file into a new sensor layer, as the user adds it.
    ASSERT_EQ(
        js("window.__qvDone = 0; await window.__QV__.listen('qv://progress', (e) => { "
           "const p = e.payload; if (p.kind === 'done' && String(p.jobId).startsWith('job-')) "
           "{ window.__qvDone = Date.now(); window.__qvMark = performance.now(); } }); return "
           "'ok';"),
        "ok");
    ASSERT_EQ(click("document.querySelector('[aria-label=workflow-new-sensor]')"), "ok");
    ASSERT_TRUE(wait_for("document.querySelector('.modal input')"));
    ASSERT_EQ(click("document.querySelector('.modal button.primary')"), "ok");
    ASSERT_TRUE(pick_in_file_chooser(root / c.name / "flight.csv"));
    ASSERT_TRUE(wait_for("document.querySelector('.modal[aria-label=\"Sensor type\"]')"));
    js(std::string(kPageMark));
    ASSERT_EQ(click("document.querySelector('.modal button.primary')"), "ok");
    double done_ms = 0;
    ASSERT_TRUE(pump_until(
        [&] {
          return (done_ms = std::strtod(js("return String(window.__qvDone)").c_str(), nullptr)) > 0;
        },
        std::chrono::seconds(900)));
    const auto ingest_end = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::system_clock::now().time_since_epoch() -
                                               std::chrono::duration<double, std::milli>(done_ms));
    ScreenFilm ingest = film_map();
    ingest.run(view, {}, std::chrono::seconds(3), kLongest);
    EXPECT_TRUE(ingest.settled()) << c.name << ": the map did not settle after the ingest";
    c.ingest = survey_times(ingest, ingest_end);
    c.ingest_page = js(std::string(kPageSince));
    save_screen(ox, oy, 1280, 800, "window-timing-" + c.name + "-ingested.png");

    // Three wheel notches about the map's middle, one every 40 ms.
    const int cx = ox + mx + mw / 2, cy = oy + my + mh / 2;
    x_pointer_to(cx, cy);
    quiet();
    js(std::string(kPageMark));
    std::vector<ScreenFilm::Step> notches;
    for (int i = 0; i < 3; ++i) {
      notches.push_back({std::chrono::milliseconds(40 * i), [] {
                           x_button(4, true);
                           x_button(4, false);
                         }});
    }
    ScreenFilm zoom = film_map();
    zoom.shoot();
    const auto zoom_start = zoom.run(view, notches, std::chrono::seconds(3), kLongest);
    EXPECT_TRUE(zoom.settled()) << c.name << ": the map did not settle after the zoom";
    c.zoom = gesture_times(zoom, zoom_start);
    c.zoom_page = js(std::string(kPageSince));

    // A 200-pixel drag to the right in ten moves, 16 ms apart.
    quiet();
    js(std::string(kPageMark));
    std::vector<ScreenFilm::Step> drag = {
        {std::chrono::milliseconds(0), [] { x_button(1, true); }}};
    for (int i = 1; i <= 10; ++i) {
      drag.push_back({std::chrono::milliseconds(16 * i), [=] { x_pointer_to(cx + 20 * i, cy); }});
    }
    drag.push_back({std::chrono::milliseconds(16 * 11), [] { x_button(1, false); }});
    ScreenFilm dragged = film_map();
    dragged.shoot();
    const auto drag_start = dragged.run(view, drag, std::chrono::seconds(3), kLongest);
    EXPECT_TRUE(dragged.settled()) << c.name << ": the map did not settle after the drag";
    c.drag = gesture_times(dragged, drag_start);
    c.drag_page = js(std::string(kPageSince));
    save_screen(ox, oy, 1280, 800, "window-timing-" + c.name + "-gestures.png");
    park();

    // Closed and opened again from the recent list, as the user does.
    c.closed_mib.push_back(closeProject());
    js(std::string(kPageMark));
    ScreenFilm opened = film_map();
    const auto open_start = Clock::now();
    ASSERT_EQ(click(recent(c)), "ok");
    // Filmed from when the landing screen (whose pictures lie where the
    // map comes) has gone.
    ASSERT_TRUE(wait_for("!document.querySelector('.landing')"));
    opened.run(view, {}, std::chrono::seconds(3), kLongest);
    EXPECT_TRUE(opened.settled()) << c.name << ": the map did not settle after the open";
    c.open = survey_times(opened, open_start);
    c.open_page = js(std::string(kPageSince));
    save_screen(ox, oy, 1280, 800, "window-timing-" + c.name + "-opened.png");
    c.closed_mib.push_back(closeProject());
  }
  // More cycles of the dense project: the page's memory after each close.
  Case& dense = cases.back();
  for (int i = 2; i < cycles; ++i) {
    ASSERT_EQ(click(recent(dense)), "ok");
    film_map().run(view, {}, std::chrono::seconds(3), kLongest);
    dense.closed_mib.push_back(closeProject());
  }

  const auto s = [](double v) { return v < 0 ? std::string("never") : fmt::format("{:.2f} s", v); };
  std::cout << fmt::format("window timing of a dense survey, load average {}", loadavg);
  for (const Case& c : cases) {
    std::string closed;
    for (const auto& [all, anon] : c.closed_mib)
      closed += fmt::format(" {:.0f} ({:.0f})", all, anon);
    std::cout << fmt::format(
        "  {} ({} points):\n"
        "    ingest end -> first points {}, whole survey {}, final colours {} ({})\n"
        "    open -> first points {}, whole survey {}, final colours {} ({})\n"
        "    three-notch zoom: first change {}, settled {} ({})\n"
        "    200-px drag: first movement {}, settled {} ({})\n"
        "    page RSS MiB (anonymous part): fresh {:.0f} ({:.0f}); after each Close Project{}\n",
        c.name, c.rows, s(c.ingest.first), s(c.ingest.whole), s(c.ingest.final_colours),
        c.ingest_page, s(c.open.first), s(c.open.whole), s(c.open.final_colours), c.open_page,
        s(c.zoom.first), s(c.zoom.second), c.zoom_page, s(c.drag.first), s(c.drag.second),
        c.drag_page, fresh_mib, fresh_anon, closed);
  }
  log_tiles_ = false;
  fs::remove_all(root);
}

// Writes `rows` readings of a lawnmower survey at 20 Hz into the CSV:
// lines of 2,000 readings about 0.75 m apart (1.5 km), 5.5 m apart, flown
// east and west in turn.
void write_lawnmower(std::ofstream& csv, int rows) {
  for (int i = 0; i < rows; ++i) {
    const int line = i / 2000, along = line % 2 ? 1999 - i % 2000 : i % 2000;
    const int64_t ms = int64_t(i) * 50;
    csv << "0.5,0.2," << (line % 2 ? 270 : 90) << "," << 47.5 + line * 5e-5 << ","
        << 8.25 + along * 1e-5 << ",2024/05/06,"
        << fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       ms % 1000)
        << ",500,30,5," << 10 + (i * 7) % 90 << "\n";
  }
}

// Two long analyses, then a layer delete, all through the page's channel:
// every reply reaches the page, long after its request, and the window
// lives on.
TEST_F(ShellInProcess, TwoLongJobsAndADeleteAreEachAnswered) {
  if (invoke("'project_new'", "{}").starts_with("err:\"Command")) {
    GTEST_SKIP() << "no project commands in this build";
  }
  const int rows = 200'000;
  const fs::path dir = fs::temp_directory_path() / ("qv-gui-long-" + std::to_string(::getpid()));
  {
    std::ofstream csv = survey_csv(dir);
    write_lawnmower(csv, rows);
  }
  // The page shows the workspace: it draws the layer and follows the jobs.
  ASSERT_TRUE(project_with_flight(dir, std::chrono::seconds(900)));
  const std::string source = "1";
  const auto long_call = [](const std::string& cmd, const std::string& args) {
    return invoke(cmd, args, std::chrono::seconds(900));
  };
  const std::string tracks =
      long_call("'algo_track_segmentation'",
                "{sourceLayerId: " + source + ", outputLayerName: 'tracks', overrides: {}}");
  ASSERT_TRUE(tracks.starts_with("ok:")) << tracks;
  // The second job's call gives up waiting long before the job ends, as a
  // caller with a short time-out does: its late answer must do no harm.
  EXPECT_EQ(
      invoke("'algo_lateral_correction'",
             "{sourceLayerId: " + source + ", outputLayerName: 'corrected', skipInvalid: true}",
             std::chrono::seconds(1)),
      "timed out");
  EXPECT_TRUE(
      pump_until([] { return invoke("'layer_list'").find("\"corrected\"") != std::string::npos; },
                 std::chrono::seconds(900)));
  const int64_t tracks_id = nlohmann::json::parse(tracks.substr(3))["outputLayerId"];
  EXPECT_EQ(long_call("'layer_delete'", "{layerId: " + std::to_string(tracks_id) + "}"), "ok:null");
  const nlohmann::json listed =
      nlohmann::json::parse(invoke("'layer_list'").substr(3), nullptr, false);
  ASSERT_TRUE(listed.is_array());
  std::vector<std::string> names;
  for (const auto& l : listed)
    names.push_back(l["name"].get<std::string>() + " " +
                    std::to_string(l["rowCount"].get<int64_t>()));
  EXPECT_EQ(names, (std::vector<std::string>{"Flight " + std::to_string(rows),
                                             "corrected " + std::to_string(rows)}));
  EXPECT_TRUE(invoke("'project_close'").starts_with("ok:"));
  js("location.reload(); return 'ok';");
  pump_until([] { return js("return String(!!document.querySelector('.card'))") == "true"; },
             std::chrono::seconds(30));
  fs::remove_all(dir);
}

// The page's probe of the window during a job: a 150-pixel pan of the map
// through its own interface (the progress dialog, modal, keeps the user's
// pointer off the map) until the first frame at the new place is drawn and
// until the tiles there are in (-1: not within 30 s), then a press of the
// layers panel's reload button until the list is answered; ms each.
constexpr std::string_view kJobProbe =
    "window.__qvProbe = async (dx) => { const m = window.__QV_MAP__; "
    "const frame = () => new Promise((r) => requestAnimationFrame(r)); "
    "const t0 = performance.now(); m.panBy([dx, 0], {duration: 0}); "
    "await new Promise((r) => m.once('render', r)); const drawn = performance.now() - t0; "
    "let settled = -1; while (performance.now() - t0 < 30000) { await frame(); "
    "if (m.loaded() && !m.isMoving()) { settled = performance.now() - t0; break; } } "
    "const b = [...document.querySelectorAll('.panel-header .icon-button')]"
    ".find((x) => x.textContent.includes('\u21bb')); const t1 = performance.now(); b.click(); "
    "await frame(); while (b.classList.contains('spinning')) await frame(); "
    "return JSON.stringify([drawn, settled, performance.now() - t1]); }; return 'ok';";

// Timings of the window while long jobs write, for the window timing script
// (bench/window_timing.sh); never part of the suite. On a project of
// QV_TIMING_ROWS readings (1,000,000): the pan and the layers-panel press
// of kJobProbe on the idle project (the floor of the same run), then again
// and again while a second file of as many readings is ingested and while
// a track segmentation runs (the longest of each), and the time from a
// click on the progress dialog's Cancel to the end of another track
// segmentation. Pictures at 1280 x 800 and 960 x 600 during each job.
TEST_F(ShellInProcess, DISABLED_WindowTimingDuringLongJobs) {
  const int rows =
      std::getenv("QV_TIMING_ROWS") ? std::atoi(std::getenv("QV_TIMING_ROWS")) : 1'000'000;
  const fs::path dir = fs::temp_directory_path() / ("qv-window-jobs-" + std::to_string(::getpid()));
  {
    std::ofstream csv = survey_csv(dir);
    write_lawnmower(csv, rows);
  }
  const std::string loadavg = read("/proc/loadavg");
  ASSERT_TRUE(project_with_flight(dir, std::chrono::seconds(900)));
  ASSERT_TRUE(
      invoke("'layer_create'", "{name: 'Second flight', kind: 'sensor'}").starts_with("ok:"));
  const std::string ingest_args = "path: '" + (dir / "flight.csv").string() +
                                  "', templateName: 'Pergam Falcon Plus (position CSV)', "
                                  "prewarm: false";
  ASSERT_TRUE(pump_until(
      [] {
        return js("const m = window.__QV_MAP__; return String(!!m && "
                  "!!m.getLayer('layer-1-sensor') "
                  "&& m.loaded() && !m.isMoving())") == "true";
      },
      std::chrono::seconds(300)));
  ASSERT_EQ(js(std::string(kJobProbe)), "ok");
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell_->main_window())));
  const auto [ox, oy] = view_origin(shell_->web_view());

  struct Probes {
    int n = 0;
    double drawn = 0, settled = 0, click = 0;  // the longest, ms; settled -1: not within 30 s
    bool unsettled = false;
  };
  int dx = 150;
  const auto probe = [&](Probes& p) {
    const std::string r =
        js("return await window.__qvProbe(" + std::to_string(dx) + ")", std::chrono::seconds(900));
    dx = -dx;
    const nlohmann::json v = nlohmann::json::parse(r, nullptr, false);
    if (!v.is_array()) {
      ADD_FAILURE() << "probe: " << r;
      return;
    }
    ++p.n;
    p.drawn = std::max(p.drawn, v[0].get<double>());
    if (v[1].get<double>() < 0) p.unsettled = true;
    p.settled = std::max(p.settled, v[1].get<double>());
    p.click = std::max(p.click, v[2].get<double>());
  };
  // Starts a command in the page without waiting for it.
  const auto start = [&](const std::string& cmd, const std::string& args) {
    return js("window.__qvJob = {done: false}; window.__QV__.invoke('" + cmd + "', " + args +
              ").then((v) => { window.__qvJob = {done: true, r: 'ok'}; }, (e) => { "
              "window.__qvJob = {done: true, r: 'err:' + JSON.stringify(e)}; }); return 'ok';");
  };
  const auto job_done = [&] { return js("return String(window.__qvJob.done)") == "true"; };
  const auto job_result = [&] { return js("return window.__qvJob.r"); };
  // Pictures of the window at its size and at the smallest it may be.
  const auto pictures = [&](const std::string& name) {
    save_screen(ox, oy, 1280, 800, "long-jobs-" + name + "-1280x800.png");
    GtkWindow* w = shell_->main_window();
    int ww = 0, wh = 0;
    gtk_window_get_size(w, &ww, &wh);
    gtk_window_resize(w, ww - 320, wh - 200);
    pump_until([] { return false; }, std::chrono::seconds(3));
    save_screen(ox, oy, 960, 600, "long-jobs-" + name + "-960x600.png");
    gtk_window_resize(w, ww, wh);
    pump_until([] { return false; }, std::chrono::seconds(2));
  };
  // Pictures 2 s into the job, then probes once a second until it ends.
  const auto during = [&](Probes& p, const std::string& name) {
    pump_until([] { return false; }, std::chrono::seconds(2));
    pictures(name);
    while (!job_done()) {
      probe(p);
      pump_until([] { return false; }, std::chrono::seconds(1));
    }
  };

  Probes idle, ingest, tracks;
  for (int i = 0; i < 3; ++i) probe(idle);
  const auto ingest_start = Clock::now();
  ASSERT_EQ(start("ingest_csv", "{layerId: 2, " + ingest_args + "}"), "ok");
  during(ingest, "ingest");
  const double ingest_s = std::chrono::duration<double>(Clock::now() - ingest_start).count();
  EXPECT_EQ(job_result(), "ok");
  const auto tracks_start = Clock::now();
  ASSERT_EQ(start("algo_track_segmentation",
                  "{sourceLayerId: 1, outputLayerName: 'tracks', overrides: {}}"),
            "ok");
  during(tracks, "tracks");
  const double tracks_s = std::chrono::duration<double>(Clock::now() - tracks_start).count();
  EXPECT_EQ(job_result(), "ok");

  // Cancel of another track segmentation, clicked as the user clicks it,
  // once the job has run for a third of the first one's time.
  ASSERT_EQ(start("algo_track_segmentation",
                  "{sourceLayerId: 1, outputLayerName: 'tracks 2', overrides: {}}"),
            "ok");
  pump_until([] { return false; },
             std::chrono::seconds(std::max(2, static_cast<int>(tracks_s / 3))));
  std::istringstream at(
      js("const b = [...document.querySelectorAll('.modal.progress button')].find((x) => "
         "x.textContent === 'Cancel'); if (!b) return ''; const r = b.getBoundingClientRect(); "
         "return [r.x + r.width / 2, r.y + r.height / 2].map(Math.round).join(' ');"));
  int cx = -1, cy = -1;
  at >> cx >> cy;
  double cancel_s = -1;
  std::string cancelled = "no Cancel button";
  if (cx >= 0) {
    x_pointer_to(ox + cx, oy + cy);
    const auto click = Clock::now();
    x_button(1, true);
    x_button(1, false);
    if (pump_until(job_done, std::chrono::seconds(900)))
      cancel_s = std::chrono::duration<double>(Clock::now() - click).count();
    cancelled = job_result();
    pump_until([] { return false; }, std::chrono::seconds(1));
    save_screen(ox, oy, 1280, 800, "long-jobs-cancelled-1280x800.png");
  }

  const auto line = [](const Probes& p) {
    return fmt::format(
        "pan drawn {:.2f} s, tiles in {}; layers-panel reload {:.2f} s ({} probes)", p.drawn / 1000,
        p.unsettled ? std::string("not within 30 s") : fmt::format("{:.2f} s", p.settled / 1000),
        p.click / 1000, p.n);
  };
  std::cout << fmt::format(
      "window timing during long jobs, {} points, load average {}"
      "  idle (the floor): {}\n"
      "  during an ingest of {} readings ({:.1f} s), the longest: {}\n"
      "  during a track segmentation ({:.1f} s), the longest: {}\n"
      "  Cancel of a track segmentation: the job ended {} after the click ({})\n",
      rows, loadavg, line(idle), rows, ingest_s, line(ingest), tracks_s, line(tracks),
      cancel_s < 0 ? std::string("never") : fmt::format("{:.2f} s", cancel_s), cancelled);
  EXPECT_TRUE(invoke("'project_close'").starts_with("ok:"));
  js("location.reload(); return 'ok';");
  fs::remove_all(dir);
}

// The keyboard stays in a dialog, with keys the user presses (through the X
// server): Shift+Tab on its first field goes round to its last control and
// Tab from there back to the first.
TEST_F(ShellInProcess, TabAndShiftTabGoRoundADialog) {
  const fs::path dir = fs::temp_directory_path() / ("qv-gui-tab-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  invoke("'tos_accept'");
  invoke("'onboarding_mark_seen'");
  ASSERT_TRUE(
      invoke("'project_new'", "{path: '" + (dir / "site").string() + "'}").starts_with("ok:"));
  js("location.reload(); return 'ok';");
  ASSERT_TRUE(pump_until(
      [] {
        return js("const b = document.querySelector('[aria-label=workflow-new-sensor]'); "
                  "if (b) b.click(); return String(!!document.querySelector('.modal input'))") ==
               "true";
      },
      std::chrono::seconds(60)));
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell_->main_window())));
  gtk_window_present(shell_->main_window());
  gtk_widget_grab_focus(GTK_WIDGET(shell_->web_view()));
  const auto focused = [] {
    return js(
        "const a = document.activeElement; return a.tagName + ':' + (a.textContent || "
        "a.getAttribute('placeholder') || '')");
  };
  const auto press = [](bool shift) {
    if (shift) x_key(XK_Shift_L, true);
    x_key(XK_Tab, true);
    x_key(XK_Tab, false);
    if (shift) x_key(XK_Shift_L, false);
  };
  const auto after = [&](bool shift, const std::string& want) {
    press(shift);
    std::string got;
    const bool ok = pump_until([&] { return (got = focused()) == want; }, std::chrono::seconds(5));
    EXPECT_TRUE(ok) << (shift ? "Shift+Tab" : "Tab") << ": " << got << ", not " << want;
  };
  ASSERT_EQ(focused(), "INPUT:e.g. flight-1");
  after(true, "BUTTON:OK");
  after(false, "INPUT:e.g. flight-1");
  after(false, "BUTTON:Cancel");
  after(true, "INPUT:e.g. flight-1");
  js("document.querySelector('.modal button').click(); return 'ok';");
  invoke("'project_close'");
  js("location.reload(); return 'ok';");
  pump_until([] { return js("return String(!!document.querySelector('.card'))") == "true"; },
             std::chrono::seconds(30));
  fs::remove_all(dir);
}

// Last of the suite: it ends the shell's event loop.
TEST_F(ShellInProcess, ExitFromThePageEndsTheLoopWithTheExitEventAndItsCode) {
  g_idle_add(
      [](gpointer) -> gboolean {
        webkit_web_view_evaluate_javascript(
            shell_->web_view(), "window.__QV__.invoke('plugin:process|exit', {code: 3})", -1,
            nullptr, nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_EQ(exit_events_, 0);
  shell_->run();  // returns once the loop has ended and the exit event is handled
  EXPECT_EQ(exit_events_, 1);
  EXPECT_EQ(shell_->exit_code(), 3);
  EXPECT_FALSE(shell_->restart_requested());
}

}  // namespace
}  // namespace qv::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
