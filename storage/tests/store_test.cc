// Opening a project database: folder and file creation, pragmas, the schema
// version and its refusal, the configuration snapshot, the safe path form,
// the poisoned connection lock, and the connection-level helpers (row and
// file indices, packed ids, shared count and box, table names).
#include "storage/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "storage/tests/store_checks.h"

namespace qv::storage {
namespace {

using test_support::TempDir;
using ::testing::HasSubstr;
using testing::RawDb;

// Exercises SqliteStore and its connection-level helpers against real databases in temporary
// folders. Tests usually act through the store, then look at the result or plant unusual data
// through a separate RawDb on the same project.db. Opening goes through open_ok, which records a
// failure and returns null, so callers assert on the pointer before using it. The later tests
// share StoreFixture, which opens a new store for each test. Guards from lock are kept in short
// scopes, so the lock is free again before the store's own methods are called.
std::unique_ptr<SqliteStore> open_ok(const std::filesystem::path& folder) {
  auto s = SqliteStore::open(folder);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

TEST(StoreOpen, CreatesFolderFileSchemaVersionAndSnapshot) {
  TempDir tmp;
  // None of the three folder levels exists yet, so open has to create the parents too.
  const auto folder = tmp.path() / "a" / "b" / "survey";
  auto store = open_ok(folder);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->folder(), folder);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "project.db"));

  RawDb db(folder / "project.db");
  // Ordering by rowid gives the order of creation. The filters drop SQLite's own objects and the
  // R*Tree's backing tables such as sensor_rtree_node; sensor_rtree itself stays, because the
  // pattern needs at least one more character after "rtree".
  const auto names = db.rows(
      "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE "
      "'sqlite_%' AND name NOT LIKE '%_rtree_%' ORDER BY rowid");
  std::vector<std::string> got;
  for (const auto& r : names) got.push_back(r[0]);
  EXPECT_THAT(got, ::testing::ElementsAre(
                       "project_meta", "layer", "source_file", "idx_source_file_layer",
                       "sensor_point", "idx_sensor_point_time", "idx_sensor_point_file",
                       "idx_sensor_agg", "sensor_rtree", "wind_sample", "idx_wind_sample_file",
                       "wind_rtree", "boundary_feature", "idx_boundary_feature_file",
                       "boundary_rtree", "plume", "idx_plume_file", "plume_rtree", "plume_plane"));
  EXPECT_EQ(db.text("SELECT value FROM project_meta WHERE key = 'schema_version'"), "2");
  EXPECT_EQ(db.text("SELECT value FROM project_meta WHERE key = 'config_snapshot'"),
            *testing::test_defaults().to_snapshot_json());
  // WAL mode is recorded in the database file, so a second connection sees it too.
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*store->schema_version(), 2u);
  EXPECT_TRUE(testing::store_problems(folder / "project.db").empty());
}

TEST(StoreOpen, AppliesThePragmasOnItsConnection) {
  TempDir tmp;
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  // These settings belong to a connection and not to the file, so they must be read through the
  // store's own connection; a RawDb would report its own values.
  auto g = store->lock();
  ASSERT_TRUE(g);
  struct Case {
    const char* pragma;
    int64_t expected;
  };
  // The mmap size is 256 MiB: 256 * 1024 * 1024 = 268435456.
  const Case cases[] = {{"PRAGMA synchronous", 1},  // NORMAL
                        {"PRAGMA foreign_keys", 1},
                        {"PRAGMA mmap_size", 268435456},
                        {"PRAGMA temp_store", 2}};  // MEMORY
  for (const Case& c : cases) {
    auto st = g->conn().prepare(c.pragma);
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->col_i64(0), c.expected) << c.pragma;
  }
}

TEST(StoreOpen, ReopenKeepsTheStoredSnapshotAndEverythingElse) {
  TempDir tmp;
  {
    // The inner scope closes the store, so the open further down starts from what is on disk.
    auto store = open_ok(tmp.path());
    ASSERT_TRUE(store->create_layer("L", LayerKind::Wind));
    ASSERT_TRUE(store->set_meta("ui_dialog_memory", "{\"x\":1}"));
  }
  const auto db_file = tmp.path() / "project.db";
  std::vector<std::vector<std::string>> schema, meta, layers;
  {
    RawDb db(db_file);
    schema = db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
    meta = db.rows("SELECT key, value FROM project_meta ORDER BY key");
    layers = db.rows("SELECT * FROM layer");
  }
  AppConfig other = testing::test_defaults();
  // Makes the defaults differ from the stored snapshot. If reopening rewrote config_snapshot, the
  // comparison of project_meta below would fail.
  other.tiles.zoom_cutoff = 9;
  auto again = SqliteStore::open_with_defaults(tmp.path(), other);
  ASSERT_TRUE(again) << again.error().message();
  RawDb db(db_file);
  EXPECT_EQ(db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), schema);
  EXPECT_EQ(db.rows("SELECT key, value FROM project_meta ORDER BY key"), meta);
  EXPECT_EQ(db.rows("SELECT * FROM layer"), layers);
}

// Builds a small database by hand for each stored text, then opens it as a project. Numbers up to
// 2 open and end up as version 2, even -5; a higher number is refused as too new; text that is not
// a 32-bit integer is a storage error. 2147483647 is the largest value that still parses, so it
// counts as too new, while 2147483648 is a parse error.
TEST(StoreOpen, StoredVersionTexts) {
  struct Case {
    std::optional<std::string> stored;  // absent: no schema_version entry
    enum { Opens, Storage, TooNew } outcome;
    const char* detail;  // a piece of the error text
  };
  const Case cases[] = {
      {std::nullopt, Case::Opens, ""},
      {"0", Case::Opens, ""},
      {"1", Case::Opens, ""},
      {"2", Case::Opens, ""},
      {"+2", Case::Opens, ""},
      {"-5", Case::Opens, ""},
      {"3", Case::TooNew, "schema version unsupported: file has 3, app supports up to 2"},
      {"2147483647", Case::TooNew, "file has 2147483647"},
      {"abc", Case::Storage, "invalid digit"},
      {"", Case::Storage, "empty"},
      {" 2", Case::Storage, "invalid digit"},
      {"2.0", Case::Storage, "invalid digit"},
      {"-", Case::Storage, "invalid digit"},
      {"2147483648", Case::Storage, "too large"},
      {"-2147483649", Case::Storage, "too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    TempDir tmp;
    const auto db_file = tmp.path() / "project.db";
    std::vector<std::vector<std::string>> before;
    {
      RawDb db(db_file);
      // The marker table makes the database visibly non-empty, and with project_meta it forms the
      // schema that a refused open must leave as it was.
      db.exec(
          "CREATE TABLE project_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) "
          "WITHOUT ROWID; CREATE TABLE marker (x); INSERT INTO marker VALUES (1);");
      if (c.stored) {
        db.exec("INSERT INTO project_meta VALUES ('schema_version', '" + *c.stored + "')");
      }
      // Taken before the open, in rowid order, so an added, dropped or altered table would show in
      // the comparison for the too-new case.
      before = db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
    }
    auto store = SqliteStore::open(tmp.path());
    RawDb db(db_file);
    switch (c.outcome) {
      case Case::Opens:
        ASSERT_TRUE(store) << store.error().message();
        // Opening moves the stored version up to 2, and also writes the entry when there was none.
        EXPECT_EQ(db.text("SELECT value FROM project_meta WHERE key = 'schema_version'"), "2");
        EXPECT_EQ(*(*store)->schema_version(), 2u);
        break;
      case Case::Storage:
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind(), CoreError::Kind::Storage);
        EXPECT_THAT(store.error().message(), HasSubstr(c.detail));
        break;
      case Case::TooNew:
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind(), CoreError::Kind::SchemaVersionUnsupported);
        EXPECT_EQ(store.error().supported(), 2u);
        EXPECT_THAT(store.error().message(), HasSubstr(c.detail));
        // Refused before anything changed: no table added, version kept.
        EXPECT_EQ(db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), before);
        EXPECT_EQ(db.text("SELECT value FROM project_meta WHERE key = 'schema_version'"),
                  *c.stored);
        break;
    }
  }
}

TEST(StoreOpen, EmptyFileGetsTheWholeSchema) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "project.db"); }
  // Confirms that the file is really empty, so the test covers a database file that exists but
  // holds no schema.
  ASSERT_EQ(std::filesystem::file_size(tmp.path() / "project.db"), 0u);
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  RawDb db(tmp.path() / "project.db");
  // plume_plane comes last in the creation order checked above, so its presence shows that schema
  // creation ran to its end.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'plume_plane'"), 1);
  EXPECT_EQ(*store->schema_version(), 2u);
}

TEST(StoreOpen, FolderThatCannotBeCreatedIsAnIoError) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "plain-file"); }
  // A folder cannot be created below a regular file, so this fails whatever rights the user
  // running the test has.
  auto store = SqliteStore::open(tmp.path() / "plain-file" / "sub");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), CoreError::Kind::Io);
}

// Restores the working directory however the test ends.
struct CwdGuard {
  std::filesystem::path saved = std::filesystem::current_path();
  ~CwdGuard() { std::filesystem::current_path(saved); }
};

TEST(StoreOpen, AFolderNamedLikeAUriIsAPlainPath) {
  TempDir tmp;
  // Declared after tmp and so destroyed first: the working directory is moved back out of the
  // temporary folder before that folder goes away.
  CwdGuard cwd;
  std::filesystem::current_path(tmp.path());
  // Read as a URI, this would be a throw-away in-memory database.
  const std::filesystem::path folder = "file:survey?mode=memory&cache=shared";
  {
    auto store = open_ok(folder);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->create_layer("kept", LayerKind::Sensor));
  }
  // The path is relative, so the folder must appear under the temporary directory with its name
  // unchanged, question mark included.
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / folder / "project.db"));
  auto again = open_ok(folder);
  ASSERT_TRUE(again);
  // The first store is closed by now, so finding the layer again shows that it was kept on disk
  // and not in memory.
  auto layers = again->list_layers();
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 1u);
  EXPECT_EQ((*layers)[0].name, "kept");

  // At this level a relative path is refused, although the store accepted a relative folder above.
  auto rel = Connection::open_file("relative.db");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().kind(), CoreError::Kind::InvalidInput);
}

// The write-ahead log gives its space back after a transaction that rolled
// back (as after a full disk) and when the store closes, even while another
// connection keeps the database open.
TEST(StoreWal, TruncatedAfterARollbackAndOnClose) {
  TempDir tmp;
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  const auto wal_size = [&] {
    std::error_code ec;
    // A missing log sets ec and is counted as size 0, so the checks hold whether the log is
    // truncated or removed.
    const auto n = std::filesystem::file_size(tmp.path() / "project.db-wal", ec);
    return ec ? uintmax_t{0} : n;
  };
  // SQLite itself removes the log when the last connection closes. With this one open, an empty
  // log after the store's close must be the store's own doing.
  RawDb other(tmp.path() / "project.db");  // so the store's close is not the last
  const LayerId layer = *store->create_layer("s", LayerKind::Sensor);
  const auto rows = testing::sensor_rows(20000);
  {
    auto g = store->lock();
    ASSERT_TRUE(g);
    auto tx = Transaction::begin(g->conn());
    ASSERT_TRUE(tx);
    NewSourceFile file;
    file.source_path = "survey.csv";
    file.display_name = "survey.csv";
    ASSERT_TRUE(insert_source_file(g->conn(), layer, 1, file, 1));
    auto sink = IngestSink::create(*tx, layer, LayerKind::Sensor, 1, 0);
    ASSERT_TRUE(sink);
    for (const SinkRow& r : rows) ASSERT_TRUE(sink->push(r));
    // Measured before the transaction ends: pages have already spilled from the cache into the
    // log, so the rollback has something to give back.
    EXPECT_GT(wal_size(), 1'000'000u);
  }  // rolled back
  EXPECT_EQ(wal_size(), 0u);
  // The sensor rows pushed before the rollback must not be counted.
  EXPECT_EQ(*store->layer_row_count(layer, LayerKind::Sensor), 0u);

  ASSERT_TRUE(testing::write_file(*store, layer, LayerKind::Sensor, rows));
  EXPECT_GT(wal_size(), 1'000'000u);
  store.reset();
  EXPECT_EQ(wal_size(), 0u);
  // The other connection still finds the 20000 rows after the log was emptied, so they had been
  // moved into the database file first.
  EXPECT_EQ(other.scalar("SELECT count(*) FROM sensor_point"), 20000);
}

TEST(StoreLock, AHolderThatFailsAbnormallyPoisonsTheStore) {
  TempDir tmp;
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create_layer("before", LayerKind::Sensor));
  try {
    // The guard is still alive when the exception is thrown, so it is destroyed during unwinding.
    // That is what marks the store as poisoned, unlike a guard that leaves its scope normally.
    auto g = store->lock();
    ASSERT_TRUE(g);
    throw std::runtime_error("job failed");
  } catch (const std::runtime_error&) {
  }
  const std::string expected =
      "invalid input: connection mutex poisoned: poisoned lock: another task failed inside";
  auto lock = store->lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(lock.error().message(), expected);
  // Every operation fails the same way, again and again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(store->list_layers().error().message(), expected);
    EXPECT_EQ(store->create_layer("x", LayerKind::Wind).error().message(), expected);
    EXPECT_EQ(store->get_meta("schema_version").error().message(), expected);
    EXPECT_EQ(store->wind_repo().fetch_all(LayerId(1)).error().message(), expected);
    EXPECT_EQ(store->sensor_repo().count(LayerId(1)).error().message(), expected);
    EXPECT_EQ(store->ensure_drawn_source_file(LayerId(1)).error().message(), expected);
  }
  // A fresh open of the same project is not poisoned.
  store.reset();
  auto reopened = open_ok(tmp.path());
  ASSERT_TRUE(reopened);
  // The one layer is "before"; the refused create_layer calls for "x" left nothing behind.
  EXPECT_EQ(reopened->list_layers()->size(), 1u);
}

TEST(StoreLock, AnOrdinaryErrorDoesNotPoison) {
  TempDir tmp;
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  // A failed lookup returns its error as a value, with no exception passing through a guard, so
  // the lock stays usable.
  EXPECT_FALSE(store->get_layer(LayerId(42)));
  { auto g = store->lock(); }
  EXPECT_TRUE(store->list_layers());
}

TEST(StoreTables, TextNamesOutsideTheFixedListAreRefused) {
  TempDir tmp;
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  {
    auto g = store->lock();
    ASSERT_TRUE(g);
    Connection& c = g->conn();
    // A table name cannot be bound as an SQL parameter and has to be part of the statement text,
    // so the helpers that take a name as text must match it against the fixed list before building
    // SQL.
    const std::string evil = "sensor_point WHERE 1; DROP TABLE layer; --";
    const std::string evil_index = "sensor_rtree; DROP TABLE layer; --";
    EXPECT_EQ(next_idx(c, evil, LayerId(1)).error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(row_count(c, evil, LayerId(1)).error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(layer_bbox(c, evil_index, LayerId(1)).error().message(),
              "invalid input: unknown spatial-index table: " + evil_index);
    EXPECT_EQ(prepare_index_insert(c, evil_index).error().kind(), CoreError::Kind::InvalidInput);
    // SQLite ignores case in table names, but the match against the list is exact, so the
    // upper-case spelling is refused as well.
    EXPECT_EQ(row_count(c, "SENSOR_POINT", LayerId(1)).error().kind(),
              CoreError::Kind::InvalidInput);
    // The fixed names work through the same entry points.
    EXPECT_EQ(*next_idx(c, "wind_sample", LayerId(1)), 0u);
    EXPECT_EQ(*row_count(c, "plume", LayerId(1)), 0u);
    EXPECT_EQ(*layer_bbox(c, "boundary_rtree", LayerId(1)), std::nullopt);
  }
  // Listing reads the layer table, so this would fail if a DROP TABLE from the names above had
  // run.
  EXPECT_TRUE(store->list_layers());
}

// Fixes which data table and spatial index each kind uses. Leaks and Sensor share a pair, so code
// that works by table must not assume that a table holds one kind only.
TEST(StoreTables, KindMap) {
  struct Case {
    LayerKind kind;
    const char* data;
    const char* index;
  };
  const Case cases[] = {{LayerKind::Sensor, "sensor_point", "sensor_rtree"},
                        {LayerKind::Wind, "wind_sample", "wind_rtree"},
                        {LayerKind::Boundaries, "boundary_feature", "boundary_rtree"},
                        {LayerKind::Plumes, "plume", "plume_rtree"},
                        {LayerKind::Leaks, "sensor_point", "sensor_rtree"}};
  for (const Case& c : cases) {
    EXPECT_EQ(table_name(data_table_for(c.kind)), c.data);
    EXPECT_EQ(table_name(index_table_for(c.kind)), c.index);
  }
}

TEST(RowIds, PackingAndTheLayerRange) {
  // Layer 5 occupies the ids from 5 * 2^32 up to one below 6 * 2^32. idx 7 packs to 21474836487,
  // and the largest idx, 0xFFFFFFFF, gives 25769803775, the last id before layer 6 begins.
  EXPECT_EQ(pack_rowid(LayerId(5), 7), 5 * 4294967296LL + 7);
  EXPECT_EQ(unpack_idx(pack_rowid(LayerId(5), 7)), 7u);
  EXPECT_EQ(pack_rowid(LayerId(5), 0xFFFFFFFFu), 6 * 4294967296LL - 1);
  auto r = layer_id_range(LayerId(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->low, 5 * 4294967296LL);
  EXPECT_EQ(r->last, 6 * 4294967296LL - 1);
  // 2147483647 is the highest layer id that fits: times 2^32 plus 0xFFFFFFFF it gives exactly 2^63
  // - 1. One more would overflow a signed 64-bit id, hence the refusal of 2147483648 below.
  auto top = layer_id_range(LayerId(2147483647));
  ASSERT_TRUE(top);
  EXPECT_GT(top->low, 0);
  EXPECT_EQ(top->last, INT64_MAX);
  EXPECT_EQ(pack_rowid(LayerId(2147483647), 0xFFFFFFFFu), INT64_MAX);
  for (int64_t bad : {int64_t{2147483648}, int64_t{-1}, INT64_MIN}) {
    auto e = layer_id_range(LayerId(bad));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              fmt::format("invalid input: layer id {} out of range for rowid packing", bad));
  }
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(4), "?,?,?,?");
}

TEST(RowIds, EpochMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(epoch_ms_at(epoch), 0);
  // Times before the epoch are clamped to 0 and do not turn negative.
  EXPECT_EQ(epoch_ms_at(epoch - seconds(5)), 0);
  // Fractions are cut, not rounded: 1234567 microseconds are 1234.567 ms and give 1234.
  EXPECT_EQ(epoch_ms_at(epoch + microseconds(1234567)), 1234);
  const int64_t now = now_ms();
  EXPECT_GT(now, 1600000000000);
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_ok(tmp_.path());
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use store_
    // without checking it.
    ASSERT_TRUE(store_);
  }
  std::filesystem::path db_file() const { return tmp_.path() / "project.db"; }
  LayerId make_layer(std::string_view name, LayerKind kind) {
    auto id = store_->create_layer(name, kind);
    EXPECT_TRUE(id) << id.error().message();
    // -1 stands in for a layer that could not be created; the failure is already recorded, and the
    // test goes on without reading an empty result.
    return id ? *id : LayerId(-1);
  }

  // Members are destroyed in reverse order, so the store closes before its temporary folder is
  // removed.
  TempDir tmp_;
  std::unique_ptr<SqliteStore> store_;
};

// Row indices start at 0 and file indices at 1, and each new one is the highest in use plus one.
TEST_F(StoreFixture, RowAndFileIndexRule) {
  const LayerId a = make_layer("a", LayerKind::Sensor);
  {
    auto g = store_->lock();
    EXPECT_EQ(*next_idx(g->conn(), DataTable::SensorPoint, a), 0u);
    EXPECT_EQ(*next_file_idx_in(g->conn(), a), 1u);
    EXPECT_EQ(*row_count(g->conn(), DataTable::SensorPoint, a), 0u);
    EXPECT_EQ(*layer_bbox(g->conn(), IndexTable::Sensor, a), std::nullopt);
  }
  const auto rows = testing::sensor_rows(3);
  ASSERT_TRUE(testing::write_file(*store_, a, LayerKind::Sensor, rows));
  RawDb db(db_file());
  // Takes the lock anew for each call and drops it on return, so the raw connection can change
  // rows between calls.
  auto next = [&] {
    auto g = store_->lock();
    return *next_idx(g->conn(), DataTable::SensorPoint, a);
  };
  EXPECT_EQ(next(), 3u);
  db.exec("DELETE FROM sensor_point WHERE idx = 2");
  EXPECT_EQ(next(), 2u);  // an index freed at the top is handed out again
  db.exec("DELETE FROM sensor_point WHERE idx = 0");
  EXPECT_EQ(next(), 2u);  // gaps below are not filled
  {
    auto g = store_->lock();
    // Deleting rows leaves the source_file entry in place, so file 1 still counts and the next
    // file is 2.
    EXPECT_EQ(*next_file_idx_in(g->conn(), a), 2u);
    EXPECT_EQ(*row_count(g->conn(), DataTable::SensorPoint, a), 1u);
    // An id that names no layer counts 0 and has no box.
    EXPECT_EQ(*row_count(g->conn(), DataTable::SensorPoint, LayerId(-9)), 0u);
  }
}

// A damaged file may number a layer's rows anywhere in 64 bits: new rows
// are numbered only where a 32-bit row index is left, never wrapped onto
// the rows there are, and a refusal says why.
TEST_F(StoreFixture, NewRowsAreNumberedOnlyWithinTheRowIndexRange) {
  const LayerId a = make_layer("a", LayerKind::Sensor);
  ASSERT_TRUE(testing::write_file(*store_, a, LayerKind::Sensor, testing::sensor_rows(1)));
  RawDb db(db_file());
  const std::string full = fmt::format(
      "storage error: adding rows: layer {} has no row number left above 4294967295", a.value);
  const struct {
    // Put on the layer's single row, so it is also the highest index there. The next one would be
    // idx + 1: -1 leads to 0 and 4294967294 to 4294967295, both valid, while -2 would lead to -1.
    const char* idx;  // of the layer's one row
    std::optional<uint32_t> next;
    // Holds the whole message when the range is used up; for the other refusals it is just the
    // number that the message must quote.
    std::string error;
  } cases[] = {
      {"-1", 0, ""},
      {"4294967294", 4294967295, ""},
      {"-2", std::nullopt, "-2"},
      {"4294967296", std::nullopt, "4294967296"},
      {"9223372036854775807", std::nullopt, "9223372036854775807"},
      {"-9223372036854775808", std::nullopt, "-9223372036854775808"},
      {"4294967295", std::nullopt, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idx);
    // Written through the raw connection, since the store's own numbering would not produce such
    // indices.
    db.exec(fmt::format("UPDATE sensor_point SET idx = {} WHERE layer_id = {}", c.idx, a.value));
    auto g = store_->lock();
    const auto got = next_idx(g->conn(), DataTable::SensorPoint, a);
    if (c.next) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.next);
    } else if (c.error == full) {
      EXPECT_EQ(got.error().message(), full);
    } else {
      EXPECT_EQ(got.error().message(),
                fmt::format("storage error: adding rows: layer {} has row numbers out of range "
                            "({} is one); the project file may be damaged",
                            a.value, c.error));
    }
  }

  // Two rows fit above 4294967293; of three, the third is refused and the
  // file's write rolls back whole.
  db.exec(fmt::format("UPDATE sensor_point SET idx = 4294967293 WHERE layer_id = {}", a.value));
  // The rows would need 4294967294, 4294967295 and 4294967296, and the last of these no longer
  // fits in 32 bits.
  const auto three = testing::write_file(*store_, a, LayerKind::Sensor, testing::sensor_rows(3));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), full);
  // So is moving a file of three rows into it.
  const LayerId b = make_layer("b", LayerKind::Sensor);
  const auto moved = testing::write_file(*store_, b, LayerKind::Sensor, testing::sensor_rows(3));
  ASSERT_TRUE(moved);
  const uint32_t files[] = {moved->file_idx};
  // The refusal must leave the source layer whole as well, so the count after it still finds the
  // three rows in b.
  EXPECT_EQ(store_->move_files(b, a, files).error().message(), full);
  EXPECT_EQ(*store_->sensor_repo().count(b), 3u);

  // Two rows take the last two numbers. This also shows that the refused writes used none up: had
  // a row of theirs stayed, there would not be room for both.
  const auto two = testing::write_file(*store_, a, LayerKind::Sensor, testing::sensor_rows(2));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(db.scalar(fmt::format("SELECT count(*) FROM sensor_point WHERE layer_id = {} AND idx "
                                  "IN (4294967293, 4294967294, 4294967295)",
                                  a.value)),
            3);
}

TEST_F(StoreFixture, LayerBoxComesFromTheSpatialIndexWidenedToFloats) {
  const LayerId exact = make_layer("exact", LayerKind::Sensor);
  const LayerId inexact = make_layer("inexact", LayerKind::Sensor);
  SensorPoint p;
  // 45.5 and 7.25 are exact in binary, so the 32-bit box equals the point. 45.1 and 45.2 are not,
  // so their box must lie strictly outside them, by less than 0.00004.
  p.lat = 45.5;
  p.lon = 7.25;
  const SinkRow one[] = {p};
  ASSERT_TRUE(testing::write_file(*store_, exact, LayerKind::Sensor, one));
  SensorPoint q;
  q.lat = 45.1;
  q.lon = 7.3;
  SensorPoint r;
  r.lat = 45.2;
  r.lon = 7.1;
  const SinkRow two[] = {q, r};
  ASSERT_TRUE(testing::write_file(*store_, inexact, LayerKind::Sensor, two));

  auto b = store_->sensor_repo().bbox_of(exact);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, (Bbox{45.5, 45.5, 7.25, 7.25}));
  auto w = store_->sensor_repo().bbox_of(inexact);
  ASSERT_TRUE(w && *w);
  EXPECT_LT((*w)->min_lat, 45.1);
  EXPECT_GT((*w)->min_lat, 45.1 - 0.00004);
  EXPECT_GT((*w)->max_lat, 45.2);
  EXPECT_LT((*w)->max_lat, 45.2 + 0.00004);
  EXPECT_LE((*w)->min_lon, 7.1);
  EXPECT_GE((*w)->max_lon, 7.3);
  EXPECT_EQ(*store_->sensor_repo().count(inexact), 2u);
  // 2147483648 is one above the highest layer id that can be packed, so the call reports an error
  // and not an empty box.
  auto bad = store_->sensor_repo().bbox_of(LayerId(2147483648));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("out of range for rowid packing"));
}

TEST_F(StoreFixture, LayerBoxEqualsTheFullScanOfItsIdRange) {
  // Layers that overlap, nest and lie apart, in several files each, enough
  // entries for a spatial index of several levels; shapes with real boxes.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Area {
    double lat, lon, size;
  };
  // The first and third areas are identical, the second lies inside them, the fifth encloses all
  // three, and the fourth is far away. Entries of different layers therefore mix in the tree, and
  // a search that strays outside its layer's id range can return a wrong edge.
  const Area areas[] = {
      {45.1, 7.1, 0.3}, {45.2, 7.2, 0.05}, {45.1, 7.1, 0.3}, {-33.3, 151.1, 1.7}, {45.0, 7.0, 0.6}};
  std::vector<LayerId> points;
  for (const Area& a : areas) {
    const LayerId l = make_layer(fmt::format("p{}", points.size()), LayerKind::Sensor);
    points.push_back(l);
    // Three files of 900 points make 2700 entries a layer and 13500 over the five layers.
    for (int file = 0; file < 3; ++file) {
      std::vector<SinkRow> rows;
      for (int i = 0; i < 900; ++i) {
        SensorPoint p;
        p.lat = a.lat + u(rng) * a.size;
        p.lon = a.lon + u(rng) * a.size;
        rows.emplace_back(p);
      }
      ASSERT_TRUE(testing::write_file(*store_, l, LayerKind::Sensor, rows));
    }
  }
  std::vector<LayerId> shapes;
  for (const Area& a : areas) {
    const LayerId l = make_layer(fmt::format("b{}", shapes.size()), LayerKind::Boundaries);
    shapes.push_back(l);
    std::vector<SinkRow> rows;
    for (int i = 0; i < 400; ++i) {
      const double lat = a.lat + u(rng) * a.size;
      const double lon = a.lon + u(rng) * a.size;
      // The offsets added to lat and lon are never negative, so each shape's minimum does not
      // exceed its maximum.
      rows.emplace_back(
          BoundaryFeature{std::nullopt, {1}, lat, lat + u(rng) * 0.01, lon, lon + u(rng) * 0.01});
    }
    ASSERT_TRUE(testing::write_file(*store_, l, LayerKind::Boundaries, rows));
  }
  const LayerId empty = make_layer("empty", LayerKind::Sensor);

  // The full scan of each layer's id range must give the same four values,
  // compared inside SQLite at full precision.
  RawDb db(db_file());
  const auto same_as_full_scan = [&](std::string_view table, LayerId l, const Bbox& b) {
    // 17 significant digits are enough to restore a double exactly, so plain equality is a fair
    // test. The query gives 1 only if all four edges match; over an id range without entries the
    // result is NULL, which scalar returns as 0.
    return db.scalar(fmt::format(
        "SELECT MIN(min_lat) = {:.17g} AND MAX(max_lat) = {:.17g} AND MIN(min_lon) = {:.17g} AND "
        "MAX(max_lon) = {:.17g} FROM {} WHERE id >= {} AND id <= {}",
        b.min_lat, b.max_lat, b.min_lon, b.max_lon, table, l.value << 32,
        (l.value << 32) + 0xFFFFFFFFll));
  };
  auto g = store_->lock();
  ASSERT_TRUE(g);
  for (const LayerId l : points) {
    const auto box = layer_bbox(g->conn(), IndexTable::Sensor, l);
    ASSERT_TRUE(box && *box) << l.value;
    EXPECT_EQ(same_as_full_scan("sensor_rtree", l, **box), 1) << l.value;
  }
  for (const LayerId l : shapes) {
    const auto box = layer_bbox(g->conn(), IndexTable::Boundary, l);
    ASSERT_TRUE(box && *box) << l.value;
    EXPECT_EQ(same_as_full_scan("boundary_rtree", l, **box), 1) << l.value;
  }
  EXPECT_EQ(*layer_bbox(g->conn(), IndexTable::Sensor, empty), std::nullopt);
  // The first point layer has entries in the sensor index but none in the boundary index, so an
  // existing layer also has no box when the wrong index is asked.
  EXPECT_EQ(*layer_bbox(g->conn(), IndexTable::Boundary, points[0]), std::nullopt);
}

TEST_F(StoreFixture, TheLastPackableLayerHasItsWholeRange) {
  // The id counter is just below the limit: the next layer gets 2147483647,
  // whose ids end at the largest 64-bit integer.
  {
    RawDb db(db_file());
    // AUTOINCREMENT hands out the stored sequence value plus one, so the next layer id is
    // 2147483647. No layer has been created yet, so sqlite_sequence has no entry for the table and
    // a plain insert is enough.
    db.exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('layer', 2147483646)");
  }
  const LayerId top = make_layer("top", LayerKind::Sensor);
  ASSERT_EQ(top, LayerId(2147483647));
  SensorPoint p;
  p.lat = 45.5;
  p.lon = 7.25;
  const SinkRow rows[] = {p, p};
  ASSERT_TRUE(testing::write_file(*store_, top, LayerKind::Sensor, rows));
  {
    RawDb db(db_file());
    // Moves the second row to the highest index in both tables, since data row and index entry are
    // linked by the packed id. Its entry then has the id 2^63 - 1.
    db.exec(
        fmt::format("UPDATE sensor_point SET idx = 4294967295 WHERE idx = 1; UPDATE "
                    "sensor_rtree SET id = {} WHERE id = {}",
                    INT64_MAX, pack_rowid(top, 1)));
  }
  EXPECT_EQ(*store_->sensor_repo().bbox_of(top), (Bbox{45.5, 45.5, 7.25, 7.25}));
  // The end of this layer's range has to be compared inclusively: an exclusive bound would be
  // 2^63, which a signed 64-bit integer cannot hold. The count of 0 below shows that the entry at
  // the very end was removed too.
  ASSERT_TRUE(store_->delete_layer(top));
  RawDb db(db_file());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_rtree"), 0);
  EXPECT_TRUE(testing::store_problems(db_file()).empty());
}

}  // namespace
}  // namespace qv::storage
