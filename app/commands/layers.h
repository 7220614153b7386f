// Layers of the open project as the page's layer panel sees them: the
// layer record (LayerDto), its files, creation, renaming, visibility,
// bounding box and display style (LayerStyle, one JSON text per layer that
// the backend stores but does not act on, sensorType apart), and the
// checks and per-kind lookups every command working on one layer shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/state.h"
#include "core/model.h"
#include "core/repo.h"

namespace qv::storage {
class SqliteStore;
}

namespace qv::app::commands {

// ---------------------------------------------------------------------------
// Style

// Every field optional; absent means the page's default. Declared in the
// order of the stored keys.
struct LayerStyle {
  std::optional<uint32_t> arrow_color_idx;
  std::optional<std::string> sensor_stroke_color;
  std::optional<float> sensor_stroke_width;
  std::optional<bool> sensor_fill_enabled;
  std::optional<std::string> sensor_radius_mode;
  std::optional<float> sensor_radius_meters;
  std::optional<bool> boundary_fill_enabled;
  std::optional<float> boundary_line_width;
  std::optional<uint32_t> boundary_color_idx;
  std::optional<bool> annotation_visible;
  std::optional<std::string> sensor_type;  // "tdlas" or "sniffer"
  friend bool operator==(const LayerStyle&, const LayerStyle&) = default;

  // Never fails: no text, or a text that is not exactly a style object
  // (malformed, a wrong type, an integer out of range or with a fraction,
  // a repeated key, trailing characters), gives every field absent. Keys
  // other than the eleven are skipped.
  static LayerStyle deserialize(std::optional<std::string_view> text);
  // Compact, only the present fields, keys in declared order; floats in
  // their shortest 32-bit form, a non-finite one as null.
  std::string to_json() const;
  bool all_absent() const { return *this == LayerStyle{}; }
};

// ---------------------------------------------------------------------------
// Records

// A layer as the page receives it; every key always written.
struct LayerDto {
  LayerId id;
  std::string name;
  LayerKind kind = LayerKind::Sensor;
  bool visible = true;
  uint64_t row_count = 0;
  LayerStyle style;
  std::optional<std::string> sensor_model;  // sensor layers in layer_list
  std::optional<bool> boundary_has_text;    // boundary layers in layer_list

  // Style read from the layer's style JSON; the two derived keys null.
  static LayerDto from_layer(const Layer& layer, uint64_t row_count);
  void append_json(std::string& out) const;
};

// One entry of layer_files.
struct SourceFileDto {
  uint32_t file_idx = 0;
  std::string source_path;
  std::string display_name;
  std::optional<std::string> template_id;
  uint32_t row_count = 0;
  int64_t ingest_ts_ms = 0;

  static SourceFileDto from_file(const SourceFile& f);
  void append_json(std::string& out) const;
};

// Reply of layer_bbox: {"minLat","maxLat","minLon","maxLon"}.
struct BboxDto {
  Bbox box;
  void append_json(std::string& out) const;
};

// The "kind" argument of layer_create: exactly one of the five text forms.
struct KindArg {
  LayerKind kind = LayerKind::Sensor;
  static Result<KindArg, std::string> decode(const nlohmann::json& v);
};

// ---------------------------------------------------------------------------
// Shared checks and lookups; callers hold the project guard.

// The layer when it has the expected kind; Core for an unknown id; Internal
// "{op}: layer {id} is {Kind}, expected {kind}" otherwise.
AppResult<Layer> require_layer_kind(storage::SqliteStore& store, LayerId id, LayerKind expected,
                                    std::string_view op);
// The layer when it is a sensor or leak layer; Internal "{op}: layer {id}
// is {Kind}, expected a point layer" otherwise.
AppResult<Layer> require_point_layer(storage::SqliteStore& store, LayerId id, std::string_view op);
// Absent: Value. "value", "altitude", "alt_ttf" exactly; anything else
// Internal "unknown color attribute: {}".
AppResult<TileAttr> parse_attr(const std::optional<std::string>& attr);

// ---------------------------------------------------------------------------
// Command bodies

AppResult<std::vector<LayerDto>> layer_list(AppState& state);
AppResult<std::vector<SourceFileDto>> layer_files(AppState& state, LayerId id);
AppResult<LayerDto> layer_create(AppState& state, const std::string& name, LayerKind kind);
AppStatus layer_rename(AppState& state, LayerId id, const std::string& name);
AppStatus layer_set_visibility(AppState& state, LayerId id, bool visible);
AppResult<std::optional<BboxDto>> layer_bbox(AppState& state, LayerId id);

AppStatus layer_set_arrow_color(AppState& state, LayerId id, std::optional<uint32_t> color_idx);
// Internal "invalid sensor type '{}' (expected 'tdlas' or 'sniffer')" for
// any other text, before the project is looked at.
AppStatus layer_set_sensor_type(AppState& state, LayerId id,
                                const std::optional<std::string>& sensor_type);
AppStatus layer_set_sensor_style(AppState& state, LayerId id,
                                 std::optional<std::string> stroke_color,
                                 std::optional<float> stroke_width,
                                 std::optional<bool> fill_enabled,
                                 std::optional<std::string> radius_mode,
                                 std::optional<float> radius_meters);
AppStatus layer_set_boundary_style(AppState& state, LayerId id, std::optional<uint32_t> color_idx,
                                   std::optional<bool> fill_enabled,
                                   std::optional<float> line_width);
AppStatus layer_set_annotation_visible(AppState& state, LayerId id, bool visible);

// layer_list … layer_set_annotation_visible.
void register_layer_commands(Dispatcher& d);

}  // namespace qv::app::commands
