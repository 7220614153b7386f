// The snapshot connection: opened read-only beside the store's own one.
#include "storage/snapshot.h"

#include "storage/store.h"

namespace qv::storage {

CoreResult<Snapshot> Snapshot::take(SqliteStore& store) {
  Connection conn;
  {
    // Opened beside the store's connection on its very file: a name that
    // now leads to another project's file (or to none) is refused.
    QV_ASSIGN_OR_RETURN(ConnectionGuard g, store.lock());
    QV_ASSIGN_OR_RETURN(conn, g.conn().open_same_file(OpenMode::ReadOnly));
  }
  // Its reads are whole layers: mapped, the pages are read in place instead
  // of being copied out of the file one by one, as the store's connection
  // reads them.
  QV_TRY(conn.exec("PRAGMA mmap_size = 268435456"));
  // A deferred transaction takes its snapshot at its first read: read now,
  // while the caller still keeps the project from changing.
  QV_TRY(conn.exec("BEGIN DEFERRED"));
  QV_TRY(conn.exec("SELECT COUNT(*) FROM sqlite_master"));
  return Snapshot(std::move(conn));
}

}  // namespace qv::storage
