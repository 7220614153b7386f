// The SQLite handles of the project store, each the one RAII owner of its C
// handle: Statement (sqlite3_stmt), Connection (sqlite3) and Transaction
// (rolls back unless committed). Every failure becomes CoreError::Storage
// carrying SQLite's own message for the failed call, but for a full disk
// and a moved file, which say so in words of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/model.h"
#include "core/repo.h"
#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::storage {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Integers (any width, bool, LayerId) bind
  // as INTEGER, double as REAL (SQLite stores NaN as NULL), text as TEXT,
  // byte spans as BLOB, std::nullopt and absent optionals as NULL.
  CoreStatus bind_null(int i);
  CoreStatus bind_i64(int i, int64_t v);
  CoreStatus bind_f64(int i, double v);
  CoreStatus bind_text(int i, std::string_view v);
  CoreStatus bind_blob(int i, std::span<const uint8_t> v);
  // The value of column col of from's current row, as stored: the same
  // storage class and bytes, nothing decoded or checked.
  CoreStatus bind_column(int i, const Statement& from, int col);
  template <class T>
  CoreStatus bind(int i, const T& v);
  // Binds the values to parameters 1..n in order.
  template <class... Ts>
  CoreStatus bind_all(const Ts&... vs) {
    int i = 0;
    CoreStatus st;
    ((st = st ? bind(++i, vs) : st), ...);
    return st;
  }

  // One step: true when a result row is ready, false when done. After a
  // failure the statement is reset, so it can be bound and run again.
  CoreResult<bool> step();
  // Steps until done, discarding rows, then resets (bindings stay).
  CoreStatus run();
  void reset();
  // The result code of the last step (extended code).
  int last_rc() const { return last_rc_; }

  // Typed column reads of the current row (columns from 0). Each refuses a
  // storage class that does not convert with Storage naming the column:
  // integers only from INTEGER, floats from INTEGER or REAL, text only from
  // TEXT holding valid UTF-8, blobs only from BLOB.
  int column_count() const;
  int column_type(int i) const;  // SQLITE_INTEGER ... SQLITE_NULL
  std::string column_name(int i) const;
  CoreResult<int64_t> col_i64(int i) const;
  CoreResult<std::optional<int64_t>> col_opt_i64(int i) const;
  CoreResult<double> col_f64(int i) const;
  CoreResult<std::optional<double>> col_opt_f64(int i) const;
  CoreResult<std::string> col_text(int i) const;
  CoreResult<std::optional<std::string>> col_opt_text(int i) const;
  // The bytes stay valid until the next step, reset or read of the column.
  CoreResult<std::span<const uint8_t>> col_blob(int i) const;

  // Storage errors of the column readers, shared with the extras reader.
  CoreError invalid_column_index(int i) const;
  CoreError invalid_column_type(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  CoreStatus check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int last_rc_ = 0;
};

// How a second connection on an open database file is opened.
enum class OpenMode { ReadOnly, ReadWrite };

// The identity of a file: what tells two names apart even when one of them
// was renamed or replaced meanwhile.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The one connection of an open project; closed by its destructor.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating when missing) the database file at an absolute path,
  // read-write, without URI file names and without SQLite's own mutex. A
  // relative path is refused: made absolute, a name such as "file:x?mode=ro"
  // can never be read as a URI.
  static CoreResult<Connection> open_file(const std::filesystem::path& absolute_path);
  // The same file opened read-only, for a second reader beside the store's
  // connection: it never creates the file and keeps every function the
  // store's reads rely on.
  static CoreResult<Connection> open_file_read_only(const std::filesystem::path& absolute_path);
  // A second connection on the very file this one has open, never another:
  // the file's name is taken from this connection, and the file found under
  // it must have this connection's file's identity (device and inode) before
  // the open, for the new connection once its log is open, and after. A
  // name that was renamed away, replaced (another project put in its place)
  // or deleted gives Storage file_gone_text(); a failed open gives SQLite's
  // error. Never creates a file. Call it with this connection in exclusive
  // use (under the store's lock), as it asks this connection's file. The new
  // connection has none of the store's per-connection settings
  // (apply_pragmas); a read-write one refuses writes as every connection
  // does once its file was moved (see Transaction).
  CoreResult<Connection> open_same_file(OpenMode mode) const;

  // The identity of the file this connection has open, read under its name;
  // Storage file_gone_text() when the name no longer leads to that file.
  CoreResult<FileId> file_id() const;
  // True when the file this connection has open was deleted, or renamed or
  // replaced under its name, since it was opened (SQLite's own check).
  bool file_moved() const;

  CoreResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements of fixed SQL text, discarding any rows.
  CoreStatus exec(std::string_view sql);
  // True while a transaction is open (SQLite's autocommit mode off).
  bool in_transaction() const;
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // A Storage error from SQLite's message for the last failed call.
  CoreError last_error() const;

  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The text of the error a connection gives once its file was moved or
// deleted while it was open.
std::string_view file_gone_text();
// The error of a write refused for that reason: that text and "; nothing
// was written".
CoreError write_refused_error();

// A write transaction that rolls back unless committed. begin runs the
// given statement ("BEGIN DEFERRED" for every write of the store).
//
// Every write (also one outside a Transaction) is refused once the file was
// moved or deleted: the write-ahead log of a deleted file goes nowhere. A
// failed transaction's frames are truncated away from the log when it ends,
// whether SQLite rolled it back itself (as it does for a full disk) or not.
class Transaction {
 public:
  // Storage file_gone_text() (nothing begun) when the file was moved or
  // deleted; SQLite's error when the statement fails.
  static CoreResult<Transaction> begin(Connection& conn, std::string_view sql = "BEGIN DEFERRED");
  // begin for a write that may be large (a whole file's rows, an output
  // layer, whole files moved or deleted): what the log holds committed is
  // first copied into the database and the log emptied, while there is
  // room for that copy. Should the write then fail for a full disk, the
  // log holds its frames only, and they can always be truncated away;
  // after other commits it could only be truncated once those were copied,
  // for which a full disk has no room. Costs a checkpoint (two file syncs)
  // when the log is in use, nothing when it is empty.
  static CoreResult<Transaction> begin_large(Connection& conn,
                                             std::string_view sql = "BEGIN DEFERRED");
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back (ignoring the rollback's own failure) when still open, and
  // truncates the log whether or not SQLite had rolled back already.
  ~Transaction();

  // COMMIT; when it fails, ROLLBACK if the transaction is still open (its
  // failure ignored), the log truncated, and the commit's error returned.
  CoreStatus commit();
  Connection& conn() const { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// ---------------------------------------------------------------------------

template <class T>
CoreStatus Statement::bind(int i, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
    return bind_null(i);
  } else if constexpr (std::is_same_v<U, LayerId>) {
    return bind_i64(i, v.value);
  } else if constexpr (std::is_same_v<U, bool>) {
    return bind_i64(i, v ? 1 : 0);
  } else if constexpr (std::is_integral_v<U>) {
    static_assert(sizeof(U) < 8 || std::is_signed_v<U>, "bind 64-bit unsigned values explicitly");
    return bind_i64(i, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return bind_f64(i, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return bind_text(i, std::string_view(v));
  } else if constexpr (std::is_convertible_v<const U&, std::span<const uint8_t>>) {
    return bind_blob(i, std::span<const uint8_t>(v));
  } else {
    // std::optional of any of the above.
    if (!v) return bind_null(i);
    return bind(i, *v);
  }
}

}  // namespace qv::storage
