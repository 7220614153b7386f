// The extras codec: both compressors produce frames the reader accepts, the
// reader's refusals, several frames, damaged frames and invalid UTF-8.
#include "storage/extras_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>

#include "storage/tests/store_checks.h"

namespace qv::storage {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> bytes(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

class ExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open_file(tmp_.path() / "scratch.db");
    ASSERT_TRUE(c) << c.error().message();
    conn_ = std::move(*c);
  }

  // Reads column 0 of "SELECT ?" with the value bound.
  template <class T>
  CoreResult<std::optional<std::string>> read_back(const T& value) {
    QV_ASSIGN_OR_RETURN(Statement st, conn_.prepare("SELECT ?"));
    QV_TRY(st.bind(1, value));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    EXPECT_TRUE(row);
    return read_extras_column(st, 0);
  }

  test_support::TempDir tmp_;
  Connection conn_;
};

TEST_F(ExtrasTest, BothCompressorsRoundTrip) {
  ExtrasCompressor ctx;
  const std::string long_text(5000, 'x');
  const std::string texts[] = {"{}", "", R"({"name":"Ölberg ✓","n":[1,2,3]})", long_text};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 20));
    auto framed = ctx.compress(t);
    ASSERT_TRUE(framed);
    const std::vector<uint8_t> a = bytes(*framed);
    auto b = compress_extras(t);
    ASSERT_TRUE(b);
    for (const auto& blob : {a, *b}) {
      ASSERT_GE(blob.size(), 4u);
      EXPECT_EQ(ZSTD_getFrameContentSize(blob.data(), blob.size()) == ZSTD_CONTENTSIZE_ERROR,
                false);
      auto back = read_back(std::span<const uint8_t>(blob));
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_TRUE(*back);  // an empty text is still a blob, not NULL
      EXPECT_EQ(**back, t);
    }
  }
  EXPECT_LT(ctx.compress(long_text)->size(), 100u);
}

TEST_F(ExtrasTest, NullIsNoExtras) {
  auto back = read_back(std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::nullopt);
}

TEST_F(ExtrasTest, OtherStorageClassesAreRefused) {
  struct Case {
    std::function<CoreResult<std::optional<std::string>>()> read;
    const char* type;
  };
  const Case cases[] = {
      {[&] { return read_back(std::string_view("{}")); }, "Text"},
      {[&] { return read_back(int64_t{7}); }, "Integer"},
      {[&] { return read_back(1.5); }, "Real"},
  };
  for (const Case& c : cases) {
    auto r = c.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    EXPECT_THAT(r.error().message(), HasSubstr(c.type));
    EXPECT_THAT(r.error().message(), HasSubstr("extras_json"));
  }
  auto st = conn_.prepare("SELECT NULL");
  ASSERT_TRUE(*st->step());
  EXPECT_THAT(read_extras_column(*st, 3).error().message(), HasSubstr("invalid column index"));
}

TEST_F(ExtrasTest, ConcatenatedFramesAreJoined) {
  std::vector<uint8_t> two = *compress_extras("{\"a\":");
  const auto second = *compress_extras("1}");
  two.insert(two.end(), second.begin(), second.end());
  auto back = read_back(std::span<const uint8_t>(two));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(**back, "{\"a\":1}");
}

TEST_F(ExtrasTest, DamagedBlobsFail) {
  const std::vector<uint8_t> whole = *compress_extras(std::string(300, 'q') + "tail");
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 3);
  const std::vector<uint8_t> empty;
  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  for (const auto* blob : {&cut, &empty}) {
    auto r = read_back(std::span<const uint8_t>(*blob));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    EXPECT_THAT(r.error().message(), HasSubstr("incomplete frame"));
  }
  auto r = read_back(std::span<const uint8_t>(garbage));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("conversion error from type Blob"));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("incomplete frame")));
}

TEST_F(ExtrasTest, InvalidUtf8IsReplaced) {
  const std::string raw = "{\"a\":\"\xFF\xE2\x82\"}";
  auto back = read_back(std::span<const uint8_t>(*compress_extras(raw)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(**back, "{\"a\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // cut-short sequence: one replacement
      {"\xF0\x9F\x98"
       "x",
       R + "x"},                            // likewise for four bytes
      {"\xC0\xAF", R + R},                  // overlong lead byte, then a lone continuation
      {"\xED\xA0\x80", R + R + R},          // a surrogate is not UTF-8
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80", R},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace qv::storage
