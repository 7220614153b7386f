// A full disk: a write that fails for want of space gives the space back at
// once, says that the disk is full, and leaves what was committed before it
// whole, through a close and a reopen. Runs on a small tmpfs of its own;
// skipped where none can be mounted (mounting needs privilege).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/temp_dir.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kDiskFull = "database or disk is full";

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = tmp_.path() / "disk";
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0) {
      GTEST_SKIP() << "no tmpfs of our own here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  uint64_t free_bytes() const {
    struct statvfs st {};
    return ::statvfs(disk_.c_str(), &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
  }
  // The log's size; 0 when there is none.
  uint64_t wal_bytes() const {
    std::error_code ec;
    const auto n = fs::file_size(disk_ / "p" / "project.db-wal", ec);
    return ec ? 0 : n;
  }
  // Takes every byte left on the disk, in a file of its own.
  void fill_the_disk() {
    std::ofstream out(disk_ / fmt::format("filler{}", ++fillers_), std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  void empty_the_disk() {
    for (; fillers_ > 0; --fillers_) fs::remove(disk_ / fmt::format("filler{}", fillers_));
  }

  test_support::TempDir tmp_;
  fs::path disk_;
  bool mounted_ = false;
  int fillers_ = 0;
};

// Sensor rows from `first` on, without end.
std::function<std::optional<SinkRow>()> endless_rows(int first) {
  return [i = first]() mutable { return std::optional<SinkRow>(testing::sample_point(i++)); };
}

TEST_F(FullDiskTest, AFailedWriteGivesTheSpaceBackAndSaysTheDiskIsFull) {
  auto store = SqliteStore::open(disk_ / "p");
  ASSERT_TRUE(store) << store.error().message();
  const auto sensor = (*store)->create_layer("survey", LayerKind::Sensor);
  const auto wind = (*store)->create_layer("wind", LayerKind::Wind);
  ASSERT_TRUE(sensor && wind);
  // A first file, committed and still in the log.
  ASSERT_TRUE(testing::write_file(**store, *sensor, LayerKind::Sensor, testing::sensor_rows(3000)));
  EXPECT_GT(wal_bytes(), 0u);
  const uint64_t free_before = free_bytes();

  // A file larger than the disk.
  const auto failed =
      testing::write_file_from(**store, *sensor, LayerKind::Sensor, endless_rows(3000));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr(kDiskFull));
  EXPECT_EQ(wal_bytes(), 0u);
  EXPECT_GE(free_bytes() + (64 << 10), free_before);
  EXPECT_EQ((*store)->sensor_repo().count(*sensor), 3000u);

  // Wind rows on a disk full to the last byte; then the project closed and
  // opened again on a disk full again, where SQLite cannot make its shared
  // index (an I/O error to SQLite).
  fill_the_disk();
  std::vector<SinkRow> winds;
  for (int i = 0; i < 5000; ++i) {
    winds.emplace_back(WindSample{45.0 + i * 1e-4, 7.0, 1700000000000 + i, 3.0, 90.0, 10.0, {}});
  }
  const auto wind_failed = testing::write_file(**store, *wind, LayerKind::Wind, winds);
  ASSERT_FALSE(wind_failed);
  EXPECT_THAT(wind_failed.error().message(), HasSubstr(kDiskFull));
  store->reset();
  fill_the_disk();
  const auto reopened_full = SqliteStore::open(disk_ / "p");
  ASSERT_FALSE(reopened_full);
  EXPECT_THAT(reopened_full.error().message(), HasSubstr(kDiskFull));
  empty_the_disk();

  // With room again: the first file whole, the store sound.
  EXPECT_EQ(wal_bytes(), 0u);
  auto again = SqliteStore::open(disk_ / "p");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->sensor_repo().count(*sensor), 3000u);
  EXPECT_EQ((*again)->wind_repo().count(*wind), 0u);
  again->reset();
  EXPECT_THAT(testing::store_problems(disk_ / "p" / "project.db"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qv::storage
