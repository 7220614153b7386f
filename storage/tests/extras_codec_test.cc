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

// A frame of RLE blocks, each 4 bytes that stand for 128 KiB of one byte:
// 4096 of them are 16 KiB that decompress to 512 MiB. window_byte is the
// frame header's window descriptor (0x38: 128 KiB).
std::vector<uint8_t> rle_bomb(size_t blocks, uint8_t window_byte = 0x38) {
  std::vector<uint8_t> out = {0x28, 0xB5, 0x2F, 0xFD, 0x00, window_byte};
  for (size_t i = 0; i < blocks; ++i) {
    // Block header, little-endian: size 0x20000 << 3 | RLE (1) << 1 | last.
    const uint32_t header = (0x20000u << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
    out.push_back(static_cast<uint8_t>(header));
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.push_back(static_cast<uint8_t>(header >> 16));
    out.push_back('a');
  }
  return out;
}

TEST_F(ExtrasTest, DecompressedSizeIsBounded) {
  // A frame within the bound still reads: 8 blocks, 1 MiB.
  auto small = decompress_extras(rle_bomb(8));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->size(), 8u * 128 * 1024);
  EXPECT_EQ(small->find_first_not_of('a'), std::string::npos);

  // The 16 KiB blob that became 512 MiB: refused once past the bound,
  // through the column reader as a Storage error.
  const std::vector<uint8_t> bomb = rle_bomb(4096);
  EXPECT_LT(bomb.size(), 16500u);
  auto r = read_back(std::span<const uint8_t>(bomb));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_THAT(r.error().message(),
              HasSubstr("extras larger than 16777216 bytes when decompressed"));

  // The bound is on the text: exactly max_bytes reads, one more does not.
  const std::string text(1000, 'z');
  const std::vector<uint8_t> frame = *compress_extras(text);
  EXPECT_TRUE(decompress_extras(frame, 1000));
  auto over = decompress_extras(frame, 999);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("extras larger than 999 bytes"));

  // A header claiming a window beyond what any row needs (2 GiB) is
  // refused before anything is allocated for it.
  auto wide = decompress_extras(rle_bomb(1, 0xA8));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), CoreError::Kind::Storage);
}

TEST_F(ExtrasTest, OneDecompressorServesManyBlobs) {
  // Whatever came before, even a failure, each blob decodes as a fresh
  // decoder would decode it.
  std::vector<uint8_t> two = *compress_extras("{\"a\":");
  const auto second = *compress_extras("1}");
  two.insert(two.end(), second.begin(), second.end());
  const std::vector<uint8_t> whole = *compress_extras(std::string(3000, 'w') + "end");
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 2);
  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  const std::vector<uint8_t> bomb = rle_bomb(4096);
  const std::vector<uint8_t> small = *compress_extras("{}");
  ExtrasDecompressor reused;
  const std::vector<uint8_t>* blobs[] = {&small, &cut, &two, &garbage, &whole, &bomb, &small, &two};
  for (const std::vector<uint8_t>* blob : blobs) {
    const auto fresh = decompress_extras(*blob);
    const auto again = reused.decompress(*blob);
    ASSERT_EQ(fresh.has_value(), again.has_value());
    if (fresh) {
      EXPECT_EQ(*fresh, *again);
    } else {
      EXPECT_EQ(fresh.error().message(), again.error().message());
    }
  }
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
  const std::string ascii(1000, 'j');
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // The owning form, which keeps ASCII text as it is, with the bad bytes
    // after a long clean run and before one.
    EXPECT_EQ(utf8_lossy(std::string(c.in)), c.out);
    EXPECT_EQ(utf8_lossy(ascii + c.in), ascii + c.out);
    EXPECT_EQ(utf8_lossy(c.in + ascii), c.out + ascii);
  }
  // One bad byte at every place of the word-wise ASCII test and its tail.
  for (size_t len = 1; len <= 72; ++len) {
    EXPECT_EQ(utf8_lossy(std::string(len, 'a')), std::string(len, 'a'));
    for (size_t at = 0; at < len; ++at) {
      std::string in(len, 'a');
      in[at] = '\x80';
      EXPECT_EQ(utf8_lossy(std::move(in)),
                std::string(at, 'a') + R + std::string(len - at - 1, 'a'));
    }
  }
}

}  // namespace
}  // namespace qv::storage
