// Tile requests of the "qv" scheme: URI parsing, the answers and their
// headers, and the once-per-process log lines.
#include "app/host/scheme.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "app/spine/logging.h"
#include "core/repo.h"

namespace qv::app {

namespace {

// Decimal digits with an optional leading "+" only: no sign for the
// unsigned fields beyond that, no spaces, overflow refused.
template <class T>
bool parse_unsigned(std::string_view s, T& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Refuses "", a lone "+" and "+-5" before from_chars sees them.
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses trailing text such as "12a", where from_chars alone would succeed with
  // 12; ec reports a value too large for T.
  return ec == std::errc() && p == s.data() + s.size();
}

// Decimal digits with one optional leading "+" or "-".
bool parse_signed(std::string_view s, int64_t& out) {
  // digits serves only the check below; s keeps its "-" for from_chars. Without the check, "+-5"
  // would lose its "+" and be read as -5.
  const std::string_view digits = s.starts_with('+') || s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  if (s.starts_with('+')) s.remove_prefix(1);  // from_chars takes "-" but not "+"
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<TileKey> parse_tile_uri(std::string_view uri) {
  constexpr std::string_view kShort = "qv://tile/";
  constexpr std::string_view kLong = "qv://localhost/tile/";
  if (uri.size() < kShort.size()) return std::nullopt;
  if (uri.starts_with(kShort)) {
    uri.remove_prefix(kShort.size());
  } else if (uri.starts_with(kLong)) {
    uri.remove_prefix(kLong.size());
  } else {
    return std::nullopt;
  }
  // The page's cache key rides in the query; it names no tile.
  if (const size_t q = uri.find('?'); q != std::string_view::npos) uri = uri.substr(0, q);
  // Works only after the query is gone: "5.mvt?v=2" has become "5.mvt" and now leaves "5" for y.
  if (uri.size() > 3 && uri.ends_with(".mvt")) uri.remove_suffix(4);
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so a doubled or trailing "/" adds a part: "7/a/3/4/5/" splits into six
  // and is refused by the count below.
  for (size_t pos = 0;;) {
    const size_t slash = uri.find('/', pos);
    parts.push_back(uri.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (parts.size() != 5) return std::nullopt;
  TileKey key;
  int64_t layer = 0;
  if (!parse_signed(parts[0], layer)) return std::nullopt;
  key.layer_id = LayerId(layer);
  const std::optional<TileAttr> attr = parse_sensor_column(parts[1]);
  if (!attr) return std::nullopt;
  key.attr = *attr;
  if (!parse_unsigned(parts[2], key.z) || !parse_unsigned(parts[3], key.x) ||
      !parse_unsigned(parts[4], key.y)) {
    return std::nullopt;
  }
  return key;
}

void log_tile_failure(std::atomic<uint64_t>& failure_count, std::string_view uri, int status,
                      std::string_view detail) {
  constexpr uint64_t kLogged = 20;
  // fetch_add returns the count before this failure, so failures on several threads get distinct
  // numbers. Numbers 0 to 19 are logged, and just one caller sees 19 and writes the closing line.
  const uint64_t before = failure_count.fetch_add(1);
  if (before < kLogged) {
    log_error("tiles", "tile request failed: status={} uri={} detail={}", status, uri, detail);
  }
  if (before == kLogged - 1) {
    log_error("tiles", "further tile-request errors suppressed after {}", kLogged);
  }
}

bool map_debug_mode() {
  const char* v = std::getenv("QV_MAP_DEBUG");
  // Tested in this order so that a null or empty value is settled before the comparison. Only the
  // exact text "0" switches the mode off; "false" leaves it on.
  return v && *v && std::string_view(v) != "0";
}

uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  // The cast keeps bytes from 80 up from being sign-extended into the upper bits where char is
  // signed. The product wraps modulo 2^32, as FNV-1a expects; empty input returns the starting
  // value.
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

void handle_tile_request(AppHandle& app, const std::string& uri, const TileRequestLog& log,
                         const TileFetch& fetch, SchemeResponder responder) {
  // Every path below ends in one call of this. Length and hash are taken before the response is
  // moved to the responder.
  const auto answer = [&](SchemeResponse response) {
    if (log.answers_logged) {
      log_info("tiles", "qv answer: uri={} status={} bytes={} fnv1a={:08x}", uri, response.status,
               response.body.size(), fnv1a32(response.body));
    }
    responder.respond(std::move(response));
  };
  const std::optional<TileKey> key = parse_tile_uri(uri);
  // exchange sets the flag and returns its old value in one step, so of several simultaneous
  // requests one logs. It runs before the key is checked, so a malformed first request is logged
  // as well.
  if (!log.first_request_logged->exchange(true)) {
    log_info("tiles", "first tile request: uri={} parsed={}", uri, key.has_value());
  }
  const std::pair<std::string, std::string> any_origin{"Access-Control-Allow-Origin", "*"};
  if (!key) {
    log_tile_failure(*log.failure_count, uri, 404, "unrecognized tile URI");
    answer({404, {any_origin}, fmt::format("not a tile URI: {}", uri)});
    return;
  }
  auto tile = fetch(app, *key);
  if (!tile) {
    log_tile_failure(*log.failure_count, uri, 500, tile.error());
    answer({500, {any_origin}, fmt::format("tile error: {}", tile.error())});
    return;
  }
  // Must stay ahead of the answer, which moves the tile's bytes away.
  if (!log.first_success_logged->exchange(true)) {
    log_info("tiles", "first tile served ok: uri={} bytes={}", uri, tile->size());
  }
  answer({200,
          {{"Content-Type", "application/vnd.mapbox-vector-tile"},
           any_origin,
           {"Cache-Control", "no-store, no-cache, must-revalidate"},
           {"Pragma", "no-cache"}},
          std::move(*tile)});
}

void handle_qv_scheme_request(AppHandle& app, std::string uri, SchemeResponder responder,
                              const TileRequestLog& log, TileFetch fetch) {
  // The job owns everything it needs; the shared log cells are copied handles.
  auto job = [&app, uri = std::move(uri), log, fetch = std::move(fetch),
              responder = std::make_shared<SchemeResponder>(std::move(responder))]() mutable {
    // The job holds app by reference, so the handle must outlive the queued work. The responder
    // sits behind a shared pointer, which keeps the closure copyable even if the responder can
    // only be moved; it is moved out here, so the job is meant to run once.
    handle_tile_request(app, uri, log, fetch, std::move(*responder));
  };
  app.spawn_blocking(std::move(job));
}

Result<std::string, std::string> fetch_tile_without_project(AppHandle&, const TileKey&) {
  // handle_tile_request turns this text into a 500 answer with the body "tile error: no project is
  // currently open".
  return Err(std::string("no project is currently open"));
}

}  // namespace qv::app
