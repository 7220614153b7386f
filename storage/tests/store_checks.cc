// Test helpers for the project store (see store_checks.h).
#include "storage/tests/store_checks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qv::storage::testing {

// Reads project databases over a plain SQLite handle, and drives the store's own write path for
// tests. RawDb wraps the handle: rows turns cells into text, text takes the first cell of that
// result, and store_problems, query_plan and dump_tables are built on them. write_file feeds a
// span to write_file_from, which takes the lock, begins a transaction, picks the indices, adds the
// source_file row, pushes the rows and commits, in that order. StatementLog hooks into the store's
// connection and unhooks in its destructor, so the store must outlive it.
RawDb::RawDb(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
  }
  // Another connection, often the store under test, may hold a lock on the same database. SQLite
  // then retries for up to 5 seconds before it reports SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() {
  sqlite3_close_v2(db_);
}

std::string RawDb::try_exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocates the message and the caller must free it, so it is copied before
    // sqlite3_free.
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    return msg;
  }
  return "";
}

void RawDb::exec(const std::string& sql) {
  const std::string err = try_exec(sql);
  EXPECT_EQ(err, "") << sql;
}

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* st = nullptr;
  // When preparing fails, st is null and the early return has nothing to finalize. Only the first
  // statement in sql is compiled; exec is the one that runs several.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // The type is asked for before the value, because reading a column as text may convert it in
      // place and the type is undefined after that.
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
          row.push_back("NULL");
          break;
        case SQLITE_BLOB: {
          const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
          // Writes a blob as lower-case hex in SQLite's literal style: the two bytes 01 ab become
          // x'01ab'.
          std::string hex = "x'";
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) hex += fmt::format("{:02x}", p[k]);
          row.push_back(hex + "'");
          break;
        }
        default:
          row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

int64_t RawDb::scalar(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  int64_t v = 0;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
    return 0;
  }
  // Without a row v keeps its 0, and SQLite also reads a NULL column as 0, so a 0 from here does
  // not prove that a row was found.
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

std::string RawDb::text(const std::string& sql) {
  const auto r = rows(sql);
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

AppConfig test_defaults() {
  auto d = AppConfig::app_defaults();
  EXPECT_TRUE(d);
  return d ? *d : AppConfig{};
}

std::vector<std::string> store_problems(const std::filesystem::path& db_file) {
  std::vector<std::string> problems;
  RawDb db(db_file);
  // Takes the first row only, so a damaged database adds one integrity message here however many
  // SQLite lists.
  const std::string integrity = db.text("PRAGMA integrity_check");
  if (integrity != "ok") problems.push_back("integrity_check: " + integrity);
  for (const auto& r : db.rows("PRAGMA foreign_key_check")) {
    problems.push_back("foreign key: " + fmt::format("{}", fmt::join(r, " ")));
  }
  struct Pair {
    const char* data;
    const char* rtree;
    bool point;
    const char* kinds;  // the layer kinds whose rows the table holds
  };
  // Sensor and leak layers share sensor_point, so that table is listed once with both kinds. The
  // kinds limit the row_count comparison below: without them a wind file of 10 rows would also be
  // held against the 0 rows it has in sensor_point.
  const Pair pairs[] = {{"sensor_point", "sensor_rtree", true, "'sensor', 'leaks'"},
                        {"wind_sample", "wind_rtree", true, "'wind'"},
                        {"boundary_feature", "boundary_rtree", false, "'boundaries'"},
                        {"plume", "plume_rtree", false, "'plumes'"}};
  for (const Pair& p : pairs) {
    // The layer list shows the files' stored counts: each must equal the
    // rows the file holds.
    for (const auto& r : db.rows(fmt::format(
             "SELECT f.layer_id, f.file_idx, f.row_count, (SELECT COUNT(*) FROM {} AS d WHERE "
             "d.layer_id = f.layer_id AND d.file_idx = f.file_idx) AS n FROM source_file AS f "
             "JOIN layer AS l ON l.id = f.layer_id WHERE l.kind IN ({}) AND f.row_count != n",
             p.data, p.kinds))) {
      problems.push_back(fmt::format("source_file ({}, {}) row_count {} but {} rows in {}", r[0],
                                     r[1], r[2], r[3], p.data));
    }
    const std::string check = db.text(fmt::format("SELECT rtreecheck('{}')", p.rtree));
    if (check != "ok") problems.push_back(fmt::format("{}: {}", p.rtree, check));
    // The index id is the layer id times 2^32 plus the row index: layer 5, idx 7 gives 5 *
    // 4294967296 + 7 = 21474836487.
    const int64_t without_index = db.scalar(fmt::format(
        "SELECT COUNT(*) FROM {} AS d WHERE NOT EXISTS (SELECT 1 FROM {} AS r WHERE r.id = "
        "d.layer_id * 4294967296 + d.idx)",
        p.data, p.rtree));
    if (without_index) {
      problems.push_back(
          fmt::format("{} rows of {} without a spatial-index row", without_index, p.data));
    }
    // The same link followed backwards: 21474836487 / 4294967296 is 5, the layer, and the
    // remainder is 7, the idx.
    const int64_t orphans = db.scalar(fmt::format(
        "SELECT COUNT(*) FROM {} AS r WHERE NOT EXISTS (SELECT 1 FROM {} AS d WHERE d.layer_id = "
        "r.id / 4294967296 AND d.idx = r.id % 4294967296)",
        p.rtree, p.data));
    if (orphans) {
      problems.push_back(fmt::format("{} rows of {} without a data row", orphans, p.rtree));
    }
    if (p.point) {
      // The index keeps 32-bit floats, rounded outwards. Between 128 and 256 such floats lie
      // 2^-16, about 0.0000153, apart, so a longitude box two steps wide is about 0.0000305 and
      // stays under the 0.00004 limit.
      const int64_t bad_box = db.scalar(fmt::format(
          "SELECT COUNT(*) FROM {} AS d JOIN {} AS r ON r.id = d.layer_id * 4294967296 + d.idx "
          "WHERE NOT (r.min_lat <= d.lat AND d.lat <= r.max_lat AND r.min_lon <= d.lon AND d.lon "
          "<= r.max_lon AND r.max_lat - r.min_lat < 0.00004 AND r.max_lon - r.min_lon < 0.00004)",
          p.data, p.rtree));
      if (bad_box) problems.push_back(fmt::format("{} point boxes of {} off", bad_box, p.data));
    }
  }
  return problems;
}

CoreResult<WrittenFile> write_file(SqliteStore& store, LayerId layer, LayerKind kind,
                                   std::span<const SinkRow> rows, std::string_view source_path,
                                   SinkOptions options) {
  size_t i = 0;
  return write_file_from(
      store, layer, kind,
      [&]() -> std::optional<SinkRow> {
        if (i == rows.size()) return std::nullopt;
        return rows[i++];
      },
      source_path, options);
}

CoreResult<WrittenFile> write_file_from(SqliteStore& store, LayerId layer, LayerKind kind,
                                        const std::function<std::optional<SinkRow>()>& next,
                                        std::string_view source_path, SinkOptions options) {
  // The guard is declared before the transaction and so destroyed after it: on an early return the
  // rollback still runs under the lock.
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store.lock());
  Connection& conn = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin_large(conn));
  WrittenFile out;
  // Both indices are read inside the transaction that uses them, so they belong to the same view
  // of the layer as the rows written next.
  QV_ASSIGN_OR_RETURN(out.file_idx, next_file_idx_in(conn, layer));
  QV_ASSIGN_OR_RETURN(out.first_idx, next_idx(conn, data_table_for(kind), layer));
  QV_TRY(insert_source_file(conn, layer, out.file_idx,
                            NewSourceFile{source_path, "survey", "tmpl", std::nullopt}, now_ms()));
  QV_ASSIGN_OR_RETURN(IngestSink sink,
                      IngestSink::create(tx, layer, kind, out.file_idx, out.first_idx, options));
  while (std::optional<SinkRow> r = next()) QV_TRY(sink.push(*r));
  // finish consumes the sink and has to come before the commit, so that its result and the rows
  // become visible together.
  QV_ASSIGN_OR_RETURN(out.finished, std::move(sink).finish());
  QV_TRY(tx.commit());
  return out;
}

StatementLog::StatementLog(SqliteStore& store) : store_(store) {
  auto g = store_.lock();
  EXPECT_TRUE(g);
  // The profile event fires when a statement finishes. A connection has one trace callback, so a
  // second log on the same store would replace this one. The callback keeps the address of this
  // object, which is why the class cannot be copied.
  if (g) sqlite3_trace_v2(g->conn().raw(), SQLITE_TRACE_PROFILE, &StatementLog::on_trace, this);
}

StatementLog::~StatementLog() {
  auto g = store_.lock();
  // An empty event mask with a null callback turns tracing off, so SQLite does not call into a
  // destroyed log.
  if (g) sqlite3_trace_v2(g->conn().raw(), 0, nullptr, nullptr);
}

int StatementLog::on_trace(unsigned, void* self, void* stmt, void* text) {
  // Trigger programs (foreign-key actions among them) arrive as comments.
  if (text) fprintf(stderr, "TRACE[%s]\n", static_cast<const char*>(text));
  if (text && std::string_view(static_cast<const char*>(text)).substr(0, 2) == "--") return 0;
  // Returns a new string with the bound values filled in, which the caller must free. It is null
  // when memory runs out or the text would exceed SQLite's length limit; such a statement is not
  // logged.
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql) {
    static_cast<StatementLog*>(self)->sql_.emplace_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

std::vector<std::string> StatementLog::starting_with(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& s : sql_) {
    // substr stops at the end of a statement shorter than the prefix, so that one simply does not
    // match. The comparison is case-sensitive.
    if (std::string_view(s).substr(0, prefix.size()) == prefix) out.push_back(s);
  }
  return out;
}

std::vector<std::string> query_plan(RawDb& db, const std::string& sql) {
  std::vector<std::string> out;
  // The detail text is the last of the plan's columns.
  for (const auto& r : db.rows("EXPLAIN QUERY PLAN " + sql)) out.push_back(r.back());
  return out;
}

std::string dump_tables(RawDb& db) {
  // Each query sorts by key, so equal contents give equal text whatever order the rows were
  // inserted in.
  static const char* const kTables[] = {
      "SELECT * FROM layer ORDER BY id",
      "SELECT * FROM source_file ORDER BY layer_id, file_idx",
      "SELECT * FROM sensor_point ORDER BY layer_id, idx",
      "SELECT * FROM sensor_rtree ORDER BY id",
      "SELECT * FROM wind_sample ORDER BY layer_id, idx",
      "SELECT * FROM wind_rtree ORDER BY id",
      "SELECT * FROM boundary_feature ORDER BY layer_id, idx",
      "SELECT * FROM boundary_rtree ORDER BY id",
      "SELECT * FROM plume ORDER BY layer_id, idx",
      "SELECT * FROM plume_rtree ORDER BY id",
      "SELECT * FROM plume_plane ORDER BY layer_id, plume_idx, seq",
  };
  std::string out;
  for (const char* q : kTables) {
    // The query is its table's heading, so a table without rows still shows up and rows of
    // neighbouring tables cannot be confused.
    out += q;
    out += '\n';
    for (const auto& r : db.rows(q)) out += fmt::format("{}\n", fmt::join(r, "|"));
  }
  return out;
}

// Values depend on i alone, so a test can work out what it should read back: i = 2 gives lat
// 45.0002, lon 7.0004, time 1700000002000, altitude 102, value 20 and extras {"row":2}. An odd i
// leaves extras_json unset.
SensorPoint sample_point(int i) {
  SensorPoint p;
  p.lat = 45.0 + i * 0.0001;
  p.lon = 7.0 + i * 0.0002;
  p.ts_ms = 1700000000000 + i * 1000;
  p.altitude = 100.0 + i;
  p.value = 10.0 * i;
  if (i % 2 == 0) p.extras_json = fmt::format(R"({{"row":{}}})", i);
  return p;
}

// Numbers run from first to first + n - 1: n = 3 with first = 5 makes points 5, 6 and 7.
std::vector<SinkRow> sensor_rows(int n, int first) {
  std::vector<SinkRow> rows;
  for (int i = first; i < first + n; ++i) rows.emplace_back(sample_point(i));
  return rows;
}

}  // namespace qv::storage::testing
