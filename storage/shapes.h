// The shape rows that the plume and boundary repositories share (tables
// Plume and BoundaryFeature, each with its own spatial index). Internal to
// storage/: each operation takes the store's lock itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "core/repo.h"
#include "storage/schema.h"
#include "storage/sqlite.h"

namespace qv::storage {

class SqliteStore;

// A shape as the two shape repositories write it.
struct ShapeInput {
  const std::optional<std::string>& name;
  std::span<const uint8_t> geom_wkb;
  Bbox box;
};
// A PlumeFeature or BoundaryFeature as written: its name, geometry and box.
template <class Feature>
ShapeInput shape_input(const Feature& f) {
  return ShapeInput{f.name, f.geom_wkb, Bbox{f.min_lat, f.max_lat, f.min_lon, f.max_lon}};
}

// A shape as read back.
struct ShapeRow {
  uint32_t idx = 0;
  std::optional<std::string> name;
  WkbBytes geom_wkb;
  Bbox box;  // as the spatial index holds it
  // The five flow-rate columns (plume shapes only), in column order.
  std::optional<double> flow[5];
};

// InvalidInput "plume feature ({}, {}) not found" or "boundary feature
// ({}, {}) not found".
CoreError shape_not_found(DataTable t, LayerId l, uint32_t idx);
// A stored row index or shape index: an integer of 0 to 2^32 - 1; Storage
// otherwise.
CoreResult<uint32_t> read_u32_index(const Statement& st, int col);

// Inserts the shape after the layer's last and counts it in its file.
CoreResult<uint32_t> shape_insert_one(SqliteStore& store, DataTable t, LayerId l, uint32_t file_idx,
                                      const ShapeInput& in);
// Replaces name, geometry and index box.
CoreStatus shape_update_geom(SqliteStore& store, DataTable t, LayerId l, uint32_t idx,
                             const ShapeInput& in);
// Removes the shape (a plume's chords with it) and uncounts it in its file.
CoreStatus shape_delete_one(SqliteStore& store, DataTable t, LayerId l, uint32_t idx);
// Every shape of the layer that has its spatial-index entry, by idx.
CoreResult<std::vector<ShapeRow>> shape_fetch_all(SqliteStore& store, DataTable t, LayerId l);

// The same read as records (PlumeFeature with its statistics, or
// BoundaryFeature), with or without their idx.
template <class Feature>
CoreResult<std::vector<std::pair<uint32_t, Feature>>> fetch_shapes_indexed(SqliteStore& store,
                                                                           DataTable t, LayerId l);
template <class Feature>
CoreResult<std::vector<Feature>> fetch_shapes(SqliteStore& store, DataTable t, LayerId l);

}  // namespace qv::storage
