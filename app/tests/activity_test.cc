// Activity log: the 500-entry bound, time stamps, the log line and the JSON
// form of a snapshot.
#include "app/services/activity.h"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace qv::app {
namespace {

using std::chrono::system_clock;

// Routes the log facade to the given sink while alive.
class LogTo {
 public:
  // The initialiser saves the current default logger before the body replaces it; the destructor
  // depends on that order.
  explicit LogTo(spdlog::sink_ptr sink) : saved_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  // Has to run before a stream behind the sink goes away, or later log lines would be written to a
  // destroyed stream.
  ~LogTo() { spdlog::set_default_logger(saved_); }

 private:
  std::shared_ptr<spdlog::logger> saved_;
};

TEST(ActivityLogTest, KeepsTheLast500InOrder) {
  LogTo quiet(std::make_shared<spdlog::sinks::null_sink_mt>());
  // The clock stands still, so equal stamps cannot be what keeps the entries in order.
  ActivityLog log([] { return system_clock::time_point(std::chrono::milliseconds(1234)); });
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(activity_entries_json(log.snapshot()), "[]");
  // One more than the bound: a0 is pushed out and a1 to a500 stay, which puts detail i + 1 at
  // position i.
  for (int i = 0; i < 501; ++i) log.record("a" + std::to_string(i), i);
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().action, "a1");
  EXPECT_EQ(entries.back().action, "a500");
  // Same millisecond: recording order kept.
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].detail, static_cast<int>(i) + 1);
    EXPECT_EQ(entries[i].ts_ms, 1234);
  }
}

TEST(ActivityLogTest, TimeStamps) {
  using std::chrono::nanoseconds;
  // Fractions of a millisecond are cut off, not rounded: 123'999'999 ns past the second gives 123
  // ms. Times before the epoch become 0, even one nanosecond before.
  const std::pair<system_clock::time_point, int64_t> cases[] = {
      {system_clock::time_point(nanoseconds(1'700'000'000'123'999'999)), 1'700'000'000'123},
      {system_clock::time_point(nanoseconds(0)), 0},
      {system_clock::time_point(nanoseconds(-5'000'000'000)), 0},  // before 1970
      {system_clock::time_point(nanoseconds(-1)), 0},
  };
  for (const auto& [t, ms] : cases) EXPECT_EQ(unix_ms(t), ms);

  ActivityLog before_epoch([] { return system_clock::time_point(std::chrono::hours(-24)); });
  before_epoch.record("x", nullptr);
  EXPECT_EQ(activity_entries_json(before_epoch.snapshot()),
            R"([{"action":"x","detail":null,"tsMs":0}])");
}

TEST(ActivityLogTest, JsonFormSortsEveryObject) {
  ActivityLog log([] { return system_clock::time_point(std::chrono::milliseconds(5)); });
  // The keys go in unsorted at both levels, so the nested object is checked as well. The entries
  // themselves stay in recording order.
  log.record(
      "layer.visibility",
      nlohmann::json::parse(R"({"visible":false,"layerId":4,"kind":"wind","z":{"b":1,"a":2}})"));
  log.record("", "text");
  EXPECT_EQ(
      activity_entries_json(log.snapshot()),
      R"([{"action":"layer.visibility","detail":{"kind":"wind","layerId":4,"visible":false,"z":{"a":2,"b":1}},"tsMs":5},)"
      R"({"action":"","detail":"text","tsMs":5}])");
}

TEST(ActivityLogTest, WritesOneLogLinePerAction) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("[%n][%l] %v");
  {
    // The inner block puts the saved logger back before the text is read and while the stream
    // still exists.
    LogTo capture(sink);
    ActivityLog log;
    log.record("map.3d", {{"on", true}});
    log.record("", nullptr);
  }
  // The empty action leaves two spaces in the second line: one from the pattern, one between
  // action and detail.
  EXPECT_EQ(out.str(), "[activity][info] map.3d {\"on\":true}\n[activity][info]  null\n");
}

}  // namespace
}  // namespace qv::app
