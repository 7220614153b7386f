// Reads a delimited log ahead of the database writer. A thread of its own
// pulls the file's rows through the template reader and compresses each
// sensor row's extras into a bounded queue, so that parsing and compression
// overlap the inserts of the writer thread instead of adding to them. The
// stored bytes are the same as when the writer compresses (same codec,
// same level, one frame per row).
//
// Rows come out in file order, and the reader's error or its end comes out
// in the place where the reader gave it: a caller sees exactly the sequence
// CsvRowReader::next_row would give, only sooner.
//
// Memory: at most kQueueBatches batches of kBatchRows rows wait in the
// queue (some 15 MB of sensor rows with their frames), whatever the file's
// size. The depth lets the writer go on through a second or so of the
// reader not being scheduled on a busy machine; with 8 batches the writer
// stalled often enough to lose a tenth of its rate.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "core/result.h"
#include "formats/csv_parse.h"
#include "formats/error.h"

namespace qv::app::commands {

// One row as the writer takes it. A sensor row's extras text has been
// replaced by its compressed frame.
struct PrefetchedRow {
  SinkRow row;
  bool has_frame = false;
  uint32_t frame_offset = 0;  // into the batch's frame bytes
  uint32_t frame_size = 0;
};

class RowPrefetcher {
 public:
  static constexpr size_t kBatchRows = 1024;
  static constexpr size_t kQueueBatches = 32;

  // Starts the reading thread at once.
  explicit RowPrefetcher(formats::CsvRowReader reader);
  RowPrefetcher(const RowPrefetcher&) = delete;
  RowPrefetcher& operator=(const RowPrefetcher&) = delete;
  // Stops the reading thread (it may be waiting for room) and joins it.
  ~RowPrefetcher();

  // The next row, or null at the end; the reader's error in its place.
  // A failed compression comes as the FormatError wrapping the core error,
  // as a failed push would. The row and its frame stay valid until the
  // next call. After the end or an error every later call gives the end.
  Result<PrefetchedRow*, formats::FormatError> next();

  // The compressed extras of the row last returned; none when it has no
  // extras.
  std::optional<std::span<const uint8_t>> frame(const PrefetchedRow& row) const;

  // The records the reader dropped without an error; complete once next()
  // has given the end.
  const formats::SkippedRows& skipped() const { return current_.skipped; }
  // The rows the whole file will give, extrapolated from the rows and the
  // bytes read through the batch of the row last returned; exact once the
  // file's end was read. None while nothing was read or when the file's
  // size is unknown.
  std::optional<uint64_t> estimated_rows() const;

 private:
  struct Batch {
    std::vector<PrefetchedRow> rows;
    std::vector<uint8_t> frames;
    std::optional<formats::FormatError> error;  // after the rows
    bool last = false;                          // nothing follows
    formats::SkippedRows skipped;               // the reader's, in the last batch
    uint64_t rows_through = 0;                  // rows of the file up to this batch's end
    uint64_t bytes_through = 0;                 // file bytes read up to its end
  };

  void read_all();
  bool push_batch(Batch batch);  // false when stopped

  formats::CsvRowReader reader_;  // used by the thread only
  const uint64_t file_bytes_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;  // guarded by mu_
  bool stop_ = false;        // guarded by mu_

  // The writer's side.
  Batch current_;
  size_t pos_ = 0;
  bool done_ = false;

  std::thread thread_;  // last: started after everything it uses exists
};

}  // namespace qv::app::commands
