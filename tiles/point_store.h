// The point store: the rows of each loaded point layer of the open project
// as one shared, read-only SensorColumns with its spatial index, so tile
// building and the layer queries scan a layer in memory instead of
// querying the database. Bounded only by the number of point layers; an
// entry stays until its layer's rows change or the project does.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/model.h"
#include "tiles/generations.h"
#include "tiles/point_index.h"
#include "tiles/ranked_mutex.h"

namespace qv::tiles {

// A loaded layer: its columns and the index built over them. The index is
// null, or covers fewer points than the columns hold, only for a moment
// after an append; readers then scan the columns.
struct IndexedColumns {
  std::shared_ptr<const SensorColumns> columns;
  std::shared_ptr<const PointIndex> index;
};

// The loaded layers behind their own lock, with their generations;
// callable from any thread. Readers hold an entry outside the lock for as
// long as they need it and never see it change: a shared entry is copied
// before it grows. A poisoned lock makes the store behave as empty without
// an error: readers then fall back to the database.
class PointStore {
 public:
  // rank: the lock's place in the owner's lock order.
  explicit PointStore(LockRank rank) : mu_(rank) {}

  // A new reference to the layer's entry, or null when it is not loaded.
  std::shared_ptr<const SensorColumns> get(LayerId layer);
  // The same with the entry's index (both null when it is not loaded).
  IndexedColumns get_indexed(LayerId layer);
  // Take before reading what the layer's entry is built from.
  CacheTicket ticket(LayerId layer);
  // Installs the entry unless the ticket is stale; true when installed.
  // Builds the entry's index first, outside the lock (a pass over the
  // columns).
  bool set(LayerId layer, std::shared_ptr<const SensorColumns> columns, CacheTicket ticket);
  // Appends to the loaded entry (copying it first when a reader holds it),
  // then indexes it again outside the lock; false and nothing changed when
  // the layer is not loaded.
  bool append(LayerId layer, const SensorColumns& rows);
  // Drops the entry and advances the layer's generation.
  void remove(LayerId layer);

  // A layer whose rows are changing: its entry as it was (null when it was
  // not loaded), and the ticket after the change, with which the changed
  // rows may be installed.
  struct Marked {
    CacheTicket ticket;
    std::shared_ptr<const SensorColumns> before;
  };
  // Takes the entry out and advances the layer's generation, so nothing
  // built from the old rows is installed afterwards.
  Marked mark_changed(LayerId layer);
  // Drops every entry for another project: every ticket goes stale.
  void clear();

  // entry's rows followed by rows: entry itself grown in place when the
  // caller's reference is its only one, otherwise a private copy, so the
  // other holders keep seeing what they fetched. entry is not null.
  static std::shared_ptr<const SensorColumns> extended(
      const std::shared_ptr<const SensorColumns>& entry, const SensorColumns& rows);

 private:
  using Entries = std::unordered_map<int64_t, IndexedColumns>;

  RankedMutex mu_;
  Entries entries_;   // by layer id; guarded by mu_
  Generations gens_;  // guarded by mu_
};

}  // namespace qv::tiles
