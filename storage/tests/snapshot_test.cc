// Snapshots: reads through one see the database as it was when it was
// taken, whatever the store commits meanwhile, and give what the store's
// own reads give for the same data.
#include "storage/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/backup.h"
#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

class SnapshotTest : public test_support::StoreTest {};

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
    std::vector<Snapshot> snapshots;
    std::vector<Connection*> conns;
    for (size_t k = 0; k < parts; ++k) snapshots.push_back(*Snapshot::take(*store_));
    for (Snapshot& s : snapshots) conns.push_back(&s.conn());
    const auto cols = read_all_columns_in_parts(conns, layer);
    ASSERT_TRUE(cols) << parts << ": " << cols.error().message();
    EXPECT_EQ(cols->size(), 32u) << parts;
    EXPECT_EQ(column_bytes(*cols), whole) << parts;
    EXPECT_TRUE(read_all_columns_in_parts(conns, empty)->empty()) << parts;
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
  std::vector<Snapshot> snapshots;
  std::vector<Connection*> conns;
  for (int k = 0; k < 4; ++k) snapshots.push_back(*Snapshot::take(*store_));
  for (Snapshot& s : snapshots) conns.push_back(&s.conn());
  const auto parted = read_all_columns_in_parts(conns, layer);
  ASSERT_FALSE(parted);
  EXPECT_EQ(parted.error().message(), serial.error().message());
}

}  // namespace
}  // namespace qv::storage
