// Member tables of the argument records and the reply record writers.
#include "app/commands/records.h"

#include "app/spine/json.h"

namespace qv::app::commands {

Result<PlumeOverrides, std::string> PlumeOverrides::decode(const nlohmann::json& v) {
  using R = PlumeOverrides;
  static const std::vector<RecordField<R>> fields = {
      record_field("nPlanes", &R::n_planes),
      record_field("bufferM", &R::buffer_m),
      record_field("binWidthM", &R::bin_width_m),
      record_field("backgroundQuantile", &R::background_quantile),
      record_field("minWindSpeedMs", &R::min_wind_speed_ms),
      record_field("minSamples", &R::min_samples),
      record_field("minMeanAngleDeg", &R::min_mean_angle_deg),
  };
  return decode_record(v, "PlumeOverrides", fields);
}

Result<LeakDetectionOverrides, std::string> LeakDetectionOverrides::decode(
    const nlohmann::json& v) {
  using R = LeakDetectionOverrides;
  static const std::vector<RecordField<R>> fields = {
      record_field("thresholdPpmM", &R::threshold_ppm_m),
      record_field("dbscanEpsM", &R::dbscan_eps_m),
      record_field("dbscanMinSamples", &R::dbscan_min_samples),
      record_field("windSkipThresholdMs", &R::wind_skip_threshold_ms),
      record_field("windPositionDClampM", &R::wind_position_d_clamp_m),
      record_field("downwindConeFullWidthDeg", &R::downwind_cone_full_width_deg),
      record_field("secondaryMaxDistanceM", &R::secondary_max_distance_m),
      record_field("secondaryMaxFraction", &R::secondary_max_fraction),
      record_field("spatialPrecisionBufferM", &R::spatial_precision_buffer_m),
  };
  return decode_record(v, "LeakDetectionOverrides", fields);
}

Result<WindIngestOptions, std::string> WindIngestOptions::decode(const nlohmann::json& v) {
  using R = WindIngestOptions;
  static const std::vector<RecordField<R>> fields = {
      record_field("clipTsMinMs", &R::clip_ts_min_ms),
      record_field("clipTsMaxMs", &R::clip_ts_max_ms),
      record_field("averageSingle", &R::average_single),
      record_field("moveToLat", &R::move_to_lat),
      record_field("moveToLon", &R::move_to_lon),
  };
  return decode_record(v, "WindIngestOptions", fields);
}

void IngestResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("layerId", layer_id.value).field("fileIdx", file_idx).field("rowCount", row_count);
  o.field("warnings", warnings);
  o.close();
}

void WindIngestResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("layerId", layer_id.value).field("filesIngested", files_ingested);
  o.field("rowsIngested", rows_ingested).field("rowsClippedOut", rows_clipped_out);
  o.field("averaged", averaged);
  o.close();
}

void TemplateMatchDto::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("name", name).field("layerKind", layer_kind_text(layer_kind));
  o.field("primaryValue", primary_value).field("sensorType", sensor_type);
  o.field("source", source).field("score", score);
  o.close();
}

}  // namespace qv::app::commands
