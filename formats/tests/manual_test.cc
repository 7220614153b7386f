// Manual column mapping: header names of a file, the proposed expression,
// the template built from a mapping, and its document read back through the
// template parser with awkward header names.
#include "formats/manual.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "formats/csv_parse.h"
#include "tests/support/temp_dir.h"

namespace qv::formats {
namespace {

namespace fs = std::filesystem;

using qv::test_support::TempDir;

using Names = std::vector<std::string>;

TEST(ReadHeaders, FirstRecordAsCommaSeparatedText) {
  struct Case {
    std::string bytes;
    Names want;
  } cases[] = {
      {"Lat,Lon,CH4\n1,2,3\n", {"Lat", "Lon", "CH4"}},
      {"a;b;c\n", {"a;b;c"}},
      {" Lat , Lon\n", {" Lat ", " Lon"}},
      {"\"Lat, deg\",\"say \"\"x\"\"\",GAS:Methane", {"Lat, deg", "say \"x\"", "GAS:Methane"}},
      {"\xEF\xBB\xBFLat,Lon\r\n", {"Lat", "Lon"}},
      {"\n\nLat\n", {"Lat"}},
      {"", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto names = read_headers(dir.write("h.csv", c.bytes));
    ASSERT_TRUE(names) << c.bytes << ": " << names.error().message();
    EXPECT_EQ(*names, c.want) << c.bytes;
  }
  auto bad = read_headers(dir.write("bad.csv", "Lat,L\xffon\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ingest setup error: read headers: invalid UTF-8 in field 2");
  auto missing = read_headers(dir.write("x", "") / "nope.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FormatError::Kind::Io);
}

TEST(AutoMatchRegex, EscapesAndJoins) {
  struct Case {
    Names names;
    std::string want;
  } cases[] = {
      {{}, ".*"},
      {{"GAS:Methane"}, "GAS:Methane"},
      {{"Lat (deg)", "a.b", "c+d"}, "Lat \\(deg\\).*a\\.b.*c\\+d"},
      {{"#$&()*+-.?[]\\^{}|~"}, "\\#\\$\\&\\(\\)\\*\\+\\-\\.\\?\\[\\]\\\\\\^\\{\\}\\|\\~"},
      {{": /_,", "Höhe·m"}, ": /_,.*Höhe·m"},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_match_regex(c.names), c.want);

  // The expression finds the chosen names, in order, in a header line.
  const Names picked = {"Alt (m)", "GAS:Methane", "x|y", "ppm·m"};
  auto re = compile_template_regex(auto_match_regex(picked));
  ASSERT_TRUE(re) << re.error();
  EXPECT_TRUE(RE2::PartialMatch("T,Alt (m),Lat,GAS:Methane,x|y,ppm·m,z", **re));
  EXPECT_FALSE(RE2::PartialMatch("T,GAS:Methane,Alt (m),x|y,ppm·m", **re));
  EXPECT_FALSE(RE2::PartialMatch("T,Alt m,GAS:Methane,x|y,ppm·m", **re));
}

ManualMapping sensor_mapping() {
  ManualMapping m;
  m.layer_kind = LayerKindHint::Sensor;
  m.latitude = "Lat";
  m.longitude = "Lon";
  m.date = ColumnTime{"Date", "yyyy-MM-dd"};
  m.altitude = "Alt";
  m.primary_value = "CH4";
  return m;
}

TEST(ManualMapping, ToTemplate) {
  auto t = sensor_mapping().to_template("N", "Lat.*Lon", TemplateSource::User);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name, "N");
  EXPECT_EQ(t->match_regex, "Lat.*Lon");
  EXPECT_EQ(t->source, TemplateSource::User);
  EXPECT_EQ(t->layer_kind, LayerKindHint::Sensor);
  EXPECT_EQ(t->sensor_type, std::nullopt);
  EXPECT_EQ(t->file_format, FileFormat{});
  EXPECT_EQ(t->data_mapping.latitude, (ColumnRef{"Lat", std::nullopt}));
  EXPECT_EQ(t->data_mapping.date, (ColumnRef{"Date", "yyyy-MM-dd"}));
  EXPECT_EQ(t->data_mapping.altitude, (ColumnRef{"Alt", std::nullopt}));
  EXPECT_EQ(t->data_mapping.time, std::nullopt);
  EXPECT_EQ(t->primary_value, "CH4");
  EXPECT_EQ(t->data_mapping.data_values,
            (std::vector<DataValue>{{"CH4", std::nullopt, std::nullopt}}));
  EXPECT_EQ(t->skip_lines_to, std::nullopt);
  EXPECT_EQ(t->row_filter, std::nullopt);

  ManualMapping wind = sensor_mapping();
  wind.layer_kind = LayerKindHint::Wind;
  auto w = wind.to_template("W", ".*", TemplateSource::User);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->primary_value, "CH4");
  EXPECT_TRUE(w->data_mapping.data_values.empty());

  ManualMapping no_primary = sensor_mapping();
  no_primary.primary_value.reset();
  no_primary.altitude = "Lat";  // one header in two roles is accepted
  auto n = no_primary.to_template("S", ".*", TemplateSource::Bundled);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->primary_value, std::nullopt);
  EXPECT_TRUE(n->data_mapping.data_values.empty());

  auto bad = sensor_mapping().to_template("Bad", "(", TemplateSource::User);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), FormatError::Kind::InvalidRegex);
  EXPECT_EQ(bad.error().message(), "invalid regex in template 'Bad': missing ): (");
}

TEST(ManualMapping, ToYamlDocument) {
  EXPECT_EQ(sensor_mapping().to_yaml("N", "E"),
            "name: N\n"
            "file-type: CSV\n"
            "layer-kind: sensor\n"
            "primary-value: CH4\n"
            "match-regex: E\n"
            "file-format:\n"
            "  has-header: true\n"
            "  separator: ','\n"
            "  decimal-separator: .\n"
            "data-mapping:\n"
            "  altitude:\n"
            "    header: Alt\n"
            "  data-values:\n"
            "    - header: CH4\n"
            "  date:\n"
            "    header: Date\n"
            "    format: yyyy-MM-dd\n"
            "  latitude:\n"
            "    header: Lat\n"
            "  longitude:\n"
            "    header: Lon\n");
  ManualMapping wind = sensor_mapping();
  wind.layer_kind = LayerKindHint::Wind;
  const std::string w = wind.to_yaml("W", ".*");
  EXPECT_EQ(w.find("primary-value"), std::string::npos);
  EXPECT_EQ(w.find("data-values"), std::string::npos);
  EXPECT_EQ(w.find("sensor-type"), std::string::npos);
}

TEST(ManualMapping, YamlRoundTripsAwkwardNames) {
  const Names awkward = {
      "GAS:Methane",
      "5",
      "1e3",
      "0x1F",
      ".inf",
      "true",
      "False",
      "null",
      "~",
      "",
      " lead",
      "trail ",
      "a: b",
      "#x",
      "a #b",
      "- x",
      "-",
      "---",
      "...",
      ",",
      "[x",
      "{x}",
      "&a",
      "*a",
      "!t",
      "|x",
      ">x",
      "%x",
      "@x",
      "`x",
      "?x",
      "<<",
      "x'y",
      "x\"y",
      "\\",
      "é ppm·m",
      "tab\there",
      "evil\nrow-filter:\n  header: x",
      "\xC2\x85nel",
      "line\xE2\x80\xA8sep",
      "\xEF\xBB\xBF"
      "bom",
      "ctl\x01",
  };
  const std::string regex = auto_match_regex(awkward);
  for (size_t i = 0; i < awkward.size(); ++i) {
    const std::string& a = awkward[i];
    const std::string& b = awkward[(i + 1) % awkward.size()];
    for (LayerKindHint kind : {LayerKindHint::Sensor, LayerKindHint::Wind}) {
      ManualMapping m;
      m.layer_kind = kind;
      m.latitude = a;
      m.longitude = b;
      m.date = ColumnTime{b, a};
      m.time = ColumnTime{a, b};
      m.altitude = m.pitch = m.roll = m.heading = m.ground_speed = a;
      m.wind_speed = m.wind_direction = m.wind_height = b;
      m.primary_value = a;
      auto want = m.to_template(a, regex, TemplateSource::User);
      ASSERT_TRUE(want) << a;
      // The document keeps a primary value for sensor mappings only.
      if (kind == LayerKindHint::Wind) want->primary_value.reset();
      const std::string yaml = m.to_yaml(a, regex);
      auto back = Template::parse(yaml, TemplateSource::User);
      ASSERT_TRUE(back) << a << "\n" << yaml << "\n" << back.error().message();
      EXPECT_EQ(*back, *want) << yaml;
    }
  }
}

TEST(ManualMapping, JsonForm) {
  ManualMapping m = sensor_mapping();
  m.time = ColumnTime{"Time", "HH:mm:ss"};
  const std::string text = m.to_json();
  EXPECT_EQ(text, R"({"layerKind":"sensor","latitude":"Lat","longitude":"Lon",)"
                  R"("date":{"header":"Date","format":"yyyy-MM-dd"},)"
                  R"("time":{"header":"Time","format":"HH:mm:ss"},"altitude":"Alt","pitch":null,)"
                  R"("roll":null,"heading":null,"groundSpeed":null,"windSpeed":null,)"
                  R"("windDirection":null,"windHeight":null,"primaryValue":"CH4"})");
  auto back = ManualMapping::from_json(nlohmann::json::parse(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  auto extra = ManualMapping::from_json(nlohmann::json::parse(
      R"({"layerKind":"wind","latitude":"a","longitude":"b","windSpeed":"s","other":1})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->layer_kind, LayerKindHint::Wind);
  EXPECT_EQ(extra->wind_speed, "s");
  EXPECT_EQ(extra->date, std::nullopt);

  struct Bad {
    std::string json;
    std::string error;
  } bad[] = {
      {R"({"latitude":"a","longitude":"b"})", "missing field `layerKind`"},
      {R"({"layerKind":"Sensor","latitude":"a","longitude":"b"})",
       "unknown variant `Sensor`, expected one of `sensor`, `wind`, `boundaries`"},
      {R"({"layerKind":"sensor","longitude":"b"})", "missing field `latitude`"},
      {R"({"layerKind":"sensor","latitude":1,"longitude":"b"})",
       "invalid type for `latitude`: expected a string"},
      {R"({"layerKind":"sensor","latitude":"a","longitude":"b","altitude":2})",
       "invalid type for `altitude`: expected a string"},
      {R"({"layerKind":"sensor","latitude":"a","longitude":"b","date":{"header":"d"}})",
       "date: missing field `format`"},
      {R"([])", "invalid type: expected a mapping object"},
  };
  for (const Bad& b : bad) {
    auto r = ManualMapping::from_json(nlohmann::json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST(ManualMapping, TemplateReadsTheFile) {
  TempDir dir;
  const fs::path path =
      dir.write("log.csv", "Lat,Lon,Date,Alt,CH4,Note\n47,8,2024-05-06,500,1.5,x\n");
  auto t = sensor_mapping().to_template("N", auto_match_regex(*read_headers(path)),
                                        TemplateSource::User);
  ASSERT_TRUE(t);
  auto reader = parse_csv_file(path, *t);
  ASSERT_TRUE(reader) << reader.error().message();
  auto row = reader->next_row();
  ASSERT_TRUE(row && *row);
  const auto& p = std::get<SensorPoint>(**row);
  EXPECT_EQ(p.value, 1.5);
  EXPECT_EQ(p.altitude, 500);
  EXPECT_EQ(p.ts_ms, 1714953600000);
  EXPECT_EQ(p.extras_json, R"({"Note":"x"})");

  // A wind mapping without wind columns is built, and fails in the reader.
  ManualMapping wind = sensor_mapping();
  wind.layer_kind = LayerKindHint::Wind;
  auto w = wind.to_template("W", ".*", TemplateSource::User);
  ASSERT_TRUE(w);
  auto wind_reader = parse_csv_file(path, *w);
  ASSERT_TRUE(wind_reader);
  auto failed = wind_reader->next_row();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "WIND template has no wind-speed column mapping");
}

}  // namespace
}  // namespace qv::formats
