// A second, read-only connection to an open project's database inside one
// WAL read transaction: every read through it sees the database as it was
// when the snapshot was taken, whatever the store's own connection commits
// meanwhile. A caller takes it while it holds what keeps the project from
// changing (the application's project lock) and reads after releasing that,
// so a read that is long by nature (a layer's columns, a whole-layer
// export, a copy of the database) holds no lock while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"
#include "core/repo.h"
#include "storage/sensor.h"
#include "storage/sqlite.h"

namespace qv::storage {

class SqliteStore;

class Snapshot {
 public:
  // Opens the very file the store's connection has open, read-only (see
  // Connection::open_same_file), and begins the read transaction; takes the
  // store's connection lock only for the open. Storage file_gone_text()
  // once the file was moved or deleted, Storage on any SQLite failure.
  static CoreResult<Snapshot> take(SqliteStore& store);

  Snapshot(Snapshot&&) noexcept = default;
  Snapshot& operator=(Snapshot&&) noexcept = default;
  // Ends the read transaction and closes the connection.
  ~Snapshot() = default;

  Connection& conn() { return conn_; }

 private:
  explicit Snapshot(Connection conn) : conn_(std::move(conn)) {}
  Connection conn_;
};

// The connection-level reads behind the store's operations of the same
// names (SqliteStore::fetch_all_columns, SqliteSensorRepo::
// fetch_points_in_idx_order, fetch_indexed_batch and any_nonempty_extras),
// for the store's guarded connection and a snapshot alike.
CoreResult<SensorColumns> read_all_columns(Connection& conn, LayerId l);
// Every layer in id order, as SqliteStore::list_layers lists them.
CoreResult<std::vector<Layer>> read_layers(Connection& conn);
CoreResult<std::vector<SensorPoint>> read_points_in_idx_order(Connection& conn, LayerId l,
                                                              const PointFields& fields);
CoreResult<std::vector<std::pair<int64_t, SensorPoint>>> read_indexed_batch(
    Connection& conn, LayerId l, std::optional<int64_t> after, uint32_t limit);
CoreResult<bool> read_any_nonempty_extras(Connection& conn, LayerId l);
// SqliteSensorRepo::fetch_all_ordered_by_file (with_extras) and
// fetch_all_ordered_by_file_no_extras.
CoreResult<std::vector<std::pair<uint32_t, SensorPoint>>> read_all_ordered_by_file(
    Connection& conn, LayerId l, bool with_extras);
// The rows of fetch_all_ordered_by_file_no_extras in the same order, the
// points in one list (room made once) and each file as its run in it.
struct PointsByFile {
  struct File {
    uint32_t file_idx = 0;
    size_t first = 0;  // position of its first point in points
    size_t count = 0;
  };
  std::vector<SensorPoint> points;
  std::vector<File> files;  // ascending file_idx
};
CoreResult<PointsByFile> read_points_by_file(Connection& conn, LayerId l);

// The smallest and largest idx of the layer's sensor rows (none without rows).
CoreResult<std::optional<std::pair<int64_t, int64_t>>> read_idx_bounds(Connection& conn, LayerId l);
// read_all_columns over several connections that read one database state
// (snapshots taken while nothing could change the project): the layer's idx
// range split into as many parts (fewer when it holds fewer idx values),
// each counted and then read on a thread of its own into its place in the
// columns. The same columns, and for a bad row the same error, as
// read_all_columns; memory running out on any thread is a Storage error.
CoreResult<SensorColumns> read_all_columns_in_parts(std::span<Connection* const> conns, LayerId l);

class ExtrasDecompressor;

// Rows as read_indexed_batch reads them with each row's extras kept as
// stored, compressed: stepping the database is one thread's work, the
// decoding can then be spread over others (the layer export does).
struct RawPointBatch {
  // Where a row's stored extras lie in bytes; absent for NULL, which an
  // empty BLOB is not.
  struct Extras {
    bool present = false;
    size_t begin = 0;
    size_t size = 0;
  };
  // idx and point of each row, extras_json left empty.
  std::vector<std::pair<int64_t, SensorPoint>> rows;
  // Per row its stored extras; one more than rows when a read failed
  // after the failing row's extras were read (see read_indexed_batch_raw).
  std::vector<Extras> extras;
  std::vector<uint8_t> bytes;
  // The statement column of the extras, which decoding errors name.
  int extras_column = 0;

  // Empties the batch, keeping its buffers.
  void clear();
  // The extras text of entry i of extras, as read_indexed_batch gives it
  // for that row: decoded, invalid UTF-8 replaced, with the same errors.
  CoreResult<std::optional<std::string>> decode_extras(size_t i, ExtrasDecompressor& d) const;
};

// The rows of read_indexed_batch (same statement, same column order) into
// out, cleared first. On failure out keeps the rows before the failing
// one, plus the failing row's stored extras when they were read before the
// failure, so that decoding every entry of out.extras and then taking the
// returned error gives the first error read_indexed_batch reports.
CoreStatus read_indexed_batch_raw(Connection& conn, LayerId l, std::optional<int64_t> after,
                                  uint32_t limit, RawPointBatch& out);

// A complete, self-contained copy of the database that conn reads (in its
// read transaction, when it has one) to dest, an absolute path whose file
// must not exist yet. Storage on any SQLite failure (dest is then removed).
CoreStatus backup_database(Connection& conn, const std::filesystem::path& dest);

}  // namespace qv::storage
