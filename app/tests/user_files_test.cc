// The per-user files through the real dispatcher: onboarding, terms,
// interface preferences (missing, damaged and written), and the dialog
// memory kept in the open project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "app/mcp/settings.h"
#include "app/spine/private_dirs.h"
#include "app/tests/command_fixture.h"
#include "app/userfiles/onboarding.h"
#include "app/userfiles/prefs.h"
#include "app/userfiles/tos.h"

namespace qv::app {
namespace {

using qv::app::testing::app_error;
using qv::app::testing::CommandTest;

using test_support::read_file;
using test_support::write_file;

using UserFilesTest = CommandTest;

// Reading or resetting with nothing stored succeeds and must leave the disk untouched; the folder
// appears with the first write. The order of the calls matters, since the check that no folder
// exists has to come before onboarding_mark_seen.
TEST_F(UserFilesTest, NoDataFolderReadsAsNothingStoredAndWritersCreateIt) {
  ASSERT_FALSE(std::filesystem::exists(data_dir()));
  EXPECT_EQ(call("onboarding_status").json, R"({"seen":false,"currentVersion":2})");
  EXPECT_EQ(call("tos_status").json,
            R"({"accepted":false,"currentHash":")" + tos::current_hash() + "\"}");
  // Null means that nothing was ever stored, which differs from a stored empty string.
  EXPECT_EQ(call("ui_prefs_get").json, "null");
  EXPECT_EQ(call("onboarding_reset").json, "null");
  EXPECT_EQ(call("tos_reset").json, "null");
  EXPECT_FALSE(std::filesystem::exists(data_dir()));

  EXPECT_EQ(call("onboarding_mark_seen").json, "null");
  EXPECT_EQ(call("onboarding_status").json, R"({"seen":true,"currentVersion":2})");
  const std::string text = read_file(data_dir() / "onboarding.json");
  // rfind with position 0 tests for a prefix. The time that follows changes from run to run, so
  // the text is checked up to it and then at its closing brace, which also shows that no newline
  // ends the file.
  EXPECT_EQ(text.rfind("{\n  \"seenVersion\": 2,\n  \"seenAtMs\": ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  // Written through a temporary file that is renamed: nothing else is left.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data_dir())) ++files;
  EXPECT_EQ(files, 1u);

  EXPECT_EQ(call("onboarding_reset").json, "null");
  EXPECT_EQ(call("onboarding_status").json, R"({"seen":false,"currentVersion":2})");
}

TEST_F(UserFilesTest, OnboardingFileContents) {
  const std::string path = (data_dir() / "onboarding.json").string();
  struct Case {
    std::string text;
    // An empty detail on a failing case means that only the "parse <path>: " prefix is checked,
    // leaving the parser's own wording open.
    std::string reply;  // or the Internal parse detail after "parse <path>: "
    bool ok;
  };
  // Any seenVersion from 2 up counts as seen, so 3 and the largest u32, 4294967295, pass while 1
  // does not. One more, 4294967296, is out of range. seenAtMs may be negative but not absent or
  // repeated, and unknown fields are ignored. An empty file is a parse error, unlike a missing
  // file, which reads as not seen.
  const Case cases[] = {
      {R"({"seenVersion":1,"seenAtMs":0})", R"({"seen":false,"currentVersion":2})", true},
      {R"({"seenVersion":2,"seenAtMs":0})", R"({"seen":true,"currentVersion":2})", true},
      {R"({"seenVersion":3,"seenAtMs":0})", R"({"seen":true,"currentVersion":2})", true},
      {R"( {"seenVersion":4294967295,"seenAtMs":-5,"x":[1]} )",
       R"({"seen":true,"currentVersion":2})", true},
      {R"({"seenVersion":2})", "missing field `seenAtMs`", false},
      {R"({"seenVersion":2,"seenAtMs":1,"seenAtMs":2})", "duplicate field `seenAtMs`", false},
      {R"({"seenVersion":-1,"seenAtMs":0})", "invalid value: integer `-1`, expected u32", false},
      {R"({"seenVersion":2.5,"seenAtMs":0})", "invalid type: floating point `2.5`, expected u32",
       false},
      {R"({"seenVersion":4294967296,"seenAtMs":0})",
       "invalid value: integer `4294967296`, expected u32", false},
      {"", "", false},
      {R"({"seenVersion":2,"seenAtMs":0} x)", "", false},
  };
  for (const auto& c : cases) {
    write_file(data_dir() / "onboarding.json", c.text);
    const auto v = call("onboarding_status");
    EXPECT_EQ(v.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v.json, c.reply) << c.text;
      continue;
    }
    const auto err = nlohmann::json::parse(v.json);
    EXPECT_EQ(err["kind"], "Internal") << c.text;
    const std::string prefix = "internal: parse " + path + ": ";
    const std::string message = err["message"];
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    if (!c.reply.empty()) {
      EXPECT_EQ(message.substr(prefix.size()), c.reply);
    }
  }
  // Marking seen repairs a damaged file.
  EXPECT_EQ(call("onboarding_mark_seen").json, "null");
  EXPECT_EQ(call("onboarding_status").json, R"({"seen":true,"currentVersion":2})");
}

TEST_F(UserFilesTest, TermsAcceptanceCountsOnlyForTheExactPage) {
  const std::string hash = tos::current_hash();
  // Sixteen hex digits are the full 64 bits, so leading zeros must be kept. Lower case matters as
  // well, because the stored hash is compared as text.
  ASSERT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(call("tos_text").json, json_string(tos::terms_html()));

  EXPECT_EQ(call("tos_accept").json, "null");
  EXPECT_EQ(call("tos_status").json, R"({"accepted":true,"currentHash":")" + hash + "\"}");
  const std::string text = read_file(data_dir() / "tos.json");
  EXPECT_EQ(text.rfind("{\n  \"acceptedHash\": \"" + hash + "\",\n  \"acceptedAtMs\": ", 0), 0u);

  // A page changed by one byte has another hash; the old acceptance lapses.
  std::string changed(tos::terms_html());
  // Same length, one byte different. The check that the hashes differ also guards against a page
  // that already ends in a space, where this would change nothing.
  changed.back() = ' ';
  const std::string other = tos::fnv1a_hex(changed);
  EXPECT_NE(other, hash);
  // status_for takes the current hash as an argument, so a new page can be tried against the
  // acceptance already on disk without changing the built-in text.
  auto s = tos::status_for(data_dir(), other);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->accepted);

  struct Case {
    std::string text;
    bool ok;
    bool accepted;
  };
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A file without acceptedHash is readable and means not accepted, but acceptedAtMs is required
  // and a hash of the wrong type is an error. The upper-case row expects a refusal unless the hash
  // happens to contain digits alone, when both spellings are equal; computing that keeps the row
  // right whatever the terms say.
  const Case cases[] = {
      {R"({"acceptedAtMs":1})", true, false},
      {R"({"acceptedHash":")" + upper + R"(","acceptedAtMs":1})", true, upper == hash},
      {R"({"acceptedHash":")" + hash + R"(","acceptedAtMs":1,"more":{}})", true, true},
      {R"({"acceptedHash":")" + hash + R"("})", false, false},
      {R"({"acceptedHash":5,"acceptedAtMs":1})", false, false},
  };
  for (const auto& c : cases) {
    write_file(data_dir() / "tos.json", c.text);
    const auto v = call("tos_status");
    ASSERT_EQ(v.ok, c.ok) << c.text << " -> " << v.json;
    if (c.ok) {
      EXPECT_EQ(nlohmann::json::parse(v.json)["accepted"], c.accepted) << c.text;
    } else {
      EXPECT_EQ(nlohmann::json::parse(v.json)["kind"], "Internal");
    }
  }
  EXPECT_EQ(call("tos_reset").json, "null");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "tos.json"));
}

// With empty input the result is the untouched 64-bit starting value. The other two inputs also
// fix the order of the steps, xor with the byte first and multiply second, which the empty one
// cannot show. A change here would make every stored acceptance lapse.
TEST(TermsHashTest, IsSixtyFourBitFnv1a) {
  EXPECT_EQ(tos::fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(tos::fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(tos::fnv1a_hex("foobar"), "85944171f73967e8");
}

TEST_F(UserFilesTest, PreferencesAreStoredByteForByte) {
  // The value is opaque text to the store: it need not be JSON, and an empty string comes back as
  // an empty string, not as null. The last text has a newline, quotes and a non-ASCII letter,
  // which must be escaped in the reply but not in the file.
  const std::string texts[] = {"", "not json at all", R"({"basemapId":"osm","is3D":true})",
                               "line\nbreak \"quoted\" \u00e9"};
  for (const auto& text : texts) {
    EXPECT_EQ(call("ui_prefs_set", {{"value", text}}).json, "null");
    EXPECT_EQ(read_file(data_dir() / "ui_prefs.json"), text);
    EXPECT_EQ(call("ui_prefs_get").json, json_string(text));
  }
  // A number is refused, not turned into the text "5".
  EXPECT_EQ(call("ui_prefs_set", {{"value", 5}}).json,
            qv::app::testing::plain(
                "invalid args `value` for command `ui_prefs_set`: invalid type: integer `5`, "
                "expected a string"));
}

// An id no process can have: ids stay below the kernel's pid_max.

TEST_F(UserFilesTest, StaleTemporaryFilesAreRemovedOnTheNextWrite) {
  // A writer killed between creating its temporary file and the rename
  // leaves "<file>.tmp-<pid>-<n>" behind; sixty kills left 125 MB.
  const std::string dead = testing::pid_of_no_process();
  // The name of a temporary file carries its writer's process id, which is how the sweep tells an
  // abandoned file from one still being written.
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"ui_prefs.json.tmp-" + dead + "-0", true},
      {"recent.json.tmp-" + dead + "-17", true},
      {"ui_prefs.json.tmp-" + self + "-99", false},  // this process: may be mid-write
      {"tos.json.tmp-1-0", false},                   // a running process
      {"notes.tmp-" + dead, false},                  // not our naming
      {"notes.tmp-" + dead + "-x", false},
      {"notes.tmp-" + dead + "-1-2", false},
      {"notes.tmp--" + dead + "-1", false},
      {".tmp-" + dead + "-1", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) write_file(data_dir() / c.name, std::string(1000, 'x'));
  // A folder whose name fits the pattern must survive: the sweep removes files only.
  std::filesystem::create_directories(data_dir() / ("dir.json.tmp-" + dead + "-2"));

  EXPECT_EQ(call("ui_prefs_set", {{"value", "{}"}}).json, "null");
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(data_dir() / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / ("dir.json.tmp-" + dead + "-2")));
  EXPECT_EQ(read_file(data_dir() / "ui_prefs.json"), "{}");
}

TEST_F(UserFilesTest, TemporaryNamesLeftUnderThisProcessIdArePassedOver) {
  // A killed writer whose process id this process now has left the very
  // names this process's next writes would take; they may not fail.
  std::filesystem::create_directories(data_dir());
  // Made just to learn where the counter in temporary names stands. If the probe ends in "-7",
  // next is 8 and the loop below takes the numbers 8 to 12.
  const auto probe = userfile::create_temp_beside(data_dir() / "probe", 0600);
  ASSERT_TRUE(probe) << probe.error().message();
  const std::string name = probe->path.filename().string();
  const uint64_t next = std::stoull(name.substr(name.rfind('-') + 1)) + 1;
  const std::string self = std::to_string(::getpid());
  // Several names in a row are taken, so a writer that tried just one further name would still
  // fail.
  for (uint64_t n = next; n < next + 5; ++n) {
    write_file(data_dir() / fmt::format("ui_prefs.json.tmp-{}-{}", self, n), "stale");
  }
  EXPECT_EQ(call("ui_prefs_set", {{"value", "{\"a\":1}"}}).json, "null");
  EXPECT_EQ(read_file(data_dir() / "ui_prefs.json"), "{\"a\":1}");
  // This process's names are never judged stale: they stay.
  EXPECT_EQ(read_file(data_dir() / fmt::format("ui_prefs.json.tmp-{}-{}", self, next)), "stale");
}

TEST_F(UserFilesTest, TheApplicationsFoldersArePrivateWhateverTheMask) {
  // The mask 07777 keeps the permission bits and drops the file type. A failed stat gives octal
  // 1000000, which lies outside that mask and so cannot equal a real mode.
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01'000'000u;
  };
  const std::filesystem::path shared = tmp.path() / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // The mask belongs to the whole process. It is put back before the first ASSERT that follows,
  // because a failing ASSERT leaves the function and would pass mask 0 on to later tests.
  const mode_t saved = ::umask(0);
  const auto created = create_private_dirs(shared / "qv" / "logs");
  // Through a writer of the data folder and the tool server's settings.
  EXPECT_EQ(call("onboarding_mark_seen").json, "null");
  const auto settings = mcp::McpSettings::load_or_create(tmp.path() / "mcp-data");
  ::umask(saved);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(mode(shared), 0755u);  // an existing folder is left as it is
  EXPECT_EQ(mode(shared / "qv"), 0700u);
  EXPECT_EQ(mode(shared / "qv" / "logs"), 0700u);
  EXPECT_EQ(mode(data_dir()), 0700u);
  // The parent was missing too, so it was created along with the data folder and has to be just as
  // private.
  EXPECT_EQ(mode(data_dir().parent_path()), 0700u);
  EXPECT_EQ(mode(tmp.path() / "mcp-data"), 0700u);

  write_file(tmp.path() / "a-file", "x");
  // A regular file in the middle of the path gives ENOTDIR, which is 20 on Linux.
  EXPECT_EQ(create_private_dirs(tmp.path() / "a-file" / "sub").error().message(),
            "io: Not a directory (os error 20)");
}

TEST_F(UserFilesTest, FoldersMadeUnderANarrowMaskOrLeftOpenAreMadePrivate) {
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01'000'000u;
  };
  // A mask that takes the owner's write bit would leave a folder 0500.
  const mode_t saved = ::umask(0277);
  // Under this mask a folder requested as 0700 comes out as 0700 & ~0277 = 0500, in which an
  // ordinary user could not create "logs". The mode therefore has to be set on each folder before
  // the next one is made inside it.
  const auto made = create_private_dirs(tmp.path() / "narrow" / "logs");
  ::umask(saved);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode(tmp.path() / "narrow"), 0700u);
  EXPECT_EQ(mode(tmp.path() / "narrow" / "logs"), 0700u);

  // Folders an earlier version or another mask left: this user's are set
  // 0700, another user's are left alone.
  struct Case {
    const char* name;
    mode_t before;
    bool others;  // owned by another user
    mode_t after;
  };
  const Case cases[] = {
      {"open", 0777, false, 0700},
      {"unusable", 0500, false, 0700},
      {"private", 0700, false, 0700},
      {"someone else's", 0777, true, 0777},
  };
  for (const Case& c : cases) {
    const std::filesystem::path dir = tmp.path() / "old" / c.name;
    // The starting mode is set by chmod after creation, since chmod is not filtered by the umask
    // and gives exactly the bits in the table.
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), c.before);
    // Only root can give a folder away.
    if (c.others && (::geteuid() != 0 || ::chown(dir.c_str(), 65534, 65534) != 0)) continue;
    const auto st = make_folder_private(dir);
    // Another user's folder counts as success even though nothing is changed. That case runs as
    // root, which could change the mode, so an unchanged 0777 shows that ownership decided it.
    EXPECT_TRUE(st) << c.name;
    EXPECT_EQ(mode(dir), c.after) << c.name;
  }
}

TEST_F(UserFilesTest, UnwritableFilesAreIoErrors) {
  // The names are taken by folders.
  std::filesystem::create_directories(data_dir() / "ui_prefs.json/x");
  // The entry "x" inside is needed: std::filesystem::remove deletes an empty folder, so without it
  // tos_reset could succeed.
  std::filesystem::create_directories(data_dir() / "tos.json/x");
  EXPECT_EQ(fails("ui_prefs_set", {{"value", "{}"}})["kind"], "Io");
  EXPECT_EQ(fails("ui_prefs_get")["kind"], "Io");
  EXPECT_EQ(fails("tos_accept")["kind"], "Io");
  EXPECT_EQ(fails("tos_reset")["kind"], "Io");
  // A file of bytes that are not UTF-8 is not read as text.
  write_file(data_dir() / "onboarding.json", "\xff");
  // The byte 0xff occurs nowhere in UTF-8. The kind is Io because reading the text fails before
  // any parsing, whereas readable but damaged JSON gives Internal.
  EXPECT_EQ(fails("onboarding_status")["kind"], "Io");
}

TEST_F(UserFilesTest, DialogMemoryBelongsToTheOpenProject) {
  const auto none = app_error("NoActiveProject", "no project is currently open");
  EXPECT_EQ(fails("ui_dialog_memory_get"), none);
  EXPECT_EQ(fails("ui_dialog_memory_set", {{"value", "{}"}}), none);

  // The new project is open as soon as this returns, and its memory starts as null.
  const auto first = new_project("a");
  EXPECT_EQ(call("ui_dialog_memory_get").json, "null");
  const std::string memory = R"({"leak":{"eps":5},"wind":null})";
  EXPECT_EQ(call("ui_dialog_memory_set", {{"value", memory}}).json, "null");
  EXPECT_EQ(call("ui_dialog_memory_get").json, json_string(memory));

  new_project("b");
  EXPECT_EQ(call("ui_dialog_memory_get").json, "null");
  // Project b saw null and a still has its value after being reopened, so the memory is stored
  // with the project and not in the per-user folder or in the running application.
  ok("project_open", {{"path", first.string()}});
  EXPECT_EQ(call("ui_dialog_memory_get").json, json_string(memory));
}

}  // namespace
}  // namespace qv::app
