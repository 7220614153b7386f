// The stored form of a sensor row's extras: the column extras_json holds
// NULL (no extras) or a BLOB with one zstd frame (level 3) of the extras
// JSON text's UTF-8 bytes. The codec neither parses nor checks the JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo.h"
#include "storage/store.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace qv::storage {

inline constexpr int kExtrasZstdLevel = 3;

// The most one row's extras may decompress to. A row's extras are the
// unmapped cells of one line of a log, a few hundred bytes; project files
// travel between users, and a small crafted blob inflates to any size.
inline constexpr size_t kMaxExtrasBytes = 16u * 1024 * 1024;

// A compression context made once per bulk writer and reused for every
// row's extras, instead of a context per row.
class ExtrasCompressor {
 public:
  ExtrasCompressor();
  ExtrasCompressor(ExtrasCompressor&& o) noexcept;
  ExtrasCompressor& operator=(ExtrasCompressor&&) = delete;
  ExtrasCompressor(const ExtrasCompressor&) = delete;
  ExtrasCompressor& operator=(const ExtrasCompressor&) = delete;
  ~ExtrasCompressor();

  // One frame of the text; the bytes stay valid until the next call.
  // Storage only when the library itself fails (memory exhaustion).
  CoreResult<std::span<const uint8_t>> compress(std::string_view text);

 private:
  ZSTD_CCtx_s* cctx_;
  std::vector<uint8_t> buf_;
};

// One frame of the text by one-shot stream compression, for single-row
// writers that have no context to reuse.
CoreResult<std::vector<uint8_t>> compress_extras(std::string_view text);

// A decompression context and output buffer made once per bulk read and
// reused for every row's extras: a context per row, with its window and a
// fresh 128 KiB output buffer, cost more than the decoding itself.
class ExtrasDecompressor {
 public:
  ExtrasDecompressor();
  ExtrasDecompressor(ExtrasDecompressor&& o) noexcept;
  ExtrasDecompressor& operator=(ExtrasDecompressor&&) = delete;
  ExtrasDecompressor(const ExtrasDecompressor&) = delete;
  ExtrasDecompressor& operator=(const ExtrasDecompressor&) = delete;
  ~ExtrasDecompressor();

  // As decompress_extras and read_extras_column below, with this context.
  CoreResult<std::string> decompress(std::span<const uint8_t> blob,
                                     size_t max_bytes = kMaxExtrasBytes);
  CoreResult<std::optional<std::string>> read_column(const Statement& row, int column);
  // The text of extras read earlier with stored_extras from the given
  // column, exactly as read_column gives it there, errors included.
  CoreResult<std::optional<std::string>> decode_stored(std::optional<std::span<const uint8_t>> blob,
                                                       int column);

 private:
  ZSTD_DCtx_s* dctx_;
  std::unique_ptr<char[]> chunk_;  // ZSTD_DStreamOutSize() bytes, never zero-filled
};

// The extras text of a stored value: NULL gives none; a BLOB is read as a
// zstd stream to its end (several frames are joined) and invalid UTF-8 is
// replaced by U+FFFD. INTEGER, REAL and TEXT are refused as column-type
// errors naming "extras_json"; damaged data fails with the decoder's text,
// "incomplete frame" when it ends before a frame does, and "extras larger
// than {} bytes when decompressed" beyond kMaxExtrasBytes.
CoreResult<std::optional<std::string>> read_extras_column(const Statement& row, int column);
// The stored value alone, not decoded: none for NULL, the bytes of a BLOB
// (valid until the row's next step), read_column's errors for the rest.
CoreResult<std::optional<std::span<const uint8_t>>> stored_extras(const Statement& row, int column);
// The decoding step alone; Storage once the text would exceed max_bytes.
CoreResult<std::string> decompress_extras(std::span<const uint8_t> blob,
                                          size_t max_bytes = kMaxExtrasBytes);

// The text with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, keeping the string itself when it is valid already.
std::string utf8_lossy(std::string&& bytes);

}  // namespace qv::storage
