// Snapshots: reads through one see the database as it was when it was
// taken, whatever the store commits meanwhile, and give what the store's
// own reads give for the same data.
#include "storage/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/backup.h"
#include "storage/tests/alloc_limit.h"
#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SnapshotTest : public test_support::StoreTest {
 protected:
  // One snapshot per part, all taken now.
  void take_parts(size_t parts) {
    snapshots_.clear();
    conns_.clear();
    for (size_t k = 0; k < parts; ++k) snapshots_.push_back(*Snapshot::take(*store_));
    for (Snapshot& s : snapshots_) conns_.push_back(&s.conn());
  }

  std::vector<Snapshot> snapshots_;
  std::vector<Connection*> conns_;
};

TEST_F(SnapshotTest, ReadsStayAtTheMomentTaken) {
  const LayerId layer = make("survey", LayerKind::Sensor);
  ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Sensor, testing::sensor_rows(5)));
  const SensorColumns before = *store_->fetch_all_columns(layer);
  const auto batch_before = *store_->sensor_repo().fetch_indexed_batch(layer, std::nullopt, 100);

  auto snapshot = Snapshot::take(*store_);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // Commits after the snapshot: more rows, and a row changed in place.
  ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Sensor, testing::sensor_rows(3, 5)));
  ASSERT_TRUE(store_->sensor_repo().delete_one(layer, 0));

  const SensorColumns seen = *read_all_columns(snapshot->conn(), layer);
  EXPECT_EQ(seen.lat, before.lat);
  EXPECT_EQ(seen.ts_ms, before.ts_ms);
  EXPECT_EQ(*read_indexed_batch(snapshot->conn(), layer, std::nullopt, 100), batch_before);
  EXPECT_EQ(*read_any_nonempty_extras(snapshot->conn(), layer),
            *store_->sensor_repo().any_nonempty_extras(layer));

  // A copy made from the snapshot holds the five rows and is sound.
  const auto copy = tmp_.path() / "copy.db";
  ASSERT_TRUE(backup_database(snapshot->conn(), copy));
  EXPECT_TRUE(testing::store_problems(copy).empty());
  testing::RawDb db(copy);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_point"), 5);

  // A new snapshot sees the commits.
  auto later = Snapshot::take(*store_);
  ASSERT_TRUE(later);
  EXPECT_EQ(read_all_columns(later->conn(), layer)->size(), 7u);
}

// Every column's bytes (NaN marks missing floats, so == would not do).
std::string column_bytes(const SensorColumns& c) {
  std::string out;
  const auto add = [&out](const auto& v) {
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
    out += '|';
  };
  add(c.lat), add(c.lon), add(c.file_idx), add(c.value), add(c.altitude), add(c.alt_ttf);
  add(c.ts_ms), add(c.pitch), add(c.roll), add(c.heading), add(c.ground_speed);
  return out;
}

TEST_F(SnapshotTest, ColumnsReadInPartsAreTheWholeRead) {
  const LayerId layer = make("survey", LayerKind::Sensor);
  const LayerId empty = make("empty", LayerKind::Sensor);
  // Three files, the middle one removed: a gap in the idx numbers.
  ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Sensor, testing::sensor_rows(23)));
  const auto middle =
      testing::write_file(*store_, layer, LayerKind::Sensor, testing::sensor_rows(40, 23));
  ASSERT_TRUE(middle);
  ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Sensor, testing::sensor_rows(9, 63)));
  const uint32_t gone[] = {middle->file_idx};
  ASSERT_TRUE(store_->delete_files(layer, gone));
  const std::string whole = column_bytes(*store_->fetch_all_columns(layer));

  for (const size_t parts : {1u, 2u, 3u, 7u, 40u}) {
    take_parts(parts);
    const auto cols = read_all_columns_in_parts(conns_, layer);
    ASSERT_TRUE(cols) << parts << ": " << cols.error().message();
    EXPECT_EQ(cols->size(), 32u) << parts;
    EXPECT_EQ(column_bytes(*cols), whole) << parts;
    EXPECT_TRUE(read_all_columns_in_parts(conns_, empty)->empty()) << parts;
  }
  auto bounds = Snapshot::take(*store_);
  EXPECT_EQ(*read_idx_bounds(bounds->conn(), layer), std::make_pair(int64_t{0}, int64_t{71}));
  EXPECT_EQ(*read_idx_bounds(bounds->conn(), empty), std::nullopt);

  // A bad row late in the layer: the error the whole read gives.
  testing::RawDb db(db_file());
  db.exec(fmt::format("UPDATE sensor_point SET pitch = 'x' WHERE layer_id = {} AND idx = 70",
                      layer.value));
  const auto serial = store_->fetch_all_columns(layer);
  ASSERT_FALSE(serial);
  take_parts(4);
  const auto parted = read_all_columns_in_parts(conns_, layer);
  ASSERT_FALSE(parted);
  EXPECT_EQ(parted.error().message(), serial.error().message());
}

// The parts are reckoned from the rows there are, never from the span of
// their idx values, which may lie anywhere in the 64-bit range.
TEST_F(SnapshotTest, ColumnsReadInPartsWhateverTheIdxValues) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t first, second;
  } cases[] = {{0, int64_t{1} << 62}, {kMin, kMax}, {kMax - 1, kMax}, {-3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("idx {} and {}", c.first, c.second));
    const LayerId layer = make(fmt::format("idx {}", c.first), LayerKind::Sensor);
    ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Sensor, testing::sensor_rows(2)));
    testing::RawDb(db_file()).exec(
        fmt::format("UPDATE sensor_point SET idx = CASE idx WHEN 0 THEN {} ELSE {} END WHERE "
                    "layer_id = {}",
                    c.first, c.second, layer.value));
    const auto whole = store_->fetch_all_columns(layer);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 2u);
    for (const size_t parts : {2u, 4u}) {
      take_parts(parts);
      const auto cols = read_all_columns_in_parts(conns_, layer);
      ASSERT_TRUE(cols) << parts << ": " << cols.error().message();
      EXPECT_EQ(column_bytes(*cols), column_bytes(*whole)) << parts;
    }
  }
}

// Memory running out on any of the part threads is an error of the read;
// it never ends the process.
TEST_F(SnapshotTest, MemoryRunningOutWhileReadingInPartsIsAnError) {
  const LayerId layer = make("survey", LayerKind::Sensor);
  ASSERT_TRUE(testing::write_file(*store_, layer, LayerKind::Sensor, testing::sensor_rows(20000)));
  for (const size_t parts : {1u, 4u}) {
    take_parts(parts);
    CoreResult<SensorColumns> cols = SensorColumns();
    {
      // Smaller than any part's columns (5,000 rows of 8 bytes and more).
      const testing::AllocationLimit limit(16 << 10);
      cols = read_all_columns_in_parts(conns_, layer);
    }
    ASSERT_FALSE(cols) << parts;
    EXPECT_THAT(cols.error().message(), HasSubstr("out of memory")) << parts;
    EXPECT_EQ(read_all_columns_in_parts(conns_, layer)->size(), 20000u) << parts;
  }
}

// A snapshot (and any second connection) reads the file the store has
// open, or nothing: never a file that came to stand under its name.
TEST_F(SnapshotTest, ASecondConnectionOpensOnlyTheStoresOwnFile) {
  enum class Change { None, Renamed, Swapped, Deleted };
  const struct {
    const char* name;
    Change change;
  } cases[] = {{"unchanged", Change::None},
               {"renamed", Change::Renamed},
               {"swapped", Change::Swapped},
               {"deleted", Change::Deleted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tmp_.path() / c.name;
    auto ours = SqliteStore::open(root / "p");
    auto other = SqliteStore::open(root / "other");
    ASSERT_TRUE(ours && other);
    // The same layer id in both projects, with other rows.
    const auto layer = (*ours)->create_layer("survey", LayerKind::Sensor);
    ASSERT_TRUE(layer);
    ASSERT_EQ((*other)->create_layer("survey", LayerKind::Sensor).value_or(LayerId(-1)), *layer);
    ASSERT_TRUE(testing::write_file(**ours, *layer, LayerKind::Sensor, testing::sensor_rows(5)));
    ASSERT_TRUE(
        testing::write_file(**other, *layer, LayerKind::Sensor, testing::sensor_rows(3, 100)));
    other->reset();
    switch (c.change) {
      case Change::None:
        break;
      case Change::Renamed:
        fs::rename(root / "p", root / "moved");
        break;
      case Change::Swapped:
        fs::rename(root / "p", root / "moved");
        fs::rename(root / "other", root / "p");
        break;
      case Change::Deleted:
        fs::remove_all(root / "p");
        break;
    }
    SqliteStore& store = **ours;

    auto snapshot = Snapshot::take(store);
    CoreResult<Connection> writer = Err(CoreError::cancelled());
    {
      auto g = store.lock();
      ASSERT_TRUE(g);
      writer = g->conn().open_same_file(OpenMode::ReadWrite);
    }
    // The store's own connection reads on from its file either way.
    EXPECT_EQ(store.fetch_all_columns(*layer)->size(), 5u);
    auto made = store.create_layer("more", LayerKind::Sensor);
    auto written =
        testing::write_file(store, *layer, LayerKind::Sensor, testing::sensor_rows(2, 5));
    if (c.change == Change::None) {
      ASSERT_TRUE(snapshot) << snapshot.error().message();
      EXPECT_EQ(read_all_columns(snapshot->conn(), *layer)->size(), 5u);
      ASSERT_TRUE(writer) << writer.error().message();
      EXPECT_EQ(read_all_columns(*writer, *layer)->size(), 7u);  // with the rows just written
      EXPECT_TRUE(made);
      EXPECT_TRUE(written);
      continue;
    }
    ASSERT_FALSE(snapshot);
    EXPECT_THAT(snapshot.error().message(), HasSubstr(file_gone_text()));
    ASSERT_FALSE(writer);
    EXPECT_THAT(writer.error().message(), HasSubstr(file_gone_text()));
    // Writes are refused, in a transaction or not: they would go nowhere.
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().message(),
                HasSubstr(fmt::format("{}; nothing was written", file_gone_text())));
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), HasSubstr(file_gone_text()));
    EXPECT_EQ(store.list_layers()->size(), 1u);
    if (c.change == Change::Swapped) {
      // The project now under the name still holds its own rows only.
      testing::RawDb db(root / "p" / "project.db");
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_point"), 3);
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM layer"), 1);
    }
  }
}

}  // namespace
}  // namespace qv::storage
