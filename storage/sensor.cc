// SensorRepo on SqliteStore: the point rows of sensor and leak layers
// (sensor_point with its spatial index sensor_rtree).
//
// The count and the bounding box are the shared queries of the store; the
// single-point edits and the box, tile and quantile reads are still to be
// written and answer InvalidInput "not implemented: ..." until then.
#include <fmt/format.h>

#include "storage/store.h"

namespace qv::storage {

namespace {
CoreError not_implemented(std::string_view op) {
  return CoreError::invalid_input(fmt::format("not implemented: sensor {}", op));
}
}  // namespace

CoreStatus SqliteStore::sensor_delete_one(LayerId, uint32_t) {
  return Err(not_implemented("delete_one"));
}

CoreResult<uint32_t> SqliteStore::sensor_insert_one(LayerId, uint32_t, const SensorPoint&) {
  return Err(not_implemented("insert_one"));
}

CoreResult<std::vector<SensorPoint>> SqliteStore::sensor_fetch_in_bbox(LayerId, const Bbox&) {
  return Err(not_implemented("fetch_in_bbox"));
}

CoreResult<std::vector<std::optional<double>>> SqliteStore::sensor_value_quantiles(
    LayerId, SensorColumn, const std::vector<double>&) {
  return Err(not_implemented("value_quantiles"));
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> SqliteStore::sensor_fetch_all_indexed(
    LayerId) {
  return Err(not_implemented("fetch_all_indexed"));
}

CoreResult<std::vector<TileCell>> SqliteStore::sensor_fetch_tile_aggregated(LayerId, SensorColumn,
                                                                            const Bbox&, double) {
  return Err(not_implemented("fetch_tile_aggregated"));
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>>
SqliteStore::sensor_fetch_in_bbox_with_file(LayerId, const Bbox&) {
  return Err(not_implemented("fetch_in_bbox_with_file"));
}

CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>>
SqliteStore::sensor_fetch_all_ordered_by_file(LayerId) {
  return Err(not_implemented("fetch_all_ordered_by_file"));
}

CoreResult<uint64_t> SqliteStore::sensor_count(LayerId l) {
  return locked_row_count(DataTable::SensorPoint, l);
}

CoreResult<std::optional<Bbox>> SqliteStore::sensor_bbox_of(LayerId l) {
  return locked_bbox(IndexTable::Sensor, l);
}

}  // namespace qv::storage
