// The snapshot connection: opened read-only beside the store's own one.
#include "storage/snapshot.h"

#include <sqlite3.h>

#include <string>

#include "storage/store.h"

namespace qv::storage {

CoreResult<Snapshot> Snapshot::take(SqliteStore& store) {
  std::string path;
  {
    QV_ASSIGN_OR_RETURN(ConnectionGuard g, store.lock());
    const char* name = sqlite3_db_filename(g.conn().raw(), "main");
    if (!name || !*name) return Err(CoreError::storage("snapshot: the database has no file"));
    path = name;
  }
  // The name SQLite reports is the absolute one the store opened; never a
  // URI, as no connection here enables URI names.
  QV_ASSIGN_OR_RETURN(Connection conn, Connection::open_file_read_only(path));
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
