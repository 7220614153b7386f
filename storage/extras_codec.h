// The stored form of a sensor row's extras: the column extras_json holds
// NULL (no extras) or a BLOB with one zstd frame (level 3) of the extras
// JSON text's UTF-8 bytes. The codec neither parses nor checks the JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo.h"
#include "storage/store.h"

struct ZSTD_CCtx_s;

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

// The extras text of a stored value: NULL gives none; a BLOB is read as a
// zstd stream to its end (several frames are joined) and invalid UTF-8 is
// replaced by U+FFFD. INTEGER, REAL and TEXT are refused as column-type
// errors naming "extras_json"; damaged data fails with the decoder's text,
// "incomplete frame" when it ends before a frame does, and "extras larger
// than {} bytes when decompressed" beyond kMaxExtrasBytes.
CoreResult<std::optional<std::string>> read_extras_column(const Statement& row, int column);
// The decoding step alone; Storage once the text would exceed max_bytes.
CoreResult<std::string> decompress_extras(std::span<const uint8_t> blob,
                                          size_t max_bytes = kMaxExtrasBytes);

// The text with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qv::storage
