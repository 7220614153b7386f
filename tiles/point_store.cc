// The point store: shared entries, copy before growing a shared one, and
// the generations. Columns are released after the lock wherever that may
// free a whole layer.
#include "tiles/point_store.h"

#include <atomic>
#include <utility>

namespace qv::tiles {

namespace {

// True when columns has no other owner, so it may be changed in place. The
// fence pairs with the release in the other owners' reference drops, so
// their last reads happen before our writes.
bool sole_owner(const std::shared_ptr<const SensorColumns>& columns) {
  if (columns.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

std::shared_ptr<const SensorColumns> PointStore::extended(
    const std::shared_ptr<const SensorColumns>& entry, const SensorColumns& rows) {
  std::shared_ptr<SensorColumns> grown = sole_owner(entry)
                                             ? std::const_pointer_cast<SensorColumns>(entry)
                                             : std::make_shared<SensorColumns>(*entry);
  grown->append(rows);
  return grown;
}

std::shared_ptr<const SensorColumns> PointStore::get(LayerId layer) {
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return nullptr;
  auto it = entries_.find(layer.value);
  return it == entries_.end() ? nullptr : it->second.columns;
}

IndexedColumns PointStore::get_indexed(LayerId layer) {
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return {};
  auto it = entries_.find(layer.value);
  return it == entries_.end() ? IndexedColumns{} : it->second;
}

CacheTicket PointStore::ticket(LayerId layer) {
  PoisonGuard lock(mu_);
  return gens_.ticket(layer);
}

bool PointStore::set(LayerId layer, std::shared_ptr<const SensorColumns> columns,
                     CacheTicket ticket) {
  std::shared_ptr<const PointIndex> index = columns ? PointIndex::build(*columns) : nullptr;
  IndexedColumns replaced;  // released after the lock
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return false;
  if (gens_.ticket(layer) != ticket) return false;
  auto& slot = entries_[layer.value];
  replaced = std::exchange(slot, IndexedColumns{std::move(columns), std::move(index)});
  return true;
}

bool PointStore::append(LayerId layer, const SensorColumns& rows) {
  std::shared_ptr<const SensorColumns> grown;
  {
    IndexedColumns replaced;  // released after the lock
    PoisonGuard lock(mu_);
    if (mu_.poisoned()) return false;
    auto it = entries_.find(layer.value);
    if (it == entries_.end()) return false;
    // No new reference can be taken meanwhile, as that needs this lock.
    grown = extended(it->second.columns, rows);
    replaced.index = std::move(it->second.index);
    if (grown != it->second.columns) replaced.columns = std::exchange(it->second.columns, grown);
  }
  // Holding `grown`, nobody grows it in place while it is indexed; the
  // index is attached only while the entry still is these columns.
  std::shared_ptr<const PointIndex> index = PointIndex::build(*grown);
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return true;
  auto it = entries_.find(layer.value);
  if (it != entries_.end() && it->second.columns == grown && !it->second.index) {
    it->second.index = std::move(index);
  }
  return true;
}

void PointStore::remove(LayerId layer) {
  IndexedColumns removed;  // released after the lock
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return;
  if (auto it = entries_.find(layer.value); it != entries_.end()) {
    removed = std::move(it->second);
    entries_.erase(it);
  }
  gens_.advance(layer);
}

PointStore::Marked PointStore::mark_changed(LayerId layer) {
  Marked marked;
  std::shared_ptr<const PointIndex> index;  // released after the lock
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return marked;
  if (auto it = entries_.find(layer.value); it != entries_.end()) {
    marked.before = std::move(it->second.columns);
    index = std::move(it->second.index);
    entries_.erase(it);
  }
  marked.ticket = gens_.advance(layer);
  return marked;
}

void PointStore::clear() {
  Entries released;  // released after the lock
  PoisonGuard lock(mu_);
  if (mu_.poisoned()) return;
  released.swap(entries_);
  gens_.new_epoch();
}

}  // namespace qv::tiles
