// Dispatcher, argument reading and the commands of the command layer itself.
#include "app/commands/mod.h"

#include "app/commands/analysis.h"
#include "app/commands/boundary.h"
#include "app/commands/export.h"
#include "app/commands/ingest.h"
#include "app/commands/layer_data.h"
#include "app/commands/layers.h"
#include "app/commands/leak_points.h"
#include "app/commands/mcp_controls.h"
#include "app/commands/plume.h"
#include "app/commands/project.h"
#include "app/commands/qc.h"
#include "app/commands/services.h"
#include "app/commands/tiles.h"
#include "app/services/activity.h"
#include "app/services/analytics.h"
#include "app/services/support.h"
#include "app/services/update.h"
#include "app/spine/state.h"

namespace qv::app::commands {

// Finds each request's handler by name, runs it on the thread meant for its kind and sends the
// outcome to the page. invoke_json parses the argument text and passes it to invoke, which posts
// synchronous handlers to the command thread and spawns asynchronous ones on the runtime. An
// asynchronous handler yields either a finished answer or work that moves on to the blocking pool.
// Exceptions from handlers and from that work are caught where they run and become Internal
// failures. The handler table is read without a lock, so registration must be over before the
// first request.
Failure Failure::text(std::string_view message) {
  Failure f;
  append_json_string(f.json_, message);
  return f;
}

// The failure already holds JSON text, so it goes through reject_json; reject_text is for plain
// messages.
void answer(CommandReply& reply, Outcome outcome) {
  if (outcome) {
    reply.resolve(std::move(*outcome));
  } else {
    reply.reject_json(outcome.error().json());
  }
}

// ---------------------------------------------------------------------------

Failure CommandCall::wrap(std::string_view key, std::string_view detail) const {
  // If leak_point_add is sent without lat, the page reads "invalid args `lat` for command
  // `leak_point_add`: command leak_point_add missing required key lat".
  return Failure::text(fmt::format("invalid args `{}` for command `{}`: {}", key, name_, detail));
}

Failure CommandCall::not_managed(std::string_view field) const {
  return Failure::text(fmt::format(
      "state not managed for field `{}` on command `{}`. The object must be registered with the "
      "application at start-up before this command is used",
      field, name_));
}

// now_ stays empty, which is how is_now() tells this step from one that already has its answer.
AsyncStep AsyncStep::blocking(std::function<Outcome()> work, std::string context) {
  AsyncStep step;
  step.work_ = std::move(work);
  step.context_ = std::move(context);
  return step;
}

// ---------------------------------------------------------------------------

namespace {

// Nothing thrown by a handler may escape into the executor: it would leave
// the request unanswered. It answers as Internal instead.
Failure unexpected_failure(const std::string& name) {
  // Call this only inside a catch block, since the text is taken from the exception being handled.
  return AppError::internal(
      fmt::format("command {} failed unexpectedly: {}", name, describe_current_exception()));
}

}  // namespace

Dispatcher::Dispatcher(size_t async_threads) : runtime_(std::make_unique<Runtime>(async_threads)) {}

Dispatcher::~Dispatcher() {
  runtime_.reset();
}

bool Dispatcher::add_sync(std::string name, SyncHandler handler) {
  Entry e;
  e.sync = std::make_shared<const SyncHandler>(std::move(handler));
  // try_emplace leaves an existing entry alone, so a repeated name returns false and the first
  // handler stays. The handler sits behind a shared pointer so that each request's task copies the
  // pointer, not the function and its captures.
  return table_.try_emplace(std::move(name), std::move(e)).second;
}

bool Dispatcher::add_async(std::string name, AsyncHandler handler) {
  Entry e;
  e.async = true;
  e.async_handler = std::make_shared<const AsyncHandler>(std::move(handler));
  return table_.try_emplace(std::move(name), std::move(e)).second;
}

bool Dispatcher::contains(std::string_view name) const {
  return table_.contains(std::string(name));
}

void Dispatcher::invoke(AppHandle& app, std::string name, Body body, CommandReply reply) {
  // The reply is move-only; tasks are copyable functions.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  // The lookup comes before name is moved into a task or the call. The iterator points into the
  // table, so it stays valid after that move.
  auto it = table_.find(name);
  if (it == table_.end()) {
    // Answered off the caller's thread, in turn, like every other request.
    runtime_->post_command([name = std::move(name), shared_reply] {
      shared_reply->reject_text(fmt::format("Command {} not found", name));
    });
    return;
  }
  // Shared because the tasks below run after invoke has returned, and task functions must be
  // copyable.
  auto call = std::make_shared<CommandCall>(std::move(name), std::move(body), app, *runtime_);
  const Entry& entry = it->second;

  if (!entry.async) {
    runtime_->post_command([handler = entry.sync, call, shared_reply] {
      Outcome outcome = reply_null();
      try {
        outcome = (*handler)(*call);
      } catch (...) {
        outcome = Err(unexpected_failure(call->name()));
      }
      // Sent outside the try, so an exception raised while replying cannot lead to a second answer
      // from the catch branch.
      answer(*shared_reply, std::move(outcome));
    });
    return;
  }

  runtime_->spawn([handler = entry.async_handler, call, shared_reply] {
    // AsyncStep has no public default constructor; the optional lets the step be made inside the
    // try and used after it.
    std::optional<AsyncStep> step;
    try {
      step.emplace((*handler)(*call));
    } catch (...) {
      answer(*shared_reply, Err(unexpected_failure(call->name())));
      return;
    }
    if (step->is_now()) {
      answer(*shared_reply, step->take_now());
      return;
    }
    // This closure does not hold call, which may be gone before the work runs. A handler's work
    // must therefore own what it uses and keep no reference to the CommandCall.
    call->app().spawn_blocking([work = step->take_work(), context = step->context(), shared_reply] {
      Outcome outcome = reply_null();
      try {
        outcome = work();
      } catch (...) {
        // With the default context the page reads "background task failed: " followed by the
        // exception's text.
        outcome = Err(Failure(AppError::internal(context + ": " + describe_current_exception())));
      }
      answer(*shared_reply, std::move(outcome));
    });
  });
}

void Dispatcher::invoke_json(AppHandle& app, std::string name, std::string_view args_json,
                             CommandReply reply) {
  // Parsing happens on the caller's thread and before the name is looked up, so an unknown command
  // with malformed arguments gets the argument failure, not "not found".
  auto args = parse_json_bounded(args_json);
  if (!args) {
    std::string text =
        args.error() == JsonReadFault::TooDeep
            ? fmt::format("command {} received arguments nested deeper than {} levels", name,
                          kMaxJsonNesting)
            : fmt::format("command {} received arguments that are not JSON", name);
    // The failure is posted rather than sent from here, which keeps the rule that no request is
    // answered on the caller's thread.
    auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
    runtime_->post_command(
        [text = std::move(text), shared_reply] { shared_reply->reject_text(text); });
    return;
  }
  invoke(app, std::move(name), std::move(*args), std::move(reply));
}

// ---------------------------------------------------------------------------

void register_core_commands(Dispatcher& d) {
  // Cancel only sets a flag, so it is answered on the runtime at once: in the
  // command thread's queue it would wait behind a command that waits for the
  // very job it cancels to release the project.
  d.add_async("progress_cancel", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto job_id, c.arg<std::string>("jobId"));
    // The null answer means that the request was passed on, not that the job has stopped.
    state->jobs().cancel(job_id);
    return reply_null();
  });

  d.add_sync("record_activity", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto activity, c.managed<ActivityLog>("activity"));
    QV_ASSIGN_OR_RETURN(auto action, c.arg<std::string>("action"));
    QV_ASSIGN_OR_RETURN(auto detail, c.arg<std::optional<nlohmann::json>>("detail"));
    // A missing or null detail is recorded as JSON null.
    activity->record(std::move(action), detail.value_or(nullptr));
    return reply_null();
  });
}

// The order matters only if two groups register the same name: the earlier group's handler is
// kept.
void register_all_commands(Dispatcher& d) {
  register_core_commands(d);
  register_project_commands(d);
  register_layer_commands(d);
  register_layer_data_commands(d);
  register_analysis_commands(d);
  register_plume_commands(d);
  register_boundary_commands(d);
  register_leak_point_commands(d);
  register_export_commands(d);
  register_qc_commands(d);
  register_analytics_commands(d);
  register_support_commands(d, CollectorSettings::from_build());
  register_update_commands(d, update::Settings::from_build());
  register_mcp_commands(d);
  register_ingest_commands(d);
  register_tile_commands(d);
}

}  // namespace qv::app::commands
