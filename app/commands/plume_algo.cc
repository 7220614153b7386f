// algo_plume_q: reads, one wind, plume::run per shape, statistics and
// chords stored on the shapes.
#include "app/commands/plume_algo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "algorithms/plume.h"
#include "app/commands/analysis.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "core/numfmt.h"
#include "formats/wkb.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {
constexpr std::string_view kOp = "plume";
constexpr std::string_view kLogTarget = "qv_app::commands::plume_algo";
// The two factors are inverses. choose_plume_wind needs both, as it averages directions through
// sine and cosine in radians and reports degrees.
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// The parameters of one run: each override or its default.
struct PlumeRunParams {
  uint32_t n_planes = PlumeDefaults::kNPlanes;
  double buffer_m = PlumeDefaults::kBufferM;
  double bin_width_m = PlumeDefaults::kBinWidthM;
  double background_quantile = PlumeDefaults::kBackgroundQuantile;
  double min_wind_speed_ms = PlumeDefaults::kMinWindSpeedMs;
  uint32_t min_samples = PlumeDefaults::kMinSamples;
  double min_mean_angle_deg = PlumeDefaults::kMinMeanAngleDeg;
};

// Merges field by field, so an override of bufferM alone changes that value and leaves the other
// six at their defaults. Without overrides the defaults are returned unchanged.
PlumeRunParams effective_params(const std::optional<PlumeOverrides>& o) {
  PlumeRunParams p;
  if (!o) return p;
  p.n_planes = o->n_planes.value_or(p.n_planes);
  p.buffer_m = o->buffer_m.value_or(p.buffer_m);
  p.bin_width_m = o->bin_width_m.value_or(p.bin_width_m);
  p.background_quantile = o->background_quantile.value_or(p.background_quantile);
  p.min_wind_speed_ms = o->min_wind_speed_ms.value_or(p.min_wind_speed_ms);
  p.min_samples = o->min_samples.value_or(p.min_samples);
  p.min_mean_angle_deg = o->min_mean_angle_deg.value_or(p.min_mean_angle_deg);
  return p;
}

// Works on the merged parameters, so defaults and overrides pass the same tests. The first failing
// one is reported; n_planes, background_quantile and min_mean_angle_deg are not tested here.
AppStatus check_plume_parameters(const PlumeRunParams& p) {
  QV_TRY(require_positive(kOp, "bufferM", p.buffer_m));
  QV_TRY(require_positive(kOp, "binWidthM", p.bin_width_m));
  QV_TRY(require_positive(kOp, "minWindSpeedMs", p.min_wind_speed_ms));
  return require_nonzero(kOp, "minSamples", p.min_samples);
}

// The kind alone decides; role and expected serve only the message, for example "plume: wind layer
// 7 must be a WIND layer". The layer is returned so that the caller can use its name without a
// second lookup.
AppResult<Layer> require_kind(storage::SqliteStore& store, LayerId id, LayerKind kind,
                              std::string_view role, std::string_view expected) {
  QV_ASSIGN_OR_RETURN(Layer layer, store.get_layer(id));
  if (layer.kind != kind) {
    return Err(
        AppError::internal(fmt::format("plume: {} layer {} must be a {} layer (got {})", role,
                                       id.value, expected, layer_kind_debug(layer.kind))));
  }
  return layer;
}

struct PlumeReads {
  // Identifies the project that was read. The write phase compares it, because another project may
  // have been opened while the flow rates were computed.
  uint64_t serial = 0;
  std::string plume_layer_name;
  std::vector<SensorPoint> rows;
  std::vector<WindSample> samples;
  std::vector<PlumeShapeInput> shapes;
  // The shapes as stored when read, in the order of `shapes`: the write
  // stores a shape's results only while it is still exactly this.
  std::vector<std::pair<uint32_t, PlumeFeature>> as_read;
};

// Gathers everything the computation needs, so that it can run without the project guard. The
// cheap checks of kinds and shapes come first, ahead of the sensor rows.
AppResult<PlumeReads> read_plume_inputs(AppState& state, const PlumeQRunArgs& args) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  storage::SqliteStore& store = project->store();
  PlumeReads r;
  r.serial = project->serial();
  QV_TRY(require_kind(store, args.source_layer_id, LayerKind::Sensor, "source", "SENSOR"));
  QV_TRY(require_kind(store, args.wind_layer_id, LayerKind::Wind, "wind", "WIND"));
  QV_ASSIGN_OR_RETURN(const Layer plume, require_kind(store, args.plume_layer_id, LayerKind::Plumes,
                                                      "plume", "PLUMES"));
  r.plume_layer_name = plume.name;
  QV_ASSIGN_OR_RETURN(r.samples, store.wind_repo().fetch_all(args.wind_layer_id));
  QV_ASSIGN_OR_RETURN(auto features, store.plume_repo().fetch_all_indexed(args.plume_layer_id));
  if (features.empty()) {
    return Err(AppError::internal("plume: layer has no polygon yet — draw one on the map first"));
  }
  // The order of these two lines matters: the decoder takes its argument by value and so works on
  // a copy, after which the originals are moved into as_read. Swapped, the decoder would receive
  // the emptied vector.
  r.shapes = decode_plume_polygons(features);
  r.as_read = std::move(features);
  // The guard is given away here, so this must stay the last step: nothing after it may rely on
  // the project being held. Only the fields named by kPlumeFlowFields are asked for.
  QV_ASSIGN_OR_RETURN(r.rows, read_rows_off_the_lock(std::move(guard), store, args.source_layer_id,
                                                     kPlumeFlowFields));
  return r;
}

// The spans are views, not copies, so the rows and the ring must outlive the returned parameters.
algo::plume::PlumeParams algo_params(std::span<const SensorPoint> points, std::span<const XY> ring,
                                     double wind_direction_deg, double wind_speed_ms,
                                     const PlumeRunParams& p) {
  algo::plume::PlumeParams in;
  in.points = points;
  in.vertices = ring;
  in.wind_direction_deg = wind_direction_deg;
  in.wind_speed_ms = wind_speed_ms;
  in.n_planes = p.n_planes;
  in.buffer_m = p.buffer_m;
  in.bin_width_m = p.bin_width_m;
  in.background_quantile = p.background_quantile;
  in.min_wind_speed_ms = p.min_wind_speed_ms;
  in.min_samples = p.min_samples;
  in.min_mean_angle_deg = p.min_mean_angle_deg;
  return in;
}

// A shape's result and the chords to store for it.
struct ShapeOutcome {
  PlumeShapeResult result;
  // Absent when no plane had signal or a statistic is not finite. An outcome with an error has
  // neither statistics nor planes, and the write phase passes that emptiness on to the repository
  // like any other result.
  std::optional<PlumeFlowStats> stats;
  std::vector<PlumePlaneRecord> planes;
};

// Problems with one shape end up in its result's error and not in a failed return, so one bad
// outline does not cost the other shapes their flow rates.
ShapeOutcome compute_shape(const PlumeShapeInput& shape, std::span<const SensorPoint> rows,
                           const ChosenWind& wind, const PlumeRunParams& p) {
  ShapeOutcome out;
  // Set before the first early return, so that a failed shape can still be told apart in the reply
  // and matched by the write phase.
  out.result.idx = shape.idx;
  out.result.name = shape.name;
  if (!shape.outer_ring) {
    out.result.error = "polygon has no usable outer ring";
    return out;
  }
  // A mean over a sample that is not finite is not finite either; the
  // planes it would give are neither zero nor a flow rate.
  if (!std::isfinite(wind.speed_ms) || !std::isfinite(wind.direction_deg)) {
    // The flag separates two causes of the same symptom. Two samples of 1e308 are each finite but
    // their sum is infinite, which is an overflow; a single infinite sample gets the other
    // message.
    out.result.error =
        wind.speed_overflows
            ? "the mean wind speed overflows: the wind samples' speeds are too large to average"
            : "the mean wind is not a finite number: the wind layer holds a sample whose speed is "
              "not finite";
    return out;
  }
  const auto run =
      algo::plume::run(algo_params(rows, *shape.outer_ring, wind.direction_deg, wind.speed_ms, p));
  if (!run) {
    out.result.error = run.error().message();
    return out;
  }
  // Planes that met no reading give no flow rate, and no reason for it
  // either unless it is said here.
  if (std::all_of(run->planes.begin(), run->planes.end(),
                  [](const algo::plume::PlumePerPlane& plane) { return plane.n_samples == 0; })) {
    // The test above is also true for an empty list of planes, so a run that made none ends here
    // too. A shape whose planes met readings but found no signal goes on and is reported without
    // an error.
    out.result.error = fmt::format(
        "no sensor reading lies in the shape's flux planes (none within {} m of a plane); draw "
        "the shape over the readings or raise `bufferM`",
        display_float(p.buffer_m));
    return out;
  }
  // A flow rate past the largest double is no number at all: shown as
  // null beside no error it would look like a shape without signal.
  if (run->n_planes_with_signal > 0 &&
      !(std::isfinite(run->q_kg_per_hour) && std::isfinite(run->mean_q_kg_per_hour) &&
        std::isfinite(run->min_q_kg_per_hour) && std::isfinite(run->max_q_kg_per_hour))) {
    // The spread is left out of this test. If it alone is not finite, the flow rates are still
    // reported, but the check further down keeps the statistics from being stored.
    out.result.error = fmt::format(
        "the flow rate is not a finite number: the mean wind speed ({} m/s) or the readings are "
        "too large to compute it",
        ryu_float(wind.speed_ms));
    return out;
  }
  // From here on the shape counts as computed. These four figures are reported even without any
  // signal, so the user can see how many planes were tried and against which background.
  out.result.n_planes_total = run->n_planes_total;
  out.result.n_planes_with_signal = run->n_planes_with_signal;
  out.result.background_ppm_m = run->background_ppm_m;
  out.result.polygon_downwind_extent_m = run->polygon_downwind_extent_m;
  if (run->n_planes_with_signal > 0) {
    out.result.q_kg_per_hour = run->q_kg_per_hour;
    out.result.mean_q_kg_per_hour = run->mean_q_kg_per_hour;
    out.result.min_q_kg_per_hour = run->min_q_kg_per_hour;
    out.result.max_q_kg_per_hour = run->max_q_kg_per_hour;
    out.result.spread_pct = run->spread_pct;
    // The values are matched to the fields by position: flow rate, mean, minimum, maximum, spread.
    // All are doubles, so a changed order would still compile and store wrong figures.
    const PlumeFlowStats stats{run->q_kg_per_hour, run->mean_q_kg_per_hour, run->min_q_kg_per_hour,
                               run->max_q_kg_per_hour, run->spread_pct};
    // The database keeps NaN as NULL: statistics that are not all finite
    // are stored as none rather than as a partial, misleading set.
    if (std::isfinite(stats.flow_rate_kg_per_hour) &&
        std::isfinite(stats.flow_rate_mean_kg_per_hour) &&
        std::isfinite(stats.flow_rate_min_kg_per_hour) &&
        std::isfinite(stats.flow_rate_max_kg_per_hour) &&
        std::isfinite(stats.flow_rate_spread_pct)) {
      out.stats = stats;
    }
  }
  for (const auto& plane : run->planes) {
    // The chord table's flow column is NOT NULL and NaN would arrive as
    // NULL: a plane without a finite flow is kept as flow 0, without signal.
    const bool finite = std::isfinite(plane.q_kg_per_hour);
    // One record is made for each chord, and each carries the flow of the whole plane, not a
    // share. A plane of 12 kg/h with two chords gives two records of 12, so adding up records
    // would count it twice.
    for (const auto& chord : plane.chords) {
      PlumePlaneRecord rec;
      rec.plume_idx = shape.idx;
      rec.q_kg_per_hour = finite ? plane.q_kg_per_hour : 0.0;
      rec.with_signal = finite && plane.with_signal;
      rec.geom_wkb = formats::linestring_to_wkb(LineString{chord[0], chord[1]});
      out.planes.push_back(std::move(rec));
    }
  }
  return out;
}

}  // namespace

// Gives callers outside this file the same merging of overrides that a run uses. It does not check
// the values; check_plume_overrides does that.
algo::plume::PlumeParams plume_params(std::span<const SensorPoint> points, std::span<const XY> ring,
                                      double wind_direction_deg, double wind_speed_ms,
                                      const std::optional<PlumeOverrides>& overrides) {
  return algo_params(points, ring, wind_direction_deg, wind_speed_ms, effective_params(overrides));
}

// A failed shape goes through the same calls as a computed one; its error stands beside figures
// that were left at their initial state.
void PlumeShapeResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("idx", idx).field("name", name).field("qKgPerHour", q_kg_per_hour);
  o.field("meanQKgPerHour", mean_q_kg_per_hour).field("minQKgPerHour", min_q_kg_per_hour);
  o.field("maxQKgPerHour", max_q_kg_per_hour).field("spreadPct", spread_pct);
  o.field("nPlanesTotal", n_planes_total).field("nPlanesWithSignal", n_planes_with_signal);
  o.field("backgroundPpmM", background_ppm_m);
  o.field("polygonDownwindExtentM", polygon_downwind_extent_m).field("error", error);
  o.close();
}

void PlumeQReply::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("plumeLayerId", plume_layer_id.value).field("plumeLayerName", plume_layer_name);
  o.field("windSpeedMs", wind_speed_ms).field("windDirectionDeg", wind_direction_deg);
  o.field("shapes", shapes);
  o.close();
}

// Averages the samples within the readings' time span, or all samples if none lies there. The
// result is absent when there are no samples or none of those chosen has a finite direction. A
// mean speed that is not finite is still returned, for compute_shape to explain.
std::optional<ChosenWind> choose_plume_wind(std::span<const SensorPoint> rows,
                                            std::span<const WindSample> samples) {
  std::optional<int64_t> t_min;
  std::optional<int64_t> t_max;
  for (const SensorPoint& p : rows) {
    // Readings without a time do not affect the span. Both ends are set by the same reading, so
    // t_max holds a value whenever t_min does.
    if (!p.ts_ms) continue;
    t_min = t_min ? std::min(*t_min, *p.ts_ms) : *p.ts_ms;
    t_max = t_max ? std::max(*t_max, *p.ts_ms) : *p.ts_ms;
  }
  std::vector<const WindSample*> chosen;
  if (t_min) {
    for (const WindSample& s : samples) {
      // Both ends are included: with readings from 1000 to 4000 ms, a sample at 4000 is used and
      // one at 4001 is not. Samples without a time are left out here but take part in the fallback
      // below.
      if (s.ts_ms && *s.ts_ms >= *t_min && *s.ts_ms <= *t_max) chosen.push_back(&s);
    }
  }
  // Must be worked out before the fallback fills the list. It stays false when no reading has a
  // time, because then there is no span for the samples to miss.
  const bool outside_survey_time = t_min && chosen.empty() && !samples.empty();
  if (chosen.empty()) {
    for (const WindSample& s : samples) chosen.push_back(&s);
  }
  if (chosen.empty()) return std::nullopt;
  double speed_sum = 0;
  double sin_sum = 0;
  double cos_sum = 0;
  bool any_direction = false;
  bool speeds_finite = true;
  for (const WindSample* s : chosen) {
    // The speed is summed before the direction is tested, so a sample without a usable direction
    // still counts towards the mean speed. That agrees with the division by the number of all
    // chosen samples.
    speed_sum += s->speed_ms;
    speeds_finite = speeds_finite && std::isfinite(s->speed_ms);
    if (!std::isfinite(s->direction_deg)) continue;
    any_direction = true;
    // Directions are averaged as unit vectors because degrees wrap around. For 350 and 10 the
    // sines cancel and the cosines add up, giving 0, where a plain mean would give 180. Each
    // sample weighs the same, whatever its speed.
    sin_sum += std::sin(s->direction_deg * kDegToRad);
    cos_sum += std::cos(s->direction_deg * kDegToRad);
  }
  if (!any_direction) return std::nullopt;
  // atan2 gives -180 to 180 degrees; adding 360 and taking the remainder brings this to 0 up to
  // but not including 360. So -90 becomes 270, and 90 becomes 450 and then 90 again.
  double direction = std::fmod(std::atan2(sin_sum, cos_sum) * kRadToDeg + 360.0, 360.0);
  if (direction < 0) direction += 360.0;
  return ChosenWind{speed_sum / static_cast<double>(chosen.size()), direction, outside_survey_time,
                    speeds_finite && !std::isfinite(speed_sum)};
}

// Returns one entry for each feature in the same order, even when the geometry cannot be decoded.
// The write phase relies on this when it pairs results with as_read by position.
std::vector<PlumeShapeInput> decode_plume_polygons(
    std::vector<std::pair<uint32_t, PlumeFeature>> features) {
  std::vector<PlumeShapeInput> out;
  out.reserve(features.size());
  for (auto& [idx, feature] : features) {
    PlumeShapeInput shape;
    shape.idx = idx;
    shape.name = std::move(feature.name);
    auto polygons = formats::wkb_to_polygons(feature.geom_wkb);
    // Only the first ring of the first polygon is used. Otherwise the ring stays unset, which
    // compute_shape reports as a polygon without a usable outer ring.
    if (polygons && !polygons->empty() && !polygons->front().empty()) {
      shape.outer_ring = std::move(polygons->front().front());
    }
    out.push_back(std::move(shape));
  }
  return out;
}

// Needs no project and no lock, so overrides can be checked before any run is started.
AppStatus check_plume_overrides(const std::optional<PlumeOverrides>& overrides) {
  return check_plume_parameters(effective_params(overrides));
}

// Runs in three phases: read under the project guard, compute without it, then take it again to
// write. Other commands can change the project in between, so the write phase checks the project,
// the source layer and each shape anew.
AppResult<PlumeQReply> run_plume_q_impl(AppState& state, const PlumeQRunArgs& args,
                                        const CancelToken* cancel) {
  const PlumeRunParams params = effective_params(args.overrides);
  QV_TRY(check_plume_parameters(params));
  QV_ASSIGN_OR_RETURN(const PlumeReads r, read_plume_inputs(state, args));
  if (r.rows.empty()) return Err(AppError::internal("plume: source SENSOR layer has no rows"));
  // One wind is chosen for the whole run, so all shapes share it and the reply can state it once.
  const auto wind = choose_plume_wind(r.rows, r.samples);
  if (!wind) {
    return Err(AppError::internal(
        "plume: wind layer has no usable samples in the sensor layer's time window"));
  }
  if (wind->outside_survey_time) {
    // The reply has no place for a note; the log keeps it for the support
    // report.
    log_warn(kLogTarget,
             "plume: no wind sample of layer {} lies in the survey's time span; all {} samples "
             "were averaged",
             args.wind_layer_id.value, r.samples.size());
  }

  std::vector<ShapeOutcome> outcomes;
  outcomes.reserve(r.shapes.size());
  for (const PlumeShapeInput& shape : r.shapes) {
    outcomes.push_back(compute_shape(shape, r.rows, *wind, params));
  }

  {
    // A short write on the store's connection, which a long write running
    // beside it would refuse: it waits for its turn instead.
    QV_ASSIGN_OR_RETURN(const LongWriteTurn turn, state.long_write_turn(cancel));
    // The guard is taken after the turn, not before: waiting for the turn with the guard in hand
    // would block everyone else who needs the state.
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    // Fails if the project read from is no longer the one open, since the same layer ids and shape
    // indices could mean something else in another project.
    QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.same_project(r.serial));
    // The last place where a cancellation stops the run before results are stored. The loop below
    // does not look at it again.
    QV_TRY(check_not_cancelled(cancel));
    {
      QV_ASSIGN_OR_RETURN(storage::ConnectionGuard g, project->store().lock());
      // The connection lock lives only in this inner block, so it is released before the
      // repository calls that follow.
      QV_TRY(require_source_still_there(g.conn(), args.source_layer_id));
    }
    auto& plumes = project->store().plume_repo();
    // The index i addresses the outcome and the shape as read alike, so neither list may be
    // filtered or reordered beforehand.
    for (size_t i = 0; i < outcomes.size(); ++i) {
      ShapeOutcome& o = outcomes[i];
      QV_ASSIGN_OR_RETURN(const auto written, plumes.write_flow_results_if_unchanged(
                                                  args.plume_layer_id, o.result.idx,
                                                  r.as_read[i].second, o.stats, o.planes));
      if (written != storage::SqlitePlumeRepo::FlowWrite::Written) {
        // Results of an outline that no longer stands are not shown either.
        PlumeShapeResult stale;
        // Starting from an empty result and copying only idx and name makes sure that no figure of
        // the old outline reaches the reply. The other shapes carry on, and the run as a whole
        // still succeeds.
        stale.idx = o.result.idx;
        stale.name = o.result.name;
        stale.error = written == storage::SqlitePlumeRepo::FlowWrite::ShapeMissing
                          ? "the shape was deleted while its flow rate was computed"
                          : "the shape was edited or reset while its flow rate was computed; "
                            "run the flow rate again";
        o.result = std::move(stale);
      }
    }
  }

  PlumeQReply reply;
  reply.plume_layer_id = args.plume_layer_id;
  reply.plume_layer_name = r.plume_layer_name;
  reply.wind_speed_ms = wind->speed_ms;
  reply.wind_direction_deg = wind->direction_deg;
  reply.shapes.reserve(outcomes.size());
  // The results are moved only now, after the write phase, which still needed their idx and may
  // have replaced some of them. The order is that of the stored shapes.
  for (ShapeOutcome& o : outcomes) reply.shapes.push_back(std::move(o.result));
  return reply;
}

// Registered as asynchronous, unlike the shape commands. Arguments are still read in the handler,
// so a missing or malformed one fails before a job is made.
void register_plume_algo_command(Dispatcher& d) {
  d.add_async("algo_plume_q", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    PlumeQRunArgs args;
    QV_ASSIGN_OR_RETURN(const int64_t source, c.arg<int64_t>("sourceLayerId"));
    QV_ASSIGN_OR_RETURN(const int64_t wind, c.arg<int64_t>("windLayerId"));
    QV_ASSIGN_OR_RETURN(const int64_t plume, c.arg<int64_t>("plumeLayerId"));
    QV_ASSIGN_OR_RETURN(args.overrides, c.arg<std::optional<PlumeOverrides>>("overrides"));
    args.source_layer_id = LayerId(source);
    args.wind_layer_id = LayerId(wind);
    args.plume_layer_id = LayerId(plume);
    // The arguments are captured by value because the job may run after this handler has returned
    // and its locals are gone. The job's token reaches the run as the cancel pointer.
    return analysis_job_step<PlumeQReply>(
        c, std::move(state), "Computing plume Q…", std::nullopt,
        [args](AppState& s, JobHandle& job) { return run_plume_q_impl(s, args, &job.token()); });
  });
}

}  // namespace qv::app::commands
