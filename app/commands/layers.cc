// Layer records, editing and style, and the shared per-layer checks.
#include "app/commands/layers.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "app/spine/json.h"
#include "app/userfiles/prefs.h"
#include "core/repo.h"
#include "core/saturate.h"
#include "formats/utf8.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {

std::string lower(std::string_view s) {
  // Used for the wording of an error only. The cast to unsigned char is required: std::tolower is
  // undefined for negative values, which plain char can hold for bytes above 127.
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Null and a number are both accepted: null gives an absent value and 3 gives 3.0. Text such as
// "3" is an error, which makes read_style fail.
Result<std::optional<float>, std::string> read_f32(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<float>();
  if (!v.is_number()) return Err(invalid_type(v, "f32"));
  return std::optional<float>(narrow_to_float(v.get<double>()));
}

// Puts the target type in optional form, so a null in the stored record can stand for a field that
// is not set.
template <class T>
Result<std::optional<T>, std::string> read_opt(const nlohmann::json& v) {
  return ArgKind<std::optional<T>>::decode(v);
}

// All or nothing: one field of the wrong type fails the whole record, even if the others are good.
// Keys that do not occur leave their fields absent.
Result<LayerStyle, std::string> read_style(std::string_view text) {
  QV_ASSIGN_OR_RETURN(const nlohmann::json v, userfile::parse_strict(text));
  // Must precede the loop, because it.key() is valid only when iterating over an object.
  QV_TRY(userfile::require_object(v));
  LayerStyle s;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& x = it.value();
    if (k == "arrowColorIdx") {
      QV_ASSIGN_OR_RETURN(s.arrow_color_idx, read_opt<uint32_t>(x));
    } else if (k == "sensorStrokeColor") {
      QV_ASSIGN_OR_RETURN(s.sensor_stroke_color, read_opt<std::string>(x));
    } else if (k == "sensorStrokeWidth") {
      QV_ASSIGN_OR_RETURN(s.sensor_stroke_width, read_f32(x));
    } else if (k == "sensorFillEnabled") {
      QV_ASSIGN_OR_RETURN(s.sensor_fill_enabled, read_opt<bool>(x));
    } else if (k == "sensorRadiusMode") {
      QV_ASSIGN_OR_RETURN(s.sensor_radius_mode, read_opt<std::string>(x));
    } else if (k == "sensorRadiusMeters") {
      QV_ASSIGN_OR_RETURN(s.sensor_radius_meters, read_f32(x));
    } else if (k == "boundaryFillEnabled") {
      QV_ASSIGN_OR_RETURN(s.boundary_fill_enabled, read_opt<bool>(x));
    } else if (k == "boundaryLineWidth") {
      QV_ASSIGN_OR_RETURN(s.boundary_line_width, read_f32(x));
    } else if (k == "boundaryColorIdx") {
      QV_ASSIGN_OR_RETURN(s.boundary_color_idx, read_opt<uint32_t>(x));
    } else if (k == "annotationVisible") {
      QV_ASSIGN_OR_RETURN(s.annotation_visible, read_opt<bool>(x));
    } else if (k == "sensorType") {
      // The chain has no final else, so unknown keys are passed over. They are not kept either:
      // the next style change writes the record from LayerStyle alone, and they are gone from it.
      QV_ASSIGN_OR_RETURN(s.sensor_type, read_opt<std::string>(x));
    }
  }
  return s;
}

// Writes the present fields only.
class PresentFields {
 public:
  // Writes into the caller's string, which must outlive this object.
  explicit PresentFields(std::string& out) : o_(out) {}
  template <class T>
  PresentFields& field(std::string_view key, const std::optional<T>& v) {
    // An absent field leaves no key at all in the text, not even a null.
    if (v) o_.field(key, *v);
    return *this;
  }
  void close() { o_.close(); }

 private:
  JsonObject o_;
};

}  // namespace

// ---------------------------------------------------------------------------

LayerStyle LayerStyle::deserialize(std::optional<std::string_view> text) {
  // No stored style and an unreadable one give the same result, a style with every field absent,
  // so a damaged record never keeps a layer from being listed.
  if (!text) return {};
  auto style = read_style(*text);
  return style ? std::move(*style) : LayerStyle{};
}

// The keys have to match those in read_style, or a field would be written and then ignored when
// read back. A new field needs a line in both, and one in LayerDto::append_json to reach the
// reply. With only arrow_color_idx set to 2, the text is {"arrowColorIdx":2}.
std::string LayerStyle::to_json() const {
  std::string out;
  PresentFields o(out);
  o.field("arrowColorIdx", arrow_color_idx)
      .field("sensorStrokeColor", sensor_stroke_color)
      .field("sensorStrokeWidth", sensor_stroke_width)
      .field("sensorFillEnabled", sensor_fill_enabled)
      .field("sensorRadiusMode", sensor_radius_mode)
      .field("sensorRadiusMeters", sensor_radius_meters)
      .field("boundaryFillEnabled", boundary_fill_enabled)
      .field("boundaryLineWidth", boundary_line_width)
      .field("boundaryColorIdx", boundary_color_idx)
      .field("annotationVisible", annotation_visible)
      .field("sensorType", sensor_type);
  o.close();
  return out;
}

// The count comes from the caller because the layer record is not asked for it. sensor_model and
// boundary_has_text keep their defaults here; layer_list fills them in afterwards.
LayerDto LayerDto::from_layer(const Layer& layer, uint64_t row_count) {
  LayerDto d;
  d.id = layer.id;
  d.name = layer.name;
  d.kind = layer.kind;
  d.visible = layer.visible;
  d.row_count = row_count;
  if (layer.style_json) d.style = LayerStyle::deserialize(std::string_view(*layer.style_json));
  return d;
}

void LayerDto::append_json(std::string& out) const {
  JsonObject o(out);
  // The style is laid out flat beside the layer's own fields. Absent style fields are handed to
  // the writer too, whereas LayerStyle::to_json leaves them out.
  o.field("id", id.value)
      .field("name", name)
      .field("kind", layer_kind_text(kind))
      .field("visible", visible)
      .field("rowCount", row_count)
      .field("arrowColorIdx", style.arrow_color_idx)
      .field("sensorStrokeColor", style.sensor_stroke_color)
      .field("sensorStrokeWidth", style.sensor_stroke_width)
      .field("sensorFillEnabled", style.sensor_fill_enabled)
      .field("sensorRadiusMode", style.sensor_radius_mode)
      .field("sensorRadiusMeters", style.sensor_radius_meters)
      .field("sensorType", style.sensor_type)
      .field("sensorModel", sensor_model)
      .field("boundaryFillEnabled", style.boundary_fill_enabled)
      .field("boundaryLineWidth", style.boundary_line_width)
      .field("boundaryColorIdx", style.boundary_color_idx)
      .field("annotationVisible", style.annotation_visible)
      .field("boundaryHasText", boundary_has_text);
  o.close();
}

SourceFileDto SourceFileDto::from_file(const SourceFile& f) {
  // Filled by position, so the order here must follow the order in which SourceFileDto declares
  // its members.
  return SourceFileDto{f.file_idx,    f.source_path, f.display_name,
                       f.template_id, f.row_count,   f.ingest_ts_ms};
}

void SourceFileDto::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("fileIdx", file_idx)
      .field("sourcePath", source_path)
      .field("displayName", display_name)
      .field("templateId", template_id)
      .field("rowCount", row_count)
      .field("ingestTsMs", ingest_ts_ms);
  o.close();
}

void BboxDto::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("minLat", box.min_lat)
      .field("maxLat", box.max_lat)
      .field("minLon", box.min_lon)
      .field("maxLon", box.max_lon);
  o.close();
}

Result<KindArg, std::string> KindArg::decode(const nlohmann::json& v) {
  // Two refusals are kept apart: a value that is not text, such as 5, is a type error, while text
  // that names no kind gets the list of accepted names. That list is written by hand and must be
  // extended along with parse_layer_kind.
  if (!v.is_string()) return Err(invalid_type(v, "variant identifier"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto kind = parse_layer_kind(text)) return KindArg{*kind};
  return Err(fmt::format(
      "unknown variant `{}`, expected one of `sensor`, `wind`, `boundaries`, `plumes`, `leaks`",
      text));
}

// ---------------------------------------------------------------------------

AppResult<Layer> require_layer_kind(storage::SqliteStore& store, LayerId id, LayerKind expected,
                                    std::string_view op) {
  // An unknown id ends here with the store's own error, before kinds are compared. The layer is
  // returned so that the caller need not fetch it again. No guard is taken: the caller must
  // already hold it, since the store belongs to the open project.
  QV_ASSIGN_OR_RETURN(auto layer, store.get_layer(id));
  if (layer.kind == expected) return layer;
  return Err(AppError::internal(fmt::format("{}: layer {} is {}, expected {}", op, id.value,
                                            layer_kind_debug(layer.kind),
                                            lower(layer_kind_debug(expected)))));
}

AppResult<Layer> require_point_layer(storage::SqliteStore& store, LayerId id, std::string_view op) {
  QV_ASSIGN_OR_RETURN(auto layer, store.get_layer(id));
  // Accepts every kind that is_point_layer accepts, so the message names no single expected kind
  // as require_layer_kind does.
  if (is_point_layer(layer.kind)) return layer;
  return Err(AppError::internal(fmt::format("{}: layer {} is {}, expected a point layer", op,
                                            id.value, layer_kind_debug(layer.kind))));
}

AppResult<TileAttr> parse_attr(const std::optional<std::string>& attr) {
  // Only an absent attribute falls back to the value column. A name that is not recognised is an
  // error, so a misspelling does not silently colour by something else.
  if (!attr) return TileAttr::Value;
  if (std::optional<TileAttr> parsed = parse_sensor_column(*attr)) return *parsed;
  return Err(AppError::internal(fmt::format("unknown color attribute: {}", *attr)));
}

// ---------------------------------------------------------------------------

namespace {

// Runs body(store) with the project guard held; store errors converted.
template <class F>
auto with_store(AppState& state, F body) -> decltype(body(std::declval<storage::SqliteStore&>())) {
  // The guard lives until body has returned, which makes each command built on this one
  // uninterrupted step on the project. What body returns must own its data, because the store may
  // be used by others as soon as the guard is gone.
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  return body(project->store());
}

// Turns a store status into an application status: QV_TRY converts the error on its way out. The
// setters need it because their lambdas return AppStatus.
AppStatus status_of(CoreStatus s) {
  QV_TRY(std::move(s));
  return {};
}

}  // namespace

AppResult<std::vector<LayerDto>> layer_list(AppState& state) {
  // All layers are read under one guard, so the list shows a single state of the project. An error
  // on any layer fails the whole list.
  return with_store(state, [](storage::SqliteStore& store) -> AppResult<std::vector<LayerDto>> {
    QV_ASSIGN_OR_RETURN(auto layers, store.list_layers());
    std::vector<LayerDto> out;
    out.reserve(layers.size());
    for (const Layer& layer : layers) {
      // The files' stored counts: counting the rows would take time in
      // proportion to the layer's size, under the project guard.
      QV_ASSIGN_OR_RETURN(auto count, store.layer_stored_row_count(layer.id));
      LayerDto dto = LayerDto::from_layer(layer, count);
      if (layer.kind == LayerKind::Sensor) {
        QV_ASSIGN_OR_RETURN(auto files, store.list_files(layer.id));
        for (const SourceFile& f : files) {
          // The first file with a template decides, in the order list_files gives them. For
          // templates none, "a", "b" the model is "a"; with no template at all it stays unset.
          if (f.template_id) {
            dto.sensor_model = f.template_id;
            break;
          }
        }
      } else if (layer.kind == LayerKind::Boundaries) {
        QV_ASSIGN_OR_RETURN(auto shapes, store.boundary_repo().fetch_all(layer.id));
        bool has_text = false;
        for (const BoundaryFeature& f : shapes) {
          // A name made of white space only does not count as text. The search stops at the first
          // name that does.
          if (f.name && !formats::trim_white_space(*f.name).empty()) {
            has_text = true;
            break;
          }
        }
        // Set for boundary layers in both cases, true or false; for other kinds the field keeps
        // its default.
        dto.boundary_has_text = has_text;
      }
      out.push_back(std::move(dto));
    }
    return out;
  });
}

AppResult<std::vector<SourceFileDto>> layer_files(AppState& state, LayerId id) {
  return with_store(state,
                    [id](storage::SqliteStore& store) -> AppResult<std::vector<SourceFileDto>> {
                      QV_ASSIGN_OR_RETURN(auto files, store.list_files(id));
                      std::vector<SourceFileDto> out;
                      out.reserve(files.size());
                      // Copies each record into a reply object, so nothing in the result refers to
                      // the store once the guard is released.
                      for (const SourceFile& f : files) out.push_back(SourceFileDto::from_file(f));
                      return out;
                    });
}

AppResult<LayerDto> layer_create(AppState& state, const std::string& name, LayerKind kind) {
  return with_store(state, [&](storage::SqliteStore& store) -> AppResult<LayerDto> {
    QV_ASSIGN_OR_RETURN(auto id, store.create_layer(name, kind));
    // Read back so that the reply shows the record as stored, including whatever the store filled
    // in. The count is 0 because a layer just created has no rows yet.
    QV_ASSIGN_OR_RETURN(auto layer, store.get_layer(id));
    return LayerDto::from_layer(layer, 0);
  });
}

AppStatus layer_rename(AppState& state, LayerId id, const std::string& name) {
  return with_store(state, [&](storage::SqliteStore& store) -> AppStatus {
    return status_of(store.rename_layer(id, name));
  });
}

AppStatus layer_set_visibility(AppState& state, LayerId id, bool visible) {
  return with_store(state, [&](storage::SqliteStore& store) -> AppStatus {
    return status_of(store.set_visibility(id, visible));
  });
}

AppResult<std::optional<BboxDto>> layer_bbox(AppState& state, LayerId id) {
  return with_store(state, [id](storage::SqliteStore& store) -> AppResult<std::optional<BboxDto>> {
    // Fetched for its kind, which layer_extent needs; an unknown id fails here and is not reported
    // as a layer without a box.
    QV_ASSIGN_OR_RETURN(auto layer, store.get_layer(id));
    QV_ASSIGN_OR_RETURN(auto box, store.layer_extent(id, layer.kind));
    // A box with a member that is not finite (rows stored before positions
    // were checked) has no centre a map could show: no box at all.
    if (!box || !std::isfinite(box->min_lat) || !std::isfinite(box->max_lat) ||
        !std::isfinite(box->min_lon) || !std::isfinite(box->max_lon)) {
      return std::optional<BboxDto>();
    }
    return std::optional<BboxDto>(BboxDto{*box});
  });
}

// ---------------------------------------------------------------------------
// Style setters: read-modify-write of the whole record under the guard.

namespace {

// Because one guard covers both the read and the write, two setters running at once cannot lose
// each other's fields. The change works on the decoded record, so fields it leaves alone survive:
// setting the sensor type on {"arrowColorIdx":2} keeps the 2.
template <class F>
AppStatus update_style(AppState& state, LayerId id, F change) {
  return with_store(state, [&](storage::SqliteStore& store) -> AppStatus {
    QV_ASSIGN_OR_RETURN(auto layer, store.get_layer(id));
    // A stored text that cannot be read decodes to an empty style, so the write below replaces it
    // with just the fields set by this change.
    LayerStyle style = LayerStyle::deserialize(
        layer.style_json ? std::optional<std::string_view>(*layer.style_json) : std::nullopt);
    change(style);
    // Declared outside the branch because the view passed to the store points into it and must
    // stay valid during the call.
    std::optional<std::string> text;
    // When the last field is cleared, the stored style is removed and not kept as an empty object,
    // which puts the layer back to having no style.
    if (!style.all_absent()) text = style.to_json();
    return status_of(
        store.set_style_json(id, text ? std::optional<std::string_view>(*text) : std::nullopt));
  });
}

}  // namespace

AppStatus layer_set_arrow_color(AppState& state, LayerId id, std::optional<uint32_t> color_idx) {
  // An absent index clears the field, so the same call serves to set a colour and to remove it.
  return update_style(state, id, [&](LayerStyle& s) { s.arrow_color_idx = color_idx; });
}

AppStatus layer_set_sensor_type(AppState& state, LayerId id,
                                const std::optional<std::string>& sensor_type) {
  // Checked before the guard is taken, so a bad value touches nothing. The comparison is exact, so
  // "TDLAS" is refused; an absent type passes and clears the field.
  if (sensor_type && *sensor_type != "tdlas" && *sensor_type != "sniffer") {
    return Err(AppError::internal(
        fmt::format("invalid sensor type '{}' (expected 'tdlas' or 'sniffer')", *sensor_type)));
  }
  return update_style(state, id, [&](LayerStyle& s) { s.sensor_type = sensor_type; });
}

AppStatus layer_set_sensor_style(AppState& state, LayerId id,
                                 std::optional<std::string> stroke_color,
                                 std::optional<float> stroke_width,
                                 std::optional<bool> fill_enabled,
                                 std::optional<std::string> radius_mode,
                                 std::optional<float> radius_meters) {
  // All five fields are replaced together. An argument left absent clears its field, so a caller
  // that wants to change only the width must send the other four values as well.
  return update_style(state, id, [&](LayerStyle& s) {
    // The strings are moved out of the parameters, which works because update_style calls the
    // change once at most.
    s.sensor_stroke_color = std::move(stroke_color);
    s.sensor_stroke_width = stroke_width;
    s.sensor_fill_enabled = fill_enabled;
    s.sensor_radius_mode = std::move(radius_mode);
    s.sensor_radius_meters = radius_meters;
  });
}

AppStatus layer_set_boundary_style(AppState& state, LayerId id, std::optional<uint32_t> color_idx,
                                   std::optional<bool> fill_enabled,
                                   std::optional<float> line_width) {
  // Like the sensor style, this replaces the three fields as a group; an absent argument clears
  // the stored value and does not mean "leave as is".
  return update_style(state, id, [&](LayerStyle& s) {
    s.boundary_color_idx = color_idx;
    s.boundary_fill_enabled = fill_enabled;
    s.boundary_line_width = line_width;
  });
}

AppStatus layer_set_annotation_visible(AppState& state, LayerId id, bool visible) {
  return update_style(state, id, [&](LayerStyle& s) {
    // Hidden is stored as an absent field, never as false. Turning the annotation off on a layer
    // with no other style field thus removes the stored style altogether.
    s.annotation_visible = visible ? std::optional<bool>(true) : std::nullopt;
  });
}

// ---------------------------------------------------------------------------

void register_layer_commands(Dispatcher& d) {
  // These commands are all registered as sync. Each handler decodes its arguments first, and the
  // first failure becomes the outcome, so the project guard is not taken for a malformed call.
  d.add_sync("layer_list", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    return reply(layer_list(*state));
  });
  d.add_sync("layer_files", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(layer_files(*state, LayerId(id)));
  });
  d.add_sync("layer_create", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::string>("name"));
    // KindArg does the checking of the kind's name, so layer_create only ever gets a valid
    // LayerKind from here.
    QV_ASSIGN_OR_RETURN(KindArg kind, c.arg<KindArg>("kind"));
    return reply(layer_create(*state, name, kind.kind));
  });
  d.add_sync("layer_rename", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::string>("name"));
    return reply(layer_rename(*state, LayerId(id), name));
  });
  d.add_sync("layer_set_visibility", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(bool visible, c.arg<bool>("visible"));
    return reply(layer_set_visibility(*state, LayerId(id), visible));
  });
  d.add_sync("layer_bbox", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    return reply(layer_bbox(*state, LayerId(id)));
  });
  d.add_sync("layer_set_sensor_type", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto type, c.arg<std::optional<std::string>>("sensorType"));
    return reply(layer_set_sensor_type(*state, LayerId(id), type));
  });
  d.add_sync("layer_set_sensor_style", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    // Each style argument is optional, and an absent one reaches the setter as a request to clear
    // that field.
    QV_ASSIGN_OR_RETURN(auto color, c.arg<std::optional<std::string>>("strokeColor"));
    QV_ASSIGN_OR_RETURN(auto width, c.arg<std::optional<float>>("strokeWidth"));
    QV_ASSIGN_OR_RETURN(auto fill, c.arg<std::optional<bool>>("fillEnabled"));
    QV_ASSIGN_OR_RETURN(auto mode, c.arg<std::optional<std::string>>("radiusMode"));
    QV_ASSIGN_OR_RETURN(auto radius, c.arg<std::optional<float>>("radiusMeters"));
    return reply(layer_set_sensor_style(*state, LayerId(id), std::move(color), width, fill,
                                        std::move(mode), radius));
  });
  d.add_sync("layer_set_boundary_style", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto fill, c.arg<std::optional<bool>>("fillEnabled"));
    QV_ASSIGN_OR_RETURN(auto width, c.arg<std::optional<float>>("lineWidth"));
    QV_ASSIGN_OR_RETURN(auto color, c.arg<std::optional<uint32_t>>("colorIdx"));
    // The setter takes colour, fill and width, not the order in which they are decoded above.
    // Optionals of these types convert into one another implicitly, so swapped arguments could
    // compile and store wrong values.
    return reply(layer_set_boundary_style(*state, LayerId(id), color, fill, width));
  });
  d.add_sync("layer_set_arrow_color", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto color, c.arg<std::optional<uint32_t>>("colorIdx"));
    return reply(layer_set_arrow_color(*state, LayerId(id), color));
  });
  d.add_sync("layer_set_annotation_visible", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    // A plain bool, unlike the optional style arguments: the setter itself decides how false is
    // stored.
    QV_ASSIGN_OR_RETURN(bool visible, c.arg<bool>("visible"));
    return reply(layer_set_annotation_visible(*state, LayerId(id), visible));
  });
}

}  // namespace qv::app::commands
