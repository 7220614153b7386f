// Layer export through the real dispatcher: byte-exact CSV and KML per
// kind, the format checks and their texts with no file created, and a
// failed export that leaves the previous file as it was. KML output is
// read back with the project's own KML reader.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/export.h"
#include "app/tests/command_fixture.h"
#include "core/numfmt.h"
#include "formats/csv_write.h"
#include "formats/kml_parse.h"
#include "formats/wkb.h"
#include "storage/store.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::app_error;
using qv::app::testing::CommandTest;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing export shows up as a content mismatch.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bounding box is fixed and not worked out from the rings. The CSV expectations rely on that:
// 56.5, 57.25, 24 and 24.5 appear there because they are set here.
PlumeFeature plume(std::optional<std::string> name, PolygonRings rings) {
  PlumeFeature f;
  f.name = std::move(name);
  f.geom_wkb = formats::polygon_rings_to_wkb(rings);
  f.min_lat = 56.5;
  f.max_lat = 57.25;
  f.min_lon = 24;
  f.max_lon = 24.5;
  return f;
}

// Each test starts with an open project and an empty output folder. Exports go into that folder
// alone, so listing() shows exactly what an export left behind.
class ExportTest : public CommandTest {
 protected:
  ExportTest() {
    new_project("p");
    out = tmp.path() / "out";
    std::filesystem::create_directories(out);
  }
  int64_t create(const std::string& name, const std::string& kind) {
    return ok("layer_create", {{"name", name}, {"kind", kind}})["id"].get<int64_t>();
  }
  // The state lock is released on return, so the reference is for use only while the project stays
  // open, not after project_close.
  storage::SqliteStore& store() {
    auto guard = state->lock();
    return (*guard).get()->store();
  }
  // Gives the source file id that a directly inserted plume has to name. ASSERT macros need a
  // function returning void, so a failure is recorded with EXPECT and 0 is returned.
  uint32_t drawn(int64_t layer) {
    auto f = store().ensure_drawn_source_file(LayerId(layer));
    EXPECT_TRUE(f);
    return f ? *f : 0;
  }
  // Adds rows to the layer, so a second call extends what the first one wrote. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void write_rows(int64_t layer, LayerKind kind, const std::vector<SinkRow>& rows) {
    auto written = storage::testing::write_file(store(), LayerId(layer), kind, rows);
    ASSERT_TRUE(written) << written.error().message();
  }
  // Exports and returns the file's bytes; the reply must count rows.
  std::string exported(int64_t layer, const std::string& format, uint64_t rows) {
    // The format string doubles as the file extension with its case kept: "csv" writes x.csv and
    // "CSV" writes x.CSV. Repeating a format on any layer targets the same file again.
    const auto path = out / ("x." + format);
    // The reply is compared as a whole object, so an additional key would fail as well as a wrong
    // count.
    EXPECT_EQ(ok("layer_export",
                 {{"layerId", layer}, {"format", format}, {"outputPath", (path).string()}}),
              nlohmann::json({{"rowsWritten", rows}}));
    return slurp(path);
  }
  // Names in the output folder, to see that no temporary file stays.
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path out;
};

TEST_F(ExportTest, SensorCsv) {
  const int64_t s = create("S", "sensor");
  // A layer without rows still gives a file holding the header line, and reports 0 rows.
  EXPECT_EQ(exported(s, "csv", 0),
            "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value\n");
  SensorPoint a;
  a.lat = 3.0;
  a.lon = 0.1;
  // In UTC this is 2024-05-06T12:53:20.123Z, so the milliseconds have to survive into the cell.
  a.ts_ms = 1715000000123;
  a.altitude = 1e-7;
  a.alt_ttf = -0.5;
  a.value = kInf;
  a.heading = -kInf;
  SensorPoint b;
  b.lat = -12.25;
  // The longitude is far outside the valid range on purpose: it is stored as given and written as
  // 1 followed by 21 zeros, not in exponent form.
  b.lon = 1e21;
  b.value = 300;
  write_rows(s, LayerKind::Sensor, {a, b});
  const std::string head =
      "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value";
  // Fields never set, here pitch, roll and ground_speed, become empty cells, while infinities are
  // written as text. That is why the first row has ",,," before -inf and ",," after it.
  EXPECT_EQ(exported(s, "csv", 2),
            head +
                "\n3,0.1,2024-05-06T12:53:20.123Z,0.0000001,-0.5,,,-inf,,inf\n"
                "-12.25,1000000000000000000000,,,,,,,,300\n");
  // One row with extras gives every record the column; quoting only when
  // needed.
  SensorPoint c = b;
  c.extras_json = R"({"a":1,"b":"x"})";
  SensorPoint d = b;
  // This text is not JSON, which shows that the export copies the extras without parsing them.
  d.extras_json = "plain";
  write_rows(s, LayerKind::Sensor, {c, d});
  // The second write added two rows to the first two, hence 4. The older rows have no extras and
  // now end in a comma, an empty last cell, so every record has the same number of columns. The
  // upper-case format name is accepted.
  EXPECT_EQ(exported(s, "CSV", 4),
            head +
                ",extras_json\n3,0.1,2024-05-06T12:53:20.123Z,0.0000001,-0.5,,,-inf,,inf,\n"
                "-12.25,1000000000000000000000,,,,,,,,300,\n"
                "-12.25,1000000000000000000000,,,,,,,,300,\"{\"\"a\"\":1,\"\"b\"\":\"\"x\"\"}\"\n"
                "-12.25,1000000000000000000000,,,,,,,,300,plain\n");
}

TEST_F(ExportTest, NumberCellsAndQuoting) {
  // The cell forms: shortest round trip, plain positional, no ".0".
  const std::pair<double, const char*> numbers[] = {
      {3.0, "3"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  // Negative zero keeps its sign, and NaN is spelled with capitals while the infinities are lower
  // case.
  for (const auto& [v, text] : numbers) EXPECT_EQ(display_float(v), text);
  // A comma, quote, line feed or lone carriage return forces quoting, and inner quotes are
  // doubled, so a single quote becomes four. An empty field stays empty and does not turn into a
  // pair of quotes.
  const std::pair<const char*, const char*> fields[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"\"", "\"\"\"\""},
      {"{\"a\":1,\"b\":\"x\"}", "\"{\"\"a\"\":1,\"\"b\"\":\"\"x\"\"}\""},
      {"", ""}};
  for (const auto& [in, want] : fields) {
    std::string got;
    append_csv_field(got, in);
    EXPECT_EQ(got, want);
  }
}

// The word-at-a-time pass against the plain definition, with each byte
// that matters at every place around the word boundaries and in the tail,
// quotes back to back, and long runs.
TEST(CsvField, MatchesTheByteWiseDefinition) {
  // Plain byte-by-byte rule used as the yardstick: text without a comma, quote, CR or LF comes
  // back unchanged; other text is wrapped in quotes with each inner quote doubled.
  const auto reference = [](std::string_view t) {
    if (t.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(t);
    std::string q = "\"";
    for (const char c : t) {
      q += c;
      if (c == '"') q += c;
    }
    return q + "\"";
  };
  // The long texts stress growth and late hits: 5000 quotes become 10002 bytes, and 2050 letters
  // precede a single quote at the very end. The last text mixes multi-byte characters with the
  // special bytes.
  std::vector<std::string> texts = {std::string(5000, '"'), std::string(3001, ','),
                                    std::string(2050, 'a') + "\"", "\xC3\xA9,\xE2\x9C\x93\""};
  // With eight-byte words, lengths 0 to 40 cover no word up to five whole words, with every tail
  // length in between.
  for (size_t len = 0; len <= 40; ++len) {
    texts.push_back(std::string(len, '"'));
    // The bytes 0xFF and NUL need no quoting. They are here because a test on whole words could
    // mistake a high bit or a zero byte for a match.
    for (const char c : {',', '"', '\r', '\n', '\xFF', '\0'}) {
      for (size_t at = 0; at < len; ++at) {
        std::string t(len, 'x');
        t[at] = c;
        texts.push_back(t);
        // Adds a quote that moves back from the end at half the speed of the other byte. For len
        // 10 and at 4 the bytes sit at 4 and 7; at 6 both fall on 6 and the quote replaces the
        // first.
        t[len - 1 - at / 2] = '"';
        texts.push_back(t);
      }
    }
  }
  for (const std::string& t : texts) {
    // Starting with existing text proves that the field is appended and what was there stays
    // untouched.
    std::string got = "prefix";
    append_csv_field(got, t);
    ASSERT_EQ(got, "prefix" + reference(t)) << t.size();
  }
}

TEST_F(ExportTest, WindCsv) {
  const int64_t w = create("W", "wind");
  WindSample a;
  a.lat = 56.9;
  a.lon = 24.1;
  // Zero is a real time, the epoch, and has to be printed. Only an absent timestamp, as in b,
  // leaves the cell empty.
  a.ts_ms = 0;
  a.speed_ms = 3;
  a.direction_deg = 359.5;
  a.height_m = 10;
  WindSample b = a;
  b.ts_ms.reset();
  b.height_m.reset();
  // Times across day boundaries and before 1970, and one out of range.
  std::vector<SinkRow> rows = {a, b};
  // In order: the last millisecond of 1969, the last one of 1 January 1970, the first one of 2
  // January, one millisecond before year 1, and the smallest int64.
  for (const int64_t ms : {int64_t{-1}, int64_t{86'399'999}, int64_t{86'400'000},
                           int64_t{-62'135'596'800'001}, std::numeric_limits<int64_t>::min()}) {
    WindSample t = b;
    t.ts_ms = ms;
    rows.push_back(t);
  }
  write_rows(w, LayerKind::Wind, rows);
  std::string want =
      "lat,lon,timestamp,speed_ms,direction_deg,height_m\n"
      "56.9,24.1,1970-01-01T00:00:00.000Z,3,359.5,10\n"
      "56.9,24.1,,3,359.5,\n";
  for (const int64_t ms : {int64_t{-1}, int64_t{86'399'999}, int64_t{86'400'000},
                           int64_t{-62'135'596'800'001}, std::numeric_limits<int64_t>::min()}) {
    // The expected text comes from the same timestamp formatter, so this checks that the export
    // agrees with it, not that the formatter is right. The two literal dates searched for below
    // pin the actual values.
    want += "56.9,24.1," + formats::csv_write::ts(ms) + ",3,359.5,\n";
  }
  // Seven rows: a, b and the five times.
  EXPECT_EQ(exported(w, "csv", 7), want);
  EXPECT_NE(want.find("1969-12-31T23:59:59.999Z"), std::string::npos);
  EXPECT_NE(want.find("1970-01-02T00:00:00.000Z"), std::string::npos);
}

TEST_F(ExportTest, PlumesCsvAndKml) {
  const int64_t p = create("P", "plumes");
  // An empty layer still gives a complete KML document, and the file ends without a newline.
  EXPECT_EQ(exported(p, "kml", 0),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document></Document></kml>");
  // Points are longitude first, then latitude, the order KML coordinates use. The last point
  // repeats the first to close the ring.
  const PolygonRings ring = {{{24, 56.5}, {24.5, 56.5}, {24.5, 57.25}, {24, 56.5}}};
  auto& repo = store().plume_repo();
  // The three inserts take idx 0, 1 and 2, which the statements below use to address them. The
  // names cover quoting, no name at all, and a plain one.
  ASSERT_TRUE(repo.insert_one(LayerId(p), drawn(p), plume("Stack, \"north\"", ring)));
  ASSERT_TRUE(repo.insert_one(LayerId(p), drawn(p), plume(std::nullopt, ring)));
  ASSERT_TRUE(repo.insert_one(LayerId(p), drawn(p), plume("full", ring)));
  // The order of the members is median, mean, min, max, spread. Zeros would be exported as real
  // numbers, so they are set to NULL below.
  PlumeFlowStats median_only{12.345, 0, 0, 0, 0};
  ASSERT_TRUE(repo.set_flow_stats(LayerId(p), 0, median_only));
  // Only the median counts: clear the others in the database.
  {
    // The connection is held for this block only and released before the repo and export calls
    // that follow.
    auto c = store().lock();
    auto st = c->conn().prepare(
        "UPDATE plume SET flow_rate_mean_kg_per_hour = NULL, flow_rate_min_kg_per_hour = NULL, "
        "flow_rate_max_kg_per_hour = NULL, flow_rate_spread_pct = NULL WHERE idx = 0; ");
    ASSERT_TRUE(st && st->run());
    // This plume gets a mean and a spread but no median. The CSV prints both numbers, while the
    // KML says "not computed", because its description depends on the median alone.
    auto st2 = c->conn().prepare(
        "UPDATE plume SET flow_rate_mean_kg_per_hour = 3, flow_rate_spread_pct = 20 WHERE idx "
        "= 1");
    ASSERT_TRUE(st2 && st2->run());
  }
  ASSERT_TRUE(repo.set_flow_stats(LayerId(p), 2, PlumeFlowStats{10, 11.004, 2.5, 20.125, 49.5}));

  // CSV cells keep the full stored values, such as 12.345 and 20.125; only the KML text rounds
  // them.
  EXPECT_EQ(exported(p, "csv", 3),
            "name,flow_rate_kg_per_hour,flow_rate_mean_kg_per_hour,flow_rate_min_kg_per_hour,"
            "flow_rate_max_kg_per_hour,flow_rate_spread_pct,min_lat,max_lat,min_lon,max_lon\n"
            "\"Stack, \"\"north\"\"\",12.345,,,,,56.5,57.25,24,24.5\n"
            ",,3,,,20,56.5,57.25,24,24.5\n"
            "full,10,11.004,2.5,20.125,49.5,56.5,57.25,24,24.5\n");

  // All three plumes share one ring, so one geometry text serves for each placemark. Points are
  // separated by newlines.
  const std::string geometry =
      "<Polygon><outerBoundaryIs><LinearRing><coordinates>24,56.5\n24.5,56.5\n24.5,57.25\n"
      "24,56.5</coordinates></LinearRing></outerBoundaryIs></Polygon>";
  // Rates are rounded to two decimals and the spread to a whole percent. 20.125 is an exact tie in
  // binary and goes to the even digit, 20.12, and 49.5 goes to 50. The mixed-case format name is
  // accepted too.
  const std::string kml = exported(p, "Kml", 3);
  EXPECT_EQ(kml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>"
            "<Placemark><name>Stack, \"north\"</name><description>Flow rate (median): 12.35 "
            "kg/hr\nmean n/a, min n/a, max n/a, spread n/a</description>" +
                geometry +
                "</Placemark>"
                "<Placemark><description>Flow rate: not computed</description>" +
                geometry +
                "</Placemark>"
                "<Placemark><name>full</name><description>Flow rate (median): 10.00 kg/hr\n"
                "mean 11.00 kg/hr, min 2.50 kg/hr, max 20.12 kg/hr, spread 50%</description>" +
                geometry + "</Placemark></Document></kml>");

  // Read back with our own KML reader: three polygons, names kept.
  auto parsed = formats::kml_parse::parse_str(kml);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->features.size(), 3u);
  EXPECT_EQ(parsed->features[0].name, "Stack, \"north\"");
  // The ring coordinates have exact binary forms, so the shape can be compared for equality after
  // the trip through text.
  EXPECT_EQ(*formats::wkb_to_polygons(parsed->features[2].geom_wkb),
            std::vector<PolygonRings>{ring});
}

TEST_F(ExportTest, BoundariesKmlSingleAndMultiPolygon) {
  const int64_t b = create("B", "boundaries");
  BoundaryFeature single;
  single.name = "a & <b>";
  // The first ring is the outline and the second a hole, which the KML shows as innerBoundaryIs.
  // The name needs XML escaping.
  single.geom_wkb = formats::polygon_rings_to_wkb(
      {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{0.2, 0.2}, {0.3, 0.2}, {0.3, 0.3}, {0.2, 0.2}}});
  BoundaryFeature multi;
  // These rings are not closed: the first point is not repeated. The export writes the three
  // points as stored and adds no fourth.
  multi.geom_wkb = formats::polygons_to_multipolygon_wkb(
      {{{{0, 0}, {1, 0}, {1, 1}}}, {{{5, 5}, {6, 5}, {6, 6}}}});
  write_rows(b, LayerKind::Boundaries, {single, multi});
  // A single polygon stands directly in its placemark; a multipolygon is wrapped in MultiGeometry.
  // The second feature has no name, so it has no name element either.
  EXPECT_EQ(exported(b, "kml", 2),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>"
            "<Placemark><name>a &amp; &lt;b&gt;</name><Polygon><outerBoundaryIs><LinearRing>"
            "<coordinates>0,0\n1,0\n1,1\n0,0</coordinates></LinearRing></outerBoundaryIs>"
            "<innerBoundaryIs><LinearRing><coordinates>0.2,0.2\n0.3,0.2\n0.3,0.3\n0.2,0.2"
            "</coordinates></LinearRing></innerBoundaryIs></Polygon></Placemark>"
            "<Placemark><MultiGeometry><Polygon><outerBoundaryIs><LinearRing><coordinates>0,0\n"
            "1,0\n1,1</coordinates></LinearRing></outerBoundaryIs></Polygon><Polygon>"
            "<outerBoundaryIs><LinearRing><coordinates>5,5\n6,5\n6,6</coordinates></LinearRing>"
            "</outerBoundaryIs></Polygon></MultiGeometry></Placemark></Document></kml>");
  auto parsed = formats::kml_parse::parse_str(slurp(out / "x.kml"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->features.size(), 2u);
  EXPECT_EQ(parsed->features[0].name, "a & <b>");
  // Two rings in the one polygon: the outline and its hole.
  EXPECT_EQ(formats::wkb_to_polygons(parsed->features[0].geom_wkb)->front().size(), 2u);
  // Here the 2 counts polygons, so both parts of the multipolygon came back as one feature.
  EXPECT_EQ(formats::wkb_to_polygons(parsed->features[1].geom_wkb)->size(), 2u);
}

TEST_F(ExportTest, LeaksCsvAndKmlKeepIdxGaps) {
  const int64_t l = create("L", "leaks");
  ok("leak_point_add", {{"layerId", l}, {"lat", 56.95}, {"lon", 24.125}, {"value", 310.5}});
  // A leak without a value gives an empty CSV cell and a KML placemark without a description.
  ok("leak_point_add", {{"layerId", l}, {"lat", 1}, {"lon", 2}});
  ok("leak_point_add", {{"layerId", l}, {"lat", 3}, {"lon", 4}});
  ok("leak_point_add", {{"layerId", l}, {"lat", -5.5}, {"lon", 6}, {"value", 0.1}});
  // Removing idx 1 leaves 0, 2 and 3; the rest are not renumbered. KML names use idx plus one, so
  // they read Leak 1, Leak 3 and Leak 4.
  ok("leak_point_remove", {{"layerId", l}, {"idx", 1}});
  EXPECT_EQ(exported(l, "csv", 3), "lat,lon,value\n56.95,24.125,310.5\n3,4,\n-5.5,6,0.1\n");
  const std::string kml = exported(l, "kml", 3);
  // KML puts longitude first, the reverse of the CSV columns: 56.95,24.125 there is 24.125,56.95
  // here.
  EXPECT_EQ(kml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>"
            "<Placemark><name>Leak 1</name><description>value: 310.5</description><Point>"
            "<coordinates>24.125,56.95</coordinates></Point></Placemark>"
            "<Placemark><name>Leak 3</name><Point><coordinates>4,3</coordinates></Point>"
            "</Placemark>"
            "<Placemark><name>Leak 4</name><description>value: 0.1</description><Point>"
            "<coordinates>6,-5.5</coordinates></Point></Placemark></Document></kml>");
  // Our reader takes polygons only: the points come back as warnings.
  auto parsed = formats::kml_parse::parse_str(kml);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->features.empty());
  ASSERT_EQ(parsed->warnings.size(), 3u);
  // Warnings follow the order of the placemarks, so the second one belongs to Leak 3, the leak
  // after the gap.
  EXPECT_EQ(parsed->warnings[1].name, "Leak 3");
  EXPECT_EQ(parsed->warnings[1].kind, "Point");
}

TEST_F(ExportTest, RefusedFormatsCreateNoFile) {
  const int64_t s = create("S", "sensor");
  const int64_t b = create("B", "boundaries");
  const int64_t l = create("L", "leaks");
  struct Case {
    int64_t layer;
    std::string format;
    std::string text;
  };
  // The message shows the format in lower case, so "CSV" is reported as csv. Spaces are not
  // trimmed: " csv" is refused, and the text then has two spaces after "to".
  const Case cases[] = {
      {s, "kml", "Sensor layers cannot be exported to kml (supported: csv)"},
      {b, "CSV", "Boundaries layers cannot be exported to csv (supported: kml)"},
      {l, "gpx", "Leaks layers cannot be exported to gpx (supported: csv, kml)"},
      {s, " csv", "Sensor layers cannot be exported to  csv (supported: csv)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        fails("layer_export",
              {{"layerId", c.layer}, {"format", c.format}, {"outputPath", (out / "f").string()}}),
        app_error("Internal", "internal: " + c.text));
  }
  // An unknown layer id fails with the core error for a missing layer, not with a format message.
  EXPECT_EQ(fails("layer_export",
                  {{"layerId", 99}, {"format", "csv"}, {"outputPath", (out / "f").string()}}),
            app_error("Core", "core: layer not found: LayerId(99)"));
  EXPECT_TRUE(listing().empty());
  // Paths that cannot take the file.
  EXPECT_EQ(fails("layer_export",
                  {{"layerId", s}, {"format", "csv"}, {"outputPath", (out).string()}})["kind"],
            "Io");
  // The parent folder does not exist, and the export does not create it.
  EXPECT_EQ(fails("layer_export", {{"layerId", s},
                                   {"format", "csv"},
                                   {"outputPath", (out / "no" / "f.csv").string()}})["kind"],
            "Io");
  // Called directly, not through the dispatcher. The length 3 is needed: without it the string
  // would end at the NUL and hold just "a".
  EXPECT_EQ(
      layer_export_blocking(*state, LayerId(s), "csv", std::string("a\0b", 3)).error().message(),
      "io: file name contained an unexpected NUL byte");
  // Refused before a byte is written (an empty path would be the working
  // folder's file), not by the final rename.
  EXPECT_EQ(layer_export_blocking(*state, LayerId(s), "csv", "").error().message(),
            "io: No such file or directory (os error 2)");
  // Linux file systems usually allow 255 bytes in one file name, so 256 characters is the first
  // length over the limit.
  EXPECT_EQ(layer_export_blocking(*state, LayerId(s), "csv", (out / std::string(256, 'n')).string())
                .error()
                .message(),
            "io: File name too long (os error 36)");
  EXPECT_TRUE(listing().empty());
  // The layer id was valid a moment ago, but without an open project the error is NoActiveProject.
  ok("project_close");
  EXPECT_EQ(fails("layer_export",
                  {{"layerId", s}, {"format", "csv"}, {"outputPath", (out / "f").string()}}),
            app_error("NoActiveProject", "no project is currently open"));
}

TEST_F(ExportTest, FailedExportLeavesThePreviousFile) {
  const int64_t p = create("P", "plumes");
  PlumeFeature good = plume("ok", {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}});
  ASSERT_TRUE(store().plume_repo().insert_one(LayerId(p), drawn(p), good));
  const auto path = out / "plumes.kml";
  { std::ofstream(path) << "previous export"; }
  // A second shape whose stored geometry does not decode.
  PlumeFeature bad = good;
  // The first byte of WKB gives the byte order, and 0 means big-endian, which the decoder refuses.
  // The shape follows a readable one, so the export has a good feature to handle before it fails.
  bad.geom_wkb = {0, 3, 0, 0, 0};
  ASSERT_TRUE(store().plume_repo().insert_one(LayerId(p), drawn(p), bad));
  EXPECT_EQ(
      fails("layer_export", {{"layerId", p}, {"format", "kml"}, {"outputPath", (path).string()}}),
      app_error("Format", "format: kml parse error: only little-endian WKB is supported"));
  // The old content and the lone name in the listing show together that the target was not touched
  // and no temporary file stayed.
  EXPECT_EQ(slurp(path), "previous export");
  EXPECT_EQ(listing(), std::vector<std::string>{"plumes.kml"});
  // Once it can be written, it replaces the old file.
  ASSERT_TRUE(store().plume_repo().delete_one(LayerId(p), 1));
  // With idx 1 deleted only the readable plume is left, so the same call on the same path now
  // succeeds with one row.
  EXPECT_EQ(
      ok("layer_export", {{"layerId", p}, {"format", "kml"}, {"outputPath", (path).string()}}),
      nlohmann::json({{"rowsWritten", 1}}));
  EXPECT_NE(slurp(path), "previous export");
  EXPECT_EQ(listing(), std::vector<std::string>{"plumes.kml"});
}

// Layers of several batches, formatted on several threads, come out as the
// rows one after another would: timestamps over many days, absent,
// quoted, non-ASCII and invalid UTF-8 extras.
TEST_F(ExportTest, LargePointLayersMatchRowByRow) {
  // Three full batches and a short last one of 37 rows, so both the batch borders and an
  // incomplete batch are covered.
  const int n = static_cast<int>(kExportBatchRows) * 3 + 37;
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  // Quoting is spelled out again here instead of calling append_csv_field, so an error there
  // cannot hide in the expected text.
  const auto field = [](const std::string& t) {
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string q = "\"";
    for (const char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  const auto num = [](std::optional<double> v) { return v ? display_float(*v) : std::string(); };
  std::vector<SinkRow> with_extras, plain, leaks;
  std::string want_extras =
      "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value,extras_json\n";
  std::string want_plain =
      "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value\n";
  std::string want_leaks = "lat,lon,value\n";
  for (int i = 0; i < n; ++i) {
    SensorPoint p;
    p.lat = 56.9 + i * 1e-5;
    p.lon = -0.1 * (i + 1);
    // The step is a little over two hours, so the date changes about every 11 rows. Timestamps,
    // alt_ttf, values and extras follow periods of 11, 4, 9 and 5, which share no factor, so their
    // combinations repeat only after 1980 rows.
    if (i % 11 != 3) p.ts_ms = 1'700'000'000'000 + int64_t{i} * 7'777'777;
    p.altitude = 400 + i * 0.25;
    // Thirds have no exact binary form and give long decimals, which exercises the shortest
    // round-trip output.
    if (i % 4) p.alt_ttf = i / 3.0;
    p.heading = i % 360;
    if (i % 9) p.value = 1.5 * i;
    // The bare commas stand for pitch, roll and ground_speed, which are never set here.
    const std::string row =
        fmt::format("{},{},{},{},{},,,{},,{}", num(p.lat), num(p.lon),
                    p.ts_ms ? formats::csv_write::ts(*p.ts_ms) : "", num(p.altitude),
                    num(p.alt_ttf), num(p.heading), num(p.value));
    // The copy has to be taken before extras are set below. A row with extras would add the
    // extras_json column to the plain layer.
    plain.emplace_back(p);
    want_plain += row + "\n";
    // The same point serves as a leak; only its position and value show up in that export.
    leaks.emplace_back(p);
    want_leaks += fmt::format("{},{},{}\n", num(p.lat), num(p.lon), num(p.value));
    std::string shown;
    switch (i % 5) {
      case 0:
        break;
      case 1:
        // Holds commas and quotes, so field() has to quote it. The doubled braces are format
        // escapes for single ones.
        p.extras_json = fmt::format(R"({{"row":{},"note":"a, b"}})", i);
        shown = *p.extras_json;
        break;
      case 2:
        p.extras_json = "caf\xC3\xA9 \xE2\x9C\x93 " + std::to_string(i);
        shown = *p.extras_json;
        break;
      case 3:
        // A three-byte character cut after two bytes. Both bytes together become one replacement
        // character, not two.
        p.extras_json = "cut \xE2\x82";
        shown = "cut " + R;
        break;
      case 4:
        // Extras that are present but empty look the same in the file as absent ones: an empty
        // last cell.
        p.extras_json = "";
        break;
    }
    with_extras.emplace_back(p);
    want_extras += row + "," + field(shown) + "\n";
  }
  const int64_t e = create("E", "sensor");
  const int64_t s = create("S", "sensor");
  const int64_t l = create("L", "leaks");
  write_rows(e, LayerKind::Sensor, with_extras);
  write_rows(s, LayerKind::Sensor, plain);
  write_rows(l, LayerKind::Leaks, leaks);
  // Comparing whole files catches batches that are written out of order, twice or not at all.
  EXPECT_EQ(exported(e, "csv", n), want_extras);
  EXPECT_EQ(exported(s, "csv", n), want_plain);
  EXPECT_EQ(exported(l, "csv", n), want_leaks);
}

// A damaged extras frame in a middle batch fails the export with the error
// the batch read gives, and a failing write stops it; neither leaves a
// file behind.
TEST_F(ExportTest, PointLayerFailuresLeaveNoFile) {
  const int64_t s = create("S", "sensor");
  const int n = static_cast<int>(kExportBatchRows) * 4;
  std::vector<SinkRow> rows;
  for (int i = 0; i < n; ++i) {
    SensorPoint p;
    p.lat = 1;
    p.lon = 2;
    p.extras_json = fmt::format(R"({{"row":{}}})", i);
    rows.emplace_back(p);
  }
  write_rows(s, LayerKind::Sensor, rows);
  {
    auto c = store().lock();
    // With idx counted from zero, this is the sixth row of the third of four batches, so good
    // batches lie on both sides of the damaged one.
    auto st = c->conn().prepare(fmt::format(
        "UPDATE sensor_point SET extras_json = x'28b52ffd2400' WHERE layer_id = {} AND idx = {}", s,
        kExportBatchRows * 2 + 5));
    ASSERT_TRUE(st && st->run());
  }
  // Reading all the rows directly meets the same damage. Its error supplies the expected text, so
  // the test does not depend on the wording.
  const auto read =
      store().sensor_repo().fetch_indexed_batch(LayerId(s), std::nullopt, static_cast<uint32_t>(n));
  ASSERT_FALSE(read);
  const auto path = (out / "s.csv").string();
  const auto failed = layer_export_blocking(*state, LayerId(s), "csv", path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), AppError(read.error()).message());
  EXPECT_TRUE(listing().empty());

  // Files may not grow past 16 KiB: the write of a later batch fails.
  {
    auto c = store().lock();
    // Clearing all extras removes the damage, so only the write can fail now. Each row is then 12
    // bytes, "1,2" with eight commas and a newline, and 16 KiB holds the header and about 1,359
    // rows. With 339 or fewer rows in a batch, the whole export would fit and this part would no
    // longer fail.
    auto st = c->conn().prepare("UPDATE sensor_point SET extras_json = NULL");
    ASSERT_TRUE(st && st->run());
  }
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns error 27 instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto too_big = layer_export_blocking(*state, LayerId(s), "csv", path);
  // Limit and handler are put back before any assertion, since a failed ASSERT returns at once and
  // would leave them in force for the rest of the process.
  setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big);
  // A failed write arrives as a format error wrapping the I/O error, while a path that cannot be
  // opened is reported as plain "io:".
  EXPECT_EQ(too_big.error().message(), "format: io: File too large (os error 27)");
  EXPECT_TRUE(listing().empty());
}

}  // namespace
}  // namespace qv::app::commands
