// Plume shape editing and listing.
#include "app/commands/plume.h"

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

// The open project's store with the layer checked to be a Plumes layer.
AppResult<storage::SqliteStore*> plume_store(const ProjectGuard& guard, LayerId id,
                                             std::string_view command) {
  // The returned pointer leads into the project held by the guard, so the caller must keep its
  // guard alive for as long as it uses the store. The commands below do this by holding the guard
  // as a local until they return.
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  QV_TRY(require_layer_kind(project->store(), id, LayerKind::Plumes, command));
  return &project->store();
}

}  // namespace

// The array and size tests come first, so that v[0] and v[1] are read only on an array of two.
// Integers count as numbers, so [10, 50] is accepted and widened to doubles. The range is not
// looked at here: [200, 95] decodes and is refused later by check_vertex.
Result<Vertex, std::string> Vertex::decode(const nlohmann::json& v) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) {
    return Err(invalid_type(v, "a vertex [longitude, latitude]"));
  }
  return Vertex{v[0].get<double>(), v[1].get<double>()};
}

// The finiteness test must come before the range test: every comparison with NaN is false, so a
// NaN would pass as being on the globe. The limits themselves are allowed, so (180, -90) passes
// and (180.5, 0) does not.
AppStatus check_vertex(const Vertex& v) {
  if (!std::isfinite(v.lon) || !std::isfinite(v.lat)) {
    return Err(AppError::internal(
        fmt::format("non-finite coordinate ({}, {})", display_float(v.lon), display_float(v.lat))));
  }
  // Stored, such a position would stretch the layer's box and every map
  // view fitted to it. The shortest form keeps 1e308 short in the text.
  if (std::fabs(v.lon) > 180 || std::fabs(v.lat) > 90) {
    return Err(AppError::internal(
        fmt::format("coordinate off the globe ({}, {}): longitude must lie within -180 to 180 "
                    "and latitude within -90 to 90",
                    v.lon, v.lat)));
  }
  return {};
}

// The vertex list is assembled as text in a separate buffer and handed over as raw JSON, giving
// nested pairs of the form [[lon,lat],[lon,lat]]. A shape without vertices gives an empty array.
void PlumeFeatureDto::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("idx", idx).field("name", name);
  std::string vs = "[";
  for (size_t i = 0; i < vertices.size(); ++i) {
    if (i) vs.push_back(',');
    vs.push_back('[');
    // The app:: qualifier is needed: inside this method a plain append_json would find the member
    // of the same name, which hides the namespace's functions for numbers.
    app::append_json(vs, vertices[i].lon);
    vs.push_back(',');
    app::append_json(vs, vertices[i].lat);
    vs.push_back(']');
  }
  vs.push_back(']');
  o.field("vertices", JsonRaw{vs})
      .field("flowRateKgPerHour", flow_rate_kg_per_hour)
      .field("flowRateMeanKgPerHour", flow_rate_mean_kg_per_hour)
      .field("flowRateMinKgPerHour", flow_rate_min_kg_per_hour)
      .field("flowRateMaxKgPerHour", flow_rate_max_kg_per_hour)
      .field("flowRateSpreadPct", flow_rate_spread_pct);
  o.close();
}

// Turns received vertices into the form that plume_add and plume_update store. It touches no
// state, so a refusal has no side effects, and the first failing check decides the error.
AppResult<PlumeFeature> validate_plume_vertices(std::optional<std::string> name,
                                                const std::vector<Vertex>& vertices) {
  if (vertices.size() < 3) {
    return Err(AppError::internal(
        fmt::format("plume polygon needs at least 3 vertices (got {})", vertices.size())));
  }
  // All vertices are checked before the box is computed, so the min and max below never meet a
  // NaN, whose comparisons would make the result depend on the order of the vertices.
  for (const Vertex& v : vertices) QV_TRY(check_vertex(v));
  PlumeFeature f;
  f.name = std::move(name);
  // The box starts at the first vertex, not at zero. Longitudes 10, 12 and 11 give 10 to 12;
  // starting from zero would give 0 to 12. The size check above guarantees that front() exists.
  f.min_lat = f.max_lat = vertices.front().lat;
  f.min_lon = f.max_lon = vertices.front().lon;
  Ring ring;
  // One place more than received, for the closing vertex that may be added.
  ring.reserve(vertices.size() + 1);
  for (const Vertex& v : vertices) {
    f.min_lat = std::min(f.min_lat, v.lat);
    f.max_lat = std::max(f.max_lat, v.lat);
    f.min_lon = std::min(f.min_lon, v.lon);
    f.max_lon = std::max(f.max_lon, v.lon);
    ring.push_back({v.lon, v.lat});
  }
  // The comparison is of the stored coordinates, without a tolerance. (0,0), (4,0), (4,3) becomes
  // four points ending in (0,0), while a list that already ends in (0,0) is left as it is. The
  // added point repeats an existing one, so the box stays right.
  if (!(ring.back() == ring.front())) ring.push_back(ring.front());
  f.geom_wkb = formats::polygon_rings_to_wkb(PolygonRings{std::move(ring)});
  return f;
}

// The index returned is the one that plume_update, plume_delete and plume_reset_derived take to
// address this shape.
AppResult<uint32_t> plume_add(AppState& state, LayerId id, std::optional<std::string> name,
                              const std::vector<Vertex>& vertices) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, plume_store(guard, id, "plume_add"));
  // Validation comes before the first call that may write, so a refused outline does not cause a
  // source file entry to be created for the layer.
  QV_ASSIGN_OR_RETURN(PlumeFeature f, validate_plume_vertices(std::move(name), vertices));
  QV_ASSIGN_OR_RETURN(const uint32_t file_idx, store->ensure_drawn_source_file(id));
  QV_ASSIGN_OR_RETURN(const uint32_t idx, store->plume_repo().insert_one(id, file_idx, f));
  return idx;
}

// The outline is replaced as a whole, so the caller sends every vertex and not just those that
// moved. The same validation as in plume_add keeps edited shapes under the same rules as new ones.
AppStatus plume_update(AppState& state, LayerId id, uint32_t idx, std::optional<std::string> name,
                       const std::vector<Vertex>& vertices) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, plume_store(guard, id, "plume_update"));
  QV_ASSIGN_OR_RETURN(PlumeFeature f, validate_plume_vertices(std::move(name), vertices));
  QV_TRY(store->plume_repo().update_geom(id, idx, f));
  return {};
}

AppStatus plume_delete(AppState& state, LayerId id, uint32_t idx) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, plume_store(guard, id, "plume_delete"));
  QV_TRY(store->plume_repo().delete_one(id, idx));
  return {};
}

// Statistics and chords are cleared by two separate calls, and both are needed: clearing just one
// would leave a map and a listing that contradict each other. An empty list succeeds once the
// layer check has passed.
AppStatus plume_reset_derived(AppState& state, LayerId id, const std::vector<uint32_t>& idxs) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, plume_store(guard, id, "plume_reset_derived"));
  for (const uint32_t idx : idxs) {
    QV_TRY(store->plume_repo().set_flow_stats(id, idx, std::nullopt));
    QV_TRY(store->plume_repo().replace_planes(id, idx, {}));
  }
  return {};
}

// One shape whose geometry cannot be decoded fails the whole listing. The flow-rate run is more
// lenient: decode_plume_polygons keeps such a shape and lets it carry its own error.
AppResult<std::vector<PlumeFeatureDto>> layer_plumes_indexed(AppState& state, LayerId id) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, plume_store(guard, id, "layer_plumes_indexed"));
  QV_ASSIGN_OR_RETURN(auto shapes, store->plume_repo().fetch_all_indexed(id));
  std::vector<PlumeFeatureDto> out;
  out.reserve(shapes.size());
  for (auto& [idx, f] : shapes) {
    auto polygons = formats::wkb_to_polygons(f.geom_wkb);
    if (!polygons) {
      return Err(
          AppError::internal(fmt::format("WKB decode failed: {}", polygons.error().message())));
    }
    PlumeFeatureDto dto;
    dto.idx = idx;
    dto.name = std::move(f.name);
    // Both tests protect a front() call, first on the polygons and then on the rings of the first
    // polygon. A shape with neither is still listed, with no vertices, so it can be selected and
    // deleted by its idx.
    if (!polygons->empty() && !polygons->front().empty()) {
      // Here x is the longitude and y the latitude, the order in which validate_plume_vertices
      // wrote them.
      for (const XY& p : polygons->front().front()) dto.vertices.push_back({p.x, p.y});
    }
    dto.flow_rate_kg_per_hour = f.flow_rate_kg_per_hour;
    dto.flow_rate_mean_kg_per_hour = f.flow_rate_mean_kg_per_hour;
    dto.flow_rate_min_kg_per_hour = f.flow_rate_min_kg_per_hour;
    dto.flow_rate_max_kg_per_hour = f.flow_rate_max_kg_per_hour;
    dto.flow_rate_spread_pct = f.flow_rate_spread_pct;
    out.push_back(std::move(dto));
  }
  return out;
}

AppResult<std::string> layer_plumes_geojson(AppState& state, LayerId id) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store, plume_store(guard, id, "layer_plumes_geojson"));
  QV_ASSIGN_OR_RETURN(auto shapes, store->plume_repo().fetch_all_indexed(id));
  auto text = tiles::plumes_geojson(shapes);
  if (!text) {
    return Err(
        AppError::internal(fmt::format("plumes GeoJSON failed: {}", text.error().message())));
  }
  // The explicit move is needed because the string lives inside the result object; returning *text
  // alone would copy it.
  return std::move(*text);
}

// Reads the chords that a flow-rate run stored, not the outlines, so shapes that were never
// computed or were reset add nothing here.
AppResult<std::string> layer_flux_planes_geojson(AppState& state, LayerId id) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(storage::SqliteStore * store,
                      plume_store(guard, id, "layer_flux_planes_geojson"));
  QV_ASSIGN_OR_RETURN(auto chords, store->plume_repo().fetch_planes(id));
  auto text = tiles::flux_planes_geojson(chords);
  if (!text) {
    return Err(
        AppError::internal(fmt::format("flux planes GeoJSON failed: {}", text.error().message())));
  }
  return std::move(*text);
}

// ---------------------------------------------------------------------------

void register_plume_commands(Dispatcher& d) {
  // Each handler fetches its arguments one by one, and the first that fails ends the call before
  // the command function takes the state lock. The strings are the wire names and must match what
  // the caller sends, which is why they differ in style from the C++ names.
  d.add_sync("plume_add", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::optional<std::string>>("name"));
    QV_ASSIGN_OR_RETURN(auto vertices, c.arg<std::vector<Vertex>>("vertices"));
    return reply(plume_add(*state, LayerId(id), std::move(name), vertices));
  });
  d.add_sync("plume_update", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    // The idx is read as an unsigned 32-bit number, the type the repository uses, whereas layer
    // ids travel as signed 64-bit numbers and are wrapped in LayerId afterwards.
    QV_ASSIGN_OR_RETURN(uint32_t idx, c.arg<uint32_t>("idx"));
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::optional<std::string>>("name"));
    QV_ASSIGN_OR_RETURN(auto vertices, c.arg<std::vector<Vertex>>("vertices"));
    return reply(plume_update(*state, LayerId(id), idx, std::move(name), vertices));
  });
  d.add_sync("plume_delete", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(uint32_t idx, c.arg<uint32_t>("idx"));
    return reply(plume_delete(*state, LayerId(id), idx));
  });
  d.add_sync("plume_reset_derived", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    // The order of the list is kept, since plume_reset_derived works through it from the front and
    // stops at a failure.
    QV_ASSIGN_OR_RETURN(auto idxs, c.arg<std::vector<uint32_t>>("idxs"));
    return reply(plume_reset_derived(*state, LayerId(id), idxs));
  });
  d.add_sync("layer_plumes_indexed", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(layer_plumes_indexed(*state, LayerId(id)));
  });
  d.add_sync("layer_plumes_geojson", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(layer_plumes_geojson(*state, LayerId(id)));
  });
  d.add_sync("layer_flux_planes_geojson", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(layer_flux_planes_geojson(*state, LayerId(id)));
  });
}

}  // namespace qv::app::commands
