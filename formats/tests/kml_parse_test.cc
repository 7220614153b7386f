// KML/KMZ reading: source detection, archive members, the placemark walk,
// bounding boxes and the blobs it writes.
#include "formats/kml_parse.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "tests/support/temp_dir.h"

namespace qv::formats {
namespace {

namespace fs = std::filesystem;

using qv::test_support::TempDir;

struct Member {
  std::string name;
  std::string content;
  bool encrypted = false;
};

// Builds a ZIP archive with libzip itself; members keep the given order.
fs::path make_zip(const TempDir& dir, const std::string& name, const std::vector<Member>& members) {
  const fs::path p = dir.path() / name;
  int code = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(z, nullptr);
  for (const Member& m : members) {
    zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
    const zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0);
    if (m.encrypted) {
      EXPECT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "pw"),
                0);
    }
  }
  EXPECT_EQ(zip_close(z), 0);
  return p;
}

std::string message(const FormatError& e) {
  return e.message();
}

constexpr std::string_view kDoc = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><name>d</name></Document></kml>)";

TEST(ReadKmlSource, KmlTextAndShortFiles) {
  TempDir dir;
  struct Case {
    std::string bytes;
  } cases[] = {{std::string(kDoc)}, {""}, {"PK\n"}, {"PKx"}};
  for (const Case& c : cases) {
    auto text = read_kml_source(dir.write("a.kml", c.bytes));
    ASSERT_TRUE(text) << c.bytes;
    EXPECT_EQ(*text, c.bytes);
  }
  // Both short files reach the XML reader and fail there.
  EXPECT_FALSE(kml_parse::parse_str(""));
  EXPECT_FALSE(kml_parse::parse_str("PK\n"));
}

TEST(ReadKmlSource, Failures) {
  TempDir dir;
  struct Case {
    fs::path path;
    FormatError::Kind kind;
    std::string text;
  } cases[] = {
      {dir.path() / "missing.kml", FormatError::Kind::Io,
       "io: No such file or directory (os error 2)"},
      // A text that is not UTF-8 (Latin-1, say) names the file and the line.
      {dir.write("bad.kml", "<kml>\n<name>Wei\xdf</name>\n</kml>"), FormatError::Kind::Io,
       "io: " + (dir.path() / "bad.kml").string() + ":2: the KML text is not valid UTF-8"},
      {dir.write("fake.kmz", "PK\x03\x04 but not an archive at all"), FormatError::Kind::Kml,
       "kml parse error: Not a zip archive"},
      {make_zip(dir, "bak.kmz", {{"doc.kml.bak", std::string(kDoc)}, {"kml", "x"}}),
       FormatError::Kind::Kml, "kml parse error: KMZ archive contains no .kml member"},
      {make_zip(dir, "enc.kmz", {{"a.txt", "secret", true}, {"doc.kml", std::string(kDoc)}}),
       FormatError::Kind::Kml, "kml parse error: No password provided"},
      {make_zip(dir, "utf.kmz", {{"doc.kml", "<kml>\xc3</kml>"}}), FormatError::Kind::Io,
       "io: " + (dir.path() / "utf.kmz").string() +
           ": member doc.kml:1: the KML text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = read_kml_source(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    EXPECT_EQ(message(r.error()), c.text) << c.path;
  }
  auto dir_read = read_kml_source(dir.path());
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().kind(), FormatError::Kind::Io);
}

TEST(ReadKmlSource, PicksTheFirstKmlMemberInArchiveOrder) {
  TempDir dir;
  const fs::path kmz = make_zip(dir, "a.kmz",
                                {{"images/icon.png", "\x89PNG"},
                                 {"Doc.KML", "<kml>first</kml>"},
                                 {"b.kml", "<kml>second</kml>"}});
  auto text = read_kml_source(kmz);
  ASSERT_TRUE(text) << message(text.error());
  EXPECT_EQ(*text, "<kml>first</kml>");

  // KELVIN SIGN lower-cases to "k", so "doc.\u212AML" is a KML member too.
  auto kelvin = read_kml_source(make_zip(dir, "k.kmz", {{"doc.\xE2\x84\xAAML", "<kml>k</kml>"}}));
  ASSERT_TRUE(kelvin) << message(kelvin.error());
  EXPECT_EQ(*kelvin, "<kml>k</kml>");
}

TEST(ReadKmlSource, RefusesAMemberThatInflatesBeyondTheCap) {
  TempDir dir;
  const std::string big(10000, 'a');
  const fs::path kmz = make_zip(dir, "big.kmz", {{"doc.kml", big}});
  auto refused = read_kml_source(kmz, 4096);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FormatError::Kind::Kml);
  EXPECT_EQ(message(refused.error()),
            "kml parse error: KMZ member 'doc.kml' is larger than 4096 bytes when decompressed");
  auto exact = read_kml_source(kmz, big.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), big.size());
}

// ---- parse_str ----

std::string kml(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                     R"(<kml xmlns="http://www.opengis.net/kml/2.2"><Document>)") +
         std::string(body) + "</Document></kml>";
}

std::string polygon(std::string_view outer, std::vector<std::string_view> holes = {}) {
  std::string s = "<Polygon><outerBoundaryIs><LinearRing><coordinates>" + std::string(outer) +
                  "</coordinates></LinearRing></outerBoundaryIs>";
  for (std::string_view h : holes) {
    s += "<innerBoundaryIs><LinearRing><coordinates>" + std::string(h) +
         "</coordinates></LinearRing></innerBoundaryIs>";
  }
  return s + "</Polygon>";
}

std::string placemark(std::string_view name, std::string_view geometry) {
  std::string s = "<Placemark>";
  if (!name.empty()) s += "<name>" + std::string(name) + "</name>";
  return s + std::string(geometry) + "</Placemark>";
}

std::vector<PolygonRings> decode(const BoundaryFeature& f) {
  auto p = wkb_to_polygons(f.geom_wkb);
  EXPECT_TRUE(p);
  return p ? *p : std::vector<PolygonRings>{};
}

TEST(KmlParse, PolygonWithHoleKeepsRingsAndDropsAltitude) {
  auto r = kml_parse::parse_str(
      kml(placemark("Field A", polygon("10,50,100 11,50,100 11,51,100 10,50,100",
                                       {"10.2,50.2 10.4,50.2 10.4,50.4 10.2,50.2"}))));
  ASSERT_TRUE(r) << message(r.error());
  ASSERT_EQ(r->features.size(), 1u);
  EXPECT_TRUE(r->warnings.empty());
  const BoundaryFeature& f = r->features[0];
  EXPECT_EQ(f.name, "Field A");
  EXPECT_EQ(f.geom_wkb[1], 3);  // a Polygon blob
  const std::vector<PolygonRings> want = {
      {{{10, 50}, {11, 50}, {11, 51}, {10, 50}},
       {{10.2, 50.2}, {10.4, 50.2}, {10.4, 50.4}, {10.2, 50.2}}}};
  EXPECT_EQ(decode(f), want);
  EXPECT_EQ(f.min_lat, 50);
  EXPECT_EQ(f.max_lat, 51);
  EXPECT_EQ(f.min_lon, 10);
  EXPECT_EQ(f.max_lon, 11);
}

TEST(KmlParse, TwoPolygonsBecomeOneMultiPolygonFeature) {
  auto r = kml_parse::parse_str(
      kml(placemark("two", "<MultiGeometry>" + polygon("1,2 3,4 1,2") +
                               "<Point><coordinates>9,9</coordinates>"
                               "</Point><MultiGeometry>" +
                               polygon("-5,-6 7,8") + "</MultiGeometry></MultiGeometry>")));
  ASSERT_TRUE(r) << message(r.error());
  ASSERT_EQ(r->features.size(), 1u);
  EXPECT_TRUE(r->warnings.empty());  // the point is dropped silently
  const BoundaryFeature& f = r->features[0];
  EXPECT_EQ(f.geom_wkb[1], 6);
  const std::vector<PolygonRings> want = {{{{1, 2}, {3, 4}, {1, 2}}}, {{{-5, -6}, {7, 8}}}};
  EXPECT_EQ(decode(f), want);
  EXPECT_EQ(f.min_lat, -6);
  EXPECT_EQ(f.max_lat, 8);
  EXPECT_EQ(f.min_lon, -5);
  EXPECT_EQ(f.max_lon, 7);
}

TEST(KmlParse, PlacemarksWithoutPolygons) {
  struct Case {
    std::string body;
    std::vector<KmlWarning> warnings;
  } cases[] = {
      {placemark("", "<Point><coordinates>1,2</coordinates></Point>"), {{std::nullopt, "Point"}}},
      {placemark("p",
                 "<MultiGeometry><Point><coordinates>1,2</coordinates></Point>"
                 "<LineString><coordinates>1,2 3,4</coordinates></LineString>"
                 "</MultiGeometry>"),
       {{"p", "LineString"}}},
      {placemark("r", "<LinearRing><coordinates>1,2 3,4</coordinates></LinearRing>"),
       {{"r", "LinearRing"}}},
      {placemark("m", "<Model><Location/></Model>"), {{"m", "other"}}},
      {placemark("none", ""), {}},
      {placemark("empty", "<MultiGeometry></MultiGeometry>"), {}},
      {"", {}},
      // No coordinate at all would give an inverted box: a warning, not a row.
      {placemark("hollow",
                 "<Polygon><outerBoundaryIs><LinearRing><coordinates> </coordinates>"
                 "</LinearRing></outerBoundaryIs></Polygon>"),
       {{"hollow", "empty Polygon"}}},
      {placemark("bare", "<Polygon/>"), {{"bare", "empty Polygon"}}},
      {placemark("nan", polygon("nan,nan nan,nan")), {{"nan", "empty Polygon"}}},
  };
  for (const Case& c : cases) {
    auto r = kml_parse::parse_str(kml(c.body));
    ASSERT_TRUE(r) << c.body << ": " << message(r.error());
    EXPECT_TRUE(r->features.empty()) << c.body;
    EXPECT_EQ(r->warnings, c.warnings) << c.body;
  }
}

TEST(KmlParse, WalksOnlyDocumentsAndFolders) {
  const std::string text = kml(polygon("0,0 1,1") +  // a geometry outside any placemark
                               "<Folder><name>f1</name>" + placemark("a", polygon("1,1 2,2")) +
                               placemark("pt", "<Point><coordinates>1,1</coordinates></Point>") +
                               "<Folder>" + placemark("b", polygon("3,3 4,4")) +
                               "</Folder></Folder>"
                               "<ExtendedData>" +
                               placemark("hidden", polygon("5,5 6,6")) +
                               "</ExtendedData>"
                               "<Folder>" +
                               placemark("c", polygon("7,7 8,8")) + "</Folder>");
  auto r = kml_parse::parse_str(text);
  ASSERT_TRUE(r) << message(r.error());
  ASSERT_EQ(r->features.size(), 3u);
  EXPECT_EQ(r->features[0].name, "a");
  EXPECT_EQ(r->features[1].name, "b");
  EXPECT_EQ(r->features[2].name, "c");
  EXPECT_EQ(r->warnings, (std::vector<KmlWarning>{{"pt", "Point"}}));
}

TEST(KmlParse, DocumentShapes) {
  struct Case {
    std::string text;
    std::vector<std::optional<std::string>> names;
  } cases[] = {
      // Namespace prefixes are ignored.
      {R"(<k:kml xmlns:k="http://www.opengis.net/kml/2.2"><k:Document><k:Placemark>)"
       R"(<k:name>pre</k:name><k:Polygon><k:outerBoundaryIs><k:LinearRing><k:coordinates>)"
       R"(1,2 3,4</k:coordinates></k:LinearRing></k:outerBoundaryIs></k:Polygon>)"
       R"(</k:Placemark></k:Document></k:kml>)",
       {"pre"}},
      // Several top-level elements are read as one document's children.
      {placemark("one", polygon("1,1 2,2")) + "<Folder>" + placemark("", polygon("3,3 4,4")) +
           "</Folder>",
       {"one", std::nullopt}},
      // A byte-order mark, CDATA names, spaces inside tuples and newlines.
      {"\xEF\xBB\xBF" + kml(placemark("<![CDATA[ a&b ]]>", polygon("\n 1, 2,0\n  3 ,4 \n"))),
       {"a&b"}},
      {kml(""), {}},
  };
  for (const Case& c : cases) {
    auto r = kml_parse::parse_str(c.text);
    ASSERT_TRUE(r) << c.text << ": " << message(r.error());
    std::vector<std::optional<std::string>> names;
    for (const auto& f : r->features) names.push_back(f.name);
    EXPECT_EQ(names, c.names) << c.text;
  }
  auto spaced = kml_parse::parse_str(kml(placemark("s", polygon("\n 1, 2,0\n  3 ,4 \n"))));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(decode(spaced->features[0]), (std::vector<PolygonRings>{{{{1, 2}, {3, 4}}}}));
}

// `open` repeated `depth` times around `inner`, closed in turn.
std::string nested(std::string_view open, std::string_view close, int depth,
                   std::string_view inner) {
  std::string s;
  s.reserve((open.size() + close.size()) * static_cast<size_t>(depth) + inner.size());
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(KmlParse, NestingOfAnyDepthIsWalkedWithoutRecursion) {
  // Files nesting 100,000 Folders or MultiGeometries once overflowed the
  // stack; the walk keeps its own, so their placemarks are read as usual.
  constexpr int kDeep = 100000;
  const std::string folders =
      kml(nested("<Folder>", "</Folder>", kDeep, placemark("deep", polygon("1,2 3,4 1,2"))) +
          placemark("after", polygon("5,6 7,8 5,6")));
  const std::string multi = kml(placemark(
      "multi", nested("<MultiGeometry>", "</MultiGeometry>", kDeep, polygon("1,2 3,4 1,2"))));
  const std::string empty_multi =
      kml(placemark("hollow", nested("<MultiGeometry>", "</MultiGeometry>", kDeep, "")));

  auto r = kml_parse::parse_str(folders);
  ASSERT_TRUE(r) << message(r.error());
  ASSERT_EQ(r->features.size(), 2u);
  EXPECT_EQ(r->features[0].name, "deep");
  EXPECT_EQ(r->features[1].name, "after");

  r = kml_parse::parse_str(multi);
  ASSERT_TRUE(r) << message(r.error());
  ASSERT_EQ(r->features.size(), 1u);
  EXPECT_EQ(decode(r->features[0]), (std::vector<PolygonRings>{{{{1, 2}, {3, 4}, {1, 2}}}}));

  r = kml_parse::parse_str(empty_multi);
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_TRUE(r->features.empty());

  // The small KMZ of the report: the deep folders deflate to a few KB.
  TempDir dir;
  const fs::path kmz = make_zip(dir, "deep.kmz", {{"doc.kml", folders}});
  EXPECT_LT(fs::file_size(kmz), 16u * 1024);
  auto text = read_kml_source(kmz);
  ASSERT_TRUE(text) << message(text.error());
  r = kml_parse::parse_str(*text);
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(r->features.size(), 2u);
}

TEST(KmlParse, Failures) {
  const std::string cases[] = {
      "",
      "just text",
      "<kml><Document></kml>",
      kml(placemark("x", polygon("1,2 3"))),
      kml(placemark("x", polygon("1,2,3,4"))),
      kml(placemark("x", polygon("1,a"))),
      kml(placemark("x", polygon("1,2,"))),
  };
  for (const std::string& text : cases) {
    auto r = kml_parse::parse_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), FormatError::Kind::Kml);
    EXPECT_TRUE(message(r.error()).starts_with("kml parse error: kml parse: "))
        << message(r.error());
  }
}

// Malformed XML is placed by its line, in the named file when there is one.
TEST(KmlParse, MalformedTextSaysWhere) {
  const struct {
    std::string text;
    std::string source;
    std::string want;
  } cases[] = {
      {"<kml>\n<Document>\n</kml>\n", "/data/site.kml",
       "kml parse error: kml parse: /data/site.kml:3: Start-end tags mismatch (at offset 19)"},
      {"<kml>\r\n<Document><Placemark><name>A</na", "/data/cut.kml",
       "kml parse error: kml parse: /data/cut.kml:2: Start-end tags mismatch (at offset 37)"},
      {"<kml>\n<Document>\n</kml>\n", "",
       "kml parse error: kml parse: line 3: Start-end tags mismatch (at offset 19)"},
      {kml(placemark("x", polygon("1,a"))), "/data/x.kml",
       "kml parse error: kml parse: /data/x.kml: invalid coordinate 'a'"},
  };
  for (const auto& c : cases) {
    auto r = kml_parse::parse_str(c.text, c.source);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(message(r.error()), c.want);
  }
}

TEST(KmlParse, CoordinatesOffTheGlobeAreRefused) {
  const struct {
    std::string coordinates;
    std::string shown;
  } cases[] = {
      {"1,2 200,3", "(200, 3)"},
      {"1,2 3,-95,10", "(3, -95)"},
      {"1,inf 3,4", "(1, inf)"},
      {"1,2 1e308,4", "(1e+308, 4)"},
  };
  for (const auto& c : cases) {
    auto r = kml_parse::parse_str(kml(placemark("x", polygon(c.coordinates))));
    ASSERT_FALSE(r) << c.coordinates;
    EXPECT_EQ(message(r.error()), "kml parse error: kml parse: coordinate off the globe " +
                                      c.shown +
                                      ": longitude must lie within -180 to 180 and latitude "
                                      "within -90 to 90");
  }
  // The edges themselves are on the globe.
  EXPECT_TRUE(kml_parse::parse_str(kml(placemark("e", polygon("-180,-90 180,90 0,0")))));
}

TEST(KmlParse, NeverReadsExternalEntities) {
  TempDir dir;
  const fs::path secret = dir.write("secret.txt", "TOPSECRET");
  const std::string text = R"(<?xml version="1.0"?><!DOCTYPE kml [<!ENTITY x SYSTEM "file://)" +
                           secret.string() + R"(">]><kml><Placemark><name>&x;</name>)" +
                           polygon("1,2 3,4") + "</Placemark></kml>";
  auto r = kml_parse::parse_str(text);
  ASSERT_TRUE(r) << message(r.error());
  ASSERT_EQ(r->features.size(), 1u);
  EXPECT_EQ(r->features[0].name->find("TOPSECRET"), std::string::npos);
}

}  // namespace
}  // namespace qv::formats
