// What the window's tests and the window timing harness share: an
// in-process shell whose page answers through WebKit itself, a main loop
// pumped until a condition holds, pictures of the screen and of the web
// view, input through the X server and the survey logs they ingest.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/shell.h"
#include "tiles/tile_key.h"

namespace qv::app::gui {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A whole file's bytes; empty when it cannot be read.
std::string read(const fs::path& p);

// Runs the main loop until `done` or the deadline; false on time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit);

// Runs `body` as an async function in the page and hands `answered` its
// string result (ok) or the error's message, whenever it comes: a long
// job's answer may come after the asker stopped waiting and left its frame,
// so the callback owns what it writes to.
void ask_page(WebKitWebView* view, const std::string& body,
              std::function<void(bool ok, std::string text)> answered);

// Where pictures are kept: the build's test artefacts.
fs::path artefacts_dir();

// Keeps a picture of a screen area with the build's test artefacts.
void save_screen(int x, int y, int w, int h, const std::string& name);

// The screen position of the web view's top-left corner.
std::pair<int, int> view_origin(WebKitWebView* view);

// The web view's visible content as WebKit composites it, or none.
using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
Surface view_snapshot(WebKitWebView* view);

// A fresh folder `dir` with "flight.csv" begun in the position CSV layout
// of the Pergam Falcon Plus; the caller writes the rows.
std::ofstream survey_csv(const fs::path& dir);

// Writes `rows` readings of a lawnmower survey at 20 Hz into the CSV:
// lines of 2,000 readings about 0.75 m apart (1.5 km), 5.5 m apart, flown
// east and west in turn.
void write_lawnmower(std::ofstream& csv, int rows);

// Closes the project as the user does, from the Project menu (page script).
inline constexpr std::string_view kCloseFromMenu =
    "[...document.querySelectorAll('.wf-button')].find((b) => "
    "b.textContent.startsWith('Project')).click(); await new Promise((r) => setTimeout(r, 100)); "
    "[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Close "
    "Project').click();";

// Input through the X server (XTest), as the user's mouse and keyboard
// give it: the events queue behind whatever keeps the page busy. `keysym`
// is an X key symbol (XK_Tab, ...).
void x_pointer_to(int x, int y);
void x_button(unsigned button, bool down);
void x_key(unsigned long keysym, bool down);

// One in-process shell for the channel and scheme cases, with a tile source
// that has a tile for layer 7 only.
class ShellInProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite();

  // Runs `body` as an async function in the page; returns its string result.
  static std::string js(const std::string& body,
                        std::chrono::seconds limit = std::chrono::seconds(30));

  // The page's answer to one command: "ok:<json>" or "err:<json>".
  static std::string invoke(const std::string& cmd, const std::string& args = "{}",
                            std::chrono::seconds limit = std::chrono::seconds(30));

  // A new project in `dir`/site whose sensor layer "Flight" (id 1) holds
  // `dir`/flight.csv (the Falcon Plus position layout), ingested through
  // the page's channel within `limit`; then the page is loaded again, so
  // that it opens on the workspace with its map. False on a failure, which
  // it reports.
  static bool project_with_flight(const fs::path& dir, std::chrono::seconds limit);

  static std::string tile_name(const tiles::TileKey& k);

  static inline shell::Shell* shell_ = nullptr;
  static inline int exit_events_ = 0;
  // The timing cases write each tile's build time.
  static inline std::atomic<bool> log_tiles_{false};
  // The hash of each tile the backend served, by tile name.
  static inline std::mutex served_mutex_;
  static inline std::map<std::string, uint32_t> served_;
};

}  // namespace qv::app::gui
