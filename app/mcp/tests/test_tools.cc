// The test tools of the tool server.
#include "app/mcp/tests/test_tools.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/spine/state.h"

namespace qv::app::mcp::testing {

// Registers small tools that each drive one path through the tool server: arguments read and
// returned, a call that takes time, the two kinds of tool error, an exception and a look at the
// shared state. The tools keep nothing between calls; only "project" touches the AppState, under
// its lock. test_tools builds a fresh registry on each call and hands it out as const, so tools
// can be added only before that.
void register_test_tools(ToolRegistry& registry) {
  registry.add({"echo", "Returns its arguments.",
                object_schema({{"text", {{"type", "string"}}},
                               {"times", {{"type", "integer"}, {"minimum", 0}}}},
                              {"text"})},
               [](nlohmann::json args, const std::shared_ptr<AppState>&) -> ToolResult {
                 // The count of 2 must equal the number of fields read below. For arguments given
                 // as an array, text comes first and times second.
                 QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "EchoArgs", 2));
                 QV_ASSIGN_OR_RETURN(auto text, rec.field<std::string>("text"));
                 QV_ASSIGN_OR_RETURN(auto times, rec.field<std::optional<uint32_t>>("times"));
                 // A call without times answers 1, so the reply has both keys either way.
                 return nlohmann::json{{"text", text}, {"times", times.value_or(1)}};
               });
  registry.add({"slow", "Sleeps for ms milliseconds.",
                object_schema({{"ms", {{"type", "integer"}, {"minimum", 0}}}}, {"ms"})},
               [](nlohmann::json args, const std::shared_ptr<AppState>&) -> ToolResult {
                 QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "SlowArgs", 1));
                 QV_ASSIGN_OR_RETURN(auto ms, rec.field<uint32_t>("ms"));
                 // Blocks the calling thread for the whole time; there is no early way out.
                 std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                 return nlohmann::json{{"sleptMs", ms}};
               });
  registry.add({"refuse", "Refuses.", object_schema({})},
               [](nlohmann::json, const std::shared_ptr<AppState>&) -> ToolResult {
                 return Err(ToolError::rejected("test: refused"));
               });
  registry.add({"fail", "Fails.", object_schema({})},
               [](nlohmann::json, const std::shared_ptr<AppState>&) -> ToolResult {
                 return Err(ToolError::failed("test: failed"));
               });
  registry.add({"throw", "Throws.", object_schema({})},
               [](nlohmann::json, const std::shared_ptr<AppState>&) -> ToolResult {
                 // ToolRegistry::call has no handler, so the exception reaches whoever called it.
                 throw std::runtime_error("boom");
               });
  registry.add({"project", "The open project's folder.", object_schema({})},
               [](nlohmann::json, const std::shared_ptr<AppState>& state) -> ToolResult {
                 auto guard = state->lock();
                 if (!guard) return Err(ToolError::from(guard.error()));
                 // The lock succeeds even with no project open; the empty guard is what tells.
                 if (!guard->get()) return Err(ToolError::from(AppError::no_active_project()));
                 return nlohmann::json{{"dir", guard->get()->dir().string()}};
               });
}

std::shared_ptr<const ToolRegistry> test_tools() {
  auto registry = std::make_shared<ToolRegistry>();
  register_test_tools(*registry);
  return registry;
}

}  // namespace qv::app::mcp::testing
