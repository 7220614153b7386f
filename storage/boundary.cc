// BoundaryRepo on SqliteStore: boundary shapes (boundary_feature with
// boundary_rtree). The twin of the plume repository without statistics or
// chords; both run the shared shape operations of plume.cc.
#include "storage/store.h"

namespace qv::storage {

namespace {

Bbox box_of(const BoundaryFeature& f) {
  return Bbox{f.min_lat, f.max_lat, f.min_lon, f.max_lon};
}

BoundaryFeature to_boundary(detail::ShapeRow&& r) {
  BoundaryFeature f;
  f.name = std::move(r.name);
  f.geom_wkb = std::move(r.geom_wkb);
  f.min_lat = r.box.min_lat;
  f.max_lat = r.box.max_lat;
  f.min_lon = r.box.min_lon;
  f.max_lon = r.box.max_lon;
  return f;
}

}  // namespace

CoreStatus SqliteStore::boundary_delete_one(LayerId l, uint32_t idx) {
  return shape_delete_one(DataTable::BoundaryFeature, l, idx);
}

CoreResult<uint32_t> SqliteStore::boundary_insert_one(LayerId l, uint32_t file_idx,
                                                      const BoundaryFeature& f) {
  return shape_insert_one(DataTable::BoundaryFeature, l, file_idx,
                          detail::ShapeInput{f.name, f.geom_wkb, box_of(f)});
}

CoreStatus SqliteStore::boundary_update_geom(LayerId l, uint32_t idx, const BoundaryFeature& f) {
  return shape_update_geom(DataTable::BoundaryFeature, l, idx,
                           detail::ShapeInput{f.name, f.geom_wkb, box_of(f)});
}

CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>>
SqliteStore::boundary_fetch_all_indexed(LayerId l) {
  QV_ASSIGN_OR_RETURN(std::vector<detail::ShapeRow> rows,
                      shape_fetch_all(DataTable::BoundaryFeature, l));
  std::vector<std::pair<uint32_t, BoundaryFeature>> out;
  out.reserve(rows.size());
  for (detail::ShapeRow& r : rows) {
    const uint32_t idx = r.idx;
    out.emplace_back(idx, to_boundary(std::move(r)));
  }
  return out;
}

CoreResult<uint64_t> SqliteStore::boundary_count(LayerId l) {
  return locked_row_count(DataTable::BoundaryFeature, l);
}

CoreResult<std::optional<Bbox>> SqliteStore::boundary_bbox_of(LayerId l) {
  return locked_bbox(IndexTable::Boundary, l);
}

CoreResult<std::vector<BoundaryFeature>> SqliteStore::boundary_fetch_all(LayerId l) {
  QV_ASSIGN_OR_RETURN(std::vector<detail::ShapeRow> rows,
                      shape_fetch_all(DataTable::BoundaryFeature, l));
  std::vector<BoundaryFeature> out;
  out.reserve(rows.size());
  for (detail::ShapeRow& r : rows) out.push_back(to_boundary(std::move(r)));
  return out;
}

}  // namespace qv::storage
