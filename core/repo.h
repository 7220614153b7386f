// What the rest of the system may ask of a project's stored data. The
// project store implements all seven interfaces over one database; every
// operation is synchronous, holds the store's connection lock for its whole
// duration, and returns owned copies.
//
// Rows of a layer are addressed by (LayerId, idx): idx is a 32-bit index
// from 0, assigned on insert (largest + 1) and never reused while the row
// exists. Layer ids given to operations that touch the spatial index must
// lie in 0..kMaxPackableLayerId.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "core/result.h"

namespace qv {

template <class T>
using CoreResult = Result<T, CoreError>;
using CoreStatus = Result<void, CoreError>;

// The five flow-rate statistics of a plume shape, in this order.
struct PlumeFlowStats {
  double flow_rate_kg_per_hour = 0;  // median over the planes
  double flow_rate_mean_kg_per_hour = 0;
  double flow_rate_min_kg_per_hour = 0;
  double flow_rate_max_kg_per_hour = 0;
  double flow_rate_spread_pct = 0;
  friend bool operator==(const PlumeFlowStats&, const PlumeFlowStats&) = default;
};

// The sensor columns an operation may name; callers map their attribute
// choice (value when none is given) onto one of these.
enum class SensorColumn : uint8_t { Value, Altitude, AltTtf };

// "value", "altitude", "alt_ttf".
std::string_view sensor_column_name(SensorColumn c);
// Exact match of the three names; absent for anything else.
std::optional<SensorColumn> parse_sensor_column(std::string_view name);

class ProjectRepo {
 public:
  virtual ~ProjectRepo() = default;
  // 0 when there is no metadata table or no schema_version entry; Storage
  // when the stored text is not a decimal 32-bit unsigned number.
  virtual CoreResult<uint32_t> schema_version() = 0;
  // Absent when the key has no entry.
  virtual CoreResult<std::optional<std::string>> get_meta(std::string_view key) = 0;
  // Inserts or replaces.
  virtual CoreStatus set_meta(std::string_view key, std::string_view value) = 0;
};

class LayerRepo {
 public:
  virtual ~LayerRepo() = default;
  // Ordered by id. A stored kind none of the five reads as Sensor.
  virtual CoreResult<std::vector<Layer>> list_layers() = 0;
  // Visible, no style, created = updated = now. LayerNameConflict when a
  // layer of the same kind has the name.
  virtual CoreResult<LayerId> create_layer(std::string_view name, LayerKind kind) = 0;
  // Removes the layer with its rows, files, chords and index entries.
  virtual CoreStatus delete_layer(LayerId id) = 0;
  // InvalidInput "layer name conflict: {}" when the name is taken.
  virtual CoreStatus rename_layer(LayerId id, std::string_view name) = 0;
  // Absent clears the style.
  virtual CoreStatus set_style_json(LayerId id, std::optional<std::string_view> style) = 0;
  virtual CoreStatus set_visibility(LayerId id, bool visible) = 0;
  virtual CoreResult<Layer> get_layer(LayerId id) = 0;
};

class SourceFileRepo {
 public:
  virtual ~SourceFileRepo() = default;
  // Ordered by file_idx.
  virtual CoreResult<std::vector<SourceFile>> list_files(LayerId layer) = 0;
  // The file_idx of the "(drawn)" pseudo file, created on first use.
  virtual CoreResult<uint32_t> ensure_drawn_source_file(LayerId layer) = 0;
};

// Sensor and Leaks layers alike.
class SensorRepo {
 public:
  virtual ~SensorRepo() = default;
  // InvalidInput "sensor point ({}, {}) not found" when absent.
  virtual CoreStatus delete_one(LayerId layer, uint32_t idx) = 0;
  virtual CoreResult<uint32_t> insert_one(LayerId layer, uint32_t file_idx,
                                          const SensorPoint& point) = 0;
  // Points in the box, edges included; no particular order.
  virtual CoreResult<std::vector<SensorPoint>> fetch_in_bbox(LayerId layer, const Bbox& box) = 0;
  // One entry per fraction: clamp q to [0,1], take the finite values'
  // sorted entry at round_half_away(q * (n - 1)); all absent when n = 0.
  virtual CoreResult<std::vector<std::optional<double>>> value_quantiles(
      LayerId layer, SensorColumn column, const std::vector<double>& fractions) = 0;
  // Ordered by idx.
  virtual CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_all_indexed(
      LayerId layer) = 0;
  // InvalidInput "cell_size_deg must be positive" unless cell_size_deg is
  // finite and > 0.
  virtual CoreResult<std::vector<TileCell>> fetch_tile_aggregated(LayerId layer,
                                                                  SensorColumn column,
                                                                  const Bbox& box,
                                                                  double cell_size_deg) = 0;
  // (file_idx, point) pairs; no particular order.
  virtual CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_in_bbox_with_file(
      LayerId layer, const Bbox& box) = 0;
  // (file_idx, point) pairs ordered by file_idx, then idx.
  virtual CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> fetch_all_ordered_by_file(
      LayerId layer) = 0;
  virtual CoreResult<uint64_t> count(LayerId layer) = 0;
  virtual CoreResult<std::optional<Bbox>> bbox_of(LayerId layer) = 0;
};

class WindRepo {
 public:
  virtual ~WindRepo() = default;
  virtual CoreResult<uint64_t> count(LayerId layer) = 0;
  virtual CoreResult<std::optional<Bbox>> bbox_of(LayerId layer) = 0;
  // Ordered by idx; a stored rose that does not read is returned absent.
  virtual CoreResult<std::vector<WindSample>> fetch_all(LayerId layer) = 0;
};

class PlumeRepo {
 public:
  virtual ~PlumeRepo() = default;
  // InvalidInput "plume feature ({}, {}) not found" when absent (also for
  // update_geom and set_flow_stats).
  virtual CoreStatus delete_one(LayerId layer, uint32_t idx) = 0;
  // Stores name, geometry and box; statistics start absent.
  virtual CoreResult<uint32_t> insert_one(LayerId layer, uint32_t file_idx,
                                          const PlumeFeature& shape) = 0;
  // Replaces name, geometry and index box; statistics and chords stay.
  virtual CoreStatus update_geom(LayerId layer, uint32_t idx, const PlumeFeature& shape) = 0;
  // Ordered by plume_idx, then storage order.
  virtual CoreResult<std::vector<PlumePlaneRecord>> fetch_planes(LayerId layer) = 0;
  // Replaces the shape's chords; the records' own plume_idx is ignored.
  virtual CoreStatus replace_planes(LayerId layer, uint32_t plume_idx,
                                    const std::vector<PlumePlaneRecord>& chords) = 0;
  // Absent clears all five statistics.
  virtual CoreStatus set_flow_stats(LayerId layer, uint32_t idx,
                                    const std::optional<PlumeFlowStats>& stats) = 0;
  virtual CoreResult<std::vector<std::pair<uint32_t, PlumeFeature>>> fetch_all_indexed(
      LayerId layer) = 0;
  virtual CoreResult<uint64_t> count(LayerId layer) = 0;
  virtual CoreResult<std::optional<Bbox>> bbox_of(LayerId layer) = 0;
  virtual CoreResult<std::vector<PlumeFeature>> fetch_all(LayerId layer) = 0;
};

class BoundaryRepo {
 public:
  virtual ~BoundaryRepo() = default;
  // InvalidInput "boundary feature ({}, {}) not found" when absent (also
  // for update_geom).
  virtual CoreStatus delete_one(LayerId layer, uint32_t idx) = 0;
  virtual CoreResult<uint32_t> insert_one(LayerId layer, uint32_t file_idx,
                                          const BoundaryFeature& shape) = 0;
  virtual CoreStatus update_geom(LayerId layer, uint32_t idx, const BoundaryFeature& shape) = 0;
  virtual CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>> fetch_all_indexed(
      LayerId layer) = 0;
  virtual CoreResult<uint64_t> count(LayerId layer) = 0;
  virtual CoreResult<std::optional<Bbox>> bbox_of(LayerId layer) = 0;
  virtual CoreResult<std::vector<BoundaryFeature>> fetch_all(LayerId layer) = 0;
};

}  // namespace qv
