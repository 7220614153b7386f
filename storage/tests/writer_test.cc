// The writer connection of a long write: the store's connection reads the
// last committed state meanwhile and is refused a write with a text that
// says why, the commit shows the rows, a drop rolls back, and the log the
// write grew is given back once the writer closes, as far as no reader
// still needs it.
#include "storage/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "storage/ingest.h"
#include "storage/snapshot.h"
#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;

class WriterTest : public test_support::StoreTest {
 protected:
  // n rows into the layer as one file on the writer, not committed.
  void write_rows(Writer& w, LayerId layer, int n) {
    Connection& c = w.conn();
    ASSERT_TRUE(insert_source_file(c, layer, 1, NewSourceFile{"f.csv", "f", {}, {}}, now_ms()));
    auto sink = IngestSink::create(w.tx(), layer, LayerKind::Sensor, 1, 0);
    ASSERT_TRUE(sink);
    for (int i = 0; i < n; ++i) {
      SensorPoint p = testing::sample_point(i);
      p.extras_json = R"({"a":"0123456789012345678901234567890123456789"})";
      ASSERT_TRUE(sink->push_sensor(p));
    }
    ASSERT_TRUE(std::move(*sink).finish());
  }
  uint64_t rows_seen(LayerId layer) { return *store_->layer_row_count(layer, LayerKind::Sensor); }
  uintmax_t log_bytes() {
    std::error_code ec;
    const uintmax_t n = fs::file_size(tmp_.path() / "project.db-wal", ec);
    return ec ? 0 : n;
  }
};

TEST_F(WriterTest, OthersReadTheCommittedStateAndAreRefusedAWriteUntilTheCommit) {
  const LayerId layer = make("s", LayerKind::Sensor);
  std::optional<Writer> w;
  {
    auto begun = Writer::begin(*store_);
    ASSERT_TRUE(begun) << begun.error().message();
    w.emplace(std::move(*begun));
  }
  write_rows(*w, layer, 50);
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(rows_seen(layer), 0u);
  auto refused = store_->rename_layer(layer, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "storage error: database is locked: another task is writing to the project; try "
            "again when it has finished");
  // A second writer is refused at its begin as well.
  auto second = Writer::begin(*store_);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another task is writing"), std::string::npos);

  ASSERT_TRUE(w->commit());
  EXPECT_EQ(rows_seen(layer), 50u);
  EXPECT_TRUE(store_->rename_layer(layer, "t"));
  w.reset();
  EXPECT_TRUE(testing::store_problems(db_file()).empty());
}

TEST_F(WriterTest, ADroppedWriterWritesNothing) {
  const LayerId layer = make("s", LayerKind::Sensor);
  {
    auto w = Writer::begin(*store_);
    ASSERT_TRUE(w);
    write_rows(*w, layer, 20);
  }
  EXPECT_EQ(rows_seen(layer), 0u);
  EXPECT_TRUE(store_->list_files(layer)->empty());
  EXPECT_TRUE(store_->rename_layer(layer, "t"));
}

TEST_F(WriterTest, TheLogIsGivenBackWhenTheWriterClosesUnlessAReaderStillNeedsIt) {
  for (const bool reader_open : {false, true}) {
    SCOPED_TRACE(reader_open ? "a snapshot of the state before" : "no reader");
    const LayerId layer = make(reader_open ? "with reader" : "alone", LayerKind::Sensor);
    std::optional<Snapshot> before;
    if (reader_open) {
      auto taken = Snapshot::take(*store_);
      ASSERT_TRUE(taken);
      before.emplace(std::move(*taken));
    }
    {
      auto w = Writer::begin(*store_);
      ASSERT_TRUE(w);
      write_rows(*w, layer, 20000);
      ASSERT_TRUE(w->commit());
      EXPECT_GT(log_bytes(), 1u << 20);
    }
    // The closing writer never waits for the reader: it leaves the log.
    EXPECT_EQ(log_bytes() == 0, !reader_open);
    EXPECT_EQ(rows_seen(layer), 20000u);
  }
}

}  // namespace
}  // namespace qv::storage
