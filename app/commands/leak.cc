// algo_leak_detection: reads, leak::run, the Leaks layer.
#include "app/commands/leak.h"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/analysis.h"
#include "app/commands/project.h"
#include "app/spine/json.h"
#include "core/numfmt.h"
#include "core/saturate.h"
#include "formats/wkb.h"
#include "storage/ingest.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {
// Names the operation for the shared checks, require_positive and require_sensor_source. The
// messages built below spell the same words out, so a change here has to be made there too.
constexpr std::string_view kOp = "leak detection";
constexpr std::string_view kTag = "<algorithm:leak_detection>";

// A finite float in its JSON form, anything else null.
std::optional<double> finite(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// Runs on the merged settings. check_leak_overrides has already passed the caller's eps by then,
// so what this still catches is an eps from the project's configuration, known only once the
// project has been read.
AppStatus check_leak_parameters(const LeakDetectionConfig& c) {
  return require_positive(kOp, "dbscanEpsM", c.dbscan_eps_m);
}

// A leak is stored only where a map can place it. The centroid of readings
// of one sign always is; readings or wind speeds below zero can push a
// weighted mean anywhere.
AppStatus check_leak_positions(std::span<const algo::leak::ClusterData> clusters) {
  for (const auto& c : clusters) {
    // Written as a negated "inside" test so that a NaN coordinate, for which every comparison is
    // false, is refused too. The limits themselves pass: latitude 90 is accepted, 90.5 is not.
    if (!(std::fabs(c.lat) <= 90 && std::fabs(c.lon) <= 180)) {
      return Err(AppError::internal(
          fmt::format("leak detection: the weighted centroid of cluster {} lies off the globe "
                      "(latitude {}, longitude {}); negative readings or wind speeds upset its "
                      "weights",
                      c.cluster_id, display_float(c.lat), display_float(c.lon))));
    }
  }
  return {};
}

// What phase 1 reads.
struct LeakReads {
  // Taken under the guard together with the reads and handed to write_output_layer at the end,
  // because the detection in between runs without the project lock.
  uint64_t serial = 0;
  std::string source_name;
  std::vector<SensorPoint> points;
  // Absent when no wind layer was named; an empty vector means a named layer that holds no
  // samples.
  std::optional<std::vector<WindSample>> wind;
  // The polygons of all boundary features in one flat list. It is empty without a boundary layer,
  // and also when the layer's features yield no polygon.
  std::vector<PolygonRings> sectors;
  LeakDetectionConfig config;
};

// Everything needed from the project is gathered here under one guard, the layer checks and
// settings first and the source rows last. The first failure ends the read, so a wrong layer id is
// reported before the rows are fetched.
AppResult<LeakReads> read_leak_inputs(AppState& state, const LeakDetectionArgs& args) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  storage::SqliteStore& store = project->store();
  LeakReads r;
  r.serial = project->serial();
  QV_ASSIGN_OR_RETURN(const Layer source, require_sensor_source(store, args.source_layer_id, kOp));
  r.source_name = source.name;
  if (args.wind_layer_id) {
    QV_ASSIGN_OR_RETURN(const Layer wind, store.get_layer(*args.wind_layer_id));
    if (wind.kind != LayerKind::Wind) {
      return Err(AppError::internal(fmt::format(
          "leak detection: wind_layer_id {} is not a WIND layer", args.wind_layer_id->value)));
    }
    QV_ASSIGN_OR_RETURN(r.wind, store.wind_repo().fetch_all(*args.wind_layer_id));
  }
  if (args.boundary_layer_id) {
    QV_ASSIGN_OR_RETURN(const Layer b, store.get_layer(*args.boundary_layer_id));
    if (b.kind != LayerKind::Boundaries) {
      return Err(AppError::internal(
          fmt::format("leak detection: boundary_layer_id {} is not a BOUNDARIES layer",
                      args.boundary_layer_id->value)));
    }
    QV_ASSIGN_OR_RETURN(const auto features,
                        store.boundary_repo().fetch_all(*args.boundary_layer_id));
    // One geometry that cannot be decoded fails the whole run instead of being left out of the
    // sector filter. The number in the message is the feature's position in the fetched list,
    // counted from 0, not an id.
    for (size_t i = 0; i < features.size(); ++i) {
      auto polygons = formats::wkb_to_polygons(features[i].geom_wkb);
      if (!polygons) {
        return Err(AppError::internal(
            fmt::format("leak detection: sector feature {}: {}", i, polygons.error().message())));
      }
      // A feature can hold several polygons and each becomes its own sector: two features with 3
      // and 1 polygons give 4 entries, which is the count no_leaks_reason reports.
      for (auto& p : *polygons) r.sectors.push_back(std::move(p));
    }
  }
  QV_ASSIGN_OR_RETURN(const AppConfig config, load_project_config(store));
  r.config = merge_leak_overrides(config.leak_detection, args.overrides);
  // Has to stay the last read: the guard is moved into this call, so nothing after it may rely on
  // the lock. Besides the position, only the fields in kLeakDetectionFields are requested.
  QV_ASSIGN_OR_RETURN(r.points, read_rows_off_the_lock(std::move(guard), store,
                                                       args.source_layer_id, kLeakDetectionFields));
  return r;
}

// Explains an empty result by counting the rows above the threshold again, then choosing between
// three messages: nothing above it, rows above it with a sector filter in play, or rows above it
// without one.
std::string no_leaks_reason(const LeakReads& r) {
  const double threshold = r.config.threshold_ppm_m;
  uint64_t above = 0;
  for (const SensorPoint& p : r.points) {
    // The comparison is strict, and absent or non-finite readings do not count. With a threshold
    // of 5.0, the readings 5.0, 7.2, NaN and an absent one give a count of 1.
    if (p.value && std::isfinite(*p.value) && *p.value > threshold) ++above;
  }
  if (above == 0) {
    return fmt::format(
        "no rows exceed the threshold ({:.1f} ppm·m). Lower `thresholdPpmM` or check the source "
        "data has values in the expected range.",
        threshold);
  }
  // With sectors, the empty result does not tell whether clustering found nothing or the filter
  // dropped every cluster, so the message names both causes.
  if (!r.sectors.empty()) {
    return fmt::format(
        "{} row(s) exceed the threshold but no leak survived the pipeline. Either DBSCAN found no "
        "clusters (eps={:.1f} m, min_samples={}), or every detected cluster fell outside the {} "
        "boundary polygon(s) used as sector filter. Try widening `dbscanEpsM`, lowering "
        "`dbscanMinSamples`, or removing the boundary layer from the dialog.",
        above, r.config.dbscan_eps_m, r.config.dbscan_min_samples, r.sectors.size());
  }
  return fmt::format(
      "{} row(s) exceed the threshold but DBSCAN found no clusters (eps={:.1f} m, "
      "min_samples={}). Try widening `dbscanEpsM` or lowering `dbscanMinSamples`.",
      above, r.config.dbscan_eps_m, r.config.dbscan_min_samples);
}

}  // namespace

void LeakDetectionResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("outputLayerId", output_layer_id.value).field("outputLayerName", output_layer_name);
  o.field("leakCount", leak_count).field("windDirectionDeg", wind_direction_deg);
  o.field("windSpeedMs", wind_speed_ms);
  if (wind_note) o.field("windNote", *wind_note);
  o.close();
}

// The configuration is taken by value, so the caller's copy stays as it was. Presence decides, not
// the value: an override of 0 replaces a configured 100. Nothing is validated here, and a new
// setting needs its own line or its override has no effect.
LeakDetectionConfig merge_leak_overrides(LeakDetectionConfig c, const LeakDetectionOverrides& o) {
  c.threshold_ppm_m = o.threshold_ppm_m.value_or(c.threshold_ppm_m);
  c.dbscan_eps_m = o.dbscan_eps_m.value_or(c.dbscan_eps_m);
  c.dbscan_min_samples = o.dbscan_min_samples.value_or(c.dbscan_min_samples);
  c.wind_skip_threshold_ms = o.wind_skip_threshold_ms.value_or(c.wind_skip_threshold_ms);
  c.wind_position_d_clamp_m = o.wind_position_d_clamp_m.value_or(c.wind_position_d_clamp_m);
  c.downwind_cone_full_width_deg =
      o.downwind_cone_full_width_deg.value_or(c.downwind_cone_full_width_deg);
  c.secondary_max_distance_m = o.secondary_max_distance_m.value_or(c.secondary_max_distance_m);
  c.secondary_max_fraction = o.secondary_max_fraction.value_or(c.secondary_max_fraction);
  c.spatial_precision_buffer_m =
      o.spatial_precision_buffer_m.value_or(c.spatial_precision_buffer_m);
  return c;
}

// Passing the three floats through finite() is what turns a NaN or infinity into null. The fields
// are added in the key order the header promises, so a new key belongs at its sorted place.
std::string leak_cluster_extras(const algo::leak::ClusterData& c, LayerId source_layer) {
  std::string out;
  JsonObject o(out);
  o.field("cluster_id", c.cluster_id).field("point_count", c.point_count);
  o.field("source_layer_id", source_layer.value);
  o.field("spatial_precision_buffer_m", finite(c.spatial_precision_buffer_m));
  o.field("wind_direction_deg", finite(c.wind_direction_deg));
  o.field("wind_speed_ms", finite(c.wind_speed_ms));
  o.close();
  return out;
}

AppStatus push_leak_clusters(storage::IngestSink& sink,
                             std::span<const algo::leak::ClusterData> clusters,
                             LayerId source_layer) {
  for (const auto& c : clusters) {
    // A fresh row for each cluster, so nothing carries over from the previous one. What has no
    // column set here, such as the point count and the wind, travels in the extras text.
    SensorPoint row;
    row.lat = c.lat;
    row.lon = c.lon;
    row.value = c.value;
    row.extras_json = leak_cluster_extras(c, source_layer);
    QV_TRY(sink.push_sensor(row));
  }
  return {};
}

std::string default_leak_layer_name(std::string_view source_name, double threshold_ppm_m) {
  // The saturating cast matters because a plain conversion of NaN or an out-of-range double to an
  // integer is undefined in C++. The fraction is lost, so thresholds 12.1 and 12.9 on layer
  // "north" both give "north_leaks_12".
  return fmt::format("{}_leaks_{}", source_name, saturating_cast<int64_t>(threshold_ppm_m));
}

AppStatus check_leak_overrides(const LeakDetectionOverrides& overrides) {
  // An absent eps passes, since the configured value that will take its place is not known yet.
  if (overrides.dbscan_eps_m) QV_TRY(require_positive(kOp, "dbscanEpsM", *overrides.dbscan_eps_m));
  return {};
}

AppResult<LeakDetectionResult> run_leak_detection_impl(AppState& state,
                                                       const LeakDetectionArgs& args,
                                                       const CancelToken* cancel) {
  QV_TRY(check_leak_overrides(args.overrides));
  QV_ASSIGN_OR_RETURN(const LeakReads r, read_leak_inputs(state, args));
  QV_TRY(check_leak_parameters(r.config));

  algo::leak::LeakDetectionInput in;
  in.points = r.points;
  // Without a wind layer the input's wind keeps its default.
  if (r.wind) in.wind = *r.wind;
  in.sectors = r.sectors;
  in.threshold_ppm_m = r.config.threshold_ppm_m;
  in.dbscan_eps_m = r.config.dbscan_eps_m;
  in.dbscan_min_samples = r.config.dbscan_min_samples;
  in.wind_skip_threshold_ms = r.config.wind_skip_threshold_ms;
  in.wind_position_d_clamp_m = r.config.wind_position_d_clamp_m;
  in.downwind_cone_full_width_deg = r.config.downwind_cone_full_width_deg;
  in.secondary_max_distance_m = r.config.secondary_max_distance_m;
  in.secondary_max_fraction = r.config.secondary_max_fraction;
  in.spatial_precision_buffer_m = r.config.spatial_precision_buffer_m;
  const std::vector<algo::leak::ClusterData> clusters = algo::leak::run(in);
  // An empty result is an error and returns before any write, so no Leaks layer without rows is
  // created. It also guarantees the first cluster that the reply reads below.
  if (clusters.empty()) {
    return Err(
        AppError::internal(fmt::format("Leak detection produced no leaks for layer \"{}\": {}",
                                       r.source_name, no_leaks_reason(r))));
  }
  // Comes before the write, so a single cluster off the globe refuses the run before an output
  // layer is begun.
  QV_TRY(check_leak_positions(clusters));

  NewLayer new_layer;
  new_layer.name = output_layer_name(
      args.output_layer_name, default_leak_layer_name(r.source_name, r.config.threshold_ppm_m));
  new_layer.kind = LayerKind::Leaks;
  new_layer.algorithm_tag = kTag;
  new_layer.display_name = fmt::format("leak-detection ({} clusters)", clusters.size());
  new_layer.source = args.source_layer_id;
  // The callback captures the clusters and arguments by reference, so it must run before this call
  // returns. An error from pushing a row is returned through it. The cancel token is handed on to
  // this step alone.
  QV_ASSIGN_OR_RETURN(
      const WrittenLayer written,
      write_output_layer(state, r.serial, cancel, new_layer, [&](storage::IngestSink& sink) {
        return push_leak_clusters(sink, clusters, args.source_layer_id);
      }));
  LeakDetectionResult result;
  result.wind_direction_deg = clusters.front().wind_direction_deg;
  result.wind_speed_ms = clusters.front().wind_speed_ms;
  // Asks about the same input the detection was given, so that wind left out for this reason is
  // explained in the reply.
  if (algo::leak::wind_speed_mean_overflows(in))
    result.wind_note = std::string(kWindSpeedOverflowNote);
  // Name, id and count come from the written layer rather than from the request, so the reply
  // describes what was stored.
  result.output_layer_name = written.name;
  result.output_layer_id = written.id;
  result.leak_count = written.row_count;
  return result;
}

void register_leak_command(Dispatcher& d) {
  // Arguments are decoded before the job step is built, so a missing or mistyped one is answered
  // without starting a detection.
  d.add_async("algo_leak_detection", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    LeakDetectionArgs args;
    QV_ASSIGN_OR_RETURN(const int64_t source, c.arg<int64_t>("sourceLayerId"));
    QV_ASSIGN_OR_RETURN(const auto wind, c.arg<std::optional<int64_t>>("windLayerId"));
    QV_ASSIGN_OR_RETURN(const auto boundary, c.arg<std::optional<int64_t>>("boundaryLayerId"));
    QV_ASSIGN_OR_RETURN(args.output_layer_name,
                        c.arg<std::optional<std::string>>("outputLayerName"));
    QV_ASSIGN_OR_RETURN(args.overrides, c.arg<LeakDetectionOverrides>("overrides"));
    args.source_layer_id = LayerId(source);
    if (wind) args.wind_layer_id = LayerId(*wind);
    if (boundary) args.boundary_layer_id = LayerId(*boundary);
    // The job's callback holds its own copy of the arguments, because the local ones end with this
    // handler. The state is moved into the step and comes back to the callback as a reference.
    return analysis_job_step<LeakDetectionResult>(
        c, std::move(state), "Running leak detection…", 6, [args](AppState& s, JobHandle& job) {
          return run_leak_detection_impl(s, args, &job.token());
        });
  });
}

}  // namespace qv::app::commands
