// The picture of the application's own window for support requests: the
// window-capture facility that the shell provides, the choice of the window
// among those it lists, and the PNG (8-bit RGBA) the picture travels in.
//
// Only windows of this process are ever captured: the shell's facility lists
// the program's own top-level windows alone, and a listed window matches
// only when its owning process is this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::app {

// One listed window; each attribute read on its own and may be missing.
struct WindowInfo {
  uint32_t id = 0;
  std::optional<uint32_t> pid;
  std::optional<std::string> owner_name;
  std::optional<std::string> title;
  std::optional<bool> minimized;
};

// Straight (not premultiplied) RGBA, 8 bits per channel, rows top to bottom
// without padding: pixels.size() == width * height * 4.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The platform's window capture. Callable from any thread except the main
// thread (the shell's form does its work there and waits for it).
class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  // The current title of the window that sent the request; absent when it
  // cannot be read.
  virtual std::optional<std::string> requesting_window_title() = 0;
  virtual Result<std::vector<WindowInfo>, std::string> list_windows() = 0;
  // The window's image at its own pixel size.
  virtual Result<RgbaImage, std::string> capture(uint32_t window_id) = 0;
};

// PNG bytes of the image: colour type 6 (RGBA), 8 bits, no interlace,
// adaptive row filtering, fast compression. The error is the encoder's.
Result<std::string, std::string> encode_png_rgba(const RgbaImage& image);

// The window's candidate line "[pid={} min={} app={} title={}]" with the
// owner name and title in quoted form (formats::debug_quote).
std::string window_candidate_line(const WindowInfo& w);

// Lists the windows, picks the first one that is not minimized and belongs
// to process own_pid, captures it and returns its PNG in base64; absent on
// any failure, each logged on target qv_app::commands::support_report.
// Blocking; runs on the blocking pool.
std::optional<std::string> capture_screenshot_png(WindowCapture& facility,
                                                  std::string_view expected_title,
                                                  uint32_t own_pid);

}  // namespace qv::app
