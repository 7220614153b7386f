// Usage analytics: the device id file, the request body, and sending to a
// fake endpoint on 127.0.0.1 (failures, their log suppression, the time-out,
// the command and the closing event of the exit path).
#include "app/services/analytics.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>
#include <thread>

#include "app/commands/mod.h"
#include "app/lib.h"
#include "app/tests/outside_services.h"
#include "tests/support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::LogCapture;

// Runs each send on a thread the test joins.
struct Threads {
  // Guards `threads`, because the spawner and join() may be called from different threads.
  std::mutex mu;
  std::vector<std::thread> threads;
  // The returned function keeps a pointer to this struct, so a test declares Threads before the
  // Analytics that uses it and the struct is destroyed later.
  Analytics::Spawner spawner() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(f));
    };
  }
  // The lock is held while joining, so a spawned function must not call the spawner itself: it
  // would wait for `mu` while join() waits for it. Clearing the list lets join() be called again,
  // as the destructor does, without joining a thread twice.
  void join() {
    std::lock_guard lock(mu);
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Destroying a std::thread that is still joinable ends the process, so this covers a test that
  // leaves early through a failed ASSERT.
  ~Threads() { join(); }
};

TEST(AnalyticsDeviceId, CreatedOnceThenReusedTrimmedAndReplacedWhenBlank) {
  LogCapture quiet;
  test_support::TempDir tmp;
  // Neither folder exists yet, so the constructor has to create both levels before it can write
  // the id.
  const fs::path dir = tmp.path() / "data" / "nested";
  Analytics first(dir, "0.19.0", {}, nullptr);
  EXPECT_TRUE(std::regex_match(first.device_id(), std::regex("[0-9a-f]{32}")));
  // The file holds the bare id, with no newline after it.
  EXPECT_EQ(test_support::read_file(dir / "analytics_device_id"), first.device_id());
  EXPECT_EQ(Analytics(dir, "0.19.0", {}, nullptr).device_id(), first.device_id());

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next constructor reads it.
  std::ofstream(dir / "analytics_device_id") << "  my-id \n";
  EXPECT_EQ(Analytics(dir, "0.19.0", {}, nullptr).device_id(), "my-id");
  // Trimming applies to the value in memory only; a usable id file is not rewritten.
  EXPECT_EQ(test_support::read_file(dir / "analytics_device_id"), "  my-id \n");

  // Only whitespace is left here, which trims to nothing and counts as no id: a new one of 32
  // characters is made and replaces the file's content.
  std::ofstream(dir / "analytics_device_id") << " \n\t";
  const Analytics fresh(dir, "0.19.0", {}, nullptr);
  EXPECT_EQ(fresh.device_id().size(), 32u);
  EXPECT_EQ(test_support::read_file(dir / "analytics_device_id"), fresh.device_id());
}

TEST(AnalyticsDeviceId, UnwritableFolderCostsOneWarningAndAFreshId) {
  LogCapture log;
  test_support::TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with.
  std::ofstream(tmp.path() / "file") << "x";
  const Analytics a(tmp.path() / "file" / "data", "0.19.0", {}, nullptr);
  EXPECT_EQ(a.device_id().size(), 32u);
  EXPECT_EQ(log.containing("[analytics][warning] device id not persisted: ").size(), 1u);
}

TEST(AnalyticsPayload, GoldenBodyWithMergedProperties) {
  test_support::TempDir tmp;
  // An id written beforehand is picked up by the constructor, which keeps the expected body
  // constant.
  std::ofstream(tmp.path() / "analytics_device_id") << "0123456789abcdef0123456789abcdef";
  AnalyticsSettings s;
  s.api_key = "k3y";
  const Analytics a(tmp.path(), "0.19.0", s, nullptr);
  struct Case {
    nlohmann::json props;
    std::string properties;
  };
  // Null, a string and an array add nothing to the default properties. An object is merged over
  // them and wins on equal keys: "os" becomes "other" while "channel" and "version" stay. Keys
  // come out in alphabetical order, so "button" stands before "channel".
  const Case cases[] = {
      {nullptr, R"({"channel":"beta","os":"linux","version":"0.19.0"})"},
      {"just text", R"({"channel":"beta","os":"linux","version":"0.19.0"})"},
      {nlohmann::json::array({1}), R"({"channel":"beta","os":"linux","version":"0.19.0"})"},
      {{{"os", "other"}, {"button", "support-create"}},
       R"({"button":"support-create","channel":"beta","os":"other","version":"0.19.0"})"},
  };
  for (const Case& c : cases) {
    std::string body = a.build_payload("button pressed", c.props);
    // The closing brace in the pattern pins "time" as the last key of the event; the digits are
    // captured for the clock check.
    const std::regex time(R"("time":(\d+)\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, time)) << body;
    const int64_t ms = std::stoll(m[1]);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The time must be in milliseconds: a value in seconds would be about a thousand times too
    // small and miss the five-second margin by far.
    EXPECT_LE(std::abs(now - ms), 5000);
    // With the clock value replaced by 0, and the matched brace put back, the whole body can be
    // compared as text.
    body = std::regex_replace(body, time, R"("time":0})");
    EXPECT_EQ(body, R"({"api_key":"k3y","events":[{"device_id":"0123456789abcdef0123456789abcdef",)"
                    R"("event_properties":)" +
                        c.properties + R"(,"event_type":"button pressed","time":0}]})");
  }
}

// An endpoint that records the bodies and answers with a set status, or
// holds the request until released.
struct FakeEndpoint {
  FakeServer server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> seen;  // body, user agent + content type
  // Tests change this only between blocking sends, when no request is being handled.
  int status = 200;
  // Must be set before the request arrives, as the handler looks at it once.
  bool hang = false;
  bool released = false;

  FakeEndpoint() {
    // The handler holds `mu` while it records and answers, so requests are stored one at a time;
    // only the wait for a release gives the lock up.
    server.server.Post("/2/httpapi", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu);
      seen.emplace_back(req.body, req.get_header_value("User-Agent") + " " +
                                      req.get_header_value("Content-Type"));
      // Ten seconds is longer than the client's time-out of about three, so the client gives up
      // first, yet the handler still ends if nobody releases it.
      if (hang) cv.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
      res.status = status;
      res.set_content("not json", "text/plain");
    });
    server.start();
  }
  // Lets a held request finish at once instead of sitting out its ten seconds. The flag is set
  // under the lock so that the handler cannot miss the notification between testing the flag and
  // going to sleep.
  ~FakeEndpoint() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  AnalyticsSettings settings() const {
    AnalyticsSettings s;
    s.endpoint = server.url() + "/2/httpapi";
    s.api_key = "key";
    return s;
  }
};

TEST(AnalyticsSend, EventsReachTheEndpointAsBuilt) {
  LogCapture log;
  FakeEndpoint endpoint;
  test_support::TempDir tmp;
  Threads threads;
  const Analytics a(tmp.path(), "0.19.0", endpoint.settings(), threads.spawner());
  a.track("data uploaded", {{"sensor", "LGD"}});
  // Waiting for the first send before starting the second fixes the order of `seen`, which the
  // checks below index.
  threads.join();
  a.track_blocking("application close");
  ASSERT_EQ(endpoint.seen.size(), 2u);
  const auto first = nlohmann::json::parse(endpoint.seen[0].first);
  EXPECT_EQ(first["events"][0]["event_type"], "data uploaded");
  EXPECT_EQ(first["events"][0]["event_properties"]["sensor"], "LGD");
  // The version in the user agent is not the "0.19.0" handed to the constructor.
  EXPECT_EQ(endpoint.seen[0].second, "Quorvane/0.1.0 application/json");
  EXPECT_EQ(nlohmann::json::parse(endpoint.seen[1].first)["events"][0]["event_type"],
            "application close");
  // A 200 whose body is not JSON is a success.
  EXPECT_EQ(a.failures(), 0u);
  // The log shows the properties as the caller gave them, without the merged channel, os and
  // version.
  EXPECT_EQ(log.containing("[analytics][info] data uploaded {\"sensor\":\"LGD\"}").size(), 1u);
  EXPECT_EQ(log.containing("[analytics][info] application close").size(), 1u);
}

TEST(AnalyticsSend, TenFailuresAreLoggedThenTheLogFallsSilent) {
  LogCapture log;
  FakeEndpoint endpoint;
  endpoint.status = 500;
  test_support::TempDir tmp;
  const Analytics a(tmp.path(), "0.19.0", endpoint.settings(), nullptr);
  for (int i = 0; i < 5; ++i) a.track_blocking("x");
  endpoint.status = 204;  // a success in between changes nothing
  a.track_blocking("x");
  endpoint.status = 500;
  for (int i = 0; i < 6; ++i) a.track_blocking("x");
  // Five failures before the success and six after it make eleven; the success neither resets the
  // count nor is counted.
  EXPECT_EQ(a.failures(), 11u);
  std::vector<std::string> warnings = log.containing("[analytics][warning]");
  // Ten lines for single failures plus one closing notice.
  ASSERT_EQ(warnings.size(), 11u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(warnings[i], "[analytics][warning] send failed: HTTP status 500");
  EXPECT_EQ(warnings[10], "[analytics][warning] further send failures suppressed");

  // An unreachable endpoint counts the same (and logs nothing more now).
  AnalyticsSettings closed = endpoint.settings();
  // The settings were copied before the stop, so they still name the port on which nothing listens
  // afterwards.
  endpoint.server.stop();
  const Analytics b(tmp.path(), "0.19.0", closed, nullptr);
  b.track_blocking("x");
  EXPECT_EQ(b.failures(), 1u);
  // Count and suppression belong to each Analytics object: ten lines came from `a`, and `b` adds
  // its own first one.
  EXPECT_EQ(log.containing("send failed: ").size(), 11u);
}

TEST(AnalyticsSend, AHangingEndpointIsCutAtAboutThreeSeconds) {
  LogCapture log;
  FakeEndpoint endpoint;
  endpoint.hang = true;
  test_support::TempDir tmp;
  const Analytics a(tmp.path(), "0.19.0", endpoint.settings(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  a.track_blocking("application close");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the send really waited; the upper one lies well below the
  // endpoint's ten-second hold, so it was the client that ended the wait.
  EXPECT_GE(s, 2.5);
  EXPECT_LE(s, 5.0);
  EXPECT_EQ(a.failures(), 1u);
  EXPECT_EQ(log.containing("send failed: ").size(), 1u);
}

TEST(AnalyticsCommand, PageEventsGoThroughTheDispatcher) {
  LogCapture log;
  FakeEndpoint endpoint;
  test_support::TempDir tmp;
  testing::ServiceApp app;
  Threads threads;
  // The command finds its Analytics among the app's managed objects, so it has to be registered
  // before the first invoke.
  app.managed().manage(
      std::make_shared<Analytics>(tmp.path(), "0.19.0", endpoint.settings(), threads.spawner()));
  commands::Dispatcher d{2};
  commands::register_all_commands(d);
  testing::Answer ok;
  d.invoke(app, "analytics_event", nlohmann::json{{"name", "error"}, {"props", {{"error", "e"}}}},
           ok.reply());
  // The answer is awaited before threads.join() below; otherwise the join could run before the
  // command has added its sending thread.
  EXPECT_EQ(ok.wait().json, "null");
  testing::Answer bad;
  d.invoke(app, "analytics_event", nlohmann::json{{"props", nullptr}}, bad.reply());
  EXPECT_EQ(bad.wait().json,
            testing::plain("invalid args `name` for command `analytics_event`: command "
                           "analytics_event missing required key name"));
  threads.join();
  // Two commands but one request: the call without a name was refused before anything was sent.
  ASSERT_EQ(endpoint.seen.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(endpoint.seen[0].first)["events"][0]["event_properties"]["error"],
            "e");
}

TEST(AnalyticsExit, StartOnSetupAndCloseExactlyOnce) {
  LogCapture log;
  test_support::TempDir tmp;
  testing::ServiceApp app;
  // Set before setup_app, so that the files made during setup land in the scratch folder.
  app.dirs.data_dir = tmp.path() / "data";
  ASSERT_TRUE(setup_app(app));
  ASSERT_TRUE(app.managed().get<Analytics>());
  // Setup itself creates the Analytics object and tracks the start event, whose missing properties
  // are logged as null.
  EXPECT_EQ(log.containing("[analytics][info] application start null").size(), 1u);
  // Quit, then the page's exit or a restart reaching the same path.
  on_run_event(app, RunEventKind::Exit);
  on_run_event(app, RunEventKind::Exit);
  on_run_event(app, RunEventKind::Ready);
  // The second Exit and the later Ready add no further closing event.
  EXPECT_EQ(log.containing("[analytics][info] application close").size(), 1u);
}

}  // namespace
}  // namespace qv::app
