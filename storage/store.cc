// SqliteStore: opening a project database, the connection lock, the
// metadata table, and the store operations that map a layer kind to its
// tables. Layers, source files and each table family live in their own
// files beside this one.
#include "storage/store.h"

#include <exception>

#include <fmt/format.h>

namespace qv::storage {

// ---------------------------------------------------------------------------
// ConnectionGuard and SqliteStore

ConnectionGuard::ConnectionGuard(SqliteStore* store, std::unique_lock<std::mutex> lock)
    : store_(store), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionGuard::~ConnectionGuard() {
  // A moved-from guard no longer owns the lock, so only the last holder decides. The count is
  // compared with the one at construction, not with zero: a guard made in a destructor while
  // another exception unwinds starts at 1, ends at 1 and does not poison the store.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
    // Set before the member lock_ is destroyed, so the mutex is still held and the next waiter in
    // lock() finds the flag.
    store_->poisoned_.store(true);
  }
}

Connection& ConnectionGuard::conn() const {
  return store_->conn_;
}

SqliteStore::SqliteStore(std::filesystem::path folder, Connection conn)
    : folder_(std::move(folder)), conn_(std::move(conn)) {}

SqliteStore::~SqliteStore() = default;

CoreResult<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::filesystem::path& folder) {
  // Read first, so that a failure here leaves no folder behind.
  QV_ASSIGN_OR_RETURN(const AppConfig defaults, AppConfig::app_defaults());
  return open_with_defaults(folder, defaults);
}

CoreResult<std::unique_ptr<SqliteStore>> SqliteStore::open_with_defaults(
    const std::filesystem::path& folder, const AppConfig& defaults) {
  std::error_code ec;
  // A folder that already exists is not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(CoreError::io(IoError::from_errno(ec.value())));
  // open_file refuses a relative path. Only the database path is made absolute; the store keeps
  // folder as given.
  const std::filesystem::path abs = std::filesystem::absolute(folder, ec);
  if (ec) return Err(CoreError::io(IoError::from_errno(ec.value())));
  QV_ASSIGN_OR_RETURN(Connection conn, Connection::open_file(abs / "project.db"));
  QV_TRY(apply_pragmas(conn));
  // The constructor is private, which std::make_unique could not reach. From here on an early
  // return destroys the store and closes its connection.
  std::unique_ptr<SqliteStore> store(new SqliteStore(folder, std::move(conn)));
  // Must precede the snapshot, which is looked up and stored in project_meta.
  QV_TRY(store->ensure_schema());
  QV_TRY(store->ensure_config_snapshot(defaults));
  return store;
}

CoreResult<ConnectionGuard> SqliteStore::lock() {
  std::unique_lock<std::mutex> l(mutex_);
  // Checked after the mutex is acquired, so a thread that was already waiting when the holder
  // unwound is refused too.
  if (poisoned_.load()) {
    l.unlock();
    return Err(CoreError::invalid_input(
        "connection mutex poisoned: poisoned lock: another task failed inside"));
  }
  return ConnectionGuard(this, std::move(l));
}
CoreStatus SqliteStore::ensure_schema() {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return migrate_to_current(g.conn());
}

CoreStatus SqliteStore::ensure_config_snapshot(const AppConfig& config) {
  // get_meta and set_meta each take the lock, so holding a guard here would deadlock. A stored
  // empty string counts as present and is kept.
  QV_ASSIGN_OR_RETURN(const std::optional<std::string> have, get_meta("config_snapshot"));
  if (have) return {};
  QV_ASSIGN_OR_RETURN(const std::string json, config.to_snapshot_json());
  return set_meta("config_snapshot", json);
}

// ProjectRepo ---------------------------------------------------------------

CoreResult<uint32_t> SqliteStore::schema_version() {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(const int32_t v, read_schema_version(g.conn()));
  // Without this check the cast would turn -1 into 4294967295.
  if (v < 0) {
    return Err(CoreError::storage(fmt::format("schema_version {} is negative", v)));
  }
  return static_cast<uint32_t>(v);
}

CoreResult<std::optional<std::string>> SqliteStore::get_meta(std::string_view key) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  // Declared after the guard, so the statement is finalized before the lock is released.
  QV_ASSIGN_OR_RETURN(Statement st,
                      g.conn().prepare("SELECT value FROM project_meta WHERE key = ?"));
  QV_TRY(st.bind_all(key));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  // A missing key is a success without a value; a stored value that is not text fails in col_text
  // instead.
  if (!row) return std::optional<std::string>();
  QV_ASSIGN_OR_RETURN(std::string v, st.col_text(0));
  return std::optional<std::string>(std::move(v));
}

CoreStatus SqliteStore::set_meta(std::string_view key, std::string_view value) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("INSERT OR REPLACE INTO project_meta (key, value) VALUES (?, ?)"));
  QV_TRY(st.bind_all(key, value));
  return st.run();
}

// Kind-mapped queries ---------------------------------------------------------

CoreResult<uint64_t> SqliteStore::layer_row_count(LayerId layer, LayerKind kind) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return row_count(g.conn(), data_table_for(kind), layer);
}

CoreResult<uint64_t> SqliteStore::layer_stored_row_count(LayerId layer) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return stored_row_count(g.conn(), layer);
}

CoreResult<std::optional<Bbox>> SqliteStore::layer_extent(LayerId layer, LayerKind kind) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  // The extent comes from the kind's spatial index table, not from its data rows.
  return layer_bbox(g.conn(), index_table_for(kind), layer);
}

}  // namespace qv::storage
