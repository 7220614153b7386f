// The dispatcher end to end: exact names, argument decoding texts, managed
// objects, threads and ordering, the reply writer, and the commands of the
// command layer itself (progress_cancel, record_activity).
#include "app/commands/mod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "app/services/activity.h"
#include "app/spine/state.h"
#include "app/tests/test_support.h"

namespace qv::app::commands {
namespace {

using qv::app::testing::Answer;
using qv::app::testing::plain;
using qv::app::testing::RecordingApp;

// Lookup of a managed object goes by type, so an empty struct is enough. The fixture hands no
// object of this type to manage(), which is what makes mcp_status fail.
struct Unregistered {};

// gtest builds a new fixture for each test, so commands a test adds, the recorded activity and
// bodies_run do not carry over to the next. Handlers run on the dispatcher's threads, while the
// test body mostly sends a call and blocks on its Answer.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // The handlers find these two through c.managed<T>(); without them each state-taking command
    // would answer with the "state not managed" text instead of reaching its arguments.
    app.managed().manage(state);
    app.managed().manage(activity);
    register_core_commands(d);
    // Stand-ins for catalogue commands, to drive the decoding rules through
    // the real dispatcher; their bodies only echo what they read.
    d.add_sync("layer_bbox", [this](CommandCall& c) -> Outcome {
      QV_ASSIGN_OR_RETURN(auto s, c.managed<AppState>("state"));
      QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
      // The macros above return from the lambda on failure, so the counter moves only for a call
      // whose managed object and arguments were all obtained.
      bodies_run++;
      return reply(id);
    });
    d.add_sync("layer_set_arrow_color", [this](CommandCall& c) -> Outcome {
      QV_ASSIGN_OR_RETURN(auto s, c.managed<AppState>("state"));
      QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
      // An optional argument treats an absent key and an explicit null alike: both give an empty
      // optional, echoed as null. A value that is present must still fit u32.
      QV_ASSIGN_OR_RETURN(auto color, c.arg<std::optional<uint32_t>>("colorIdx"));
      (void)id;
      bodies_run++;
      return reply(color);
    });
    d.add_async("layer_delete_files", [this](CommandCall& c) -> AsyncStep {
      QV_ASSIGN_OR_RETURN(auto s, c.managed<AppState>("state"));
      QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
      QV_ASSIGN_OR_RETURN(auto idxs, c.arg<std::vector<uint32_t>>("fileIdxs"));
      (void)id;
      // Arguments are decoded before the blocking step is made, so a bad list never gets this far.
      // idxs is captured by copy because the closure may run after the handler and its locals are
      // gone.
      return AsyncStep::blocking([this, idxs]() -> Outcome {
        bodies_run++;
        return reply(static_cast<uint64_t>(idxs.size()));
      });
    });
    d.add_sync("layer_list", [](CommandCall& c) -> Outcome {
      // Reads no argument, so it succeeds whatever the body holds. Several tests use it to show
      // that the dispatcher still answers after a failure.
      QV_ASSIGN_OR_RETURN(auto s, c.managed<AppState>("state"));
      return reply(std::vector<int>{});
    });
    d.add_async("mcp_status", [](CommandCall& c) -> AsyncStep {
      // Returns from here with the lookup failure, since no Unregistered is managed; the null
      // reply below is not reached.
      QV_ASSIGN_OR_RETURN(auto m, c.managed<Unregistered>("manager"));
      return reply_null();
    });
  }

  // Blocks until the command has answered. A test that must act while a command is still running
  // keeps its own Answer and calls invoke_json directly, or it would wait here for something it
  // has yet to do.
  Answer::Value call(const std::string& name, const std::string& args_json) {
    Answer answer;
    d.invoke_json(app, name, args_json, answer.reply());
    return answer.wait();
  }
  // Passes a ready Body instead of JSON text, the way to send a bytes payload.
  Answer::Value call_body(const std::string& name, Body body) {
    Answer answer;
    d.invoke(app, name, std::move(body), answer.reply());
    return answer.wait();
  }

  // Members are destroyed in reverse order, so app, state and activity outlive d, whose commands
  // use them.
  RecordingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>("/tmp/qv-data");
  std::shared_ptr<ActivityLog> activity = std::make_shared<ActivityLog>();
  Dispatcher d{2};
  // Atomic because bodies increment it on the dispatcher's threads while the test reads it on its
  // own.
  std::atomic<int> bodies_run{0};
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Near misses: other case, one letter short, a trailing space, no name at all. The error repeats
  // the name as it was sent, untrimmed.
  for (const std::string name : {"Layer_list", "layer_lis", "layer_list ", "", "LAYER_LIST"}) {
    SCOPED_TRACE(name);
    const auto a = call(name, "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, plain("Command " + name + " not found"));
  }
  // The control: the exact name works, so the failures above come from the name and not from the
  // command.
  EXPECT_TRUE(call("layer_list", "{}").ok);
}

TEST_F(DispatcherTest, DecodingFailureTexts) {
  struct Case {
    std::string command;
    std::string args;
    std::string detail;  // inside the wrapper; empty: succeeds
    // Read only to build the expected wrapper text, so it has no effect in rows that succeed.
    std::string key;
  };
  const std::string missing = "command layer_bbox missing required key layerId";
  // A number written with a fraction or exponent is no integer, even 1.0, and is echoed in normal
  // form: 1e2 appears as 100.0. A whole number out of range is an "invalid value", not an "invalid
  // type": 9223372036854775808 is one above the i64 maximum, while -9223372036854775808 is the
  // minimum and passes. For u32, 4294967295 passes and 4294967296 fails. Keys match by exact case,
  // unknown keys are ignored, and the last row shows layerId reported first because the handler
  // reads it first.
  const Case cases[] = {
      {"layer_bbox", "{}", missing, "layerId"},
      {"layer_bbox", "[]", missing, "layerId"},
      {"layer_bbox", "null", missing, "layerId"},
      {"layer_bbox", R"({"layerid":3})", missing, "layerId"},
      {"layer_bbox", R"({"layerId":1.5})", "invalid type: floating point `1.5`, expected i64",
       "layerId"},
      {"layer_bbox", R"({"layerId":1.0})", "invalid type: floating point `1.0`, expected i64",
       "layerId"},
      {"layer_bbox", R"({"layerId":1e2})", "invalid type: floating point `100.0`, expected i64",
       "layerId"},
      {"layer_bbox", R"({"layerId":null})", "invalid type: null, expected i64", "layerId"},
      {"layer_bbox", R"({"layerId":"7"})", R"(invalid type: string "7", expected i64)", "layerId"},
      {"layer_bbox", R"({"layerId":"a\"b"})", R"(invalid type: string "a\"b", expected i64)",
       "layerId"},
      {"layer_bbox", R"({"layerId":true})", "invalid type: boolean `true`, expected i64",
       "layerId"},
      {"layer_bbox", R"({"layerId":[1]})", "invalid type: sequence, expected i64", "layerId"},
      {"layer_bbox", R"({"layerId":{}})", "invalid type: map, expected i64", "layerId"},
      {"layer_bbox", R"({"layerId":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", "layerId"},
      {"layer_bbox", R"({"layerId":-9223372036854775808})", "", "layerId"},
      {"layer_bbox", R"({"layerId":7,"extra":"ignored","LayerId":"x"})", "", "layerId"},
      {"layer_set_arrow_color", R"({"layerId":1,"colorIdx":-1})",
       "invalid value: integer `-1`, expected u32", "colorIdx"},
      {"layer_set_arrow_color", R"({"layerId":1,"colorIdx":4294967296})",
       "invalid value: integer `4294967296`, expected u32", "colorIdx"},
      {"layer_set_arrow_color", R"({"layerId":1,"colorIdx":4294967295})", "", "colorIdx"},
      {"layer_set_arrow_color", R"({"layerId":1,"colorIdx":null})", "", "colorIdx"},
      {"layer_set_arrow_color", R"({"layerId":1})", "", "colorIdx"},
      {"layer_set_arrow_color", R"({"colorIdx":"x"})",
       "command layer_set_arrow_color missing required key layerId", "layerId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // The counter runs on across rows, so each row compares with its own starting value. Reading
    // it after call() is sound because a body counts before it replies.
    const int before = bodies_run;
    const auto a = call(c.command, c.args);
    if (c.detail.empty()) {
      EXPECT_TRUE(a.ok) << a.json;
      EXPECT_EQ(bodies_run, before + 1);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json,
                plain("invalid args `" + c.key + "` for command `" + c.command + "`: " + c.detail));
      EXPECT_EQ(bodies_run, before);  // no body after a decoding failure
    }
  }
  EXPECT_EQ(call("layer_set_arrow_color", R"({"layerId":1})").json, "null");
  EXPECT_EQ(call("layer_set_arrow_color", R"({"layerId":1,"colorIdx":4})").json, "4");
}

TEST_F(DispatcherTest, ListFailsAtFirstBadElementAndRunsNothing) {
  // Both "x" and -1 are bad u32 values; only the first is named, so decoding stops at index 1.
  const auto bad = call("layer_delete_files", R"({"layerId":1,"fileIdxs":[1,"x",-1]})");
  EXPECT_EQ(bad.json, plain("invalid args `fileIdxs` for command `layer_delete_files`: invalid "
                            "type: string \"x\", expected u32"));
  const auto not_list = call("layer_delete_files", R"({"layerId":1,"fileIdxs":3})");
  EXPECT_EQ(not_list.json, plain("invalid args `fileIdxs` for command `layer_delete_files`: "
                                 "invalid type: integer `3`, expected a sequence"));
  // Must come before the good call, which raises the counter to 1.
  EXPECT_EQ(bodies_run, 0);
  const auto good = call("layer_delete_files", R"({"layerId":1,"fileIdxs":[1,2,3]})");
  EXPECT_TRUE(good.ok);
  // The body replies with the number of indexes it received, so 3 means the whole list arrived.
  EXPECT_EQ(good.json, "3");
}

TEST_F(DispatcherTest, BytesPayload) {
  // The bytes are not parsed as JSON; the failure appears once the handler asks for a key.
  const auto a = call_body("layer_bbox", std::vector<uint8_t>{1, 2});
  EXPECT_EQ(a.json, plain("invalid args `layerId` for command `layer_bbox`: command layer_bbox "
                          "expected a value for key layerId but the IPC call used a bytes "
                          "payload"));
  EXPECT_TRUE(call_body("layer_list", std::vector<uint8_t>{1}).ok);
}

TEST_F(DispatcherTest, MissingManagedObjectFailsOnlyItsCommands) {
  const auto a = call("mcp_status", "{}");
  EXPECT_FALSE(a.ok);
  const auto text = nlohmann::json::parse(a.json).get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(text.rfind("state not managed for field `manager` on command `mcp_status`. ", 0), 0u)
      << text;
  EXPECT_TRUE(call("layer_list", "{}").ok);

  // Before anything is registered, the state-taking commands say so.
  RecordingApp bare_app;
  Answer answer;
  // Managed objects belong to the app passed with the call, not to the dispatcher: the same d that
  // serves app finds nothing in bare_app.
  d.invoke_json(bare_app, "progress_cancel", R"({"jobId":"job-1"})", answer.reply());
  EXPECT_EQ(nlohmann::json::parse(answer.wait().json)
                .get<std::string>()
                .rfind("state not managed for field `state` on command `progress_cancel`", 0),
            0u);
}

// Synchronous commands run one at a time on one thread that is not the
// caller's, answered in arrival order.
TEST_F(DispatcherTest, SyncCommandsRunInArrivalOrderOnOneThread) {
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  d.add_sync("t_seq", [&](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(int64_t n, c.arg<int64_t>("n"));
    // fetch_add returns the earlier value, so anything but 0 means another body is between this
    // line and the fetch_sub. The short sleep below widens that window so an overlap is likelier
    // to be seen.
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    {
      // With commands run one at a time the lock is uncontended. Should they ever overlap, it
      // keeps the containers intact so that the expectations fail instead of the vector being
      // corrupted.
      std::lock_guard lock(mu);
      order.push_back(static_cast<int>(n));
      threads.insert(std::this_thread::get_id());
    }
    running.fetch_sub(1);
    return reply(n);
  });
  constexpr int kCount = 40;
  std::vector<int> answered_order;
  std::mutex answered_mu;
  // Ignores the reply's content and only reports that it was sent, which is all the answer order
  // needs.
  struct OrderSink final : CommandReply::Sink {
    std::function<void()> on_send;
    void send(bool, std::string) override { on_send(); }
  };
  for (int i = 0; i < kCount; ++i) {
    auto sink = std::make_unique<OrderSink>();
    // i is copied because the sink fires after the loop has moved on. The rest is held by
    // reference and lives until wait_idle() has returned.
    sink->on_send = [&, i] {
      std::lock_guard lock(answered_mu);
      answered_order.push_back(i);
    };
    // fmt turns doubled braces into single ones: for i = 3 the text is {"n":3}.
    d.invoke_json(app, "t_seq", fmt::format(R"({{"n":{}}})", i), CommandReply(std::move(sink)));
  }
  // The vectors and the set are read below without their locks, so all commands must have finished
  // first.
  d.runtime().wait_idle();
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(answered_order, expected);
  EXPECT_FALSE(overlapped);
  // Fatal, because the next line dereferences begin().
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// An asynchronous command is handed over at once; its task answers later,
// also a decoding failure.
TEST_F(DispatcherTest, AsyncCommandsAnswerFromTheirTask) {
  std::promise<void> release;
  // Shared so that both calls of t_wait can wait on the one release, and so that the handler can
  // hold a copy.
  std::shared_future<void> released = release.get_future().share();
  d.add_async("t_wait", [released](CommandCall& c) -> AsyncStep {
    // Waits before decoding, so even the call with the missing key cannot answer until the
    // release.
    released.wait();
    QV_ASSIGN_OR_RETURN(int64_t n, c.arg<int64_t>("n"));
    return reply(n);
  });
  Answer missing;
  // If the handler ran on this thread, the test would hang here, since release is set only further
  // down.
  d.invoke_json(app, "t_wait", "{}", missing.reply());
  Answer ok;
  d.invoke_json(app, "t_wait", R"({"n":5})", ok.reply());
  EXPECT_FALSE(missing.answered());  // invoke returned before the task ran
  release.set_value();
  EXPECT_EQ(missing.wait().json,
            plain("invalid args `n` for command `t_wait`: command t_wait missing required key n"));
  EXPECT_EQ(ok.wait().json, "5");
}

TEST_F(DispatcherTest, BodyErrorsAndThrownFailures) {
  // An error inside an AppResult becomes the failed outcome, written as an object with kind and
  // message rather than as plain text.
  d.add_sync("t_error", [](CommandCall&) -> Outcome {
    return reply(AppResult<int>(Err(AppError::no_active_project())));
  });
  d.add_sync("t_throw", [](CommandCall&) -> Outcome { throw std::runtime_error("sync boom"); });
  d.add_async("t_blocking_throw", [](CommandCall&) -> AsyncStep {
    return AsyncStep::blocking([]() -> Outcome { throw std::runtime_error("boom"); });
  });
  // The second argument of blocking() replaces the default "background task failed" at the head of
  // the message when the closure throws.
  d.add_async("t_capture_throw", [](CommandCall&) -> AsyncStep {
    return AsyncStep::blocking([]() -> Outcome { throw std::runtime_error("no window"); },
                               "capture task failed");
  });
  EXPECT_EQ(call("t_error", "{}").json,
            R"({"kind":"NoActiveProject","message":"no project is currently open"})");
  EXPECT_EQ(
      call("t_throw", "{}").json,
      R"({"kind":"Internal","message":"internal: command t_throw failed unexpectedly: sync boom"})");
  EXPECT_EQ(call("t_blocking_throw", "{}").json,
            R"({"kind":"Internal","message":"internal: background task failed: boom"})");
  EXPECT_EQ(call("t_capture_throw", "{}").json,
            R"({"kind":"Internal","message":"internal: capture task failed: no window"})");
  // The command thread survived the exception.
  EXPECT_TRUE(call("layer_list", "{}").ok);
}

TEST_F(DispatcherTest, ReplyWriter) {
  // reply() writes a type of this kind through its append_json, here as an element of a vector.
  struct Rec {
    std::optional<double> a;
    float w = 0.1f;
    void append_json(std::string& out) const {
      JsonObject o(out);
      o.field("a", a).field("w", w);
      o.close();
    }
  };
  EXPECT_EQ(*reply_null(), "null");
  EXPECT_EQ(*reply(true), "true");
  EXPECT_EQ(*reply(int64_t{-5}), "-5");
  // The largest uint64_t is written digit for digit; passed through a double it would round to
  // 18446744073709551616.
  EXPECT_EQ(*reply(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(*reply(0.1), "0.1");
  // JSON has no NaN or infinity, so null stands for them.
  EXPECT_EQ(*reply(std::nan("")), "null");
  EXPECT_EQ(*reply(-std::numeric_limits<double>::infinity()), "null");
  // A string that itself holds JSON is still sent as a string, with its quotes escaped, not
  // spliced in as an object.
  EXPECT_EQ(*reply(std::string("{\"type\":\"FeatureCollection\"}")),
            R"("{\"type\":\"FeatureCollection\"}")");
  EXPECT_EQ(*reply(std::optional<std::string>()), "null");
  // An empty optional and a NaN inside one both come out as null. The float 0.1f is written in its
  // short form, not as the longer digits of its double value.
  EXPECT_EQ(*reply(std::vector<Rec>{{std::nullopt, 0.1f}, {std::nan(""), 2.5f}}),
            R"([{"a":null,"w":0.1},{"a":null,"w":2.5}])");
  EXPECT_EQ(*reply(AppStatus{}), "null");
  // Invalid UTF-8 in a text (a path from the disk) never fails the reply.
  EXPECT_EQ(*reply(std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST_F(DispatcherTest, ProgressCancelAnswersNullAndStopsTheJob) {
  // An unknown job id is no error; the answer is the same null as for a running job.
  EXPECT_EQ(call("progress_cancel", R"({"jobId":"job-404"})").json, "null");
  EXPECT_EQ(call("progress_cancel", "{}").json,
            plain("invalid args `jobId` for command `progress_cancel`: command progress_cancel "
                  "missing required key jobId"));

  // A long job on the blocking pool, stopped from the page.
  d.add_async("t_long_job", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto s, c.managed<AppState>("state"));
    // The blocking closure can outlive the CommandCall, so it keeps a pointer to the app, which
    // the fixture holds for longer, and not a reference to c.
    AppHandle* handle = &c.app();
    return AsyncStep::blocking([s, handle]() -> Outcome {
      auto job = JobHandle::start(*handle, s->jobs(), "Running leak detection…", 6);
      while (!job.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Consumes the handle and sends the closing "done" event. It precedes the return, so the
      // event is already recorded when the command's answer arrives, which the check of the last
      // payload relies on.
      std::move(job).cancelled();
      return Err(Failure(AppError::cancelled()));
    });
  });
  Answer long_job;
  d.invoke_json(app, "t_long_job", "{}", long_job.reply());
  // The job's id is made inside the command, and the page learns it only from this event.
  auto started = app.wait_for([](const auto& j) { return j["kind"] == "started"; });
  ASSERT_TRUE(started);
  const std::string id = (*started)["jobId"];
  // Null says nothing about whether a job was hit; that shows in the long job's own answer below.
  EXPECT_EQ(call("progress_cancel", nlohmann::json{{"jobId", id}}.dump()).json, "null");
  EXPECT_EQ(long_job.wait().json, R"({"kind":"Cancelled","message":"cancelled"})");
  EXPECT_EQ(app.payloads().back(),
            R"({"kind":"done","jobId":")" + id + R"(","success":false,"message":"cancelled"})");
  EXPECT_FALSE(state->jobs().contains(id));
}

// A synchronous command that waits for a running job (as one waiting for
// the project lock would) must not hold back the Cancel that ends the job.
TEST_F(DispatcherTest, ProgressCancelDoesNotWaitBehindSynchronousCommands) {
  std::promise<void> job_ended;
  std::shared_future<void> ended = job_ended.get_future().share();
  d.add_async("t_job", [&job_ended](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto s, c.managed<AppState>("state"));
    AppHandle* handle = &c.app();
    return AsyncStep::blocking([s, handle, &job_ended]() -> Outcome {
      auto job = JobHandle::start(*handle, s->jobs(), "Running leak detection…", 6);
      while (!job.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::move(job).cancelled();
      // Set after the job has closed, so t_waits_for_job goes on only once the job is really over.
      job_ended.set_value();
      return Err(Failure(AppError::cancelled()));
    });
  });
  d.add_sync("t_waits_for_job", [ended](CommandCall&) -> Outcome {
    // Bounded, so a regression fails the test instead of hanging it.
    const bool in_time = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return reply(in_time);
  });

  Answer job;
  d.invoke_json(app, "t_job", "{}", job.reply());
  auto started = app.wait_for([](const auto& j) { return j["kind"] == "started"; });
  ASSERT_TRUE(started);
  const std::string id = (*started)["jobId"];

  Answer waiting;
  // Sent before the cancel so that it occupies the single thread for synchronous commands.
  d.invoke_json(app, "t_waits_for_job", "{}", waiting.reply());
  Answer cancel;
  d.invoke_json(app, "progress_cancel", nlohmann::json{{"jobId", id}}.dump(), cancel.reply());
  // Were progress_cancel queued on that thread, it would start only after the five seconds ran
  // out; the job would end too late and the waiting command would answer false.
  EXPECT_EQ(cancel.wait().json, "null");
  EXPECT_EQ(job.wait().json, R"({"kind":"Cancelled","message":"cancelled"})");
  EXPECT_EQ(waiting.wait().json, "true");
}

TEST_F(DispatcherTest, RecordActivity) {
  struct Case {
    std::string args;
    std::string action;
    nlohmann::json detail;
  };
  // An absent detail is stored as null, just like an explicit one, and an empty action is
  // accepted. Any JSON value may serve as the detail.
  const Case cases[] = {
      {R"({"action":"project.close"})", "project.close", nullptr},
      {R"({"action":"map.3d","detail":null})", "map.3d", nullptr},
      {R"({"action":"","detail":"s"})", "", "s"},
      {R"({"action":"a","detail":[1,2.5]})", "a", nlohmann::json::array({1, 2.5})},
      {R"({"action":"layer.visibility","detail":{"visible":false,"layerId":4,"kind":"wind"}})",
       "layer.visibility",
       {{"kind", "wind"}, {"layerId", 4}, {"visible", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("record_activity", c.args).json, "null");
  // Neither a number as the action nor a missing action is accepted, and the size check below
  // shows that such calls leave no entry.
  EXPECT_FALSE(call("record_activity", R"({"action":3})").ok);
  EXPECT_FALSE(call("record_activity", R"({"detail":{}})").ok);

  const auto entries = activity->snapshot();
  // Fatal, because the loop uses the same index for entries and cases.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].action, cases[i].action);
    EXPECT_EQ(entries[i].detail, cases[i].detail);
  }
  // The detail was sent as visible, layerId, kind and is written with its keys sorted. The
  // timestamp varies from run to run, so only the text before it is compared.
  EXPECT_EQ(
      activity_entries_json({entries.back()})
          .rfind(
              R"([{"action":"layer.visibility","detail":{"kind":"wind","layerId":4,"visible":false},"tsMs":)",
              0),
      0u);
}

// `open` repeated `depth` times around `inner`, closed in turn.
std::string nested(std::string_view open, std::string_view close, int depth,
                   std::string_view inner) {
  // Both brackets may be several characters long: "[{\"k\":" with "}]", depth 1 and inner null
  // gives [{"k":null}].
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST_F(DispatcherTest, ArgumentsNestedTooDeeplyAreRefusedAtDecoding) {
  // Copying such arguments once crashed the process. The arguments object
  // itself is the first level.
  const std::string refused =
      plain("command record_activity received arguments nested deeper than 128 levels");
  struct Case {
    std::string detail;
    bool accepted;
  };
  // The limit counts the outer arguments object: 127 arrays make 128 levels and pass, 128 arrays
  // make 129 and fail. 64 pairs of array and object are 128 levels, 129 with the outer one.
  const Case cases[] = {
      {nested("[", "]", 100000, ""), false},  // the report's input
      {nested("{\"a\":", "}", 100000, "1"), false},
      {nested("[", "]", 127, "1"), true},  // 128 levels with the arguments object
      {nested("[", "]", 128, "1"), false},
      {nested("[{\"k\":", "}]", 64, "null"), false},  // objects and arrays both count
  };
  for (const Case& c : cases) {
    // Cut short, as the longest detail runs to some 600,000 characters.
    SCOPED_TRACE(c.detail.substr(0, 40));
    const auto a = call("record_activity", R"({"action":"deep","detail":)" + c.detail + "}");
    EXPECT_EQ(a.ok, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(a.json, refused);
    }
  }
  // Only the accepted one was recorded, and the channel still answers.
  EXPECT_EQ(activity->snapshot().size(), 1u);
  EXPECT_EQ(call("layer_bbox", R"({"layerId":5})").json, "5");
  // Text that is not JSON keeps its own answer.
  EXPECT_EQ(call("record_activity", "{").json,
            plain("command record_activity received arguments that are not JSON"));
}

TEST_F(DispatcherTest, FloatArgumentsSaturateToInfinity) {
  // Takes one optional and one plain float, so each value goes through both ways of decoding.
  d.add_sync("layer_set_boundary_style", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto width, c.arg<std::optional<float>>("lineWidth"));
    QV_ASSIGN_OR_RETURN(float plain_width, c.arg<float>("strokeWidth"));
    // -1 stands for an absent width; no row expects it, so a lost value would show.
    return reply(std::vector<float>{width.value_or(-1), plain_width});
  });
  struct Case {
    std::string value;
    std::string reply;  // a non-finite float is written as null
  };
  // A whole number is accepted as a float and written back with a fraction: 2 becomes 2.0. Values
  // beyond the float range decode without error, to infinity, even the largest double;
  // 3.4028235e38 is the largest finite float and stays a number.
  const Case cases[] = {
      {"0.1", "[0.1,0.1]"},
      {"2", "[2.0,2.0]"},
      {"1e39", "[null,null]"},  // the radius of the report, beyond the float range
      {"-1e39", "[null,null]"},
      {"1.7976931348623157e308", "[null,null]"},
      {"3.4028235e38", "[3.4028235e+38,3.4028235e+38]"},
  };
  for (const Case& c : cases) {
    // The value is spliced in as raw JSON text, so the decoder sees its exact spelling, such as
    // 1e39.
    const auto a = call("layer_set_boundary_style",
                        R"({"lineWidth":)" + c.value + R"(,"strokeWidth":)" + c.value + "}");
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, c.reply) << c.value;
  }
}

}  // namespace
}  // namespace qv::app::commands
