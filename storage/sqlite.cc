// The SQLite handles of the project store: prepared statements with typed
// binds and column reads, the one connection (opened by absolute path, with
// the layer-extent R*Tree query registered), and transactions that roll back
// unless committed.
#include "storage/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "formats/utf8.h"

namespace qv::storage {

namespace {

// Rust-style names of SQLite's storage classes, for column errors.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

CoreError storage_text(std::string text) {
  return CoreError::storage(std::move(text));
}

constexpr std::string_view kFileGone =
    "the project's database file was moved or deleted while the project was open";

CoreError write_refused() {
  return storage_text(fmt::format("{}; nothing was written", kFileGone));
}

// The connection's last failure in the words its user needs. A write that
// the commit hook turned back was refused for a moved file (the hook is
// set for nothing else). A full disk met while SQLite grows its shared
// index or sizes a file comes back as an I/O error: it says the disk is
// full, as the same disk met by a write does.
CoreError error_of(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  if (code == SQLITE_CONSTRAINT_COMMITHOOK) return write_refused();
  // Another connection holds the write lock: a long write runs beside this
  // one, which never waits for it (see storage/writer.h).
  if ((code & 0xff) == SQLITE_BUSY) {
    return storage_text(
        fmt::format("{}: another task is writing to the project; try again when it has finished",
                    sqlite3_errmsg(db)));
  }
  const int os = sqlite3_system_errno(db);
  if ((code & 0xff) == SQLITE_IOERR && (os == ENOSPC || os == EDQUOT)) {
    return storage_text(sqlite3_errstr(SQLITE_FULL));
  }
  return storage_text(sqlite3_errmsg(db));
}

// One side of a layer's extent, searched best first in a spatial index
// (SQLite's R*Tree custom query): every cell is scored by its coordinate
// on that side (negated for the maxima), so the queue reaches the layer's
// extreme entries first, and a node whose box cannot hold anything better
// than an entry of the layer already seen is not opened. Entries of other
// layers are passed over. Every entry of the layer that could be the
// extreme is returned, so MIN or MAX over the result is exactly that of
// the full scan over the layer's id range, read from the same stored
// values. Parameters: the layer id, the side (0 min_lat, 1 max_lat,
// 2 min_lon, 3 max_lon).
struct ExtentSearch {
  int64_t layer;
  int side;
  bool found;
  double best;  // the best key among the layer's entries scored so far
};

int layer_extent_query(sqlite3_rtree_query_info* q) {
  auto* s = static_cast<ExtentSearch*>(q->pUser);
  if (!s) {
    if (q->nParam != 2 || q->nCoord != 4) return SQLITE_ERROR;
    const int side = static_cast<int>(q->aParam[1]);
    if (side < 0 || side > 3) return SQLITE_ERROR;
    s = static_cast<ExtentSearch*>(sqlite3_malloc(sizeof(ExtentSearch)));
    if (!s) return SQLITE_NOMEM;
    // The SQL value keeps the integer exact.
    s->layer =
        q->apSqlParam ? sqlite3_value_int64(q->apSqlParam[0]) : static_cast<int64_t>(q->aParam[0]);
    s->side = side;
    s->found = false;
    s->best = 0;
    q->pUser = s;
    q->xDelUser = sqlite3_free;
  }
  const double v = q->aCoord[s->side];
  const double key = s->side % 2 == 0 ? v : -v;  // smaller is better
  if (q->iLevel == 0) {
    const bool ours = (q->iRowid >> 32) == s->layer;
    if (!ours || (s->found && key > s->best)) {
      q->eWithin = NOT_WITHIN;
      return SQLITE_OK;
    }
    if (!s->found || key < s->best) {
      s->best = key;
      s->found = true;
    }
    q->eWithin = FULLY_WITHIN;
    q->rScore = key;
    return SQLITE_OK;
  }
  // A node's box bounds every entry below it.
  if (s->found && key >= s->best) {
    q->eWithin = NOT_WITHIN;
    return SQLITE_OK;
  }
  q->eWithin = PARTLY_WITHIN;
  q->rScore = key;
  return SQLITE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      last_rc_(o.last_rc_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    last_rc_ = o.last_rc_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

CoreStatus Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  last_rc_ = rc;
  return Err(error_of(db_));
}

CoreStatus Statement::bind_null(int i) {
  return check_bind(sqlite3_bind_null(stmt_, i));
}

CoreStatus Statement::bind_i64(int i, int64_t v) {
  return check_bind(sqlite3_bind_int64(stmt_, i, static_cast<sqlite3_int64>(v)));
}

CoreStatus Statement::bind_f64(int i, double v) {
  return check_bind(sqlite3_bind_double(stmt_, i, v));
}

CoreStatus Statement::bind_text(int i, std::string_view v) {
  return check_bind(
      sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

CoreStatus Statement::bind_blob(int i, std::span<const uint8_t> v) {
  // A zero-length blob must stay a blob, not NULL: give SQLite a non-null
  // pointer even for an empty span.
  static constexpr uint8_t kEmpty = 0;
  const void* data = v.empty() ? static_cast<const void*>(&kEmpty) : v.data();
  return check_bind(sqlite3_bind_blob64(stmt_, i, data, v.size(), SQLITE_TRANSIENT));
}

CoreStatus Statement::bind_column(int i, const Statement& from, int col) {
  // An unprotected value may be handed straight to a bind, which copies it.
  return check_bind(sqlite3_bind_value(stmt_, i, sqlite3_column_value(from.stmt_, col)));
}

CoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  last_rc_ = rc;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CoreError err = error_of(db_);
  sqlite3_reset(stmt_);
  return Err(std::move(err));
}

CoreStatus Statement::run() {
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

int Statement::column_type(int i) const {
  return sqlite3_column_type(stmt_, i);
}

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string(n) : std::string();
}

CoreError Statement::invalid_column_index(int i) const {
  return storage_text(fmt::format("invalid column index: {}", i));
}

CoreError Statement::invalid_column_type(int i) const {
  return storage_text(fmt::format("invalid column type {} at index {}, name {}",
                                  storage_class_name(column_type(i)), i, column_name(i)));
}

CoreResult<int64_t> Statement::col_i64(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  if (column_type(i) != SQLITE_INTEGER) return Err(invalid_column_type(i));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
}

CoreResult<std::optional<int64_t>> Statement::col_opt_i64(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  // One type look-up per value: these readers run per column of every row.
  switch (column_type(i)) {
    case SQLITE_NULL:
      return std::optional<int64_t>();
    case SQLITE_INTEGER:
      return std::optional<int64_t>(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
    default:
      return Err(invalid_column_type(i));
  }
}

CoreResult<double> Statement::col_f64(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  const int t = column_type(i);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, i);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  return Err(invalid_column_type(i));
}

CoreResult<std::optional<double>> Statement::col_opt_f64(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  switch (column_type(i)) {
    case SQLITE_NULL:
      return std::optional<double>();
    case SQLITE_FLOAT:
      return std::optional<double>(sqlite3_column_double(stmt_, i));
    case SQLITE_INTEGER:
      return std::optional<double>(static_cast<double>(sqlite3_column_int64(stmt_, i)));
    default:
      return Err(invalid_column_type(i));
  }
}

CoreResult<std::string> Statement::col_text(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  if (column_type(i) != SQLITE_TEXT) return Err(invalid_column_type(i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  std::string s = p ? std::string(p, static_cast<size_t>(n)) : std::string();
  if (!formats::is_valid_utf8(s)) {
    return Err(
        storage_text(fmt::format("invalid UTF-8 text at index {}, name {}", i, column_name(i))));
  }
  return s;
}

CoreResult<std::optional<std::string>> Statement::col_opt_text(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  if (column_type(i) == SQLITE_NULL) return std::optional<std::string>();
  QV_ASSIGN_OR_RETURN(std::string v, col_text(i));
  return std::optional<std::string>(std::move(v));
}

CoreResult<std::span<const uint8_t>> Statement::col_blob(int i) const {
  if (i < 0 || i >= column_count()) return Err(invalid_column_index(i));
  if (column_type(i) != SQLITE_BLOB) return Err(invalid_column_type(i));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return std::span<const uint8_t>();
  return std::span<const uint8_t>(p, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Connection

namespace {

// Gives the write-ahead log's space back: copies what is committed into the
// database and truncates the log to zero bytes. Without it a log that grew
// during a transaction keeps its size, also when the transaction rolled
// back (a disk that filled up stays full). Without a busy timeout it never
// waits: while a reader still needs the log it does what it can and leaves
// the rest. Its result is not needed by any caller.
void truncate_wal(sqlite3* db) {
  (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Truncates the write-ahead log unless it is empty already (or absent).
void truncate_wal_if_used(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return;
  struct stat st {};
  if (::stat(sqlite3_filename_wal(name), &st) == 0 && st.st_size > 0) truncate_wal(db);
}

// SQLite's own check that the file under the connection's name is still
// the one it has open.
bool file_has_moved(sqlite3* db) {
  int moved = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

// Turns back every commit once the file is gone (SQLite then rolls back),
// so that nothing is written to a file that can no longer be opened.
int refuse_commit_when_moved(void* db) {
  return file_has_moved(static_cast<sqlite3*>(db)) ? 1 : 0;
}

void close_db(sqlite3* db) {
  if (!db) return;
  if (!sqlite3_db_readonly(db, "main")) truncate_wal(db);
  sqlite3_close_v2(db);
}

}  // namespace

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close_db(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  close_db(db_);
}

namespace {

CoreResult<Connection> open_with_flags(const std::filesystem::path& absolute_path, int flags) {
  if (!absolute_path.is_absolute()) {
    return Err(CoreError::invalid_input(
        fmt::format("database path must be absolute: {}", absolute_path.string())));
  }
  // No SQLITE_OPEN_URI: the name is always a plain file path. An absolute
  // path begins with "/", so even a build with URI names enabled by default
  // never reads it as "file:" URI.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(absolute_path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(db);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    return Err(db ? error_of(db) : storage_text(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  if ((flags & SQLITE_OPEN_READWRITE) != 0) sqlite3_commit_hook(db, &refuse_commit_when_moved, db);
  // The bounded search behind layer_bbox.
  if (sqlite3_rtree_query_callback(db, "qv_layer_extent", &layer_extent_query, nullptr, nullptr) !=
      SQLITE_OK) {
    return Err(conn.last_error());
  }
  return conn;
}

}  // namespace

CoreResult<Connection> Connection::open_file(const std::filesystem::path& absolute_path) {
  return open_with_flags(absolute_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

CoreResult<Connection> Connection::open_file_read_only(const std::filesystem::path& absolute_path) {
  return open_with_flags(absolute_path, SQLITE_OPEN_READONLY);
}

CoreResult<Connection> Connection::open_same_file(OpenMode mode) const {
  QV_ASSIGN_OR_RETURN(const FileId before, file_id());
  const std::filesystem::path name = sqlite3_db_filename(db_, "main");
  auto opened = open_with_flags(
      name, mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  // The log and the shared index beside the file are opened by name at the
  // first read and then kept: read once now, so that the checks below also
  // cover the files the reads go to.
  if (opened) {
    if (auto read = opened->exec("SELECT COUNT(*) FROM sqlite_master"); !read) {
      opened = Err(read.error());
    }
  }
  auto after = file_id();
  if (!after || *after != before) return Err(storage_text(std::string(kFileGone)));
  if (!opened) return opened;
  auto seen = opened->file_id();
  if (!seen || *seen != before) return Err(storage_text(std::string(kFileGone)));
  return opened;
}

CoreResult<FileId> Connection::file_id() const {
  const char* name = sqlite3_db_filename(db_, "main");
  struct stat st {};
  if (!name || !*name || ::stat(name, &st) != 0 || file_moved()) {
    return Err(storage_text(std::string(kFileGone)));
  }
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool Connection::file_moved() const {
  return file_has_moved(db_);
}

CoreResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Err(last_error());
  }
  return Statement(db_, stmt);
}

CoreStatus Connection::exec(std::string_view sql) {
  // Statement by statement, so that no text needs a terminating NUL.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK) {
      if (stmt) sqlite3_finalize(stmt);
      return Err(last_error());
    }
    p = tail ? tail : end;
    if (!stmt) continue;  // whitespace or a comment
    Statement st(db_, stmt);
    QV_TRY(st.run());
  }
  return {};
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

CoreError Connection::last_error() const {
  return error_of(db_);
}

// ---------------------------------------------------------------------------
// Transaction

std::string_view file_gone_text() {
  return kFileGone;
}

CoreError write_refused_error() {
  return write_refused();
}

CoreResult<Transaction> Transaction::begin(Connection& conn, std::string_view sql) {
  if (conn.file_moved()) return Err(write_refused());
  QV_TRY(conn.exec(sql));
  return Transaction(&conn);
}

CoreResult<Transaction> Transaction::begin_large(Connection& conn, std::string_view sql) {
  truncate_wal_if_used(conn.raw());
  return begin(conn, sql);
}

namespace {

// A failed transaction's end: its frames stay in the log file until a
// checkpoint truncates it. SQLite may have rolled back already (it does so
// itself for a full disk), which leaves the frames there all the same.
void roll_back(Connection& c) {
  if (c.in_transaction()) (void)c.exec("ROLLBACK");
  if (!c.in_transaction()) truncate_wal(c.raw());
}

}  // namespace

Transaction::~Transaction() {
  if (conn_) roll_back(*conn_);
}

CoreStatus Transaction::commit() {
  Connection* c = std::exchange(conn_, nullptr);
  auto r = c->exec("COMMIT");
  if (!r) roll_back(*c);
  return r;
}

}  // namespace qv::storage
