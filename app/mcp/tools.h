// The tool catalogue of the agent tool server and its dispatcher: what
// "tools/list" publishes and what "tools/call" runs. A tool is a name, a
// description, a JSON Schema of its arguments and a body that takes the
// request's "arguments" value and the shared AppState and returns one JSON
// value (object, array or null) or a ToolError. Tools keep no state of
// their own; they reach the open project through AppState's locks only.
//
// A new tool goes in register_app_tools (tools.cc): decode its argument
// record with ArgRecord, take AppState::lock inside its body, return a
// sorted-key JSON value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "core/result.h"

namespace qv::app {
class AppState;
}

namespace qv::app::mcp {

// The failure of one tool call. How the endpoint answers each kind:
//   UnknownTool   -> JSON-RPC error -32601 "unknown tool: {text}"
//   InvalidParams -> JSON-RPC error -32602 with the text
//   Rejected      -> a tool result with isError true and the text
//   Failed        -> a tool result with isError true and the text
class ToolError {
 public:
  enum class Kind : uint8_t { UnknownTool, InvalidParams, Rejected, Failed };

  static ToolError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name)}; }
  static ToolError invalid_params(std::string text) {
    return {Kind::InvalidParams, std::move(text)};
  }
  static ToolError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static ToolError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  // NoActiveProject -> Rejected "no project is currently open in the app";
  // any other kind -> Failed with the error's display text.
  static ToolError from(const AppError& e);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

inline constexpr std::string_view kNoProjectForAgent = "no project is currently open in the app";

using ToolResult = Result<nlohmann::json, ToolError>;

// One catalogue entry as "tools/list" shows it.
struct ToolEntry {
  std::string name;         // lower-case snake_case
  std::string description;  // shown to the agent
  nlohmann::json input_schema;
};

// A tool's body: the request's "arguments" (null when absent), taken over,
// and a share of the application state. Runs on the caller's thread.
using ToolFn =
    std::function<ToolResult(nlohmann::json arguments, const std::shared_ptr<AppState>& state)>;

// The tools an endpoint offers, in catalogue order. Filled before the
// endpoint starts and read-only afterwards, so calls need no lock.
class ToolRegistry {
 public:
  // A name registered twice keeps its first body (returns false).
  bool add(ToolEntry entry, ToolFn fn);

  // The entries in catalogue order, copied anew on every call.
  std::vector<ToolEntry> all_tools() const;

  // Matches name byte for byte (case-sensitive, whole name) and runs the
  // tool; UnknownTool with the requested name when none matches, the
  // arguments then dropped unread. Exceptions of the body pass through: the
  // endpoint contains them.
  ToolResult call(std::string_view name, nlohmann::json arguments,
                  const std::shared_ptr<AppState>& state) const;

  size_t size() const { return tools_.size(); }

 private:
  struct Tool {
    ToolEntry entry;
    ToolFn fn;
  };
  std::vector<Tool> tools_;
};

// The application's catalogue: the sixteen agent tools in catalogue
// order (eleven that inspect the project, five that list and run the
// analyses through the window's command bodies).
void register_app_tools(ToolRegistry& registry);
std::shared_ptr<const ToolRegistry> app_tools();

// project_open's body with the recent-list update given (recent::touch in
// the catalogue): finds the folder named `name` in the recent list, opens
// it, makes it the open project, then records it. When recording fails the
// project stays open and the error says so.
using RememberProject = std::function<AppStatus(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& project_dir)>;
ToolResult open_recent_project(AppState& state, std::string_view name,
                               const RememberProject& remember);

// run_track_segmentation: the window's body in a single pass per file (no
// coarser retries), without a job.
ToolResult run_track_segmentation(nlohmann::json arguments, AppState& state);

// ---------------------------------------------------------------------------
// Argument records. The arguments of a tool with a record decode from
//   - an object: each field by its exact camelCase key, unknown keys
//     ignored, a missing required field "missing field `{}`" (the first in
//     declaration order);
//   - an array: the fields in declaration order, exactly as many elements as
//     the record has fields ("invalid length {n}, expected struct X with N
//     elements" when short, "invalid length {n}, expected fewer elements in
//     array" when long);
//   - anything else: "invalid type: {}, expected struct X".
// Field values decode as the command layer's arguments do (commands::ArgKind);
// an optional field that is null counts as missing. Every message becomes
// ToolError::InvalidParams.
//
//   QV_ASSIGN_OR_RETURN(auto rec, ArgRecord::open(args, "LayerIdArg", 1));
//   QV_ASSIGN_OR_RETURN(int64_t id, rec.field<int64_t>("layerId"));
class ArgRecord {
 public:
  static Result<ArgRecord, ToolError> open(const nlohmann::json& args, std::string_view record,
                                           size_t field_count);

  // Fields are read in declaration order (the order of the array form).
  // A field that may be left out (then `fallback`) but not given as null:
  // the run records' skipInvalid and overrides.
  template <class T>
  Result<T, ToolError> field_or(std::string_view key, T fallback) {
    const nlohmann::json* value = next(key);
    if (!value) return fallback;
    auto decoded = commands::ArgKind<T>::decode(*value);
    if (!decoded) return Err(ToolError::invalid_params(std::move(decoded).error()));
    return std::move(*decoded);
  }

  template <class T>
  Result<T, ToolError> field(std::string_view key) {
    const nlohmann::json* value = next(key);
    if (!value || (commands::kIsOptionalArg<T> && value->is_null())) {
      if constexpr (commands::kIsOptionalArg<T>) {
        return T();
      } else {
        return Err(ToolError::invalid_params(fmt::format("missing field `{}`", key)));
      }
    }
    auto decoded = commands::ArgKind<T>::decode(*value);
    if (!decoded) return Err(ToolError::invalid_params(std::move(decoded).error()));
    return std::move(*decoded);
  }

 private:
  explicit ArgRecord(const nlohmann::json& args) : args_(&args) {}
  const nlohmann::json* next(std::string_view key);

  const nlohmann::json* args_;
  size_t index_ = 0;  // next element of the array form
};

// Input schema helpers: {"additionalProperties": false, "properties": …,
// "required": […] (only when non-empty), "type": "object"}.
nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required = {});
// {"minimum": 1, "type": "integer"}: every layer id argument.
nlohmann::json layer_id_schema();

}  // namespace qv::app::mcp
