// zstd compression of sensor extras and the tolerant reader of the column.
#include "storage/extras_codec.h"

#include <sqlite3.h>
#include <zstd.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/swar.h"

namespace qv::storage {

namespace {

CoreError zstd_error(size_t code) {
  return CoreError::storage(fmt::format("zstd: {}", ZSTD_getErrorName(code)));
}

// 2^24 bytes: the window that kMaxExtrasBytes of text can use.
constexpr int kMaxExtrasWindowLog = 24;
static_assert((size_t{1} << kMaxExtrasWindowLog) == kMaxExtrasBytes);

struct CStreamDeleter {
  void operator()(ZSTD_CStream* c) const { ZSTD_freeCStream(c); }
};

}  // namespace

ExtrasCompressor::ExtrasCompressor() : cctx_(ZSTD_createCCtx()) {
  if (cctx_) ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kExtrasZstdLevel);
}

ExtrasCompressor::ExtrasCompressor(ExtrasCompressor&& o) noexcept
    : cctx_(std::exchange(o.cctx_, nullptr)), buf_(std::move(o.buf_)) {}

ExtrasCompressor::~ExtrasCompressor() {
  if (cctx_) ZSTD_freeCCtx(cctx_);
}

CoreResult<std::span<const uint8_t>> ExtrasCompressor::compress(std::string_view text) {
  if (!cctx_) return Err(CoreError::storage("zstd: cannot create a compression context"));
  const size_t bound = ZSTD_compressBound(text.size());
  if (buf_.size() < bound) buf_.resize(bound);
  const size_t n = ZSTD_compress2(cctx_, buf_.data(), buf_.size(), text.data(), text.size());
  if (ZSTD_isError(n)) return Err(zstd_error(n));
  return std::span<const uint8_t>(buf_.data(), n);
}

CoreResult<std::vector<uint8_t>> compress_extras(std::string_view text) {
  std::unique_ptr<ZSTD_CStream, CStreamDeleter> cs(ZSTD_createCStream());
  if (!cs) return Err(CoreError::storage("zstd: cannot create a compression stream"));
  size_t rc = ZSTD_CCtx_setParameter(cs.get(), ZSTD_c_compressionLevel, kExtrasZstdLevel);
  if (ZSTD_isError(rc)) return Err(zstd_error(rc));
  std::vector<uint8_t> out(ZSTD_compressBound(text.size()));
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    rc = ZSTD_compressStream2(cs.get(), &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(rc)) return Err(zstd_error(rc));
    if (rc == 0) break;
    // Not finished although the buffer is the bound: grow and go on.
    out.resize(out.size() * 2 + 64);
    ob.dst = out.data();
    ob.size = out.size();
  }
  out.resize(ob.pos);
  return out;
}

ExtrasDecompressor::ExtrasDecompressor()
    : dctx_(ZSTD_createDCtx()), chunk_(new char[ZSTD_DStreamOutSize()]) {
  // A frame's header names the window the decoder allocates; no window
  // larger than the bound on the text itself is ever needed (level 3 uses
  // at most 2 MiB), so a crafted header cannot claim more. A failure here
  // leaves the default limit, which is smaller.
  if (dctx_) (void)ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kMaxExtrasWindowLog);
}

ExtrasDecompressor::ExtrasDecompressor(ExtrasDecompressor&& o) noexcept
    : dctx_(std::exchange(o.dctx_, nullptr)), chunk_(std::move(o.chunk_)) {}

ExtrasDecompressor::~ExtrasDecompressor() {
  if (dctx_) ZSTD_freeDCtx(dctx_);
}

CoreResult<std::string> ExtrasDecompressor::decompress(std::span<const uint8_t> blob,
                                                       size_t max_bytes) {
  if (!dctx_) return Err(CoreError::storage("zstd: cannot create a decompression stream"));
  // The common case, one whole frame that names its size: decoded in one
  // call straight into the text. Anything else, and any failure there, goes
  // the streaming way below, whose results and errors are the reference.
  const unsigned long long size = ZSTD_getFrameContentSize(blob.data(), blob.size());
  if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size <= max_bytes &&
      ZSTD_findFrameCompressedSize(blob.data(), blob.size()) == blob.size()) {
    std::string out(static_cast<size_t>(size), '\0');
    const size_t n = ZSTD_decompressDCtx(dctx_, out.data(), out.size(), blob.data(), blob.size());
    if (!ZSTD_isError(n) && n == out.size()) return out;
  }
  // A new session with the same parameters; the window stays allocated.
  const size_t rrc = ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  if (ZSTD_isError(rrc)) return Err(zstd_error(rrc));
  std::string out;
  const size_t chunk_size = ZSTD_DStreamOutSize();
  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  size_t ret = 1;
  bool drained = false;  // the last call left room in the output
  while (in.pos < in.size || !drained) {
    ZSTD_outBuffer ob{chunk_.get(), chunk_size, 0};
    ret = ZSTD_decompressStream(dctx_, &ob, &in);
    if (ZSTD_isError(ret)) return Err(zstd_error(ret));
    // Checked per chunk, so at most one chunk beyond the bound is produced.
    if (ob.pos > max_bytes - out.size()) {
      return Err(CoreError::storage(
          fmt::format("extras larger than {} bytes when decompressed", max_bytes)));
    }
    out.append(chunk_.get(), ob.pos);
    drained = ob.pos < ob.size;
    // 0: a frame ended and is fully flushed; with no input left, done.
    if (ret == 0 && in.pos == in.size) break;
  }
  if (ret != 0) return Err(CoreError::storage("incomplete frame"));
  return out;
}

CoreResult<std::optional<std::span<const uint8_t>>> stored_extras(const Statement& row,
                                                                  int column) {
  using Stored = std::optional<std::span<const uint8_t>>;
  if (column < 0 || column >= row.column_count()) return Err(row.invalid_column_index(column));
  switch (row.column_type(column)) {
    case SQLITE_NULL:
      return Stored();
    case SQLITE_BLOB:
      break;
    default:
      return Err(
          CoreError::storage(fmt::format("invalid column type {} at index {}, name extras_json",
                                         row.column_type(column) == SQLITE_TEXT      ? "Text"
                                         : row.column_type(column) == SQLITE_INTEGER ? "Integer"
                                                                                     : "Real",
                                         column)));
  }
  QV_ASSIGN_OR_RETURN(const std::span<const uint8_t> blob, row.col_blob(column));
  return Stored(blob);
}

CoreResult<std::optional<std::string>> ExtrasDecompressor::decode_stored(
    std::optional<std::span<const uint8_t>> blob, int column) {
  if (!blob) return std::optional<std::string>();
  auto text = decompress(*blob);
  if (!text) {
    return Err(CoreError::storage(fmt::format("conversion error from type Blob at index {}: {}",
                                              column, text.error().inner()->message)));
  }
  return std::optional<std::string>(utf8_lossy(std::move(*text)));
}

CoreResult<std::optional<std::string>> ExtrasDecompressor::read_column(const Statement& row,
                                                                       int column) {
  QV_ASSIGN_OR_RETURN(const auto blob, stored_extras(row, column));
  return decode_stored(blob, column);
}

CoreResult<std::string> decompress_extras(std::span<const uint8_t> blob, size_t max_bytes) {
  return ExtrasDecompressor().decompress(blob, max_bytes);
}

CoreResult<std::optional<std::string>> read_extras_column(const Statement& row, int column) {
  return ExtrasDecompressor().read_column(row, column);
}

std::string utf8_lossy(std::string&& bytes) {
  // Extras and paths are nearly always ASCII, which needs no copy. The test
  // has no early exit and ORs whole words, four at a time.
  const char* p = bytes.data();
  const size_t n = bytes.size();
  uint64_t a = 0, b = 0, c = 0, d = 0;
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    a |= swar::load(p + i);
    b |= swar::load(p + i + 8);
    c |= swar::load(p + i + 16);
    d |= swar::load(p + i + 24);
  }
  for (; n - i >= 8; i += 8) a |= swar::load(p + i);
  a |= swar::load_tail(p + i, n - i);
  if (((a | b | c | d) & swar::kHighBits) != 0) return utf8_lossy(std::string_view(bytes));
  return std::move(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {  // not a lead byte
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest prefix of a well-formed sequence; replaced as one unit
    // when the sequence is cut short.
    size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char b = p[i + k];
      const unsigned char blo = k == 1 ? lo : 0x80, bhi = k == 1 ? hi : 0xBF;
      if (b < blo || b > bhi) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace qv::storage
