// PlumeRepo over the project database: plume shapes (plume with
// plume_rtree), their flow-rate statistics and their flux-plane chords
// (plume_plane). The shape rows themselves are written and read by the
// operations of storage/shapes.h that the boundary repository shares.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/repo.h"

namespace qv::storage {

class SqliteStore;

// Owned by the store; every operation takes the store's lock itself.
class SqlitePlumeRepo final : public PlumeRepo {
 public:
  explicit SqlitePlumeRepo(SqliteStore& store) : store_(store) {}

  CoreStatus delete_one(LayerId l, uint32_t idx) override;
  CoreResult<uint32_t> insert_one(LayerId l, uint32_t file_idx, const PlumeFeature& f) override;
  CoreStatus update_geom(LayerId l, uint32_t idx, const PlumeFeature& f) override;
  CoreResult<std::vector<PlumePlaneRecord>> fetch_planes(LayerId l) override;
  CoreStatus replace_planes(LayerId l, uint32_t idx,
                            const std::vector<PlumePlaneRecord>& chords) override;
  CoreStatus set_flow_stats(LayerId l, uint32_t idx,
                            const std::optional<PlumeFlowStats>& s) override;
  CoreResult<std::vector<std::pair<uint32_t, PlumeFeature>>> fetch_all_indexed(LayerId l) override;
  CoreResult<uint64_t> count(LayerId l) override;
  CoreResult<std::optional<Bbox>> bbox_of(LayerId l) override;
  CoreResult<std::vector<PlumeFeature>> fetch_all(LayerId l) override;

  // What write_flow_results_if_unchanged did.
  enum class FlowWrite : uint8_t {
    Written,       // statistics and chords stored
    ShapeChanged,  // outline or statistics differ from what the run read; nothing written
    ShapeMissing,  // no shape at (layer, idx) any more; nothing written
  };
  // The write of a flow-rate run that read the shape earlier and computed
  // without holding any lock: stores the statistics (absent clears them)
  // and replaces the chords, in one transaction, but only while the stored
  // shape still has exactly the geometry bytes and the five statistics of
  // as_read (as fetch_all_indexed returned it). An edit (new outline) or a
  // reset (statistics cleared) since the read makes it write nothing, so
  // results of an old outline never land on a changed shape.
  CoreResult<FlowWrite> write_flow_results_if_unchanged(
      LayerId l, uint32_t idx, const PlumeFeature& as_read,
      const std::optional<PlumeFlowStats>& stats, const std::vector<PlumePlaneRecord>& chords);

 private:
  SqliteStore& store_;
};

}  // namespace qv::storage
