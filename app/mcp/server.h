// The agent tool server's network face: HTTP on 127.0.0.1 only, one route
// (POST "/mcp"), a bearer token, and JSON-RPC 2.0 with the Model Context
// Protocol methods "initialize", "notifications/initialized", "ping",
// "tools/list" and "tools/call". Stateless: nothing is kept per client.
//
// Threads. cpp-httplib parses and writes the HTTP messages; the sockets
// are ours. One serve thread accepts connections and waits, with epoll,
// for idle keep-alive connections to send their next request, so an idle
// connection holds no worker. A readable connection is handed to a pool of
// workers that serves one request and hands it back. A tool call runs on
// its worker inside a blocking section, for which the pool starts a spare
// worker, so slow tool calls never leave "ping" and "tools/list" without a
// thread. The server writes nothing to the log (requests carry the token).
//
// Refusals before the token is looked at: another path 404, another method
// 405 with "Allow: POST", a Host other than 127.0.0.1 or localhost with our
// port or an Origin that is not a loopback one 403 (browsers kept out of a
// server that agents reach without an Origin), a body over 2,097,152 bytes
// 413 (chunked bodies too), a body that stops arriving within the read
// timeout 400.
//
// Stop: the listener closes at once (new connections are refused), idle
// connections and requests still being received are dropped, and requests
// already being answered (tool calls included) finish and write their
// reply; the serve thread ends when the last connection has closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mcp/tools.h"
#include "core/error.h"
#include "core/result.h"

namespace qv::app {
class AppState;
}

namespace qv::app::mcp {

inline constexpr size_t kMaxBodyBytes = 2097152;
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerVersion = "0.1.0";

struct ServerOptions {
  // Workers that serve requests; 0: the core count, at least 2, at most 8.
  size_t workers = 0;
  // Threads at most, spares standing in for blocked tool calls included.
  size_t max_threads = 256;
  // Time for a whole request (line, headers, body) to arrive, counted from
  // its first byte; a slower client is cut off.
  std::chrono::milliseconds read_timeout{10000};
  // Time for a reply to be taken by the client.
  std::chrono::milliseconds write_timeout{10000};
  // An idle keep-alive connection (or a new one that sends nothing) is
  // closed after this long.
  std::chrono::milliseconds idle_timeout{30000};
  // The tools offered; null: the application's catalogue (app_tools()).
  std::shared_ptr<const ToolRegistry> tools;
};

// IPv4 address and port the listener is bound to.
struct BoundAddress {
  std::string ip;  // "127.0.0.1"
  uint16_t port = 0;
  // "127.0.0.1:39200"
  std::string to_string() const;
};

class Hub;

// A started server. Dropping it, or signal_shutdown, starts the graceful
// shutdown; join waits until it has ended. Thread-safe.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<Hub> hub);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  const BoundAddress& bound() const;
  // One-shot; later calls do nothing.
  void signal_shutdown();
  // Returns when the serve thread has ended: every connection closed.
  void join();

 private:
  std::shared_ptr<Hub> hub_;
};

// Binds 127.0.0.1:port (0: the system picks one) and starts serving with
// the token (never empty) and a share of state handed to every tool call.
// The system error of a failed socket, bind or listen.
Result<std::unique_ptr<RunningServer>, IoError> start(uint16_t port, std::string token,
                                                      std::shared_ptr<AppState> state,
                                                      ServerOptions options = {});

// ---------------------------------------------------------------------------
// The pieces of a request's handling, exposed for tests.

// The authorisation rule: value is the first Authorization header, absent
// when there is none. Visible ASCII, space and tab only; exactly "Bearer "
// then the token, compared after a length check in constant time.
bool bearer_accepted(const std::string* value, std::string_view token);

// Loopback checks: host is the Host header (absent when none), origin the
// Origin header (absent when none).
bool host_accepted(const std::string* host, uint16_t port);
bool origin_accepted(const std::string* origin);

// One decoded JSON-RPC message.
struct RpcRequest {
  nlohmann::json jsonrpc;  // string or null (absent)
  nlohmann::json id;       // null when absent
  std::string method;
  nlohmann::json params;  // null when absent
};

// Strict decoding of a request body: one JSON object, nothing after it,
// no member given twice at its top level (the later one wins inside "id"
// and "params"), nesting under 128 levels, "method" a string, "jsonrpc" a
// string or null. The error is the reader's description.
Result<RpcRequest, std::string> decode_request(std::string_view body);

struct RpcError {
  int32_t code = 0;
  std::string message;
};

// {"jsonrpc":"2.0","id":…,"result":…} or {…,"error":{"code":…,"message":…}}.
std::string write_response(const nlohmann::json& id, const Result<nlohmann::json, RpcError>& out);

// The "tools/list" entries: {"description","inputSchema","name"} per tool.
nlohmann::json tool_list_entries(const ToolRegistry& tools);

}  // namespace qv::app::mcp
