// PlumeRepo on SqliteStore: plume shapes (plume with plume_rtree) and their
// flux-plane chords (plume_plane).
//
// The count and the bounding box are the shared queries of the store; the
// shape edits, chords, statistics and fetches are still to be written and
// answer InvalidInput "not implemented: ..." until then.
#include <fmt/format.h>

#include "storage/store.h"

namespace qv::storage {

namespace {
CoreError not_implemented(std::string_view op) {
  return CoreError::invalid_input(fmt::format("not implemented: plume {}", op));
}
}  // namespace

CoreStatus SqliteStore::plume_delete_one(LayerId, uint32_t) {
  return Err(not_implemented("delete_one"));
}

CoreResult<uint32_t> SqliteStore::plume_insert_one(LayerId, uint32_t, const PlumeFeature&) {
  return Err(not_implemented("insert_one"));
}

CoreStatus SqliteStore::plume_update_geom(LayerId, uint32_t, const PlumeFeature&) {
  return Err(not_implemented("update_geom"));
}

CoreResult<std::vector<PlumePlaneRecord>> SqliteStore::plume_fetch_planes(LayerId) {
  return Err(not_implemented("fetch_planes"));
}

CoreStatus SqliteStore::plume_replace_planes(LayerId, uint32_t,
                                             const std::vector<PlumePlaneRecord>&) {
  return Err(not_implemented("replace_planes"));
}

CoreStatus SqliteStore::plume_set_flow_stats(LayerId, uint32_t,
                                             const std::optional<PlumeFlowStats>&) {
  return Err(not_implemented("set_flow_stats"));
}

CoreResult<std::vector<std::pair<uint32_t, PlumeFeature>>> SqliteStore::plume_fetch_all_indexed(
    LayerId) {
  return Err(not_implemented("fetch_all_indexed"));
}

CoreResult<uint64_t> SqliteStore::plume_count(LayerId l) {
  return locked_row_count(DataTable::Plume, l);
}

CoreResult<std::optional<Bbox>> SqliteStore::plume_bbox_of(LayerId l) {
  return locked_bbox(IndexTable::Plume, l);
}

CoreResult<std::vector<PlumeFeature>> SqliteStore::plume_fetch_all(LayerId) {
  return Err(not_implemented("fetch_all"));
}

}  // namespace qv::storage
