// The reading thread of an ingest and its bounded queue.
//
// The thread is a plain std::thread owned by the prefetcher rather than a
// task of the shell's blocking pool: the writer waits for it, and a pool
// whose threads are all taken by writers would never run it.
#include "app/commands/ingest_prefetch.h"

#include <algorithm>
#include <utility>

#include "storage/extras_codec.h"

namespace qv::app::commands {

// The size is read from reader_, since the parameter has already been moved from. It is copied
// because the thread owns reader_ from here on, so estimated_rows() must not touch it.
RowPrefetcher::RowPrefetcher(formats::CsvRowReader reader)
    : reader_(std::move(reader)),
      file_bytes_(reader_.file_bytes()),
      thread_([this] { read_all(); }) {}

RowPrefetcher::~RowPrefetcher() {
  {
    // Setting the flag under the mutex keeps the notify from falling between the thread's test of
    // stop_ and its sleep, which would leave the join below waiting forever.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool RowPrefetcher::push_batch(Batch batch) {
  std::unique_lock lock(mu_);
  // stop_ is looked at only here, so a stopped thread first finishes the batch it is filling,
  // which is then dropped.
  cv_.wait(lock, [this] { return stop_ || queue_.size() < kQueueBatches; });
  if (stop_) return false;
  queue_.push_back(std::move(batch));
  lock.unlock();
  cv_.notify_all();
  return true;
}

void RowPrefetcher::read_all() {
  storage::ExtrasCompressor compressor;
  uint64_t rows_read = 0;
  for (;;) {
    Batch batch;
    batch.rows.reserve(kBatchRows);
    while (batch.rows.size() < kBatchRows) {
      auto next = reader_.next_row();
      if (!next) {
        batch.error = std::move(next).error();
        batch.last = true;
        break;
      }
      if (!*next) {
        batch.last = true;
        break;
      }
      PrefetchedRow row{std::move(**next)};
      if (auto* p = std::get_if<SensorPoint>(&row.row); p && p->extras_json) {
        auto frame = compressor.compress(*p->extras_json);
        if (!frame) {
          // Where the writer would have failed to push this row.
          batch.error = formats::FormatError::core(std::move(frame).error());
          batch.last = true;
          break;
        }
        row.has_frame = true;
        // An offset, not a pointer, because frames may reallocate as it grows: frames of 40 and 55
        // bytes get offsets 0 and 40.
        row.frame_offset = static_cast<uint32_t>(batch.frames.size());
        row.frame_size = static_cast<uint32_t>(frame->size());
        batch.frames.insert(batch.frames.end(), frame->begin(), frame->end());
        p->extras_json.reset();
      }
      batch.rows.push_back(std::move(row));
    }
    // A file of 2500 rows gives batches ending at 1024, 2048 and 2500; one of exactly 2048 rows
    // ends with an empty batch that carries only the end.
    rows_read += batch.rows.size();
    batch.rows_through = rows_read;
    batch.bytes_through = reader_.offset();
    // Copied now because the batch is moved away before the flag is tested.
    const bool last = batch.last;
    if (last) batch.skipped = reader_.skipped();
    if (!push_batch(std::move(batch)) || last) return;
  }
}

Result<PrefetchedRow*, formats::FormatError> RowPrefetcher::next() {
  for (;;) {
    if (pos_ < current_.rows.size()) return &current_.rows[pos_++];
    if (done_) return nullptr;
    // Reached only once the batch's rows are used up, so rows read before an error still reach the
    // writer.
    if (current_.last) {
      done_ = true;
      if (current_.error) {
        formats::FormatError error = std::move(*current_.error);
        current_.error.reset();
        return Err(std::move(error));
      }
      return nullptr;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty(); });
    // Frees the previous batch, and with it the row and frame handed out last.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    pos_ = 0;
    lock.unlock();
    cv_.notify_all();
  }
}

std::optional<uint64_t> RowPrefetcher::estimated_rows() const {
  if (current_.last && !current_.error) return current_.rows_through;
  if (file_bytes_ == 0 || current_.bytes_through == 0) return std::nullopt;
  // With 1024 rows from 100,000 of 1,000,000 bytes, share is 10 and the estimate 10,240.
  const double share =
      static_cast<double>(file_bytes_) / static_cast<double>(current_.bytes_through);
  const auto estimate = static_cast<uint64_t>(static_cast<double>(current_.rows_through) * share);
  return std::max(estimate, current_.rows_through);
}

std::optional<std::span<const uint8_t>> RowPrefetcher::frame(const PrefetchedRow& row) const {
  if (!row.has_frame) return std::nullopt;
  return std::span<const uint8_t>(current_.frames.data() + row.frame_offset, row.frame_size);
}

}  // namespace qv::app::commands
