// Tool catalogue, dispatch by name and the argument-record reader.
#include "app/mcp/tools.h"

#include <fmt/format.h>

namespace qv::app::mcp {

ToolError ToolError::from(const AppError& e) {
  if (e.kind() == AppError::Kind::NoActiveProject) {
    return rejected(std::string(kNoProjectForAgent));
  }
  return failed(e.message());
}

bool ToolRegistry::add(ToolEntry entry, ToolFn fn) {
  for (const Tool& t : tools_) {
    if (t.entry.name == entry.name) return false;
  }
  tools_.push_back({std::move(entry), std::move(fn)});
  return true;
}

std::vector<ToolEntry> ToolRegistry::all_tools() const {
  std::vector<ToolEntry> out;
  out.reserve(tools_.size());
  for (const Tool& t : tools_) out.push_back(t.entry);
  return out;
}

ToolResult ToolRegistry::call(std::string_view name, nlohmann::json arguments,
                              const std::shared_ptr<AppState>& state) const {
  for (const Tool& t : tools_) {
    if (t.entry.name == name) return t.fn(std::move(arguments), state);
  }
  return Err(ToolError::unknown_tool(std::string(name)));
}

void register_app_tools(ToolRegistry& /*registry*/) {
  // The inspection and analysis tools register here.
}

std::shared_ptr<const ToolRegistry> app_tools() {
  static const std::shared_ptr<const ToolRegistry> registry = [] {
    auto r = std::make_shared<ToolRegistry>();
    register_app_tools(*r);
    return r;
  }();
  return registry;
}

// ---------------------------------------------------------------------------

Result<ArgRecord, ToolError> ArgRecord::open(const nlohmann::json& args, std::string_view record,
                                             size_t field_count) {
  if (args.is_object()) return ArgRecord(args);
  if (args.is_array()) {
    if (args.size() < field_count) {
      return Err(ToolError::invalid_params(
          fmt::format("invalid length {}, expected struct {} with {} element{}", args.size(),
                      record, field_count, field_count == 1 ? "" : "s")));
    }
    if (args.size() > field_count) {
      return Err(ToolError::invalid_params(
          fmt::format("invalid length {}, expected fewer elements in array", args.size())));
    }
    return ArgRecord(args);
  }
  return Err(
      ToolError::invalid_params(commands::invalid_type(args, fmt::format("struct {}", record))));
}

const nlohmann::json* ArgRecord::next(std::string_view key) {
  if (args_->is_array()) {
    const size_t i = index_++;
    return i < args_->size() ? &(*args_)[i] : nullptr;
  }
  auto it = args_->find(key);
  return it == args_->end() ? nullptr : &*it;
}

nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required) {
  nlohmann::json schema = {
      {"type", "object"},
      {"properties", properties.is_null() ? nlohmann::json::object() : std::move(properties)},
      {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

nlohmann::json layer_id_schema() {
  return {{"type", "integer"}, {"minimum", 1}};
}

}  // namespace qv::app::mcp
