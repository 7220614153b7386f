// The reading thread and the workers of an extras stream, around a ring of
// batches.
//
// The threads are plain std::threads owned by the stream rather than tasks
// of the shell's blocking pool: the writer waits for them, and a pool whose
// threads are all taken by writers would never run them.
#include "app/commands/extras_stream.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace qv::app::commands {

namespace {
CoreError no_row_left() {
  return CoreError::storage("extras: the layer has fewer rows than when it was read");
}

// A thread of the stream hands what it throws (memory running out) to the
// writer as the error of the row it was at, never past the join.
template <class F>
CoreStatus catching(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Err(CoreError::storage(fmt::format("extras: {}", e.what())));
  }
}
}  // namespace

ExtrasStream::ExtrasStream(storage::Snapshot snapshot, LayerId layer, Order order,
                           Transform transform, size_t workers)
    : snapshot_(std::move(snapshot)),
      layer_(layer),
      order_(order),
      transform_(std::move(transform)),
      batches_(kSlots) {
  threads_.emplace_back([this] { read_all(); });
  if (transform_) {
    for (size_t k = 0; k < std::max<size_t>(workers, 1); ++k) {
      threads_.emplace_back([this] { turn_batches(); });
    }
  }
}

ExtrasStream::~ExtrasStream() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ExtrasStream::read_all() {
  auto st = snapshot_.conn().prepare(
      order_ == Order::Idx
          ? "SELECT extras_json FROM sensor_point WHERE layer_id = ? ORDER BY idx"
          : "SELECT extras_json FROM sensor_point WHERE layer_id = ? ORDER BY file_idx, idx");
  if (st) {
    if (auto bound = st->bind_all(layer_); !bound) st = Err(std::move(bound).error());
  }
  size_t position = 0;
  for (size_t seq = 0;; ++seq) {
    Batch* b = nullptr;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || batches_[seq % kSlots].slot == Slot::Free; });
      if (stop_) return;
      b = &batches_[seq % kSlots];
    }
    // A free slot is this thread's alone until it is handed on.
    b->first = position;
    b->stored.clear();
    b->stored_at.clear();
    b->error.reset();
    b->last = false;
    if (!st) {
      b->error = st.error();
      b->last = true;
    }
    while (!b->last && b->stored_at.size() < kBatchRows) {
      const CoreStatus read = catching([&]() -> CoreStatus {
        QV_ASSIGN_OR_RETURN(const bool row, st->step());
        if (!row) {
          b->last = true;
          return {};
        }
        QV_ASSIGN_OR_RETURN(const auto stored, storage::stored_extras(*st, 0));
        Extent e;
        if (stored) {
          e = {true, b->stored.size(), stored->size()};
          b->stored.insert(b->stored.end(), stored->begin(), stored->end());
        }
        b->stored_at.push_back(e);
        return {};
      });
      if (!read) {
        b->error = read.error();
        b->last = true;
      }
    }
    position += b->stored_at.size();
    const bool last = b->last;
    {
      std::lock_guard lock(mu_);
      b->slot = transform_ ? Slot::Read : Slot::Ready;
    }
    cv_.notify_all();
    if (last) return;
  }
}

void ExtrasStream::turn_batches() {
  Codec codec;
  for (;;) {
    Batch* b = nullptr;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return stop_ || std::any_of(batches_.begin(), batches_.end(),
                                    [](const Batch& x) { return x.slot == Slot::Read; });
      });
      if (stop_) return;
      // The earliest read batch: the writer waits for it first.
      for (Batch& x : batches_) {
        if (x.slot == Slot::Read && (!b || x.first < b->first)) b = &x;
      }
      b->slot = Slot::Turning;
    }
    turn(*b, codec);
    {
      std::lock_guard lock(mu_);
      b->slot = Slot::Ready;
    }
    cv_.notify_all();
  }
}

void ExtrasStream::turn(Batch& b, Codec& codec) {
  b.made.clear();
  b.made_at.clear();
  for (size_t i = 0; i < b.stored_at.size(); ++i) {
    const Extent& in = b.stored_at[i];
    std::optional<std::span<const uint8_t>> stored;
    if (in.present) stored = std::span<const uint8_t>(b.stored.data() + in.begin, in.size);
    const CoreStatus made = catching([&]() -> CoreStatus {
      QV_ASSIGN_OR_RETURN(const auto bytes, transform_(b.first + i, stored, codec));
      Extent out;
      if (bytes) {
        out = {true, b.made.size(), bytes->size()};
        b.made.insert(b.made.end(), bytes->begin(), bytes->end());
      }
      b.made_at.push_back(out);
      return {};
    });
    if (!made) {
      // Rows after a failing one are never written; its error comes first.
      b.stored_at.resize(i);
      b.made_at.resize(i);
      b.error = made.error();
      b.last = true;
      return;
    }
  }
}

CoreResult<std::optional<std::span<const uint8_t>>> ExtrasStream::next() {
  for (;;) {
    if (done_) return Err(no_row_left());
    if (!held_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return batches_[current_ % kSlots].slot == Slot::Ready; });
      held_ = true;
      pos_ = 0;
    }
    Batch& b = batches_[current_ % kSlots];
    const std::vector<uint8_t>& bytes = transform_ ? b.made : b.stored;
    const std::vector<Extent>& at = transform_ ? b.made_at : b.stored_at;
    if (pos_ < at.size()) {
      const Extent& e = at[pos_++];
      if (!e.present) return std::optional<std::span<const uint8_t>>();
      return std::optional<std::span<const uint8_t>>(
          std::span<const uint8_t>(bytes.data() + e.begin, e.size));
    }
    if (b.error || b.last) {
      done_ = true;
      if (b.error) return Err(std::move(*b.error));
      return Err(no_row_left());
    }
    {
      std::lock_guard lock(mu_);
      b.slot = Slot::Free;
      held_ = false;
      ++current_;
    }
    cv_.notify_all();
  }
}

}  // namespace qv::app::commands
