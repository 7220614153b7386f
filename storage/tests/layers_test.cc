// The layer, source-file and metadata repositories of the store, exercised
// through the core interfaces they implement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/store_fixture.h"

namespace qv::storage {
namespace {

using ::testing::HasSubstr;
using testing::RawDb;

// Fixture for tests that act through the repository interfaces of the inherited store_ and then,
// in many cases, look at the same database file through a separate RawDb connection. That second
// view shows what was really stored, including columns the returned structs do not carry, and lets
// a test plant rows or triggers that the interfaces would not produce.
class LayersTest : public test_support::StoreTest {
 protected:
  LayerRepo& layers() { return store_->layer_repo(); }
  SourceFileRepo& files() { return store_->source_file_repo(); }
  // Uses EXPECT, so a test carries on after a failure here, and prints the reported problems one
  // per line.
  void expect_consistent() {
    const auto problems = testing::store_problems(db_file());
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
  }
};

TEST_F(LayersTest, MetadataRoundTrip) {
  ProjectRepo& meta = store_->project_repo();
  // The outer star unwraps the call's result and leaves an optional: a key that was not set is a
  // success holding nullopt, not an error.
  EXPECT_EQ(*meta.get_meta("ui_dialog_memory"), std::nullopt);
  ASSERT_TRUE(meta.set_meta("ui_dialog_memory", "{\"a\":1}"));
  ASSERT_TRUE(meta.set_meta("ui_dialog_memory", "{\"a\":2}"));
  EXPECT_EQ(*meta.get_meta("ui_dialog_memory"), "{\"a\":2}");
  // An empty value must stay distinct from a missing key, which reads as nullopt.
  ASSERT_TRUE(meta.set_meta("empty", ""));
  EXPECT_EQ(*meta.get_meta("empty"), "");
  EXPECT_EQ(*meta.schema_version(), 2u);
  // A snapshot already present is left as it is.
  ASSERT_TRUE(meta.set_meta("config_snapshot", "not even json"));
  // The call succeeds although the stored text does not parse as JSON, so the key's presence
  // decides, not its content.
  ASSERT_TRUE(store_->ensure_config_snapshot(testing::test_defaults()));
  EXPECT_EQ(*meta.get_meta("config_snapshot"), "not even json");
}

TEST_F(LayersTest, CreateListAndGet) {
  EXPECT_TRUE(layers().list_layers()->empty());
  const LayerId w = make("Wind A", LayerKind::Wind);
  const LayerId s = make("Survey", LayerKind::Sensor);
  const LayerId l = make("", LayerKind::Leaks);  // names are not checked
  auto all = layers().list_layers();
  ASSERT_TRUE(all);
  // ASSERT stops the test here if the size is wrong, before the indexing below could run past the
  // end.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, w);
  EXPECT_EQ((*all)[1].id, s);
  EXPECT_EQ((*all)[2].id, l);
  // The list comes back in creation order, and ids grow with it.
  EXPECT_LT(w, s);
  EXPECT_LT(s, l);
  const Layer& first = (*all)[0];
  EXPECT_EQ(first.name, "Wind A");
  EXPECT_EQ(first.kind, LayerKind::Wind);
  EXPECT_TRUE(first.visible);
  EXPECT_EQ(first.style_json, std::nullopt);
  EXPECT_EQ(first.created_at_ms, first.updated_at_ms);
  // 1600000000000 ms after the Unix epoch falls in September 2020. A clock value written in
  // seconds, around 1.7 billion, would fail this check.
  EXPECT_GT(first.created_at_ms, 1600000000000);
  EXPECT_EQ(*layers().get_layer(l), (*all)[2]);
  RawDb db(db_file());
  // palette_json and filter_expr have no counterpart in Layer, so they are read from the table.
  // RawDb renders SQL NULL as the text NULL.
  EXPECT_EQ(db.rows("SELECT kind, palette_json, filter_expr FROM layer ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"wind", "NULL", "NULL"}, {"sensor", "NULL", "NULL"}, {"leaks", "NULL", "NULL"}}));
}

TEST_F(LayersTest, NameConflicts) {
  const LayerId a = make("A", LayerKind::Sensor);
  make("B", LayerKind::Sensor);
  make("A", LayerKind::Wind);  // same name, other kind
  // Uniqueness covers the pair of name and kind: the wind layer "A" above was accepted, while a
  // second sensor "A" is refused.
  auto dup = layers().create_layer("A", LayerKind::Sensor);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), CoreError::Kind::LayerNameConflict);
  EXPECT_EQ(dup.error().message(), "layer name conflict for kind Sensor: A");

  // Renaming onto a taken name reports invalid input and leaves out the kind, unlike the conflict
  // that create_layer returns.
  auto ren = layers().rename_layer(a, "B");
  ASSERT_FALSE(ren);
  EXPECT_EQ(ren.error().message(), "invalid input: layer name conflict: B");
  EXPECT_EQ(layers().get_layer(a)->name, "A");
}

TEST_F(LayersTest, CheckConstraintFailureNamesTheKind) {
  // A constraint failure whose text mentions CHECK is the older-schema case;
  // any other is a name conflict.
  RawDb db(db_file());
  // RAISE(ABORT) makes SQLite report a constraint failure with the given text, so both branches
  // can be reached on a current schema. Trigger t words its message like a failed CHECK, and
  // trigger u does not.
  db.exec(
      "CREATE TRIGGER t BEFORE INSERT ON layer WHEN NEW.kind = 'leaks' BEGIN SELECT RAISE(ABORT, "
      "'CHECK constraint failed: kind'); END;"
      "CREATE TRIGGER u BEFORE INSERT ON layer WHEN NEW.kind = 'plumes' BEGIN SELECT "
      "RAISE(ABORT, 'nope'); END;");
  auto leaks = layers().create_layer("x", LayerKind::Leaks);
  ASSERT_FALSE(leaks);
  EXPECT_EQ(leaks.error().message(),
            "invalid input: layer kind Leaks rejected by DB CHECK constraint (schema migration "
            "needed): CHECK constraint failed: kind");
  auto plumes = layers().create_layer("y", LayerKind::Plumes);
  ASSERT_FALSE(plumes);
  // No layer "y" exists. The failure still maps to a name conflict because its text, 'nope', does
  // not mention CHECK.
  EXPECT_EQ(plumes.error().kind(), CoreError::Kind::LayerNameConflict);
}

TEST_F(LayersTest, EditsMoveUpdatedTimeAndMissingIdsAreNotFound) {
  const LayerId a = make("A", LayerKind::Plumes);
  RawDb db(db_file());
  // Pushes both times back to 5 ms, so that a write of the current time is certain to show, even
  // within the same millisecond.
  db.exec(
      fmt::format("UPDATE layer SET created_at_ms = 5, updated_at_ms = 5 WHERE id = {}", a.value));
  // Holding the edit as a function of the id lets the loop run the same call on an existing layer
  // and on a missing one.
  struct Edit {
    const char* what;
    std::function<CoreStatus(LayerId)> run;
  };
  // Renaming to the layer's own name must not clash with itself, and it still counts as an edit
  // that moves the updated time.
  const Edit edits[] = {
      {"rename to own name", [&](LayerId id) { return layers().rename_layer(id, "A"); }},
      {"style", [&](LayerId id) { return layers().set_style_json(id, "{\"c\":1}"); }},
      {"hide", [&](LayerId id) { return layers().set_visibility(id, false); }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    // The previous edit moved the time, so it is reset to let this edit prove itself alone.
    db.exec(fmt::format("UPDATE layer SET updated_at_ms = 5 WHERE id = {}", a.value));
    ASSERT_TRUE(e.run(a));
    auto l = layers().get_layer(a);
    EXPECT_GT(l->updated_at_ms, 5);
    EXPECT_EQ(l->created_at_ms, 5);
    auto missing = e.run(LayerId(999));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "layer not found: LayerId(999)");
  }
  auto l = layers().get_layer(a);
  EXPECT_EQ(l->style_json, "{\"c\":1}");
  EXPECT_FALSE(l->visible);
  ASSERT_TRUE(layers().set_style_json(a, std::nullopt));
  EXPECT_EQ(layers().get_layer(a)->style_json, std::nullopt);
  // Asks SQLite directly, since clearing the style must store a real NULL and not an empty string
  // or the text null.
  EXPECT_EQ(db.text(fmt::format("SELECT style_json IS NULL FROM layer WHERE id = {}", a.value)),
            "1");
  EXPECT_EQ(layers().get_layer(LayerId(999)).error().kind(), CoreError::Kind::LayerNotFound);
}

TEST_F(LayersTest, UnknownStoredKindReadsAsSensor) {
  const LayerId a = make("A", LayerKind::Wind);
  RawDb db(db_file());
  db.exec("PRAGMA ignore_check_constraints = ON");
  db.exec(fmt::format("UPDATE layer SET kind = 'Wind' WHERE id = {}", a.value));
  // Stored kinds are lower case, so 'Wind' matches none of them and falls back to Sensor. The
  // layer was created as Wind, which shows that the fallback gave the answer.
  EXPECT_EQ(layers().get_layer(a)->kind, LayerKind::Sensor);
  EXPECT_EQ(layers().list_layers()->at(0).kind, LayerKind::Sensor);
}

TEST_F(LayersTest, DeleteRemovesEverythingOfTheLayerAndNothingElse) {
  // Three neighbouring layers of different kinds, all with rows.
  const LayerId before = make("before", LayerKind::Wind);
  const LayerId victim = make("victim", LayerKind::Sensor);
  const LayerId after = make("after", LayerKind::Leaks);
  const auto rows = testing::sensor_rows(20);
  WindSample w;
  w.lat = 45;
  w.lon = 7;
  w.speed_ms = 3;
  const SinkRow wind[] = {w, w};
  ASSERT_TRUE(testing::write_file(*store_, before, LayerKind::Wind, wind));
  ASSERT_TRUE(testing::write_file(*store_, victim, LayerKind::Sensor, rows));
  ASSERT_TRUE(testing::write_file(*store_, victim, LayerKind::Sensor, rows));
  // Leaks rows share the sensor tables with the victim's rows, so the delete has to select by
  // layer id and cannot clear by table.
  ASSERT_TRUE(testing::write_file(*store_, after, LayerKind::Leaks, rows));
  ASSERT_TRUE(files().ensure_drawn_source_file(victim));
  // Stray spatial-index rows in the victim's id range of other tables go too.
  RawDb db(db_file());
  // A packed rowid is the layer id times 2^32 plus the row index, so layer 2 with index 3 gives
  // 8589934595. The victim is a sensor layer, yet its range in the plume index must be cleared
  // too.
  db.exec(fmt::format("INSERT INTO plume_rtree VALUES ({}, 1, 2, 3, 4)", pack_rowid(victim, 3)));

  ASSERT_TRUE(layers().delete_layer(victim));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM plume_rtree"), 0);
  EXPECT_EQ(layers().get_layer(victim).error().kind(), CoreError::Kind::LayerNotFound);
  EXPECT_TRUE(files().list_files(victim)->empty());
  EXPECT_EQ(*store_->sensor_repo().count(victim), 0u);
  // The half-open range runs from the victim's first packed id up to the next layer's first, which
  // covers the victim's possible rows and none of its neighbour's.
  EXPECT_EQ(db.scalar(fmt::format("SELECT COUNT(*) FROM sensor_rtree WHERE id >= {} AND id < {}",
                                  pack_rowid(victim, 0), pack_rowid(after, 0))),
            0);
  EXPECT_EQ(*store_->sensor_repo().count(after), 20u);
  EXPECT_EQ(*store_->wind_repo().count(before), 2u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_rtree"), 20);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM wind_rtree"), 2);
  expect_consistent();

  // Missing and unpackable ids.
  auto missing = layers().delete_layer(victim);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::LayerNotFound);
  // A negative id cannot be packed into a rowid, so it is refused as invalid input instead of
  // being reported as not found.
  auto bad = layers().delete_layer(LayerId(-1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid input: layer id -1 out of range for rowid packing");

  // Ids are never handed out again.
  const LayerId next = make("victim", LayerKind::Sensor);
  // The freed name can be used again, but the id moves past the highest one issued, so nothing
  // stored under the old id can attach to the new layer.
  EXPECT_GT(next, after);
  EXPECT_TRUE(files().list_files(next)->empty());
}

TEST_F(LayersTest, AFailedDeleteLeavesTheLayerWhole) {
  const LayerId a = make("a", LayerKind::Sensor);
  const auto rows = testing::sensor_rows(10);
  ASSERT_TRUE(testing::write_file(*store_, a, LayerKind::Sensor, rows));
  RawDb db(db_file());
  // Blocks removal of the layer row itself, while its data and index rows could still be deleted.
  db.exec(
      "CREATE TRIGGER keep BEFORE DELETE ON layer BEGIN SELECT RAISE(ABORT, 'layer is "
      "locked'); END;");
  auto r = layers().delete_layer(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: layer is locked");
  // Index rows have no foreign key to protect them, so the full count shows that the delete
  // succeeds or is undone as one unit.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_rtree"), 10);
  EXPECT_EQ(*store_->sensor_repo().count(a), 10u);
  expect_consistent();
  db.exec("DROP TRIGGER keep");
  // Success on the second try shows that the failed one left nothing behind that blocks a later
  // delete.
  ASSERT_TRUE(layers().delete_layer(a));
  expect_consistent();
}

TEST_F(LayersTest, ListFilesMapsEveryColumnInFileOrder) {
  const LayerId a = make("a", LayerKind::Sensor);
  RawDb db(db_file());
  // File 2 is inserted before file 1 to test the ordering. The row count 4294967301 is 2^32 + 5
  // and is expected back as 5, its low 32 bits. Doubled braces are fmt's escape for a literal
  // brace.
  db.exec(fmt::format(
      "INSERT INTO source_file VALUES ({0}, 2, '/data/b.csv', 'b.csv', NULL, '{{\"m\":1}}', 7, "
      "222);"
      "INSERT INTO source_file VALUES ({0}, 1, '/data/a.csv', 'a.csv', 'tmpl', NULL, 4294967301, "
      "111);",
      a.value));
  auto list = files().list_files(a);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (SourceFile{a, 1, "/data/a.csv", "a.csv", "tmpl", std::nullopt, 5, 111}));
  EXPECT_EQ((*list)[1],
            (SourceFile{a, 2, "/data/b.csv", "b.csv", std::nullopt, "{\"m\":1}", 7, 222}));
  // An unknown layer gives an empty list, not an error.
  EXPECT_TRUE(files().list_files(LayerId(12345))->empty());
}

TEST_F(LayersTest, DrawnPseudoFile) {
  const LayerId empty = make("empty", LayerKind::Plumes);
  const LayerId full = make("full", LayerKind::Boundaries);
  EXPECT_EQ(*files().ensure_drawn_source_file(empty), 1u);
  RawDb db(db_file());
  // The gap between 2 and 5 tells the two numbering rules apart: the next index is the highest
  // plus one, 6, and not the free slot 3.
  for (int f : {1, 2, 5}) {
    db.exec(fmt::format("INSERT INTO source_file VALUES ({}, {}, 'k.kml', 'k', NULL, NULL, 3, 1)",
                        full.value, f));
  }
  EXPECT_EQ(*files().ensure_drawn_source_file(full), 6u);
  // A second call finds the existing pseudo-file and returns its index again, so the list below
  // holds 3 + 1 = 4 files.
  EXPECT_EQ(*files().ensure_drawn_source_file(full), 6u);
  auto list = files().list_files(full);
  ASSERT_EQ(list->size(), 4u);
  const SourceFile& drawn = list->back();
  EXPECT_EQ(drawn.file_idx, 6u);
  EXPECT_EQ(drawn.source_path, "(drawn)");
  EXPECT_EQ(drawn.display_name, "Drawn features");
  EXPECT_EQ(drawn.template_id, std::nullopt);
  EXPECT_EQ(drawn.column_mapping_json, std::nullopt);
  EXPECT_EQ(drawn.row_count, 0u);
  EXPECT_GT(drawn.ingest_ts_ms, 1600000000000);

  // No layer lookup error here: the foreign key refuses the insert, and that surfaces as a Storage
  // error carrying SQLite's text.
  auto none = files().ensure_drawn_source_file(LayerId(777));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::Storage);
  EXPECT_THAT(none.error().message(), HasSubstr("FOREIGN KEY"));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM source_file WHERE layer_id = 777"), 0);
}

}  // namespace
}  // namespace qv::storage
