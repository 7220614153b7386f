// The "qv" scheme's tile requests ("qv://tile/..." and
// "qv://localhost/tile/..."): each is handed at once to the blocking pool,
// where the tile request handler answers through the request's responder.
// The shared tile-request log makes the first request, the first success
// and the first 20 failures of the process show up in the log, once each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/spine/handle.h"
#include "app/spine/state.h"
#include "core/model.h"
#include "core/result.h"

namespace qv::app {

// Three process-wide cells, each shared on its own; changed only by atomic
// swap and add, never reset.
struct TileRequestLog {
  std::shared_ptr<std::atomic<bool>> first_request_logged =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> first_success_logged =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> failure_count = std::make_shared<std::atomic<uint64_t>>(0);
  // Map-debug mode: every answer is logged with its URI, status, length and
  // FNV-1a hash, so the page's own record of what each URL received can be
  // laid beside it.
  bool answers_logged = false;
};

// The window's map-debug mode: the environment variable QV_MAP_DEBUG set
// to anything but "" or "0".
bool map_debug_mode();

// 32-bit FNV-1a of `bytes`: what the map-debug lines of the backend and of
// the page name an answer's body by.
uint32_t fnv1a32(std::string_view bytes);

// "qv://localhost/tile/" or "qv://tile/" + layer/attribute/z/x/y with an
// optional ".mvt"; absent for anything else.
std::optional<TileKey> parse_tile_uri(std::string_view uri);

// Counts one failed request; the first 20 are logged at Error on "tiles",
// the 20th also with "further tile-request errors suppressed after 20".
void log_tile_failure(std::atomic<uint64_t>& failure_count, std::string_view uri, int status,
                      std::string_view detail);

// Builds the tile of `key`, or the failure text carried in "tile error: {}".
using TileFetch = std::function<Result<std::string, std::string>(AppHandle&, const TileKey&)>;

// Answers one tile request through `responder`, exactly once: 200 with the
// tile, 404 "not a tile URI: {}", or 500 "tile error: {}".
void handle_tile_request(AppHandle& app, const std::string& uri, const TileRequestLog& log,
                         const TileFetch& fetch, SchemeResponder responder);

// The scheme's request handler: copies what the job needs and submits it to
// the blocking pool; does no tile work itself.
void handle_qv_scheme_request(AppHandle& app, std::string uri, SchemeResponder responder,
                              const TileRequestLog& log, TileFetch fetch);

// The tile source of this build: no project can be open yet, so every
// well-formed request fails as it does without an open project.
Result<std::string, std::string> fetch_tile_without_project(AppHandle& app, const TileKey& key);

}  // namespace qv::app
