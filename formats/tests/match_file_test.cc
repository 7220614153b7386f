// Header windows and ranking templates against them.
#include "formats/match_file.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/bundled_templates.h"
#include "tests/support/temp_dir.h"

namespace qv::formats {
namespace {

using qv::test_support::TempDir;

std::string numbered_lines(int count, size_t width) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width, 'x');
    out += line + "\n";
  }
  return out;
}

TEST(HeaderWindow, KeepsLinesExactlyAsTheyStand) {
  const TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    size_t max_lines;
    std::string window;
  };
  const std::string many = numbered_lines(80, 300);  // crosses several 8 KiB reads
  const std::string long_line = std::string(20000, 'a') + "\nb\n";
  const Case cases[] = {
      {"fewer lines than the maximum, last line without terminator", "a,b\n1,2", 50, "a,b\n1,2"},
      {"empty file", "", 50, ""},
      {"carriage returns stay", "a,b\r\n1,2\r\n3,4\r\n", 2, "a,b\r\n1,2\r\n"},
      {"a byte-order mark stays",
       "\xEF\xBB\xBF"
       "a,b\n",
       50,
       "\xEF\xBB\xBF"
       "a,b\n"},
      {"the maximum is a line count", many, 50, many.substr(0, 50 * 301)},
      {"a line longer than the read buffer", long_line, 1, std::string(20000, 'a') + "\n"},
      {"empty lines count", "\n\n\nx\n", 3, "\n\n\n"},
      {"a maximum of 0", "a\n", 0, ""},
      {"invalid UTF-8 after the window is never looked at", numbered_lines(50, 10) + "\xFF\xFE\n",
       50, numbered_lines(50, 10)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.write("f" + std::to_string(n++) + ".csv", c.content);
    const auto window = read_header_window(path, c.max_lines);
    ASSERT_TRUE(window) << window.error().message();
    EXPECT_EQ(*window, c.window);
  }
}

TEST(HeaderWindow, Errors) {
  const TempDir dir;
  const auto missing = read_header_window(dir.path() / "nope.csv", 50);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FormatError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "io: No such file or directory (os error 2)");

  const auto bad = dir.write("bad.csv", "a,b\n1,2\n\xC3(,3\n");
  const auto invalid = read_header_window(bad, 50);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "io: stream did not contain valid UTF-8");
  EXPECT_TRUE(read_header_window(bad, 2));  // the bad third line is not read

  const auto folder = read_header_window(dir.path(), 50);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "io: Is a directory (os error 21)");
}

// A file without line feeds is not read whole: the window stops at 1 MiB.
TEST(HeaderWindow, IsBoundedInBytes) {
  const TempDir dir;
  constexpr size_t kCap = kHeaderWindowMaxBytes;

  const auto flat = dir.write("flat.csv", std::string(3 * kCap, 'a'));
  auto window = read_header_window(flat, 50);
  ASSERT_TRUE(window) << window.error().message();
  EXPECT_EQ(*window, std::string(kCap, 'a'));

  // The cap falls inside the second line.
  const auto two = dir.write("two.csv", "head\n" + std::string(2 * kCap, 'b') + "\nnext\n");
  window = read_header_window(two, 50);
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, "head\n" + std::string(kCap - 5, 'b'));

  // A character cut by the cap is dropped, not an error.
  const auto cut = dir.write("cut.csv", std::string(kCap - 1, 'c') + "\xC2\xB7" + "tail");
  window = read_header_window(cut, 50);
  ASSERT_TRUE(window) << window.error().message();
  EXPECT_EQ(*window, std::string(kCap - 1, 'c'));

  // Invalid bytes before the cap still fail.
  const auto bad =
      dir.write("bad.csv", std::string(1000, 'd') + "\xFF" + std::string(2 * kCap, 'd'));
  EXPECT_FALSE(read_header_window(bad, 50));

  // A window that ends exactly at the cap with a whole line is complete.
  const auto exact = dir.write("exact.csv", std::string(kCap - 1, 'e') + "\nmore\n");
  window = read_header_window(exact, 50);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size(), kCap);
}

Template make(const std::string& name, const std::string& regex) {
  Template t;
  t.name = name;
  t.match_regex = regex;
  t.data_mapping.latitude = {"lat", std::nullopt};
  t.data_mapping.longitude = {"lon", std::nullopt};
  return t;
}

std::vector<std::string> ranked_names(const std::vector<MatchCandidate>& candidates) {
  std::vector<std::string> names;
  for (const MatchCandidate& c : candidates) names.push_back(c.template_.name);
  return names;
}

TEST(MatchText, ScoresTheFirstMatchInBytesAndRanksStably) {
  const std::string window = "b aaa aaaa\nunits ppm·m\n";
  const std::vector<Template> templates = {
      make("first-a", "a+"),  // leftmost match "aaa", not the longer "aaaa": 3
      make("unit", "ppm·m"),  // 6 bytes, 5 characters
      make("none", "zzz"),      make("anchored", "^units"),  // "^" is the start of the window only
      make("second-a", "a{3}"),  // 3, ties with first-a: keeps input order
      make("empty", ""),         // matches the empty text: score 0
      make("line", "units.*"),   // "." stops at the line feed: 12 bytes
  };
  const auto result = match_text(window, templates);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(ranked_names(*result),
              ::testing::ElementsAre("line", "unit", "first-a", "second-a", "empty"));
  std::vector<uint64_t> scores;
  for (const auto& c : *result) scores.push_back(c.score);
  EXPECT_THAT(scores, ::testing::ElementsAre(12, 6, 3, 3, 0));
  EXPECT_EQ((*result)[0].template_, templates[6]);
}

TEST(MatchText, EmptyWindowAndNoMatch) {
  const std::vector<Template> templates = {make("x", "x"), make("any", ".*"), make("opt", "a?")};
  auto result = match_text("", templates);
  ASSERT_TRUE(result);
  EXPECT_THAT(ranked_names(*result), ::testing::ElementsAre("any", "opt"));
  result = match_text("", std::vector<Template>{make("x", "x")});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
}

TEST(MatchText, AnExpressionThatDoesNotCompileEndsTheCall) {
  const std::vector<Template> templates = {make("ok", "a"), make("Broken", "a(")};
  const auto result = match_text("a", templates);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FormatError::Kind::InvalidRegex);
  EXPECT_EQ(result.error().message(), "invalid regex in template 'Broken': missing ): a(");
}

// Files as the vendors write them (header row and a first data row).
const char kFalconPlusFile[] =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,ALT:Altitude,Velocity,"
    "GAS:Leak,GAS:Fast Signal,GAS:Slow Signal,GAS:Laser Temp,GAS:Methane,GAS:Light\r\n"
    "2024/05/06,12:34:56.789,0.5,-1.2,181.0,52.1,4.3,120.5,30.2,5.1,0,1,2,25.1,42.0,88\r\n";
const char kFalconG1G2File[] =
    "Date,Time,Pitch,Roll,Yaw,Latitude,Longitude,Altitude,RTK:Latitude,RTK:Longitude,"
    "RTK:Altitude,Velocity,ALT:Filtered Altitude,GAS:Methane,GAS:Status\n"
    "2024/05/06,12:34:56.789,0.5,-1.2,181.0,52.1,4.3,120.5,52.1,4.3,120.4,5.1,30.0,42.0,1\n";
const char kSensorXFile[] =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Concentration 1,"
    "GAS:Concentration 2\n"
    "2024/05/06,12:34:56.789,0.5,-1.2,181.0,52.1,4.3,120.5,5.1,2.1,2.0\n";
const char kE2File[] =
    "tripod_id,latitude,longitude,height,UTC_timestamp,temperature,wind_speed,wind_direction\n"
    "char,Deg,Deg,m,yyyy-MM-dd HH:mm:ss,C,m/s,Deg\n"
    "T1,52.1,4.3,2.0,2024-05-06 12:00:00,15.2,3.4,270\n";

TEST(MatchText, EachVendorFileRanksItsOwnTemplateFirst) {
  const TempDir dir;
  auto templates = bundled_templates();
  ASSERT_TRUE(templates) << templates.error().message();
  // A user template that also fits every sensor file, listed after the
  // built-ins as ingest lists them.
  templates->push_back(make("user: lat/lon", "Latitude,Longitude"));

  struct Case {
    const char* file;
    const char* expected_first;
  };
  const Case cases[] = {
      {kFalconPlusFile, "Pergam Falcon Plus (position CSV)"},
      {kFalconG1G2File, "Pergam Falcon G1/G2 (position CSV)"},
      {kSensorXFile, "SensorX FluX Aero (position CSV)"},
      {kE2File, "E2 anemometer (tripod CSV)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_first);
    const auto path = dir.write("log" + std::to_string(n++) + ".csv", c.file);
    const auto window = read_header_window(path, kHeaderWindowLines);
    ASSERT_TRUE(window);
    const auto ranked = match_text(*window, *templates);
    ASSERT_TRUE(ranked) << ranked.error().message();
    ASSERT_FALSE(ranked->empty());
    EXPECT_EQ(ranked->front().template_.name, c.expected_first);
    EXPECT_EQ(ranked->front().template_.source, TemplateSource::Bundled);
    // No other built-in template claims the file.
    for (size_t i = 1; i < ranked->size(); ++i) {
      EXPECT_EQ((*ranked)[i].template_.source, TemplateSource::User);
    }
  }
}

// A header that carries both the Falcon Plus and the SensorX channels fits
// both templates; the one whose match reaches further scores higher.
TEST(MatchText, TwoFittingBuiltInsAreOrderedByMatchLength) {
  auto templates = bundled_templates();
  ASSERT_TRUE(templates);
  const std::string block = "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,";

  auto ranked = match_text(block + "GAS:Methane,GAS:Concentration 1\n", *templates);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].template_.name, "SensorX FluX Aero (position CSV)");
  EXPECT_EQ((*ranked)[0].score, std::string("Pitch,Roll,Heading,Latitude,Longitude,Altitude,"
                                            "Velocity,GAS:Methane,GAS:Concentration 1")
                                    .size());
  EXPECT_EQ((*ranked)[1].template_.name, "Pergam Falcon Plus (position CSV)");

  ranked = match_text(block + "GAS:Concentration 1,GAS:Methane\n", *templates);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].template_.name, "Pergam Falcon Plus (position CSV)");
  EXPECT_EQ((*ranked)[1].template_.name, "SensorX FluX Aero (position CSV)");

  // Equal lengths: the earlier template in the list wins.
  const std::string tie =
      "Pitch,Roll,Heading,Latitude,Longitude,12345678GAS:Methane\n"
      "Pitch,Roll,Heading,Latitude,Longitude,GAS:Concentration 1\n";
  ranked = match_text(tie, *templates);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].score, (*ranked)[1].score);
  EXPECT_EQ((*ranked)[0].template_.name, "Pergam Falcon Plus (position CSV)");
  std::swap((*templates)[0], (*templates)[2]);
  ranked = match_text(tie, *templates);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].template_.name, "SensorX FluX Aero (position CSV)");
}

}  // namespace
}  // namespace qv::formats
