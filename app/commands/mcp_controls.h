// The window's commands of the agent tool server: mcp_status,
// mcp_set_enabled {enabled}, mcp_set_port {port} and mcp_regenerate_token,
// all asynchronous, each answering McpStatus. The manager's work (a file
// write, a server stop that waits for requests in progress) runs on the
// blocking pool.
#pragma once

#include "app/commands/mod.h"

namespace qv::app::commands {

void register_mcp_commands(Dispatcher& d);

}  // namespace qv::app::commands
