// The survey project of the agent tools' tests.
#include "app/mcp/tests/survey_fixture.h"

#include <numbers>
#include <string>
#include <vector>

#include "algorithms/tests/lawnmower_flights.h"
#include "algorithms/tests/synth.h"
#include "app/commands/project.h"
#include "formats/wkb.h"
#include "storage/ingest.h"
#include "storage/schema.h"
#include "storage/store.h"

namespace qv::app::mcp::testing {

namespace {

// One source file of rows in one transaction, as an ingest writes it.
template <class Row>
AppStatus write_file(storage::SqliteStore& store, LayerId id, LayerKind kind,
                     const std::vector<Row>& rows, const std::string& name) {
  // The guard lives until the function returns, so the index reads, the inserts and the commit all
  // run on one locked connection.
  QV_ASSIGN_OR_RETURN(storage::ConnectionGuard g, store.lock());
  storage::Connection& conn = g.conn();
  QV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
  // The file index and the first row index are read after the transaction has begun, so the
  // numbers and the rows written under them belong to one unit of work.
  QV_ASSIGN_OR_RETURN(const uint32_t file_idx, storage::next_file_idx_in(conn, id));
  QV_ASSIGN_OR_RETURN(const uint32_t first,
                      storage::next_idx(conn, storage::data_table_for(kind), id));
  const std::string path = "/data/" + name;
  storage::NewSourceFile file;
  file.source_path = path;
  file.display_name = name;
  // Every kind but Sensor gets the anemometer name; the calls below pass Sensor and Wind only.
  file.template_id = kind == LayerKind::Sensor ? "SensorX FluX" : "Anemometer";
  // The source file's record goes in before the sink pushes rows that carry its file_idx. The last
  // argument is a constant, so no clock reading enters the stored project.
  QV_TRY(storage::insert_source_file(conn, id, file_idx, file, 1'700'000'000'000));
  QV_ASSIGN_OR_RETURN(storage::IngestSink sink,
                      storage::IngestSink::create(tx, id, kind, file_idx, first));
  for (const Row& r : rows) QV_TRY(sink.push(SinkRow(r)));
  // finish() consumes the sink and has to succeed before the commit. An error in any step above
  // returns without reaching tx.commit().
  QV_TRY(std::move(sink).finish());
  QV_TRY(tx.commit());
  return {};
}

// Origin of the local metre grid. The flight plan and the drawn rings both start from it, so a
// point at x, y in metres means the same place in both.
const algo::synth::Frame kFrame{47.37, 8.54};

// Wind from the south at 4 m/s: the plume drifts north across the passes.
algo::synth::GaussianPlume plume() {
  algo::synth::GaussianPlume g;
  g.src_x = 100;
  g.src_y = 5;
  g.q_kg_per_hour = 100;
  g.wind_from_deg = 180;
  g.wind_speed_ms = 4;
  g.background_ppm_m = 50;
  return g;
}

// At 5 m/s and 10 Hz the readings lie 0.5 m apart. Eight passes of 200 m and seven shifts of 20 m
// make 1,740 m, or 3,480 steps, which agrees with the 3,481 rows the header gives.
std::vector<SensorPoint> flight_rows() {
  algo::synth::Lawnmower plan;
  plan.passes = 8;
  plan.pass_length_m = 200;
  plan.spacing_m = 20;
  plan.speed_ms = 5;
  plan.rate_hz = 10;
  plan.origin_lat = kFrame.lat0;
  plan.origin_lon = kFrame.lon0;
  const algo::synth::Flight flight = algo::synth::make_lawnmower(plan);
  const algo::synth::GaussianPlume g = plume();
  std::vector<SensorPoint> rows = flight.points;
  for (size_t i = 0; i < rows.size(); ++i) {
    SensorPoint& p = rows[i];
    // points and xy run in parallel: entry i of both is the same reading, once as a position on
    // the globe and once in metres. The plume is evaluated in metres.
    const XY m = flight.xy[i];
    p.value = g.column_ppm_m(m.x, m.y);
    // Altitude, pitch, roll and heading are set on every row, since the lateral correction drops
    // or refuses a row that lacks one of them.
    p.altitude = 40;
    p.alt_ttf = 38;
    p.pitch = 2;
    p.roll = -1;
    p.heading = 90;
    p.ground_speed = plan.speed_ms;
    p.extras_json = R"({"gpsSats":12,"temperatureC":21.5})";
  }
  return rows;
}

// Takes the corners in metres without repeating the first; the closing point is added here, so
// four corners give five points. The list must not be empty, because front() is read.
Ring ring_of(std::initializer_list<std::pair<double, double>> xy_m) {
  Ring ring;
  for (auto [x, y] : xy_m) ring.push_back(kFrame.lonlat(x, y));
  ring.push_back(ring.front());
  return ring;
}

template <class Feature>
Feature feature_of(std::string name, const Ring& ring) {
  Feature f;
  f.name = std::move(name);
  f.geom_wkb = formats::polygon_rings_to_wkb({ring});
  // The box starts from a real vertex. Starting from zero would stretch it to latitude 0 and
  // longitude 0. In a ring, x is the longitude and y the latitude.
  f.min_lat = f.max_lat = ring.front().y;
  f.min_lon = f.max_lon = ring.front().x;
  for (const XY& v : ring) {
    f.min_lat = std::min(f.min_lat, v.y);
    f.max_lat = std::max(f.max_lat, v.y);
    f.min_lon = std::min(f.min_lon, v.x);
    f.max_lon = std::max(f.max_lon, v.x);
  }
  return f;
}

}  // namespace

// The first failing step ends the build with its error; files committed before it stay in the
// database.
AppResult<SurveyLayers> build_survey_project(const std::filesystem::path& dir) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<storage::SqliteStore> store, commands::open_project_db(dir));
  SurveyLayers ids;

  // The flight in two files, as two logs of one survey.
  const std::vector<SensorPoint> rows = flight_rows();
  // Rounds down: of 3,481 rows the first file takes 1,740 and the second 1,741, so each row is
  // stored once.
  const size_t half = rows.size() / 2;
  QV_ASSIGN_OR_RETURN(ids.survey, store->create_layer("survey", LayerKind::Sensor));
  QV_TRY(write_file(*store, ids.survey, LayerKind::Sensor,
                    std::vector<SensorPoint>(rows.begin(), rows.begin() + half), "flight-a.csv"));
  QV_TRY(write_file(*store, ids.survey, LayerKind::Sensor,
                    std::vector<SensorPoint>(rows.begin() + half, rows.end()), "flight-b.csv"));

  std::vector<WindSample> samples;
  // Both timestamps are read without a check, so the flight must not be empty and its first and
  // last rows must have a time.
  const int64_t t0 = *rows.front().ts_ms;
  const int64_t t1 = *rows.back().ts_ms;
  for (int i = 0; i < 6; ++i) {
    WindSample w;
    w.lat = kFrame.lat0;
    w.lon = kFrame.lon0;
    // Multiplying before dividing keeps the integer loss under 1 ms. i = 0 gives t0 and i = 5
    // gives exactly t1.
    w.ts_ms = t0 + (t1 - t0) * i / 5;
    // Same speed and direction as in plume(); change them together, or the wind layer no longer
    // describes the plume in the readings.
    w.speed_ms = 4;
    w.direction_deg = 180;
    w.height_m = 10;
    samples.push_back(w);
  }
  QV_ASSIGN_OR_RETURN(ids.wind, store->create_layer("wind", LayerKind::Wind));
  QV_TRY(write_file(*store, ids.wind, LayerKind::Wind, samples, "anemometer.csv"));

  // The shape 10 to 130 m downwind of the source, 40 m to either side.
  const algo::synth::GaussianPlume g = plume();
  QV_ASSIGN_OR_RETURN(ids.plumes, store->create_layer("plumes", LayerKind::Plumes));
  QV_ASSIGN_OR_RETURN(const uint32_t drawn, store->ensure_drawn_source_file(ids.plumes));
  // With the source at (100, 5) the corners span x 60 to 140 and y 15 to 135. Downwind is +y
  // because the wind comes from 180°.
  QV_TRY(store->plume_repo().insert_one(
      ids.plumes, drawn,
      feature_of<PlumeFeature>("main", ring_of({{g.src_x - 40, g.src_y + 10},
                                                {g.src_x + 40, g.src_y + 10},
                                                {g.src_x + 40, g.src_y + 130},
                                                {g.src_x - 40, g.src_y + 130}}))));

  QV_ASSIGN_OR_RETURN(ids.site, store->create_layer("site", LayerKind::Boundaries));
  QV_ASSIGN_OR_RETURN(const uint32_t site_file, store->ensure_drawn_source_file(ids.site));
  // The ring measures 240 by 190 m, while eight 200 m passes 20 m apart cover 200 by 140 m.
  QV_TRY(store->boundary_repo().insert_one(
      ids.site, site_file,
      feature_of<BoundaryFeature>("pad",
                                  ring_of({{-20, -20}, {220, -20}, {220, 170}, {-20, 170}}))));

  QV_ASSIGN_OR_RETURN(ids.sniffer, store->create_layer("sniffer", LayerKind::Sensor));
  // Needs at least 400 flight rows; a shorter plan would run past the end of the vector.
  QV_TRY(write_file(*store, ids.sniffer, LayerKind::Sensor,
                    std::vector<SensorPoint>(rows.begin(), rows.begin() + 400), "sniffer.csv"));
  // Both this layer and the survey are of kind Sensor; the style alone marks this one as a point
  // source, and run_plume_q refuses it for that.
  QV_TRY(store->set_style_json(ids.sniffer, std::string_view(R"({"sensorType":"sniffer"})")));
  return ids;
}

std::vector<SinkRow> circle_flight_rows() {
  algo::synth::MultirotorFlight flight;
  flight.wind_from_deg = 230;
  flight.wind_speed_ms = 5;
  flight.duration_s = 600;
  std::vector<SinkRow> rows;
  // Each point is taken by value, so the constants below replace fields of a copy. The third frame
  // value is the length of one degree on a sphere of radius 6,371,000 m, about 111,195 m.
  for (SensorPoint p :
       algo::synth::fly({47.3, 8.5, 6371000.0 * std::numbers::pi / 180.0}, flight)) {
    p.alt_ttf = 30;
    p.ground_speed = 4;
    p.value = 2;
    p.extras_json = R"({"status":"OK"})";
    rows.emplace_back(p);
  }
  return rows;
}

}  // namespace qv::app::mcp::testing
