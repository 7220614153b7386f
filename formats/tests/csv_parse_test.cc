// Header-row mapping of template columns.
#include "formats/csv_parse.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::formats {
namespace {

using Extras = std::vector<std::pair<size_t, std::string>>;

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
  m.data_values = {{"CH4", std::nullopt, std::nullopt}, {"Temp", std::nullopt, std::nullopt}};
  t.primary_value = "CH4";
  t.row_filter = RowFilter{"Status", {"0", "1"}};
  const std::vector<std::string> header = {"Date",  "Time", "Lat",   "Lon", "Alt",
                                           "Pitch", "Roll", "Yaw",   "V",   "ALT:Altitude",
                                           "CH4",   "Temp", "Status"};
  const auto map = HeaderMap::build(header, t);
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->latitude, 2u);
  EXPECT_EQ(map->longitude, 3u);
  EXPECT_EQ(map->date, 0u);
  EXPECT_EQ(map->time, 1u);
  EXPECT_EQ(map->altitude, 4u);
  EXPECT_EQ(map->pitch, 5u);
  EXPECT_EQ(map->roll, 6u);
  EXPECT_EQ(map->heading, 7u);
  EXPECT_EQ(map->ground_speed, 8u);
  EXPECT_EQ(map->alt_ttf, 9u);
  EXPECT_EQ(map->primary, 10u);
  EXPECT_EQ(map->row_filter, 12u);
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
  EXPECT_EQ(map->alt_ttf, std::nullopt);
  EXPECT_EQ(map->extras, (Extras{{0, "id"}}));
}

TEST(HeaderMap, DuplicateAndSharedHeaders) {
  // Of repeated names the last column is mapped; the earlier one is an
  // extra under the same name.
  Template t = base_template();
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
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.header));
    const auto map = HeaderMap::build(c.header, full);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().kind(), FormatError::Kind::IngestSetup);
    EXPECT_EQ(map.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv::formats
