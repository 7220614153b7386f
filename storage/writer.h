// A long write (an ingested file, an analysis's output layer) on a
// read-write connection of its own beside the store's, inside one
// transaction that holds the database's write lock from its first
// statement. Readers of the store's connection and of snapshots go on
// meanwhile and see the last committed state (write-ahead log), so the
// caller needs to keep the project from changing only while it begins and
// while it commits. Another connection's write meanwhile fails
// at once as "database is locked" instead of waiting: the window's short
// writes are refused, never frozen, while a long write runs.
//
// Workload: millions of rows in one transaction. The commit is made short
// by writing the transaction's pages to the log beforehand (flush), and the
// log the transaction grew is copied back and truncated when the writer is
// closed, without waiting for any reader (so a large write does not leave
// gigabytes of log beside the project until it is closed).
#pragma once

#include <memory>

#include "core/error.h"
#include "core/result.h"
#include "storage/sqlite.h"

namespace qv::storage {

class SqliteStore;

// A read-write connection on the store's very file, opened as Writer::
// begin opens its own, that does nothing but give the log's space back
// when it is closed: what is committed is copied into the database and the
// log truncated, as far as no reader still needs it, never waiting. Open it
// while the store is kept open, drop it after letting go of the project,
// so that the copy (seconds after a large write) runs off the guard.
CoreResult<Connection> open_log_return(SqliteStore& store);

class Writer {
 public:
  // Opens the store's very database file read-write (Connection::
  // open_same_file) and begins an immediate transaction on it as a large
  // one (Transaction::begin_large); takes the store's connection lock only
  // to open. Storage on any SQLite failure, "database is locked" when
  // another connection is writing.
  static CoreResult<Writer> begin(SqliteStore& store);

  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) = delete;
  // Rolls back when not committed, then closes the connection, which gives
  // the log's space back as far as no reader needs it.
  ~Writer() = default;

  Connection& conn() { return *conn_; }
  Transaction& tx() { return *tx_; }

  // Writes the transaction's pages held in memory to the log without
  // committing, so that the commit that follows writes only what changes
  // after it.
  CoreStatus flush();
  // Commits; on failure the transaction is rolled back.
  CoreStatus commit();

 private:
  Writer(std::unique_ptr<Connection> conn, std::unique_ptr<Transaction> tx)
      : conn_(std::move(conn)), tx_(std::move(tx)) {}

  // Owned apart so that a moved Writer keeps the transaction's connection
  // where it was; the transaction goes before the connection.
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Transaction> tx_;
};

}  // namespace qv::storage
