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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/host/scheme.h"
#include "app/services/base64.h"
#include "app/services/screenshot.h"
#include "app/shell/gobject.h"
#include "app/shell/shell.h"
#include "app/shell/tests/gui/gui_harness.h"

#include <X11/keysym.h>

extern char** environ;

namespace qv::app::gui {
namespace {

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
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
}  // namespace qv::app::gui
