// The program's entry sequence on GTK: logging, the shell components, the
// "qv" scheme, the dispatcher, the menu and the setup step, then the event
// loop; on its end the exit code, or a new instance on restart.
#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/commands/tiles.h"
#include "app/host/scheme.h"
#include "app/host/shell_config.h"
#include "app/lib.h"
#include "app/shell/shell.h"
#include "app/spine/logging.h"
#include "core/private_dirs.h"

extern char** environ;

namespace qv::app {

namespace {

constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<StartupContext> context;
  std::string error;
};

void* build_config_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    auto built = build_startup_context(embedded_assets(), default_window_icon_rgba());
    if (built) {
      job->context.emplace(std::move(*built));
    } else {
      job->error = built.error();
    }
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// Builds the start-up context on a thread with an 8 MiB stack.
StartupContext build_context_or_exit() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kConfigThreadStack) != 0 ||
      pthread_create(&thread, &attr, &build_config_thread, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to build the shell configuration: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

// A failing component build step stops the start.
void check_updater(const UpdaterSettings& u) {
  const bool ok =
      !u.endpoints.empty() && u.endpoints.front().starts_with("https://") &&
      u.pubkey.size() == 152 &&
      u.pubkey.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos;
  if (!ok) {
    std::fputs(
        "the updater component is not valid: it needs an https endpoint and a 152-character "
        "base64 public key\n",
        stderr);
    std::abort();
  }
}

void start_new_instance() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::fputs("restart failed: cannot find the program file\n", stderr);
    return;
  }
  exe[n] = '\0';
  char* argv[] = {exe, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "restart failed: cannot start %s\n", exe);
  }
}

}  // namespace

void run() {
  // 1. The tile-request log shared by every request of the "qv" scheme.
  TileRequestLog tile_log;
  tile_log.answers_logged = map_debug_mode();

  // 2.-6. The configuration is built first, off the main thread, because
  // the log folder is named after the identifier it holds.
  StartupContext context = build_context_or_exit();
  AppPaths paths = shell::resolve_paths(context.config.identifier);
  // The application's folders are private whatever an earlier version or
  // the file-creation mask made them (the data folder holds the tool
  // server's token); they are created when first written.
  for (const std::filesystem::path& dir :
       {paths.data_dir, paths.log_dir.parent_path(), paths.cache_dir}) {
    if (const int err = keep_private(dir)) {
      std::fprintf(stderr, "cannot make %s private: %s\n", dir.c_str(), std::strerror(err));
    }
  }

  // Components in their order: logging, native dialogs, updater, process
  // control, opener. Dialogs, process control and opener are part of the
  // shell; the updater is checked here and serves no command on this
  // platform.
  if (std::string problem = configure_logging(paths.log_dir); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
  }
  check_updater(context.config.updater);

  shell::Hooks hooks;
  hooks.scheme = [tile_log](AppHandle& app, std::string uri, SchemeResponder responder) {
    handle_qv_scheme_request(app, std::move(uri), std::move(responder), tile_log,
                             &commands::fetch_tile_from_state);
  };
  hooks.setup = &setup_app;
  hooks.dispatch = &dispatch_command;
  hooks.on_run_event = [](AppHandle& app, shell::RunEvent e) {
    on_run_event(app, e == shell::RunEvent::Ready ? RunEventKind::Ready : RunEventKind::Exit);
  };

  int code = 0;
  bool restart = false;
  {
    // 7.-8. The application and its event loop on the main thread.
    shell::Shell shell(std::move(context), std::move(paths), std::move(hooks));
    shell.run();
    code = shell.exit_code();
    restart = shell.restart_requested();
  }
  if (restart) start_new_instance();
  std::exit(code);
}

}  // namespace qv::app
