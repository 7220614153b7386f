// Build tool: draws the application's own pictures with Cairo: the
// application icon (256 px PNG, and 32 px raw RGBA for the default window
// icon) and the three sensor illustrations of the onboarding screens (WebP).
//
//   qv_draw_art OUT_DIR ICON32.rgba
//
// writes OUT_DIR/app-icon.png and OUT_DIR/onboarding/*.webp.
#include <cairo.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kNavy{0.09, 0.16, 0.27};
constexpr Rgb kTeal{0.05, 0.55, 0.60};
constexpr Rgb kSky{0.86, 0.92, 0.96};
constexpr Rgb kOrange{0.96, 0.55, 0.16};
constexpr Rgb kGrey{0.36, 0.42, 0.48};
constexpr Rgb kLight{0.93, 0.95, 0.97};

void set(cairo_t* cr, Rgb c, double a = 1) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, a);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// The icon on a 256 x 256 canvas (scaled by the caller): a drone over a
// methane plume on a rounded tile.
void draw_icon(cairo_t* cr) {
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, 256);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0.10, 0.24, 0.38);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.04, 0.12, 0.20);
  rounded_rect(cr, 8, 8, 240, 240, 48);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);

  // Plume: three widening arcs rising from a point source.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < 3; ++i) {
    set(cr, kOrange, 0.9 - 0.25 * i);
    cairo_set_line_width(cr, 12);
    cairo_arc(cr, 128, 212, 30 + 26 * i, kPi * 1.15, kPi * 1.85);
    cairo_stroke(cr);
  }
  set(cr, kOrange);
  cairo_arc(cr, 128, 212, 10, 0, 2 * kPi);
  cairo_fill(cr);

  // Drone: body, four arms and rotors.
  set(cr, kLight);
  cairo_set_line_width(cr, 10);
  const double cx = 128, cy = 92;
  for (int i = 0; i < 4; ++i) {
    const double a = kPi / 4 + i * kPi / 2;
    cairo_move_to(cr, cx, cy);
    cairo_line_to(cr, cx + 58 * std::cos(a), cy + 34 * std::sin(a));
    cairo_stroke(cr);
    set(cr, kTeal);
    cairo_save(cr);
    cairo_translate(cr, cx + 58 * std::cos(a), cy + 34 * std::sin(a));
    cairo_scale(cr, 1, 0.35);
    cairo_arc(cr, 0, 0, 30, 0, 2 * kPi);
    cairo_restore(cr);
    cairo_fill(cr);
    set(cr, kLight);
  }
  rounded_rect(cr, cx - 26, cy - 16, 52, 32, 10);
  cairo_fill(cr);
  // The sensor's beam down to the plume.
  set(cr, kTeal, 0.8);
  cairo_set_line_width(cr, 4);
  cairo_move_to(cr, cx, cy + 16);
  cairo_line_to(cr, cx, 196);
  cairo_stroke(cr);
}

// A backdrop shared by the sensor pictures.
void backdrop(cairo_t* cr, double w, double h) {
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(bg, 0, kSky.r, kSky.g, kSky.b);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.97, 0.98, 0.99);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);
}

// A column (laser) sensor: a tall housing with a lens and a beam.
void draw_falcon_plus(cairo_t* cr, double w, double h) {
  backdrop(cr, w, h);
  set(cr, kNavy);
  rounded_rect(cr, w * 0.22, h * 0.10, w * 0.56, h * 0.42, 36);
  cairo_fill(cr);
  set(cr, kGrey);
  rounded_rect(cr, w * 0.30, h * 0.05, w * 0.40, h * 0.07, 14);
  cairo_fill(cr);
  set(cr, kLight);
  cairo_arc(cr, w * 0.5, h * 0.38, w * 0.14, 0, 2 * kPi);
  cairo_fill(cr);
  set(cr, kTeal);
  cairo_arc(cr, w * 0.5, h * 0.38, w * 0.09, 0, 2 * kPi);
  cairo_fill(cr);
  set(cr, kOrange, 0.85);
  cairo_move_to(cr, w * 0.47, h * 0.47);
  cairo_line_to(cr, w * 0.53, h * 0.47);
  cairo_line_to(cr, w * 0.62, h * 0.95);
  cairo_line_to(cr, w * 0.38, h * 0.95);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// A gimbal-mounted column sensor: a round pod hanging from a yoke.
void draw_falcon_g2(cairo_t* cr, double w, double h) {
  backdrop(cr, w, h);
  set(cr, kGrey);
  rounded_rect(cr, w * 0.35, h * 0.08, w * 0.30, h * 0.08, 18);
  cairo_fill(cr);
  cairo_set_line_width(cr, w * 0.035);
  cairo_move_to(cr, w * 0.30, h * 0.16);
  cairo_line_to(cr, w * 0.30, h * 0.50);
  cairo_move_to(cr, w * 0.70, h * 0.16);
  cairo_line_to(cr, w * 0.70, h * 0.50);
  cairo_move_to(cr, w * 0.30, h * 0.16);
  cairo_line_to(cr, w * 0.70, h * 0.16);
  cairo_stroke(cr);
  set(cr, kNavy);
  cairo_arc(cr, w * 0.5, h * 0.50, w * 0.19, 0, 2 * kPi);
  cairo_fill(cr);
  set(cr, kLight);
  cairo_arc(cr, w * 0.5, h * 0.56, w * 0.08, 0, 2 * kPi);
  cairo_fill(cr);
  set(cr, kTeal);
  cairo_arc(cr, w * 0.5, h * 0.56, w * 0.05, 0, 2 * kPi);
  cairo_fill(cr);
  set(cr, kOrange, 0.8);
  cairo_move_to(cr, w * 0.48, h * 0.62);
  cairo_line_to(cr, w * 0.52, h * 0.62);
  cairo_line_to(cr, w * 0.58, h * 0.96);
  cairo_line_to(cr, w * 0.42, h * 0.96);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// A point ("sniffer") sensor: a flat box with an intake tube reaching out.
void draw_sniffer(cairo_t* cr, double w, double h) {
  backdrop(cr, w, h);
  set(cr, kNavy);
  rounded_rect(cr, w * 0.12, h * 0.38, w * 0.46, h * 0.30, 28);
  cairo_fill(cr);
  set(cr, kTeal);
  rounded_rect(cr, w * 0.17, h * 0.46, w * 0.16, h * 0.06, 10);
  cairo_fill(cr);
  set(cr, kLight);
  for (int i = 0; i < 3; ++i) {
    cairo_arc(cr, w * (0.40 + 0.05 * i), h * 0.49, h * 0.018, 0, 2 * kPi);
    cairo_fill(cr);
  }
  set(cr, kGrey);
  cairo_set_line_width(cr, h * 0.035);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, w * 0.58, h * 0.50);
  cairo_curve_to(cr, w * 0.70, h * 0.50, w * 0.72, h * 0.30, w * 0.86, h * 0.30);
  cairo_stroke(cr);
  set(cr, kOrange, 0.7);
  for (int i = 0; i < 3; ++i) {
    cairo_arc(cr, w * (0.90 + 0.02 * i), h * (0.30 - 0.06 * i), h * (0.03 + 0.01 * i), 0, 2 * kPi);
    cairo_fill(cr);
  }
}

// Unpremultiplied RGBA rows of a Cairo ARGB32 surface.
std::vector<uint8_t> rgba_of(cairo_surface_t* s) {
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const uint32_t a = px >> 24;
      auto un = [a](uint32_t c) -> uint8_t {
        return a ? static_cast<uint8_t>((c * 255 + a / 2) / a) : uint8_t{0};
      };
      uint8_t* o =
          &out[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4];
      o[0] = un((px >> 16) & 255);
      o[1] = un((px >> 8) & 255);
      o[2] = un(px & 255);
      o[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

cairo_surface_t* paint(int w, int h, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  return s;
}

bool write_file(const std::filesystem::path& p, const uint8_t* data, size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  return static_cast<bool>(f);
}

bool write_webp(const std::filesystem::path& p, int w, int h,
                void (*draw)(cairo_t*, double, double)) {
  cairo_surface_t* s = paint(w, h, [&](cairo_t* cr) { draw(cr, w, h); });
  const std::vector<uint8_t> rgba = rgba_of(s);
  cairo_surface_destroy(s);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeRGBA(rgba.data(), w, h, w * 4, 82, &out);
  const bool ok = n > 0 && write_file(p, out, n);
  WebPFree(out);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR ICON32.rgba\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir / "onboarding");

  cairo_surface_t* icon = paint(256, 256, draw_icon);
  const bool png_ok =
      cairo_surface_write_to_png(icon, (dir / "app-icon.png").c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(icon);

  cairo_surface_t* small = paint(32, 32, [](cairo_t* cr) {
    cairo_scale(cr, 32.0 / 256, 32.0 / 256);
    draw_icon(cr);
  });
  const std::vector<uint8_t> px = rgba_of(small);
  cairo_surface_destroy(small);

  const bool ok = png_ok && write_file(argv[2], px.data(), px.size()) &&
                  write_webp(dir / "onboarding/Falcon_Plus.webp", 514, 833, draw_falcon_plus) &&
                  write_webp(dir / "onboarding/Falcon_G2.webp", 1005, 1000, draw_falcon_g2) &&
                  write_webp(dir / "onboarding/SensorX_Sniffer.webp", 1537, 1023, draw_sniffer);
  return ok ? 0 : 1;
}
