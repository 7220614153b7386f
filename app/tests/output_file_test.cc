// The user's output files: the longest legal names, links, kept modes,
// folders in the way and the temporary files dead writers left behind.
#include "app/commands/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/tests/test_support.h"
#include "tests/support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// Writes text through an OutputFile; the error's text on failure.
std::string write_through(const fs::path& path, const std::string& text) {
  auto out = OutputFile::create(path.string());
  if (!out) return out.error().text();
  if (::write(out->fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return "short write";
  }
  if (auto st = out->sync_and_close(); !st) return st.error().text();
  if (auto st = out->put_in_place(); !st) return st.error().text();
  return "";
}

TEST(OutputFileTest, NamesLinksAndModes) {
  struct Case {
    const char* name;
    std::string path;                             // chosen, relative to the folder
    std::function<void(const fs::path&)> before;  // given the folder
    std::string written;                          // where the content must land
    mode_t mode;                                  // of `written` afterwards
    std::string error;                            // expected instead
  };
  const mode_t mask = ::umask(022);
  const std::string longest(255, 'n');
  const Case cases[] = {
      {"longest legal name", longest, {}, longest, 0644, ""},
      {"a new file", "new.csv", {}, "new.csv", 0644, ""},
      {"an existing 0600 file keeps its mode", "secret.csv",
       [](const fs::path& d) {
         write_file(d / "secret.csv", "old");
         fs::permissions(d / "secret.csv", fs::perms::owner_read | fs::perms::owner_write);
       },
       "secret.csv", 0600, ""},
      {"an existing 0664 file keeps its mode", "group.csv",
       [](const fs::path& d) {
         write_file(d / "group.csv", "old");
         ::chmod((d / "group.csv").c_str(), 0664);
       },
       "group.csv", 0664, ""},
      {"a link: its target is written", "link.csv",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         write_file(d / "real" / "t.csv", "old");
         fs::create_symlink(d / "real" / "t.csv", d / "link.csv");
       },
       "real/t.csv", 0644, ""},
      {"a relative chain of links", "a.csv",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         write_file(d / "sub" / "t.csv", "old");
         fs::create_symlink("b.csv", d / "a.csv");
         fs::create_symlink("sub/t.csv", d / "b.csv");
       },
       "sub/t.csv", 0644, ""},
      {"a dangling link: its target is created", "dangling.csv",
       [](const fs::path& d) { fs::create_symlink("made.csv", d / "dangling.csv"); }, "made.csv",
       0644, ""},
      {"a folder in the way", "folder",
       [](const fs::path& d) { fs::create_directory(d / "folder"); }, "", 0,
       "Is a directory (os error 21)"},
      {"a link loop", "loop.csv",
       [](const fs::path& d) { fs::create_symlink("loop.csv", d / "loop.csv"); }, "", 0,
       "Too many levels of symbolic links (os error 40)"},
      {"a missing folder", "missing/x.csv", {}, "", 0, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    if (c.before) c.before(tmp.path());
    EXPECT_EQ(write_through(tmp.path() / c.path, "new"), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read_file(tmp.path() / c.written), "new");
      EXPECT_EQ(mode_of(tmp.path() / c.written), c.mode);
      // A link at the chosen path is still a link.
      EXPECT_EQ(fs::is_symlink(tmp.path() / c.path), c.path != c.written);
    }
    // Nothing but what the case made and wrote: no temporary file stays.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".quorvane-")) << e.path();
    }
  }
  ::umask(mask);
}

TEST(OutputFileTest, TemporaryFilesOfDeadWritersAreRemoved) {
  const std::string dead = testing::pid_of_no_process();
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".quorvane-" + dead + "-0.tmp", true},
      {".survey.csv." + dead + "-12.tmp", true},    // an earlier export's name
      {"report.pdf.tmp-" + dead + "-3", true},      // an earlier QC report's name
      {".quorvane-" + self + "-99999.tmp", false},  // this process: may be mid-write
      {".quorvane-1-0.tmp", false},                 // a running process
      {".quorvane-" + dead + "-x.tmp", false},      // not our naming
      {"notes.tmp-" + dead + "-3", false},
      {".notes.tmp", false},
      {"survey.csv", false},
  };
  test_support::TempDir tmp;
  for (const Case& c : cases) write_file(tmp.path() / c.name, "stale");
  fs::create_directory(tmp.path() / (".quorvane-" + dead + "-1.tmp"));  // a folder stays
  EXPECT_EQ(write_through(tmp.path() / "out.csv", "new"), "");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(tmp.path() / (".quorvane-" + dead + "-1.tmp")));
}

TEST(OutputFileTest, AnAbandonedWriteLeavesTheDestinationAsItWas) {
  test_support::TempDir tmp;
  write_file(tmp.path() / "keep.csv", "old");
  {
    auto out = OutputFile::create((tmp.path() / "keep.csv").string());
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out->fd(), "half", 4), 4);
  }
  EXPECT_EQ(read_file(tmp.path() / "keep.csv"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qv::app
