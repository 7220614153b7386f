// Layers through the real dispatcher: records, creation and renaming,
// visibility, style, the data queries on a small project, and deleting and
// moving files with the store's invariants and the caches kept in step.
#include "app/commands/layers.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/commands/layer_data.h"
#include "app/tests/command_fixture.h"
#include "formats/wkb.h"
#include "storage/store.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::app_error;
using qv::app::testing::CommandTest;
using storage::testing::RawDb;

// Commands are run by name through the inherited helpers: ok gives the parsed answer, fails the
// parsed error, and call the raw text, which the tests compare where key order or null keys
// matter. Rows of source files do not come from a command here; add_file puts them straight into
// the store.
class LayerCommandsTest : public CommandTest {
 protected:
  // Each test begins with a freshly made project that is open and has no layers, so the ids and
  // counts below depend on nothing but the test's own steps.
  LayerCommandsTest() { dir = new_project("p"); }

  int64_t create(const std::string& name, const std::string& kind) {
    return ok("layer_create", {{"name", name}, {"kind", kind}})["id"].get<int64_t>();
  }

  // Writes rows as one new source file of the layer, as an ingest does,
  // with the given template (none by default).
  uint32_t add_file(int64_t layer, LayerKind kind, const std::vector<SinkRow>& rows,
                    std::optional<std::string> template_id = std::nullopt) {
    // The guard lives until the function returns, so writing the rows, reporting the change and
    // setting the template happen under one hold of the state lock.
    auto guard = state->lock();
    EXPECT_TRUE(guard);
    auto& store = (*guard).get()->store();
    auto written = storage::testing::write_file(store, LayerId(layer), kind, rows);
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    (void)(*guard).rows_changed(LayerId(layer));
    {
      // The store's own lock is taken only after write_file, which is handed the store itself, is
      // done, and the braces let it go again at once.
      auto c = store.lock();
      auto st = c->conn().prepare(
          "UPDATE source_file SET template_id = ? WHERE layer_id = ? AND file_idx = ?");
      EXPECT_TRUE(st && st->bind_all(template_id, layer, written->file_idx) && st->run());
    }
    return written ? written->file_idx : 0;
  }

  // Checks the database file by its path rather than through the open project. An empty result
  // means that the store's invariants hold; otherwise the texts show up in the failed comparison.
  std::vector<std::string> problems() {
    return storage::testing::store_problems(dir / "project.db");
  }

  // Asks for the whole list again on each call, so it shows the layer as the commands report it
  // now and never an earlier copy. An id that is not in the list gives JSON null.
  nlohmann::json layer(int64_t id) {
    for (const auto& l : ok("layer_list")) {
      if (l["id"] == id) return l;
    }
    return nullptr;
  }

  // The project's folder. The database in it is project.db, which RawDb and problems() open
  // directly.
  std::filesystem::path dir;
};

// Makes a square of 0.1 degrees; tests vary only its name, since the name is what decides
// boundaryHasText.
BoundaryFeature boundary(std::optional<std::string> name) {
  BoundaryFeature f;
  f.name = std::move(name);
  // Points are longitude first, then latitude, and the ring is closed by repeating its first
  // point. The four bounds below are set by hand, so they have to be changed together with the
  // ring.
  f.geom_wkb = formats::polygon_rings_to_wkb(
      {{{7.0, 45.0}, {7.1, 45.0}, {7.1, 45.1}, {7.0, 45.1}, {7.0, 45.0}}});
  f.min_lat = 45.0;
  f.max_lat = 45.1;
  f.min_lon = 7.0;
  f.max_lon = 7.1;
  return f;
}

// Makes n rows numbered from first. Row i has altitude 100 + i and value 10 * i, so a row can be
// recognised after files are deleted or moved: sensor_rows(4, 5) has altitudes 105 to 108.
std::vector<SinkRow> sensor_rows(int n, int first = 0) {
  return storage::testing::sensor_rows(n, first);
}

// Names are unique within one kind, not across the project. The steps build on each other: the
// conflicts further down need the layers made above them.
TEST_F(LayerCommandsTest, CreateListRenameAndVisibility) {
  EXPECT_EQ(ok("layer_list"), nlohmann::json::array());
  const auto created = call("layer_create", {{"name", "B"}, {"kind", "boundaries"}});
  ASSERT_TRUE(created.ok);
  const int64_t b = nlohmann::json::parse(created.json)["id"];
  // Comparing the text instead of parsed JSON pins the order of the keys and shows that unset ones
  // are sent as null, not left out. boundaryHasText is null in this answer, although the list
  // gives false for the same layer.
  EXPECT_EQ(created.json,
            R"({"id":)" + std::to_string(b) +
                R"(,"name":"B","kind":"boundaries","visible":true,"rowCount":0,)"
                R"("arrowColorIdx":null,"sensorStrokeColor":null,"sensorStrokeWidth":null,)"
                R"("sensorFillEnabled":null,"sensorRadiusMode":null,"sensorRadiusMeters":null,)"
                R"("sensorType":null,"sensorModel":null,"boundaryFillEnabled":null,)"
                R"("boundaryLineWidth":null,"boundaryColorIdx":null,"annotationVisible":null,)"
                R"("boundaryHasText":null})");
  const int64_t a = create("A", "sensor");
  const int64_t c = create("", "wind");    // an empty name is a name
  const int64_t l = create("A", "leaks");  // same name, other kind
  for (const char* kind : {"plumes"}) create("C", kind);

  auto list = ok("layer_list");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["name"], "B");  // by id, not by name
  // For a boundary layer without rows the list answers false; for the sensor layer next to it the
  // key is null, meaning that it does not apply.
  EXPECT_EQ(list[0]["boundaryHasText"], false);
  EXPECT_EQ(list[1]["boundaryHasText"], nullptr);

  EXPECT_EQ(fails("layer_create", {{"name", "A"}, {"kind", "sensor"}}),
            app_error("Core", "core: layer name conflict for kind Sensor: A"));
  // Kinds are matched by exact lower-case spelling. A wrong one is refused while the arguments are
  // read, so the answer is a plain text and not an error object with a kind and a message.
  EXPECT_EQ(call("layer_create", {{"name", "X"}, {"kind", "Sensor"}}).json,
            qv::app::testing::plain(
                "invalid args `kind` for command `layer_create`: unknown variant `Sensor`, "
                "expected one of `sensor`, `wind`, `boundaries`, `plumes`, `leaks`"));

  // A layer may be renamed to the name it already has: its own row does not count as a conflict.
  EXPECT_EQ(call("layer_rename", {{"layerId", a}, {"name", "A"}}).json, "null");
  create("Z", "sensor");
  EXPECT_EQ(fails("layer_rename", {{"layerId", a}, {"name", "Z"}}),
            app_error("Core", "core: invalid input: layer name conflict: Z"));
  // The leaks layer may take the name Z although a sensor layer has it, because the kinds differ.
  EXPECT_EQ(call("layer_rename", {{"layerId", l}, {"name", "Z"}}).json, "null");
  EXPECT_EQ(fails("layer_rename", {{"layerId", 42}, {"name", "Q"}}),
            app_error("Core", "core: layer not found: LayerId(42)"));

  EXPECT_EQ(call("layer_set_visibility", {{"layerId", c}, {"visible", false}}).json, "null");
  EXPECT_EQ(layer(c)["visible"], false);
  EXPECT_EQ(fails("layer_set_visibility", {{"layerId", 42}, {"visible", true}})["kind"], "Core");

  // An unknown layer has an empty file list and is no error here, while layer_bbox tells the two
  // cases apart: null for a layer without rows, an error for an unknown one.
  EXPECT_EQ(ok("layer_files", {{"layerId", 42}}), nlohmann::json::array());
  EXPECT_EQ(call("layer_bbox", {{"layerId", a}}).json, "null");
  EXPECT_EQ(fails("layer_bbox", {{"layerId", 42}}),
            app_error("Core", "core: layer not found: LayerId(42)"));
}

TEST_F(LayerCommandsTest, DerivedKeysOfTheList) {
  const int64_t s = create("s", "sensor");
  // The first file has no template, so sensorModel has to come from the second; the third shows
  // that a later template does not replace it.
  add_file(s, LayerKind::Sensor, sensor_rows(3));
  add_file(s, LayerKind::Sensor, sensor_rows(2, 3), "falcon-g2");
  add_file(s, LayerKind::Sensor, sensor_rows(1, 5), "other");
  const int64_t lk = create("l", "leaks");
  // The same template on a leaks layer must not give it a sensorModel.
  add_file(lk, LayerKind::Leaks, sensor_rows(2), "falcon-g2");
  const int64_t b = create("b", "boundaries");
  // An empty name, a name of blanks and a missing name all count as no text, yet the three
  // features still count as rows.
  add_file(b, LayerKind::Boundaries, {boundary(""), boundary("   "), boundary(std::nullopt)});

  EXPECT_EQ(layer(s)["sensorModel"], "falcon-g2");
  EXPECT_EQ(layer(s)["rowCount"], 6);
  EXPECT_EQ(layer(lk)["sensorModel"], nullptr);
  EXPECT_EQ(layer(b)["boundaryHasText"], false);
  EXPECT_EQ(layer(b)["rowCount"], 3);
  // The letter makes this name text, in spite of the no-break space before it and the space after
  // it.
  add_file(b, LayerKind::Boundaries, {boundary("\u00a0x ")});
  EXPECT_EQ(layer(b)["boundaryHasText"], true);

  const auto files = call("layer_files", {{"layerId", s}});
  ASSERT_TRUE(files.ok);
  const auto parsed = nlohmann::json::parse(files.json);
  ASSERT_EQ(parsed.size(), 3u);
  // rfind with position 0 can match only at the start, so this tests a prefix: the order of the
  // first keys is pinned without spelling out the display name.
  EXPECT_EQ(files.json.rfind(R"([{"fileIdx":1,"sourcePath":"survey.csv","displayName":)", 0), 0u);
  EXPECT_EQ(parsed[0]["templateId"], nullptr);
  EXPECT_EQ(parsed[1]["templateId"], "falcon-g2");
  EXPECT_EQ(parsed[2]["rowCount"], 1);

  const auto box = ok("layer_bbox", {{"layerId", s}});
  EXPECT_NEAR(box["minLat"].get<double>(), 45.0, 1e-5);
  EXPECT_NEAR(box["maxLon"].get<double>(), 7.001, 1e-5);

  // A row stored before positions were checked: no box rather than one
  // with null members.
  SensorPoint far = storage::testing::sample_point(0);
  // JSON has no way to write infinity. One such row is enough to turn the box of the whole layer
  // into null, although the six rows before it have good positions.
  far.lat = std::numeric_limits<double>::infinity();
  add_file(s, LayerKind::Sensor, {SinkRow(far)});
  EXPECT_EQ(call("layer_bbox", {{"layerId", s}}).json, "null");
}

// Every setter runs on one wind layer, sensor and boundary styles included, so the test also shows
// that the setters do not depend on the layer's kind.
TEST_F(LayerCommandsTest, StyleSetters) {
  const int64_t w = create("w", "wind");
  // Reads the column through a new RawDb at each call. COALESCE turns SQL NULL into the word NULL,
  // which sets a cleared style apart from an empty object: once the last key is gone the column
  // must be NULL again, not {}.
  auto stored = [&] {
    return RawDb(dir / "project.db")
        .text("SELECT COALESCE(style_json, 'NULL') FROM layer WHERE id = " + std::to_string(w));
  };
  EXPECT_EQ(stored(), "NULL");
  ok("layer_set_arrow_color", {{"layerId", w}, {"colorIdx", 3}});
  EXPECT_EQ(stored(), R"({"arrowColorIdx":3})");
  ok("layer_set_arrow_color", {{"layerId", w}, {"colorIdx", nullptr}});
  EXPECT_EQ(stored(), "NULL");

  ok("layer_set_annotation_visible", {{"layerId", w}, {"visible", true}});
  EXPECT_EQ(stored(), R"({"annotationVisible":true})");
  // Hidden is the default and is stored as a missing key, so false clears the style just as a null
  // colour does.
  ok("layer_set_annotation_visible", {{"layerId", w}, {"visible", false}});
  EXPECT_EQ(stored(), "NULL");

  // Whole groups are replaced; other groups stay.
  ok("layer_set_boundary_style", {{"layerId", w}, {"colorIdx", 2}, {"lineWidth", 2.5}});
  ok("layer_set_sensor_style", {{"layerId", w},
                                {"strokeColor", "#d72020"},
                                {"strokeWidth", 0.1},
                                {"fillEnabled", false},
                                {"radiusMode", "meters"},
                                {"radiusMeters", 1e39}});
  // Keys are written in a fixed order, not in the order they were set: the boundary group was set
  // first but comes last. The radius 1e39 is beyond the range of a 32-bit float (about 3.4e38) and
  // is stored as null.
  EXPECT_EQ(stored(),
            R"({"sensorStrokeColor":"#d72020","sensorStrokeWidth":0.1,"sensorFillEnabled":false,)"
            R"("sensorRadiusMode":"meters","sensorRadiusMeters":null,"boundaryLineWidth":2.5,)"
            R"("boundaryColorIdx":2})");
  auto l = layer(w);
  EXPECT_EQ(l["sensorRadiusMeters"], nullptr);  // stored null reads back absent
  EXPECT_EQ(l["boundaryLineWidth"], 2.5);
  // The width has to read back as the double 0.1. A float merely widened to double would give
  // about 0.1000000015 and fail the comparison.
  EXPECT_EQ(l["sensorStrokeWidth"], 0.1);
  // Leaving out the whole group clears its five keys, the same as sending null for each.
  ok("layer_set_sensor_style", {{"layerId", w}});
  EXPECT_EQ(stored(), R"({"boundaryLineWidth":2.5,"boundaryColorIdx":2})");

  // Sensor type: checked before anything else, also with no project open.
  ok("layer_set_sensor_type", {{"layerId", w}, {"sensorType", "sniffer"}});
  EXPECT_EQ(layer(w)["sensorType"], "sniffer");
  const auto bad = app_error(
      "Internal", "internal: invalid sensor type 'TDLAS' (expected 'tdlas' or 'sniffer')");
  EXPECT_EQ(fails("layer_set_sensor_type", {{"layerId", w}, {"sensorType", "TDLAS"}}), bad);
  EXPECT_EQ(layer(w)["sensorType"], "sniffer");
  ok("layer_set_sensor_type", {{"layerId", w}, {"sensorType", nullptr}});
  EXPECT_EQ(layer(w)["sensorType"], nullptr);
  EXPECT_EQ(fails("layer_set_arrow_color", {{"layerId", 99}, {"colorIdx", 1}}),
            app_error("Core", "core: layer not found: LayerId(99)"));

  ok("project_close");
  // A bad sensor type gives the same error with the project closed, so the value is checked before
  // the project is looked up. The arrow colour below has valid arguments, its missing colorIdx
  // included, and so gets as far as the missing project.
  EXPECT_EQ(fails("layer_set_sensor_type", {{"layerId", w}, {"sensorType", "TDLAS"}}), bad);
  EXPECT_EQ(fails("layer_set_arrow_color", {{"layerId", w}}),
            app_error("NoActiveProject", "no project is currently open"));
}

// A style is read whole or not at all. Unknown keys are skipped, but one bad value, a repeated key
// or text after the object makes everything read as absent.
TEST(LayerStyleTest, ReadsOnlyAWellFormedStyle) {
  struct Case {
    std::optional<std::string> text;
    std::string written;  // to_json of what was read; "{}" when all absent
  };
  // In the row with -1 the valid sensorType is lost too, which is what shows that nothing is kept
  // from a bad style. The line width 3 comes back as 3.0 because widths are floating-point
  // numbers.
  const Case cases[] = {
      {std::nullopt, "{}"},
      {R"( {"arrowColorIdx":4,"unknown":[1,{}],"sensorType":"tdlas"} )",
       R"({"arrowColorIdx":4,"sensorType":"tdlas"})"},
      {R"({"arrowColorIdx":null,"annotationVisible":true})", R"({"annotationVisible":true})"},
      {R"({"boundaryLineWidth":3})", R"({"boundaryLineWidth":3.0})"},
      {R"({"arrowColorIdx":-1,"sensorType":"tdlas"})", "{}"},
      {R"({"arrowColorIdx":1.5})", "{}"},
      {R"({"arrowColorIdx":"1"})", "{}"},
      {R"({"arrowColorIdx":1,"arrowColorIdx":2})", "{}"},
      {R"({"arrowColorIdx":1} x)", "{}"},
      {"[1]", "{}"},
      {"not json", "{}"},
  };
  for (const auto& c : cases) {
    // The view points into the string held by cases, which outlives the call.
    const auto style =
        LayerStyle::deserialize(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(style.to_json(), c.written) << c.text.value_or("<none>");
  }
}

TEST_F(LayerCommandsTest, ChecksShareTheirTexts) {
  const int64_t s = create("s", "sensor");
  const int64_t w = create("w", "wind");
  const int64_t p = create("p", "plumes");
  const int64_t lk = create("l", "leaks");
  // The layers are made by commands before the state lock is taken; from here on the checks are
  // called directly on the store, and no command runs while the guard is held.
  auto guard = state->lock();
  ASSERT_TRUE(guard);
  auto& store = (*guard).get()->store();
  EXPECT_EQ(require_layer_kind(store, LayerId(s), LayerKind::Wind, "layer_wind_geojson")
                .error()
                .message(),
            fmt::format("internal: layer_wind_geojson: layer {} is Sensor, expected wind", s));
  // Leaks layers pass as point layers, because they hold the same kind of rows as sensor layers.
  EXPECT_TRUE(require_point_layer(store, LayerId(lk), "sensor_alt_baseline"));
  EXPECT_EQ(
      require_point_layer(store, LayerId(p), "sensor_alt_baseline").error().message(),
      fmt::format("internal: sensor_alt_baseline: layer {} is Plumes, expected a point layer", p));
  EXPECT_TRUE(require_layer_kind(store, LayerId(w), LayerKind::Wind, "x"));
  // An unknown layer is reported as a Core error, ahead of any complaint about its kind, which
  // would be Internal.
  EXPECT_EQ(require_point_layer(store, LayerId(77), "x").error().kind(), AppError::Kind::Core);

  // A missing attribute means the value. An empty string is not the same as a missing one and is
  // refused below, as is a name in the wrong case.
  EXPECT_EQ(*parse_attr(std::nullopt), TileAttr::Value);
  EXPECT_EQ(*parse_attr("alt_ttf"), TileAttr::AltTtf);
  EXPECT_EQ(parse_attr("Altitude").error().message(),
            "internal: unknown color attribute: Altitude");
  EXPECT_EQ(parse_attr("").error().message(), "internal: unknown color attribute: ");
}

TEST_F(LayerCommandsTest, DataQueries) {
  const int64_t s = create("s", "sensor");
  add_file(s, LayerKind::Sensor, sensor_rows(11));  // values 0..100, altitudes 100..110
  const int64_t flat = create("flat", "leaks");
  std::vector<SinkRow> rows;
  // Equal values, no times and no altitudes: this layer drives the edge cases below, namely a
  // range of zero width, a missing time range and a missing altitude range.
  for (int i = 0; i < 3; ++i) {
    SensorPoint pt = storage::testing::sample_point(i);
    pt.value = 42;
    pt.ts_ms.reset();
    pt.altitude.reset();
    rows.emplace_back(pt);
  }
  add_file(flat, LayerKind::Leaks, rows);
  const int64_t w = create("w", "wind");
  WindSample ws;
  ws.lat = 45;
  ws.lon = 7;
  ws.speed_ms = 3;
  ws.direction_deg = 90;
  add_file(w, LayerKind::Wind, {ws});
  // Kept for the comparison at the end, which shows that the queries change nothing the list
  // reports.
  const auto list_before = ok("layer_list");

  // Returns the raw text for successes and failures alike, so the same helper serves the refused
  // cases. extra is taken by value because the layer id is added to it.
  auto q = [&](int64_t id, nlohmann::json extra = nlohmann::json::object()) {
    extra["layerId"] = id;
    return call("layer_value_quantiles", extra).json;
  };
  EXPECT_EQ(q(s, {{"quantiles", {0, 1}}}), R"({"min":0.0,"max":100.0})");
  EXPECT_EQ(q(s, {{"quantiles", {0, 1}}, {"attr", "altitude"}}), R"({"min":100.0,"max":110.0})");
  // With 11 values the last index is 10, so the default quantiles fall at 0.05 * 10 = 0.5 and 0.95
  // * 10 = 9.5. These go to indices 1 and 10, whose values are 10 and 100.
  EXPECT_EQ(q(s),
            R"({"min":10.0,"max":100.0})");  // palette 0.05, 0.95: positions 0.5, 9.5 round out
  // Minimum and maximum would both be 42; the upper end is raised by 1 so that the range has a
  // width.
  EXPECT_EQ(q(flat, {{"quantiles", {0, 1}}}), R"({"min":42.0,"max":43.0})");
  EXPECT_EQ(q(flat, {{"quantiles", {0, 1}}, {"attr", "altitude"}}), "null");
  // Three quantiles would be refused on a sensor layer. Here the answer is null, so the layer's
  // kind is looked at before the quantiles are checked.
  EXPECT_EQ(q(w, {{"quantiles", {0, 1, 2}}}), "null");
  const std::vector<std::pair<nlohmann::json, std::string>> refused = {
      {{0.5, 0.5}, "internal: quantiles must satisfy 0 <= lo < hi <= 1 (got 0.5, 0.5)"},
      {{1, 0}, "internal: quantiles must satisfy 0 <= lo < hi <= 1 (got 1, 0)"},
      {{0, 1, 1}, "internal: quantiles must be exactly two values"},
      {nlohmann::json::array(), "internal: quantiles must be exactly two values"},
  };
  for (const auto& [quantiles, message] : refused) {
    EXPECT_EQ(nlohmann::json::parse(q(s, {{"quantiles", quantiles}}))["message"], message);
  }
  EXPECT_EQ(fails("layer_value_quantiles", {{"layerId", s}, {"attr", "Altitude"}}),
            app_error("Internal", "internal: unknown color attribute: Altitude"));

  EXPECT_EQ(call("sensor_ts_range", {{"layerId", s}}).json,
            R"({"minTsMs":1700000000000,"maxTsMs":1700000010000})");
  EXPECT_EQ(call("sensor_ts_range", {{"layerId", flat}}).json, "null");
  EXPECT_EQ(fails("sensor_ts_range", {{"layerId", w}}),
            app_error("Internal", fmt::format("internal: sensor_ts_range: layer {} is Wind, "
                                              "expected a point layer",
                                              w)));

  // The quantile and time queries above have not loaded the layer's points into memory; the
  // altitude baseline is the first that does.
  EXPECT_EQ(state->point_store_get(LayerId(s)), nullptr);
  EXPECT_EQ(call("sensor_alt_baseline", {{"layerId", s}}).json, R"({"min":100.0,"max":110.0})");
  EXPECT_NE(state->point_store_get(LayerId(s)), nullptr);  // loaded once, kept
  EXPECT_EQ(call("sensor_alt_baseline", {{"layerId", flat}}).json, "null");

  // The answer is a JSON string that itself holds GeoJSON text, so it is parsed a second time.
  const auto points = nlohmann::json::parse(
      ok("layer_sensor_points_geojson", {{"layerId", flat}}).get<std::string>());
  ASSERT_EQ(points["features"].size(), 3u);
  EXPECT_EQ(points["features"][2]["properties"]["value"], 42.0);
  const int64_t empty = create("e", "sensor");
  EXPECT_EQ(ok("layer_sensor_points_geojson", {{"layerId", empty}}),
            R"({"features":[],"type":"FeatureCollection"})");

  const auto wind =
      nlohmann::json::parse(ok("layer_wind_geojson", {{"layerId", w}}).get<std::string>());
  EXPECT_EQ(wind["features"][0]["properties"]["direction_deg"], 90.0);
  EXPECT_EQ(fails("layer_wind_geojson", {{"layerId", s}}),
            app_error("Internal", fmt::format("internal: layer_wind_geojson: layer {} is Sensor, "
                                              "expected wind",
                                              s)));
  auto after = ok("layer_list");
  after.erase(after.size() - 1);  // the empty layer made above
  EXPECT_EQ(after, list_before);
}

TEST_F(LayerCommandsTest, DeleteLayer) {
  const int64_t s = create("s", "sensor");
  add_file(s, LayerKind::Sensor, sensor_rows(4));
  const int64_t keep = create("keep", "sensor");
  add_file(keep, LayerKind::Sensor, sensor_rows(2));
  // Fills the point store, and the put below fills the tile cache, so that the delete has
  // something to drop. Without them the checks for absence would pass even if nothing were
  // cleared.
  ok("sensor_alt_baseline", {{"layerId", s}});
  ASSERT_NE(state->point_store_get(LayerId(s)), nullptr);
  const TileKey key{LayerId(s), TileAttr::Value, 12, 1, 2};
  state->tile_cache_put(key, "tile", state->tile_cache_ticket(LayerId(s)));

  EXPECT_EQ(call("layer_delete", {{"layerId", s}}).json, "null");
  EXPECT_EQ(state->point_store_get(LayerId(s)), nullptr);
  EXPECT_EQ(state->tile_cache_get(key), std::nullopt);
  EXPECT_EQ(ok("layer_list").size(), 1u);
  EXPECT_EQ(fails("layer_delete", {{"layerId", s}}),
            app_error("Core", fmt::format("core: layer not found: LayerId({})", s)));
  EXPECT_EQ(problems(), std::vector<std::string>());
}

TEST_F(LayerCommandsTest, DeleteFiles) {
  const int64_t s = create("s", "sensor");
  add_file(s, LayerKind::Sensor, sensor_rows(3));
  add_file(s, LayerKind::Sensor, sensor_rows(2, 3));
  add_file(s, LayerKind::Sensor, sensor_rows(4, 5));
  ok("sensor_alt_baseline", {{"layerId", s}});
  ASSERT_EQ(state->point_store_get(LayerId(s))->size(), 9u);

  // An empty file list is answered with 0 before the layer is looked up, so even an unknown layer
  // is no error. With a file in the list, the same layer fails further down.
  EXPECT_EQ(
      call("layer_delete_files", {{"layerId", 999}, {"fileIdxs", nlohmann::json::array()}}).json,
      "0");
  // The answer counts rows, not files. File 2 is named twice but its 2 rows count once, and file
  // 7, which does not exist, is skipped.
  EXPECT_EQ(call("layer_delete_files", {{"layerId", s}, {"fileIdxs", {2, 2, 7}}}).json, "2");
  EXPECT_EQ(problems(), std::vector<std::string>());
  const auto cols = state->point_store_get(LayerId(s));
  ASSERT_NE(cols, nullptr);  // reloaded with what remains
  EXPECT_EQ(cols->size(), 7u);
  // Rows 3 and 4 went with file 2, leaving 0, 1, 2, 5, 6, 7, 8. Index 3 is therefore row 5, with
  // altitude 105.
  EXPECT_EQ(cols->altitude[3], 105.0f);
  EXPECT_EQ(ok("layer_files", {{"layerId", s}}).size(), 2u);

  EXPECT_EQ(call("layer_delete_files", {{"layerId", s}, {"fileIdxs", {1, 3}}}).json, "7");
  // The layer still exists, so its points are loaded but empty, unlike after layer_delete, where
  // nothing is kept.
  EXPECT_EQ(state->point_store_get(LayerId(s))->size(), 0u);
  EXPECT_EQ(layer(s)["rowCount"], 0);
  EXPECT_EQ(fails("layer_delete_files", {{"layerId", 999}, {"fileIdxs", {1}}})["kind"], "Core");
  // One wrong element refuses the whole request while the arguments are read, so nothing is
  // deleted for the valid index beside it.
  EXPECT_EQ(call("layer_delete_files", {{"layerId", s}, {"fileIdxs", {1, "x"}}}).json,
            qv::app::testing::plain("invalid args `fileIdxs` for command `layer_delete_files`: "
                                    "invalid type: string \"x\", expected u32"));
  EXPECT_EQ(problems(), std::vector<std::string>());
}

TEST_F(LayerCommandsTest, MoveFiles) {
  const int64_t src = create("src", "sensor");
  add_file(src, LayerKind::Sensor, sensor_rows(2));     // file 1
  add_file(src, LayerKind::Sensor, sensor_rows(3, 2));  // file 2
  add_file(src, LayerKind::Sensor, sensor_rows(1, 5));  // file 3
  const int64_t dst = create("dst", "sensor");
  // The rows start at 10 so that their altitudes, 110 to 112, cannot be mistaken for those moved
  // in from src.
  for (int i = 0; i < 3; ++i) add_file(dst, LayerKind::Sensor, sensor_rows(1, 10 + i));
  const int64_t wind = create("w", "wind");
  const int64_t leaks = create("l", "leaks");
  ok("sensor_alt_baseline", {{"layerId", src}});
  ok("sensor_alt_baseline", {{"layerId", dst}});

  // With no files to move, even the same layer on both sides is accepted; the rule that they must
  // differ applies once a file is named.
  EXPECT_EQ(call("layer_move_files",
                 {{"srcLayerId", src}, {"dstLayerId", src}, {"fileIdxs", nlohmann::json::array()}})
                .json,
            R"({"filesMoved":0,"rowsMoved":0})");
  // Source and destination must be of the same kind. Leaks are refused as well, although their
  // rows lie in the same table as sensor rows.
  for (int64_t other : {wind, leaks}) {
    EXPECT_EQ(fails("layer_move_files",
                    {{"srcLayerId", src}, {"dstLayerId", other}, {"fileIdxs", {1}}})["kind"],
              "Core");
  }
  EXPECT_EQ(
      fails("layer_move_files", {{"srcLayerId", src}, {"dstLayerId", src}, {"fileIdxs", {1}}}),
      app_error("Core", "core: invalid input: source and destination layers must differ"));

  // Files move in the order given, 2 before 1. The second 2 is dropped and the unknown 9 skipped,
  // which leaves two files with 3 + 2 = 5 rows.
  EXPECT_EQ(call("layer_move_files",
                 {{"srcLayerId", src}, {"dstLayerId", dst}, {"fileIdxs", {2, 1, 2, 9}}})
                .json,
            R"({"filesMoved":2,"rowsMoved":5})");
  EXPECT_EQ(problems(), std::vector<std::string>());
  const auto files = ok("layer_files", {{"layerId", dst}});
  ASSERT_EQ(files.size(), 5u);
  // Moved files are numbered on from the destination's last index, here 3, so they become 4 and 5.
  EXPECT_EQ(files[3]["fileIdx"], 4);
  EXPECT_EQ(files[3]["rowCount"], 3);  // file 2 first, as listed
  EXPECT_EQ(files[4]["rowCount"], 2);
  // The file left behind keeps its index 3; the source is not renumbered.
  EXPECT_EQ(ok("layer_files", {{"layerId", src}})[0]["fileIdx"], 3);

  // Both layers' points were reloaded to match the store.
  EXPECT_EQ(state->point_store_get(LayerId(src))->size(), 1u);
  const auto moved = state->point_store_get(LayerId(dst));
  ASSERT_NE(moved, nullptr);
  ASSERT_EQ(moved->size(), 8u);
  // The altitudes are now 110, 111, 112, then 102, 103, 104 from file 2, then 100, 101 from file
  // 1.
  EXPECT_EQ(moved->altitude[3], 102.0f);  // file 2's first row follows dst's rows
  EXPECT_EQ(moved->altitude[7], 101.0f);
}

// The list shows the files' stored counts: after every kind of change of
// rows they equal the rows an independent count finds.
TEST_F(LayerCommandsTest, ListedCountsAreTheRowsAfterEveryChange) {
  const int64_t src = create("src", "sensor");
  const int64_t dst = create("dst", "sensor");
  const int64_t leaks = create("l", "leaks");
  const int64_t bounds = create("b", "boundaries");
  const int64_t plumes = create("p", "plumes");
  RawDb db(dir / "project.db");
  // Compares every listed layer, not just the one that was changed, so a command that spoils
  // another layer's count is caught too. Sensor and leaks share a table, so the rows are told
  // apart by layer_id.
  const auto expect_counts = [&](const std::string& after) {
    for (const auto& l : ok("layer_list")) {
      const std::string kind = l["kind"];
      const std::string table = kind == "sensor" || kind == "leaks" ? "sensor_point"
                                : kind == "boundaries"              ? "boundary_feature"
                                : kind == "plumes"                  ? "plume"
                                                                    : "wind_sample";
      EXPECT_EQ(l["rowCount"].get<int64_t>(),
                db.scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE layer_id = {}", table,
                                      l["id"].get<int64_t>())))
          << "after " << after << ", layer " << l["name"];
    }
    EXPECT_EQ(problems(), std::vector<std::string>()) << "after " << after;
  };
  add_file(src, LayerKind::Sensor, sensor_rows(3));
  add_file(src, LayerKind::Sensor, sensor_rows(2, 3));
  add_file(dst, LayerKind::Sensor, sensor_rows(1, 9));
  expect_counts("ingest");
  const nlohmann::json ring = {{0, 0}, {1, 0}, {1, 1}, {0, 0}};
  // The order matters, since each command works on what the earlier ones left. The removals by idx
  // need the rows added before them, and the move makes src's file 2 into dst's file 2, so dst
  // still has rows after its file 1 is deleted.
  const std::pair<std::string, nlohmann::json> changes[] = {
      {"leak_point_add", {{"layerId", leaks}, {"lat", 1}, {"lon", 1}}},
      {"leak_point_add", {{"layerId", leaks}, {"lat", 2}, {"lon", 1}}},
      {"leak_point_add", {{"layerId", leaks}, {"lat", 3}, {"lon", 1}}},
      {"leak_point_remove", {{"layerId", leaks}, {"idx", 1}}},
      {"boundary_add", {{"layerId", bounds}, {"rings", {ring}}}},
      {"boundary_add", {{"layerId", bounds}, {"rings", {ring}}}},
      {"boundary_delete", {{"layerId", bounds}, {"idx", 0}}},
      {"plume_add", {{"layerId", plumes}, {"vertices", ring}}},
      {"plume_delete", {{"layerId", plumes}, {"idx", 0}}},
      {"layer_move_files", {{"srcLayerId", src}, {"dstLayerId", dst}, {"fileIdxs", {2}}}},
      {"layer_delete_files", {{"layerId", dst}, {"fileIdxs", {1}}}},
      {"layer_delete", {{"layerId", src}}},
  };
  for (const auto& [command, args] : changes) {
    ok(command, args);
    expect_counts(command);
  }
  // The loop only shows that two counts agree; these fixed numbers show that the changes took
  // place. dst had 1 row, gained 2 and lost 1; leaks had 3 added and 1 removed.
  EXPECT_EQ(layer(dst)["rowCount"], 2);
  EXPECT_EQ(layer(leaks)["rowCount"], 2);
}

// Once the store has changed, the command has succeeded: a reload that
// fails afterwards is dropped, and the map never keeps the old rows. (File
// moves drop their reload failures through the same step; they copy every
// column, so this way of breaking the reload would break the move too.)
TEST_F(LayerCommandsTest, FileDeletesSucceedWhenTheReloadFails) {
  const int64_t s = create("s", "sensor");
  add_file(s, LayerKind::Sensor, sensor_rows(2));
  add_file(s, LayerKind::Sensor, sensor_rows(3, 2));
  // The points have to be in memory first, or there would be no old rows that could wrongly stay.
  ok("sensor_alt_baseline", {{"layerId", s}});
  ASSERT_EQ(state->point_store_get(LayerId(s))->size(), 5u);
  // Reading a layer's columns now fails; deleting rows does not read this
  // column.
  RawDb(dir / "project.db").exec("ALTER TABLE sensor_point RENAME COLUMN ground_speed TO gs_gone");

  // The answer is the number of deleted rows, as with a reload that works. The five old points
  // must be gone as well: null makes the next query read the store again, whereas the old points
  // would still show the deleted rows.
  EXPECT_EQ(call("layer_delete_files", {{"layerId", s}, {"fileIdxs", {1}}}).json, "2");
  EXPECT_EQ(state->point_store_get(LayerId(s)), nullptr);
}

TEST_F(LayerCommandsTest, NoProjectMeansNoActiveProject) {
  ok("project_close");
  const auto none = app_error("NoActiveProject", "no project is currently open");
  // The arguments are well formed, so none of these calls can fail while they are read. That layer
  // 1 does not exist must not show: the missing project is reported first.
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"layer_list", nlohmann::json::object()},
      {"layer_files", {{"layerId", 1}}},
      {"layer_create", {{"name", "x"}, {"kind", "wind"}}},
      {"layer_bbox", {{"layerId", 1}}},
      {"sensor_ts_range", {{"layerId", 1}}},
      {"sensor_alt_baseline", {{"layerId", 1}}},
      {"layer_wind_geojson", {{"layerId", 1}}},
      {"layer_delete", {{"layerId", 1}}},
      {"layer_delete_files", {{"layerId", 1}, {"fileIdxs", {1}}}},
      {"layer_move_files", {{"srcLayerId", 1}, {"dstLayerId", 2}, {"fileIdxs", {1}}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(fails(name, args), none) << name;
}

}  // namespace
}  // namespace qv::app::commands
