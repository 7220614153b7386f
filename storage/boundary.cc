// BoundaryRepo on SqliteStore: boundary shapes (boundary_feature with
// boundary_rtree).
//
// The count and the bounding box are the shared queries of the store; the
// shape edits and fetches are still to be written and answer InvalidInput
// "not implemented: ..." until then.
#include <fmt/format.h>

#include "storage/store.h"

namespace qv::storage {

namespace {
CoreError not_implemented(std::string_view op) {
  return CoreError::invalid_input(fmt::format("not implemented: boundary {}", op));
}
}  // namespace

CoreStatus SqliteStore::boundary_delete_one(LayerId, uint32_t) {
  return Err(not_implemented("delete_one"));
}

CoreResult<uint32_t> SqliteStore::boundary_insert_one(LayerId, uint32_t, const BoundaryFeature&) {
  return Err(not_implemented("insert_one"));
}

CoreStatus SqliteStore::boundary_update_geom(LayerId, uint32_t, const BoundaryFeature&) {
  return Err(not_implemented("update_geom"));
}

CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>>
SqliteStore::boundary_fetch_all_indexed(LayerId) {
  return Err(not_implemented("fetch_all_indexed"));
}

CoreResult<uint64_t> SqliteStore::boundary_count(LayerId l) {
  return locked_row_count(DataTable::BoundaryFeature, l);
}

CoreResult<std::optional<Bbox>> SqliteStore::boundary_bbox_of(LayerId l) {
  return locked_bbox(IndexTable::Boundary, l);
}

CoreResult<std::vector<BoundaryFeature>> SqliteStore::boundary_fetch_all(LayerId) {
  return Err(not_implemented("fetch_all"));
}

}  // namespace qv::storage
