// McpManager: owns the agent tool server for the life of the process. It
// keeps the settings of "mcp.json", starts the endpoint on 127.0.0.1 when
// they enable it, stops and restarts it when the window changes them,
// remembers why the last start failed, and answers the window with
// McpStatus. One per process, made by the setup step.
//
// Locks: changes (start, stop, restart and the three setters) run one at a
// time, each to its end, under change_mu_, so two window commands never
// interleave a stop of one with a start of the other. mu_ guards the
// fields and is held only briefly, so status answers while a change waits
// for a stopped server to end. Order: change_mu_, then mu_. Every
// operation blocks its caller (the commands run them on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/mcp/server.h"
#include "app/mcp/settings.h"
#include "app/spine/error.h"

namespace qv::app {
class AppState;
}

namespace qv::app::mcp {

// The reply of the four window commands.
struct McpStatus {
  bool enabled = false;
  bool running = false;  // a server is held (whether it still serves is not probed)
  uint16_t port = 0;
  std::optional<std::string> bound_addr;  // "http://127.0.0.1:39200/mcp" while running
  std::string token;
  std::optional<std::string> last_error;  // "bind {port}: {system text}"

  // {"enabled","running","port","boundAddr","token","lastError"}, compact.
  void append_json(std::string& out) const;
};

class McpManager {
 public:
  // Loads (or creates) the settings; no server is started here. Io when the
  // settings file cannot be read or written.
  static AppResult<std::shared_ptr<McpManager>> create(std::shared_ptr<AppState> state,
                                                       std::filesystem::path data_dir,
                                                       ServerOptions options = {});

  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;
  // Dropping the manager starts the held server's shutdown without waiting.
  ~McpManager() = default;

  // Starts the server when the settings enable it; a failed bind is kept as
  // lastError ("bind {port}: {text}"). Called when no server is held.
  void start();
  // Stops the held server, if any, and waits until it has ended (requests
  // in progress answered). lastError is kept.
  void stop();
  void restart();
  McpStatus status();

  // Writes the flag, then restarts (true) or stops (false) the server.
  // When the write fails the new value stays in memory and the error is
  // returned; disabling still stops the server.
  AppResult<McpStatus> set_enabled(bool enabled);
  // 0 is refused (Internal "port must be non-zero"). Writes the port, then
  // moves a running server to it, or starts an enabled one that is not
  // running (its last start failed) on it. When the write fails the port
  // stays in memory, nothing restarts and the error is returned.
  AppResult<McpStatus> set_port(uint16_t port);
  // A new token, written, then a running server restarts with it. When the
  // write fails the server still restarts with the new token (the old one
  // must stop working) and the error is returned.
  AppResult<McpStatus> regenerate_token();

 private:
  McpManager(std::shared_ptr<AppState> state, std::filesystem::path data_dir, McpSettings settings,
             ServerOptions options);

  bool holds_server();
  // The operations themselves, run while change_mu_ is held.
  void start_changing();
  void stop_changing();
  void restart_changing();

  const std::shared_ptr<AppState> state_;
  const std::filesystem::path data_dir_;
  const ServerOptions options_;

  std::mutex change_mu_;  // one change at a time, see above
  std::mutex mu_;         // guards the three fields below
  McpSettings settings_;
  std::unique_ptr<RunningServer> server_;
  std::optional<std::string> last_error_;
};

}  // namespace qv::app::mcp
