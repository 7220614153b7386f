// Jobs: ids, the event forms, exactly one done event per job, throttling
// and the registry's token rules.
#include "app/spine/progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/tests/test_support.h"

namespace qv::app {
namespace {

using testing::RecordingApp;

class JobTest : public ::testing::Test {
 protected:
  RecordingApp app;
  JobRegistry registry;

  // Finds the events by their text, so it relies on the JSON being written without spaces after
  // the colons.
  std::vector<std::string> done_payloads() const {
    std::vector<std::string> out;
    for (auto& p : app.payloads()) {
      if (p.find(R"("kind":"done")") != std::string::npos) out.push_back(p);
    }
    return out;
  }
};

// Only start() advances the counter: the fixed id comes between the two others, yet the second
// counted job is job-2 and not job-3. All three handles stay alive to the end of the test, which
// is why their ids are still registered when checked.
TEST_F(JobTest, IdsCountFromOneAndFixedIdsDoNotUseTheCounter) {
  auto a = JobHandle::start(app, registry, "A", std::nullopt);
  auto fixed = JobHandle::start_with_id(app, registry, "project-open-phase", "P", 3);
  auto b = JobHandle::start(app, registry, std::string("B"), 10);
  EXPECT_EQ(a.id(), "job-1");
  EXPECT_EQ(fixed.id(), "project-open-phase");
  EXPECT_EQ(b.id(), "job-2");
  EXPECT_TRUE(registry.contains("job-1"));
  EXPECT_TRUE(registry.contains("project-open-phase"));
}

// Each job ends inside its own block, and the handle is destroyed at the closing brace right
// after. The whole list is compared, so an extra event from the destructor would fail the test. An
// empty failure message is sent as "" and not as null, which stands for success here.
TEST_F(JobTest, EventFormsAndNullTotal) {
  {
    auto job = JobHandle::start(app, registry, "Ingesting a.csv", std::nullopt);
    job.report(5);
    std::move(job).finish();
  }
  {
    auto job = JobHandle::start(app, registry, "Running leak detection…", 6);
    job.tick_once();
    std::move(job).fail("");
  }
  const std::vector<std::string> expected = {
      R"({"kind":"started","jobId":"job-1","label":"Ingesting a.csv","total":null})",
      R"({"kind":"progress","jobId":"job-1","current":5,"total":null})",
      R"({"kind":"done","jobId":"job-1","success":true,"message":null})",
      R"({"kind":"started","jobId":"job-2","label":"Running leak detection…","total":6})",
      R"({"kind":"progress","jobId":"job-2","current":1,"total":6})",
      R"({"kind":"done","jobId":"job-2","success":false,"message":""})",
  };
  EXPECT_EQ(app.payloads(), expected);
  for (const auto& e : app.events()) EXPECT_EQ(e.name, "qv://progress");
}

// Every way a job can end sends exactly one done event, and the id is gone
// afterwards.
TEST_F(JobTest, ExactlyOneDoneForEachEnding) {
  struct Ending {
    const char* name;
    // Takes a reference, so the call itself moves nothing and the test's handle stays the owner.
    // Only the "drop" lambda moves the job out, into a local that is destroyed unfinished when the
    // lambda returns.
    std::function<void(JobHandle&&)> end;
    std::string done;
  };
  const Ending endings[] = {
      {"finish", [](JobHandle&& j) { std::move(j).finish(); },
       R"({"kind":"done","jobId":"job-1","success":true,"message":null})"},
      {"fail", [](JobHandle&& j) { std::move(j).fail("boom"); },
       R"({"kind":"done","jobId":"job-1","success":false,"message":"boom"})"},
      {"cancelled", [](JobHandle&& j) { std::move(j).cancelled(); },
       R"({"kind":"done","jobId":"job-1","success":false,"message":"cancelled"})"},
      {"drop", [](JobHandle&& j) { JobHandle dropped(std::move(j)); },
       R"({"kind":"done","jobId":"job-1","success":false,"message":"operation aborted"})"},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    // A fresh registry for each ending starts its counter again, which is why every expected text
    // can say job-1.
    RecordingApp local_app;
    JobRegistry local_registry;
    bool registered_at_done = false;
    // Runs while the event is being sent, so it sees whether the id is registered at that very
    // moment; looking afterwards could not tell the two orders apart.
    local_app.on_emit = [&](const std::string& payload) {
      if (payload.find(R"("kind":"done")") != std::string::npos) {
        registered_at_done = local_registry.contains("job-1");
      }
    };
    {
      auto job = JobHandle::start(local_app, local_registry, "L", std::nullopt);
      e.end(std::move(job));
      // A second ending after the first is ignored.
      std::move(job).finish();
    }
    std::vector<std::string> dones;
    for (auto& p : local_app.payloads()) {
      if (p.find(R"("kind":"done")") != std::string::npos) dones.push_back(p);
    }
    EXPECT_EQ(dones, std::vector<std::string>{e.done});
    EXPECT_FALSE(local_registry.contains("job-1"));
    // A finished job's done is sent while its id is registered; an aborted
    // job's after the id was removed.
    EXPECT_EQ(registered_at_done, std::string(e.name) != "drop");
  }
}

// Leaving the block destroys the handle that was moved from. It must neither send a done event nor
// remove the id, since the job now belongs to the other handle and ends only with reset().
TEST_F(JobTest, MovedHandleEndsOnce) {
  std::optional<JobHandle> moved;
  {
    auto job = JobHandle::start(app, registry, "L", std::nullopt);
    moved.emplace(std::move(job));
  }
  EXPECT_TRUE(done_payloads().empty());
  EXPECT_TRUE(registry.contains("job-1"));
  moved.reset();
  EXPECT_EQ(done_payloads().size(), 1u);
}

// The reporter takes positions counted from its base, not steps to add up: after 1000, the call
// with 2999 is reported as 2999 and not as 3999.
TEST_F(JobTest, ThrottledReporter) {
  auto job = JobHandle::start(app, registry, "Detecting survey lines (1 file…)", 1);
  auto report = throttled_progress(job, 0);
  for (uint64_t delta : {0, 1000, 2999, 3000, 2000}) report(delta);
  std::vector<uint64_t> positions;
  for (auto& p : app.payloads()) {
    auto j = nlohmann::json::parse(p);
    if (j["kind"] == "progress") positions.push_back(j["current"].get<uint64_t>());
  }
  // 0 is a report like any other, so 1000 is within 2000 of it; 3000 is
  // within 2000 of 2999; 2000 lies below.
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 2999}));

  auto second = JobHandle::start(app, registry, "x", std::nullopt);
  auto from_base = throttled_progress(second, 5000);
  // The base is added to the position, 5000 + 1 = 5001, and the first call is reported however
  // small it is.
  from_base(1);
  EXPECT_EQ(second.last_reported(), 5001u);
}

// A tick counts only for a job that has reported nothing yet. Two ticks give a single 1, a tick
// after 7 adds nothing, and neither does one after 0, so having reported must be remembered apart
// from the position.
TEST_F(JobTest, TickOnce) {
  auto job = JobHandle::start(app, registry, "x", std::nullopt);
  job.tick_once();
  job.tick_once();
  auto after_progress = JobHandle::start(app, registry, "y", std::nullopt);
  after_progress.report(7);
  after_progress.tick_once();
  auto after_zero = JobHandle::start(app, registry, "z", std::nullopt);
  after_zero.report(0);
  after_zero.tick_once();
  std::vector<std::string> progress;
  for (auto& p : app.payloads()) {
    if (p.find(R"("kind":"progress")") != std::string::npos) progress.push_back(p);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"kind":"progress","jobId":"job-1","current":1,"total":null})",
                          R"({"kind":"progress","jobId":"job-2","current":7,"total":null})",
                          R"({"kind":"progress","jobId":"job-3","current":0,"total":null})"}));
}

TEST(JobRegistryTest, CancelReplaceAndUnregister) {
  JobRegistry registry;
  // The check that follows shows that cancelling an unknown id does not create an entry for it.
  registry.cancel("nobody");  // no effect, no error
  EXPECT_FALSE(registry.contains("nobody"));

  // Registering an id again replaces its token, so a cancel reaches only the newer job and the
  // older one can no longer be cancelled by id.
  CancelToken older = registry.register_job("same");
  CancelToken newer = registry.register_job("same");
  registry.cancel("same");
  EXPECT_FALSE(older.is_cancelled());
  EXPECT_TRUE(newer.is_cancelled());

  // Copies of the handle name the same map.
  JobRegistry copy = registry;
  copy.unregister("same");
  EXPECT_FALSE(registry.contains("same"));
  registry.cancel("same");  // gone: nothing to reach
  EXPECT_FALSE(older.is_cancelled());
}

// The worker spins until it sees the cancel, so this test would hang, not fail, if the token did
// not carry across threads.
TEST(JobRegistryTest, CancelReachesARunningJobOnAnotherThread) {
  RecordingApp app;
  JobRegistry registry;
  std::thread worker([&] {
    auto job = JobHandle::start(app, registry, "spin", std::nullopt);
    while (!job.is_cancelled()) std::this_thread::yield();
    std::move(job).cancelled();
  });
  // A cancel sent before the id is registered has no effect and would leave the worker spinning.
  // Waiting for the started event is enough only because start() registers the id before sending
  // it, an order that must be kept.
  ASSERT_TRUE(app.wait_for([](const auto& j) { return j["kind"] == "started"; }));
  registry.cancel("job-1");
  worker.join();
  // Read after the join, when the worker can send nothing more, so the last event is the final
  // one.
  EXPECT_EQ(app.payloads().back(),
            R"({"kind":"done","jobId":"job-1","success":false,"message":"cancelled"})");
}

}  // namespace
}  // namespace qv::app
