// The point encoder of sensor tiles, written with protozero. Tuned for raw
// tiles of about 40,000 points: each row is projected once and the key and
// value tables are hash lookups.
#include "tiles/mvt_encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <protozero/pbf_writer.hpp>
#include <unordered_map>

#include "tiles/tile_math.h"

namespace qv::tiles {

TilesError TilesError::mvt(std::string detail) {
  return TilesError(Kind::Mvt, fmt::format("MVT encoding failed: {}", detail));
}

TilesError TilesError::invalid_tile(uint8_t z, uint32_t x, uint32_t y) {
  return TilesError(Kind::InvalidTile,
                    fmt::format("invalid tile coordinate z={} x={} y={}", z, x, y));
}

TilesError TilesError::invalid_geometry(std::string detail) {
  return TilesError(Kind::InvalidGeometry, fmt::format("invalid boundary geometry: {}", detail));
}

namespace {

// Field numbers of the vector tile schema.
namespace pb {
constexpr protozero::pbf_tag_type kTileLayers = 3;
constexpr protozero::pbf_tag_type kLayerName = 1;
constexpr protozero::pbf_tag_type kLayerFeatures = 2;
constexpr protozero::pbf_tag_type kLayerKeys = 3;
constexpr protozero::pbf_tag_type kLayerValues = 4;
constexpr protozero::pbf_tag_type kLayerExtent = 5;
constexpr protozero::pbf_tag_type kLayerVersion = 15;
constexpr protozero::pbf_tag_type kFeatureTags = 2;
constexpr protozero::pbf_tag_type kFeatureType = 3;
constexpr protozero::pbf_tag_type kFeatureGeometry = 4;
constexpr protozero::pbf_tag_type kValueDouble = 3;
constexpr protozero::pbf_tag_type kValueUint = 5;
constexpr int32_t kGeomPoint = 1;
constexpr uint32_t kMoveToOnce = (1u << 3) | 1u;  // command MoveTo, count 1
}  // namespace pb

enum Key : uint8_t { kFileIdx, kCount, kValue, kAlt, kKeyCount };
constexpr std::array<const char*, kKeyCount> kKeyNames = {"file_idx", "count", "value", "alt"};

uint32_t zigzag(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

// Builds one layer: features into their own buffer, the key and value
// tables as features first use them.
class LayerWriter {
 public:
  LayerWriter(const TileAddress& tile, uint32_t extent)
      : extent_(extent),
        tile_x_(static_cast<double>(tile.x)),
        tile_y_(static_cast<double>(tile.y)),
        z_(tile.z),
        features_(features_buf_) {}

  // Starts a feature at the position, or false when it lies outside.
  bool begin(double lat, double lon) {
    const double e = extent_;
    const double px = (lon_to_tile_x(lon, z_) - tile_x_) * e;
    const double py = (lat_to_tile_y(lat, z_) - tile_y_) * e;
    if (!std::isfinite(px) || !std::isfinite(py)) return false;
    if (px < -0.5 || px > e + 0.5 || py < -0.5 || py > e + 0.5) return false;
    gx_ = static_cast<int32_t>(std::round(std::clamp(px, 0.0, e)));
    gy_ = static_cast<int32_t>(std::round(std::clamp(py, 0.0, e)));
    ntags_ = 0;
    return true;
  }
  void add_uint(Key k, uint64_t v) { add_tag(k, value_index(1, v)); }
  void add_double(Key k, double v) { add_tag(k, value_index(0, std::bit_cast<uint64_t>(v))); }
  void end() {
    // A feature is a few dozen bytes: framed by hand into one small
    // buffer and appended whole, instead of a nested writer per feature.
    feature_.clear();
    protozero::pbf_writer f(feature_);
    f.add_packed_uint32(pb::kFeatureTags, tags_.begin(), tags_.begin() + ntags_);
    f.add_enum(pb::kFeatureType, pb::kGeomPoint);
    const std::array<uint32_t, 3> geom = {pb::kMoveToOnce, zigzag(gx_), zigzag(gy_)};
    f.add_packed_uint32(pb::kFeatureGeometry, geom.begin(), geom.end());
    features_.add_message(pb::kLayerFeatures, feature_);
    ++count_;
  }
  // Room in the value tables for about n features.
  void reserve(size_t n) {
    doubles_.reserve(2 * n);
    values_.reserve(2 * n);
    features_buf_.reserve(24 * n);
  }

  EncodedTile finish() {
    std::string layer_buf;
    protozero::pbf_writer layer(layer_buf);
    layer.add_uint32(pb::kLayerVersion, 2);
    layer.add_string(pb::kLayerName, kSensorLayerName);
    layer.add_uint32(pb::kLayerExtent, extent_);
    layer_buf += features_buf_;  // the features are already framed fields of the layer
    for (uint8_t k : key_order_) layer.add_string(pb::kLayerKeys, kKeyNames[k]);
    for (const auto& [is_uint, bits] : values_) {
      protozero::pbf_writer v(layer, pb::kLayerValues);
      if (is_uint) {
        v.add_uint64(pb::kValueUint, bits);
      } else {
        v.add_double(pb::kValueDouble, std::bit_cast<double>(bits));
      }
    }
    EncodedTile out;
    protozero::pbf_writer tile(out.bytes);
    tile.add_message(pb::kTileLayers, layer_buf);
    out.feature_count = count_;
    return out;
  }

 private:
  void add_tag(Key k, uint32_t value) {
    if (key_index_[k] < 0) {
      key_index_[k] = static_cast<int32_t>(key_order_.size());
      key_order_.push_back(k);
    }
    tags_[ntags_++] = static_cast<uint32_t>(key_index_[k]);
    tags_[ntags_++] = value;
  }
  // Index of the value in the layer's table (uint or double by bits).
  uint32_t value_index(bool is_uint, uint64_t bits) {
    auto& map = is_uint ? uints_ : doubles_;
    auto [it, inserted] = map.try_emplace(bits, static_cast<uint32_t>(values_.size()));
    if (inserted) values_.emplace_back(is_uint, bits);
    return it->second;
  }

  uint32_t extent_;
  double tile_x_;
  double tile_y_;
  uint8_t z_;
  std::string features_buf_;
  std::string feature_;
  protozero::pbf_writer features_;
  int32_t gx_ = 0;
  int32_t gy_ = 0;
  std::array<uint32_t, 6> tags_{};
  size_t ntags_ = 0;
  uint32_t count_ = 0;
  std::array<int32_t, kKeyCount> key_index_ = {-1, -1, -1, -1};
  std::vector<uint8_t> key_order_;
  std::unordered_map<uint64_t, uint32_t> uints_;
  std::unordered_map<uint64_t, uint32_t> doubles_;
  std::vector<std::pair<bool, uint64_t>> values_;
};

}  // namespace

TilesResult<EncodedTile> encode_sensor_tile_indexed(const TileAddress& tile,
                                                    std::span<const RenderRow> rows,
                                                    uint32_t extent) {
  LayerWriter w(tile, extent);
  w.reserve(rows.size());
  for (const RenderRow& r : rows) {
    if (!w.begin(r.lat, r.lon)) continue;
    w.add_uint(kFileIdx, r.file_idx);
    if (r.value) w.add_double(kValue, *r.value);
    if (r.altitude && std::isfinite(*r.altitude)) w.add_double(kAlt, *r.altitude);
    w.end();
  }
  return w.finish();
}

TilesResult<EncodedTile> encode_sensor_tile_aggregated(const TileAddress& tile,
                                                       std::span<const TileCell> cells,
                                                       uint32_t extent) {
  std::vector<const TileCell*> sorted;
  sorted.reserve(cells.size());
  for (const TileCell& c : cells) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(), [](const TileCell* a, const TileCell* b) {
    return a->cx != b->cx ? a->cx < b->cx : a->cy < b->cy;
  });
  LayerWriter w(tile, extent);
  for (const TileCell* c : sorted) {
    if (!w.begin(c->mean_lat, c->mean_lon)) continue;
    w.add_uint(kCount, c->count);
    if (c->value) w.add_double(kValue, *c->value);
    if (c->alt && std::isfinite(*c->alt)) w.add_double(kAlt, *c->alt);
    w.end();
  }
  return w.finish();
}

}  // namespace qv::tiles
