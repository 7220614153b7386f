// Boundary shapes (site outlines imported from KML or drawn on the map):
// adding, changing and deleting them, the editor's listing and the GeoJSON
// for the map. Every command runs on the command thread and holds the
// project guard from its kind check to its reply. Boundary layers are drawn
// from GeoJSON, so nothing here touches the tile cache or the point store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/mod.h"
#include "app/commands/plume.h"
#include "app/spine/error.h"
#include "app/spine/state.h"
#include "core/model.h"

namespace qv::app::commands {

// Rings on the wire: the first the outer ring, the others holes.
using WireRings = std::vector<std::vector<Vertex>>;

// One entry of the editor's listing: the rings of the feature's first
// polygon (an empty list when it holds none).
struct BoundaryFeatureDto {
  uint32_t idx = 0;
  std::optional<std::string> name;
  WireRings rings;
  void append_json(std::string& out) const;
};

// A boundary ready to store: all rings as one WKB Polygon, the box of the
// outer ring alone (holes do not widen it), the name unchanged. Internal
// "boundary feature must have at least one ring", "outer ring needs ≥4
// points (got {n})" or "non-finite coordinate ({lon}, {lat})" (outer ring
// only). Rings are neither closed nor reordered.
AppResult<BoundaryFeature> validate_boundary_rings(std::optional<std::string> name,
                                                   const WireRings& rings);

// Each checks the layer is a Boundaries layer ("{command}: layer {id} is
// {Kind}, expected boundaries") before anything else.
AppResult<uint32_t> boundary_add(AppState& state, LayerId id, std::optional<std::string> name,
                                 const WireRings& rings);
// Replaces the feature's first polygon by the rings: the editor lists and
// edits only that one, so a multi-polygon feature keeps its other polygons
// (and stays a multi-polygon, its box covering every outer ring). The
// stored name stays unless a name is given.
AppStatus boundary_update(AppState& state, LayerId id, uint32_t idx,
                          std::optional<std::string> name, const WireRings& rings);
AppStatus boundary_delete(AppState& state, LayerId id, uint32_t idx);
AppResult<std::vector<BoundaryFeatureDto>> layer_boundaries_indexed(AppState& state, LayerId id);
AppResult<std::string> layer_boundaries_geojson(AppState& state, LayerId id);

// boundary_add … layer_boundaries_geojson.
void register_boundary_commands(Dispatcher& d);

}  // namespace qv::app::commands
