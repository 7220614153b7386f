// The writer connection of a long write.
#include "storage/writer.h"

#include <sqlite3.h>

#include "storage/schema.h"
#include "storage/store.h"

namespace qv::storage {

CoreResult<Connection> open_log_return(SqliteStore& store) {
  // Beside the store's connection on its very file: a name that now leads
  // to another project's file (or to none) is refused.
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store.lock());
  // Refused as any write of the store is once its file is gone.
  if (g.conn().file_moved()) return Err(write_refused_error());
  return g.conn().open_same_file(OpenMode::ReadWrite);
}

CoreResult<Writer> Writer::begin(SqliteStore& store) {
  QV_ASSIGN_OR_RETURN(Connection opened, open_log_return(store));
  auto conn = std::make_unique<Connection>(std::move(opened));
  QV_TRY(apply_pragmas(*conn));
  // The log is copied back when the writer closes, after the caller let go
  // of the project: never inside the commit, which the caller makes while
  // it holds the project.
  sqlite3_wal_autocheckpoint(conn->raw(), 0);
  // Immediate: the write lock is taken now, while the caller still holds
  // the project, so the checks it made stay true for the whole write.
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin_large(*conn, "BEGIN IMMEDIATE"));
  auto owned_tx = std::make_unique<Transaction>(std::move(tx));
  return Writer(std::move(conn), std::move(owned_tx));
}

CoreStatus Writer::flush() {
  if (sqlite3_db_cacheflush(conn_->raw()) != SQLITE_OK) return Err(conn_->last_error());
  return {};
}

CoreStatus Writer::commit() {
  return tx_->commit();
}

}  // namespace qv::storage
