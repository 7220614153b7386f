// BoundaryRepo over the project database: boundary shapes
// (boundary_feature with boundary_rtree). The twin of the plume repository
// without statistics or chords; both run the operations of
// storage/shapes.h.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/repo.h"

namespace qv::storage {

class SqliteStore;

// Owned by the store; every operation takes the store's lock itself.
class SqliteBoundaryRepo final : public BoundaryRepo {
 public:
  explicit SqliteBoundaryRepo(SqliteStore& store) : store_(store) {}

  CoreStatus delete_one(LayerId l, uint32_t idx) override;
  CoreResult<uint32_t> insert_one(LayerId l, uint32_t file_idx, const BoundaryFeature& f) override;
  CoreStatus update_geom(LayerId l, uint32_t idx, const BoundaryFeature& f) override;
  CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>> fetch_all_indexed(
      LayerId l) override;
  CoreResult<uint64_t> count(LayerId l) override;
  CoreResult<std::optional<Bbox>> bbox_of(LayerId l) override;
  CoreResult<std::vector<BoundaryFeature>> fetch_all(LayerId l) override;

 private:
  SqliteStore& store_;
};

}  // namespace qv::storage
