// JSON-RPC 2.0 of the agent tool server: decoding one request body, the
// five Model Context Protocol methods, and the reply text. Knows nothing
// of HTTP: the endpoint hands it an authorised body and sends what it
// returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/mcp/tools.h"
#include "core/result.h"

namespace qv::app {
class AppState;
}

namespace qv::app::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerVersion = "0.1.0";

// One decoded JSON-RPC message.
struct RpcRequest {
  nlohmann::json jsonrpc;  // string or null (absent)
  // The id exactly as the client wrote it (its JSON text, without the blanks
  // around it), echoed byte for byte: a number beyond 64 bits or written
  // 1e3 comes back unchanged. "null" when absent.
  std::string id = "null";
  std::string method;
  nlohmann::json params;  // null when absent

  bool is_notification() const { return id == "null"; }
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

// {"jsonrpc":"2.0","id":…,"result":…} or {…,"error":{"code":…,"message":…}};
// id_text is written as given.
std::string write_response(std::string_view id_text, const Result<nlohmann::json, RpcError>& out);

// The "tools/list" entries: {"description","inputSchema","name"} per tool.
nlohmann::json tool_list_entries(const ToolRegistry& tools);

// What the thread serving a request tells its server around a wait of
// unknown length (a tool call), so that the server keeps enough other
// threads able to serve.
class ThreadBudget {
 public:
  virtual ~ThreadBudget() = default;
  virtual void enter_blocking() = 0;
  virtual void leave_blocking() = 0;
};

// Everything a request may reach, fixed when the server starts.
struct RpcContext {
  // The catalogue does not change while a server runs, so the "tools/list"
  // result is written once, not on every call.
  static RpcContext make(std::shared_ptr<AppState> state,
                         std::shared_ptr<const ToolRegistry> tools);

  std::shared_ptr<AppState> state;
  std::shared_ptr<const ToolRegistry> tools;
  std::string tools_list;  // JSON text of {"tools": tool_list_entries(*tools)}
};

// Answers one authorised body: the reply's JSON text, or nothing for a
// notification that passed the version check (its method has run by then).
std::optional<std::string> answer_rpc(std::string_view body, const RpcContext& ctx,
                                      ThreadBudget& budget);

}  // namespace qv::app::mcp
