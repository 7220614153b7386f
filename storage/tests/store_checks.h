// Test helpers for the project store: an independent SQLite connection on
// the project file, the store-wide invariant checker, and the
// one-file-one-transaction write that ingest and analyses perform. (The
// scratch folder and the store fixture are in tests/support/.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/model.h"
#include "storage/ingest.h"
#include "storage/store.h"
#include "tests/support/temp_dir.h"

struct sqlite3;

namespace qv {
// Readable layer ids in test failures.
inline void PrintTo(const LayerId& id, std::ostream* os) {
  *os << id.debug();
}
}  // namespace qv

namespace qv::storage::testing {

// A second connection on a database file, straight through the C API, so
// that checks do not go through the code under test.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs statements; fails the test on error.
  void exec(const std::string& sql);
  // Runs statements; returns SQLite's message on error, "" on success.
  std::string try_exec(const std::string& sql);
  // Every row, every column as text ("NULL" for NULL, "x'..'" for blobs).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // The first column of the first row as an integer.
  int64_t scalar(const std::string& sql);
  // The first column of the first row as text, "" without a row.
  std::string text(const std::string& sql);
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The test defaults: the built-in configuration.
AppConfig test_defaults();

// Problems found in the project database, empty when none:
// SQLite's integrity check, the foreign-key check, each R*Tree's own check,
// and for every data table: each row has a spatial-index row under
// (layer_id << 32) | idx, each spatial-index row has its data row, and a
// point row's box holds the point and is no wider than 32-bit rounding.
std::vector<std::string> store_problems(const std::filesystem::path& db_file);

// Writes rows as one file of a layer, as ingest does: lock, BEGIN
// DEFERRED (Transaction::begin_large), file and row indices, source_file row, sink, row count,
// commit. Stops at the first failed push and rolls back.
struct WrittenFile {
  uint32_t file_idx = 0;
  uint32_t first_idx = 0;
  IngestSink::Finished finished;
};
CoreResult<WrittenFile> write_file(SqliteStore& store, LayerId layer, LayerKind kind,
                                   std::span<const SinkRow> rows,
                                   std::string_view source_path = "survey.csv",
                                   SinkOptions options = {});
// The same with the rows made one at a time, until next gives none.
CoreResult<WrittenFile> write_file_from(SqliteStore& store, LayerId layer, LayerKind kind,
                                        const std::function<std::optional<SinkRow>()>& next,
                                        std::string_view source_path = "survey.csv",
                                        SinkOptions options = {});

// Every statement the store's connection runs while the log lives, with
// its bound values written in (sqlite3_expanded_sql), in the order they
// finish. Statements that SQLite runs inside them (foreign-key actions,
// the R*Tree's own tables) are not listed.
class StatementLog {
 public:
  explicit StatementLog(SqliteStore& store);
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  const std::vector<std::string>& sql() const { return sql_; }
  // The logged statements that begin with the prefix.
  std::vector<std::string> starting_with(std::string_view prefix) const;
  void clear() { sql_.clear(); }

 private:
  static int on_trace(unsigned type, void* self, void* stmt, void* unused);
  SqliteStore& store_;
  std::vector<std::string> sql_;
};

// EXPLAIN QUERY PLAN of a statement: the detail column of each row.
std::vector<std::string> query_plan(RawDb& db, const std::string& sql);

// Every row of every table the store writes, in key order, as text: equal
// before and after a call that must change nothing.
std::string dump_tables(RawDb& db);

// Rows for tests: a sensor point near (45, 7) numbered i.
SensorPoint sample_point(int i);
std::vector<SinkRow> sensor_rows(int n, int first = 0);

}  // namespace qv::storage::testing
