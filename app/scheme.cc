// Tile requests of the "qv" scheme: URI parsing, the answers and their
// headers, and the once-per-process log lines.
#include "app/scheme.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "app/logging.h"
#include "core/repo.h"

namespace qv::app {

namespace {

template <class T>
bool parse_unsigned(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_signed(std::string_view s, int64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);  // "+7" reads as 7, as the decimal rules allow
  if (s.empty() || s.starts_with('+')) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<TileKey> parse_tile_uri(std::string_view uri) {
  constexpr std::string_view kPrefixes[] = {"qv://localhost/tile/", "qv://tile/"};
  bool matched = false;
  for (std::string_view p : kPrefixes) {
    if (uri.starts_with(p)) {
      uri.remove_prefix(p.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  std::vector<std::string_view> parts;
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
  std::string_view y = parts[4];
  if (y.ends_with(".mvt")) y.remove_suffix(4);
  if (!parse_unsigned(parts[2], key.z) || !parse_unsigned(parts[3], key.x) ||
      !parse_unsigned(y, key.y)) {
    return std::nullopt;
  }
  return key;
}

void log_tile_failure(std::atomic<uint64_t>& failure_count, std::string_view uri, int status,
                      std::string_view detail) {
  constexpr uint64_t kLogged = 20;
  const uint64_t before = failure_count.fetch_add(1);
  if (before < kLogged) {
    log_error("tiles", "tile request failed: status={} uri={} detail={}", status, uri, detail);
  }
  if (before == kLogged - 1) {
    log_error("tiles", "further tile-request errors suppressed after {}", kLogged);
  }
}

void handle_tile_request(AppHandle& app, const std::string& uri, const TileRequestLog& log,
                         const TileFetch& fetch, SchemeResponder responder) {
  const std::optional<TileKey> key = parse_tile_uri(uri);
  if (!log.first_request_logged->exchange(true)) {
    log_info("tiles", "first tile request: uri={} parsed={}", uri, key.has_value());
  }
  const std::pair<std::string, std::string> any_origin{"Access-Control-Allow-Origin", "*"};
  if (!key) {
    log_tile_failure(*log.failure_count, uri, 404, "unrecognized tile URI");
    responder.respond({404, {any_origin}, fmt::format("not a tile URI: {}", uri)});
    return;
  }
  auto tile = fetch(app, *key);
  if (!tile) {
    log_tile_failure(*log.failure_count, uri, 500, tile.error());
    responder.respond({500, {any_origin}, fmt::format("tile error: {}", tile.error())});
    return;
  }
  if (!log.first_success_logged->exchange(true)) {
    log_info("tiles", "first tile served ok: uri={} bytes={}", uri, tile->size());
  }
  responder.respond({200,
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
    handle_tile_request(app, uri, log, fetch, std::move(*responder));
  };
  app.spawn_blocking(std::move(job));
}

Result<std::string, std::string> fetch_tile_without_project(AppHandle&, const TileKey&) {
  return Err(std::string("no project is currently open"));
}

}  // namespace qv::app
