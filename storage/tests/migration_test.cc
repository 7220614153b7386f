// Opening a project written by an older version: the layer table rebuilt
// for the five kinds, the retired flux-plane layers removed with everything
// that hung off them, the id counter kept, missing columns added, data rows
// untouched, and a second open changing nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/store.h"
#include "storage/tests/store_checks.h"

namespace qv::storage {
namespace {

using test_support::TempDir;
using ::testing::HasSubstr;
using testing::RawDb;

using Rows = std::vector<std::vector<std::string>>;

// A version-1 project: a kind list with 'flux_planes' and without 'leaks',
// the flux_plane tables, no plume_plane, and tables that lack the columns
// added later (alt_ttf, rose_json, the flow-rate statistics).
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE project_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
INSERT INTO project_meta VALUES ('schema_version', '1');
CREATE TABLE layer (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('sensor', 'wind', 'boundaries', 'plumes', 'flux_planes')),
  visible INTEGER NOT NULL DEFAULT 1,
  palette_json TEXT,
  filter_expr TEXT,
  style_json TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (name, kind));
CREATE TABLE source_file (
  layer_id INTEGER NOT NULL REFERENCES layer(id) ON DELETE CASCADE,
  file_idx INTEGER NOT NULL,
  source_path TEXT NOT NULL,
  display_name TEXT NOT NULL,
  template_id TEXT,
  column_mapping_json TEXT,
  row_count INTEGER NOT NULL DEFAULT 0,
  ingest_ts_ms INTEGER NOT NULL,
  PRIMARY KEY (layer_id, file_idx)) WITHOUT ROWID;
CREATE TABLE sensor_point (
  layer_id INTEGER NOT NULL, idx INTEGER NOT NULL, file_idx INTEGER NOT NULL,
  lat REAL NOT NULL, lon REAL NOT NULL, ts_ms INTEGER, altitude REAL, pitch REAL, roll REAL,
  heading REAL, ground_speed REAL, value REAL, extras_json TEXT,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file (layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX idx_sensor_point_file ON sensor_point (layer_id, file_idx);
CREATE VIRTUAL TABLE sensor_rtree USING rtree (id, min_lat, max_lat, min_lon, max_lon);
CREATE TABLE wind_sample (
  layer_id INTEGER NOT NULL, idx INTEGER NOT NULL, file_idx INTEGER NOT NULL,
  lat REAL NOT NULL, lon REAL NOT NULL, ts_ms INTEGER, speed_ms REAL NOT NULL,
  direction_deg REAL NOT NULL, height_m REAL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file (layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE VIRTUAL TABLE wind_rtree USING rtree (id, min_lat, max_lat, min_lon, max_lon);
CREATE TABLE plume (
  layer_id INTEGER NOT NULL, idx INTEGER NOT NULL, file_idx INTEGER NOT NULL,
  name TEXT, geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file (layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE VIRTUAL TABLE plume_rtree USING rtree (id, min_lat, max_lat, min_lon, max_lon);
CREATE TABLE flux_plane (
  layer_id INTEGER NOT NULL, idx INTEGER NOT NULL, file_idx INTEGER NOT NULL,
  q_kg_per_hour REAL, geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file (layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE VIRTUAL TABLE flux_plane_rtree USING rtree (id, min_lat, max_lat, min_lon, max_lon);
)sql";

// Layers 1 sensor, 2 wind, 3 flux planes, 4 plumes, 5 flux planes; layer 6
// was created and deleted, so the counter stands at 6.
constexpr const char* kVersion1Rows = R"sql(
INSERT INTO layer VALUES (1, 'Survey', 'sensor', 0, 'pal', 'flt', '{"s":1}', 100, 200);
INSERT INTO layer VALUES (2, 'Wind', 'wind', 1, NULL, NULL, NULL, 110, 210);
INSERT INTO layer VALUES (3, 'Planes A', 'flux_planes', 1, NULL, NULL, NULL, 120, 220);
INSERT INTO layer VALUES (4, 'Plume', 'plumes', 1, NULL, NULL, NULL, 130, 230);
INSERT INTO layer VALUES (5, 'Planes B', 'flux_planes', 1, NULL, NULL, NULL, 140, 240);
INSERT INTO layer VALUES (6, 'Gone', 'sensor', 1, NULL, NULL, NULL, 150, 250);
DELETE FROM layer WHERE id = 6;
INSERT INTO source_file VALUES (1, 1, '/d/a.csv', 'a.csv', 'tdlas', NULL, 3, 1000);
INSERT INTO source_file VALUES (2, 1, '/d/w.csv', 'w.csv', NULL, NULL, 2, 1001);
INSERT INTO source_file VALUES (3, 1, '<algorithm:flux>', 'planes', NULL, NULL, 2, 1002);
INSERT INTO source_file VALUES (4, 1, '(drawn)', 'Drawn features', NULL, NULL, 1, 1003);
INSERT INTO source_file VALUES (5, 1, '<algorithm:flux>', 'planes', NULL, NULL, 1, 1004);
INSERT INTO source_file VALUES (5, 2, '<algorithm:flux>', 'planes', NULL, NULL, 0, 1005);
INSERT INTO sensor_point VALUES (1, 0, 1, 45.0, 7.0, 1700000000000, 100, 1, 2, 3, 4, 50.5, x'28b52ffd');
INSERT INTO sensor_point VALUES (1, 1, 1, 45.1, 7.1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO sensor_point VALUES (1, 2, 1, 45.2, 7.2, 1700000001000, 101, NULL, NULL, NULL, NULL, 60, NULL);
INSERT INTO sensor_rtree VALUES (4294967296, 45.0, 45.0, 7.0, 7.0);
INSERT INTO sensor_rtree VALUES (4294967297, 45.1, 45.1, 7.1, 7.1);
INSERT INTO sensor_rtree VALUES (4294967298, 45.2, 45.2, 7.2, 7.2);
INSERT INTO wind_sample VALUES (2, 0, 1, 45.0, 7.0, 5, 3.5, 270, 10);
INSERT INTO wind_sample VALUES (2, 1, 1, 45.5, 7.5, 6, 4.5, 90, NULL);
INSERT INTO wind_rtree VALUES (8589934592, 45.0, 45.0, 7.0, 7.0);
INSERT INTO wind_rtree VALUES (8589934593, 45.5, 45.5, 7.5, 7.5);
INSERT INTO plume VALUES (4, 0, 1, 'P1', x'0103000000');
INSERT INTO plume_rtree VALUES (17179869184, 45.0, 45.1, 7.0, 7.1);
INSERT INTO flux_plane VALUES (3, 0, 1, 1.5, x'0102');
INSERT INTO flux_plane VALUES (3, 1, 1, 2.5, x'0102');
INSERT INTO flux_plane VALUES (5, 0, 1, 3.5, x'0102');
INSERT INTO flux_plane_rtree VALUES (12884901888, 45.0, 45.1, 7.0, 7.1);
)sql";

// Every row of every ordinary table, by table name.
std::map<std::string, Rows> dump(RawDb& db) {
  // Virtual tables are skipped, but the ordinary shadow tables in which SQLite keeps an rtree's
  // content are included, and so is sqlite_sequence with the id counter. A comparison of two dumps
  // therefore covers the spatial indexes and the next id as well.
  std::map<std::string, Rows> out;
  for (const auto& t : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT "
                               "LIKE 'CREATE VIRTUAL%' ORDER BY name")) {
    // Sorting by the first two columns gives a stable order for tables keyed by layer and index.
    // It also means that a table with a single column would make this query fail.
    out[t[0]] = db.rows(fmt::format("SELECT * FROM \"{}\" ORDER BY 1, 2", t[0]));
  }
  // Adds the schema text under a key of its own, so a table or index that was recreated
  // differently shows up even when the rows are equal.
  out["(schema)"] = db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  return out;
}

// Gives each test a version-1 project in its own directory. The migration runs inside
// SqliteStore::open, so a test changes the old file through RawDb first, then opens the store,
// then reads the file again through a new RawDb. The raw connections used before an open sit in
// their own scopes, so they are gone when the store takes over the file.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RawDb db(db_file());
    db.exec(kVersion1Schema);
    db.exec(kVersion1Rows);
  }
  // SqliteStore::open receives the directory and works on project.db inside it, so this name has
  // to match.
  std::filesystem::path db_file() const { return tmp_.path() / "project.db"; }

  TempDir tmp_;
};

TEST_F(MigrationTest, Version1BecomesVersion2WithoutLosingOrOrphaningRows) {
  // Snapshots taken before the migration, to be compared with the same queries afterwards.
  Rows files_before, sensor_before, wind_before, plume_before, rtree_before;
  {
    RawDb db(db_file());
    // Checks the starting point: layer 6 was deleted, but AUTOINCREMENT keeps its id in
    // sqlite_sequence. The id check near the end of this test depends on it.
    ASSERT_EQ(db.scalar("SELECT seq FROM sqlite_sequence WHERE name = 'layer'"), 6);
    // Layers 3 and 5 are the flux-plane layers whose files must go. The others are at risk as
    // well: source_file refers to layer with ON DELETE CASCADE, and with foreign keys enforced,
    // dropping the old layer table would delete its rows implicitly and take the files and their
    // data along.
    files_before = db.rows("SELECT * FROM source_file WHERE layer_id NOT IN (3, 5) ORDER BY 1, 2");
    // Columns are named here because the migration adds new ones. With SELECT * the rows would
    // differ in width afterwards even if no value had changed.
    sensor_before = db.rows(
        "SELECT layer_id, idx, file_idx, lat, lon, ts_ms, altitude, pitch, roll, heading, "
        "ground_speed, value, extras_json FROM sensor_point ORDER BY 1, 2");
    wind_before = db.rows(
        "SELECT layer_id, idx, file_idx, lat, lon, ts_ms, speed_ms, direction_deg, height_m FROM "
        "wind_sample ORDER BY 1, 2");
    plume_before = db.rows("SELECT layer_id, idx, file_idx, name, geom_wkb FROM plume");
    // Packed ids contain the layer id, so rows from the three indexes do not collide and ordering
    // by id is unambiguous: layer 1 starts at 4294967296, layer 2 at 8589934592, layer 4 at
    // 17179869184.
    rtree_before = db.rows(
        "SELECT * FROM sensor_rtree UNION ALL SELECT * FROM wind_rtree UNION ALL SELECT * FROM "
        "plume_rtree ORDER BY 1");
  }

  // The returned store stays open for the rest of the test, while the raw connection below reads
  // the same file beside it.
  auto opened = SqliteStore::open(tmp_.path());
  ASSERT_TRUE(opened) << opened.error().message();
  SqliteStore& store = **opened;

  RawDb db(db_file());
  EXPECT_EQ(db.text("SELECT value FROM project_meta WHERE key = 'schema_version'"), "2");
  // SQLite cannot alter a CHECK in place, so finding 'leaks' in the stored table text shows that
  // the table was rebuilt.
  EXPECT_THAT(db.text("SELECT sql FROM sqlite_master WHERE name = 'layer'"), HasSubstr("'leaks'"));
  // The pattern also matches flux_plane_rtree and its shadow tables, so a leftover part of the
  // index would be counted too.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'flux_plane%'"), 0);
  // The version-1 schema has none of these four names, one table and three indexes, so a count of
  // 4 means that the open created them.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('plume_plane', "
                      "'idx_sensor_agg', 'idx_wind_sample_file', 'idx_plume_file')"),
            4);

  // The surviving layers keep every field; the flux-plane layers are gone.
  EXPECT_EQ(db.rows("SELECT * FROM layer ORDER BY id"),
            (Rows{{"1", "Survey", "sensor", "0", "pal", "flt", "{\"s\":1}", "100", "200"},
                  {"2", "Wind", "wind", "1", "NULL", "NULL", "NULL", "110", "210"},
                  {"4", "Plume", "plumes", "1", "NULL", "NULL", "NULL", "130", "230"}}));
  auto layer = store.get_layer(LayerId(1));
  ASSERT_TRUE(layer);
  // Reads the migrated row through the store as well: visible 0 becomes false and the style text
  // is kept. The palette and filter values have no field in Layer and are covered by the raw
  // comparison above.
  EXPECT_EQ(*layer, (Layer{LayerId(1), "Survey", LayerKind::Sensor, false, "{\"s\":1}", 100, 200}));

  // Source files and data rows: untouched, apart from the new columns.
  EXPECT_EQ(db.rows("SELECT * FROM source_file ORDER BY 1, 2"), files_before);
  // The column list must stay identical to the one used for the snapshot, in the same order, or
  // the comparison loses its meaning.
  EXPECT_EQ(db.rows("SELECT layer_id, idx, file_idx, lat, lon, ts_ms, altitude, pitch, roll, "
                    "heading, ground_speed, value, extras_json FROM sensor_point ORDER BY 1, 2"),
            sensor_before);
  EXPECT_EQ(db.rows("SELECT layer_id, idx, file_idx, lat, lon, ts_ms, speed_ms, direction_deg, "
                    "height_m FROM wind_sample ORDER BY 1, 2"),
            wind_before);
  EXPECT_EQ(db.rows("SELECT layer_id, idx, file_idx, name, geom_wkb FROM plume"), plume_before);
  EXPECT_EQ(db.rows("SELECT * FROM sensor_rtree UNION ALL SELECT * FROM wind_rtree UNION ALL "
                    "SELECT * FROM plume_rtree ORDER BY 1"),
            rtree_before);
  // The old file holds three sensor rows, so a count of 3 means the added column is NULL in each
  // one. The same goes for the two wind rows below.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_point WHERE alt_ttf IS NULL"), 3);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM wind_sample WHERE rose_json IS NULL"), 2);
  EXPECT_EQ(db.rows("SELECT flow_rate_kg_per_hour, flow_rate_mean_kg_per_hour, "
                    "flow_rate_min_kg_per_hour, flow_rate_max_kg_per_hour, flow_rate_spread_pct "
                    "FROM plume"),
            (Rows{{"NULL", "NULL", "NULL", "NULL", "NULL"}}));

  // No orphans anywhere, and the spatial indexes match their rows.
  EXPECT_TRUE(db.rows("PRAGMA foreign_key_check").empty());
  // Needed beside the foreign key check because rtree tables carry no foreign keys, so a stray
  // index entry would not show up there.
  const auto problems = testing::store_problems(db_file());
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));

  // No id is handed out twice: not 5 (a removed flux layer) nor 6.
  auto leaks = store.create_layer("Leaks", LayerKind::Leaks);
  ASSERT_TRUE(leaks) << leaks.error().message();
  // The highest surviving id is 4. A rebuild that lost the counter would hand out 5 next, the id
  // of a removed flux layer, while the kept counter of 6 gives 7.
  EXPECT_EQ(*leaks, LayerId(7));
  // The new layer starts without files, so nothing left over from a removed layer is attached to
  // it.
  EXPECT_TRUE(store.list_files(*leaks)->empty());
  auto drawn = store.ensure_drawn_source_file(*leaks);
  EXPECT_EQ(*drawn, 1u);
  EXPECT_EQ(*store.wind_repo().count(LayerId(2)), 2u);
}

// An older file's counts may be off (kept by other code): made true by the
// migration, since the layer list reads them instead of counting rows.
TEST_F(MigrationTest, SourceFileCountsBecomeTheRowsTheFilesHold) {
  {
    // Plants three kinds of wrong count: 9 for a file with three rows, 0 for a file with one row,
    // and 5 for a file that holds none.
    RawDb db(db_file());
    db.exec("UPDATE source_file SET row_count = 9 WHERE layer_id = 1");
    db.exec("UPDATE source_file SET row_count = 0 WHERE layer_id = 4");
    db.exec("INSERT INTO source_file VALUES (2, 2, '/d/e.csv', 'e.csv', NULL, NULL, 5, 1006)");
  }
  auto opened = SqliteStore::open(tmp_.path());
  ASSERT_TRUE(opened) << opened.error().message();
  RawDb db(db_file());
  // Layer 2's first file was already right at 2 and stays so, and its empty second file drops from
  // 5 to 0. The files of layers 3 and 5 are missing because those layers were removed.
  EXPECT_EQ(db.rows("SELECT layer_id, file_idx, row_count FROM source_file ORDER BY 1, 2"),
            (Rows{{"1", "1", "3"}, {"2", "1", "2"}, {"2", "2", "0"}, {"4", "1", "1"}}));
  SqliteStore& store = **opened;
  const auto layers = store.list_layers();
  ASSERT_TRUE(layers);
  for (const Layer& l : *layers) {
    // Compares the total kept in source_file with a real count of the data rows. The real count
    // needs the kind to find the right table. For layer 2 the stored side is 2 + 0 and the wind
    // table holds 2 rows.
    EXPECT_EQ(*store.layer_stored_row_count(l.id), *store.layer_row_count(l.id, l.kind)) << l.name;
  }
  const auto problems = testing::store_problems(db_file());
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
}

TEST_F(MigrationTest, ASecondOpenChangesNothing) {
  { ASSERT_TRUE(SqliteStore::open(tmp_.path())); }
  // The baseline is the file after the first open, since that one does migrate. The store from
  // that open was a temporary and is already gone.
  std::map<std::string, Rows> first;
  {
    RawDb db(db_file());
    first = dump(db);
  }
  { ASSERT_TRUE(SqliteStore::open(tmp_.path())); }
  RawDb db(db_file());
  // Equality covers rows, schema text, the id counter and the index shadow tables, so even a
  // rebuild that kept the same rows but altered a definition would be noticed.
  EXPECT_EQ(dump(db), first);
}

TEST_F(MigrationTest, AFailureInsideTheRebuildLeavesTheOldTable) {
  std::map<std::string, Rows> before;
  {
    RawDb db(db_file());
    // A kind that the new table refuses makes the copy fail half-way.
    db.exec("PRAGMA ignore_check_constraints = ON");
    db.exec("INSERT INTO layer VALUES (8, 'Odd', 'mystery', 1, NULL, NULL, NULL, 1, 1)");
    // Taken after the insert, so the expected state includes the odd row and the counter it raised
    // to 8.
    before = dump(db);
  }
  auto opened = SqliteStore::open(tmp_.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Storage);
  // SQLite's own message is passed on inside the Storage error, which tells this failure apart
  // from other reasons for a failed open.
  EXPECT_THAT(opened.error().message(), HasSubstr("CHECK constraint failed"));
  RawDb db(db_file());
  // Compares the whole file, not just the layer table: the flux-plane tables, their rows and
  // schema version 1 must also be as before, so no step of the failed migration may persist.
  EXPECT_EQ(dump(db), before);
}

// Shows that either sign is enough by itself: a kind list without 'leaks', or a leftover
// flux_plane table beside a kind list that is already complete. It is a plain TEST because each
// case builds its own small file and has no use for the full version-1 project.
TEST(MigrationTrigger, EitherSignTriggersTheRebuild) {
  struct Case {
    const char* kinds;
    bool flux_table;
  };
  const Case cases[] = {
      {"'sensor', 'wind', 'boundaries', 'plumes'", false},
      {"'sensor', 'wind', 'boundaries', 'plumes', 'leaks'", true},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that one case cannot see the database of another.
    TempDir tmp;
    {
      RawDb db(tmp.path() / "project.db");
      // The file holds no project_meta table, so the rebuild cannot depend on a recorded version
      // number and has to be decided from the schema. The case's kind list is placed into the
      // CHECK, and layer 3 sets the id counter to 3.
      db.exec(fmt::format(
          "CREATE TABLE layer (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, kind "
          "TEXT NOT NULL CHECK (kind IN ({})), visible INTEGER NOT NULL DEFAULT 1, palette_json "
          "TEXT, filter_expr TEXT, style_json TEXT, created_at_ms INTEGER NOT NULL, "
          "updated_at_ms INTEGER NOT NULL, UNIQUE (name, kind));"
          "INSERT INTO layer VALUES (3, 'W', 'wind', 1, NULL, NULL, NULL, 1, 2);",
          c.kinds));
      // One column and no rows are enough, as the presence of the table is the sign under test.
      if (c.flux_table) db.exec("CREATE TABLE flux_plane (layer_id INTEGER)");
    }
    auto store = SqliteStore::open(tmp.path());
    ASSERT_TRUE(store) << store.error().message();
    RawDb db(tmp.path() / "project.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'flux_plane'"), 0);
    // Tests two things at once: the table accepts 'leaks', which the first case's CHECK would have
    // refused, and the counter of 3 survived, giving id 4.
    EXPECT_EQ(*(*store)->create_layer("L", LayerKind::Leaks), LayerId(4));
    // The layer that existed before the rebuild was copied under its old id.
    EXPECT_EQ((*store)->get_layer(LayerId(3))->name, "W");
  }
}

}  // namespace
}  // namespace qv::storage
