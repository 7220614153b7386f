// Window choice, candidate lines and the PNG encoder (libpng) of support
// screenshots.
#include "app/services/screenshot.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/services/base64.h"
#include "app/spine/logging.h"
#include "formats/error.h"

namespace qv::app {

namespace {

// Finds this process's own window among the listed ones, captures it and returns the picture as
// base64 text of a PNG. capture_screenshot_png runs the steps in order; each failure is logged and
// ends in an absent result. For the encoding, one PngSink serves libpng as both error and output
// state: output is appended to its string, while an error leaves its text there and jumps back
// into write_png, which frees libpng's structures and returns false.
constexpr std::string_view kTarget = "qv_app::commands::support_report";
constexpr size_t kCandidatesLogged = 30;

struct PngSink {
  std::string* out;
  // A fixed buffer, so that recording an error needs no allocation and the text survives the jump
  // out of libpng.
  char error[256];
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "unknown error");
  // libpng requires that its error handler does not return.
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

// The output is a string, so there is nothing to flush. The function must still be given: with a
// null one libpng falls back to flushing the pointer as a stdio file.
void on_png_flush(png_structp) {}

// Plain C control flow only between setjmp and its longjmp: no object with
// a destructor lives in this frame.
bool write_png(const RgbaImage& image, PngSink* sink) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, &on_png_error, &on_png_warning);
  if (!png) {
    std::snprintf(sink->error, sizeof sink->error, "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->error, sizeof sink->error, "cannot create the PNG header");
    return false;
  }
  // The libpng calls below report errors by jumping back here, so this must come before them. png
  // and info are not changed between here and such a jump, so both still hold their values for the
  // clean-up.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, &on_png_write, &on_png_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive choice per row
  png_set_compression_level(png, 1);                           // fast
  png_write_info(png, info);
  // Widened before multiplying, so a very wide image does not overflow 32 bits. A width of 3 gives
  // 12 bytes a row, and row 2 starts at byte 24.
  const size_t stride = size_t(image.width) * 4;
  for (uint32_t row = 0; row < image.height; ++row) {
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + row * stride));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string, std::string> encode_png_rgba(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return Err(std::string("empty image"));
  // write_png computes its row pointers from width and height alone, so this check is what keeps
  // them inside the buffer. A 2x3 image needs exactly 24 bytes.
  if (image.pixels.size() != size_t(image.width) * image.height * 4) {
    return Err(fmt::format("{} bytes of pixels for a {}x{} image", image.pixels.size(), image.width,
                           image.height));
  }
  std::string out;
  PngSink sink{&out, {0}};
  if (!write_png(image, &sink)) return Err(std::string(sink.error));
  return out;
}

std::string window_candidate_line(const WindowInfo& w) {
  // Missing attributes print as pid 0, min=false and empty quoted texts, so a pid of 0 in the log
  // can mean unknown.
  return fmt::format("[pid={} min={} app={} title={}]", w.pid.value_or(0),
                     w.minimized.value_or(false) ? "true" : "false",
                     formats::debug_quote(w.owner_name.value_or("")),
                     formats::debug_quote(w.title.value_or("")));
}

std::optional<std::string> capture_screenshot_png(WindowCapture& facility,
                                                  std::string_view expected_title,
                                                  uint32_t own_pid) {
  auto windows = facility.list_windows();
  if (!windows) {
    log_warn(kTarget, "support report: enumerating windows failed: {}", windows.error());
    return std::nullopt;
  }
  // The expected title is logged for comparison; the choice below goes by process id.
  log_info(kTarget, "support report: screenshot capture — {} windows, our pid={}, title={}",
           windows->size(), own_pid, formats::debug_quote(expected_title));
  std::vector<std::string> candidates;
  const WindowInfo* match = nullptr;
  for (const WindowInfo& w : *windows) {
    candidates.push_back(window_candidate_line(w));
    // Only a window of this very process may be captured, whatever its
    // title or owner name say.
    if (!w.minimized.value_or(false) && w.pid && *w.pid == own_pid) {
      // A window whose minimized state is unknown is accepted, one whose pid is unknown is not.
      // The pointer stays valid because the list is not changed before the capture.
      match = &w;
      log_info(kTarget, "support report: matched app window pid={} title={}", *w.pid,
               formats::debug_quote(w.title.value_or("")));
      break;
    }
  }
  if (!match) {
    if (candidates.size() > kCandidatesLogged) candidates.resize(kCandidatesLogged);
    log_warn(kTarget, "support report: no matching app window found; candidates: {}",
             fmt::join(candidates, " "));
    return std::nullopt;
  }
  auto image = facility.capture(match->id);
  if (!image) {
    log_warn(kTarget, "support report: window capture failed: {}", image.error());
    return std::nullopt;
  }
  auto png = encode_png_rgba(*image);
  if (!png) {
    log_warn(kTarget, "support report: PNG encode failed: {}", png.error());
    return std::nullopt;
  }
  log_info(kTarget, "support report: screenshot captured ok ({} bytes PNG)", png->size());
  return base64::encode(*png);
}

}  // namespace qv::app
