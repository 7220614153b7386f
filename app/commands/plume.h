// Plume shapes drawn on the map: adding, changing and deleting them,
// clearing the flow-rate results of edited shapes, the editor's listing and
// the GeoJSON of shapes and flux-plane chords. Every command runs on the
// command thread and holds the project guard from its kind check to its
// reply, so it never interleaves with a phase of a flow-rate run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/state.h"
#include "core/model.h"

namespace qv::app::commands {

// One vertex on the wire: [longitude, latitude] in degrees.
struct Vertex {
  double lon = 0;
  double lat = 0;
  // Exactly an array of two numbers.
  static Result<Vertex, std::string> decode(const nlohmann::json& v);
};

// A position a shape or leak point may take: Internal "non-finite
// coordinate ({lon}, {lat})" or "coordinate off the globe ({lon}, {lat}):
// longitude must lie within -180 to 180 and latitude within -90 to 90"
// (the numbers in their shortest form, 1e+308).
AppStatus check_vertex(const Vertex& v);

// One shape as the editor and the layers panel list it.
struct PlumeFeatureDto {
  uint32_t idx = 0;
  std::optional<std::string> name;
  // The first ring of the first polygon as stored (closing vertex included).
  std::vector<Vertex> vertices;
  std::optional<double> flow_rate_kg_per_hour;
  std::optional<double> flow_rate_mean_kg_per_hour;
  std::optional<double> flow_rate_min_kg_per_hour;
  std::optional<double> flow_rate_max_kg_per_hour;
  std::optional<double> flow_rate_spread_pct;
  void append_json(std::string& out) const;
};

// A shape ready to store: at least three vertices, all on the globe
// (check_vertex, the first offending vertex); the box of
// the vertices as received; the ring closed once when its last vertex
// differs from its first; no statistics. Internal "plume polygon needs at
// least 3 vertices (got {n})".
AppResult<PlumeFeature> validate_plume_vertices(std::optional<std::string> name,
                                                const std::vector<Vertex>& vertices);

// Each checks the layer is a Plumes layer ("{command}: layer {id} is
// {Kind}, expected plumes") before anything else.
AppResult<uint32_t> plume_add(AppState& state, LayerId id, std::optional<std::string> name,
                              const std::vector<Vertex>& vertices);
// Name (null clears it), outline and box; statistics and chords stay.
AppStatus plume_update(AppState& state, LayerId id, uint32_t idx, std::optional<std::string> name,
                       const std::vector<Vertex>& vertices);
AppStatus plume_delete(AppState& state, LayerId id, uint32_t idx);
// Clears statistics and chords of each idx in order; stops at the first
// failure, the idxs before it staying cleared.
AppStatus plume_reset_derived(AppState& state, LayerId id, const std::vector<uint32_t>& idxs);
AppResult<std::vector<PlumeFeatureDto>> layer_plumes_indexed(AppState& state, LayerId id);
AppResult<std::string> layer_plumes_geojson(AppState& state, LayerId id);
AppResult<std::string> layer_flux_planes_geojson(AppState& state, LayerId id);

// plume_add … layer_flux_planes_geojson.
void register_plume_commands(Dispatcher& d);

}  // namespace qv::app::commands
