// The tool server's window commands.
#include "app/commands/mcp_controls.h"

#include <memory>

#include "app/mcp/manager.h"

namespace qv::app::commands {

namespace {

using mcp::McpManager;

// The manager operation on the blocking pool, its AppError as the answer.
template <class Op>
AsyncStep on_manager(std::shared_ptr<McpManager> manager, Op op) {
  // The handler's task gets this step back at once and op runs later on the pool. The closure
  // holds its own shared pointer, so the manager lives until op has finished, and reply turns op's
  // result into JSON or its error.
  return AsyncStep::blocking(
      [manager = std::move(manager), op]() -> Outcome { return reply(op(*manager)); });
}

}  // namespace

// A missing manager or a bad argument leaves the handler early as an AsyncStep that already holds
// the failure, so nothing is sent to the blocking pool.
void register_mcp_commands(Dispatcher& d) {
  d.add_async("mcp_status", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto manager, c.managed<McpManager>("manager"));
    return on_manager(std::move(manager),
                      [](McpManager& m) { return AppResult<mcp::McpStatus>(m.status()); });
  });

  d.add_async("mcp_set_enabled", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto manager, c.managed<McpManager>("manager"));
    QV_ASSIGN_OR_RETURN(bool enabled, c.arg<bool>("enabled"));
    // enabled is captured by value because the handler has returned by the time the operation
    // runs.
    return on_manager(std::move(manager),
                      [enabled](McpManager& m) { return m.set_enabled(enabled); });
  });

  d.add_async("mcp_set_port", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto manager, c.managed<McpManager>("manager"));
    QV_ASSIGN_OR_RETURN(uint16_t port, c.arg<uint16_t>("port"));
    return on_manager(std::move(manager), [port](McpManager& m) { return m.set_port(port); });
  });

  d.add_async("mcp_regenerate_token", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto manager, c.managed<McpManager>("manager"));
    return on_manager(std::move(manager), [](McpManager& m) { return m.regenerate_token(); });
  });
}

}  // namespace qv::app::commands
