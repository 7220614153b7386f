// The window-capture facility of the real shell under Xvfb: the picture of
// the program's own window, taken through GDK on the main thread, decodes
// to the window's size and shows what the page painted.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/base64.h"
#include "app/logging.h"
#include "app/screenshot.h"
#include "app/shell/shell.h"
#include "app/shell_config.h"

namespace qv::app {
namespace {

using Clock = std::chrono::steady_clock;

// Checks the condition first, then drains the default main context and sleeps 20 ms, so a
// condition that already holds succeeds without a turn of the loop. A condition that is constantly
// false makes this a plain wait that still serves GTK and WebKit.
bool pump(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Turns WebKit's asynchronous call into a blocking one by pumping the main loop until the callback
// has set the flag. Must run on the main thread, since the callback is delivered by that loop.
std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Call {
    bool done = false;
    std::string result;
  } call;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Call*>(data);
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        // A script that throws gives no value: the result stays empty, yet the flag below is still
        // set, so the wait ends at once.
        if (value) {
          gchar* s = jsc_value_to_string(value);
          c->result = s ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        c->done = true;
      },
      &call);
  pump([&] { return call.done; }, std::chrono::seconds(30));
  return call.result;
}

TEST(WindowCaptureGui, OwnWindowIsCapturedAtItsSizeWithThePagesPixels) {
  auto ctx = build_startup_context(embedded_assets(), default_window_icon_rgba());
  ASSERT_TRUE(ctx);
  AppPaths paths;
  paths.data_dir = std::filesystem::temp_directory_path() / "qv-gui-capture";
  auto* shell = new shell::Shell(std::move(*ctx), paths, shell::Hooks{});
  GError* error = nullptr;
  // GApplication must be registered before it can be activated. The application's own run loop is
  // never entered here; the pump calls drive it instead.
  ASSERT_TRUE(g_application_register(G_APPLICATION(shell->gtk_app()), nullptr, &error));
  g_application_activate(G_APPLICATION(shell->gtk_app()));
  ASSERT_NE(shell->web_view(), nullptr);
  ASSERT_TRUE(
      pump([&] { return run_js(shell->web_view(), "return String(!!document.body)") == "true"; },
           std::chrono::seconds(60)));
  // A known colour over the whole page.
  run_js(shell->web_view(),
         "const d = document.createElement('div'); d.style.cssText = 'position:fixed;inset:0;"
         "z-index:2147483647;background:rgb(12,34,56)'; document.body.appendChild(d); "
         "return 'ok';");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell->main_window()));
  ASSERT_NE(gdk, nullptr);
  gdk_window_raise(gdk);
  // A fixed two-second wait that lets the overlay be painted and the raised window reach the
  // screen before the capture.
  pump([] { return false; }, std::chrono::seconds(2));

  // The facility waits for the main thread, so it runs on another one.
  std::shared_ptr<WindowCapture> facility = shell->window_capture();
  ASSERT_TRUE(facility);
  std::atomic<bool> done{false};
  std::optional<std::string> b64;
  std::optional<std::string> title;
  std::thread worker([&] {
    title = facility->requesting_window_title();
    b64 = capture_screenshot_png(*facility, title.value_or(""), static_cast<uint32_t>(::getpid()));
    done = true;
  });
  // Pumping comes before the join: joining straight away would block the main thread that the
  // capture is waiting for, and neither would finish.
  ASSERT_TRUE(pump([&] { return done.load(); }, std::chrono::seconds(30)));
  worker.join();
  EXPECT_EQ(title, "Quorvane");
  ASSERT_TRUE(b64);

  auto png = base64::decode(*b64);
  ASSERT_TRUE(png);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()),
                                      png->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns the pixbuf, so it is released only after the last pixel has been read.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
  // GDK gives window sizes in logical units and the picture is in device pixels: at scale 2, a
  // width of 1280 must give 2560.
  const int scale = gdk_window_get_scale_factor(gdk);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), gdk_window_get_width(gdk) * scale);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), gdk_window_get_height(gdk) * scale);
  // Samples the middle of the width at three quarters of the height, (640, 600) in a 1280 x 800
  // picture, well below the window's top edge.
  const int x = gdk_pixbuf_get_width(pixbuf) / 2, y = gdk_pixbuf_get_height(pixbuf) * 3 / 4;
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * 4;
  EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{12, 34, 56, 255}));
  g_object_unref(loader);

  // A window the program hides is no longer offered.
  gtk_widget_hide(GTK_WIDGET(shell->main_window()));
  // Cleared before the second thread starts; left true from the first capture, it would end the
  // pump at once.
  done = false;
  std::thread again([&] {
    b64 = capture_screenshot_png(*facility, "", static_cast<uint32_t>(::getpid()));
    done = true;
  });
  ASSERT_TRUE(pump([&] { return done.load(); }, std::chrono::seconds(30)));
  again.join();
  // The string still held the first picture, so finding it empty shows that the second call
  // returned none.
  EXPECT_FALSE(b64);
  gtk_widget_destroy(GTK_WIDGET(shell->main_window()));
  pump([] { return false; }, std::chrono::seconds(1));
}

}  // namespace
}  // namespace qv::app
