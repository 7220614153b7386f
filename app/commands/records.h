// Argument records read by their own rules (an object, or an array of the
// members in declared order) and the reply records of the ingest commands.
//
// Reading a record: an object's members are visited in ascending byte order
// of their keys (the order the parsed arguments hold them); unknown keys are
// skipped; null makes an optional member absent; the first bad member ends
// the reading; a required member never seen is "missing field `…`". An
// array gives the members in declared order and must have exactly as many
// elements. Any other value is "invalid type: …, expected struct <Name>".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "core/model.h"

namespace qv::app::commands {

template <class R>
struct RecordField {
  std::string_view key;
  bool optional = false;
  // Reads the member from a JSON value (null included) into the record.
  std::function<Result<void, std::string>(R&, const nlohmann::json&)> read;
};

// A member of kind T (an optional<...> member is optional).
template <class R, class T>
RecordField<R> record_field(std::string_view key, T R::*member) {
  RecordField<R> f;
  f.key = key;
  f.optional = kIsOptionalArg<T>;
  f.read = [member](R& record, const nlohmann::json& v) -> Result<void, std::string> {
    auto value = ArgKind<T>::decode(v);
    if (!value) return Err(std::move(value).error());
    record.*member = std::move(*value);
    return {};
  };
  return f;
}

// name: the record's type name, "PlumeOverrides"; messages say "struct …".
template <class R>
Result<R, std::string> decode_record(const nlohmann::json& v, std::string_view name,
                                     const std::vector<RecordField<R>>& fields) {
  const std::string expected = fmt::format("struct {}", name);
  R record{};
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        seen[i] = true;
        if (auto r = fields[i].read(record, it.value()); !r) return Err(std::move(r).error());
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional) {
        return Err(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    return record;
  }
  if (v.is_array()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        return Err(fmt::format("invalid length {}, expected {} with {} elements", v.size(),
                               expected, fields.size()));
      }
      if (auto r = fields[i].read(record, v[i]); !r) return Err(std::move(r).error());
    }
    if (v.size() > fields.size()) {
      return Err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    return record;
  }
  return Err(invalid_type(v, expected));
}

// ---------------------------------------------------------------------------
// Argument records. Every member absent means "use the analysis's own value".

// "overrides" of algo_plume_q (optional as a whole).
struct PlumeOverrides {
  std::optional<uint32_t> n_planes;
  std::optional<double> buffer_m;
  std::optional<double> bin_width_m;
  std::optional<double> background_quantile;
  std::optional<double> min_wind_speed_ms;
  std::optional<uint32_t> min_samples;
  std::optional<double> min_mean_angle_deg;
  friend bool operator==(const PlumeOverrides&, const PlumeOverrides&) = default;

  static Result<PlumeOverrides, std::string> decode(const nlohmann::json& v);
};

// "overrides" of algo_leak_detection (required as a whole; {} for none).
struct LeakDetectionOverrides {
  std::optional<double> threshold_ppm_m;
  std::optional<double> dbscan_eps_m;
  std::optional<uint32_t> dbscan_min_samples;
  std::optional<double> wind_skip_threshold_ms;
  std::optional<double> wind_position_d_clamp_m;
  std::optional<double> downwind_cone_full_width_deg;
  std::optional<double> secondary_max_distance_m;
  std::optional<double> secondary_max_fraction;
  std::optional<double> spatial_precision_buffer_m;
  friend bool operator==(const LeakDetectionOverrides&, const LeakDetectionOverrides&) = default;

  static Result<LeakDetectionOverrides, std::string> decode(const nlohmann::json& v);
};

// "options" of ingest_csv_wind (required).
struct WindIngestOptions {
  std::optional<int64_t> clip_ts_min_ms;
  std::optional<int64_t> clip_ts_max_ms;
  bool average_single = false;  // required
  std::optional<double> move_to_lat;
  std::optional<double> move_to_lon;
  friend bool operator==(const WindIngestOptions&, const WindIngestOptions&) = default;

  static Result<WindIngestOptions, std::string> decode(const nlohmann::json& v);
};

// ---------------------------------------------------------------------------
// Reply records, written compact with their keys in this order.

// ingest_csv, ingest_csv_manual, kml_import.
struct IngestResult {
  LayerId layer_id;
  uint32_t file_idx = 0;
  uint32_t row_count = 0;
  std::vector<std::string> warnings;  // always written, [] when none

  void append_json(std::string& out) const;
};

// ingest_csv_wind.
struct WindIngestResult {
  LayerId layer_id;
  uint32_t files_ingested = 0;
  uint32_t rows_ingested = 0;
  uint32_t rows_clipped_out = 0;
  bool averaged = false;

  void append_json(std::string& out) const;
};

// One element of ingest_match's reply.
struct TemplateMatchDto {
  std::string name;
  LayerKind layer_kind = LayerKind::Sensor;
  std::optional<std::string> primary_value;
  std::optional<std::string> sensor_type;  // "tdlas" or "sniffer"
  std::string source;                      // "bundled" or "user"
  uint64_t score = 0;

  void append_json(std::string& out) const;
};

}  // namespace qv::app::commands
