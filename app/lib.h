// The program's start: `run` configures logging, registers the shell
// components, the "qv" scheme handler, the command dispatcher, the menu and
// the setup step, builds the shell configuration and enters the event loop.
#pragma once

#include <string>

#include "app/spine/handle.h"
#include "core/result.h"

namespace qv::app {

enum class RunEventKind { Ready, Exit };

// Never returns: the process ends when the application quits (with the
// exit code the page asked for), or a new instance replaces it on restart.
// Defined with the GTK shell (app/shell/run.cc), which only the program
// links.
[[noreturn]] void run();

// The setup step, run once on the main thread when the window "main"
// exists and before the page's first command: marks a beta build in the
// window title, then makes available, in this order, AppState (with the
// application data folder), ActivityLog, Analytics (after sending
// "application start") and the command dispatcher. Always
// succeeds; a data folder that cannot be resolved ends the process with
// "app-data directory resolves on supported platforms".
Result<void, std::string> setup_app(AppHandle& app);

// The application's own commands, handed to the dispatcher the setup step
// made available; a name no command has answers "Command {} not found".
void dispatch_command(AppHandle& app, CommandRequest request, CommandReply reply);

// The run-event callback: acts on the exit event alone, sending the closing
// usage event "application close" (once per process) when Analytics is
// managed.
void on_run_event(AppHandle& app, RunEventKind event);

}  // namespace qv::app
