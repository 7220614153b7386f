// Ingest through the real dispatcher: the file transaction (empty files,
// a bad row, cancel, file and row indices, progress, point store, tiles,
// stored bytes), the layer guards, wind clipping and averaging, the manual
// mapping with its saved template, and KML/KMZ boundaries from small
// fixtures.
#include "app/commands/ingest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/tests/command_fixture.h"
#include "formats/bundled_templates.h"
#include "formats/csv_parse.h"
#include "formats/wkb.h"
#include "storage/store.h"
#include "tests/support/sensor_template.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::app_error;
using qv::app::testing::CommandTest;
using qv::app::testing::plain;
using storage::testing::RawDb;
namespace fs = std::filesystem;

// Covers the columns written by wind_log. The expression anchors on the first five column names
// and leaves out h, while wind-height still maps h, so a header without h would match too. The
// tests select this template by its inner name, "Test wind", not by the name of the file it is
// saved under.
constexpr std::string_view kWindTemplate = R"(name: Test wind
file-type: CSV
layer-kind: wind
match-regex: '^lat,lon,ts,speed,dir'
file-format:
  has-header: true
  separator: ','
  decimal-separator: '.'
data-mapping:
  latitude:
    header: lat
  longitude:
    header: lon
  date:
    header: ts
    format: 'yyyy-MM-dd HH:mm:ss'
  wind-speed:
    header: speed
  wind-direction:
    header: dir
  wind-height:
    header: h
)";

// 2024-01-01T00:00:00Z.
constexpr int64_t kT0Ms = 1704067200000;

// The hour is not wrapped at 24, so the result is a real time only for 0 to 86399 seconds. For
// example, 3661 gives h = 1, m = 61 % 60 = 1, s = 1, hence "2024-01-01 01:01:01".
std::string ts_text(int64_t seconds) {
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  return fmt::format("2024-01-01 {:02}:{:02}:{:02}", h, m, s);
}

// Rows first..first+n-1 of a sensor log in the test template's layout.
std::string sensor_log(int n, int first = 0) {
  // With n = 0 the loop body never runs and the result is the header line alone, which tests use
  // as a log without rows.
  std::string out = "lat,lon,ts,ch4,temp,status\n";
  for (int i = first; i < first + n; ++i) {
    // The row number drives position, time and values, so sensor_log(5, 10) continues
    // sensor_log(10) without repeating a second or a position. Row 8, for example, is at 00:00:08
    // with ch4 2 + 8 % 7 = 3, temp 21.5 + 8 % 3 = 23.5 and status WARN, because 8 is even.
    out += fmt::format("{},{},{},{},{},{}\n", 45 + i * 1e-5, 7 + i * 1e-5, ts_text(i), 2.0 + i % 7,
                       21.5 + i % 3, i % 2 ? "OK" : "WARN");
  }
  return out;
}

// Every test starts with a fresh project and two user templates on disk, one for sensor and one
// for wind layers. Commands go through the dispatcher, while results are checked on three sides:
// the reply, the emitted job events, and the database file read past the app.
class IngestTest : public CommandTest {
 protected:
  IngestTest() {
    dir = new_project("p");
    save_template("test_sensor.yaml", test_support::sensor_template());
    save_template("test_wind.yaml", kWindTemplate);
  }

  // Commands read the templates folder when they run, so a template saved in the middle of a test
  // is seen by the next command. Saving under an existing file name replaces that template.
  void save_template(const std::string& file, std::string_view yaml) {
    fs::create_directories(data_dir() / "templates");
    std::ofstream(data_dir() / "templates" / file, std::ios::binary) << yaml;
  }
  // Writes the bytes unchanged and returns the path for a command's arguments. The temporary
  // stream is destroyed at the end of its statement, so the text is flushed and the file closed
  // before the path is handed out. A name used twice overwrites the earlier file.
  std::string input(const std::string& name, const std::string& text) {
    const fs::path p = tmp.path() / "in" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  int64_t create(const std::string& name, const std::string& kind) {
    return ok("layer_create", {{"name", name}, {"kind", kind}})["id"].get<int64_t>();
  }
  nlohmann::json csv_args(int64_t layer, const std::string& path,
                          const std::string& tmpl = "Test sensor") {
    return {{"layerId", layer}, {"path", path}, {"templateName", tmpl}, {"prewarm", false}};
  }
  std::vector<std::string> problems() {
    return storage::testing::store_problems(dir / "project.db");
  }
  // Opens the database file separately from the app's own store and lets go of it at the end of
  // the expression, so the checks look at what has reached the database rather than at what the
  // app holds in memory.
  int64_t scalar(const std::string& sql) { return RawDb(dir / "project.db").scalar(sql); }

  // The parsed events of the job whose started label is `label` (the last
  // such job), started event first.
  std::vector<nlohmann::json> job_events(const std::string& label) {
    std::string id;
    std::vector<nlohmann::json> all;
    for (const auto& p : app.payloads()) {
      auto j = nlohmann::json::parse(p);
      // A later job with the same label overwrites the id, which is how the last one wins.
      // Subscripting a mutable json object with a missing key yields null, so a payload without
      // these members simply does not match.
      if (j["kind"] == "started" && j["label"] == label) id = j["jobId"];
      all.push_back(std::move(j));
    }
    std::vector<nlohmann::json> out;
    for (auto& j : all) {
      // The filter needs a second pass because the id is settled only after all payloads were
      // seen. With no matching started event the id stays empty and the result is empty as well.
      if (!id.empty() && j["jobId"] == id) out.push_back(j);
    }
    return out;
  }
  // An empty result means either that the job reported no progress or that no job had this label.
  // A test that expects no progress can tell the two apart by also looking at done_event.
  std::vector<uint64_t> progress_positions(const std::string& label) {
    std::vector<uint64_t> out;
    for (const auto& e : job_events(label)) {
      if (e["kind"] == "progress") out.push_back(e["current"].get<uint64_t>());
    }
    return out;
  }
  // Relies on the closing event being the last one emitted for the job. If the job does not exist
  // the result is a null json, whose members read as null, so an expectation on it fails as a
  // comparison instead of indexing an empty vector.
  nlohmann::json done_event(const std::string& label) {
    auto events = job_events(label);
    return events.empty() ? nlohmann::json() : events.back();
  }

  // The project's folder, which holds project.db. Tests open that database directly, and one
  // deletes the whole folder.
  fs::path dir;
};

// ---------------------------------------------------------------------------
// The file transaction

TEST_F(IngestTest, HeaderOnlyFileCommitsAnEmptySourceFileWithoutProgress) {
  // A log without rows is not a failure: its source file is committed under index 1 with a row
  // count of 0, the job ends in success, and the reply carries the only hint, a warning.
  const int64_t layer = create("s", "sensor");
  const auto path = input("empty.csv", sensor_log(0));
  const auto reply = ok("ingest_csv", csv_args(layer, path));
  EXPECT_EQ(reply, nlohmann::json::parse(
                       fmt::format(R"({{"layerId":{},"fileIdx":1,"rowCount":0,)"
                                   R"("warnings":["empty.csv has no rows below its header row"]}})",
                                   layer)));
  EXPECT_EQ(scalar("SELECT row_count FROM source_file WHERE file_idx = 1"), 0);
  EXPECT_TRUE(progress_positions("Ingesting empty.csv").empty());
  EXPECT_EQ(done_event("Ingesting empty.csv")["success"], true);
}

TEST_F(IngestTest, BadRowMidFileRollsTheWholeFileBackAndNamesFileAndLine) {
  const int64_t layer = create("s", "sensor");
  std::string text = sensor_log(6);
  // Line 5 (the header is line 1) gets a latitude that is no number.
  auto lines_start = text.find('\n');
  for (int i = 0; i < 3; ++i) lines_start = text.find('\n', lines_start + 1);
  text.replace(lines_start + 1, text.find(',', lines_start) - lines_start - 1, "north");
  const auto path = input("bad.csv", text);
  const auto err = fails("ingest_csv", csv_args(layer, path));
  EXPECT_EQ(err["kind"], "Core");
  // Only the part up to the line number is compared, so the wording of the reason may change
  // without breaking this test. The path and the 5 may not.
  const std::string prefix = fmt::format("core: storage error: ingest error at {}:5: ", path);
  EXPECT_EQ(err["message"].get<std::string>().substr(0, prefix.size()), prefix) << err;
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sensor_point"), 0);
  // The spatial index is a table of its own, so the three rows that came before the bad one must
  // be rolled back there as well as in sensor_point.
  EXPECT_EQ(scalar("SELECT count(*) FROM sensor_rtree"), 0);
  EXPECT_EQ(done_event("Ingesting bad.csv")["message"], err["message"]);
  EXPECT_TRUE(problems().empty());
}

// A value no survey can hold is refused with its file and line, and the
// file leaves nothing behind.
TEST_F(IngestTest, NonFiniteAndOffGlobeValuesAreRefusedWithFileAndLine) {
  // Both layers serve all the cases. That works because a refused file leaves no source file, so
  // no case starts from what an earlier one left.
  const int64_t sensor = create("s", "sensor");
  const int64_t wind = create("w", "wind");
  struct Case {
    bool is_wind;
    std::string row;  // line 3; line 2 is a good row
    std::string reason;
  };
  // The messages quote the field as the file spells it, not the parsed number: NaN and nan stay
  // distinct, and -1e999, which overflows a double, is told as -1e999 rather than as an infinity.
  const std::vector<Case> cases = {
      {false, "inf,7,2024-01-01 00:00:01,2",
       "latitude out of range: inf (must be a finite number from -90 to 90)"},
      {false, "NaN,7,2024-01-01 00:00:01,2",
       "latitude out of range: NaN (must be a finite number from -90 to 90)"},
      {false, "95,7,2024-01-01 00:00:01,2",
       "latitude out of range: 95 (must be a finite number from -90 to 90)"},
      {false, "45,200,2024-01-01 00:00:01,2",
       "longitude out of range: 200 (must be a finite number from -180 to 180)"},
      {false, "45,-1e999,2024-01-01 00:00:01,2",
       "longitude out of range: -1e999 (must be a finite number from -180 to 180)"},
      {true, "45,7,2024-01-01 00:00:01,inf,90,10", "wind-speed not a finite number: inf"},
      {true, "45,7,2024-01-01 00:00:01,NaN,90,10", "wind-speed not a finite number: NaN"},
      {true, "45,7,2024-01-01 00:00:01,3,nan,10", "wind-direction not a finite number: nan"},
      {true, "-91,7,2024-01-01 00:00:01,3,90,10",
       "latitude out of range: -91 (must be a finite number from -90 to 90)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string header = c.is_wind ? "lat,lon,ts,speed,dir,h\n" : "lat,lon,ts,ch4\n";
    const std::string good =
        c.is_wind ? "45,7,2024-01-01 00:00:00,3,90,10\n" : "45,7,2024-01-01 00:00:00,2\n";
    const auto path = input("v.csv", header + good + c.row + "\n");
    const nlohmann::json err =
        c.is_wind ? fails("ingest_csv_wind", {{"layerId", wind},
                                              {"paths", {path}},
                                              {"templateName", "Test wind"},
                                              {"options", {{"averageSingle", false}}}})
                  : fails("ingest_csv", csv_args(sensor, path));
    EXPECT_EQ(err, app_error("Core", fmt::format("core: storage error: ingest error at {}:3: {}",
                                                 path, c.reason)));
    EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
  }
  // Averaged, nothing is written either; the row's message is the error.
  const auto path = input("v.csv", "lat,lon,ts,speed,dir,h\n45,7,2024-01-01 00:00:00,inf,90,10\n");
  // With averaging the same bad value comes back as kind Format and without the "storage error"
  // wrapper that the file-by-file path adds. The line number is 2 here because the bad row
  // directly follows the header.
  EXPECT_EQ(fails("ingest_csv_wind", {{"layerId", wind},
                                      {"paths", {path}},
                                      {"templateName", "Test wind"},
                                      {"options", {{"averageSingle", true}}}}),
            app_error("Format", fmt::format("format: ingest error at {}:2: wind-speed not a "
                                            "finite number: inf",
                                            path)));
  EXPECT_EQ(scalar("SELECT count(*) FROM wind_sample"), 0);
  EXPECT_TRUE(problems().empty());
}

// Rows the reader drops are counted in the reply, by reason and file.
TEST_F(IngestTest, DroppedRowsAreToldPerReason) {
  // Blank and non-finite are treated differently by column. A blank latitude drops the row,
  // whereas NaN as a latitude refuses the whole file, as the test on non-finite values shows. In
  // ch4 a blank, NaN and NA all merely drop the row, which makes the 3 in the second warning.
  const int64_t layer = create("s", "sensor");
  const auto path = input("gaps.csv",
                          "lat,lon,ts,ch4\n"
                          "45,7,2024-01-01 00:00:00,2\n"
                          "45,7,2024-01-01 00:00:01,\n"
                          "45,7,2024-01-01 00:00:02,NaN\n"
                          "45,7,2024-01-01 00:00:03,NA\n"
                          ",7,2024-01-01 00:00:04,2\n");
  const auto reply = ok("ingest_csv", csv_args(layer, path));
  EXPECT_EQ(reply["rowCount"], 1);
  // The position warning comes first although the row with the blank latitude is the last in the
  // file, so the order of warnings does not follow the order of rows. The noun is singular for a
  // count of 1.
  EXPECT_EQ(reply["warnings"],
            nlohmann::json({"1 row of gaps.csv skipped: latitude or longitude blank",
                            "3 rows of gaps.csv skipped: 'ch4' blank or not a "
                            "finite number"}));
  // A complete file says nothing.
  EXPECT_EQ(ok("ingest_csv", csv_args(layer, input("full.csv", sensor_log(3))))["warnings"],
            nlohmann::json::array());
}

// A store failure under a row is told once, not wrapped in its own prefix.
TEST_F(IngestTest, AStoreFailureSaysItsPrefixOnce) {
  const int64_t layer = create("s", "sensor");
  // The trigger makes SQLite reject the first point insert, which brings about a store failure in
  // the middle of a file transaction. It is part of the database schema, so it also binds the
  // connection the app already has open.
  RawDb(dir / "project.db")
      .exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON sensor_point BEGIN SELECT RAISE(ABORT, "
          "'disk is full'); END");
  // The log itself is sound, so the message names no file and no line, in contrast to the failures
  // of a bad row.
  EXPECT_EQ(fails("ingest_csv", csv_args(layer, input("f.csv", sensor_log(2)))),
            app_error("Core", "core: storage error: disk is full"));
  RawDb(dir / "project.db").exec("DROP TRIGGER refuse");
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
}

// The project's folder deleted while it is open: writes would go to a file
// no one can open again, so they are refused; nothing answers success.
TEST_F(IngestTest, AProjectFolderDeletedWhileOpenTakesNoMoreWrites) {
  const int64_t layer = create("s", "sensor");
  const auto path = input("f.csv", sensor_log(20));
  // On POSIX systems an open file can still be written after its name is gone, so SQLite alone
  // would go on accepting writes here. The refusal has to come from a check on the path.
  fs::remove_all(dir);
  const auto gone = app_error("Core",
                              "core: storage error: the project's database file was moved or "
                              "deleted while the project was open; nothing was written");
  EXPECT_EQ(fails("layer_create", {{"name", "t"}, {"kind", "sensor"}}), gone);
  EXPECT_EQ(fails("ingest_csv", csv_args(layer, path)), gone);
  // Reading still works on the open database. A size of 1 also shows that the refused layer_create
  // did not add its layer.
  EXPECT_EQ(ok("layer_list").size(), 1u);
}

// A cancel before the first row, and one after the last row while the
// file's index is still to be written: nothing of the file is committed.
TEST_F(IngestTest, CancelBeforeTheCommitLeavesNoSourceFile) {
  const int64_t layer = create("s", "sensor");
  struct Case {
    const char* when;
    int rows;
    // Whether this event is the one the cancel comes at.
    std::function<bool(const nlohmann::json&)> at;
  };
  // The two cases bracket the row loop. In the second, progress positions are 1 and 1 + 1024 =
  // 1025, so the cancel arrives with all rows already handed over and only a check made after the
  // loop can honour it.
  const std::vector<Case> cases = {
      {"started", 50, [](const nlohmann::json& j) { return j["kind"] == "started"; }},
      // Progress goes out after the first row and then every 1,024: the
      // 1,025th row is the file's last.
      {"after the last row", 1025,
       [](const nlohmann::json& j) { return j["kind"] == "progress" && j["current"] == 1025; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    const auto path = input("c.csv", sensor_log(c.rows));
    bool cancelled = false;
    // The cancel is issued from the emit callback itself, which ties it to a given event instead
    // of to a delay that would vary from run to run.
    app.on_emit = [&](const std::string& payload) {
      auto j = nlohmann::json::parse(payload);
      if (c.at(j)) {
        state->jobs().cancel(j["jobId"]);
        cancelled = true;
      }
    };
    EXPECT_EQ(fails("ingest_csv", csv_args(layer, path)), app_error("Cancelled", "cancelled"));
    // The callback holds references to c and cancelled, which end with this iteration, so it has
    // to be removed before any later event could reach it.
    app.on_emit = nullptr;
    // Shows that the chosen event really came. Without this, a change in the progress interval
    // would be harder to tell from a cancel that was ignored.
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM sensor_point"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM sensor_rtree"), 0);
    const auto done = done_event("Ingesting c.csv");
    EXPECT_EQ(done["success"], false);
    EXPECT_EQ(done["message"], "cancelled");
  }
}

using Indices = std::pair<uint32_t, int64_t>;  // file index, first row index

TEST_F(IngestTest, FileAndStartIndicesFollowTheLargestRemaining) {
  const int64_t layer = create("s", "sensor");
  // Returns the file index from the reply and the lowest row index stored under it. Row indices
  // are shared by the whole layer, so the second number shows where the new file's rows begin.
  auto ingest = [&](int rows) {
    const auto r = ok("ingest_csv", csv_args(layer, input("f.csv", sensor_log(rows))));
    const uint32_t f = r["fileIdx"];
    return Indices(f,
                   scalar(fmt::format("SELECT min(idx) FROM sensor_point WHERE file_idx = {}", f)));
  };
  // Row indices start at 0 and file indices at 1. Two rows take 0 and 1, the next three take 2 to
  // 4, and the four after that take 5 to 8.
  EXPECT_EQ(ingest(2), Indices(1, 0));
  EXPECT_EQ(ingest(3), Indices(2, 2));
  EXPECT_EQ(ingest(4), Indices(3, 5));
  // The last file deleted: its file index and row indices are given out again.
  ok("layer_delete_files", {{"layerId", layer}, {"fileIdxs", {3}}});
  // With file 3 gone the largest remaining indices are file 2 and row 4, so the next file gets 3
  // and 5 again. Numbers of deleted files are therefore not unique over a layer's life.
  EXPECT_EQ(ingest(1), Indices(3, 5));
  // A middle file deleted: the gap stays.
  ok("layer_delete_files", {{"layerId", layer}, {"fileIdxs", {2}}});
  // Files 1 and 3 remain, and the largest row index is 5, held by file 3. The next file gets 4 and
  // 6, and neither file index 2 nor rows 2 to 4 are filled again.
  EXPECT_EQ(ingest(1), Indices(4, 6));
  EXPECT_TRUE(problems().empty());
}

TEST_F(IngestTest, ProgressAfterRows1And1025And2049) {
  const int64_t layer = create("s", "sensor");
  ok("ingest_csv", csv_args(layer, input("big.csv", sensor_log(2100))));
  // Positions are 1 + k * 1024 below the row count. No closing event is sent at 2100, so a
  // listener learns of the end from the done event and not from progress reaching the total.
  EXPECT_EQ(progress_positions("Ingesting big.csv"), (std::vector<uint64_t>{1, 1025, 2049}));
  // Each event carries the rows the file is expected to give, from the
  // bytes read so far: close from the start, exact once the end was read.
  std::vector<uint64_t> totals;
  for (const auto& e : job_events("Ingesting big.csv")) {
    if (e["kind"] == "started") {
      EXPECT_EQ(e["total"], nullptr);
    }
    if (e["kind"] != "progress") continue;
    ASSERT_TRUE(e["total"].is_number()) << e.dump();
    totals.push_back(e["total"].get<uint64_t>());
  }
  ASSERT_EQ(totals.size(), 3u);
  // The first estimate is made after one row, and the tolerance of 5% allows 1995 to 2205. Rows of
  // very uneven length would make such an estimate, drawn from bytes, less close.
  EXPECT_NEAR(static_cast<double>(totals[0]), 2100.0, 2100.0 * 0.05);
  // At position 2049 there are 51 rows still to come, yet the total is already exact, because the
  // reader has by then taken in the file's last bytes.
  EXPECT_EQ(totals[2], 2100u);
  const auto done = done_event("Ingesting big.csv");
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["message"], nullptr);
}

TEST_F(IngestTest, PointStoreIsInstalledAppendedOrReloadedAndTilesDropped) {
  const int64_t layer = create("s", "sensor");
  const LayerId id(layer);
  // Reads the layer from the database as the reference for the in-memory columns. The guard ends
  // with the lambda, so the state is unlocked again before the next command runs.
  auto store_columns = [&] {
    auto guard = state->lock();
    return (*guard).get()->store().fetch_all_columns(id).value();
  };
  // First file: the sink's columns become the entry.
  ok("ingest_csv", csv_args(layer, input("a.csv", sensor_log(10))));
  ASSERT_TRUE(state->point_store_get(id));
  EXPECT_EQ(state->point_store_get(id)->lat.size(), 10u);

  // A later file appends to the loaded entry.
  const TileKey key{id, TileAttr::Value, 14, 1, 2};
  // Places a stand-alone tile in the cache under a ticket for this layer, so that its absence
  // after the next ingest can only come from the ingest dropping it.
  ASSERT_TRUE(state->tile_cache_put(key, "tile", state->tile_cache_ticket(id)));
  ok("ingest_csv", csv_args(layer, input("b.csv", sensor_log(5, 10))));
  EXPECT_FALSE(state->tile_cache_get(key));
  auto cols = state->point_store_get(id);
  ASSERT_TRUE(cols);
  // Equal to the database in content and order, not merely in length. The comparison of file_idx
  // below also shows that the appended rows carry the second file's index.
  EXPECT_EQ(cols->lat, store_columns().lat);
  EXPECT_EQ(cols->file_idx, store_columns().file_idx);

  // Not loaded and not the first file: the whole layer is read.
  state->point_store_remove(id);
  ok("ingest_csv", csv_args(layer, input("c.csv", sensor_log(3, 15))));
  cols = state->point_store_get(id);
  ASSERT_TRUE(cols);
  // 10 + 5 + 3 = 18. An entry made from the new file's rows alone would have 3 and would hide the
  // earlier files from everything that reads the point store.
  EXPECT_EQ(cols->lat.size(), 18u);
  EXPECT_EQ(cols->ts_ms, store_columns().ts_ms);
}

TEST_F(IngestTest, StoredBytesEqualThoseOfTheWriterCompressingItself) {
  // The same log goes into two layers by two routes, the command into a and the bulk writer into
  // b, and the stored rows are then compared. New layers number their files and rows from the same
  // start, so idx and file_idx can be part of the comparison.
  const int64_t a = create("a", "sensor");
  const int64_t b = create("b", "sensor");
  const auto path = input("x.csv", sensor_log(3000));
  ok("ingest_csv", csv_args(a, path));

  // The same rows through the bulk writer's own compression.
  auto templates = load_all_templates(data_dir()).value();
  auto reader = formats::parse_csv_file(path, find_template(templates, "Test sensor").value());
  ASSERT_TRUE(reader);
  std::vector<SinkRow> rows;
  // next_row gives an error, an empty value at the end, or a row. The loop stops on either of the
  // first two, so a read error does not show here but as a missing row in the comparison below.
  for (auto r = reader->next_row(); r && *r; r = reader->next_row()) rows.push_back(**r);
  {
    auto guard = state->lock();
    auto written =
        storage::testing::write_file((*guard).get()->store(), LayerId(b), LayerKind::Sensor, rows);
    ASSERT_TRUE(written);
  }
  RawDb db(dir / "project.db");
  // hex turns the stored extras into text, so the comparison is on the compressed bytes themselves
  // and not on what they unpack to. layer_id is left out because it must differ between the two
  // layers.
  const std::string cols =
      "idx, file_idx, lat, lon, ts_ms, altitude, alt_ttf, pitch, roll, heading, ground_speed, "
      "value, hex(extras_json)";
  const auto via_command =
      db.rows(fmt::format("SELECT {} FROM sensor_point WHERE layer_id = {} ORDER BY idx", cols, a));
  const auto via_writer =
      db.rows(fmt::format("SELECT {} FROM sensor_point WHERE layer_id = {} ORDER BY idx", cols, b));
  ASSERT_EQ(via_command.size(), 3000u);
  // Two sides that both stored no extras would be equal as well. This makes sure there are bytes
  // to compare.
  EXPECT_NE(via_command[0].back(), "");
  EXPECT_EQ(via_command, via_writer);
}

// ---------------------------------------------------------------------------
// Guards

TEST_F(IngestTest, GuardsRefuseBeforeAnythingIsWritten) {
  const int64_t sensor = create("s", "sensor");
  const int64_t wind = create("w", "wind");
  const auto log = input("g.csv", sensor_log(3));
  // A file of another template already in the sensor layer.
  const int64_t used = create("used", "sensor");
  // The other template has the same layout and differs in name, so the refusal for this layer
  // rests on which template its earlier file was recorded with, not on the columns.
  save_template("other.yaml", test_support::sensor_template("Other sensor"));
  ok("ingest_csv", csv_args(used, log, "Other sensor"));

  struct Case {
    std::string what;
    nlohmann::json args;
    nlohmann::json error;
    // Says on which side of the job's start a refusal falls. An unknown template is refused before
    // there is a job, so nothing is emitted, while the other guards run inside a job that then has
    // to be closed.
    bool job_opened;
  };
  const std::vector<Case> cases = {
      {"kind guard", csv_args(wind, log),
       app_error(
           "Internal",
           "internal: template 'Test sensor' targets Sensor layers but selected layer is Wind"),
       true},
      {"same sensor", csv_args(used, log),
       app_error("SensorMismatch",
                 "this file comes from a different sensor ('Test sensor') than the data already "
                 "in the layer ('Other sensor'); load it into a separate layer"),
       true},
      {"unknown template", csv_args(sensor, log, "Nope"),
       app_error("Internal", "internal: unknown template: Nope"), false},
      {"missing layer", csv_args(99, log), app_error("Core", "core: layer not found: LayerId(99)"),
       true},
  };
  for (const auto& c : cases) {
    const size_t events_before = app.payloads().size();
    EXPECT_EQ(fails("ingest_csv", c.args), c.error) << c.what;
    EXPECT_EQ(app.payloads().size() > events_before, c.job_opened) << c.what;
  }
  // The one source file is the "Other sensor" log that was put into the used layer on purpose. The
  // refused attempts added none.
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 1);
  EXPECT_TRUE(problems().empty());
}

TEST_F(IngestTest, FirstOfTwoSameNamedTemplatesWins) {
  // A user template with a built-in template's name but another layout: the
  // built-in one, listed first, is used.
  const std::string name = "Pergam Falcon Plus (position CSV)";
  // The two templates need different columns, so the outcome tells which one was picked: the log
  // below with Pitch, Roll and GAS:Methane fits the built-in layout, and sensor_log fits only the
  // user's.
  save_template("shadow.yaml", test_support::sensor_template(name));
  const int64_t layer = create("s", "sensor");
  const std::string falcon =
      "Pitch,Roll,Heading,Latitude,Longitude,Date,Time,Altitude,ALT:Altitude,Velocity,"
      "GAS:Methane\n"
      "1.5,0.5,90,45.1,7.1,2024/05/06,10:00:00.000,500,40,5,12.5\n";
  const auto reply = ok("ingest_csv", csv_args(layer, input("f.csv", falcon), name));
  EXPECT_EQ(reply["rowCount"], 1);
  EXPECT_EQ(fails("ingest_csv", csv_args(layer, input("t.csv", sensor_log(2)), name))["kind"],
            "Format");  // the built-in template's headers are missing
}

TEST_F(IngestTest, NoProjectOpen) {
  // The fixture always opens a project, so it has to be closed first. Layer 1 was never created,
  // and the answer still names the missing project, so that check comes before the layer is looked
  // up.
  ok("project_close");
  EXPECT_EQ(fails("ingest_csv", csv_args(1, input("n.csv", sensor_log(1)))),
            app_error("NoActiveProject", "no project is currently open"));
}

// ---------------------------------------------------------------------------
// Detection

TEST_F(IngestTest, MatchHeadersAndSuggestedExpression) {
  const auto path = input("m.csv", sensor_log(2));
  // The whole reply is compared, so it also shows that the wind template is not offered: its
  // expression needs speed after ts, and this header has ch4 there.
  const auto match = ok("ingest_match", {{"path", path}});
  EXPECT_EQ(match, nlohmann::json::parse(
                       R"([{"name":"Test sensor","layerKind":"sensor","primaryValue":"ch4",)"
                       R"("sensorType":"tdlas","source":"user","score":14}])"));
  EXPECT_EQ(ok("ingest_csv_headers", {{"path", path}}),
            nlohmann::json({"lat", "lon", "ts", "ch4", "temp", "status"}));
  // The suggestion takes the first four column names, escapes the characters that mean something
  // in an expression, and joins them with ".*". The columns f and g do not appear in it.
  EXPECT_EQ(ok("ingest_suggest_match_regex", {{"path", input("r.csv", "a.b,c[1],d+,e,f,g\n")}}),
            "a\\.b.*c\\[1\\].*d\\+.*e");
  // An empty file gives no names to build on, so the suggestion is ".*". That expression cannot be
  // saved with a template as it stands, because it matches the empty text.
  EXPECT_EQ(ok("ingest_suggest_match_regex", {{"path", input("e.csv", "")}}), ".*");
  // No fitting template is an ordinary answer with an empty list. A file that cannot be read is a
  // failure, as the next check shows.
  EXPECT_EQ(ok("ingest_match", {{"path", input("none.csv", "foo,bar\n1,2\n")}}),
            nlohmann::json::array());
  EXPECT_EQ(fails("ingest_match", {{"path", (tmp.path() / "missing.csv").string()}})["kind"],
            "Format");
}

TEST_F(IngestTest, AnUnreadableTemplatesFolderIsNamedInTheFailure) {
  // The folder has to go first, since a file cannot be created under a name that a directory still
  // holds. Listing the path then fails with ENOTDIR, which is error 20 on Linux.
  fs::remove_all(data_dir() / "templates");
  std::ofstream(data_dir() / "templates") << "a file where the folder should be";
  const std::string want = "format: io: Not a directory (os error 20) (the templates folder " +
                           (data_dir() / "templates").string() + ")";
  const auto path = input("u.csv", sensor_log(1));
  EXPECT_EQ(fails("ingest_match", {{"path", path}}), app_error("Format", want));
  EXPECT_EQ(fails("ingest_csv", csv_args(create("u", "sensor"), path)), app_error("Format", want));
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
}

// Logs that are damaged or hold nothing: each gives its rows with a word
// for what it lacks, or fails naming the file (and the line where there is
// one) with nothing written.
TEST_F(IngestTest, MalformedLogsGiveTheirRowsOrTheirReason) {
  const int64_t sensor = create("s", "sensor");
  const int64_t bounds = create("b", "boundaries");
  // A 39-row log whose line 5 opens a quote that nothing closes: read as
  // one field, the other 35 rows would vanish into it.
  std::string open_quote = sensor_log(39);
  size_t line5 = 0;
  for (int i = 0; i < 4; ++i) line5 = open_quote.find('\n', line5) + 1;
  open_quote.replace(open_quote.find('\n', line5), 0, ",\"unfinished");
  const std::string fixtures = std::string(QV_FIXTURES_DIR) + "/kml/";
  struct Case {
    std::string name;
    std::string command;
    nlohmann::json args;
    // No flag says which outcome is expected, and none is needed. An unexpected failure compares
    // its message with JSON text and differs, and an unexpected success tries to parse a plain
    // message as JSON and throws.
    std::string want;  // the failure's message, or the reply's warnings as JSON
  };
  // The input files are all written while this list is built, before the first command runs, so
  // they need names that differ from one another.
  const std::vector<Case> cases = {
      {"quote left open", "ingest_csv", csv_args(sensor, input("open.csv", open_quote)),
       fmt::format("core: storage error: ingest error at {}:5: csv read: the quote opened on "
                   "line 5 is never closed, so the rest of the file would read as one field",
                   (tmp.path() / "in" / "open.csv").string())},
      {"header row only", "ingest_csv", csv_args(sensor, input("header.csv", sensor_log(0))),
       R"(["header.csv has no rows below its header row"])"},
      {"empty", "ingest_csv", csv_args(sensor, input("empty.csv", "")),
       fmt::format("format: ingest error at {}:1: the file is empty",
                   (tmp.path() / "in" / "empty.csv").string())},
      {"truncated KML",
       "kml_import",
       {{"layerId", bounds}, {"path", fixtures + "truncated.kml"}},
       fmt::format("format: kml parse error: kml parse: {}truncated.kml:3: Start-end tags "
                   "mismatch (at offset 225)",
                   fixtures)},
      {"Latin-1 KML",
       "kml_import",
       {{"layerId", bounds}, {"path", fixtures + "latin1.kml"}},
       fmt::format("format: io: {}latin1.kml:3: the KML text is not valid UTF-8", fixtures)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(c.command, c.args);
    const auto r = nlohmann::json::parse(answer.json);
    if (answer.ok) {
      EXPECT_EQ(r["warnings"], nlohmann::json::parse(c.want));
      EXPECT_EQ(r["rowCount"], 0);
    } else {
      EXPECT_EQ(r["message"], c.want);
    }
  }
  // Only the header-only file's empty source file stands.
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sensor_point"), 0);
  EXPECT_TRUE(problems().empty());

  // A user template that does not read fails the detection, naming its
  // file (its name may be all it lacks).
  save_template("broken.yaml", "file-type: [\n");
  const auto err = fails("ingest_match", {{"path", input("m.csv", sensor_log(2))}});
  EXPECT_EQ(err["kind"], "Format");
  const std::string text = err["message"];
  // rfind with position 0 can match only at the very start, so this is a test for the prefix. The
  // part in the middle, the YAML reader's own wording, is left open.
  EXPECT_EQ(text.rfind("format: template '<unknown>' is invalid: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(" (template file " +
                             (data_dir() / "templates" / "broken.yaml").string() + ")"))
      << text;
}

// ---------------------------------------------------------------------------
// Wind

std::string wind_log(const std::vector<std::string>& rows) {
  std::string out = "lat,lon,ts,speed,dir,h\n";
  for (const auto& r : rows) out += r + "\n";
  return out;
}

class WindIngestTest : public IngestTest {
 protected:
  // The base constructor has already opened the project and saved the templates by the time this
  // layer is created.
  WindIngestTest() { layer = create("w", "wind"); }
  // options is handed on as given, with no defaults filled in. averageSingle is a required field,
  // so a test that leaves it out gets a decoding error.
  nlohmann::json args(std::vector<std::string> paths, nlohmann::json options) {
    return {{"layerId", layer},
            {"paths", paths},
            {"templateName", "Test wind"},
            {"options", std::move(options)}};
  }
  // Reads the layer's samples through the app's own repository, under the lock, which is released
  // on return before the test's next command.
  std::vector<WindSample> samples() {
    auto guard = state->lock();
    return (*guard).get()->store().wind_repo().fetch_all(LayerId(layer)).value();
  }
  int64_t layer = 0;
};

TEST_F(WindIngestTest, ClipWindowCases) {
  // Rows at 00:00:10, 00:00:20, 00:00:30.
  const auto path = input(
      "w.csv", wind_log({"45,7,2024-01-01 00:00:10,3,90,10", "45,7,2024-01-01 00:00:20,4,91,10",
                         "45,7,2024-01-01 00:00:30,5,92,10"}));
  struct Case {
    std::optional<int64_t> min_s, max_s;
    uint32_t kept;
  };
  // Both bounds belong to the window: {20, 20} keeps exactly the row at second 20, and {10, 30}
  // keeps all three. In {31, 9} the lower bound lies above the upper, which keeps nothing and is
  // not refused.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 3},
      {20, std::nullopt, 2},
      {std::nullopt, 20, 2},
      {20, 20, 1},
      {10, 30, 3},
      {31, 9, 0},
  };
  uint32_t files = 0;
  for (const auto& c : cases) {
    nlohmann::json options = {{"averageSingle", false}};
    // An absent lower bound is sent as null, while an absent upper bound is left out altogether.
    // Both forms have to be read as no limit. For 20 seconds the value sent is 1704067200000 +
    // 20000.
    options["clipTsMinMs"] = c.min_s ? nlohmann::json(kT0Ms + *c.min_s * 1000) : nullptr;
    if (c.max_s) options["clipTsMaxMs"] = kT0Ms + *c.max_s * 1000;
    const auto r = ok("ingest_csv_wind", args({path}, options));
    ++files;
    EXPECT_EQ(r, nlohmann::json::parse(fmt::format(
                     R"({{"layerId":{},"filesIngested":1,"rowsIngested":{},"rowsClippedOut":{},)"
                     R"("averaged":false}})",
                     layer, c.kept, 3 - c.kept)))
        << c.min_s.value_or(-1) << " " << c.max_s.value_or(-1);
  }
  // Every run, even one that kept nothing, is a source file; file_idx goes on.
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), files);
  EXPECT_EQ(scalar("SELECT max(file_idx) FROM source_file"), files);
  // The sixth run is the {31, 9} case. A file whose rows were all clipped still takes a file index
  // and is stored with a row count of 0, unlike an averaged run, which fails when nothing is left.
  EXPECT_EQ(scalar("SELECT row_count FROM source_file WHERE file_idx = 6"), 0);
  EXPECT_EQ(done_event("Ingesting wind (1 files)")["success"], true);
}

TEST_F(WindIngestTest, RowsWithoutTimeAreClippedWhenAWindowIsActive) {
  // This template maps no date, so its rows carry no time at all, which the "Test wind" layout
  // cannot provide.
  save_template("untimed.yaml", R"(name: Untimed wind
file-type: CSV
layer-kind: wind
match-regex: '^y,x,speed,dir'
file-format:
  has-header: true
data-mapping:
  latitude:
    header: y
  longitude:
    header: x
  wind-speed:
    header: speed
  wind-direction:
    header: dir
)");
  const auto path = input("u.csv", "y,x,speed,dir\n45,7,3,10\n45,7,4,20\n");
  nlohmann::json a = args({path}, {{"averageSingle", false}, {"clipTsMaxMs", kT0Ms}});
  a["templateName"] = "Untimed wind";
  // A row without a time cannot be shown to lie inside the window, so a single bound is enough to
  // drop both rows. With no bound, below, the same file keeps both.
  EXPECT_EQ(ok("ingest_csv_wind", a)["rowsClippedOut"], 2);
  a["options"] = {{"averageSingle", false}};
  EXPECT_EQ(ok("ingest_csv_wind", a)["rowsIngested"], 2);
}

TEST_F(WindIngestTest, MoveToNeedsBothCoordinates) {
  const auto path = input("w.csv", wind_log({"45.5,7.5,2024-01-01 00:00:10,3,90,10"}));
  // Only the latitude is given, so the move is ignored without an error and the sample stays at
  // 45.5, 7.5. The run after it gives both and lands at 10, 20.
  ok("ingest_csv_wind", args({path}, {{"averageSingle", false}, {"moveToLat", 10.0}}));
  ok("ingest_csv_wind",
     args({path}, {{"averageSingle", false}, {"moveToLat", 10.0}, {"moveToLon", 20.0}}));
  const auto s = samples();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(std::pair(s[0].lat, s[0].lon), std::pair(45.5, 7.5));
  EXPECT_EQ(std::pair(s[1].lat, s[1].lon), std::pair(10.0, 20.0));
}

TEST_F(WindIngestTest, AveragedIsTheMeanVector) {
  const auto a = input("a.csv", wind_log({"45,7,2024-01-01 00:00:10,4,0,10"}));
  const auto b = input("b.csv", wind_log({"46,8,2024-01-01 00:00:30,6,90,20"}));
  const auto r = ok("ingest_csv_wind", args({a, b}, {{"averageSingle", true}}));
  // filesIngested counts the source files written, not the paths passed in, so two inputs report 1
  // file and 1 row.
  EXPECT_EQ(r, nlohmann::json::parse(fmt::format(
                   R"({{"layerId":{},"filesIngested":1,"rowsIngested":1,"rowsClippedOut":0,)"
                   R"("averaged":true}})",
                   layer)));
  const auto s = samples();
  ASSERT_EQ(s.size(), 1u);
  // Speed 4 at 0 degrees is (0, 4) and speed 6 at 90 degrees is (6, 0). Their mean is (3, 2), of
  // length 3.606, at atan2(3, 2) = 56.31 degrees. Averaging the numbers directly would give 5 at
  // 45 degrees, and would go wrong for directions on either side of north.
  EXPECT_NEAR(s[0].speed_ms, std::hypot(2.0, 3.0), 1e-12);  // (0, 2) and (3, 0) summed, halved
  EXPECT_NEAR(s[0].direction_deg, 56.3099, 1e-4);
  EXPECT_EQ(s[0].lat, 45.5);
  // Position, time and height are plain means: seconds 10 and 30 give 20, heights 10 and 20 give
  // 15.
  EXPECT_EQ(s[0].ts_ms, kT0Ms + 20000);
  EXPECT_EQ(s[0].height_m, 15.0);
  RawDb db(dir / "project.db");
  EXPECT_EQ(db.text("SELECT display_name FROM source_file"), "averaged (2 files)");
  // One row stands for several inputs, but source_path has room for one, so the first path is
  // recorded and the display name tells the count. A single input is named in the display name
  // instead, as the run below shows.
  EXPECT_EQ(db.text("SELECT source_path FROM source_file"), a);
  EXPECT_EQ(progress_positions("Ingesting wind (2 files, averaged)"), (std::vector<uint64_t>{1}));

  ok("ingest_csv_wind", args({a}, {{"averageSingle", true}}));
  EXPECT_EQ(db.text("SELECT display_name FROM source_file WHERE file_idx = 2"), "averaged (a.csv)");
  EXPECT_EQ(done_event("Ingesting wind (1 files, averaged)")["success"], true);
}

TEST_F(WindIngestTest, AveragedWithEveryRowClippedWritesNothing) {
  const auto a = input("a.csv", wind_log({"45,7,2024-01-01 00:00:10,4,0,10"}));
  // The row at second 10 lies before the lower bound of second 60. A mean of no rows does not
  // exist, so this is an error and leaves no empty source file behind.
  EXPECT_EQ(fails("ingest_csv_wind",
                  args({a}, {{"averageSingle", true}, {"clipTsMinMs", kT0Ms + 60000}})),
            app_error("Internal", "internal: no wind rows survived clipping; nothing to average"));
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
}

TEST_F(WindIngestTest, FailureInFileTwoKeepsFileOneAndSaysSo) {
  const auto a = input("a.csv", wind_log({"45,7,2024-01-01 00:00:10,4,0,10"}));
  const auto b = input("b.csv", wind_log({"45,7,2024-01-01 00:00:10,4,0,10", "45,7,x,4,0,10"}));
  const auto c = input("c.csv", wind_log({"45,7,2024-01-01 00:00:10,4,0,10"}));
  const auto err = fails("ingest_csv_wind", args({a, b, c}, {{"averageSingle", false}}));
  EXPECT_EQ(err["kind"], "Core");
  const std::string message = err["message"];
  EXPECT_EQ(message.rfind(fmt::format("core: storage error: ingest error at {}:3: ", b), 0), 0u)
      << message;
  // The files are committed one by one, so a failure cannot undo those before it. The message says
  // what stayed, so that a repeated run does not load a.csv a second time.
  EXPECT_TRUE(message.ends_with(" (1 file ingested before this one stays in the layer: a.csv)"))
      << message;
  RawDb db(dir / "project.db");
  EXPECT_EQ(db.rows("SELECT file_idx, display_name, row_count FROM source_file"),
            (std::vector<std::vector<std::string>>{{"1", "a.csv", "1"}}));
  // The single sample is the one from a.csv. The good row of b was rolled back with its file, and
  // c.csv was not started.
  EXPECT_EQ(samples().size(), 1u);
  EXPECT_TRUE(problems().empty());
}

TEST_F(WindIngestTest, RefusalsAndDecoding) {
  const int64_t sensor = create("s", "sensor");
  const auto a = input("a.csv", wind_log({"45,7,2024-01-01 00:00:10,4,0,10"}));
  auto to_sensor = args({a}, {{"averageSingle", false}});
  to_sensor["layerId"] = sensor;
  EXPECT_EQ(fails("ingest_csv_wind", to_sensor),
            app_error("Internal", "internal: ingest_csv_wind requires a WIND layer; got Sensor"));
  EXPECT_EQ(fails("ingest_csv_wind", args({}, {{"averageSingle", false}})),
            app_error("Internal", "internal: no files picked"));
  // Arguments that do not decode are refused by the dispatcher with plain text instead of an error
  // object with a kind, so the raw answer is compared here.
  EXPECT_EQ(call("ingest_csv_wind", args({a}, nlohmann::json::object())).json,
            plain("invalid args `options` for command `ingest_csv_wind`: missing field "
                  "`averageSingle`"));
  auto sensor_tmpl = args({a}, {{"averageSingle", false}});
  sensor_tmpl["templateName"] = "Test sensor";
  EXPECT_EQ(
      fails("ingest_csv_wind", sensor_tmpl),
      app_error(
          "Internal",
          "internal: template 'Test sensor' targets Sensor layers but selected layer is Wind"));
}

// ---------------------------------------------------------------------------
// Manual mapping

class ManualIngestTest : public IngestTest {
 protected:
  // The log has no time column and a header no fixture template was written for, which is the
  // situation a manual mapping is meant for. The blank in its name also shows up in the job's
  // label.
  ManualIngestTest() {
    layer = create("s", "sensor");
    path = input("Acme flight.csv", "Lat,Lon,Methane,Extra\n45,7,2.5,a\n45.1,7.1,3.5,b\n");
  }
  // This command takes its parameters one level deeper than the others, inside a member named
  // args, so tests change a value through a["args"]. A null save means that no template is
  // written, and the expression then has no template to go into.
  nlohmann::json args(nlohmann::json save = nullptr, std::string regex = "Lat.*Lon") {
    return {{"args",
             {{"layerId", layer},
              {"path", path},
              {"mapping",
               {{"layerKind", "sensor"},
                {"latitude", "Lat"},
                {"longitude", "Lon"},
                {"primaryValue", "Methane"}}},
              {"matchRegex", regex},
              {"saveAsTemplate", save}}}};
  }
  int64_t layer = 0;
  std::string path;
};

TEST_F(ManualIngestTest, RecordsTheMappingAndSavesNothingWithoutAName) {
  auto a = args();
  // A mapping without a value column is accepted. Both rows are kept, and the recorded mapping
  // shows primaryValue as null.
  a["args"]["mapping"].erase("primaryValue");
  const auto r = ok("ingest_csv_manual", a);
  EXPECT_EQ(r["rowCount"], 2);
  EXPECT_EQ(r["warnings"], nlohmann::json::array());
  RawDb db(dir / "project.db");
  EXPECT_EQ(db.text("SELECT template_id FROM source_file"), "Manual mapping");
  // The text is compared exactly. Fields left out of the request are stored as explicit nulls, in
  // a fixed order, so the record does not depend on how the caller built its mapping.
  EXPECT_EQ(db.text("SELECT column_mapping_json FROM source_file"),
            R"({"layerKind":"sensor","latitude":"Lat","longitude":"Lon","date":null,"time":null,)"
            R"("altitude":null,"pitch":null,"roll":null,"heading":null,"groundSpeed":null,)"
            R"("windSpeed":null,"windDirection":null,"windHeight":null,"primaryValue":null})");
  EXPECT_FALSE(fs::exists(data_dir() / "templates" / "Manual mapping.yaml"));
  EXPECT_EQ(state->point_store_get(LayerId(layer))->lat.size(), 2u);
  EXPECT_EQ(done_event("Ingesting Acme flight.csv")["success"], true);
}

TEST_F(ManualIngestTest, SavedTemplateIsFoundByTheNextDetection) {
  const auto r = ok("ingest_csv_manual", args("Acme drone/v2 csv", "Lat,Lon,Methane"));
  EXPECT_EQ(r["warnings"], nlohmann::json::array());
  // Blanks and the slash become underscores in the file name, so the slash cannot point into a
  // subfolder. The template keeps its name as typed, and the source file is recorded under that
  // name too.
  EXPECT_TRUE(fs::exists(data_dir() / "templates" / "Acme_drone_v2_csv.yaml"));
  EXPECT_EQ(RawDb(dir / "project.db").text("SELECT template_id FROM source_file"),
            "Acme drone/v2 csv");
  // Detection reads the folder again and finds the new template through its expression,
  // "Lat,Lon,Methane", which occurs in the header "Lat,Lon,Methane,Extra".
  const auto match = ok("ingest_match", {{"path", path}});
  ASSERT_EQ(match.size(), 1u);
  EXPECT_EQ(match[0]["name"], "Acme drone/v2 csv");
  EXPECT_EQ(match[0]["source"], "user");
  EXPECT_EQ(match[0]["primaryValue"], "Methane");
  // The saved template ingests the next file like any other.
  EXPECT_EQ(ok("ingest_csv", csv_args(layer, path, "Acme drone/v2 csv"))["rowCount"], 2);
}

TEST_F(ManualIngestTest, ExpressionsMatchingEverythingAreNotSaved) {
  // Each of these matches the empty text: "" and "^" trivially, ".*" and "x?" by repeating zero
  // times. A template with such an expression would claim every log in later detections.
  for (std::string regex : {"", ".*", "x?", "^"}) {
    const size_t events_before = app.payloads().size();
    const auto err = fails("ingest_csv_manual", args("Everything", regex));
    EXPECT_EQ(err["kind"], "Format") << regex;
    EXPECT_NE(err["message"].get<std::string>().find("matches the empty text"), std::string::npos);
    // The refusal comes before the job starts, so the user does not see a job begin and fail, and
    // no rows are stored under a template that could not be saved.
    EXPECT_EQ(app.payloads().size(), events_before) << "no job for " << regex;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
  EXPECT_FALSE(fs::exists(data_dir() / "templates" / "Everything.yaml"));
  // Without saving, the empty expression is accepted.
  EXPECT_EQ(ok("ingest_csv_manual", args(nullptr, ""))["rowCount"], 2);
}

TEST_F(ManualIngestTest, ABuiltInTemplatesNameIsRefusedBeforeAnything) {
  // Detection and lookup go by name, and the built-in template comes first, so a user template
  // saved under this name could not be selected.
  const std::string name = "Pergam Falcon Plus (position CSV)";
  const size_t events_before = app.payloads().size();
  EXPECT_EQ(fails("ingest_csv_manual", args(name)),
            app_error("Format", "format: template '" + name +
                                    "' is invalid: a built-in template has this name; choose "
                                    "another name"));
  EXPECT_EQ(app.payloads().size(), events_before);
  EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
  EXPECT_FALSE(fs::exists(data_dir() / "templates" / formats::template_file_stem(name)));
  // A name that only resembles one is a name of its own.
  EXPECT_EQ(ok("ingest_csv_manual", args(name + " copy"))["rowCount"], 2);
}

TEST_F(ManualIngestTest, ATemplateThatCannotBeSavedIsAWarningOfACommittedIngest) {
  // With a file in the folder's place the template cannot be written, while the log and the
  // project are untouched.
  fs::remove_all(data_dir() / "templates");
  std::ofstream(data_dir() / "templates") << "a file where the folder should be";
  const auto r = ok("ingest_csv_manual", args("Kept"));
  // The rows are committed before the template is saved, so a failed save can no longer undo them.
  // It is reported as a warning, and the point store and the job still end as after any success.
  EXPECT_EQ(r["rowCount"], 2);
  ASSERT_EQ(r["warnings"].size(), 1u);
  EXPECT_EQ(r["warnings"][0].get<std::string>().rfind("template 'Kept' not saved: ", 0), 0u)
      << r["warnings"][0];
  EXPECT_EQ(state->point_store_get(LayerId(layer))->lat.size(), 2u);
  EXPECT_EQ(done_event("Ingesting Acme flight.csv")["success"], true);
}

TEST_F(ManualIngestTest, AFailureAbortsTheJob) {
  const int64_t wind = create("w", "wind");
  auto a = args();
  a["args"]["layerId"] = wind;
  EXPECT_EQ(fails("ingest_csv_manual", a),
            app_error("Internal",
                      "internal: template 'Manual mapping' targets Sensor layers but selected "
                      "layer is Wind"));
  // The job's closing event holds only a general text here and the reason is in the reply, whereas
  // ingest_csv and kml_import put the same message into both.
  EXPECT_EQ(done_event("Ingesting Acme flight.csv")["message"], "operation aborted");
  a["args"]["mapping"]["layerKind"] = "leaks";
  EXPECT_EQ(call("ingest_csv_manual", a).ok, false);
}

// ---------------------------------------------------------------------------
// KML and KMZ

struct KmlCase {
  // The fixture's name below the kml folder. It also makes up the job's label and, with its
  // punctuation replaced, the test's name.
  std::string file;
  uint32_t rows;
  std::vector<size_t> ring_sizes;  // of every polygon of the first row, in order
  std::optional<Bbox> box;         // of the first row
  std::vector<std::string> warnings;
  std::optional<std::string> error_prefix;  // a failure's message begins so
};
// Found by GoogleTest through its argument type. Without it a failing case would be printed as raw
// bytes instead of by its file.
void PrintTo(const KmlCase& c, std::ostream* os) {
  *os << c.file;
}

class KmlImportTest : public IngestTest, public ::testing::WithParamInterface<KmlCase> {};

TEST_P(KmlImportTest, Imports) {
  const KmlCase& c = GetParam();
  const int64_t layer = create("b", "boundaries");
  const std::string path = std::string(QV_FIXTURES_DIR) + "/kml/" + c.file;
  const auto answer = call("kml_import", {{"layerId", layer}, {"path", path}});
  // A failing fixture ends here: the job must carry the same message as the reply, and no source
  // file may exist. The remaining checks read features that such a case does not have.
  if (c.error_prefix) {
    ASSERT_FALSE(answer.ok);
    const auto err = nlohmann::json::parse(answer.json);
    EXPECT_EQ(err["kind"], "Format");
    EXPECT_EQ(err["message"].get<std::string>().rfind(*c.error_prefix, 0), 0u) << err;
    EXPECT_EQ(done_event("Importing " + c.file)["message"], err["message"]);
    EXPECT_EQ(scalar("SELECT count(*) FROM source_file"), 0);
    return;
  }
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto r = nlohmann::json::parse(answer.json);
  EXPECT_EQ(r["rowCount"], c.rows);
  EXPECT_EQ(r["warnings"], nlohmann::json(c.warnings));
  EXPECT_TRUE(progress_positions("Importing " + c.file).empty());
  auto guard = state->lock();
  auto features = (*guard).get()->store().boundary_repo().fetch_all(LayerId(layer)).value();
  ASSERT_EQ(features.size(), c.rows);
  // A file with only unsupported shapes succeeds with 0 rows and its warnings, and then there is
  // no first feature to look at.
  if (c.rows == 0) return;
  const auto polygons = formats::wkb_to_polygons(features[0].geom_wkb).value();
  std::vector<size_t> sizes;
  for (const auto& p : polygons) {
    // Rings of all polygons go into one list, so {5, 4} for a polygon with a hole and {4, 4} for a
    // multi-geometry look alike in form. The geometry type checked below tells them apart.
    for (const auto& ring : p) sizes.push_back(ring.size());
  }
  EXPECT_EQ(sizes, c.ring_sizes);
  // In WKB the first byte gives the byte order and the next four hold the geometry type. In
  // little-endian order byte 1 is the low byte of that type, so it can be compared directly with 3
  // or 6.
  EXPECT_EQ(features[0].geom_wkb[1],
            c.file == "multi_geometry.kml" ? 6 : 3);  // MultiPolygon or Polygon
  // The box as the spatial index keeps it, widened to 32-bit floats.
  ASSERT_TRUE(c.box);
  // Near 46 neighbouring 32-bit floats are about 3.8e-6 apart, so a bound rounded outward by one
  // step still lies within the 1e-5 allowed here, while an exact comparison would fail.
  EXPECT_NEAR(features[0].min_lat, c.box->min_lat, 1e-5);
  EXPECT_NEAR(features[0].max_lat, c.box->max_lat, 1e-5);
  EXPECT_NEAR(features[0].min_lon, c.box->min_lon, 1e-5);
  EXPECT_NEAR(features[0].max_lon, c.box->max_lon, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, KmlImportTest,
    ::testing::Values(
        KmlCase{"polygon_hole.kml", 1, {5, 4}, Bbox{45.0, 45.1, 7.0, 7.2}, {}, std::nullopt},
        KmlCase{"multi_geometry.kml", 1, {4, 4}, Bbox{46.0, 46.7, 8.0, 8.6}, {}, std::nullopt},
        KmlCase{"line_only.kml",
                0,
                {},
                std::nullopt,
                {"ignored LineString on 'Track'", "ignored LineString on '(unnamed)'"},
                std::nullopt},
        KmlCase{"nested_folders.kml", 1, {4}, Bbox{46.0, 46.1, 8.0, 8.1}, {}, std::nullopt},
        KmlCase{"upper_case_entry.kmz", 1, {4}, Bbox{46.5, 46.7, 8.5, 8.6}, {}, std::nullopt},
        KmlCase{"no_kml.kmz",
                0,
                {},
                std::nullopt,
                {},
                "format: kml parse error: KMZ archive contains no .kml member"},
        KmlCase{"truncated.kml", 0, {}, std::nullopt, {}, "format: kml parse error: kml parse: "},
        KmlCase{"latin1.kml", 0, {}, std::nullopt, {}, "format: io: "}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "no_kml.kmz"
      // becomes "no_kml_kmz". The names must also stay distinct after the replacement, which two
      // files differing only in punctuation would not.
      std::string n = info.param.file;
      for (char& ch : n) {
        // isalnum is undefined for negative values other than EOF, and char may be signed, hence
        // the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(IngestTest, KmlIntoASensorLayerIsRefused) {
  const int64_t layer = create("s", "sensor");
  const std::string path = std::string(QV_FIXTURES_DIR) + "/kml/polygon_hole.kml";
  EXPECT_EQ(fails("kml_import", {{"layerId", layer}, {"path", path}}),
            app_error("Internal", "internal: KML/KMZ ingest requires a BOUNDARIES layer"));
  // The layer's kind is checked inside the job, so the refusal closes a job that was already
  // started and is repeated in its closing event.
  EXPECT_EQ(done_event("Importing polygon_hole.kml")["message"],
            "internal: KML/KMZ ingest requires a BOUNDARIES layer");
  const int64_t b = create("b", "boundaries");
  ok("kml_import", {{"layerId", b}, {"path", path}});
  // The same file again is a second source file with new row indices.
  ok("kml_import", {{"layerId", b}, {"path", path}});
  // The fixture gives one row per import, so the two imports hold rows 0 and 1. Nothing recognises
  // the second as a repeat, and both copies stay in the layer.
  EXPECT_EQ(scalar("SELECT max(idx) FROM boundary_feature"), 1);
  EXPECT_EQ(scalar("SELECT max(file_idx) FROM source_file"), 2);
  EXPECT_TRUE(problems().empty());
}

// ---------------------------------------------------------------------------

TEST(FileDisplayName, LastNormalComponent) {
  // A trailing slash or "/." is passed over and the last real name is used. When the path ends in
  // ".." or has no name at all, the path itself is returned. A byte that is not UTF-8 becomes
  // U+FFFD, written here as ef bf bd, so the name can go into JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/a.csv", "a.csv"},
      {"a.csv", "a.csv"},
      {"/data/dir/", "dir"},
      {"/data/x/.", "x"},
      {"/data/..", "/data/.."},
      {"/", "/"},
      {"", ""},
      {"d/\xff.csv", "\xef\xbf\xbd.csv"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(file_display_name(path), name) << path;
}

}  // namespace
}  // namespace qv::app::commands
