// The map in the real window timed: WebKitGTK on Xvfb with the in-process
// shell of the window's tests, read from the screen and driven with real
// input. Run by bench/window_timing.sh; each case prints one block of
// figures with the machine's load and keeps its pictures with the build's
// test artefacts. Never part of the test suite.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shell/gobject.h"
#include "app/shell/tests/gui/gui_harness.h"

namespace qv::app::gui {
namespace {

class WindowTiming : public ShellInProcess {};

// Keeps the web view's visible content with the build's test artefacts.
void save_view(WebKitWebView* view, const std::string& name) {
  const Surface shot = view_snapshot(view);
  if (!shot) return;
  const fs::path dir = artefacts_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  cairo_surface_write_to_png(shot.get(), (dir / name).c_str());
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

// Timings of the map at a million points in the real window
// (QV_TIMING_ROWS readings), driven through commands, with page reloads.
TEST_F(WindowTiming, AtAMillionPoints) {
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
// cycle.
TEST_F(WindowTiming, OfADenseSurvey) {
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

// Timings of the window while long jobs write. On a project of
// QV_TIMING_ROWS readings (1,000,000): the pan and the layers-panel press
// of kJobProbe on the idle project (the floor of the same run), then again
// and again while a second file of as many readings is ingested and while
// a track segmentation runs (the longest of each), and the time from a
// click on the progress dialog's Cancel to the end of another track
// segmentation. Pictures at 1280 x 800 and 960 x 600 during each job.
TEST_F(WindowTiming, DuringLongJobs) {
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

}  // namespace
}  // namespace qv::app::gui
