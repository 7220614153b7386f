// The tool server's manager.
#include "app/mcp/manager.h"

#include <fmt/format.h>

#include <utility>

#include "app/spine/json.h"

namespace qv::app::mcp {

void McpStatus::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("enabled", enabled)
      .field("running", running)
      .field("port", port)
      .field("boundAddr", bound_addr)
      .field("token", token)
      .field("lastError", last_error);
  o.close();
}

AppResult<std::shared_ptr<McpManager>> McpManager::create(std::shared_ptr<AppState> state,
                                                          std::filesystem::path data_dir,
                                                          ServerOptions options) {
  QV_ASSIGN_OR_RETURN(McpSettings settings, McpSettings::load_or_create(data_dir));
  return std::shared_ptr<McpManager>(new McpManager(std::move(state), std::move(data_dir),
                                                    std::move(settings), std::move(options)));
}

McpManager::McpManager(std::shared_ptr<AppState> state, std::filesystem::path data_dir,
                       McpSettings settings, ServerOptions options)
    : state_(std::move(state)),
      data_dir_(std::move(data_dir)),
      options_(std::move(options)),
      settings_(std::move(settings)) {}

void McpManager::start() {
  std::lock_guard change(change_mu_);
  start_changing();
}

void McpManager::stop() {
  std::lock_guard change(change_mu_);
  stop_changing();
}

void McpManager::restart() {
  std::lock_guard change(change_mu_);
  restart_changing();
}

void McpManager::restart_changing() {
  stop_changing();
  start_changing();
}

void McpManager::start_changing() {
  std::lock_guard lock(mu_);
  // The start-up start can come after a setter already started the server:
  // binding again would only leave a stale "address in use" beside it.
  if (!settings_.enabled || server_) return;
  auto started = mcp::start(settings_.port, settings_.token, state_, options_);
  if (!started) {
    last_error_ = fmt::format("bind {}: {}", settings_.port, started.error().text());
    return;
  }
  // An old server, if one is still held, drains on its own.
  server_ = std::move(*started);
  last_error_.reset();
}

void McpManager::stop_changing() {
  std::unique_ptr<RunningServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (!server) return;
  server->signal_shutdown();
  server->join();
}

McpStatus McpManager::status() {
  std::lock_guard lock(mu_);
  McpStatus s;
  s.enabled = settings_.enabled;
  s.running = server_ != nullptr;
  s.port = settings_.port;
  if (server_) s.bound_addr = fmt::format("http://{}/mcp", server_->bound().to_string());
  s.token = settings_.token;
  s.last_error = last_error_;
  return s;
}

bool McpManager::holds_server() {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

AppResult<McpStatus> McpManager::set_enabled(bool enabled) {
  std::lock_guard change(change_mu_);
  std::optional<AppError> write_error;
  {
    std::lock_guard lock(mu_);
    settings_.enabled = enabled;
    if (auto written = settings_.persist(data_dir_); !written) write_error = written.error();
  }
  if (!enabled) {
    // Turning the server off must work even when the file cannot say so.
    stop_changing();
  } else if (!write_error) {
    restart_changing();
  }
  if (write_error) return Err(std::move(*write_error));
  return status();
}

AppResult<McpStatus> McpManager::set_port(uint16_t port) {
  if (port == 0) return Err(AppError::internal("port must be non-zero"));
  std::lock_guard change(change_mu_);
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    settings_.port = port;
    QV_TRY(settings_.persist(data_dir_));
    enabled = settings_.enabled;
  }
  // A running server moves; an enabled one whose start failed (its port was
  // taken, say) is started on the new port rather than left stopped.
  if (holds_server() || enabled) restart_changing();
  return status();
}

AppResult<McpStatus> McpManager::regenerate_token() {
  std::lock_guard change(change_mu_);
  std::optional<AppError> write_error;
  {
    std::lock_guard lock(mu_);
    settings_.token = generate_token();
    if (auto written = settings_.persist(data_dir_); !written) write_error = written.error();
  }
  // The old token must stop working even when the file keeps it.
  if (holds_server()) restart_changing();
  if (write_error) return Err(std::move(*write_error));
  return status();
}

}  // namespace qv::app::mcp
