// The online backup of SQLite, page by page, under the connection lock.
#include "storage/backup.h"

#include <sqlite3.h>

#include <system_error>

#include "storage/snapshot.h"
#include "storage/store.h"

namespace qv::storage {

namespace {
// Takes the message from the connection's latest error, so call it before that handle is closed or
// used again.
CoreError storage_error(sqlite3* db, std::string_view what) {
  return CoreError::storage(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}
}  // namespace

// The guard outlives the copy, because the return expression is evaluated before the lock is
// released.
CoreStatus backup_database_locked(SqliteStore& store, const std::filesystem::path& dest) {
  QV_ASSIGN_OR_RETURN(auto guard, store.lock());
  return backup_database(guard.conn(), dest);
}

// Takes no lock itself; a caller sharing the source connection must already hold it.
CoreStatus backup_database(Connection& source, const std::filesystem::path& dest) {
  if (!dest.is_absolute()) return Err(CoreError::storage("backup target must be an absolute path"));
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(dest, ec))) {
    return Err(CoreError::storage("backup target exists already: " + dest.string()));
  }
  QV_ASSIGN_OR_RETURN(Connection target, Connection::open_file(dest));
  // SQLite records a failed init on the destination connection, hence target's message below.
  sqlite3_backup* backup = sqlite3_backup_init(target.raw(), "main", source.raw(), "main");
  if (!backup) {
    CoreError e = storage_error(target.raw(), "backup");
    // Closes the file before removal, since Windows refuses to delete an open database.
    target = Connection();
    std::filesystem::remove(dest, ec);
    return Err(std::move(e));
  }
  // -1 copies all remaining pages in one call; success is SQLITE_DONE, not SQLITE_OK.
  const int step = sqlite3_backup_step(backup, -1);
  // Runs even after a failed step, to free the handle before target closes.
  const int finish = sqlite3_backup_finish(backup);
  // Both codes count: a busy or locked step can still finish with SQLITE_OK.
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    CoreError e = storage_error(target.raw(), "backup");
    target = Connection();
    std::filesystem::remove(dest, ec);
    return Err(std::move(e));
  }
  return {};
}

}  // namespace qv::storage
