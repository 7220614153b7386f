// Setup step and the application bundle the shell keeps.
#include "app/lib.h"

#include <cstdio>
#include <cstdlib>

#include "app/activity.h"
#include "app/channel.h"
#include "app/state.h"

namespace qv::app {

void setup_app(ShellHandle& shell, commands::ManagedObjects& managed) {
  if (channel::is_beta(channel::build_channel()) && shell.has_main_window()) {
    const std::string title = shell.main_window_title().value_or("Quorvane");
    shell.set_main_window_title(channel::window_title(title, shell.app_version()));
  }

  std::optional<std::filesystem::path> data_dir = shell.app_data_dir();
  if (!data_dir) {
    std::fputs("app-data directory resolves on supported platforms\n", stderr);
    std::abort();
  }

  managed.manage(std::make_shared<AppState>(*data_dir));
  managed.manage(std::make_shared<ActivityLog>());
}

Application::Application(std::shared_ptr<ShellHandle> shell, size_t async_threads)
    : shell_(std::move(shell)),
      managed_(std::make_shared<commands::ManagedObjects>()),
      runtime_(async_threads),
      dispatcher_(managed_, shell_, runtime_) {
  commands::register_core_commands(dispatcher_);
}

Application::~Application() = default;

void Application::setup() {
  setup_app(*shell_, *managed_);
}

}  // namespace qv::app
