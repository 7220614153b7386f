// Support reports read back with libzip, the consistent database copy, the
// screenshot's window choice and PNG, and the ticket against a fake issue
// collector on 127.0.0.1 — all through the real dispatcher where a command
// exists.
#include "app/services/support.h"

#include <fcntl.h>
#include <png.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "app/commands/mod.h"
#include "app/commands/services.h"
#include "app/services/activity.h"
#include "app/services/base64.h"
#include "app/services/screenshot.h"
#include "app/spine/logging.h"
#include "app/spine/state.h"
#include "app/tests/outside_services.h"
#include "core/fd.h"
#include "storage/store.h"
#include "storage/tests/store_checks.h"
#include "tests/support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::FakeServer;
using testing::LogCapture;
using testing::ServiceApp;

// One archive entry as a tool other than the writer sees it. The metadata is kept beside the
// uncompressed content because the form of the archive is tested as well as its text.
struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  // Says which system's rules apply to `attributes`. For Unix the upper 16 bits hold the file's
  // st_mode.
  uint8_t opsys = 0;
  uint32_t attributes = 0;
  time_t mtime = 0;
  bool encrypted = false;
  std::string bytes;
};

// Every entry of the archive in order, read with libzip.
std::vector<ZipEntry> read_zip(const fs::path& file) {
  // Entries are read by index, so the result keeps the archive's own order and would show a
  // duplicate name twice.
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err;
  // EXPECT_NE only records the failure and carries on, so this return is what keeps a null handle
  // out of the libzip calls below.
  if (!za) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e;
    // st.name points into memory owned by the open archive. The copy lets the entry outlive
    // zip_close.
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    e.encrypted = st.encryption_method != ZIP_EM_NONE;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &e.opsys, &e.attributes);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    char buf[65536];
    // zip_fread gives 0 at the end and a negative value on error, and both end the loop. A null
    // `f` skips it, which leaves `bytes` empty.
    for (zip_int64_t r; f && (r = zip_fread(f, buf, sizeof buf)) > 0;) e.bytes.append(buf, r);
    if (f) zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// Keeps order and duplicates, so comparing with a literal list checks which entries exist, how
// often and in what order.
std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.name);
  return out;
}

// Returns the first match, or null, which the tests use to prove that an entry is absent. The
// pointer leads into the caller's vector: keep the vector in a local, or finish with the result
// inside the same full expression, as in `find(build(in), ...)->bytes`.
const ZipEntry* find(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The dispatcher with the support commands against a given collector.
class SupportTest : public ::testing::Test {
 protected:
  // The time zone is fixed before any archive is read, because libzip converts an entry's DOS time
  // as local time. State and activity log are shared with the commands, so a test can record an
  // action or reach the store directly and see the effect in a report made through the dispatcher.
  SupportTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    state = std::make_shared<AppState>(tmp.path() / "data");
    app.managed().manage(state);
    app.managed().manage(activity);
    app.dirs.data_dir = tmp.path() / "data";
    app.dirs.cache_dir = cache_dir();
  }

  // Must run before the first call(). Tests that only use build() can do without it. Settings left
  // at their default mean that no collector is configured, and the ticket command then refuses.
  void register_commands(CollectorSettings collector = {}) {
    commands::register_support_commands(dispatcher, std::move(collector));
    commands::register_all_commands(dispatcher);
  }
  // Turns the dispatcher's reply callback into a plain return value by waiting up to 30 seconds,
  // so a test can run commands one after the other.
  Answer::Value call(const std::string& name, const nlohmann::json& args) {
    Answer answer;
    dispatcher.invoke(app, name, args, answer.reply());
    return answer.wait(std::chrono::seconds(30));
  }
  // Goes through the `project_new` command, so register_commands() has to come first.
  fs::path open_project() {
    const fs::path dir = tmp.path() / "project";
    EXPECT_TRUE(call("project_new", {{"path", dir.string()}}).ok);
    return dir;
  }
  // The smallest input that builds a report. Texts, screenshot, log folder and database flag keep
  // their defaults, and each test sets just the ones it is about.
  SupportReportInput input(const fs::path& out) {
    SupportReportInput in;
    in.output_path = out.string();
    in.app_name = "Quorvane";
    in.app_version = "0.19.0";
    in.cache_dir = cache_dir();
    return in;
  }
  // Calls the report builder directly, without the dispatcher, for inputs a test wants to control
  // itself, such as the log folder.
  std::vector<ZipEntry> build(SupportReportInput in) {
    // Copied first, because `in` is moved into the builder on the next line and its path may not
    // be read after that.
    const std::string path = in.output_path;
    auto r = build_report(*state, *activity, std::move(in));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return read_zip(path);
  }
  fs::path cache_dir() const { return tmp.path() / "cache"; }
  // No working folder is left in the cache folder.
  bool working_folders_gone() const {
    // A cache folder that was never created counts as well as an empty one, so this also holds
    // when a command is refused before it builds anything.
    return !fs::exists(cache_dir()) || fs::is_empty(cache_dir());
  }
  // The open project's store, null without one.
  storage::SqliteStore* open_store() {
    // The lock is held only while the pointer is looked up. The pointer is good for as long as the
    // project stays open, so a test that uses it must not close or replace the project.
    auto guard = state->lock();
    return guard && guard->get() ? &guard->get()->store() : nullptr;
  }

  // Members are destroyed in reverse order: the dispatcher goes first, before the app and state
  // its commands work on, and the temporary folder that holds all their files goes last.
  test_support::TempDir tmp;
  ServiceApp app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ActivityLog> activity = std::make_shared<ActivityLog>();
  commands::Dispatcher dispatcher{2};
};

// The baseline for the other tests: five entries are present in every report, and optional parts
// come on top of them. That is why later tests compare the entry count with 5.
TEST_F(SupportTest, ArchiveWithoutProjectHasTheFixedEntriesInOrderAndForm) {
  register_commands();
  activity->record("map.3d", nlohmann::json::parse(R"({"on":true})"));
  const fs::path out = tmp.path() / "report.zip";
  const auto before = std::chrono::system_clock::now();
  // The database is asked for although no project is open. The flag must then add nothing and must
  // not fail the command.
  const auto v = call(
      "support_report",
      {{"outputPath", out.string()}, {"screenshotPngBase64", nullptr}, {"includeDatabase", true}});
  ASSERT_TRUE(v.ok) << v.json;
  // Compared as text, which fixes the key order and the absence of spaces too. The path goes
  // through dump() so that it is quoted and escaped as JSON, and `bytes` must be the size of the
  // finished file.
  EXPECT_EQ(v.json, fmt::format(R"({{"path":{},"bytes":{}}})", nlohmann::json(out.string()).dump(),
                                fs::file_size(out)));

  const auto entries = read_zip(out);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"manifest.json", "request.txt", "system.json",
                                                      "activity.json", "layers.json"}));
  // Taken after the build. The tolerance of 4 seconds below covers the two-second step of DOS
  // times, where 10:00:05 can come back as 10:00:04, plus the time the build itself takes.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    // The upper half is the Unix mode: 0100000 marks a regular file and 0644 its permissions. The
    // lower half, the DOS attributes, is left unchecked.
    EXPECT_EQ(e.attributes >> 16, 0100644u) << e.name;
    EXPECT_FALSE(e.encrypted) << e.name;
    // The DOS fields hold UTC (read back with TZ=UTC), to two seconds.
    EXPECT_LE(std::abs(double(e.mtime - now)), 4.0) << e.name;
  }
  EXPECT_EQ(find(entries, "layers.json")->bytes,
            "{\n  \"activeProject\": null,\n  \"layers\": []\n}");
  EXPECT_EQ(find(entries, "request.txt")->bytes, "(no message provided)");
  // The timestamp is taken from the same log object the command read, so the whole text can be
  // compared exactly.
  EXPECT_EQ(find(entries, "activity.json")->bytes,
            fmt::format("[\n  {{\n    \"action\": \"map.3d\",\n    \"detail\": {{\n      \"on\": "
                        "true\n    }},\n    \"tsMs\": {}\n  }}\n]",
                        activity->snapshot().front().ts_ms));

  const auto manifest = nlohmann::json::parse(find(entries, "manifest.json")->bytes);
  // nlohmann::json keeps object members sorted by key, so this list is alphabetical whatever the
  // order in the file. The check is for the exact set of keys, not for their order.
  std::vector<std::string> keys;
  for (auto& [k, _] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "buildType", "channel", "contactEmail",
                                            "contactName", "generatedAtMs", "schema", "version"}));
  EXPECT_EQ(manifest["app"], "Quorvane");
  EXPECT_EQ(manifest["channel"], "beta");
  EXPECT_TRUE(manifest["contactEmail"].is_null());
  EXPECT_EQ(manifest["schema"], "quorvane-support-report/1");
  // The manifest holds whole milliseconds, so the lower bound gets one millisecond of slack for
  // rounding.
  EXPECT_GE(
      manifest["generatedAtMs"].get<int64_t>(),
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count() - 1);

  const auto system = nlohmann::json::parse(find(entries, "system.json")->bytes);
  // These values depend on the machine running the test, so only their presence and a plausible
  // sign can be checked.
  EXPECT_GT(system["cpu"]["logicalCores"].get<int>(), 0);
  EXPECT_GT(system["memory"]["totalBytes"].get<uint64_t>(), 0u);
  EXPECT_FALSE(system["os"]["kernelVersion"].is_null());
  EXPECT_GT(system["process"]["memoryBytes"].get<uint64_t>(), 0u);
}

// Trimming covers more than ASCII: the cases use U+3000 (E3 80 80) and the no-break space U+00A0
// (C2 A0). Space inside a text stays, as in "a\n\nb". A request with nothing left becomes the
// placeholder text, while a name with nothing left becomes null.
TEST_F(SupportTest, TextsAreTrimmedOfUnicodeSpace) {
  struct Case {
    std::optional<std::string> request, name;
    std::string want_request;
    // Held as JSON rather than as a string so that a case can ask for null.
    nlohmann::json want_name;
  };
  const Case cases[] = {
      {"  \n\t ", std::nullopt, "(no message provided)", nullptr},
      {"\xE3\x80\x80help me\n", "  Ann Lee  ", "help me", "Ann Lee"},
      {"a\n\nb", "\xC2\xA0", "a\n\nb", nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    auto in = input(tmp.path() / fmt::format("t{}.zip", i++));
    in.request_text = c.request;
    in.contact_name = c.name;
    const auto entries = build(in);
    EXPECT_EQ(find(entries, "request.txt")->bytes, c.want_request);
    EXPECT_EQ(nlohmann::json::parse(find(entries, "manifest.json")->bytes)["contactName"],
              c.want_name);
  }
}

TEST_F(SupportTest, ScreenshotTextDecodesAfterItsLastCommaOrIsLeftOut) {
  // The eight-byte PNG signature and three more bytes, which is no complete picture. That it is
  // accepted shows that the report stores the decoded bytes without reading them as an image.
  const std::string png = "\x89PNG\r\n\x1a\nabc";
  struct Case {
    std::string text;
    // No value means that the entry must be missing; an empty string means that it must be there
    // with no content.
    std::optional<std::string> want;
  };
  // The encoding of the 11 bytes above has 16 characters ending in one `=`. The third case is the
  // same text without it, 15 characters, and is refused, so the decoder insists on padding.
  const Case cases[] = {
      {"data:image/png;base64," + base64::encode(png), png},
      {base64::encode(png), png},
      {"iVBORw0KGgphYmM", std::nullopt},  // padding missing
      {"", std::string()},                // decodes to nothing: an empty entry
      {"not base64!", std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new capture for each case, so the count at the end is that case's own: one warning if the
    // text could not be decoded, otherwise none.
    LogCapture log;
    auto in = input(tmp.path() / fmt::format("s{}.zip", i++));
    in.screenshot_png_base64 = c.text;
    const auto entries = build(in);
    const ZipEntry* shot = find(entries, "screenshot.png");
    // A bad screenshot costs only its own entry. The report is still built, as build() has checked
    // by this point.
    ASSERT_EQ(shot != nullptr, c.want.has_value()) << c.text;
    if (shot) {
      EXPECT_EQ(shot->bytes, *c.want);
    }
    EXPECT_EQ(log.containing("screenshot base64 decode failed").size(), c.want ? 0u : 1u);
  }
}

// Four things lie in the folder and two may be taken. The file in `sub` shows that the search does
// not descend, and the link shows that links are not followed, even to a regular file.
TEST_F(SupportTest, OnlyRegularFilesOfTheLogFolderAreTaken) {
  const fs::path logs = tmp.path() / "logs";
  fs::create_directories(logs / "sub");
  test_support::write_file(logs / "quorvane.log", "line 1\n");
  test_support::write_file(logs / "quorvane_2026-01-01_00-00-00.log", "old\n");
  test_support::write_file(logs / "sub" / "inner.log", "no");
  test_support::write_file(tmp.path() / "secret.txt", "not ours");
  fs::create_symlink(tmp.path() / "secret.txt", logs / "link.log");
  auto in = input(tmp.path() / "logs.zip");
  in.log_dir = logs;
  const auto entries = build(in);
  std::vector<std::string> logs_taken;
  for (auto& e : entries) {
    // Matches by ending, so a log stored under a folder prefix would be caught here too and would
    // fail the comparison, which expects bare file names.
    if (e.name.ends_with(".log")) logs_taken.push_back(e.name);
  }
  // The order in which a directory is listed is not fixed, so the names are sorted before
  // comparing.
  std::sort(logs_taken.begin(), logs_taken.end());
  EXPECT_EQ(logs_taken,
            (std::vector<std::string>{"quorvane.log", "quorvane_2026-01-01_00-00-00.log"}));
  EXPECT_EQ(find(entries, "quorvane.log")->bytes, "line 1\n");
  // A folder that does not exist: no log entries, no failure.
  in = input(tmp.path() / "nologs.zip");
  in.log_dir = tmp.path() / "missing";
  EXPECT_EQ(build(in).size(), 5u);
}

TEST_F(SupportTest, TheLogRotatingDuringTheBuildTakesTheFilesAsListed) {
  // The real sink near its limit: the Warn record of the bad screenshot,
  // written after the log files were listed, rotates the current file.
  const fs::path logs = tmp.path() / "logs";
  fs::create_directories(logs);
  // 180 bytes against a limit of 200: the next record, longer than the 20 bytes that remain,
  // forces the rotation.
  const std::string early(180, 'e');
  test_support::write_file(logs / "quorvane.log", early);
  auto sink = std::make_shared<KeepAllRotatingFileSink>(logs, "quorvane", 200);
  // The builder's warning reaches the test's sink through spdlog's default logger, so that logger
  // is swapped for the length of the build.
  const auto saved = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  auto in = input(tmp.path() / "rotating.zip");
  in.log_dir = logs;
  in.screenshot_png_base64 = "not base64!";
  auto r = build_report(*state, *activity, std::move(in));
  // Restored before the assertion, because a failing ASSERT leaves the function at once and later
  // tests would go on logging into this test's folder.
  spdlog::set_default_logger(saved);
  ASSERT_TRUE(r) << r.error().message();

  size_t files = 0;
  for (const auto& e : fs::directory_iterator(logs)) files += e.is_regular_file() ? 1 : 0;
  // Checks the test's own premise. Without a rotation the comparison below would pass and prove
  // nothing.
  EXPECT_GE(files, 2u) << "the log did not rotate";
  const auto entries = read_zip(tmp.path() / "rotating.zip");
  ASSERT_NE(find(entries, "quorvane.log"), nullptr);
  // After the rotation the name quorvane.log may belong to a newer file. The entry must still hold
  // the 180 bytes of the file that had this name when the folder was listed.
  EXPECT_EQ(find(entries, "quorvane.log")->bytes, early);
  EXPECT_TRUE(working_folders_gone());
}

// The flag and an open project are both needed. The three builds go through no project with the
// flag on, a project with the flag off, and both together.
TEST_F(SupportTest, DatabaseEntryIsAConsistentCopyOnlyWhenAskedAndOpen) {
  register_commands();
  // No project: nothing, whatever the flag.
  auto in = input(tmp.path() / "none.zip");
  in.include_database = true;
  EXPECT_EQ(find(build(in), "database/project.db"), nullptr);

  open_project();
  in = input(tmp.path() / "off.zip");
  in.include_database = false;
  const auto off = build(in);
  EXPECT_EQ(find(off, "database/project.db"), nullptr);
  const auto layers = nlohmann::json::parse(find(off, "layers.json")->bytes);
  // Without the database the report still names the open project and describes its layers.
  EXPECT_EQ(layers["activeProject"], (tmp.path() / "project").string());

  in = input(tmp.path() / "on.zip");
  in.include_database = true;
  const auto on = build(in);
  // Collects whatever lies under `database/`, to show that the copy is one file that needs no
  // journal or write-ahead log next to it.
  std::vector<std::string> db;
  for (auto& e : on) {
    if (e.name.starts_with("database/")) db.push_back(e.name);
  }
  EXPECT_EQ(db, std::vector<std::string>{"database/project.db"});
  // Written back to disk because the checks open a database by its path.
  const fs::path copy = tmp.path() / "copy.db";
  test_support::write_file(copy, find(on, "database/project.db")->bytes);
  EXPECT_EQ(storage::testing::store_problems(copy), std::vector<std::string>{});
  // The private work folder is gone.
  EXPECT_TRUE(working_folders_gone());
}

// The expected numbers come from the store itself, so the test does not depend on where the
// generated rows lie.
TEST_F(SupportTest, LayersEntryCountsAndBoundsEachLayer) {
  register_commands();
  open_project();
  storage::SqliteStore* store = open_store();
  ASSERT_TRUE(store);
  auto full = store->create_layer("full", LayerKind::Sensor);
  auto empty = store->create_layer("empty", LayerKind::Leaks);
  ASSERT_TRUE(full && empty);
  ASSERT_TRUE(storage::testing::write_file(*store, *full, LayerKind::Sensor,
                                           storage::testing::sensor_rows(300)));
  const auto extent = store->layer_extent(*full, LayerKind::Sensor);
  // Two questions in one: whether the query succeeded, and whether the layer has an extent at all.
  // A layer without rows has none.
  ASSERT_TRUE(extent && *extent);

  const auto layers =
      nlohmann::json::parse(find(build(input(tmp.path() / "layers.zip")), "layers.json")->bytes);
  ASSERT_EQ(layers["layers"].size(), 2u);
  const auto& a = layers["layers"][0];
  EXPECT_EQ(a["id"], full->value);
  EXPECT_EQ(a["name"], "full");
  EXPECT_EQ(a["kind"], "sensor");
  EXPECT_EQ(a["featureCount"], 300);
  // Compared without a tolerance, so the coordinates must survive being written as text and parsed
  // again unchanged.
  EXPECT_EQ(a["bbox"]["minLat"], (*extent)->min_lat);
  EXPECT_EQ(a["bbox"]["maxLat"], (*extent)->max_lat);
  EXPECT_EQ(a["bbox"]["minLon"], (*extent)->min_lon);
  EXPECT_EQ(a["bbox"]["maxLon"], (*extent)->max_lon);
  const auto& b = layers["layers"][1];
  EXPECT_EQ(b["id"], empty->value);
  EXPECT_EQ(b["featureCount"], 0);
  // An empty layer gets null and not a box of zeros, which would read as a real place at 0, 0.
  EXPECT_TRUE(b["bbox"].is_null());
}

// A thread adds files of 200 rows without pause while three reports are built. The checks come
// after the thread has ended, so that only the building runs against the writer.
TEST_F(SupportTest, DatabaseCopyStaysConsistentWhileAWriterInserts) {
  register_commands();
  open_project();
  storage::SqliteStore* store = open_store();
  ASSERT_TRUE(store);
  auto layer = store->create_layer("busy", LayerKind::Sensor);
  ASSERT_TRUE(layer);
  std::atomic<bool> stop{false};
  // Counts successful writes only. The builds wait for three of them, so every copy has rows in it
  // and the writer is known to be running.
  std::atomic<int> files{0};
  std::thread writer([&] {
    int i = 0;
    while (!stop) {
      auto rows = storage::testing::sensor_rows(200, i);
      i += 200;
      if (storage::testing::write_file(*store, *layer, LayerKind::Sensor, rows)) ++files;
    }
  });
  while (files < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::vector<ZipEntry>> archives;
  for (int k = 0; k < 3; ++k) {
    auto in = input(tmp.path() / fmt::format("busy{}.zip", k));
    in.include_database = true;
    // Only EXPECT checks run while the thread is alive. An ASSERT that returned early would
    // destroy a joinable std::thread, and that ends the whole program.
    archives.push_back(build(in));
  }
  stop = true;
  writer.join();
  for (size_t k = 0; k < archives.size(); ++k) {
    const ZipEntry* e = find(archives[k], "database/project.db");
    ASSERT_NE(e, nullptr);
    const fs::path copy = tmp.path() / fmt::format("busy{}.db", k);
    test_support::write_file(copy, e->bytes);
    EXPECT_EQ(storage::testing::store_problems(copy), std::vector<std::string>{});
    storage::testing::RawDb db(copy);
    // SQLite's own check of pages and indexes. It would find a copy whose pages come from
    // different moments.
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    // Whole files only: the rows equal the files' counts.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sensor_point"),
              db.scalar("SELECT COALESCE(SUM(row_count), 0) FROM source_file"));
    EXPECT_GT(db.scalar("SELECT COUNT(*) FROM sensor_point"), 0);
    // The layer summary, read apart from the copy, is whole files as well.
    const auto layers = nlohmann::json::parse(find(archives[k], "layers.json")->bytes);
    ASSERT_EQ(layers["layers"].size(), 1u);
    // The summary may be newer or older than the copy, say 800 rows against 600, so the two are
    // not compared. A multiple of 200 is enough to show that no half-written file was counted.
    EXPECT_EQ(layers["layers"][0]["featureCount"].get<int64_t>() % 200, 0);
  }
}

// Covers how the chosen path is treated: name length, the permissions of an earlier file, links,
// and refusals with the system's error text. The table is run in order in one folder, and its
// final listing is checked too.
TEST_F(SupportTest, OutputPathsAreTreatedAsEveryOutputFile) {
  register_commands();
  const fs::path dir = tmp.path() / "out";
  fs::create_directories(dir);
  // umask can only be read by setting it, so it is set to 0 and put back at once. New files are
  // expected with 0666 less these bits, for example 0644 with a umask of 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    std::string path;  // chosen, in dir
    std::function<void()> before;
    std::string written;  // where the archive lands, in dir; empty: refused with `error`
    mode_t mode;
    std::string error;
  };
  // A file name on Linux may have up to 255 bytes. Names at and just under the limit leave little
  // or no room for a suffix, so the writer cannot rely on a temporary name made by lengthening the
  // chosen one. At 256 the system's own error must come through.
  const Case cases[] = {
      {"a new file", "fresh.zip", {}, "fresh.zip", 0666 & ~mask, ""},
      {"a 249-byte name", std::string(249, 'a'), {}, std::string(249, 'a'), 0666 & ~mask, ""},
      {"a 255-byte name", std::string(255, 'b'), {}, std::string(255, 'b'), 0666 & ~mask, ""},
      {"an earlier file keeps its 0600", "again.zip",
       [&] {
         // Content that is no archive, so reading the file back shows that it was fully replaced
         // while its mode stayed.
         test_support::write_file(dir / "again.zip", "an earlier file");
         ::chmod((dir / "again.zip").c_str(), 0600);
       },
       "again.zip", 0600, ""},
      {"a link: its target is written", "link.zip",
       [&] {
         // Only the folder is made. The link dangles until the archive is written through it, and
         // its relative target counts from the folder of the link.
         fs::create_directories(dir / "real");
         fs::create_symlink("real/target.zip", dir / "link.zip");
       },
       "real/target.zip", 0666 & ~mask, ""},
      {"a 256-byte name", std::string(256, 'c'), {}, "", 0, "io: File name too long (os error 36)"},
      {"a missing folder",
       "no/such/r.zip",
       {},
       "",
       0,
       "io: No such file or directory (os error 2)"},
      {"a NUL byte",
       std::string("a\0b.zip", 7),
       {},
       "",
       0,
       "io: file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    const std::string path = (dir / c.path).string();
    const auto v = call("support_report", {{"outputPath", path}, {"includeDatabase", false}});
    if (c.written.empty()) {
      EXPECT_EQ(nlohmann::json::parse(v.json),
                nlohmann::json({{"kind", "Io"}, {"message", c.error}}));
    } else {
      ASSERT_TRUE(v.ok) << v.json;
      // The reply gives the path as it was chosen, even where the archive landed behind a link.
      EXPECT_EQ(nlohmann::json::parse(v.json)["path"], path);
      EXPECT_EQ(names(read_zip(dir / c.written)).size(), 5u);
      struct stat st {};
      ASSERT_EQ(::stat((dir / c.written).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
  }
  // Moving a finished file over the link would have replaced it with a regular file.
  EXPECT_TRUE(fs::is_symlink(dir / "link.zip"));
  // Nothing else was written: no temporary file, nothing under a cut name.
  std::vector<std::string> left;
  // `real` appears because the link case made it. None of the refused paths may leave anything
  // behind.
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{std::string(249, 'a'), "again.zip", std::string(255, 'b'),
                                      "fresh.zip", "link.zip", "real"}));
  // An empty path is the system's refusal, before anything is gathered.
  EXPECT_EQ(
      nlohmann::json::parse(
          call("support_report", {{"outputPath", ""}, {"includeDatabase", false}}).json),
      nlohmann::json({{"kind", "Io"}, {"message", "io: No such file or directory (os error 2)"}}));

  // `includeDatabase` has no default, whereas the calls above could leave out the texts and the
  // screenshot. The refusal names the missing key and comes as plain text, not as an object with
  // `kind` and `message`.
  const auto bad = call("support_report", {{"outputPath", (dir / "x.zip").string()}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.json,
            testing::plain("invalid args `includeDatabase` for command `support_report`: "
                           "command support_report missing required key includeDatabase"));
}

TEST_F(SupportTest, WorkingFoldersArePrivateAndThoseOfKilledBuildsAreRemoved) {
  // Left in the cache folder: a killed build's folder, a live build's
  // (held), and names that are not ours.
  fs::create_directories(cache_dir() / "report-Ab12Cd");
  // A folder with something in it, so that removing it has to be recursive.
  test_support::write_file(cache_dir() / "report-Ab12Cd" / "project.db", "a copy");
  fs::create_directories(cache_dir() / "report-Live01");
  UniqueFd live(::open((cache_dir() / "report-Live01").c_str(), O_RDONLY | O_DIRECTORY));
  // The lock marks a folder as in use. It belongs to this open descriptor, so another open of the
  // same folder conflicts with it even within one process. The kernel drops it when a process
  // dies, which is how a killed build's folder can be told from a live one's. `live` must stay
  // open until the listing below.
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  // Each name misses the form of `report-` and six letters or digits by a little: five characters
  // after the dash, another prefix, or something added at the end.
  for (const char* other : {"report-notes", "reports-Ab12Cd", "report-Ab12Cd.old"}) {
    fs::create_directories(cache_dir() / other);
  }
  ::chmod(cache_dir().c_str(), 0755);

  {
    // The inner block ends the life of both folders before the listing, so the listing also proves
    // that they remove themselves.
    auto made = PrivateDir::create(cache_dir());
    ASSERT_TRUE(made) << made.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(made->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A second build meanwhile leaves the first one's folder alone.
    auto second = PrivateDir::create(cache_dir());
    // This second create() clears left-over folders as well, while the first folder is in use, and
    // must pass over it.
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::is_directory(made->path()));
    EXPECT_NE(second->path(), made->path());
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache_dir())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // Only `report-Ab12Cd` is gone: it had the right form and nobody held it. `report-Live01` stays
  // because of its lock, the others because of their names.
  EXPECT_EQ(left, (std::vector<std::string>{"report-Ab12Cd.old", "report-Live01", "report-notes",
                                            "reports-Ab12Cd"}));
  // The cache folder itself is the application's: made private again.
  struct stat st {};
  ASSERT_EQ(::stat(cache_dir().c_str(), &st), 0);
  // The mode was set to 0755 above, so 0700 here can only come from creating a working folder.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// ---------------------------------------------------------------------------
// Collector replies

TEST(CollectorReplies, TempIdAndIssueKey) {
  // A string `id` wins, and an array is judged by its first element. If `id` is not a string, the
  // first string member in key order is taken: `alpha` gives "a" although `zeta` stands earlier in
  // the text. With no string member there is no id.
  const std::pair<std::string, std::optional<std::string>> temp_ids[] = {
      {R"({"id":"abc","name":"x"})", "abc"},
      {R"([{"id":"first"},{"id":"second"}])", "first"},
      {R"({"id":7,"zeta":"z","alpha":"a"})", "a"},
      {R"({"id":7})", std::nullopt},
      {"[]", std::nullopt},
      {R"([{"id":5}])", std::nullopt},
      {R"(["id"])", std::nullopt},
      {"<html>busy</html>", std::nullopt},
      {"\"abc\"", std::nullopt},
  };
  for (const auto& [reply, want] : temp_ids) EXPECT_EQ(parse_temp_id(reply), want) << reply;

  // Stricter than the temporary id: only a string under `issueKey` counts, with no other member
  // and no array element taken instead.
  const std::pair<std::string, std::optional<std::string>> keys[] = {
      {R"({"issueKey":"QV-12"})", "QV-12"},
      {R"({"issueKey":12})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["QV-1"])", std::nullopt},
      {R"({"key":"QV-1"})", std::nullopt},
  };
  for (const auto& [reply, want] : keys) EXPECT_EQ(parse_issue_key(reply), want) << reply;
}

// A collector that records both requests and answers as scripted.
struct FakeCollector {
  struct Seen {
    std::string path, query_filename, query_size, content_type, token, agent, body;
  };
  FakeServer server;
  // The handlers run on the server's threads. The tests read `seen` without the lock, which holds
  // because they do so after the command has answered and both requests are over.
  std::mutex mu;
  std::vector<Seen> seen;
  int upload_status = 200;
  std::string upload_reply = R"({"id":"temp-1"})";
  int ticket_status = 200;
  std::string ticket_reply = R"({"issueKey":"QV-7"})";

  FakeCollector() {
    // Both handlers take a copy of this lambda, because the local one ends with the constructor
    // while the handlers live as long as the server.
    const auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mu);
      seen.push_back({req.path, req.get_param_value("filename"), req.get_param_value("size"),
                      req.get_header_value("Content-Type"),
                      req.get_header_value("X-Atlassian-Token"), req.get_header_value("User-Agent"),
                      req.body});
    };
    server.server.Post("/rest/collectors/1.0/tempattachment/b71d02ae",
                       [this, record](const httplib::Request& req, httplib::Response& res) {
                         record(req);
                         res.status = upload_status;
                         res.set_content(upload_reply, "application/json");
                       });
    server.server.Post("/rest/collectors/1.0/template/custom/b71d02ae",
                       [this, record](const httplib::Request& req, httplib::Response& res) {
                         record(req);
                         res.status = ticket_status;
                         res.set_content(ticket_reply, "application/json");
                       });
    // Started after both routes are in place, so no request can arrive before its handler.
    server.start();
  }
  CollectorSettings settings() const {
    CollectorSettings s;
    s.base_url = server.url();
    // Has to match the last part of the two routes above, or the requests would find no handler.
    s.collector_id = "b71d02ae";
    return s;
  }
};

// The order of the two requests matters: the archive is uploaded first, and the temporary id from
// that reply, temp-1, is sent as `filetoconvert` in the ticket.
TEST_F(SupportTest, TicketSendsBothRequestsAndRemovesItsArchive) {
  FakeCollector collector;
  register_commands(collector.settings());
  LogCapture log;
  const auto v = call("support_submit_ticket", {{"requestText", "  it broke\n"},
                                                {"contactName", " Ann "},
                                                {"contactEmail", nullptr},
                                                {"subject", "  Map blank  "},
                                                {"includeDatabase", false}});
  ASSERT_TRUE(v.ok) << v.json;
  EXPECT_EQ(v.json, R"({"issueKey":"QV-7"})");
  ASSERT_EQ(collector.seen.size(), 2u);
  const auto& up = collector.seen[0];
  EXPECT_EQ(up.path, "/rest/collectors/1.0/tempattachment/b71d02ae");
  EXPECT_TRUE(up.query_filename.starts_with("quorvane-support-")) << up.query_filename;
  EXPECT_TRUE(up.query_filename.ends_with(".zip"));
  // The size is announced in the query and must be that of the body actually sent.
  EXPECT_EQ(up.query_size, std::to_string(up.body.size()));
  EXPECT_EQ(up.content_type, "application/zip");
  EXPECT_EQ(up.token, "no-check");
  // The version in the agent string is separate from the application version 0.19.0, which stands
  // in the ticket's description.
  EXPECT_EQ(up.agent, "Quorvane/0.1.0");
  // The signature of a zip's first local file header. The archive is sent as the bare body, not
  // wrapped in a multipart form.
  EXPECT_TRUE(up.body.starts_with("PK\x03\x04"));

  const auto& ticket = collector.seen[1];
  EXPECT_EQ(ticket.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(ticket.token, "no-check");
  // The exact text fixes the field order and the form encoding, with + for a space and %0A for a
  // line break. Request, subject and name arrive trimmed, a version line follows the request after
  // `---`, and the null address is sent as an empty field rather than left out.
  EXPECT_EQ(ticket.body,
            "customfield_12517=QUORVANE&summary=Map+blank&description=it+broke%0A%0A---"
            "%0AQuorvane+0.19.0+%28beta%29&fullname=Ann&email=&filetoconvert=temp-1");
  EXPECT_EQ(log.containing(R"(support ticket submitted (issue=Some("QV-7")))").size(), 1u);
  EXPECT_TRUE(working_folders_gone());
}

// Once the ticket request has succeeded, the command succeeds too: an empty or unreadable reply
// only means an `issueKey` of null. A failed upload, an upload reply without an id, or a failed
// ticket request is an Internal error that names the step.
TEST_F(SupportTest, TicketFailuresAtEachStepRemoveTheArchive) {
  struct Case {
    int upload_status;
    std::string upload_reply;
    int ticket_status;
    std::string ticket_reply;
    std::string want;  // the reply, or the Internal text
    bool ok;
  };
  const Case cases[] = {
      {200, R"([{"id":"t"}])", 200, "", R"({"issueKey":null})", true},
      {200, R"({"id":3,"b":"tb","a":"ta"})", 200, "<html/>", R"({"issueKey":null})", true},
      {500, "oops", 200, "", "jira attachment upload: HTTP status 500", false},
      {200, "<html>no</html>", 200, "",
       "jira attachment upload: no temp id in response: <html>no</html>", false},
      {200, "[]", 200, "", "jira attachment upload: no temp id in response: []", false},
      {200, R"({"id":"t"})", 500, "", "jira submit: HTTP status 500", false},
  };
  FakeCollector collector;
  register_commands(collector.settings());
  for (const Case& c : cases) {
    collector.upload_status = c.upload_status;
    collector.upload_reply = c.upload_reply;
    collector.ticket_status = c.ticket_status;
    collector.ticket_reply = c.ticket_reply;
    // The texts and contact fields may all be missing. Only `includeDatabase` has to be given.
    const auto v = call("support_submit_ticket", {{"includeDatabase", false}});
    EXPECT_EQ(v.ok, c.ok) << v.json;
    if (c.ok) {
      EXPECT_EQ(v.json, c.want);
    } else {
      EXPECT_EQ(nlohmann::json::parse(v.json),
                nlohmann::json({{"kind", "Internal"}, {"message", "internal: " + c.want}}));
    }
    // Checked after each case, so a folder left by one failure is not blamed on a later case.
    EXPECT_TRUE(working_folders_gone()) << c.want;
  }
}

TEST_F(SupportTest, TicketWithoutCollectorOrReachableHostFails) {
  register_commands();  // no collector in this build
  LogCapture log;
  auto v = call("support_submit_ticket", {{"includeDatabase", false}});
  ASSERT_FALSE(v.ok);
  EXPECT_EQ(nlohmann::json::parse(v.json),
            nlohmann::json({{"kind", "Internal"},
                            {"message",
                             "internal: http client: no issue collector address is "
                             "configured in this build"}}));
  // Refused before an archive was built for nothing.
  EXPECT_TRUE(log.containing("support report written").empty());
  EXPECT_TRUE(working_folders_gone());
}

// ---------------------------------------------------------------------------
// Screenshot

RgbaImage test_image(uint32_t w, uint32_t h) {
  // Four bytes per pixel, row after row with no padding. The cast to size_t keeps the product from
  // being computed in 32 bits.
  RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = 10;
    img.pixels[i + 1] = 20;
    img.pixels[i + 2] = 30;
    img.pixels[i + 3] = 255;
  }
  // One known pixel at (3, 2).
  uint8_t* p = &img.pixels[(2 * w + 3) * 4];
  // Four different values, with alpha at half, so that swapped channels or colours multiplied by
  // alpha would show up in the comparison.
  p[0] = 250, p[1] = 1, p[2] = 2, p[3] = 128;
  return img;
}

// Decodes with libpng's simplified reader into RGBA.
std::optional<RgbaImage> decode_png(const std::string& bytes) {
  png_image image{};
  // libpng's simplified reader refuses a png_image whose version is not set, and expects the rest
  // to be zero.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Set after the header has been read, which fills in the size, and before PNG_IMAGE_SIZE, which
  // depends on the format. A row stride of 0 in the final read means tightly packed rows, as in
  // RgbaImage.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Takes the title before the owner so that the owner can have a default, while WindowInfo stores
// them the other way round.
WindowInfo window(uint32_t id, uint32_t pid, std::string title, bool minimized = false,
                  std::string owner = "Quorvane") {
  return WindowInfo{id, pid, owner, title, minimized};
}

TEST(Screenshot, OnlyAWindowOfThisProcessIsCapturedAndEncoded) {
  LogCapture log;
  testing::FakeWindows fake;
  fake.image = test_image(7, 5);
  // Foreign windows with our title or our name come first; a minimized own
  // window is passed over.
  fake.windows = std::vector<WindowInfo>{
      window(1, 99, "Quorvane (0.19.0 Beta)"), window(2, 98, "x", false, "quorvane"),
      window(3, 42, "Quorvane", true), window(4, 42, "Quorvane")};
  // The title passed in is exactly that of foreign window 1, and our own window 4 has another. The
  // process id 42 must decide, not the title.
  const auto b64 = capture_screenshot_png(fake, "Quorvane (0.19.0 Beta)", 42);
  ASSERT_TRUE(b64);
  EXPECT_EQ(fake.captured, std::vector<uint32_t>{4});
  const auto png = base64::decode(*b64);
  ASSERT_TRUE(png);
  // Base64 writes four characters for every started group of three bytes, so 100 bytes give 136.
  // Equality rules out line breaks, a data-URL prefix and missing padding.
  EXPECT_EQ(b64->size(), 4 * ((png->size() + 2) / 3));
  // Offset 24 follows the signature (8 bytes), the chunk's length and type (4 + 4) and width and
  // height (4 + 4). The next two bytes are bit depth and colour type.
  EXPECT_EQ(png->substr(24, 2), std::string("\x08\x06", 2));  // 8-bit RGBA
  const auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 7u);
  EXPECT_EQ(decoded->height, 5u);
  EXPECT_EQ(decoded->pixels, fake.image->pixels);
  EXPECT_EQ(log.containing("matched app window pid=42 title=\"Quorvane\"").size(), 1u);
  EXPECT_EQ(log.containing("screenshot captured ok").size(), 1u);
}

TEST(Screenshot, FailuresGiveNothingAndSayWhy) {
  LogCapture log;
  testing::FakeWindows fake;
  std::vector<WindowInfo> many;
  // 45 windows, none of them ours, to go past the limit on how many candidates are logged. The
  // quote in each title checks that titles are escaped.
  for (uint32_t i = 0; i < 45; ++i) many.push_back(window(i, 1000 + i, "w\"" + std::to_string(i)));
  fake.windows = many;
  EXPECT_FALSE(capture_screenshot_png(fake, "", 42));
  auto warn = log.containing("no matching app window found; candidates: ");
  ASSERT_EQ(warn.size(), 1u);
  size_t lines = 0;
  // Each candidate begins with `[pid=`, so counting that text counts the windows listed: 30 of the
  // 45.
  for (size_t p = warn[0].find("[pid="); p != std::string::npos; p = warn[0].find("[pid=", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 30u);
  EXPECT_NE(warn[0].find(R"([pid=1000 min=false app="Quorvane" title="w\"0"])"), std::string::npos);

  fake.windows = std::vector<WindowInfo>{};
  EXPECT_FALSE(capture_screenshot_png(fake, "", 42));
  EXPECT_EQ(log.containing("screenshot capture — 0 windows, our pid=42, title=\"\"").size(), 1u);
  // The capture still holds the warning from the first part, so the last one is taken. The 12 is
  // the length of "candidates: ", and nothing may follow it when there are no windows.
  EXPECT_EQ(log.containing("candidates: ")
                .back()
                .substr(log.containing("candidates: ").back().find("candidates: ") + 12),
            "");

  fake.windows = Err(std::string("no display"));
  EXPECT_FALSE(capture_screenshot_png(fake, "", 42));
  EXPECT_EQ(log.containing("enumerating windows failed: no display").size(), 1u);

  // Here the window is found and taking its picture fails, so the log must name that step and not
  // the search.
  fake.windows = std::vector<WindowInfo>{window(1, 42, "Quorvane")};
  fake.image = Err(std::string("gone"));
  EXPECT_FALSE(capture_screenshot_png(fake, "", 42));
  EXPECT_EQ(log.containing("window capture failed: gone").size(), 1u);
}

TEST_F(SupportTest, CaptureCommandRepliesWithTheBase64OrNull) {
  register_commands();
  app.windows = std::make_shared<testing::FakeWindows>();
  app.windows->title = "Quorvane";
  app.windows->windows =
      std::vector<WindowInfo>{window(1, static_cast<uint32_t>(::getpid()), "Quorvane")};
  app.windows->image = test_image(4, 3);
  auto v = call("capture_app_window", nlohmann::json::object());
  ASSERT_TRUE(v.ok) << v.json;
  const auto text = nlohmann::json::parse(v.json).get<std::string>();
  EXPECT_EQ(decode_png(*base64::decode(text))->width, 4u);

  // A failed capture is no error for the caller: the command succeeds and replies null, and a
  // report can go out without a picture.
  app.windows->image = Err(std::string("denied"));
  v = call("capture_app_window", nlohmann::json::object());
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.json, "null");
}

}  // namespace
}  // namespace qv::app
