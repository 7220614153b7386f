// Header-row mapping of template columns, and the row reader over small
// generated logs: the built-in templates, the edge files (record ends,
// byte-order mark, quoting, bad UTF-8), row times, the extras object byte
// for byte, filters, skipped lines and row errors.
#include "formats/csv_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/numfmt.h"
#include "formats/bundled_templates.h"
#include "tests/support/temp_dir.h"

namespace qv::formats {
namespace {

using Extras = std::vector<std::pair<size_t, std::string>>;

// Latitude and longitude are the two columns a mapping always holds; the other roles are optional.
// The headers are "Lat" and "Lon" here, unlike the lower-case ones of minimal() below, and header
// names match by case.
Template base_template() {
  Template t;
  t.name = "T";
  t.data_mapping.latitude = {"Lat", std::nullopt};
  t.data_mapping.longitude = {"Lon", std::nullopt};
  return t;
}

TEST(HeaderMap, ResolvesEveryMappedColumnAndListsTheRestAsExtras) {
  Template t = base_template();
  DataMapping& m = t.data_mapping;
  m.date = ColumnRef{"Date", "yyyy/MM/dd"};
  m.time = ColumnRef{"Time", std::nullopt};
  m.altitude = ColumnRef{"Alt", std::nullopt};
  m.pitch = ColumnRef{"Pitch", std::nullopt};
  m.roll = ColumnRef{"Roll", std::nullopt};
  m.heading = ColumnRef{"Yaw", std::nullopt};
  m.ground_speed = ColumnRef{"V", std::nullopt};
  // Two data values are mapped, but only the one that is also the primary value gets an index of
  // its own. The other has to turn up among the extras.
  m.data_values = {{"CH4", std::nullopt, std::nullopt}, {"Temp", std::nullopt, std::nullopt}};
  t.primary_value = "CH4";
  t.row_filter = RowFilter{"Status", {"0", "1"}};
  const std::vector<std::string> header = {"Date",  "Time", "Lat",   "Lon", "Alt",
                                           "Pitch", "Roll", "Yaw",   "V",   "ALT:Altitude",
                                           "CH4",   "Temp", "Status"};
  const auto map = HeaderMap::build(header, t);
  ASSERT_TRUE(map) << map.error().message();
  // Indexes count from 0 along the header row, so "Lat" in third place gives 2.
  EXPECT_EQ(map->latitude, 2u);
  EXPECT_EQ(map->longitude, 3u);
  EXPECT_EQ(map->date, 0u);
  EXPECT_EQ(map->time, 1u);
  EXPECT_EQ(map->altitude, 4u);
  EXPECT_EQ(map->pitch, 5u);
  EXPECT_EQ(map->roll, 6u);
  EXPECT_EQ(map->heading, 7u);
  EXPECT_EQ(map->ground_speed, 8u);
  // No role of the template names this column. It is found by its fixed header, "ALT:Altitude".
  EXPECT_EQ(map->alt_ttf, 9u);
  EXPECT_EQ(map->primary, 10u);
  EXPECT_EQ(map->row_filter, 12u);
  // A role the template leaves out stays empty and causes no error.
  EXPECT_EQ(map->wind_speed, std::nullopt);
  // Other data values and the row-filter column are extras; the primary
  // and "ALT:Altitude" columns are not.
  EXPECT_EQ(map->extras, (Extras{{11, "Temp"}, {12, "Status"}}));
}

TEST(HeaderMap, WindColumns) {
  Template t = base_template();
  t.layer_kind = LayerKindHint::Wind;
  t.data_mapping.wind_speed = ColumnRef{"ws", std::nullopt};
  t.data_mapping.wind_direction = ColumnRef{"wd", std::nullopt};
  t.data_mapping.wind_height = ColumnRef{"h", std::nullopt};
  const std::vector<std::string> header = {"id", "Lat", "Lon", "h", "ws", "wd"};
  const auto map = HeaderMap::build(header, t);
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->wind_speed, 4u);
  EXPECT_EQ(map->wind_direction, 5u);
  EXPECT_EQ(map->wind_height, 3u);
  // The header has no "ALT:Altitude" column, which is allowed: unlike a mapped column, it may be
  // missing.
  EXPECT_EQ(map->alt_ttf, std::nullopt);
  EXPECT_EQ(map->extras, (Extras{{0, "id"}}));
}

TEST(HeaderMap, DuplicateAndSharedHeaders) {
  // Of repeated names the last column is mapped; the earlier one is an
  // extra under the same name.
  Template t = base_template();
  // Positions 0 and 2 both say "Lat". Latitude takes 2, and position 0 is kept as an extra, so its
  // cells are not lost.
  auto map = HeaderMap::build(std::vector<std::string>{"Lat", "x", "Lat", "Lon"}, t);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->latitude, 2u);
  EXPECT_EQ(map->extras, (Extras{{0, "Lat"}, {1, "x"}}));

  // Two roles naming one header share its index; it is used once and is not
  // an extra. Altitude mapped to "ALT:Altitude" fills alt_ttf as well.
  t.data_mapping.heading = ColumnRef{"Lat", std::nullopt};
  t.data_mapping.altitude = ColumnRef{"ALT:Altitude", std::nullopt};
  map = HeaderMap::build(std::vector<std::string>{"Lat", "Lon", "ALT:Altitude"}, t);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->heading, 0u);
  EXPECT_EQ(map->altitude, 2u);
  EXPECT_EQ(map->alt_ttf, 2u);
  EXPECT_TRUE(map->extras.empty());
}

// Only the first missing column is reported. The order is latitude, longitude, the optional
// columns with date before pitch before wind height, then the primary value and last the row
// filter. With just "Lat" and "Lon" present five columns are missing, yet the message names
// "Date".
TEST(HeaderMap, MissingColumnsAreReportedInResolutionOrder) {
  Template full = base_template();
  full.name = "Vendor X";
  full.data_mapping.date = ColumnRef{"Date", std::nullopt};
  full.data_mapping.pitch = ColumnRef{"Pitch", std::nullopt};
  full.data_mapping.wind_height = ColumnRef{"H", std::nullopt};
  full.primary_value = "CH4";
  full.row_filter = RowFilter{"Status", {"1"}};
  struct Case {
    std::vector<std::string> header;
    std::string message;
  };
  const Case cases[] = {
      {{}, "ingest setup error: header 'Lat' not found in CSV (template 'Vendor X')"},
      {{"lat", " Lat", "Lon"},
       "ingest setup error: header 'Lat' not found in CSV (template 'Vendor X')"},
      {{"Lat"}, "ingest setup error: header 'Lon' not found in CSV (template 'Vendor X')"},
      {{"Lat", "Lon"}, "ingest setup error: header 'Date' not found in CSV (template 'Vendor X')"},
      {{"Lat", "Lon", "Date", "H"},
       "ingest setup error: header 'Pitch' not found in CSV (template 'Vendor X')"},
      {{"Lat", "Lon", "Date", "Pitch"},
       "ingest setup error: header 'H' not found in CSV (template 'Vendor X')"},
      {{"Lat", "Lon", "Date", "Pitch", "H", "Status"},
       "ingest setup error: primary-value 'CH4' not found in CSV (template 'Vendor X')"},
      {{"Lat", "Lon", "Date", "Pitch", "H", "CH4"},
       "ingest setup error: row-filter header 'Status' not found in CSV (template 'Vendor X')"},
  };
  // Names must match exactly: neither "lat" nor " Lat" stands in for "Lat". The primary value and
  // the row filter have their own wording, which tells the user which part of the template to look
  // at.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.header));
    const auto map = HeaderMap::build(c.header, full);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().kind(), FormatError::Kind::IngestSetup);
    EXPECT_EQ(map.error().message(), c.message);
  }
}

// ---- the row reader ----

namespace fs = std::filesystem;

using qv::test_support::TempDir;

// The index follows the built-in table: 0 is Falcon Plus, 1 is Falcon G1/G2, 2 is SensorX and 3 is
// the E2 anemometer. The template is returned by value, since the list it comes from ends with
// this call.
Template bundled(size_t i) {
  auto all = bundled_templates();
  EXPECT_TRUE(all);
  return (*all)[i];
}

// A sensor template mapping only latitude and longitude ("lat", "lon").
Template minimal(LayerKindHint kind = LayerKindHint::Sensor) {
  Template t;
  t.name = "T";
  t.layer_kind = kind;
  t.match_regex = ".*";
  t.data_mapping.latitude.header = "lat";
  t.data_mapping.longitude.header = "lon";
  return t;
}

// The result of reading a whole file. Rows and an error can both be present, because the rows
// delivered before a failing record are kept.
struct Outcome {
  std::vector<SinkRow> rows;
  std::optional<FormatError> error;  // of opening or of a row
  // Stays 0 when the file could not be opened as a log, since no row was reached.
  uint64_t error_line = 0;
  uint64_t records = 0;  // read below the header row
};

// Drives the reader as a caller would: open, then ask for rows until the end or the first error. A
// failed open returns early with no rows and a record count of 0.
Outcome read(const fs::path& path, const Template& tmpl) {
  Outcome out;
  auto reader = parse_csv_file(path, tmpl);
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  for (;;) {
    // There are three outcomes to tell apart: an error, a value holding nothing, which is the end
    // of the file, and a value holding a row. The error has to be tested first, as only a value
    // may be looked into.
    auto row = reader->next_row();
    if (!row) {
      out.error = row.error();
      out.error_line = row.error().line();
      // Finished for good after an error.
      auto again = reader->next_row();
      // The second call must report a plain end, neither the same error again nor the record after
      // the bad one.
      EXPECT_TRUE(again && !*again);
      break;
    }
    if (!*row) break;
    out.rows.push_back(std::move(**row));
  }
  // Reached after the end of the file and after a row error alike, so the count is there in both
  // cases.
  out.records = reader->skipped().records;
  return out;
}

// The temporary folder lives until the outcome has been built, so the file exists for the whole
// read. The outcome owns its rows and may outlive the folder.
Outcome read_text(std::string_view bytes, const Template& tmpl) {
  TempDir dir;
  return read(dir.write("log.csv", bytes), tmpl);
}

// The word "none" lets a table of cases compare one string whether an error is expected or not.
std::string error_text(const Outcome& o) {
  return o.error ? o.error->message() : "none";
}

// Throws std::bad_variant_access if the row holds a wind sample, which fails the test at once.
const SensorPoint& sensor(const SinkRow& r) {
  return std::get<SensorPoint>(r);
}

constexpr int64_t kTs = 1714998896789;  // 2024-05-06T12:34:56.789Z

TEST(CsvRowReader, FalconPlusRow) {
  const std::string text =
      "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity,"
      "GAS:Leak,GAS:Methane,Note\n"
      "1.5,-2.25,270,47.1234567,8.5,2024/05/06,12:34:56.789,512.5,42,3.25,0,150.5,ok\n"
      "0,0,0,47.2,8.6,2024/05/06,12:34:56,500,,,,12,\n";
  // "ALT:Altitude" fills alt_ttf and is no extra, so only "GAS:Leak" and "Note" are left for the
  // extras object.
  const Outcome o = read_text(text, bundled(0));
  ASSERT_FALSE(o.error) << error_text(o);
  ASSERT_EQ(o.rows.size(), 2u);
  SensorPoint want;
  want.lat = 47.1234567;
  want.lon = 8.5;
  want.ts_ms = kTs;
  want.altitude = 512.5;
  want.alt_ttf = 42;
  want.pitch = 1.5;
  want.roll = -2.25;
  want.heading = 270;
  want.ground_speed = 3.25;
  want.value = 150.5;
  want.extras_json = R"({"GAS:Leak":0.0,"Note":"ok"})";
  // Compares the whole struct, so a field the test did not set in the expected point must be unset
  // in the row as well.
  EXPECT_EQ(sensor(o.rows[0]), want);
  const SensorPoint& second = sensor(o.rows[1]);
  // The time "12:34:56" is accepted by a format ending in ".SSS"; the missing fraction counts as
  // zero milliseconds.
  EXPECT_EQ(second.ts_ms, 1714998896000);
  // An empty optional cell means no value, not zero, and does not drop the row.
  EXPECT_EQ(second.alt_ttf, std::nullopt);
  EXPECT_EQ(second.ground_speed, std::nullopt);
  EXPECT_EQ(second.extras_json, std::nullopt);  // every extra cell empty
}

TEST(CsvRowReader, FalconG1G2KeepsOnlyAllowedStatus) {
  const std::string text =
      "Pitch,Roll,Yaw,Latitude,Longitude,Date,Time,Altitude,Velocity,ALT:Filtered Altitude,"
      "GAS:Methane,GAS:Status\n"
      "0,0,90,47,8,2024/05/06,12:34:56.789,1,1,1,10, 1 \n"
      "0,0,90,47,8,2024/05/06,12:34:56.789,1,1,1,11,01\n"
      "0,0,90,47,8,2024/05/06,12:34:56.789,1,1,1,12,2\n"
      "0,0,90,47,8,2024/05/06,12:34:56.789,1,1,1,13,0\n";
  const Outcome o = read_text(text, bundled(1));
  ASSERT_FALSE(o.error) << error_text(o);
  // Of the four statuses " 1 ", "01", "2" and "0", the first and the last pass. The cell is
  // trimmed before the comparison, which is then made as text, so "01" is refused although it
  // equals 1 as a number.
  ASSERT_EQ(o.rows.size(), 2u);
  EXPECT_EQ(sensor(o.rows[0]).value, 10);
  EXPECT_EQ(sensor(o.rows[0]).heading, 90);
  // The filter column stays among the extras, as written.
  EXPECT_EQ(sensor(o.rows[0]).extras_json, R"({"ALT:Filtered Altitude":1.0,"GAS:Status":" 1 "})");
  EXPECT_EQ(sensor(o.rows[1]).value, 13);
}

TEST(CsvRowReader, SensorXSnifferRow) {
  const std::string text =
      "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,Velocity,GAS:Concentration 1\n"
      "0,0,0,47,8,2024/05/06,12:34:56.789,100,2,2.5\n";
  const Outcome o = read_text(text, bundled(2));
  ASSERT_FALSE(o.error) << error_text(o);
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(sensor(o.rows[0]).value, 2.5);
  EXPECT_EQ(sensor(o.rows[0]).ts_ms, kTs);
  // Each column here has a role, so there are no extras, and the field is absent instead of
  // holding an empty object.
  EXPECT_EQ(sensor(o.rows[0]).extras_json, std::nullopt);
}

TEST(CsvRowReader, E2AnemometerSkipsTheUnitsRow) {
  const std::string text =
      "tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction\n"
      "char,Deg,Deg,m,yyyy-MM-dd HH:mm:ss,m/s,Deg\n"
      "T1,47.5,8.25,10,2024-05-06 12:34:56,3.5,370\n"
      "T1,47.5,8.25,,2024-05-06 12:34:57,-1,-10\n";
  const Outcome o = read_text(text, bundled(3));
  ASSERT_FALSE(o.error) << error_text(o);
  // The file has three records below the header. The units row matches "^char," and is dropped
  // with the match, so the two measurements remain.
  ASSERT_EQ(o.rows.size(), 2u);
  WindSample want;
  want.lat = 47.5;
  want.lon = 8.25;
  want.ts_ms = 1714998896000;
  want.speed_ms = 3.5;
  want.direction_deg = 370;  // taken as written
  want.height_m = 10;
  EXPECT_EQ(std::get<WindSample>(o.rows[0]), want);
  const auto& second = std::get<WindSample>(o.rows[1]);
  // The empty height cell means that the height is unknown. The row is still kept, as it is with a
  // speed cell of -1.
  EXPECT_EQ(second.height_m, std::nullopt);
  // Directions are not brought into the range 0 to 360: 370 and -10 both come through unchanged.
  EXPECT_EQ(second.direction_deg, -10);
}

// The number after the path is usually a record number, with the header as 1. In the blank lines
// case "x,2" stands on the sixth line of the file but is record 3. An open quote is the exception
// and gives the physical line: 6 in the longer case, where a count of records would give 4.
TEST(CsvRowReader, EdgeFiles) {
  struct Case {
    std::string name;
    std::string bytes;
    // Rows before the bad record are still expected, since the reader hands them out before it
    // meets the error.
    std::vector<double> lats;  // of the rows read
    std::string error;         // "none", or the whole message
  } cases[] = {
      {"crlf", "lat,lon\r\n1,2\r\n3,4\r\n", {1, 3}, "none"},
      {"bom", "\xEF\xBB\xBFlat,lon\n1,2\n", {1}, "none"},
      {"no final line feed", "lat,lon\n1,2\n3,4", {1, 3}, "none"},
      {"header only", "lat,lon\n", {}, "none"},
      {"header only, no line feed", "lat,lon", {}, "none"},
      {"blank lines do not count",
       "lat,lon\n\n1,2\n\r\n\nx,2\n",
       {1},
       "ingest error at PATH:3: latitude not a number: x (invalid float literal)"},
      {"multiline quoted field counts one record",
       "lat,lon,note\n1,2,\"a\nb\nc\"\ny,2,\n",
       {1},
       "ingest error at PATH:3: latitude not a number: y (invalid float literal)"},
      {"short record", "lat,lon,a,b\n1,2\n", {1}, "none"},
      {"short record drops on missing longitude", "lat,lon\n1\n2,3\n", {2}, "none"},
      {"invalid utf-8 late",
       "lat,lon\n1,2\n3,\xff\n5,6\n",
       {1},
       "ingest error at PATH:3: csv read: invalid UTF-8 in field 2"},
      {"invalid utf-8 in the header",
       "la\xfft,lon\n1,2\n",
       {},
       "ingest setup error: read headers: invalid UTF-8 in field 1"},
      {"empty file", "", {}, "ingest error at PATH:1: the file is empty"},
      {"bom only", "\xEF\xBB\xBF", {}, "ingest error at PATH:1: the file is empty"},
      {"empty lines only", "\r\n\n", {}, "ingest error at PATH:1: the file is empty"},
      // A quote left open would swallow the rest of the file into one
      // field: refused at the physical line the quote opened on.
      {"quote left open",
       "lat,lon,note\n1,2,a\n3,4,\"b\n5,6,c\n7,8,d\n",
       {1},
       "ingest error at PATH:3: csv read: the quote opened on line 3 is never closed, so the "
       "rest of the file would read as one field"},
      {"quote left open after a field across lines and an empty line",
       "lat,lon,note\r\n1,2,\"a\r\nb\"\r\n\r\n3,4,c\n5,6,\"open\n7,8,\n",
       {1, 3},
       "ingest error at PATH:6: csv read: the quote opened on line 6 is never closed, so the "
       "rest of the file would read as one field"},
      {"quote left open in the header",
       "lat,\"lon\n1,2\n",
       {},
       "ingest error at PATH:1: read headers: the quote opened on line 1 is never closed, so the "
       "rest of the file would read as one field"},
      {"header names are not trimmed",
       " lat,lon\n",
       {},
       "ingest setup error: header 'lat' not found in CSV (template 'T')"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.write("log.csv", c.bytes);
    // A record shorter than the header reads as if its missing cells were empty. "1,2" under four
    // headers is therefore kept, while a lone "1" has no longitude and is dropped without an
    // error.
    const Outcome o = read(path, minimal());
    std::vector<double> lats;
    for (const SinkRow& r : o.rows) lats.push_back(sensor(r).lat);
    EXPECT_EQ(lats, c.lats) << c.name;
    std::string want = c.error;
    // The temporary path differs for each case, so the expected text has a mark in its place.
    // Messages without a position, such as the setup errors, have no mark and stay as they are.
    if (const auto at = want.find("PATH"); at != std::string::npos) {
      want.replace(at, 4, path.string());
    }
    EXPECT_EQ(error_text(o), want) << c.name;
  }
}

// Every record below the header counts, kept or dropped: a file of a
// header row alone reads no record at all, which the ingest tells.
TEST(CsvRowReader, RecordsBelowTheHeaderAreCounted) {
  const struct {
    std::string bytes;
    uint64_t records;
  } cases[] = {
      {"lat,lon\n", 0},
      {"lat,lon\r\n\r\n\n", 0},
      {"lat,lon\n1,2\n,3\n", 2},
      {"lat,lon\n\"1\n\",2\n", 1},
  };
  for (const auto& c : cases) {
    // The record ",3" is dropped for its empty latitude and still counts, which gives 2. The
    // quoted latitude that runs over a line feed makes one record out of two lines, and empty
    // lines add nothing.
    const Outcome o = read_text(c.bytes, minimal());
    EXPECT_FALSE(o.error) << c.bytes;
    EXPECT_EQ(o.records, c.records) << c.bytes;
  }
}

TEST(CsvRowReader, DroppedRecordsAndNumbers) {
  Template t = minimal();
  // With a primary value set, a row needs a finite number in that column. The altitude and pitch
  // columns mapped next are optional and never drop a row.
  t.primary_value = "v";
  t.data_mapping.altitude = ColumnRef{"alt", std::nullopt};
  t.data_mapping.pitch = ColumnRef{"p", std::nullopt};
  const std::string text =
      "lat,lon,v,alt,p\n"
      ",8,1,,\n"             // 2: empty latitude
      " \t,8,1,,\n"          // 3: blank latitude
      "47,,1,,\n"            // 4: empty longitude
      "47,8,,,\n"            // 5: empty primary
      "47,8,abc,,\n"         // 6: unparseable primary
      "47,8,inf,,\n"         // 7: infinite primary
      "47,8,NaN,,\n"         // 8: not-a-number primary
      "-90,8, 5 ,n/a,1,5\n"  // 9: kept; optional cells that do not parse are absent
      "47,8,1e400,,\n"       // 10: overflows to infinity: dropped
      "1,2,-0,-inf, 7 \n"    // 11: kept
      "abc,8,1,,\n";         // 12: the error
  const Outcome o = read_text(text, t);
  ASSERT_EQ(o.rows.size(), 2u);
  const SensorPoint& a = sensor(o.rows[0]);
  EXPECT_EQ(a.lat, -90);
  EXPECT_EQ(a.value, 5);
  // "n/a" does not parse as a number, so the altitude is absent while the row stays.
  EXPECT_EQ(a.altitude, std::nullopt);
  EXPECT_EQ(a.pitch, 1);  // "1,5" is two cells here; the pitch cell is "1"
  const SensorPoint& b = sensor(o.rows[1]);
  EXPECT_EQ(b.value, 0);
  // -0 compares equal to 0, so the sign has to be checked separately.
  EXPECT_TRUE(std::signbit(*b.value));
  // Unlike the primary value, an optional number may be infinite.
  EXPECT_EQ(b.altitude, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(b.pitch, 7);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), FormatError::Kind::IngestRow);
  EXPECT_EQ(o.error_line, 12u);
  EXPECT_EQ(o.error->detail(), "latitude not a number: abc (invalid float literal)");
}

TEST(CsvRowReader, RowTimes) {
  struct Case {
    std::optional<std::string> date_format;  // absent: the date column has no format
    std::optional<std::string> time_format;
    // Says whether the template maps the time column. The file has a column "t" in either case.
    bool time_column;
    std::string date, time;
    std::optional<int64_t> want;
    // Empty means that a row is expected, even one whose wanted time is absent.
    std::string error = "";
  } cases[] = {
      {"yyyy/MM/dd", "HH:mm:ss.SSS", true, "2024/05/06", "12:34:56.789", kTs},
      {"yyyy/MM/dd", "HH:mm:ss.SSS", true, "2024/05/06", "12:34:56", 1714998896000},
      {"yyyy/MM/dd", "HH:mm:ss.SSS", true, "2024/05/06", "", 1714953600000},
      {"yyyy/MM/dd", "HH:mm:ss.SSS", true, " 2024/05/06 ", " 12:34:56.789 ", kTs},
      {"yyyy/MM/dd", std::nullopt, false, "2024/05/06", "", 1714953600000},
      {std::nullopt, std::nullopt, true, "2024-05-06", "12:34:56", 1714998896000},
      {"yyyy-MM-dd'T'HH:mm:ss.SSS", std::nullopt, true, "2024-05-06T12:34:56.789", "garbage", kTs},
      {"yyyy-MM-dd HH:mm:ss", std::nullopt, false, "1969-12-31 23:59:59", "", -1000},
      {"yyyy/MM/dd", "HHmmssSSS", true, "2024/05/06", "123456789", kTs},
      {"yyyy/MM/dd", "HH:mm:ss.SSS", true, "", "12:34:56", std::nullopt},
      {"yyyy/MM/dd", "HH:mm:ss.SSS", true, "2024-05-06", "", std::nullopt,
       "parse date '2024-05-06': input contains invalid characters"},
      {"yyyy/MM/dd", "HH:mm:ss.SSS", true, "2024/05/06", "25:00:00", std::nullopt,
       "parse time '25:00:00': input is out of range"},
      {"yyyy-MM-dd HH:mm:ss", std::nullopt, false, "2024-05-06", "", std::nullopt,
       "parse datetime '2024-05-06': premature end of input"},
  };
  for (const Case& c : cases) {
    Template t = minimal();
    // Without a format the date and time are read in the form 2024-05-06 and 12:34:56. A date
    // format that includes hours supplies the whole time, and the time column is then not even
    // parsed, as the "garbage" case shows.
    t.data_mapping.date = ColumnRef{"d", c.date_format};
    if (c.time_column) t.data_mapping.time = ColumnRef{"t", c.time_format};
    const std::string text = "lat,lon,d,t\n1,2," + c.date + "," + c.time + "\n";
    const Outcome o = read_text(text, t);
    if (c.error.empty()) {
      ASSERT_EQ(o.rows.size(), 1u) << c.date << " " << error_text(o);
      // An empty time cell gives midnight: 1714953600000 is 45296 seconds before 12:34:56 on that
      // day. An empty date gives no time at all, whatever the time cell holds, and the row is
      // still kept. Times before 1970 are negative: one second before the epoch is -1000.
      EXPECT_EQ(sensor(o.rows[0]).ts_ms, c.want) << c.date << " " << c.time;
    } else {
      ASSERT_TRUE(o.error) << c.date;
      EXPECT_EQ(o.error->detail(), c.error);
      // The only record lies directly below the header, so it is number 2. A date or time that is
      // present but malformed is an error, unlike an empty one.
      EXPECT_EQ(o.error_line, 2u);
    }
  }
  // A time column without a date column gives no time at all.
  Template t = minimal();
  // A time of day alone cannot be placed on a day, so the row is kept without a timestamp.
  t.data_mapping.time = ColumnRef{"t", std::nullopt};
  const Outcome o = read_text("lat,lon,t\n1,2,12:00:00\n", t);
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(sensor(o.rows[0]).ts_ms, std::nullopt);
}

TEST(CsvRowReader, ExtrasObject) {
  struct Case {
    std::string header, row;
    // Absent means that no object is written at all, which is the case when each extra cell is
    // empty.
    std::optional<std::string> want;
  } cases[] = {
      {"b,c,a,d", "12, 12,abc,", R"({"a":"abc","b":12.0,"c":" 12"})"},
      {"x,x,y", "1,2,3", R"({"x":2.0,"y":3.0})"},  // the later column wins
      {"x,x,y", "1,,3", R"({"x":1.0,"y":3.0})"},   // unless its cell is empty
      {"z,é,Z,a b", "1,2,3,4", R"({"Z":3.0,"a b":4.0,"z":1.0,"é":2.0})"},
      {"q\"k,back\\slash,tab", "\"say \"\"hi\"\"\",c:\\x,\"a\tb\"",
       R"({"back\\slash":"c:\\x","q\"k":"say \"hi\"","tab":"a\tb"})"},
      {"n", "nan", R"({"n":"nan"})"},
      {"n", "-Infinity", R"({"n":"-Infinity"})"},
      {"n", "1e400", R"({"n":"1e400"})"},
      {"n", "1e16", R"({"n":1e16})"},
      {"n", "0.00001", R"({"n":0.00001})"},
      {"n", "0.0000015", R"({"n":1.5e-6})"},
      {"n", "-0", R"({"n":-0.0})"},
      {"n", "+.5", R"({"n":0.5})"},
      {"n", "7.", R"({"n":7.0})"},
      {"n", "0.30000000000000004", R"({"n":0.30000000000000004})"},
      {"n", "1,5", R"({"n":1.0})"},
      {"n", "\"1,5\"", R"({"n":"1,5"})"},
      {"n", "\"a\nb\"", R"({"n":"a\nb"})"},
      {"n", "\x01", R"({"n":"\u0001"})"},
      {"a,b", ",", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // With no extra header the separator has to go as well, otherwise the file would gain a third
    // column without a name.
    const std::string sep = c.header.empty() ? "" : ",";
    const std::string text = "lat,lon" + sep + c.header + "\n1,2" + sep + c.row + "\n";
    const Outcome o = read_text(text, minimal());
    ASSERT_EQ(o.rows.size(), 1u) << c.header << " " << error_text(o);
    // Keys are sorted by their bytes, so "Z" comes before "a b", "z" and "é". A cell becomes a
    // number only if the whole of it parses to a finite one: " 12" with its space, "nan" and
    // "1e400" stay strings. An unquoted "1,5" under one header is two cells, and the one beyond
    // the header is ignored.
    EXPECT_EQ(sensor(o.rows[0]).extras_json, c.want) << c.header << " | " << c.row;
  }
}

TEST(CsvRowReader, ExtraNumbersMatchTheGeneralForm) {
  // The digit-copying fast path must agree with parsing the double and
  // writing its shortest form.
  std::vector<std::string> cells = {"0",
                                    "00012.3400",
                                    "-0.000",
                                    "123456789012345",
                                    "1234567890123456",
                                    "0.1",
                                    "9999999999999999",
                                    "99999999999999.9",
                                    ".000001",
                                    "000.0000100",
                                    "-12.5",
                                    "+3",
                                    "100000000000000000000",
                                    "0.00000000001234"};
  // A fixed seed gives the same cells on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 1 to 18 digits. A double keeps any 15-digit decimal but not every one of 17
    // digits, so the cells fall on both sides of the point where copying digits stops being
    // correct.
    const int digits = 1 + static_cast<int>(rng() % 18);
    std::string s = (rng() % 4 == 0) ? "-" : "";
    for (int d = 0; d < digits; ++d) s.push_back(static_cast<char>('0' + rng() % 10));
    // The position can be one past the end of the string, which leaves the number without a dot.
    const size_t dot = rng() % (s.size() + 2);
    // A dot is never put before the first digit, but it may follow the last one. For "-12" only
    // positions 2 and 3 are used, giving "-1.2" and "-12.".
    if (dot <= s.size() && dot > (s.starts_with("-") ? 1u : 0u)) s.insert(dot, ".");
    cells.push_back(s);
  }
  for (const std::string& cell : cells) {
    std::string fast;
    // The function appends to its target, so each cell starts with a new string.
    append_extra_value(fast, cell);
    const std::optional<double> v = parse_double(cell);
    ASSERT_TRUE(v) << cell;
    // The right side takes the long way through a double, so any digit, zero or exponent the
    // copying gets wrong shows up as a different text.
    EXPECT_EQ(fast, ryu_float(*v)) << cell;
  }
}

TEST(CsvRowReader, SkipLinesTo) {
  struct Case {
    std::string regex;
    // If true, the matching record is dropped too and reading starts with the next one. If false,
    // the matching record is the first one read. With "^2," and false, the row "2,4" is kept.
    bool skip_matched;
    std::string body;
    std::vector<double> lats;
  } cases[] = {
      {"^char,", true, "lat,lon\n1,a\nchar,x\n3,5\n4,6\n", {3, 4}},
      {"^char,", false, "lat,lon\n1,a\nchar,x\n3,5\n4,6\n", {}},  // "char" is no number
      {"^2,", false, "lat,lon\n1,a\n2,4\n3,5\n", {2, 3}},
      {"never", true, "lat,lon\n1,2\n3,4\n", {}},
      // Fields are joined with commas and without their quotes.
      {"^2,b,c,d$", true, "lat,lon,x\n\"2\",\"b\",\"c,d\"\n3,5,\n", {3}},
      // The header row itself is never tested against the expression.
      {"^lat", true, "lat,lon\n1,2\nlat,x\n3,4\n", {3}},
  };
  for (const Case& c : cases) {
    Template t = minimal();
    t.skip_lines_to = SkipLinesTo{c.regex, c.skip_matched};
    const Outcome o = read_text(c.body, t);
    std::vector<double> lats;
    for (const SinkRow& r : o.rows) lats.push_back(sensor(r).lat);
    // An expression that matches nothing skips every record and gives an empty result without an
    // error.
    EXPECT_EQ(lats, c.lats) << c.regex;
    if (c.regex == "^char," && !c.skip_matched) {
      // Skipped records keep their numbers: the header is 1, "1,a" is 2 and "char,x" is 3. The
      // path is taken from the error itself, because read_text does not return the temporary one.
      EXPECT_EQ(error_text(o), "ingest error at " + std::string("") + o.error->name() +
                                   ":3: latitude not a number: char (invalid float literal)");
    } else {
      EXPECT_FALSE(o.error) << c.regex << " " << error_text(o);
    }
  }
}

TEST(CsvRowReader, TemplateShapesThatFail) {
  TempDir dir;
  const fs::path path = dir.write("log.csv", "lat,lon,s\n1,2,3\n");
  struct Case {
    std::string name;
    Template tmpl;
    std::string error;
    // Above 0 the error belongs to a record, and its detail and line are checked. With 0 it arises
    // before any record is read, and the full message is checked.
    uint64_t line;
  };
  std::vector<Case> cases;
  cases.push_back({"boundaries", minimal(LayerKindHint::Boundaries),
                   "BOUNDARIES templates are not supported (use KML/KMZ ingest)", 2});
  // This template lacks both wind columns, and the speed is the one reported, so it is checked
  // before the direction.
  cases.push_back({"wind without speed", minimal(LayerKindHint::Wind),
                   "WIND template has no wind-speed column mapping", 2});
  Template no_direction = minimal(LayerKindHint::Wind);
  // Maps the speed to the spare column "s", so that only the direction is missing.
  no_direction.data_mapping.wind_speed = ColumnRef{"s", std::nullopt};
  cases.push_back({"wind without direction", no_direction,
                   "WIND template has no wind-direction column mapping", 2});
  Template no_header = minimal();
  no_header.file_format.has_header = false;
  cases.push_back({"no header row", no_header,
                   "ingest setup error: templates without a header row are not supported in v1",
                   0});
  Template bad_skip = minimal();
  bad_skip.skip_lines_to = SkipLinesTo{"(", true};
  cases.push_back(
      {"bad skip expression", bad_skip, "invalid regex in template 'T': missing ): (", 0});
  Template section_sign = minimal();
  // The section sign takes two bytes in UTF-8, so it cannot be a one-byte separator.
  section_sign.file_format.separator = U'§';
  cases.push_back({"non-ASCII separator", section_sign,
                   "ingest setup error: separator '§' is not an ASCII character; only one-byte "
                   "separators are supported",
                   0});
  for (const Case& c : cases) {
    const Outcome o = read(path, c.tmpl);
    ASSERT_TRUE(o.error) << c.name;
    EXPECT_TRUE(o.rows.empty()) << c.name;
    if (c.line > 0) {
      EXPECT_EQ(o.error->detail(), c.error) << c.name;
      EXPECT_EQ(o.error_line, c.line) << c.name;
    } else {
      EXPECT_EQ(o.error->message(), c.error) << c.name;
    }
  }
  // The path runs through "x", which is a regular file and not a folder, so opening it must fail
  // and give an Io error.
  const Outcome missing = read(dir.write("x", "") / "nope", minimal());
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->kind(), FormatError::Kind::Io);
}

TEST(CsvRowReader, BoundariesRefusedOnlyForRecordsThatPassTheFilters) {
  Template t = minimal(LayerKindHint::Boundaries);
  // The layer kind is only looked at once a record has passed the filter. No latitude in the first
  // file is "9", so it reads to its end without an error.
  t.row_filter = RowFilter{"lat", {"9"}};
  EXPECT_FALSE(read_text("lat,lon\n1,2\n3,4\n", t).error);
  const Outcome o = read_text("lat,lon\n1,2\n9,4\n", t);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error_line, 3u);
}

TEST(CsvRowReader, PathWithInvalidUtf8IsShownWithReplacementCharacters) {
  TempDir dir;
  // The name holds three bad bytes: a lone \xff and a three-byte sequence cut off after two. The
  // latitude "x" is there to bring about an error that carries the path.
  const fs::path path = dir.write("bad\xff\xe2\x82name.csv", "lat,lon\nx,1\n");
  const Outcome o = read(path, minimal());
  ASSERT_TRUE(o.error);
  // Two replacement characters are expected, not three, since the cut-off sequence is replaced as
  // one unit.
  const std::string want_name =
      path.parent_path().string() + "/bad\xEF\xBF\xBD\xEF\xBF\xBDname.csv";
  EXPECT_EQ(o.error->name(), want_name);
}

}  // namespace
}  // namespace qv::formats
