// The record reader over small files: quoting, record ends, byte-order
// mark, UTF-8 checks, and records that straddle the read buffer.
#include "formats/delimited.h"

#include <gtest/gtest.h>

#include "formats/utf8.h"
#include "tests/support/temp_dir.h"

namespace qv::formats {
namespace {

namespace fs = std::filesystem;

using qv::test_support::TempDir;

using Records = std::vector<std::vector<std::string>>;

Records read_all(std::string_view bytes, char sep, std::string* error = nullptr) {
  TempDir dir;
  auto reader = DelimitedReader::open(dir.write("records.csv", bytes), sep);
  EXPECT_TRUE(reader);
  Records out;
  for (;;) {
    auto r = reader->next();
    if (!r) {
      if (error) *error = r.error();
      break;
    }
    if (!*r) break;
    out.push_back(reader->fields());
  }
  return out;
}

TEST(DelimitedReader, Dialect) {
  struct Case {
    std::string name;
    std::string bytes;
    char sep;
    Records want;
  } cases[] = {
      {"plain", "a,b,c\n1,2,3\n", ',', {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"no final line feed", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}},
      {"crlf and lone cr", "a,b\r\n1,2\r3,4\r\n", ',', {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"empty lines skipped", "\n\r\na\n\n\r\n\rb\n\n", ',', {{"a"}, {"b"}}},
      {"spaces kept", " a , b \n", ',', {{" a ", " b "}}},
      {"blank line is a record", "a\n \nb\n", ',', {{"a"}, {" "}, {"b"}}},
      {"empty fields", ",a,,\n", ',', {{"", "a", "", ""}}},
      {"free field count",
       "a,b,c\n1\n1,2,3,4\n",
       ',',
       {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
      {"quoted", "\"a,b\",\"c\"\"d\",\"\"\n", ',', {{"a,b", "c\"d", ""}}},
      {"multiline quoted",
       "h\n\"line1\nline2\r\nline3\",x\nnext\n",
       ',',
       {{"h"}, {"line1\nline2\r\nline3", "x"}, {"next"}}},
      {"quote inside unquoted field", "ab\"c,d\n", ',', {{"ab\"c", "d"}}},
      {"text after closing quote", "\"ab\"cd,e\n", ',', {{"abcd", "e"}}},
      {"byte-order mark dropped", "\xEF\xBB\xBFlat,lon\n", ',', {{"lat", "lon"}}},
      {"byte-order mark only at start",
       "a\n\xEF\xBB\xBF"
       "b\n",
       ',',
       {{"a"},
        {"\xEF\xBB\xBF"
         "b"}}},
      {"semicolon", "a;b,c\n", ';', {{"a", "b,c"}}},
      {"tab", "a\tb\n", '\t', {{"a", "b"}}},
      {"empty file", "", ',', {}},
      {"only a mark", "\xEF\xBB\xBF", ',', {}},
      {"utf8 text", "Höhe,ppm·m\n", ',', {{"Höhe", "ppm·m"}}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(read_all(c.bytes, c.sep, &error), c.want) << c.name;
    EXPECT_EQ(error, "") << c.name;
  }
}

TEST(DelimitedReader, InvalidUtf8EndsTheReadAtThatRecord) {
  struct Case {
    std::string bytes;
    size_t good_records;
    std::string error;
  } cases[] = {
      {"a,b\n1,\xff\n2,3\n", 1, "invalid UTF-8 in field 2"},
      {"\xc3(,b\n", 0, "invalid UTF-8 in field 1"},
      {"a\nb\nc,d,\"\xed\xa0\x80\"\n", 2, "invalid UTF-8 in field 3"},  // a surrogate
      {"a\n\xe2\x82", 1, "invalid UTF-8 in field 1"},                   // cut at the end
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(read_all(c.bytes, ',', &error).size(), c.good_records) << c.bytes;
    EXPECT_EQ(error, c.error) << c.bytes;
  }
}

// A quote the end of the file finds open would make the rest of the file
// one field: the read fails there, naming the physical line the quote
// opened on (CR, LF and CRLF each end a line; empty lines and lines inside
// quoted fields count).
TEST(DelimitedReader, AQuoteLeftOpenFailsAtTheLineItOpenedOn) {
  struct Case {
    std::string bytes;
    size_t good_records;
    uint64_t line;
  } cases[] = {
      {"a,\"bc\nd", 0, 1},
      {"\"", 0, 1},
      {"h\n1,\"x\n2\n3\n", 1, 2},
      {"h\r\n\r\n\"a\rb\",1\r\n\n\"open,2\r\n", 2, 6},
      {"h\n\"a\"\"b\",\"c\nd\"\"\ne", 1, 2},  // doubled quotes keep it open
      {std::string(DelimitedReader::kReadBuffer - 1, 'x') + "\r\n\"" + "\n\n", 1, 2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto reader = DelimitedReader::open(dir.write("records.csv", c.bytes), ',');
    ASSERT_TRUE(reader);
    size_t good = 0;
    for (;;) {
      auto r = reader->next();
      if (!r) {
        EXPECT_EQ(r.error(), "the quote opened on line " + std::to_string(c.line) +
                                 " is never closed, so the rest of the file would read as one "
                                 "field")
            << c.bytes;
        break;
      }
      ASSERT_TRUE(*r) << c.bytes << ": read to the end without an error";
      EXPECT_FALSE(reader->unclosed_quote_line());
      ++good;
    }
    EXPECT_EQ(good, c.good_records) << c.bytes;
    EXPECT_EQ(reader->unclosed_quote_line(), c.line) << c.bytes;
  }
}

TEST(DelimitedReader, RecordsAcrossBufferBoundaries) {
  // Records and quoted fields of every length around the buffer size, so
  // that each state meets the end of a buffer.
  std::string bytes;
  Records want;
  for (size_t len = 1; len < 40; ++len) {
    std::string plain(DelimitedReader::kReadBuffer / 3 + len * 7, 'x');
    std::string quoted = "q\"\"," + std::string(len, 'y') + "\n";
    bytes += plain + ",\"" + quoted + "\"\r\n";
    want.push_back({plain, "q\"," + std::string(len, 'y') + "\n"});
  }
  EXPECT_EQ(read_all(bytes, ','), want);
}

TEST(DelimitedReader, OpenFailsWithTheSystemError) {
  auto r = DelimitedReader::open("/nonexistent/qv/file.csv", ',');
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(Utf8, ValidPrefixSkipsAsciiInWords) {
  const size_t npos = std::string::npos;
  struct Case {
    std::string text;
    size_t bad;  // npos: valid throughout
  } cases[] = {
      {"", npos},
      {"plain ascii text longer than eight", npos},
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       std::string::npos},
      {"abcdefgh\xc0\x80", 8},  // overlong
      {"\xe0\x80\x80", 0},      // overlong three bytes
      {"ok\xed\xa0\x80", 2},    // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"x\x80", 1},       // lone continuation
      {"xy\xe2\x82", 2},  // truncated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.text), c.bad == npos ? c.text.size() : c.bad) << c.text;
  }
}

}  // namespace
}  // namespace qv::formats
