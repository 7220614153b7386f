// Tools for testing the tool server without a project: echo (argument
// records), slow (a long call), refuse and fail (tool failures), throw (a
// tool that throws) and project (needs an open project).
#pragma once

#include <memory>

#include "app/mcp/tools.h"

namespace qv::app::mcp::testing {

// echo {text (string, required), times (u32, optional)} -> {"text","times"}
// slow {ms (u32, required)} -> {"sleptMs"}
// refuse -> Rejected "test: refused"; fail -> Failed "test: failed"
// throw -> throws std::runtime_error("boom")
// project -> {"dir"} of the open project, else NoActiveProject
void register_test_tools(ToolRegistry& registry);
std::shared_ptr<const ToolRegistry> test_tools();

}  // namespace qv::app::mcp::testing
