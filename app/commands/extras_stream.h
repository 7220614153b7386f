// The stored extras of a layer's rows, in row order, read ahead of the
// writer of an analysis's output layer. A thread of its own steps through
// the rows on a snapshot of the project; when a transform is given, worker
// threads turn each row's stored extras into the output row's (decoding,
// merging and compressing side by side), so that the writer thread only
// inserts. Without a transform the stored bytes come through as they are:
// extras that do not change are copied, never decoded and compressed again.
//
// Rows come out in order and an error comes out in the place of the row
// it belongs to, so the writer meets it where it would have met it reading
// the rows itself.
//
// Memory: at most kSlots batches of kBatchRows rows with their stored and
// their new extras (some tens of MB), whatever the layer's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "core/result.h"
#include "storage/extras_codec.h"
#include "storage/snapshot.h"

namespace qv::app::commands {

class ExtrasStream {
 public:
  static constexpr size_t kBatchRows = 1024;

  enum class Order : uint8_t {
    Idx,          // ascending idx
    FileThenIdx,  // ascending file_idx, then idx
  };

  // A worker's codec and scratch text, reused for every row it turns.
  struct Codec {
    storage::ExtrasCompressor compressor;
    storage::ExtrasDecompressor decompressor;
    std::string text;
  };
  // The output row's stored extras for the row at `position` (from 0, in
  // the order) whose stored value is `stored` (none for NULL): none, or
  // bytes valid until the codec's next use. Runs on the worker threads,
  // several rows at a time.
  using Transform = std::function<CoreResult<std::optional<std::span<const uint8_t>>>(
      size_t position, std::optional<std::span<const uint8_t>> stored, Codec& codec)>;

  // Starts reading at once. workers is the number of worker threads for
  // the transform (at least one when a transform is given).
  ExtrasStream(storage::Snapshot snapshot, LayerId layer, Order order, Transform transform = {},
               size_t workers = 0);
  ExtrasStream(const ExtrasStream&) = delete;
  ExtrasStream& operator=(const ExtrasStream&) = delete;
  // Stops the threads (they may be waiting for room) and joins them.
  ~ExtrasStream();

  // The next row's extras as the output row stores them, none for NULL;
  // the bytes stay valid until the next call. Storage when the layer has
  // no row left, the error of reading or turning the row in its place.
  CoreResult<std::optional<std::span<const uint8_t>>> next();

 private:
  struct Extent {
    bool present = false;
    size_t begin = 0;
    size_t size = 0;
  };
  enum class Slot : uint8_t { Free, Read, Turning, Ready };
  struct Batch {
    Slot slot = Slot::Free;
    size_t first = 0;  // position of its first row
    std::vector<uint8_t> stored;
    std::vector<Extent> stored_at;
    std::vector<uint8_t> made;
    std::vector<Extent> made_at;
    std::optional<CoreError> error;  // after the rows
    bool last = false;               // nothing follows
  };
  static constexpr size_t kSlots = 12;

  void read_all();
  void turn_batches();
  void turn(Batch& b, Codec& codec);

  storage::Snapshot snapshot_;  // used by the reading thread only
  const LayerId layer_;
  const Order order_;
  const Transform transform_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;  // kSlots, a ring in reading order; slots guarded by mu_
  bool stop_ = false;           // guarded by mu_

  // The writer's side.
  size_t current_ = 0;  // batch of the writer's next row, in reading order
  size_t pos_ = 0;      // within it
  bool held_ = false;   // the writer holds batch current_
  bool done_ = false;

  std::vector<std::thread> threads_;  // last: started after everything they use exists
};

}  // namespace qv::app::commands
