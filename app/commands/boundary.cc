// Boundary shape editing and listing.
#include "app/commands/boundary.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/commands/layers.h"
#include "app/spine/json.h"
#include "core/numfmt.h"
#include "formats/wkb.h"
#include "storage/store.h"
#include "tiles/geojson.h"

namespace qv::app::commands {

namespace {

// Adds, replaces, deletes and lists the shapes of a boundary layer. Each command takes the project
// guard, gets the store through boundary_store, which refuses layers of another kind, and then
// works on the boundary repo. The store pointer belongs to the guarded project, so it is used only
// while the guard lives. Incoming rings pass validate_boundary_rings, which yields the WKB
// geometry and its bounding box together. Editors see just the first polygon of a feature, so an
// update has to put the remaining ones back.
AppResult<storage::SqliteStore*> boundary_store(const ProjectGuard& guard, LayerId id,
                                                std::string_view command) {
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  QV_TRY(require_layer_kind(project->store(), id, LayerKind::Boundaries, command));
  return &project->store();
}

Ring to_ring(const std::vector<Vertex>& vs) {
  Ring r;
  r.reserve(vs.size());
  // x is longitude and y is latitude throughout; layer_boundaries_indexed converts back in the
  // same order, and widen relies on it.
  for (const Vertex& v : vs) r.push_back({v.lon, v.lat});
  return r;
}

// Widens the feature's box by a ring's points.
void widen(BoundaryFeature& f, const Ring& ring) {
  // The box must already hold a real point, because min and max keep the starting value: a box
  // left at 0 would stretch to the origin.
  for (const XY& p : ring) {
    f.min_lat = std::min(f.min_lat, p.y);
    f.max_lat = std::max(f.max_lat, p.y);
    f.min_lon = std::min(f.min_lon, p.x);
    f.max_lon = std::max(f.max_lon, p.x);
  }
}

}  // namespace

void BoundaryFeatureDto::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("idx", idx).field("name", name);
  // The nested arrays are built by hand as ring, point, coordinate: one ring of two points becomes
  // [[[lon,lat],[lon,lat]]]. No rings give [].
  std::string rs = "[";
  for (size_t r = 0; r < rings.size(); ++r) {
    if (r) rs.push_back(',');
    rs.push_back('[');
    for (size_t i = 0; i < rings[r].size(); ++i) {
      if (i) rs.push_back(',');
      rs.push_back('[');
      // The app:: qualifier is required: inside this member function the plain name would find the
      // member append_json, not the free function.
      app::append_json(rs, rings[r][i].lon);
      rs.push_back(',');
      app::append_json(rs, rings[r][i].lat);
      rs.push_back(']');
    }
    rs.push_back(']');
  }
  rs.push_back(']');
  // rs is already JSON text and goes in as it stands, so its brackets and commas must balance.
  o.field("rings", JsonRaw{rs});
  o.close();
}

AppResult<BoundaryFeature> validate_boundary_rings(std::optional<std::string> name,
                                                   const WireRings& rings) {
  // Must come first: front() on an empty vector is undefined.
  if (rings.empty()) {
    return Err(AppError::internal("boundary feature must have at least one ring"));
  }
  const std::vector<Vertex>& outer = rings.front();
  // Four points are a triangle with its first corner repeated at the end. Passing this test also
  // guarantees the front() that seeds the box below.
  if (outer.size() < 4) {
    return Err(
        AppError::internal(fmt::format("outer ring needs ≥4 points (got {})", outer.size())));
  }
  // Inner rings too: their points are stored and drawn like the outer's.
  for (const auto& ring : rings) {
    for (const Vertex& v : ring) QV_TRY(check_vertex(v));
  }
  BoundaryFeature f;
  f.name = std::move(name);
  // Seeds the box with a real point so that widen can grow it. Outer longitudes 10, 12, 12, 10
  // start as 10..10 and end as 10..12.
  f.min_lat = f.max_lat = outer.front().lat;
  f.min_lon = f.max_lon = outer.front().lon;
  PolygonRings polygon;
  polygon.reserve(rings.size());
  for (const auto& r : rings) polygon.push_back(to_ring(r));
  // The box follows the outer ring alone; inner rings go into the geometry but not into the box.
  widen(f, polygon.front());
  f.geom_wkb = formats::polygon_rings_to_wkb(polygon);
  return f;
}

AppResult<uint32_t> boundary_add(AppState& state, LayerId id, std::optional<std::string> name,
                                 const WireRings& rings) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, boundary_store(guard, id, "boundary_add"));
  // Validated before ensure_drawn_source_file, so refused rings leave no source-file row behind.
  QV_ASSIGN_OR_RETURN(BoundaryFeature f, validate_boundary_rings(std::move(name), rings));
  QV_ASSIGN_OR_RETURN(const uint32_t file_idx, store->ensure_drawn_source_file(id));
  QV_ASSIGN_OR_RETURN(const uint32_t idx, store->boundary_repo().insert_one(id, file_idx, f));
  return idx;
}

AppStatus boundary_update(AppState& state, LayerId id, uint32_t idx,
                          std::optional<std::string> name, const WireRings& rings) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, boundary_store(guard, id, "boundary_update"));
  // f now describes a feature of one polygon, with a box to match. Both are corrected below when
  // the stored feature has more.
  QV_ASSIGN_OR_RETURN(BoundaryFeature f, validate_boundary_rings(std::move(name), rings));
  // The stored rows are fetched to find the old name and geometry; the new shape alone cannot tell
  // what has to be kept.
  QV_ASSIGN_OR_RETURN(auto stored, store->boundary_repo().fetch_all_indexed(id));
  const auto it = std::find_if(stored.begin(), stored.end(),
                               [idx](const auto& row) { return row.first == idx; });
  if (it != stored.end()) {
    // An imported feature loses neither its name nor the polygons the
    // editor never showed.
    if (!f.name) f.name = it->second.name;
    // If the stored geometry does not decode, or holds at most one polygon, f keeps the single
    // polygon built by the validation.
    auto polygons = formats::wkb_to_polygons(it->second.geom_wkb);
    if (polygons && polygons->size() > 1) {
      // The edited rings take the place of polygon 0, the same one layer_boundaries_indexed hands
      // out. The two must agree on that position, or an edit would overwrite a polygon the user
      // never saw.
      PolygonRings edited;
      for (const auto& r : rings) edited.push_back(to_ring(r));
      (*polygons)[0] = std::move(edited);
      // Starts at 1 because the box already covers the edited polygon. If that spans longitudes
      // 10..12 and a kept one 20..21, the box becomes 10..21. A polygon without rings has no
      // front() and is skipped.
      for (size_t i = 1; i < polygons->size(); ++i) {
        if (!(*polygons)[i].empty()) widen(f, (*polygons)[i].front());
      }
      // Replaces the one-polygon WKB from the validation; without this the kept polygons would be
      // lost on saving.
      f.geom_wkb = formats::polygons_to_multipolygon_wkb(*polygons);
    }
  }
  // A missing row fails here with the store's not-found text.
  QV_TRY(store->boundary_repo().update_geom(id, idx, f));
  return {};
}

AppStatus boundary_delete(AppState& state, LayerId id, uint32_t idx) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, boundary_store(guard, id, "boundary_delete"));
  // An error from the repo is passed on to the caller as it is.
  QV_TRY(store->boundary_repo().delete_one(id, idx));
  return {};
}

AppResult<std::vector<BoundaryFeatureDto>> layer_boundaries_indexed(AppState& state, LayerId id) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store,
                      boundary_store(guard, id, "layer_boundaries_indexed"));
  QV_ASSIGN_OR_RETURN(auto shapes, store->boundary_repo().fetch_all_indexed(id));
  std::vector<BoundaryFeatureDto> out;
  out.reserve(shapes.size());
  // Bound by reference to the local list, so the name can be moved out instead of copied.
  for (auto& [idx, f] : shapes) {
    auto polygons = formats::wkb_to_polygons(f.geom_wkb);
    // One feature that does not decode fails the whole listing; no partial list is returned.
    if (!polygons) {
      return Err(
          AppError::internal(fmt::format("WKB decode failed: {}", polygons.error().message())));
    }
    BoundaryFeatureDto dto;
    dto.idx = idx;
    dto.name = std::move(f.name);
    // Takes the rings of the first polygon, outer ring first. A feature without polygons is still
    // listed, with empty rings, so its idx stays reachable for an update or a delete.
    if (!polygons->empty()) {
      for (const Ring& ring : polygons->front()) {
        std::vector<Vertex> wire;
        wire.reserve(ring.size());
        for (const XY& p : ring) wire.push_back({p.x, p.y});
        dto.rings.push_back(std::move(wire));
      }
    }
    out.push_back(std::move(dto));
  }
  return out;
}

AppResult<std::string> layer_boundaries_geojson(AppState& state, LayerId id) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store,
                      boundary_store(guard, id, "layer_boundaries_geojson"));
  QV_ASSIGN_OR_RETURN(auto shapes, store->boundary_repo().fetch_all_indexed(id));
  auto text = tiles::boundaries_geojson(shapes);
  if (!text) {
    return Err(
        AppError::internal(fmt::format("boundaries GeoJSON failed: {}", text.error().message())));
  }
  // Moves the string out of the local result into the returned one, which avoids copying a
  // possibly large text.
  return std::move(*text);
}

// ---------------------------------------------------------------------------

void register_boundary_commands(Dispatcher& d) {
  // In each handler a missing state or a bad argument returns its error before the command runs,
  // so nothing is locked or written by then.
  d.add_sync("boundary_add", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::optional<std::string>>("name"));
    QV_ASSIGN_OR_RETURN(auto rings, c.arg<WireRings>("rings"));
    return reply(boundary_add(*state, LayerId(id), std::move(name), rings));
  });
  d.add_sync("boundary_update", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(uint32_t idx, c.arg<uint32_t>("idx"));
    // An empty name means keep the stored one: boundary_update fills it in from the existing row.
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::optional<std::string>>("name"));
    QV_ASSIGN_OR_RETURN(auto rings, c.arg<WireRings>("rings"));
    return reply(boundary_update(*state, LayerId(id), idx, std::move(name), rings));
  });
  d.add_sync("boundary_delete", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(uint32_t idx, c.arg<uint32_t>("idx"));
    return reply(boundary_delete(*state, LayerId(id), idx));
  });
  d.add_sync("layer_boundaries_indexed", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(layer_boundaries_indexed(*state, LayerId(id)));
  });
  d.add_sync("layer_boundaries_geojson", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(layer_boundaries_geojson(*state, LayerId(id)));
  });
}

}  // namespace qv::app::commands
