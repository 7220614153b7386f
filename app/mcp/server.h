// The agent tool server's network face: HTTP on 127.0.0.1 only, one route
// (POST "/mcp"), a bearer token, and JSON-RPC 2.0 with the Model Context
// Protocol methods "initialize", "notifications/initialized", "ping",
// "tools/list" and "tools/call". Stateless: nothing is kept per client.
//
// Threads. The sockets, the reading and the framing of requests are ours
// (app/mcp/http.h). Workers share one epoll instance: a readable
// connection is read without waiting, so a client that trickles its
// request, or has none, holds no worker; a worker that completes a request
// serves it. A tool call runs on its worker inside a blocking section, for
// which the pool starts a spare worker, so slow tool calls never leave
// "ping" and "tools/list" without a thread. Replies are written by the
// event loop as the client takes them, so a client that does not read
// holds no worker either, and after a few replies it is served no more
// until it reads. Connections take turns: a few requests each, round
// robin. The connections never take the last descriptors of the process
// (a reserve below its limit is left for the application's own files).
// The server writes nothing to the log (requests carry the token).
//
// Refusals before the token is looked at, each answered once before the
// connection closes: a request that cannot be framed 400 (a head over
// 32 KiB or 100 lines 431, another HTTP version 505), another path 404,
// another method 405 with "Allow: POST", a Host other than 127.0.0.1 or
// localhost with our port or an Origin that is not a loopback one (an
// empty one included) 403 (browsers kept out of a server that agents
// reach without an Origin), a declared body over 2,097,152 bytes 413, a
// request that has not fully arrived within the read timeout 400. Then,
// still with the head, the token: 401, answered once before the
// connection closes, with no body byte kept. A chunked body over the limit
// gets 413 as it arrives. "100 Continue" is sent only after these checks.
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

#include "core/error.h"
#include "core/result.h"

namespace qv::app {
class AppState;
}

namespace qv::app::mcp {

class ToolRegistry;

struct ServerOptions {
  // Workers that serve requests; 0: the core count, at least 2, at most 8.
  size_t workers = 0;
  // Threads at most, spares standing in for blocked tool calls included.
  size_t max_threads = 256;
  // Time for a whole request (line, headers, body) to arrive, counted from
  // its first byte; a slower client is cut off however it trickles.
  std::chrono::milliseconds read_timeout{10000};
  // Time for a reply to be taken by the client.
  std::chrono::milliseconds write_timeout{10000};
  // An idle keep-alive connection (or a new one that sends nothing) is
  // closed after this long.
  std::chrono::milliseconds idle_timeout{30000};
  // Open connections at most; 0: a quarter of the process's descriptor
  // limit, at least 8, at most 1024.
  size_t max_connections = 0;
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

}  // namespace qv::app::mcp
