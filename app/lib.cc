// The callbacks the program registers with the shell: the setup step, the
// application's command dispatcher and the run-event callback.
#include "app/lib.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/commands/mod.h"
#include "app/host/shell_config.h"
#include "app/mcp/manager.h"
#include "app/services/activity.h"
#include "app/services/analytics.h"
#include "app/spine/channel.h"
#include "app/spine/state.h"

namespace qv::app {

Result<void, std::string> setup_app(AppHandle& app) {
  // 1. A beta build says so in the title of the window "main". A window that
  // does not exist or whose title cannot be read counts as "Quorvane"; a
  // failed change is ignored.
  if (channel::is_beta(channel::build_channel())) {
    const std::string title = app.window_title("main").value_or("Quorvane");
    (void)app.set_window_title("main", channel::window_title(title, app.config().version));
  }

  // 2. The application data folder, resolved by the shell at start; no
  // folder is created here.
  const std::filesystem::path data_dir = app.paths().data_dir;
  if (data_dir.empty()) {
    std::fputs("app-data directory resolves on supported platforms\n", stderr);
    std::abort();
  }

  // 3.-4. The shared objects, in this order.
  auto state = std::make_shared<AppState>(data_dir);
  app.managed().manage(state);
  app.managed().manage(std::make_shared<ActivityLog>());
  // Usage events are sent from the blocking pool: each send may wait for
  // the network up to its time-out and must hold no runtime thread.
  AppHandle* handle = &app;
  auto analytics = std::make_shared<Analytics>(
      data_dir, app.config().version, AnalyticsSettings::from_build(),
      [handle](std::function<void()> send) { handle->spawn_blocking(std::move(send)); });
  analytics->track("application start");
  app.managed().manage(std::move(analytics));

  // The dispatcher with its command thread and runtime; the page's first
  // command can only come after this step.
  auto dispatcher = std::make_shared<commands::Dispatcher>();
  commands::register_all_commands(*dispatcher);

  // The agent tool server's manager; the boot task starts the server on the
  // runtime when its settings enable it. Without a manager the application
  // runs on and the mcp_ commands say the object is missing.
  auto manager = mcp::McpManager::create(state, data_dir);
  if (!manager) {
    std::fputs(fmt::format("mcp: failed to init manager: {}\n", manager.error().message()).c_str(),
               stderr);
  } else {
    dispatcher->runtime().spawn([boot = *manager] { boot->start(); });
    app.managed().manage(std::move(*manager));
  }

  app.managed().manage(std::move(dispatcher));
  return {};
}

void dispatch_command(AppHandle& app, CommandRequest request, CommandReply reply) {
  auto dispatcher = app.managed().get<commands::Dispatcher>();
  if (!dispatcher) {
    reply.reject_text(fmt::format("Command {} not found", request.name));
    return;
  }
  dispatcher->invoke_json(app, std::move(request.name), request.args_json, std::move(reply));
}

void on_run_event(AppHandle& app, RunEventKind event) {
  if (event != RunEventKind::Exit) return;
  // Commands still in the dispatcher's hands hand their blocking work to
  // the shell now, while its pool exists; the shell then waits for that.
  if (auto dispatcher = app.managed().get<commands::Dispatcher>()) dispatcher->drain();
  // The closing usage event, once whichever way the program ends (Quit,
  // the page's exit, restart), on this thread: the exit waits at most the
  // sender's time-out for it.
  if (auto analytics = app.managed().get<Analytics>(); analytics && analytics->claim_close()) {
    analytics->track_blocking("application close");
  }
}

}  // namespace qv::app
