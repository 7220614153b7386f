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
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(db);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    return Err(CoreError::storage(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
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
