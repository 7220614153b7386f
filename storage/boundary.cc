// BoundaryRepo on SqliteStore: boundary shapes (boundary_feature with
// boundary_rtree). The twin of the plume repository without statistics or
// chords; both run the shared shape operations of storage/shapes.h.
#include "storage/boundary.h"
#include "storage/shapes.h"
#include "storage/store.h"

namespace qv::storage {

CoreStatus SqliteBoundaryRepo::delete_one(LayerId l, uint32_t idx) {
  return shape_delete_one(store_, DataTable::BoundaryFeature, l, idx);
}

CoreResult<uint32_t> SqliteBoundaryRepo::insert_one(LayerId l, uint32_t file_idx,
                                                    const BoundaryFeature& f) {
  return shape_insert_one(store_, DataTable::BoundaryFeature, l, file_idx, shape_input(f));
}

CoreStatus SqliteBoundaryRepo::update_geom(LayerId l, uint32_t idx, const BoundaryFeature& f) {
  return shape_update_geom(store_, DataTable::BoundaryFeature, l, idx, shape_input(f));
}

CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>> SqliteBoundaryRepo::fetch_all_indexed(
    LayerId l) {
  return fetch_shapes_indexed<BoundaryFeature>(store_, DataTable::BoundaryFeature, l);
}

CoreResult<uint64_t> SqliteBoundaryRepo::count(LayerId l) {
  return store_.layer_row_count(l, LayerKind::Boundaries);
}

CoreResult<std::optional<Bbox>> SqliteBoundaryRepo::bbox_of(LayerId l) {
  return store_.layer_extent(l, LayerKind::Boundaries);
}

CoreResult<std::vector<BoundaryFeature>> SqliteBoundaryRepo::fetch_all(LayerId l) {
  return fetch_shapes<BoundaryFeature>(store_, DataTable::BoundaryFeature, l);
}

}  // namespace qv::storage
