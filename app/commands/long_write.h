// A long write into the open project (an ingested file, an analysis's
// output layer): one transaction on a writer connection of its own
// (storage::Writer), made in the long-write turn (AppState::
// long_write_turn), with the project guard held only while it begins, for
// the checks before its commit and for the marks after it. Meanwhile the
// window's commands read the last committed state and answer at once; what
// the write changes appears with its commit.
//
// Order of use, on a thread of the blocking pool:
//   1. state.long_write_turn(cancel) — waits for another long write;
//   2. under the guard: the checks of the operation, then LongWrite::begin;
//   3. release the guard; write through tx() (IngestSink);
//   4. commit(state, changed layers) — returns the guard, still held, with
//      the layers' marks (rows_changed); release it;
//   5. publish to the caches, then drop the LongWrite (its connection gives
//      the log's space back), then the turn: several writes may follow
//      each other in one turn.
// Dropped before its commit, it rolls everything back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/spine/error.h"
#include "app/spine/state.h"
#include "storage/writer.h"

namespace qv::app::commands {

class LongWrite {
 public:
  // Begins the write on the guarded open project's store (NoActiveProject
  // when none is open). The caller holds the turn until the write is
  // dropped.
  static AppResult<LongWrite> begin(const LongWriteTurn& turn, const ProjectGuard& guard);
  // The same under a guard of its own, into the project read earlier
  // (serial): NoActiveProject when none is open, Internal "the open project
  // changed while the operation ran; nothing was written" when another is.
  static AppResult<LongWrite> begin_in(AppState& state, const LongWriteTurn& turn, uint64_t serial);

  LongWrite(LongWrite&&) noexcept = default;
  LongWrite& operator=(LongWrite&&) = delete;

  storage::Transaction& tx() { return writer_->tx(); }
  storage::Connection& conn() { return writer_->conn(); }
  uint64_t serial() const { return serial_; }

  // The guard, held again after the commit, and the marks of the layers
  // whose rows the write changed, in the order given.
  struct Committed {
    ProjectGuard guard;
    std::vector<RowsChange> changes;
  };
  // Writes the transaction's pages out and commits, with the guard held
  // only for the checks before and for the marks after: the commit itself
  // takes a second at a million rows. Holds the commit lock (AppState::
  // committing) throughout, so the project is not switched under it. When
  // another project is open by the check (NoActiveProject when none is,
  // Internal "the open project changed while the operation ran; nothing
  // was written"), nothing is written. Each changed layer is marked after
  // the commit (ProjectGuard::rows_changed); its columns as they were
  // before are those the point store held at the check, unless the layer
  // was marked meanwhile (then none, and the layer is read again).
  AppResult<Committed> commit(AppState& state, std::span<const LayerId> changed = {});

 private:
  LongWrite(storage::Writer writer, uint64_t serial)
      : writer_(std::move(writer)), serial_(serial) {}

  std::optional<storage::Writer> writer_;
  uint64_t serial_;
};

}  // namespace qv::app::commands
