// The records every subsystem exchanges: layers, source files, sensor
// points and their columnar form, wind samples and roses, bounding boxes,
// drawn shapes, flux-plane chords and aggregated tile cells.
//
// Units: positions WGS84 degrees; heights and distances metres; speeds m/s;
// angles degrees; times Unix epoch milliseconds (UTC); methane ppm*m or ppm;
// flow rates kg/h.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/longitude.h"

namespace qv {

// A layer's identity: the database row id. The store accepts 0..2^31-1
// because spatial-index keys pack (layer id << 32) | row index.
struct LayerId {
  int64_t value = 0;

  constexpr LayerId() = default;
  constexpr explicit LayerId(int64_t v) : value(v) {}
  friend constexpr auto operator<=>(const LayerId&, const LayerId&) = default;

  // "LayerId(7)", as error messages print it.
  std::string debug() const;
  // The multi-line form: "LayerId(\n    7,\n)".
  std::string debug_pretty() const;
};

inline constexpr int64_t kMaxPackableLayerId = 2147483647;

enum class LayerKind : uint8_t { Sensor = 0, Wind = 1, Boundaries = 2, Plumes = 3, Leaks = 4 };

inline constexpr LayerKind kAllLayerKinds[] = {
    LayerKind::Sensor, LayerKind::Wind, LayerKind::Boundaries, LayerKind::Plumes, LayerKind::Leaks};

// "sensor", "wind", "boundaries", "plumes", "leaks": the stored form.
std::string_view layer_kind_text(LayerKind k);
// "Sensor", "Wind", ...: the debug form printed in error messages.
std::string_view layer_kind_debug(LayerKind k);
// Exact, case-sensitive match of the stored form.
std::optional<LayerKind> parse_layer_kind(std::string_view text);
// Sensor and Leaks layers hold sensor points and have a columnar form.
constexpr bool is_point_layer(LayerKind k) {
  return k == LayerKind::Sensor || k == LayerKind::Leaks;
}

struct Layer {
  LayerId id;
  std::string name;  // unique among layers of the same kind
  LayerKind kind = LayerKind::Sensor;
  bool visible = true;
  std::optional<std::string> style_json;  // absent until first set
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  friend bool operator==(const Layer&, const Layer&) = default;
};

// One ingested file of a layer, or the pseudo file of generated ("<algorithm:…>")
// or drawn ("(drawn)") rows.
struct SourceFile {
  LayerId layer_id;
  uint32_t file_idx = 0;  // from 1 within the layer
  std::string source_path;
  std::string display_name;
  std::optional<std::string> template_id;
  std::optional<std::string> column_mapping_json;
  uint32_t row_count = 0;
  int64_t ingest_ts_ms = 0;
  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

// One sensor reading. Present floats may still be NaN or infinite.
struct SensorPoint {
  double lat = 0;
  double lon = 0;
  std::optional<int64_t> ts_ms;
  std::optional<double> altitude;          // m
  std::optional<double> alt_ttf;           // terrain-following height, m
  std::optional<double> pitch;             // degrees
  std::optional<double> roll;              // degrees
  std::optional<double> heading;           // degrees
  std::optional<double> ground_speed;      // m/s
  std::optional<double> value;             // ppm*m or ppm
  std::optional<std::string> extras_json;  // one JSON object's text
  friend bool operator==(const SensorPoint&, const SensorPoint&) = default;
};

// The quiet NaN (bit pattern 7FC00000) that marks a missing 32-bit value.
float missing_f32() noexcept;
inline constexpr int64_t kMissingTs = std::numeric_limits<int64_t>::min();

// A point layer as eleven parallel columns, entry i of each belonging to
// point i, in push order. Built once, then shared read-only between threads
// (held as std::shared_ptr<const SensorColumns>).
struct SensorColumns {
  std::vector<double> lat;
  std::vector<double> lon;
  std::vector<uint32_t> file_idx;
  std::vector<float> value;
  std::vector<float> altitude;
  std::vector<float> alt_ttf;
  std::vector<int64_t> ts_ms;  // kMissingTs when missing
  std::vector<float> pitch;
  std::vector<float> roll;
  std::vector<float> heading;
  std::vector<float> ground_speed;

  // Room for n entries in every column; n = 0 allocates nothing.
  static SensorColumns with_capacity(size_t n);
  // Appends one entry per column; absent optionals become the missing value.
  void push_point(uint32_t file_idx_value, const SensorPoint& point);
  // Appends every entry of other, column by column. other may alias *this.
  void append(const SensorColumns& other);

  size_t size() const noexcept { return lat.size(); }
  bool empty() const noexcept { return lat.empty(); }
};

using SharedSensorColumns = std::shared_ptr<const SensorColumns>;

// Histogram of wind estimates by direction sector and speed bin.
struct WindRose {
  uint32_t sectors = 0;
  std::vector<double> speed_bin_edges;        // m/s, ascending
  std::vector<std::vector<uint32_t>> counts;  // per sector, edges+1 bins each
  std::vector<double> sector_pct;             // per sector, percent
  uint32_t total = 0;
  friend bool operator==(const WindRose&, const WindRose&) = default;

  // Compact JSON with keys sectors, speed_bin_edges, counts, sector_pct,
  // total in that order; floats always carry a fraction (25.0).
  std::string to_json() const;
  // Absent when the text is not exactly that form.
  static std::optional<WindRose> from_json(std::string_view text);
};

struct WindSample {
  double lat = 0;
  double lon = 0;
  std::optional<int64_t> ts_ms;
  double speed_ms = 0;
  double direction_deg = 0;  // wind comes from, clockwise from north
  std::optional<double> height_m;
  std::optional<WindRose> rose;
  friend bool operator==(const WindSample&, const WindSample&) = default;
};

// Running vector average of wind samples.
struct WindAccumulator {
  std::optional<int64_t> min_ts_ms;
  std::optional<int64_t> max_ts_ms;
  double sum_speed_sin = 0;
  double sum_speed_cos = 0;
  double sum_lat = 0;
  double sum_lon = 0;  // unwrapped around the first sample's longitude
  double sum_height = 0;
  uint32_t height_count = 0;
  uint32_t count = 0;
  LonUnwrap lon_unwrap;

  void add(const WindSample& sample);
  // Absent when nothing was added. Does not change the accumulator.
  std::optional<WindSample> finish() const;
};

struct Bbox {
  double min_lat = 0;
  double max_lat = 0;
  double min_lon = 0;
  double max_lon = 0;
  friend bool operator==(const Bbox&, const Bbox&) = default;
};

using WkbBytes = std::vector<uint8_t>;

struct BoundaryFeature {
  std::optional<std::string> name;
  WkbBytes geom_wkb;  // little-endian WKB Polygon or MultiPolygon
  double min_lat = 0;
  double max_lat = 0;
  double min_lon = 0;
  double max_lon = 0;
  friend bool operator==(const BoundaryFeature&, const BoundaryFeature&) = default;
};

struct PlumeFeature {
  std::optional<std::string> name;
  WkbBytes geom_wkb;  // little-endian WKB Polygon
  double min_lat = 0;
  double max_lat = 0;
  double min_lon = 0;
  double max_lon = 0;
  // Statistics of the last flow-rate run; absent until computed, when the
  // shape had no signal, and after a geometry edit.
  std::optional<double> flow_rate_kg_per_hour;  // median over planes
  std::optional<double> flow_rate_mean_kg_per_hour;
  std::optional<double> flow_rate_min_kg_per_hour;
  std::optional<double> flow_rate_max_kg_per_hour;
  std::optional<double> flow_rate_spread_pct;
  friend bool operator==(const PlumeFeature&, const PlumeFeature&) = default;
};

// One stored flux-plane chord of a plume shape.
struct PlumePlaneRecord {
  uint32_t plume_idx = 0;
  double q_kg_per_hour = 0;
  bool with_signal = false;
  WkbBytes geom_wkb;  // little-endian WKB LineString
  friend bool operator==(const PlumePlaneRecord&, const PlumePlaneRecord&) = default;
};

// One grid cell of an aggregated (low-zoom) sensor tile.
struct TileCell {
  std::optional<double> value;  // largest value among the cell's points
  std::optional<double> alt;    // altitude of the first point holding it
  int64_t cx = 0;               // (lon + 180) / cell size, truncated
  int64_t cy = 0;               // (lat + 90) / cell size, truncated
  double mean_lon = 0;
  double mean_lat = 0;
  uint64_t count = 0;
  friend bool operator==(const TileCell&, const TileCell&) = default;
};

// The row the store's bulk writer takes and the row reader yields.
using SinkRow = std::variant<SensorPoint, WindSample, BoundaryFeature, PlumeFeature>;

}  // namespace qv
