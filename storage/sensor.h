// SensorRepo over the project database: sensor and leak points
// (sensor_point with sensor_rtree), one row at a time and by box. Bulk
// writes go through the IngestSink (storage/ingest.h); the store's map
// queries over a point layer are SqliteStore operations in sensor.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/repo.h"

namespace qv::storage {

class SqliteStore;

// The fields of a sensor point that a read fills besides lat and lon, which
// are always read; the others stay empty. A read without the extras never
// decompresses them, and the fewer columns the faster the rows step.
struct PointFields {
  bool ts_ms = false;
  bool altitude = false;
  bool alt_ttf = false;
  bool pitch = false;
  bool roll = false;
  bool heading = false;
  bool ground_speed = false;
  bool value = false;
  bool extras = false;

  static constexpr PointFields all() {
    return {true, true, true, true, true, true, true, true, true};
  }
};

// Owned by the store; every operation takes the store's lock itself.
class SqliteSensorRepo final : public SensorRepo {
 public:
  explicit SqliteSensorRepo(SqliteStore& store) : store_(store) {}

  CoreStatus delete_one(LayerId l, uint32_t idx) override;
  CoreResult<uint32_t> insert_one(LayerId l, uint32_t file_idx, const SensorPoint& p) override;
  CoreResult<std::vector<SensorPoint>> fetch_in_bbox(LayerId l, const Bbox& b) override;
  CoreResult<std::vector<std::optional<double>>> value_quantiles(
      LayerId l, SensorColumn c, const std::vector<double>& q) override;
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_all_indexed(LayerId l) override;
  CoreResult<std::vector<TileCell>> fetch_tile_aggregated(LayerId l, SensorColumn c, const Bbox& b,
                                                          double cell) override;
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_in_bbox_with_file(
      LayerId l, const Bbox& b) override;
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_all_ordered_by_file(
      LayerId l) override;
  // The same rows in the same order with every extras_json left empty
  // (nullopt): for readers that never look at the extras, which then cost
  // no decompression.
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_all_ordered_by_file_no_extras(
      LayerId l);
  CoreResult<uint64_t> count(LayerId l) override;
  CoreResult<std::optional<Bbox>> bbox_of(LayerId l) override;

  // Up to limit rows of the layer with an idx above after (from the first
  // row when after is absent), ascending idx, with every field: the read
  // of a whole layer one bounded batch at a time (exports). limit 0 gives
  // no rows. The idx is the stored 64-bit value, whatever it is: a cursor
  // cut to 32 bits would never pass a row numbered beyond them.
  CoreResult<std::vector<std::pair<int64_t, SensorPoint>>> fetch_indexed_batch(
      LayerId l, std::optional<int64_t> after, uint32_t limit);
  // Every row of the layer in ascending idx, with lat, lon and the given
  // fields: the same rows in the same order as fetch_all_indexed, each
  // field read equal to what fetch_all_indexed gives.
  CoreResult<std::vector<SensorPoint>> fetch_points_in_idx_order(LayerId l,
                                                                 const PointFields& fields);
  // True when some row of the layer has an extras text that is present and
  // not empty; reads only rows that store extras, and stops at the first.
  CoreResult<bool> any_nonempty_extras(LayerId l);

 private:
  CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> read_all_ordered_by_file(
      LayerId l, bool with_extras);

  SqliteStore& store_;
};

}  // namespace qv::storage
