// The window-capture facility of the GTK shell: the program's own top-level
// windows (never another application's), read and captured on the main
// thread, where every GTK call belongs. On X11 the window's pixels come from
// GDK; where GDK cannot read them back (Wayland), from the web view's own
// snapshot.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>

#include "app/services/screenshot.h"
#include "app/shell/gobject.h"
#include "app/shell/shell.h"

namespace qv::app::shell {

namespace {

using Image = Result<RgbaImage, std::string>;
constexpr auto kMainThreadWait = std::chrono::seconds(10);

RgbaImage from_pixbuf(GdkPixbuf* pixbuf) {
  RgbaImage img;
  img.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  img.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  img.pixels.resize(size_t(img.width) * img.height * 4);
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      const guchar* p = px + size_t(y) * stride + size_t(x) * channels;
      uint8_t* q = &img.pixels[(size_t(y) * img.width + x) * 4];
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = channels == 4 ? p[3] : 255;
    }
  }
  return img;
}

// Cairo's ARGB32 is premultiplied, native-endian.
RgbaImage from_surface(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  RgbaImage img;
  img.width = static_cast<uint32_t>(cairo_image_surface_get_width(surface));
  img.height = static_cast<uint32_t>(cairo_image_surface_get_height(surface));
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  img.pixels.resize(size_t(img.width) * img.height * 4);
  for (uint32_t y = 0; y < img.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint32_t v = row[x];
      const uint32_t a = v >> 24;
      const auto un = [a](uint32_t c) -> uint8_t {
        return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
      };
      uint8_t* q = &img.pixels[(size_t(y) * img.width + x) * 4];
      q[0] = un((v >> 16) & 0xff);
      q[1] = un((v >> 8) & 0xff);
      q[2] = un(v & 0xff);
      q[3] = static_cast<uint8_t>(a);
    }
  }
  return img;
}

class GtkWindowCapture final : public WindowCapture {
 public:
  explicit GtkWindowCapture(Shell& shell) : shell_(shell) {}

  std::optional<std::string> requesting_window_title() override {
    auto title = on_main<std::optional<std::string>>(
        [this](auto done) { done(shell_.window_title("main")); });
    return title.value_or(std::nullopt);
  }

  Result<std::vector<WindowInfo>, std::string> list_windows() override {
    auto listed = on_main<std::vector<WindowInfo>>([this](auto done) {
      std::vector<WindowInfo> out;
      uint32_t n = 0;
      for (GList* l = gtk_application_get_windows(shell_.gtk_app()); l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        ++n;
        if (!gtk_widget_get_mapped(GTK_WIDGET(w))) continue;  // not on screen
        WindowInfo info;
        info.id = n;
        info.pid = static_cast<uint32_t>(::getpid());
        info.owner_name = shell_.config().product_name;
        if (const char* t = gtk_window_get_title(w)) info.title = t;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
          info.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        }
        out.push_back(std::move(info));
      }
      done(std::move(out));
    });
    if (!listed) return Err(std::string("the window did not answer in time"));
    return std::move(*listed);
  }

  Result<RgbaImage, std::string> capture(uint32_t window_id) override {
    auto image = on_main<Image>([this, window_id](auto done) {
      GtkWindow* window = nullptr;
      uint32_t n = 0;
      for (GList* l = gtk_application_get_windows(shell_.gtk_app()); l; l = l->next) {
        if (++n == window_id) window = GTK_WINDOW(l->data);
      }
      GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
      if (!gdk) return done(Image(Err(std::string("no such window of this program"))));
      const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
      if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h)) {
        GObjectPtr<GdkPixbuf> owned(pixbuf);
        return done(Image(from_pixbuf(pixbuf)));
      }
      // GDK cannot read a Wayland surface back: the web view draws itself.
      WebKitWebView* view = window == shell_.main_window() ? shell_.web_view() : nullptr;
      if (!view) return done(Image(Err(std::string("the window's pixels cannot be read"))));
      using Done = decltype(done);
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* v, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Done> finish(static_cast<Done*>(data));
            GError* error = nullptr;
            cairo_surface_t* s =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, &error);
            if (!s) {
              GErrorPtr owned(error);
              (*finish)(Image(Err(std::string(owned ? owned->message : "snapshot failed"))));
              return;
            }
            RgbaImage img = from_surface(s);
            cairo_surface_destroy(s);
            (*finish)(Image(std::move(img)));
          },
          new Done(std::move(done)));
    });
    if (!image) return Err(std::string("the window did not answer in time"));
    return std::move(*image);
  }

 private:
  // Runs work on the main thread and waits (bounded) for the value it
  // hands to `done`; absent when the main loop does not answer in time
  // (for instance once it has ended).
  template <class T, class F>
  std::optional<T> on_main(F work) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    auto done = [promise](T value) { promise->set_value(std::move(value)); };
    shell_.run_on_main([work = std::move(work), done]() mutable { work(done); });
    if (future.wait_for(kMainThreadWait) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  Shell& shell_;
};

}  // namespace

std::shared_ptr<WindowCapture> Shell::window_capture() {
  return std::make_shared<GtkWindowCapture>(*this);
}

}  // namespace qv::app::shell
