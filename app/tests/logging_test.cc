// The log line layout and the rotation of the log file, which never
// deletes or overwrites a rotated file.
#include "app/spine/logging.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Turns whole seconds since the Unix epoch into a time point, so expected dates do not depend on
// when the test runs.
system_clock::time_point at(int64_t unix_seconds) {
  return system_clock::time_point(std::chrono::seconds(unix_seconds));
}

using test_support::read_file;

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Comparing full lists also catches files that should not exist.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using test_support::TempDir;

TEST(LineFormatter, WritesUtcDateTimeTargetAndUpperCaseLevel) {
  struct Case {
    spdlog::level::level_enum level;
    std::string word;
  };
  // The expected words differ from spdlog's own level names, which are lower case and spell out
  // "warning", so the formatter has to supply them itself.
  const Case cases[] = {{spdlog::level::err, "ERROR"},
                        {spdlog::level::warn, "WARN"},
                        {spdlog::level::info, "INFO"},
                        {spdlog::level::debug, "DEBUG"},
                        {spdlog::level::trace, "TRACE"}};
  LineFormatter f;
  for (const Case& c : cases) {
    // 2025-03-07 09:05:01 UTC.
    spdlog::details::log_msg msg(at(1741338301), spdlog::source_loc{}, "tiles", c.level,
                                 "first tile request");
    // The buffer is not null-terminated, hence the string built from pointer and size below.
    spdlog::memory_buf_t buf;
    f.format(msg, buf);
    EXPECT_EQ(std::string(buf.data(), buf.size()),
              "[2025-03-07][09:05:01][tiles][" + c.word + "] first tile request\n");
  }
}

// A logger over one rotating sink whose clock the test sets.
struct Rig {
  // The clock lambda holds this, so a Rig must stay where it was built. Members are initialised in
  // declaration order: now is set before the sink can ask for the time, and the sink exists before
  // the logger takes it.
  explicit Rig(const fs::path& dir, uint64_t max_bytes)
      : sink(std::make_shared<KeepAllRotatingFileSink>(dir, "quorvane", max_bytes,
                                                       [this] { return now; })),
        logger("test", sink) {
    // The byte counts in the tests rest on this layout; spdlog's default pattern would give lines
    // of another length.
    sink->set_formatter(std::make_unique<LineFormatter>());
  }
  // Flushes after each line so that a test can read the file straight away.
  void line(std::string_view text) {
    logger.info(text);
    logger.flush();
  }
  // The tests leave this clock standing still, so rotated files all carry the stamp
  // 2025-03-07_09-05-01.
  system_clock::time_point now = at(1741338301);
  std::shared_ptr<KeepAllRotatingFileSink> sink;
  spdlog::logger logger;
};

TEST(KeepAllRotatingFileSink, RotatesBeforeAWriteWouldPassTheLimit) {
  TempDir dir;
  // Each line is 35 + 10 + 1 = 46 bytes: two fit in 100 bytes, the third does not.
  Rig rig(dir.path(), 100);
  rig.line("0123456789");
  rig.line("abcdefghij");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quorvane.log"});
  // The file holds 92 bytes and this line would make it 138, so the old file is renamed first and
  // the line starts a new one.
  rig.line("klmnopqrst");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"quorvane.log", "quorvane_2025-03-07_09-05-01.log"}));
  const std::string rotated = read_file(dir.path() / "quorvane_2025-03-07_09-05-01.log");
  EXPECT_NE(rotated.find("0123456789\n"), std::string::npos);
  EXPECT_NE(rotated.find("abcdefghij\n"), std::string::npos);
  // The third line must be whole in the new file, with nothing of the second carried over.
  const std::string current = read_file(dir.path() / "quorvane.log");
  EXPECT_TRUE(current.ends_with("[test][INFO] klmnopqrst\n")) << current;
  EXPECT_EQ(current.find("abcdefghij"), std::string::npos);
}

// The line takes 35 + 32 + 1 = 68 bytes against a limit of 10. Rotating could not make it fit and
// would only leave an empty rotated file, so a single file is expected.
TEST(KeepAllRotatingFileSink, ALineLargerThanTheLimitStillGoesIntoAnEmptyFile) {
  TempDir dir;
  Rig rig(dir.path(), 10);
  rig.line("a line far longer than ten bytes");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quorvane.log"});
}

TEST(KeepAllRotatingFileSink, RotationsInOneSecondKeepEveryFile) {
  TempDir dir;
  Rig rig(dir.path(), 50);  // one 46-byte line per file
  // The second line moves file 1 to the stamped name. The third finds that name taken, so file 1
  // goes to ".bak" and file 2 takes the stamped name. The fourth sends file 2 to ".bak.bak", as
  // ".bak" is in use, and file 3 takes the stamped name. The longer suffix is therefore the newer
  // file.
  for (const char* text : {"line-0001!", "line-0002!", "line-0003!", "line-0004!"}) rig.line(text);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"quorvane.log", "quorvane_2025-03-07_09-05-01.log",
                                      "quorvane_2025-03-07_09-05-01.log.bak",
                                      "quorvane_2025-03-07_09-05-01.log.bak.bak"}));
  // Each older file moved to the first free ".bak" name, nothing overwritten.
  EXPECT_NE(read_file(dir.path() / "quorvane_2025-03-07_09-05-01.log.bak").find("line-0001!"),
            std::string::npos);
  EXPECT_NE(read_file(dir.path() / "quorvane_2025-03-07_09-05-01.log.bak.bak").find("line-0002!"),
            std::string::npos);
  EXPECT_NE(read_file(dir.path() / "quorvane_2025-03-07_09-05-01.log").find("line-0003!"),
            std::string::npos);
}

TEST(KeepAllRotatingFileSink, AppendsToTheFileOfAnEarlierRun) {
  TempDir dir;
  {
    // The inner scope closes the first sink before the second opens the same file. Both lines
    // together stay far below 1000 bytes, so no rotation can hide a truncated file.
    Rig first(dir.path(), 1000);
    first.line("first run!");
  }
  Rig second(dir.path(), 1000);
  second.line("second run");
  const std::string text = read_file(dir.path() / "quorvane.log");
  EXPECT_NE(text.find("first run!"), std::string::npos);
  EXPECT_NE(text.find("second run"), std::string::npos);
}

TEST(KeepAllRotatingFileSink, TheLogFileIsPrivateWhateverTheMaskOrAnEarlierRunLeft) {
  // The mask keeps the permission bits with the set-id and sticky bits. A failed stat gives a
  // value above 07777, which cannot equal a real mode.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01'000'000u;
  };
  TempDir dir;
  // With a zero mask the system strips no bits, so 0600 can only come from the sink itself. The
  // mask belongs to the whole process and is put back once the first sink is gone.
  const mode_t saved = ::umask(0);
  {
    Rig rig(dir.path(), 50);  // one 46-byte line per file
    EXPECT_EQ(mode(dir.path() / "quorvane.log"), 0600u);
    rig.line("line-0001!");
    rig.line("line-0002!");  // a new file after the rotation
    EXPECT_EQ(mode(dir.path() / "quorvane.log"), 0600u);
  }
  ::umask(saved);
  ::chmod((dir.path() / "quorvane.log").c_str(), 0666);
  // A creation mode has no effect on a file that exists, so the sink must tighten the 0666 left on
  // it explicitly.
  Rig again(dir.path(), 1000);
  again.line("later run!");
  EXPECT_EQ(mode(dir.path() / "quorvane.log"), 0600u);
  EXPECT_NE(read_file(dir.path() / "quorvane.log").find("later run!"), std::string::npos);
}

TEST(Logging, FacadeWritesInfoAndAboveToTheLogFileOnce) {
  TempDir dir;
  // The "logs" folder does not exist yet, so configuring has to create it.
  ASSERT_EQ(configure_logging(dir.path() / "logs"), "");
  log_info("analytics", "application start");
  log(LogLevel::Debug, "tiles", "debug is dropped");
  log(LogLevel::Trace, "tiles", "trace is dropped");
  log_warn("update", "w {}", 1);
  log_error("tiles", "e");
  // Read without a flush, so each line must have reached the file by the time its log call
  // returns.
  const std::string text = read_file(dir.path() / "logs" / "quorvane.log");
  // Three newlines for five calls: debug and trace are filtered out, and no line is written twice.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find("][analytics][INFO] application start\n"), std::string::npos);
  EXPECT_NE(text.find("][update][WARN] w 1\n"), std::string::npos);
  EXPECT_NE(text.find("][tiles][ERROR] e\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(names_in(dir.path() / "logs"), std::vector<std::string>{"quorvane.log"});
  configure_logging(dir.path() / "logs-after");  // leave no sink on a deleted folder
}

}  // namespace
}  // namespace qv::app
