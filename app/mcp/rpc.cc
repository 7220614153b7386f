// JSON-RPC decoding, the methods and the reply writer.
#include "app/mcp/rpc.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "app/spine/json.h"
#include "app/spine/runtime.h"
#include "core/numfmt.h"

namespace qv::app::mcp {

namespace {

constexpr size_t kMaxDepth = 128;  // levels refused, the request object being the first

// Builds the request's JSON value, refusing a repeated member of the
// request object itself and nesting of kMaxDepth levels, and keeping the
// later of two equal keys anywhere else.
class RequestReader {
 public:
  using json = nlohmann::json;

  // The parser reports each value through these calls as it meets it, and a false return stops the
  // parse at once. Scalars go through add, which only places them, while containers go through
  // open, which also makes them the target of what follows.
  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(std::move(v)); }
  bool binary(json::binary_t& v) { return add(std::move(v)); }
  bool start_object(size_t) { return open(json::object()); }
  bool start_array(size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    // With one open container, a key can only belong to the request object, since a root array
    // takes no keys. The test uses contains, so a member whose first value was null still counts
    // as given.
    if (stack_.size() == 1 && stack_.front()->contains(k)) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    // One slot is enough: the value after a key is placed before another key can arrive, even when
    // that value is an object with keys of its own.
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = reader_message(e.what());
    // Set only for a failure the parser itself reports. A duplicate field or too deep nesting
    // leaves it false, so read_request does not try again with masked numbers.
    overflow_ = e.id == kNumberOverflow;
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }
  // The failure was a number beyond the double range.
  bool overflow() const { return overflow_; }

 private:
  // nlohmann's "[json.exception.parse_error.101] parse error at line 1,
  // column 1: syntax error …" as "syntax error … at line 1, column 1".
  static std::string reader_message(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      const size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    constexpr std::string_view kAt = "parse error at ";
    // Syntax errors carry this position prefix. Other messages, such as the one for a number
    // overflow, lack it and are returned with just the bracketed tag removed.
    if (what.starts_with(kAt)) {
      const size_t colon = what.find(": ");
      if (colon != std::string_view::npos) {
        return fmt::format("{} at {}", what.substr(colon + 2),
                           what.substr(kAt.size(), colon - kAt.size()));
      }
    }
    return std::string(what);
  }

  // Stores the value where the parse stands (root, end of the open array, or the member named by
  // key_) and returns its address. Open containers are kept on the stack by that address, which
  // stays valid because a parent gains no new element, and so does not reallocate, until its open
  // child has closed.
  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(json(std::forward<V>(v)));
      return &top->back();
    }
    json& slot = (*top)[key_];
    // An earlier value under the same key is replaced whole: {"a":{"x":1},"a":{"y":2}} inside
    // params leaves only y, not a merge of both.
    slot = json(std::forward<V>(v));
    return &slot;
  }
  template <class V>
  bool add(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json container) {
    // The stack does not hold the new container yet, hence the + 1. With 126 open, 127 passes;
    // with 127 open, the new one would be level 128 and is refused before anything is stored.
    if (stack_.size() + 1 >= kMaxDepth) {
      error_ = fmt::format("recursion limit exceeded: {} levels of nesting", kMaxDepth);
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  static constexpr int kNumberOverflow = 406;  // the reader's out_of_range.406

  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
  bool overflow_ = false;
};

// The raw text of one member of the top-level object. Runs only on a body
// the reader has accepted, so it needs no checks of its own.
size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Takes the index of an opening quote and returns the index after the closing one. There is no
// bounds check, so the string must be known to end.
size_t skip_string(std::string_view s, size_t i) {
  for (++i; s[i] != '"'; ++i) {
    // Steps over the escaped character, so that an escaped quote does not end the string and the
    // second of two backslashes does not start a new escape.
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

size_t skip_value(std::string_view s, size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both kinds of bracket, because the reader has already checked that they
    // pair up.
    size_t depth = 0;
    do {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        // Jumps to the loop's condition, which still holds: the first character was a bracket, so
        // depth is at least 1 whenever a string is met.
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    } while (depth > 0);
    return i;
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

// Returns a view into body, valid only as long as that text, or an empty view when the member is
// absent. For {"id":7} the key runs from 1 to 5, its bare name is the 2 characters from 2, and the
// value is the 1 character at 6.
std::string_view member_text(std::string_view body, std::string_view name) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // a byte-order mark, as the reader
  size_t i = skip_blanks(body, 0) + 1;                          // past '{'
  for (;;) {
    i = skip_blanks(body, i);
    if (body[i] == '}') return {};
    const size_t key_end = skip_string(body, i);
    const std::string_view raw_key = body.substr(i + 1, key_end - i - 2);
    bool match = raw_key == name;
    if (!match && raw_key.find('\\') != std::string_view::npos) {
      const auto key = nlohmann::json::parse(body.substr(i, key_end - i), nullptr, false);
      match = key.is_string() && key.get_ref<const std::string&>() == name;
    }
    i = skip_blanks(body, skip_blanks(body, key_end) + 1);  // past ':'
    const size_t value_end = skip_value(body, i);
    if (match) return body.substr(i, value_end - i);
    i = skip_blanks(body, value_end);
    if (body[i] == ',') ++i;
  }
}

// Whether s is one number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?
// ([eE][+-]?[0-9]+)?
bool json_number(std::string_view s) {
  size_t i = 0;
  // Consumes a run of digits and tells whether there was at least one.
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: for 01 the scan stops at the 1, and the length check at the end
  // refuses it.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  // The comma operator steps past the point before digits are demanded, so "1." is refused.
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The reader refuses a number beyond the double range, though it is valid
// JSON. The body with each such number written as 0 and blanks (the same
// length, so every offset holds), and where they begin; none when there
// is no such number.
struct Masked {
  std::string text;
  // Offsets in ascending order, the same in the body and in text.
  std::vector<size_t> at;
};

// Runs on a body the reader gave up on part way, so unlike member_text it checks every index
// against the end.
std::optional<Masked> mask_huge_numbers(std::string_view body) {
  Masked m;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    // Strings are skipped whole, since digits inside them are not numbers.
    if (c == '"') {
      for (++i; i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < body.size() &&
           std::string_view("0123456789+-.eE").find(body[end]) != std::string_view::npos) {
      ++end;
    }
    const std::string_view number = body.substr(i, end - i);
    // A run that is not a proper number, such as 1e999-2, is left as it is, so that the second
    // reading still refuses it.
    if (json_number(number)) {
      const std::optional<double> v = parse_double(number);
      if (v && std::isinf(*v)) {
        // The body is copied only when the first such number turns up. The scan goes on over the
        // original, which the replacements do not touch.
        if (m.at.empty()) m.text = std::string(body);
        // 1e999 becomes 0 and four blanks, still five characters. The sign goes too: -1e999
        // becomes 0 and five blanks.
        m.text.replace(i, number.size(), number.size(), ' ');
        m.text[i] = '0';
        m.at.push_back(i);
      }
    }
    i = end;
  }
  if (m.at.empty()) return std::nullopt;
  return m;
}

struct ReadError {
  std::string text;
  bool overflow = false;  // a number beyond the double range
};

Result<nlohmann::json, ReadError> read_json(std::string_view text) {
  RequestReader reader;
  const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  // The partly built root is dropped with the reader.
  if (!ok) return Err(ReadError{reader.error(), reader.overflow()});
  return std::move(reader.root());
}

// The request's JSON value. A number beyond the double range is accepted
// only inside the id, which is echoed as its text and never read as a
// number.
Result<nlohmann::json, std::string> read_request(std::string_view body) {
  auto doc = read_json(body);
  if (doc) return std::move(*doc);
  ReadError& error = doc.error();
  // Every other failure is final. The masked copy must outlive the checks below, because id is a
  // view into it.
  const std::optional<Masked> masked = error.overflow ? mask_huge_numbers(body) : std::nullopt;
  if (!masked) return Err(std::move(error.text));
  auto readable = read_json(masked->text);
  // member_text needs an object, and the range check needs an id, so both are settled first. Any
  // failure here reports the first reading's error, as the client never sent the masked text.
  if (!readable || !readable->is_object() || !readable->contains("id")) {
    return Err(std::move(error.text));
  }
  const std::string_view id = member_text(masked->text, "id");
  // The id's offset within the masked text, comparable with the offsets in masked->at. In
  // {"id":1e999} the id is the single 0 at 6, so the range is 6 up to 7 and the masked number at 6
  // lies inside it.
  const size_t from = static_cast<size_t>(id.data() - masked->text.data());
  for (const size_t at : masked->at) {
    if (at < from || at >= from + id.size()) return Err(std::move(error.text));
  }
  // The returned id may hold zeros in place of what was sent. Callers must take the id's text from
  // the original body.
  return std::move(*readable);
}

}  // namespace

Result<RpcRequest, std::string> decode_request(std::string_view body) {
  auto read = read_request(body);
  if (!read) return Err(std::move(read.error()));
  nlohmann::json& doc = *read;
  if (!doc.is_object()) return Err(commands::invalid_type(doc, "struct RpcRequest"));

  RpcRequest req;
  if (auto it = doc.find("jsonrpc"); it != doc.end()) {
    if (!it->is_string() && !it->is_null()) {
      return Err(commands::invalid_type(*it, "a string"));
    }
    // When the member is absent the field stays null, which still decodes; answer_rpc refuses it
    // later with its own error code.
    req.jsonrpc = std::move(*it);
  }
  auto method = doc.find("method");
  if (method == doc.end()) return Err(std::string("missing field `method`"));
  if (!method->is_string()) return Err(commands::invalid_type(*method, "a string"));
  req.method = method->get<std::string>();
  // Cut from body rather than from doc, whose id may have been masked or rewritten as a number. An
  // id given as null yields the text "null" and so counts as a notification, like an absent one.
  if (doc.contains("id")) req.id = std::string(member_text(body, "id"));
  if (auto it = doc.find("params"); it != doc.end()) req.params = std::move(*it);
  return req;
}

namespace {

// Joins two pieces of finished JSON without escaping or checking either, so both must already be
// valid JSON text.
std::string write_result_text(std::string_view id_text, std::string_view result_text) {
  std::string text = R"({"jsonrpc":"2.0","id":)";
  text += id_text;
  text += R"(,"result":)";
  text += result_text;
  text += '}';
  return text;
}

}  // namespace

std::string write_response(std::string_view id_text, const Result<nlohmann::json, RpcError>& out) {
  if (out) return write_result_text(id_text, dump_json(*out));
  std::string text = R"({"jsonrpc":"2.0","id":)";
  text += id_text;
  text += R"(,"error":{"code":)";
  text += std::to_string(out.error().code);
  text += R"(,"message":)";
  // Unlike the id, the message is plain text that may quote the client's own input, so it has to
  // be written as an escaped JSON string.
  append_json_string(text, out.error().message);
  text += "}}";
  return text;
}

nlohmann::json tool_list_entries(const ToolRegistry& tools) {
  nlohmann::json list = nlohmann::json::array();
  for (ToolEntry& e : tools.all_tools()) {
    // Brace lists made up of pairs that start with a string become JSON objects. The fields are
    // moved out, so an entry must not be read after this.
    list.push_back({{"description", std::move(e.description)},
                    {"inputSchema", std::move(e.input_schema)},
                    {"name", std::move(e.name)}});
  }
  return list;
}

namespace {

// Pairs enter_blocking with leave_blocking by scope, so the budget's count is restored however the
// scope is left. Copying is disabled because a copy would leave twice for one entry.
class BlockingSection {
 public:
  explicit BlockingSection(ThreadBudget& budget) : budget_(budget) { budget_.enter_blocking(); }
  ~BlockingSection() { budget_.leave_blocking(); }
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  ThreadBudget& budget_;
};

// Failures take two forms. Bad params, an unknown tool or an exception become a JSON-RPC error,
// while a tool that ran and failed gives a normal result with isError true, which the calling
// agent can read.
Result<nlohmann::json, RpcError> call_tool(nlohmann::json params, const RpcContext& ctx,
                                           ThreadBudget& budget) {
  if (!params.is_object()) {
    return Err(RpcError{
        -32602, "tools/call params: " + commands::invalid_type(params, "struct ToolCallParams")});
  }
  auto name = params.find("name");
  if (name == params.end()) {
    return Err(RpcError{-32602, "tools/call params: missing field `name`"});
  }
  if (!name->is_string()) {
    return Err(RpcError{-32602, "tools/call params: " + commands::invalid_type(*name, "a string")});
  }
  std::string tool = name->get<std::string>();
  // Stays null when the member is absent, and the tool is called with that null.
  nlohmann::json arguments;
  if (auto it = params.find("arguments"); it != params.end()) arguments = std::move(*it);

  // Empty after the block means that the call threw, which keeps an exception apart from a
  // ToolError the tool returned.
  std::optional<ToolResult> result;
  std::string panic;
  {
    // The tool may take long: the pool keeps other requests served.
    BlockingSection blocking(budget);
    try {
      result.emplace(ctx.tools->call(tool, std::move(arguments), ctx.state));
    } catch (...) {
      // Must run inside the handler, while there is still a current exception to describe.
      panic = describe_current_exception();
    }
  }
  if (!result) return Err(RpcError{-32603, fmt::format("tool task panicked: {}", panic)});
  if (*result) {
    // Serialised before the value is moved into structuredContent below; the other order would
    // write out a moved-from value.
    std::string text = dump_json(**result);
    nlohmann::json envelope = {
        {"content", nlohmann::json::array({{{"text", std::move(text)}, {"type", "text"}}})},
        {"isError", false}};
    // The protocol's structuredContent is an object: clients (the official
    // SDK among them) refuse a whole result whose structuredContent is an
    // array or null, so such a value travels in the text alone.
    if ((*result)->is_object()) envelope["structuredContent"] = std::move(**result);
    return envelope;
  }
  const ToolError& e = result->error();
  switch (e.kind()) {
    case ToolError::Kind::UnknownTool:
      return Err(RpcError{-32601, fmt::format("unknown tool: {}", e.text())});
    case ToolError::Kind::InvalidParams:
      return Err(RpcError{-32602, e.text()});
    case ToolError::Kind::Rejected:
    case ToolError::Kind::Failed:
      // Both kinds leave the switch for the isError result below.
      break;
  }
  return nlohmann::json{
      {"content", nlohmann::json::array({{{"text", e.text()}, {"type", "text"}}})},
      {"isError", true}};
}

// Has no branch for tools/list, which answer_rpc answers from prepared text before it comes here.
Result<nlohmann::json, RpcError> dispatch(const std::string& method, nlohmann::json params,
                                          const RpcContext& ctx, ThreadBudget& budget) {
  if (method == "initialize") {
    return nlohmann::json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
                          {"protocolVersion", kProtocolVersion},
                          {"serverInfo", {{"name", "quorvane"}, {"version", kServerVersion}}}};
  }
  // Gives null rather than an error, so a client that sends this with an id gets a null result.
  if (method == "notifications/initialized") return nlohmann::json(nullptr);
  if (method == "ping") return nlohmann::json::object();
  if (method == "tools/call") return call_tool(std::move(params), ctx, budget);
  return Err(RpcError{-32601, fmt::format("unknown method: {}", method)});
}

}  // namespace

std::optional<std::string> answer_rpc(std::string_view body, const RpcContext& ctx,
                                      ThreadBudget& budget) {
  auto request = decode_request(body);
  if (!request) {
    // Nothing of the request can be relied on after a failed decode, its id included, so the reply
    // carries a null id.
    return write_response("null", Err(RpcError{-32700, "parse error: " + request.error()}));
  }
  // Checked before is_notification, so a message with a wrong version is answered even when it has
  // no id. The type test comes first because get_ref throws on a null.
  if (!request->jsonrpc.is_string() || request->jsonrpc.get_ref<const std::string&>() != "2.0") {
    return write_response(request->id, Err(RpcError{-32600, "jsonrpc must be \"2.0\""}));
  }
  if (request->method == "tools/list") {
    if (request->is_notification()) return std::nullopt;
    return write_result_text(request->id, ctx.tools_list);
  }
  Result<nlohmann::json, RpcError> outcome =
      dispatch(request->method, std::move(request->params), ctx, budget);
  // Tested only after dispatch, so a notification's method takes effect while its outcome, even an
  // error, is dropped.
  if (request->is_notification()) return std::nullopt;
  return write_response(request->id, outcome);
}

RpcContext RpcContext::make(std::shared_ptr<AppState> state,
                            std::shared_ptr<const ToolRegistry> tools) {
  // Must come before the return, which moves tools away.
  std::string list = dump_json(nlohmann::json{{"tools", tool_list_entries(*tools)}});
  return {std::move(state), std::move(tools), std::move(list)};
}

}  // namespace qv::app::mcp
