// The user's output files: the longest legal names, links, kept modes,
// folders in the way, what is refused before anything is written, the
// private temporary file, files of other writers left in the folder (and a
// killed writer's, with a support report's working folder), and files with
// more than one name or that this user may not write.
#include "app/spine/output_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/support.h"
#include "app/tests/kill_child.h"
#include "app/tests/test_support.h"
#include "core/fd.h"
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

// The names in the folder that an output file uses while it is written.
std::vector<fs::path> temporary_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".quorvane-")) out.push_back(e.path());
  }
  return out;
}

// A file locked as a live writer holds its temporary file.
UniqueFd hold(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
  return fd;
}

TEST(OutputFileTest, NamesLinksAndModes) {
  struct Case {
    const char* name;
    std::string path;                             // chosen, relative to the folder
    std::function<void(const fs::path&)> before;  // given the folder
    std::string written;                          // where the content must land
    mode_t mode;                                  // of `written` afterwards
  };
  const mode_t mask = ::umask(022);
  const std::string longest(255, 'n');
  const Case cases[] = {
      {"longest legal name", longest, {}, longest, 0644},
      {"a new file", "new.csv", {}, "new.csv", 0644},
      {"an existing 0600 file keeps its mode", "secret.csv",
       [](const fs::path& d) {
         write_file(d / "secret.csv", "old");
         fs::permissions(d / "secret.csv", fs::perms::owner_read | fs::perms::owner_write);
       },
       "secret.csv", 0600},
      {"an existing 0664 file keeps its mode", "group.csv",
       [](const fs::path& d) {
         write_file(d / "group.csv", "old");
         ::chmod((d / "group.csv").c_str(), 0664);
       },
       "group.csv", 0664},
      {"a link: its target is written", "link.csv",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         write_file(d / "real" / "t.csv", "old");
         fs::create_symlink(d / "real" / "t.csv", d / "link.csv");
       },
       "real/t.csv", 0644},
      {"a relative chain of links", "a.csv",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         write_file(d / "sub" / "t.csv", "old");
         fs::create_symlink("b.csv", d / "a.csv");
         fs::create_symlink("sub/t.csv", d / "b.csv");
       },
       "sub/t.csv", 0644},
      {"a dangling link: its target is created", "dangling.csv",
       [](const fs::path& d) { fs::create_symlink("made.csv", d / "dangling.csv"); }, "made.csv",
       0644},
      {"a longer file written in place is cut to the new length", "linked.csv",
       [](const fs::path& d) {
         write_file(d / "linked.csv", "much older content");
         fs::create_hard_link(d / "linked.csv", d / "other-name.csv");
       },
       "linked.csv", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    if (c.before) c.before(tmp.path());
    EXPECT_EQ(write_through(tmp.path() / c.path, "new"), "");
    EXPECT_EQ(read_file(tmp.path() / c.written), "new");
    EXPECT_EQ(mode_of(tmp.path() / c.written), c.mode);
    // A link at the chosen path is still a link.
    EXPECT_EQ(fs::is_symlink(tmp.path() / c.path), c.path != c.written);
    // Nothing but what the case made and wrote: no temporary file stays.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".quorvane-")) << e.path();
    }
  }
  ::umask(mask);
}

TEST(OutputFileTest, WhatCannotBeWrittenIsRefusedBeforeAnyFileIsMade) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> path;  // given the folder
    std::string error;
  };
  const Case cases[] = {
      {"an empty path", [](const fs::path&) { return std::string(); },
       "No such file or directory (os error 2)"},
      {"a NUL byte", [](const fs::path& d) { return (d / "a").string() + '\0' + "b.csv"; },
       "file name contained an unexpected NUL byte"},
      {"a name longer than the folder allows",
       [](const fs::path& d) { return (d / std::string(256, 'n')).string(); },
       "File name too long (os error 36)"},
      {"a path longer than the system allows",
       [](const fs::path& d) {
         std::string p = d.string();
         while (p.size() < 4096) p += "/" + std::string(200, 'd');
         return p + "/x.csv";
       },
       "File name too long (os error 36)"},
      {"a missing folder", [](const fs::path& d) { return (d / "missing" / "x.csv").string(); },
       "No such file or directory (os error 2)"},
      {"a folder in the way",
       [](const fs::path& d) {
         fs::create_directory(d / "folder");
         return (d / "folder").string();
       },
       "Is a directory (os error 21)"},
      {"a link loop",
       [](const fs::path& d) {
         fs::create_symlink("loop.csv", d / "loop.csv");
         return (d / "loop.csv").string();
       },
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const std::string path = c.path(tmp.path());
    const auto before = std::distance(fs::directory_iterator(tmp.path()), {});
    const auto out = OutputFile::create(path);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.error);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), {}), before);
  }
}

TEST(OutputFileTest, TheTemporaryFileIsPrivateUntilItIsPutInPlace) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the destination's mode, when it exists
    mode_t final_mode;
  };
  const Case cases[] = {
      {"a new file", std::nullopt, 0666},
      {"over a 0600 file", 0600, 0600},
      {"over a 0644 file", 0644, 0644},
  };
  // No mask: whatever is narrower than 0666 was made so on purpose.
  const mode_t mask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const fs::path dest = tmp.path() / "out.csv";
    if (c.existing) {
      write_file(dest, "old");
      ::chmod(dest.c_str(), *c.existing);
    }
    auto out = OutputFile::create(dest.string());
    ASSERT_TRUE(out);
    const auto temps = temporary_files(tmp.path());
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(mode_of(temps[0]), 0600u);
    ASSERT_EQ(::write(out->fd(), "new", 3), 3);
    ASSERT_TRUE(out->sync_and_close());
    ASSERT_TRUE(out->put_in_place());
    EXPECT_EQ(mode_of(dest), c.final_mode);
    EXPECT_EQ(read_file(dest), "new");
  }
  ::umask(mask);
}

TEST(OutputFileTest, OnlyOurTemporaryFilesThatNoWriterHoldsAreRemoved) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool held;
    bool removed;
  };
  const Case cases[] = {
      {".quorvane-12-0.tmp", false, true},                // a killed writer's
      {".quorvane-" + self + "-99999.tmp", false, true},  // same pid in another namespace
      {".quorvane-13-0.tmp", true, false},  // a live writer's, here or on another machine
      // Not ours, whatever their numbers: the user's, or earlier versions'.
      {".notes.2023-12.tmp", false, false},
      {".backup.1999-1.tmp", false, false},
      {".survey.csv.12-12.tmp", false, false},
      {"report.pdf.tmp-12-3", false, false},
      {".quorvane-12-x.tmp", false, false},
      {".quorvane--1.tmp", false, false},
      {".quorvane-12-0.tmp.bak", false, false},
      {"quorvane-12-0.tmp", false, false},
      {"survey.csv", false, false},
  };
  test_support::TempDir tmp;
  std::vector<UniqueFd> holds;
  for (const Case& c : cases) {
    write_file(tmp.path() / c.name, "stale");
    if (c.held) holds.push_back(hold(tmp.path() / c.name));
  }
  fs::create_directory(tmp.path() / ".quorvane-14-1.tmp");  // a folder stays
  EXPECT_EQ(write_through(tmp.path() / "out.csv", "new"), "");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".quorvane-14-1.tmp"));
  EXPECT_EQ(read_file(tmp.path() / ".quorvane-13-0.tmp"), "stale");
}

TEST(OutputFileTest, ANameTakenByAnotherWriterPassesToTheNext) {
  test_support::TempDir tmp;
  // The name the next write would take: one past this one's.
  std::string next;
  {
    auto probe = OutputFile::create((tmp.path() / "probe.csv").string());
    ASSERT_TRUE(probe);
    const std::string name = temporary_files(tmp.path()).at(0).filename().string();
    const size_t dash = name.rfind('-');
    next =
        name.substr(0, dash + 1) + std::to_string(std::stoull(name.substr(dash + 1)) + 1) + ".tmp";
  }
  // Another process with this one's pid (another PID namespace) holds it.
  write_file(tmp.path() / next, "theirs");
  const UniqueFd theirs = hold(tmp.path() / next);
  EXPECT_EQ(write_through(tmp.path() / "out.csv", "new"), "");
  EXPECT_EQ(read_file(tmp.path() / "out.csv"), "new");
  EXPECT_EQ(read_file(tmp.path() / next), "theirs");
}

TEST(OutputFileTest, AFileWithMoreThanOneNameIsWrittenInPlace) {
  test_support::TempDir tmp;
  const fs::path a = tmp.path() / "a.csv", b = tmp.path() / "sub" / "b.csv";
  fs::create_directory(tmp.path() / "sub");
  write_file(a, "old");
  ::chmod(a.c_str(), 0640);
  fs::create_hard_link(a, b);
  EXPECT_EQ(write_through(b, "new content"), "");
  EXPECT_EQ(read_file(a), "new content");
  EXPECT_TRUE(fs::equivalent(a, b));
  EXPECT_EQ(mode_of(a), 0640u);
  // An abandoned write leaves it as it was.
  {
    auto out = OutputFile::create(a.string());
    ASSERT_TRUE(out);
  }
  EXPECT_EQ(read_file(b), "new content");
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

// The child's entry: a write and a report's working folder under way when
// the parent kills it. Does nothing unless the parent started it.
TEST(OutputFileKillChild, Run) {
  const char* dir = std::getenv("QV_OUTPUT_KILL_DIR");
  if (!testing::started_as_kill_child() || !dir) return;
  auto out = OutputFile::create((fs::path(dir) / "out.csv").string());
  auto work = PrivateDir::create(fs::path(dir) / "cache");
  if (!out || !work || ::write(out->fd(), "half", 4) != 4) ::_exit(1);
  testing::announce_kill_point();
  ::pause();
}

TEST(OutputFileTest, WhatAKilledWriterLeftIsRemovedByTheNextOne) {
  test_support::TempDir tmp;
  ASSERT_TRUE(testing::run_child_and_kill("OutputFileKillChild.Run",
                                          {"QV_OUTPUT_KILL_DIR=" + tmp.path().string()}));
  ASSERT_EQ(temporary_files(tmp.path()).size(), 1u);
  ASSERT_FALSE(fs::is_empty(tmp.path() / "cache"));
  EXPECT_EQ(write_through(tmp.path() / "out.csv", "new"), "");
  EXPECT_TRUE(temporary_files(tmp.path()).empty());
  EXPECT_EQ(read_file(tmp.path() / "out.csv"), "new");
  { ASSERT_TRUE(PrivateDir::create(tmp.path() / "cache")); }
  EXPECT_TRUE(fs::is_empty(tmp.path() / "cache"));
}

// ---------------------------------------------------------------------------
// Files this user may not write, refused as truncating them would be. The
// tests run as root, who may write anything: the cases run in a child of
// this binary that runs as the user nobody. Run as an ordinary user, they
// run here, without the case that needs a file of root's.

constexpr uid_t kNobody = 65534;

struct UserCase {
  const char* file;    // in the user's folder; "closed" is one they may not add to
  const char* before;  // the content before; null: no file
  std::string error;   // empty: written
};
const UserCase kUserCases[] = {
    {"read-only.csv", "old", "Permission denied (os error 13)"},  // 0444
    {"roots.csv", "old", "Permission denied (os error 13)"},      // root's, 0644
    {"own.csv", "old", ""},
    {"closed/own.csv", "old", ""},  // written in place
    {"closed/new.csv", nullptr, "Permission denied (os error 13)"},
};

// Whether the case's file holds what it should after the write.
void expect_outcome(const fs::path& dir, const UserCase& c) {
  if (c.error.empty()) {
    EXPECT_EQ(read_file(dir / c.file), "new") << c.file;
  } else if (c.before) {
    EXPECT_EQ(read_file(dir / c.file), c.before) << c.file;
  } else {
    EXPECT_FALSE(fs::exists(dir / c.file)) << c.file;
  }
}

void write_as_user(const fs::path& dir) {
  for (const UserCase& c : kUserCases) {
    if (c.before && !fs::exists(dir / c.file)) continue;  // root's file, made by root only
    EXPECT_EQ(write_through(dir / c.file, "new"), c.error) << c.file;
    expect_outcome(dir, c);
  }
  EXPECT_TRUE(temporary_files(dir).empty());
  EXPECT_TRUE(temporary_files(dir / "closed").empty());
}

TEST(OutputFileAsUser, Child) {
  if (const char* dir = std::getenv("QV_OUTPUT_USER_DIR")) write_as_user(dir);
}

TEST(OutputFileTest, AFileThisUserMayNotWriteIsRefused) {
  test_support::TempDir tmp;
  const bool root = ::geteuid() == 0;
  const fs::path dir = tmp.path() / "home";
  fs::create_directories(dir / "closed");
  for (const UserCase& c : kUserCases) {
    if (c.before && (root || std::string_view(c.file) != "roots.csv")) {
      write_file(dir / c.file, c.before);
    }
  }
  ::chmod((dir / "read-only.csv").c_str(), 0444);
  if (!root) {
    ::chmod((dir / "closed").c_str(), 0555);
    write_as_user(dir);
    return;
  }
  // The folder and its files are nobody's, but for roots.csv and the
  // closed folder; the test folder lets nobody through.
  ::chmod(tmp.path().c_str(), 0711);
  for (const char* p : {"", "read-only.csv", "own.csv", "closed/own.csv"}) {
    ASSERT_EQ(::chown((dir / p).c_str(), kNobody, kNobody), 0) << p;
  }
  const std::string env_dir = "QV_OUTPUT_USER_DIR=" + dir.string();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=OutputFileAsUser.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    // The child runs its one test whole, whatever the parent's gtest settings.
    if (!std::string_view(*e).starts_with("GTEST_")) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(env_dir.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "126: cannot become nobody; 127: cannot run; 1: failed";
  for (const UserCase& c : kUserCases) expect_outcome(dir, c);
}

}  // namespace
}  // namespace qv::app
