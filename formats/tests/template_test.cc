// Template documents: reading, value forms, validation order and messages.
#include "formats/template.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::formats {
namespace {

using ::testing::ElementsAre;

// A valid document is kHead + optional top-level lines + kBody.
const std::string kHead = "name: T\nfile-type: CSV\nmatch-regex: x\n";
const std::string kFileFormat = "file-format: {has-header: true}\n";
const std::string kLatLon = "data-mapping: {latitude: {header: Lat}, longitude: {header: Lon}}\n";
const std::string kBody = kFileFormat + kLatLon;

std::string with_top(const std::string& lines) {
  return kHead + lines + kBody;
}

std::string with_mapping(const std::string& mapping_body) {
  return kHead + kFileFormat + "data-mapping: {" + mapping_body + "}\n";
}

std::string with_file_format(const std::string& block) {
  return kHead + block + kLatLon;
}

TEST(TemplateParse, MinimalDocumentTakesTheDefaults) {
  const auto t = Template::parse(kHead + kBody, TemplateSource::User);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name, "T");
  EXPECT_EQ(t->source, TemplateSource::User);
  EXPECT_EQ(t->layer_kind, LayerKindHint::Sensor);
  EXPECT_EQ(t->sensor_type, std::nullopt);
  EXPECT_EQ(t->primary_value, std::nullopt);
  EXPECT_EQ(t->match_regex, "x");
  EXPECT_TRUE(t->file_format.has_header);
  EXPECT_EQ(t->file_format.separator, U',');
  EXPECT_EQ(t->file_format.decimal_separator, U'.');
  EXPECT_EQ(t->file_format.comment_prefix, std::nullopt);
  EXPECT_EQ(t->data_mapping.latitude, (ColumnRef{"Lat", std::nullopt}));
  EXPECT_EQ(t->data_mapping.longitude, (ColumnRef{"Lon", std::nullopt}));
  EXPECT_EQ(t->data_mapping.date, std::nullopt);
  EXPECT_TRUE(t->data_mapping.data_values.empty());
  EXPECT_EQ(t->skip_lines_to, std::nullopt);
  EXPECT_EQ(t->row_filter, std::nullopt);
}

TEST(TemplateParse, SourceIsTheOnlyDifferenceBetweenBundledAndUser) {
  const std::string doc = with_top("sensor-type: tdlas\n");
  auto bundled = Template::parse(doc, TemplateSource::Bundled);
  const auto user = Template::parse(doc, TemplateSource::User);
  ASSERT_TRUE(bundled && user);
  EXPECT_EQ(bundled->source, TemplateSource::Bundled);
  EXPECT_NE(*bundled, *user);
  bundled->source = TemplateSource::User;
  EXPECT_EQ(*bundled, *user);
  EXPECT_EQ(template_source_text(TemplateSource::Bundled), "bundled");
  EXPECT_EQ(template_source_text(TemplateSource::User), "user");
}

struct ReadCase {
  const char* what;
  std::string doc;
  std::function<void(const Template&)> check;
};

// Documents that read and validate, with what the value forms make of them.
TEST(TemplateParse, ValueForms) {
  const ReadCase cases[] = {
      {"name with nothing after the colon is the empty text",
       "name:\nfile-type: CSV\nmatch-regex: x\n" + kBody,
       [](const Template& t) { EXPECT_EQ(t.name, ""); }},
      {"plain ~ and null are texts where text is required",
       "name: ~\nfile-type: CSV\nmatch-regex: null\n" + kBody,
       [](const Template& t) {
         EXPECT_EQ(t.name, "~");
         EXPECT_EQ(t.match_regex, "null");
       }},
      {"a plain number or boolean is taken as its text",
       "name: 5\nfile-type: CSV\nmatch-regex: true\n" + kBody,
       [](const Template& t) {
         EXPECT_EQ(t.name, "5");
         EXPECT_EQ(t.match_regex, "true");
       }},
      {"an empty value followed by a key named null stays empty",
       "name:\nnull: 5\nfile-type: CSV\nmatch-regex: x\n" + kBody,
       [](const Template& t) { EXPECT_EQ(t.name, ""); }},
      {"separator ~ is one character",
       with_file_format("file-format: {has-header: true, separator: ~}\n"),
       [](const Template& t) { EXPECT_EQ(t.file_format.separator, U'~'); }},
      {"double-quoted tab, accented decimal separator",
       with_file_format("file-format:\n  has-header: true\n  separator: \"\\t\"\n"
                        "  decimal-separator: é\n  comment-prefix: '#'\n"),
       [](const Template& t) {
         EXPECT_EQ(t.file_format.separator, U'\t');
         EXPECT_EQ(t.file_format.decimal_separator, U'é');
         EXPECT_EQ(t.file_format.comment_prefix, "#");
       }},
      {"has-header False is a boolean", with_file_format("file-format: {has-header: False}\n"),
       [](const Template& t) { EXPECT_FALSE(t.file_format.has_header); }},
      {"primary-value ~ is absent", with_top("primary-value: ~\n"),
       [](const Template& t) { EXPECT_EQ(t.primary_value, std::nullopt); }},
      {"primary-value with nothing after the colon is absent", with_top("primary-value:\n"),
       [](const Template& t) { EXPECT_EQ(t.primary_value, std::nullopt); }},
      {"a quoted empty primary-value is present",
       kHead + "primary-value: ''\n" + kFileFormat +
           "data-mapping: {latitude: {header: Lat}, longitude: {header: Lon}, "
           "data-values: [{header: ''}]}\n",
       [](const Template& t) { EXPECT_EQ(t.primary_value, ""); }},
      {"sensor-type null is absent; row-filter and skip-lines-to nothing are absent",
       with_top("sensor-type: null\nrow-filter:\nskip-lines-to: ~\n"),
       [](const Template& t) {
         EXPECT_EQ(t.sensor_type, std::nullopt);
         EXPECT_EQ(t.row_filter, std::nullopt);
         EXPECT_EQ(t.skip_lines_to, std::nullopt);
       }},
      {"enumerations as a tag with nothing after it and as quoted text",
       kHead + "layer-kind: !wind\n" + kFileFormat +
           "data-mapping: {latitude: {header: a}, longitude: {header: b}, "
           "wind-speed: {header: s}, wind-direction: {header: d}}\n",
       [](const Template& t) { EXPECT_EQ(t.layer_kind, LayerKindHint::Wind); }},
      {"a quoted enumeration text", with_top("sensor-type: 'sniffer'\n"),
       [](const Template& t) { EXPECT_EQ(t.sensor_type, SensorType::Sniffer); }},
      {"file-type as a tag",
       "name: T\nfile-type: !CSV\nmatch-regex: x\nsensor-type: !sniffer\n" + kBody,
       [](const Template& t) { EXPECT_EQ(t.sensor_type, SensorType::Sniffer); }},
      {"layer-kind boundaries", with_top("layer-kind: \"boundaries\"\n"),
       [](const Template& t) { EXPECT_EQ(t.layer_kind, LayerKindHint::Boundaries); }},
      {"skip-lines-to with only match-regex skips the matched line too",
       with_top("skip-lines-to: {match-regex: '^char,', extra: 1, extra: 2}\n"),
       [](const Template& t) {
         EXPECT_EQ(t.skip_lines_to, (SkipLinesTo{"^char,", true}));
       }},
      {"skip-matched-line false; the skip expression is not compiled here",
       with_top("skip-lines-to: {match-regex: '(', skip-matched-line: false}\n"),
       [](const Template& t) {
         EXPECT_EQ(t.skip_lines_to, (SkipLinesTo{"(", false}));
       }},
      {"undeclared keys are ignored at every level",
       kHead + "vendor: x\nfile-format: {has-header: true, quote: '\"'}\n"
               "data-mapping: {latitude: {header: Lat, unit: deg}, longitude: {header: Lon}, "
               "speed: {header: V}, data-values: [{header: CH4, scale: 2}]}\n"
               "row-filter: {header: S, allowed-values: [1], note: a, note: b}\n",
       [](const Template& t) {
         EXPECT_EQ(t.data_mapping.ground_speed, std::nullopt);
         ASSERT_EQ(t.data_mapping.data_values.size(), 1u);
         EXPECT_EQ(t.data_mapping.data_values[0].header, "CH4");
       }},
      {"a mapping key and a plain key of the same text are different extras",
       with_top("? [a]\n: 1\n? [b]\n: 2\n'5': x\n5: y\n"), [](const Template&) {}},
      {"data-values nothing is the empty list; columns keep their formats",
       with_mapping("latitude: {header: Lat}, longitude: {header: Lon}, "
                    "date: {header: D, format: 'yyyy/MM/dd'}, time: {header: T, format: ~}, "
                    "wind-height: {header: H}, data-values: "),
       [](const Template& t) {
         EXPECT_EQ(t.data_mapping.date, (ColumnRef{"D", "yyyy/MM/dd"}));
         EXPECT_EQ(t.data_mapping.time, (ColumnRef{"T", std::nullopt}));
         EXPECT_EQ(t.data_mapping.wind_height, (ColumnRef{"H", std::nullopt}));
         EXPECT_TRUE(t.data_mapping.data_values.empty());
       }},
      {"a null column is absent",
       with_mapping("latitude: {header: Lat}, longitude: {header: Lon}, pitch: ~"),
       [](const Template& t) { EXPECT_EQ(t.data_mapping.pitch, std::nullopt); }},
      {"anchors and aliases are resolved",
       kHead + kFileFormat +
           "data-mapping:\n  latitude: &lat {header: Lat}\n  longitude: {header: &h Lon}\n"
           "  heading: *lat\n  roll: {header: *h}\n",
       [](const Template& t) {
         EXPECT_EQ(t.data_mapping.heading, (ColumnRef{"Lat", std::nullopt}));
         EXPECT_EQ(t.data_mapping.roll, (ColumnRef{"Lon", std::nullopt}));
       }},
      {"an empty match-regex compiles", "name: T\nfile-type: CSV\nmatch-regex: ''\n" + kBody,
       [](const Template& t) { EXPECT_EQ(t.match_regex, ""); }},
      {"a wind template has no sensor type, primary value or data values",
       kHead + "layer-kind: wind\n" + kFileFormat +
           "data-mapping: {latitude: {header: a}, longitude: {header: b}, "
           "wind-speed: {header: s}, wind-direction: {header: d}}\n",
       [](const Template& t) {
         EXPECT_EQ(t.layer_kind, LayerKindHint::Wind);
         EXPECT_EQ(t.data_mapping.wind_speed, (ColumnRef{"s", std::nullopt}));
       }},
      {"has-header false parses", with_file_format("file-format: {has-header: FALSE}\n"),
       [](const Template& t) { EXPECT_FALSE(t.file_format.has_header); }},
      {"a sensor template without primary-value takes any data values",
       with_mapping("latitude: {header: Lat}, longitude: {header: Lon}, "
                    "data-values: [{header: a, semantic: METHANE, units: ppm}, {header: b}]"),
       [](const Template& t) {
         EXPECT_THAT(t.data_mapping.data_values,
                     ElementsAre(DataValue{"a", "METHANE", "ppm"},
                                 DataValue{"b", std::nullopt, std::nullopt}));
       }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = Template::parse(c.doc, TemplateSource::User);
    ASSERT_TRUE(t) << t.error().message();
    c.check(*t);
  }
}

// Allowed values become texts; numbers take their canonical form.
TEST(TemplateParse, AllowedValuesBecomeTexts) {
  struct Case {
    std::string list;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"['0', '1']", {"0", "1"}},
      {"[0, 1]", {"0", "1"}},
      {"[1.0, -5, +7, 0x10, 0o17]", {"1.0", "-5", "7", "16", "15"}},
      {"[1000.0, 0.5, 0.00001, 1e-6, 1.5e-7, 1e16, 12345678901234567.0]",
       {"1000.0", "0.5", "0.00001", "1e-6", "1.5e-7", "1e16", "1.2345678901234568e16"}},
      {"[0.0, -0.0, .inf, -.Inf, +.INF, .nan, .NaN]",
       {"0.0", "-0.0", ".inf", "-.inf", ".inf", ".nan", ".nan"}},
      // Texts that merely look numeric stay as written.
      {"[01, '1.0', inf, nan, 1_000, 1e999, 99999999999999999999]",
       {"01", "1.0", "inf", "nan", "1_000", "1e999", "1e20"}},
      {"[!!str 5, OK, 'a b']", {"5", "OK", "a b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const auto t =
        Template::parse(with_top("row-filter: {header: S, allowed-values: " + c.list + "}\n"),
                        TemplateSource::User);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->row_filter);
    EXPECT_EQ(t->row_filter->header, "S");
    EXPECT_EQ(t->row_filter->allowed_values, c.texts);
  }
}

struct ErrorCase {
  const char* what;
  std::string doc;
  std::string message;
};

TEST(TemplateParse, ReadingErrors) {
  const ErrorCase cases[] = {
      {"empty text", "", "template '<unknown>' is invalid: the text holds no YAML document"},
      {"comments only", "# a comment\n\n   \n",
       "template '<unknown>' is invalid: the text holds no YAML document"},
      {"two documents", kHead + kBody + "---\nname: U\n",
       "template 'T' is invalid: the text holds more than one YAML document"},
      {"a document that is only ---", "---\n",
       "template '<unknown>' is invalid: missing field `name`"},
      {"not YAML, first line names it", "name: Foo\n}{ not yaml\n",
       "template 'Foo' is invalid: illegal flow end at line 2 column 1"},
      {"the top level is a list", "- a\n- b\n",
       "template '<unknown>' is invalid: invalid type: sequence, expected struct WireTemplate at "
       "line 1 column 1"},
      {"no name key: the found name comes from a nested name: line",
       "file-type: CSV\nmatch-regex: x\nfile-format: {has-header: true}\n"
       "data-mapping:\n  name: Nested\n",
       "template 'Nested' is invalid: missing field `name` at line 1 column 1"},
      {"lacking name and file-type reports name", "match-regex: x\n" + kBody,
       "template '<unknown>' is invalid: missing field `name` at line 1 column 1"},
      {"lacking file-format and data-mapping reports file-format",
       "name: T\nfile-type: CSV\nmatch-regex: x\n",
       "template 'T' is invalid: missing field `file-format` at line 1 column 1"},
      {"file-format with nothing reports has-header", kHead + "file-format:\n" + kLatLon,
       "template 'T' is invalid: file-format: missing field `has-header`"},
      {"name twice, everything else valid", "name: T\n" + kHead + kBody,
       "template 'T' is invalid: duplicate field `name` at line 2 column 1"},
      {"a declared key twice in a column",
       with_mapping("latitude: {header: a, header: b}, longitude: {header: Lon}"),
       "template 'T' is invalid: data-mapping.latitude: duplicate field `header` at line 5 column "
       "38"},
      {"an undeclared key twice at the top level", with_top("vendor: a\nvendor: b\n"),
       "template 'T' is invalid: duplicate entry with key \"vendor\" at line 5 column 1"},
      {"an undeclared key twice in a column reference",
       with_mapping("latitude: {header: Lat, x: 1, x: 2}, longitude: {header: Lon}"),
       "template 'T' is invalid: data-mapping.latitude: duplicate entry with key \"x\" at line 5 "
       "column 46"},
      {"two equal complex keys", with_top("? [a, 1]\n: x\n? [a, 1]\n: y\n"),
       "template 'T' is invalid: duplicate entry with key Sequence [String(\"a\"), Number(1)] "
       "at line 6 column 3"},
      {"two null keys, one written ~ and one null", with_top("~: 1\nnull: 2\n"),
       "template 'T' is invalid: duplicate entry with key Null at line 5 column 1"},
      {"the same number written two ways", with_top("0x10: a\n16: b\n"),
       "template 'T' is invalid: duplicate entry with key Number(16) at line 5 column 1"},
      {"missing required keys come before repeated undeclared ones",
       "name: T\nfile-type: CSV\nvendor: 1\nvendor: 2\n",
       "template 'T' is invalid: missing field `match-regex` at line 1 column 1"},
      {"a value error comes before everything after it",
       "name: T\nvendor: 1\nvendor: 2\nlayer-kind: []\n",
       "template 'T' is invalid: layer-kind: invalid type: sequence, expected variant identifier "
       "at line 4 column 13"},
      {"layer-kind with nothing after the colon", with_top("layer-kind:\n"),
       "template 'T' is invalid: layer-kind: invalid type: unit value, expected variant "
       "identifier"},
      {"layer-kind Sensor", with_top("layer-kind: Sensor\n"),
       "template 'T' is invalid: layer-kind: unknown variant `Sensor`, expected one of "
       "`sensor`, `wind`, `boundaries` at line 4 column 13"},
      {"sensor-type TDLAS", with_top("sensor-type: TDLAS\n"),
       "template 'T' is invalid: sensor-type: unknown variant `TDLAS`, expected one of `tdlas`, "
       "`sniffer` at line 4 column 14"},
      {"an unknown tag", with_top("layer-kind: !Wind\n"),
       "template 'T' is invalid: layer-kind: unknown variant `Wind`, expected one of `sensor`, "
       "`wind`, `boundaries` at line 4 column 13"},
      {"a variant tag with a value", with_top("layer-kind: !wind yes\n"),
       "template 'T' is invalid: layer-kind: variant `wind` takes no value at line 4 column 13"},
      {"file-type as a list", "name: T\nfile-type: [CSV]\nmatch-regex: x\n" + kBody,
       "template 'T' is invalid: file-type: invalid type: sequence, expected variant identifier "
       "at line 2 column 12"},
      {"has-header quoted true", with_file_format("file-format: {has-header: 'true'}\n"),
       "template 'T' is invalid: file-format.has-header: invalid type: string \"true\", expected "
       "a boolean at line 4 column 27"},
      {"has-header yes", with_file_format("file-format: {has-header: yes}\n"),
       "template 'T' is invalid: file-format.has-header: invalid type: string \"yes\", expected "
       "a boolean at line 4 column 27"},
      {"has-header 1", with_file_format("file-format: {has-header: 1}\n"),
       "template 'T' is invalid: file-format.has-header: invalid type: integer `1`, expected a "
       "boolean at line 4 column 27"},
      {"skip-matched-line with nothing",
       with_top("skip-lines-to: {match-regex: a, skip-matched-line: }\n"),
       "template 'T' is invalid: skip-lines-to.skip-matched-line: invalid type: unit value, "
       "expected a boolean"},
      {"skip-lines-to without its expression",
       with_top("skip-lines-to: {skip-matched-line: true}\n"),
       "template 'T' is invalid: skip-lines-to: missing field `match-regex` at line 4 column 16"},
      {"a list where text is expected", "name: [T]\nfile-type: CSV\nmatch-regex: x\n" + kBody,
       "template '[T]' is invalid: name: invalid type: sequence, expected a string at line 1 "
       "column 7"},
      {"a mapping where text is expected",
       with_mapping("latitude: {header: {a: 1}}, longitude: {header: Lon}"),
       "template 'T' is invalid: data-mapping.latitude.header: invalid type: map, expected a "
       "string at line 5 column 35"},
      {"a scalar where a record is expected", with_file_format("file-format: csv\n"),
       "template 'T' is invalid: file-format: invalid type: string \"csv\", expected struct "
       "WireFileFormat at line 4 column 14"},
      {"a list as data-mapping", kHead + kFileFormat + "data-mapping: [1]\n",
       "template 'T' is invalid: data-mapping: invalid type: sequence, expected struct "
       "WireDataMapping at line 5 column 15"},
      {"a scalar as a column", with_mapping("latitude: Lat, longitude: {header: Lon}"),
       "template 'T' is invalid: data-mapping.latitude: invalid type: string \"Lat\", expected "
       "struct WireColumnRef at line 5 column 26"},
      {"a data value without header",
       with_mapping("latitude: {header: Lat}, longitude: {header: Lon}, data-values: [{header: a}, "
                    "{units: b}]"),
       "template 'T' is invalid: data-mapping.data-values[1]: missing field `header` at line 5 "
       "column 94"},
      {"a data value that is text",
       with_mapping("latitude: {header: Lat}, longitude: {header: Lon}, data-values: [CH4]"),
       "template 'T' is invalid: data-mapping.data-values[0]: invalid type: string \"CH4\", "
       "expected struct WireDataValue at line 5 column 81"},
      {"data-values as a mapping",
       with_mapping("latitude: {header: Lat}, longitude: {header: Lon}, data-values: {header: a}"),
       "template 'T' is invalid: data-mapping.data-values: invalid type: map, expected a "
       "sequence at line 5 column 80"},
      {"skip-lines-to as a list", with_top("skip-lines-to: [a]\n"),
       "template 'T' is invalid: skip-lines-to: invalid type: sequence, expected struct "
       "WireSkipLinesTo at line 4 column 16"},
      {"row-filter as text", with_top("row-filter: S\n"),
       "template 'T' is invalid: row-filter: invalid type: string \"S\", expected struct "
       "WireRowFilter at line 4 column 13"},
      {"row-filter without allowed-values", with_top("row-filter: {header: S}\n"),
       "template 'T' is invalid: row-filter: missing field `allowed-values` at line 4 column 13"},
      {"row-filter lacking both reports header", with_top("row-filter: {x: 1}\n"),
       "template 'T' is invalid: row-filter: missing field `header` at line 4 column 13"},
      {"a list as a key of row-filter",
       with_top("row-filter: {header: S, allowed-values: [1], [k]: 2}\n"),
       "template 'T' is invalid: row-filter: invalid type: sequence, expected field identifier "
       "at line 4 column 46"},
      {"an alias inside its own anchor", with_top("vendor: &a [*a]\n"),
       "template 'T' is invalid: alias refers to a node that contains it at line 4 column 13"},
      {"a syntax error after a broken name line", "name: 'A' # x\nfile-type: [\n",
       "template 'A' # x' is invalid: end of sequence flow not found at line 3 column 1"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = Template::parse(c.doc, TemplateSource::User);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), FormatError::Kind::InvalidTemplate);
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(TemplateParse, ValidationErrorsInStepOrder) {
  const std::string wind_head = "name: W\nfile-type: CSV\nmatch-regex: x\nlayer-kind: wind\n";
  const ErrorCase cases[] = {
      {"file-type csv", "name: T\nfile-type: csv\nmatch-regex: x\n" + kBody,
       "unsupported file-type for template 'T': \"non-CSV\" (v1 supports CSV only)"},
      {"file-type with nothing", "name: T\nfile-type:\nmatch-regex: x\n" + kBody,
       "unsupported file-type for template 'T': \"non-CSV\" (v1 supports CSV only)"},
      {"file-type wins over a missing latitude",
       "name: T\nfile-type: Csv\nmatch-regex: x\n" + kFileFormat + "data-mapping:\n",
       "unsupported file-type for template 'T': \"non-CSV\" (v1 supports CSV only)"},
      {"data-mapping with nothing", kHead + kFileFormat + "data-mapping:\n",
       "template 'T' is missing a required field: data-mapping.latitude"},
      {"latitude is reported even with a bad separator",
       kHead + "file-format: {has-header: true, separator: ''}\n" +
           "data-mapping: {longitude: {header: Lon}}\n",
       "template 'T' is missing a required field: data-mapping.latitude"},
      {"longitude", with_mapping("latitude: {header: Lat}"),
       "template 'T' is missing a required field: data-mapping.longitude"},
      {"empty separator", with_file_format("file-format: {has-header: true, separator: }\n"),
       "template 'T' is invalid: file-format.separator must be a single character (got empty "
       "string)"},
      {"two semicolons", with_file_format("file-format: {has-header: true, separator: ';;'}\n"),
       "template 'T' is invalid: file-format.separator must be a single character (got \";;\")"},
      {"backslash t in single quotes",
       with_file_format("file-format: {has-header: true, separator: '\\t'}\n"),
       "template 'T' is invalid: file-format.separator must be a single character (got "
       "\"\\\\t\")"},
      {"decimal separator after a good separator",
       with_file_format("file-format: {has-header: true, separator: ';', decimal-separator: ''}\n"),
       "template 'T' is invalid: file-format.decimal-separator must be a single character (got "
       "empty string)"},
      {"wind speed without direction, even with a sensor type",
       wind_head + "sensor-type: tdlas\n" + kFileFormat +
           "data-mapping: {latitude: {header: a}, longitude: {header: b}, wind-speed: {header: "
           "s}}\n",
       "template 'W' is invalid: WIND layer template requires data-mapping.wind-speed and "
       "data-mapping.wind-direction"},
      {"wind with both columns and a sensor type",
       wind_head + "sensor-type: tdlas\n" + kFileFormat +
           "data-mapping: {latitude: {header: a}, longitude: {header: b}, "
           "wind-speed: {header: s}, wind-direction: {header: d}}\n",
       "template 'W' is invalid: sensor-type is only valid on SENSOR templates"},
      {"boundaries with a sensor type", with_top("layer-kind: boundaries\nsensor-type: sniffer\n"),
       "template 'T' is invalid: sensor-type is only valid on SENSOR templates"},
      {"primary value differs in case",
       kHead + "primary-value: ch4\n" + kFileFormat +
           "data-mapping: {latitude: {header: a}, longitude: {header: b}, "
           "data-values: [{header: CH4}]}\n",
       "template 'T' is invalid: primary-value 'ch4' does not match any data-values entry"},
      {"a boolean allowed value",
       with_top("row-filter: {header: S, allowed-values: ['0', true]}\n"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got Bool(true))"},
      {"a null allowed value", with_top("row-filter: {header: S, allowed-values: [0, ~]}\n"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got Null)"},
      {"a nested list", with_top("row-filter: {header: S, allowed-values: [[1, a, {k: v}]]}\n"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got Sequence [Number(1), String(\"a\"), Mapping {String(\"k\"): String(\"v\")}])"},
      {"a tagged value", with_top("row-filter: {header: S, allowed-values: [!code 7]}\n"),
       "template 'T' is invalid: row-filter.allowed-values entries must be strings or numbers "
       "(got TaggedValue { tag: !code, value: Number(7) })"},
      {"an empty list", with_top("row-filter: {header: S, allowed-values: []}\n"),
       "template 'T' is invalid: row-filter.allowed-values must not be empty"},
      {"allowed-values with nothing", with_top("row-filter:\n  header: S\n  allowed-values:\n"),
       "template 'T' is invalid: row-filter.allowed-values must not be empty"},
      {"a match expression that does not compile",
       "name: T\nfile-type: CSV\nmatch-regex: '('\n" + kBody,
       "invalid regex in template 'T': missing ): ("},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = Template::parse(c.doc, TemplateSource::User);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(TemplateParse, ErrorKindsCarryNameAndDetail) {
  const auto missing =
      Template::parse(with_mapping("latitude: {header: Lat}"), TemplateSource::User);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FormatError::Kind::MissingField);
  EXPECT_EQ(missing.error().name(), "T");
  EXPECT_EQ(missing.error().detail(), "data-mapping.longitude");

  const auto csv =
      Template::parse("name: T\nfile-type: csv\nmatch-regex: x\n" + kBody, TemplateSource::User);
  ASSERT_FALSE(csv);
  EXPECT_EQ(csv.error().kind(), FormatError::Kind::UnsupportedFileType);
  EXPECT_EQ(csv.error().detail(), "non-CSV");

  const auto regex =
      Template::parse("name: T\nfile-type: CSV\nmatch-regex: '('\n" + kBody, TemplateSource::User);
  ASSERT_FALSE(regex);
  EXPECT_EQ(regex.error().kind(), FormatError::Kind::InvalidRegex);
}

TEST(TemplateParse, FoundNameOfUnreadableDocuments) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"name: Foo\n[", "Foo"},
      {"  \"Quoted Name\"\n", "<unknown>"},
      {"x: [\n  name: \"Quoted Name\"  \r\n", "Quoted Name"},
      {"name: 'A' # x\n", "A' # x"},
      {"name: \"'mixed'\"\"\n", "mixed"},
      {"name:   a  b  \n", "a  b"},
      {"\t\xC2\xA0name:x\n", "x"},  // tab and no-break space before it
      {"name : Foo\nName: Bar\n", "<unknown>"},
      {"nothing: here\nname:\nname: later\n", ""},
      {"", "<unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(found_template_name(c.text), c.name);
  }
}

TEST(TemplateRegex, CompilesWithTheEngineDefaults) {
  const auto re = compile_template_regex("^a.c$");
  ASSERT_TRUE(re) << re.error();
  EXPECT_TRUE(re2::RE2::PartialMatch("abc", **re));
  EXPECT_FALSE(re2::RE2::PartialMatch("a\nc", **re));      // "." excludes a line feed
  EXPECT_FALSE(re2::RE2::PartialMatch("abc\nabc", **re));  // "^"/"$" only at the ends
  EXPECT_FALSE(re2::RE2::PartialMatch("ABC", **re));       // case-sensitive
  EXPECT_TRUE(
      re2::RE2::PartialMatch("a\xC2\xB7"
                             "c",
                             **re));  // "." is one code point
}

TEST(TemplateRegex, AProgramOverTheSizeLimitIsRefused) {
  const auto re = compile_template_regex("\\pL{1000}");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error(), "Compiled regex exceeds size limit of 10485760 bytes.");

  const auto t = Template::parse("name: Big\nfile-type: CSV\nmatch-regex: '\\pL{1000}'\n" + kBody,
                                 TemplateSource::User);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "invalid regex in template 'Big': Compiled regex exceeds size limit of 10485760 "
            "bytes.");
}

TEST(TemplateYaml, AliasExpansionIsBounded) {
  // Nine levels of tenfold repetition would expand to a billion nodes.
  std::string doc = kHead + kBody + "vendor:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    doc += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += (j ? ", *l" : "*l") + std::to_string(i - 1);
    doc += "]\n";
  }
  const auto t = Template::parse(doc, TemplateSource::User);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(),
              ::testing::StartsWith("template 'T' is invalid: aliases expand the document beyond "
                                    "1000000 nodes and bytes at line "));

  // The same with a long text repeated by alias.
  const std::string big(100000, 'v');
  std::string doc2 = with_top("row-filter: {header: S, allowed-values: [&v " + big + "]}\n");
  for (int i = 0; i < 20; ++i) doc2 += "r" + std::to_string(i) + ": [*v]\n";
  const auto t2 = Template::parse(doc2, TemplateSource::User);
  ASSERT_FALSE(t2);
  EXPECT_THAT(t2.error().message(), ::testing::HasSubstr("aliases expand the document"));
}

TEST(TemplateYaml, DeepNestingIsAnErrorNotACrash) {
  const std::string doc =
      with_top("vendor: " + std::string(5000, '[') + std::string(5000, ']') + "\n");
  const auto t = Template::parse(doc, TemplateSource::User);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), ::testing::HasSubstr("nests too deeply"));
}

}  // namespace
}  // namespace qv::formats
