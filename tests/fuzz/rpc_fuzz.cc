// Fuzz target: the tool server's JSON-RPC decoding and answering, on bodies
// as an authorised agent may send them. A decoded id is echoed as text that
// reads back as the same JSON value (a number beyond the double range, which
// the JSON library cannot read, as the same text); every answer is one
// JSON-RPC reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/mcp/rpc.h"
#include "app/mcp/tools.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv::app::mcp;

class NoBudget final : public ThreadBudget {
 public:
  void enter_blocking() override {}
  void leave_blocking() override {}
};

// Tools that answer at once: one returns its arguments, one refuses.
std::shared_ptr<const ToolRegistry> fuzz_tools() {
  auto tools = std::make_shared<ToolRegistry>();
  tools->add({"echo", "Returns its arguments.", object_schema({})},
             [](nlohmann::json args, const std::shared_ptr<qv::app::AppState>&) -> ToolResult {
               return args;
             });
  tools->add({"refuse", "Refuses.", object_schema({})},
             [](nlohmann::json, const std::shared_ptr<qv::app::AppState>&) -> ToolResult {
               return qv::Err(ToolError::rejected("refused"));
             });
  return tools;
}

// Whether the JSON library refuses text only for a number beyond the double
// range.
bool number_overflow(const std::string& text) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    return e.id == 406;
  } catch (const nlohmann::json::exception&) {
  }
  return false;
}

// A reply is one object with "jsonrpc" "2.0" and exactly one of "result"
// and "error". An id the JSON library cannot read must come first, as
// written; the rest is read with null in its place.
void require_reply(std::string text, const std::optional<std::string>& huge_id) {
  if (huge_id) {
    const std::string head = R"({"jsonrpc":"2.0","id":)";
    qv::fuzz::require(text.starts_with(head + *huge_id + ","));
    text = head + "null" + text.substr(head.size() + huge_id->size());
  }
  const auto reply = nlohmann::json::parse(text, nullptr, false);
  qv::fuzz::require(reply.is_object() && reply.value("jsonrpc", "") == "2.0");
  qv::fuzz::require(reply.contains("id"));
  qv::fuzz::require(reply.contains("result") != reply.contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RpcContext ctx = RpcContext::make(nullptr, fuzz_tools());
  static NoBudget budget;
  const std::string_view body = qv::fuzz::as_text(data, size);

  std::optional<std::string> huge_id;
  if (auto req = decode_request(body)) {
    const auto id = nlohmann::json::parse(req->id, nullptr, false);
    if (id.is_discarded()) {
      qv::fuzz::require(number_overflow(req->id) && !req->is_notification());
      huge_id = req->id;
    } else {
      qv::fuzz::require(req->is_notification() == id.is_null());
      const std::string echoed = write_response(req->id, nlohmann::json::object());
      const auto reply = nlohmann::json::parse(echoed, nullptr, false);
      qv::fuzz::require(!reply.is_discarded() && reply["id"] == id);
    }
  }
  if (auto answer = answer_rpc(body, ctx, budget)) require_reply(*answer, huge_id);
  return 0;
}
