// Moving and deleting whole source files: rows, file records and
// spatial-index entries move or go together, one transaction per call, and
// the store's invariants hold afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

using ::testing::ElementsAre;
using testing::RawDb;
using ::testing::SizeIs;
using Rows = std::vector<std::vector<std::string>>;

// Checks moving and deleting of whole source files between layers of a real store. Each test
// writes files through the store, calls `move_files` or `delete_files`, and then reads the
// database file back with plain SQL through `RawDb`, so that the store's own readers do not have
// to vouch for its writers. Where a call must change nothing, a dump of the tables taken before it
// is compared with one taken after. `expect_consistent` closes most scenarios, because a matching
// row list alone would not show a stray index entry or a wrong row count.
class FileOpsTest : public test_support::StoreTest {
 protected:
  // One file of n sensor rows whose values number them from `first`.
  uint32_t write_points(LayerId layer, int n, int first, LayerKind kind = LayerKind::Sensor) {
    // The path is made from `first`, so files that start at different numbers also have different
    // source paths, such as /data/f1000.csv.
    auto w = testing::write_file(*store_, layer, kind, testing::sensor_rows(n, first),
                                 fmt::format("/data/f{}.csv", first));
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that has a value.
    // A failed write therefore returns 0, which is no file's index here, as numbering starts at 1.
    EXPECT_TRUE(w) << w.error().message();
    return w ? w->file_idx : 0;
  }
  void expect_consistent() {
    // The checker returns one text per broken invariant; joining them by line puts them all into a
    // single failure message.
    const auto problems = testing::store_problems(db_file());
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
  }
  // (idx, file_idx, value) of the layer's points, by idx.
  Rows points(LayerId l) {
    RawDb db(db_file());
    // The cast makes values print as "20000" and not "20000.0", which keeps the expected tables
    // below short.
    return db.rows(fmt::format(
        "SELECT idx, file_idx, CAST(value AS INTEGER) FROM sensor_point WHERE layer_id = {} "
        "ORDER BY idx",
        l.value));
  }
  // Everything stored of one row and its index entry, keys left out.
  std::vector<std::string> stored(LayerId l, int64_t idx) {
    RawDb db(db_file());
    // An index entry has the id layer * 2^32 + idx: row 100 of layer 2 is 8589934692. The inner
    // join gives no row if either the point or its entry is absent, and the result is then empty.
    // `quote` shows the extras as the bytes stored, so a copy that was decoded and packed
    // differently would not compare equal.
    const auto r = db.rows(fmt::format(
        "SELECT p.lat, p.lon, p.ts_ms, p.altitude, p.alt_ttf, p.value, quote(p.extras_json), "
        "r.min_lat, r.max_lat, r.min_lon, r.max_lon FROM sensor_point AS p JOIN sensor_rtree AS "
        "r ON r.id = p.layer_id * 4294967296 + p.idx WHERE p.layer_id = {} AND p.idx = {}",
        l.value, idx));
    return r.empty() ? std::vector<std::string>{} : r[0];
  }
};

// Both layers hold several files, so that neither file nor row numbers can stay the same by
// chance. Source file 2 has rows 4..7 and the late row 20, file 5 has rows 16..19; they must
// become files 4 and 5 of the destination, with rows from 100 on.
TEST_F(FileOpsTest, MovedFilesFollowTheDestinationsLastFileAndRow) {
  const LayerId src = make("src", LayerKind::Sensor);
  const LayerId dst = make("dst", LayerKind::Sensor);
  // The values tell the files apart afterwards: file 2 starts at 2000 and its first value is
  // 20000, file 5 starts at 50000.
  for (int f = 0; f < 5; ++f) write_points(src, 4, 1000 * (f + 1));  // files 1..5
  write_points(dst, 40, 0);
  write_points(dst, 30, 40);
  write_points(dst, 30, 70);  // files 1..3, rows 0..99
  // A hand-placed point lands in file 2 after file 5's rows.
  ASSERT_EQ(*store_->sensor_repo().insert_one(src, 2, testing::sample_point(2999)), 20u);
  RawDb db(db_file());
  // Gives file 5 a column mapping and no template, so that the comparison of records covers a set
  // and a NULL field. The doubled braces are fmt's escape for single ones.
  db.exec(fmt::format(
      "UPDATE source_file SET column_mapping_json = '{{\"lat\":1}}', template_id = NULL WHERE "
      "layer_id = {} AND file_idx = 5",
      src.value));
  // The layer and file numbers are left out, since those are what the move changes.
  const Rows file_records_before = db.rows(fmt::format(
      "SELECT source_path, display_name, template_id, column_mapping_json, row_count, "
      "ingest_ts_ms FROM source_file WHERE layer_id = {} AND file_idx IN (2, 5) ORDER BY "
      "file_idx",
      src.value));
  // Row 4 is the first of file 2, after rows 0..3 of file 1. Both rows have to be read now,
  // because the move takes them out of the source.
  const std::vector<std::string> first_of_file2 = stored(src, 4);
  const std::vector<std::string> hand_placed = stored(src, 20);

  const uint32_t files[] = {2, 5};
  auto moved = store_->move_files(src, dst, files);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->files_moved, 2u);
  // Five rows of file 2, the hand-placed one included, and four of file 5.
  EXPECT_EQ(moved->rows_moved, 9u);

  // Files 4 and 5 of the destination, with the records copied unchanged.
  EXPECT_EQ(db.rows(fmt::format(
                "SELECT source_path, display_name, template_id, column_mapping_json, row_count, "
                "ingest_ts_ms FROM source_file WHERE layer_id = {} AND file_idx IN (4, 5) ORDER "
                "BY file_idx",
                dst.value)),
            file_records_before);
  // File 2's rows in their old order from 100 on, then file 5's.
  const Rows dst_rows = points(dst);
  // Has to stop the test on failure: the range below starts at `begin() + 100`, which a shorter
  // list does not have.
  ASSERT_THAT(dst_rows, SizeIs(109));
  // The order is by file first and by old index within a file. Source row 20 therefore lands at
  // 104, ahead of file 5's rows, although those had the lower indices 16..19.
  EXPECT_EQ(Rows(dst_rows.begin() + 100, dst_rows.end()), (Rows{{"100", "4", "20000"},
                                                                {"101", "4", "20010"},
                                                                {"102", "4", "20020"},
                                                                {"103", "4", "20030"},
                                                                {"104", "4", "29990"},
                                                                {"105", "5", "50000"},
                                                                {"106", "5", "50010"},
                                                                {"107", "5", "50020"},
                                                                {"108", "5", "50030"}}));
  // Values, compressed extras and index boxes carried as stored.
  EXPECT_EQ(stored(dst, 100), first_of_file2);
  EXPECT_EQ(stored(dst, 104), hand_placed);
  // The source keeps its other files, untouched.
  EXPECT_EQ(db.rows(fmt::format("SELECT file_idx FROM source_file WHERE layer_id = {} ORDER BY "
                                "file_idx",
                                src.value)),
            (Rows{{"1"}, {"3"}, {"4"}}));
  // 21 rows less the 9 moved.
  EXPECT_THAT(points(src), SizeIs(12));
  // The half-open range from layer * 2^32 to the next layer's start holds every index id of the
  // source. Counting there finds entries left behind without a row, which a join would hide.
  EXPECT_EQ(db.scalar(fmt::format("SELECT COUNT(*) FROM sensor_rtree WHERE id >= {} AND id < {}",
                                  src.value << 32, (src.value + 1) << 32)),
            12);
  expect_consistent();
}

// The list of files is treated as a set, and indices that the source does not have are passed over
// without an error. Counting file 2 three times would give 4 files and 8 rows instead of 2 and 4.
TEST_F(FileOpsTest, FilesListedTwiceOrMissingMoveOnce) {
  const LayerId src = make("src", LayerKind::Sensor);
  const LayerId dst = make("dst", LayerKind::Sensor);
  write_points(src, 3, 0);
  write_points(src, 2, 10);
  write_points(src, 2, 20);
  write_points(dst, 1, 90);
  // 2 twice, 9 not a file of src, 3 once.
  const uint32_t files[] = {2, 9, 2, 3, 2};
  auto moved = store_->move_files(src, dst, files);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->files_moved, 2u);
  EXPECT_EQ(moved->rows_moved, 4u);
  // The destination already has file 1 with row 0, so source files 2 and 3 happen to keep their
  // numbers while their rows are renumbered from 1.
  EXPECT_EQ(points(dst), (Rows{{"0", "1", "900"},
                               {"1", "2", "100"},
                               {"2", "2", "110"},
                               {"3", "3", "200"},
                               {"4", "3", "210"}}));
  EXPECT_EQ(points(src), (Rows{{"0", "1", "0"}, {"1", "1", "10"}, {"2", "1", "20"}}));
  expect_consistent();
}

// Covers refusals found before any write and one that comes in the middle of the work. The whole
// database must read the same after both, which for the second kind means that the transaction was
// rolled back.
TEST_F(FileOpsTest, RefusedMovesChangeNothing) {
  const LayerId sensor = make("s", LayerKind::Sensor);
  const LayerId sensor2 = make("s2", LayerKind::Sensor);
  const LayerId leaks = make("l", LayerKind::Leaks);
  const LayerId wind = make("w", LayerKind::Wind);
  const LayerId odd = make("odd", LayerKind::Sensor);
  write_points(sensor, 3, 0);
  write_points(sensor2, 3, 10);
  write_points(leaks, 2, 20, LayerKind::Leaks);
  RawDb db(db_file());
  // Applies to this connection only and lets the next statement store a kind that a CHECK
  // constraint would otherwise refuse.
  db.exec("PRAGMA ignore_check_constraints = ON");
  db.exec(fmt::format("UPDATE layer SET kind = 'flux_planes' WHERE id = {}", odd.value));
  // An orphan index entry where the destination's next row would go: the
  // move fails on it after it has already written rows.
  db.exec(
      fmt::format("INSERT INTO sensor_rtree VALUES ({}, 1, 1, 1, 1)", (sensor2.value << 32) + 3));
  // Taken after the damage above is in place, so the altered kind and the orphan entry belong to
  // the expected state.
  const std::string before = testing::dump_tables(db);

  const uint32_t one[] = {1};
  struct Case {
    const char* name;
    LayerId src, dst;
    CoreError::Kind kind;
    // Empty where only the error's kind is compared.
    std::string text;
  };
  // The wind layer has no files at all, yet its case expects the kind mismatch: the layers are
  // judged before the files are looked up. In the last case the destination has rows 0..2, so the
  // first moved row wants index id 3 and meets the orphan there.
  const Case cases[] = {
      {"same layer", sensor, sensor, CoreError::Kind::InvalidInput,
       "invalid input: source and destination layers must differ"},
      {"sensor into leaks", sensor, leaks, CoreError::Kind::InvalidInput,
       "invalid input: layer kind mismatch: source is Sensor, destination is Leaks"},
      {"wind into sensor", wind, sensor, CoreError::Kind::InvalidInput,
       "invalid input: layer kind mismatch: source is Wind, destination is Sensor"},
      {"missing source", LayerId(777), sensor, CoreError::Kind::LayerNotFound,
       "layer not found: LayerId(777)"},
      {"missing destination", sensor, LayerId(778), CoreError::Kind::LayerNotFound,
       "layer not found: LayerId(778)"},
      {"unknown stored kind", sensor, odd, CoreError::Kind::Storage, ""},
      {"conflict part-way", sensor, sensor2, CoreError::Kind::Storage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->move_files(c.src, c.dst, one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
    // Since nothing may change, each case also starts from the same state as the one before it.
    EXPECT_EQ(testing::dump_tables(db), before);
  }

  // An empty list asks nothing, not even whether the layers exist.
  for (const auto& [a, b] : {std::pair(sensor, sensor), std::pair(LayerId(5000), LayerId(6000))}) {
    // The same pair of equal layers was refused above when the list had a file in it.
    auto r = store_->move_files(a, b, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->files_moved, 0u);
    EXPECT_EQ(r->rows_moved, 0u);
  }
  EXPECT_EQ(*store_->delete_files(LayerId(5000), {}), 0u);
  EXPECT_EQ(testing::dump_tables(db), before);
}

// The kinds other than sensor points have tables of their own, so each is moved once and read back
// through its repository. Plumes also have dependent chord rows, which are not carried over.
TEST_F(FileOpsTest, ShapesAndWindMoveWithTheirColumns) {
  const LayerId p1 = make("p1", LayerKind::Plumes);
  const LayerId p2 = make("p2", LayerKind::Plumes);
  const uint32_t drawn = *store_->ensure_drawn_source_file(p1);
  PlumeFeature shape;
  shape.name = "plume A";
  shape.geom_wkb = {1, 3, 0, 0, 0, 7};
  // The bounds are binary fractions, exact even in the 32-bit floats of an R-tree, so they can be
  // compared without a tolerance.
  shape.min_lat = 45.5;
  shape.max_lat = 45.75;
  shape.min_lon = 7.25;
  shape.max_lon = 7.5;
  ASSERT_EQ(*store_->plume_repo().insert_one(p1, drawn, shape), 0u);
  // Statistics and chords are added to the stored plume only. The local `shape` stays as it was
  // and can serve as the expected value after the move.
  ASSERT_TRUE(store_->plume_repo().set_flow_stats(p1, 0, PlumeFlowStats{1, 2, 0.5, 3, 10}));
  ASSERT_TRUE(store_->plume_repo().replace_planes(
      p1, 0, {PlumePlaneRecord{0, 1.5, true, {1, 2, 0, 0, 0, 1}}}));
  const uint32_t plumes[] = {drawn};
  ASSERT_EQ(store_->move_files(p1, p2, plumes)->rows_moved, 1u);
  // Name, geometry and box arrive; statistics and chords do not, and the
  // source's chords are gone with their shape.
  EXPECT_THAT(*store_->plume_repo().fetch_all(p2), ElementsAre(shape));
  EXPECT_TRUE(store_->plume_repo().fetch_planes(p2)->empty());
  EXPECT_TRUE(store_->plume_repo().fetch_planes(p1)->empty());
  EXPECT_TRUE(store_->plume_repo().fetch_all(p1)->empty());

  const LayerId w1 = make("w1", LayerKind::Wind);
  const LayerId w2 = make("w2", LayerKind::Wind);
  WindSample s;
  s.lat = 45.5;
  s.lon = 7.25;
  s.ts_ms = 1700000000000;
  s.speed_ms = 3.5;
  s.direction_deg = 270;
  s.height_m = 10;
  // One speed edge makes two bins for each of the four sectors; the counts add up to the total of
  // 4, and the percentages follow from them.
  s.rose = WindRose{4, {2.0}, {{1, 0}, {0, 1}, {0, 0}, {1, 1}}, {25, 25, 0, 50}, 4};
  const SinkRow wind_rows[] = {s, s};
  ASSERT_TRUE(testing::write_file(*store_, w1, LayerKind::Wind, wind_rows));
  const uint32_t wind_file[] = {1};
  ASSERT_EQ(store_->move_files(w1, w2, wind_file)->rows_moved, 2u);
  EXPECT_THAT(*store_->wind_repo().fetch_all(w2), ElementsAre(s, s));

  const LayerId b1 = make("b1", LayerKind::Boundaries);
  const LayerId b2 = make("b2", LayerKind::Boundaries);
  const BoundaryFeature sector{"Sector 1", {1, 3, 0, 0, 0, 9}, 40, 41, 5, 6};
  const SinkRow boundary_rows[] = {sector};
  ASSERT_TRUE(testing::write_file(*store_, b1, LayerKind::Boundaries, boundary_rows));
  // The list {1} serves here as well, because the boundary file is also the first of its layer.
  ASSERT_EQ(store_->move_files(b1, b2, wind_file)->files_moved, 1u);
  EXPECT_THAT(*store_->boundary_repo().fetch_all(b2), ElementsAre(sector));
  expect_consistent();
}

// Index entries need explicit deletes, since an R-tree is a virtual table that no foreign key
// cascade reaches; the data rows go by cascade from the file record. The statement log shows that
// both paths are used as intended, and the tables show the outcome.
TEST_F(FileOpsTest, DeleteRemovesRowsIndexEntriesInBatchesAndChords) {
  const LayerId layer = make("s", LayerKind::Sensor);
  const LayerId other = make("o", LayerKind::Sensor);
  // The files take rows 0..699, 700..704 and 705..1205. Deleting files 1 and 3 thus removes 700 +
  // 501 = 1201 rows on both sides of the one that stays.
  write_points(layer, 700, 0);
  write_points(layer, 5, 5000);
  write_points(layer, 501, 10000);
  write_points(other, 3, 0);
  {
    testing::StatementLog log(*store_);
    // File 8 does not exist and must neither fail the call nor add to the count.
    const uint32_t files[] = {1, 3, 8};
    auto n = store_->delete_files(layer, files);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1201u);
    // 1,201 index entries in three statements, then one delete of the
    // file records that takes the rows with it.
    std::vector<size_t> batch;
    for (const auto& sql : log.starting_with("DELETE FROM sensor_rtree WHERE id IN (")) {
      // A list of n ids has n - 1 commas.
      batch.push_back(static_cast<size_t>(std::count(sql.begin(), sql.end(), ',')) + 1);
    }
    // Batches run on across files: starting afresh for each file would give 500, 200, 500 and 1.
    EXPECT_THAT(batch, ElementsAre(500u, 500u, 201u));
    EXPECT_THAT(log.starting_with("DELETE FROM source_file"), SizeIs(1));
    EXPECT_THAT(log.starting_with("DELETE FROM sensor_point"), SizeIs(0));
  }
  // The remaining file keeps its row indices; the gap in front of it is not closed.
  EXPECT_EQ(points(layer), (Rows{{"700", "2", "50000"},
                                 {"701", "2", "50010"},
                                 {"702", "2", "50020"},
                                 {"703", "2", "50030"},
                                 {"704", "2", "50040"}}));
  // This layer also has a file 1 and rows 0..2, so a delete that matched file or row numbers
  // without the layer would show here.
  EXPECT_THAT(points(other), SizeIs(3));
  expect_consistent();

  // Indices the layer does not have: nothing to delete.
  RawDb db(db_file());
  const std::string before = testing::dump_tables(db);
  // File 1 was there until the delete above, 77 never was.
  const uint32_t none[] = {1, 77};
  EXPECT_EQ(*store_->delete_files(layer, none), 0u);
  EXPECT_EQ(testing::dump_tables(db), before);
  const uint32_t two[] = {2};
  // With a file in the list the layer must exist, unlike the empty list, which succeeds for any
  // layer id.
  EXPECT_EQ(store_->delete_files(LayerId(999), two).error().message(),
            "layer not found: LayerId(999)");

  // A plume file takes its shapes' chords along.
  const LayerId pl = make("p", LayerKind::Plumes);
  const uint32_t drawn = *store_->ensure_drawn_source_file(pl);
  PlumeFeature shape;
  shape.geom_wkb = {1};
  ASSERT_TRUE(store_->plume_repo().insert_one(pl, drawn, shape));
  ASSERT_TRUE(store_->plume_repo().replace_planes(pl, 0, {PlumePlaneRecord{0, 1, true, {2}}}));
  const uint32_t drawn_list[] = {drawn};
  // The count is of shapes; the chord that goes with the shape is not added to it.
  EXPECT_EQ(*store_->delete_files(pl, drawn_list), 1u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM plume_plane"), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM plume"), 0);
  expect_consistent();
}

}  // namespace
}  // namespace qv::storage
