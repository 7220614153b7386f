// The callbacks the program registers with the shell: the setup step, the
// application's command dispatcher and the run-event callback.
#include "app/lib.h"

#include <fmt/format.h>

namespace qv::app {

Result<void, std::string> setup_app(AppHandle&) {
  return {};
}

void dispatch_command(AppHandle&, CommandRequest request, CommandReply reply) {
  reply.reject_text(fmt::format("Command {} not found", request.name));
}

void on_run_event(AppHandle&, RunEventKind) {
  // Exit: the closing usage event goes out through the managed usage-event
  // sender; none is managed in this build, and without one the exit goes
  // on without it.
}

}  // namespace qv::app
