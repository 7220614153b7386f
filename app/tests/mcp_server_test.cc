// The tool server's endpoint over real loopback connections: refusals
// before the token, the token itself, the size limit, JSON-RPC decoding and
// methods, tool calls and their failures, slow clients, slow calls, and the
// graceful shutdown.
#include "app/mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/mcp/http.h"
#include "app/mcp/rpc.h"
#include "app/mcp/settings.h"
#include "app/mcp/tests/test_tools.h"
#include "app/spine/state.h"
#include "app/tests/mcp_http.h"
#include "core/fd.h"

namespace qv::app::mcp {
namespace {

using testing::HttpResponse;
using testing::post_request;
using testing::RawClient;
using namespace std::chrono_literals;

class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(2); }
  void TearDown() override {
    if (server_) {
      server_->signal_shutdown();
      server_->join();
    }
  }

  void start_server(size_t workers) {
    ServerOptions options;
    options.workers = workers;
    // Long enough for a 2 MiB body under a sanitizer on a loaded machine.
    options.read_timeout = 3s;
    options.tools = testing::test_tools();
    auto started = start(0, token_, std::make_shared<AppState>("/nonexistent-qv-data"), options);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    port_ = server_->bound().port;
  }

  std::string bearer() const { return "Bearer " + token_; }

  HttpResponse post(std::string_view body, std::string auth = "<token>",
                    std::string_view target = "/mcp", std::string_view extra = "") {
    if (auth == "<token>") auth = bearer();
    RawClient c(port_);
    // A refused body may be cut off while it is being sent; the reply comes
    // all the same.
    (void)c.send(post_request(port_, body, auth, target, extra));
    auto r = c.read();
    EXPECT_TRUE(r.has_value()) << body;
    return r.value_or(HttpResponse{});
  }

  nlohmann::json rpc(std::string_view body) {
    HttpResponse r = post(body);
    EXPECT_EQ(r.status, 200) << body;
    return nlohmann::json::parse(r.body);
  }

  std::string token_ = generate_token();
  std::unique_ptr<RunningServer> server_;
  uint16_t port_ = 0;
};

constexpr std::string_view kUnauthorized =
    R"({"error":{"code":-32600,"message":"unauthorized"},"id":null,"jsonrpc":"2.0"})";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

TEST(McpBearerTest, OnlyTheExactHeaderIsAccepted) {
  const std::string token = generate_token();
  std::string last_differs = token;
  last_differs.back() = last_differs.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  };
  const Case cases[] = {
      {"Bearer " + token, true},
      {std::nullopt, false},
      {"bearer " + token, false},
      {"Bearer  " + token, false},
      {"Bearer " + token + " ", false},
      {"Bearer " + token + "\t", false},
      {token, false},
      {"Bearer " + last_differs, false},
      {"Bearer " + token.substr(1), false},
      {"Bearer", false},
      {"Bearer " + token.substr(0, 41) + "\xc3\xa9", false},  // a UTF-8 letter
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bearer_accepted(c.value ? &*c.value : nullptr, token), c.accepted)
        << c.value.value_or("<none>");
  }
}

// After join the caller may tear down what the tools rely on: by then no
// worker still holds the server, nor the state it shares with the tools.
TEST(McpServerJoinTest, NoWorkerHoldsTheStateOnceJoined) {
  for (int round = 0; round < 50; ++round) {
    auto state = std::make_shared<AppState>("/nonexistent-qv-data");
    const std::weak_ptr<AppState> weak = state;
    ServerOptions options;
    options.workers = 4;
    options.tools = testing::test_tools();
    auto started = start(0, generate_token(), std::move(state), options);
    ASSERT_TRUE(started) << started.error().text();
    std::unique_ptr<RunningServer> server = std::move(*started);
    server->signal_shutdown();
    server->join();
    server.reset();
    ASSERT_TRUE(weak.expired()) << "round " << round;
  }
}

// A refused token is answered once and the connection closes: a request
// pipelined behind it, even with the token, is never run.
TEST_F(McpServerTest, RefusedTokensGet401WithoutEchoingTheIdAndClose) {
  // (Blanks after a header value are not part of it in HTTP; the parser
  // drops them before the rule sees the value.)
  for (const std::string& auth :
       {std::string(), "bearer " + token_, token_, "Bearer  " + token_, "Bearer " + token_ + "x"}) {
    RawClient c(port_);
    (void)c.send(post_request(port_, R"({"jsonrpc":"2.0","id":42,"method":"ping"})", auth) +
                 post_request(port_, kPing, bearer()));
    auto r = c.read();
    ASSERT_TRUE(r) << auth;
    EXPECT_EQ(r->status, 401) << auth;
    EXPECT_EQ(r->header("www-authenticate"), "Bearer realm=\"mcp\"");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(r->body, kUnauthorized);
    EXPECT_TRUE(c.closed_by_server(5s)) << auth;
    EXPECT_FALSE(c.read(50ms)) << "the request behind the refusal was answered";
  }
  HttpResponse ok = post(kPing);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(ok.header("content-type"), "application/json");
}

TEST_F(McpServerTest, MethodsAndPaths) {
  for (const char* method : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE"}) {
    RawClient c(port_);
    c.send(fmt::format("{} /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", method, port_));
    auto r = c.read();
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_EQ(r->header("allow"), "POST");
    EXPECT_EQ(r->body, "");
  }
  for (const char* target : {"/mcp/", "/", "/other", "/MCP"}) {
    HttpResponse r = post(kPing, "<token>", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(post(kPing, "<token>", "/mcp?session=1").status, 200);
}

TEST_F(McpServerTest, LoopbackHostAndOriginOnly) {
  struct Case {
    std::string headers;  // replaces the Host line
    int status;
  };
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  const Case cases[] = {
      {fmt::format("Host: localhost:{}\r\n", port_), 200},
      {fmt::format("Host: LOCALHOST:{}\r\n", port_), 200},
      {host + "Origin: http://localhost:5173\r\n", 200},
      {host + "Origin: http://127.0.0.1\r\n", 200},
      {host + "Origin: https://[::1]:8080\r\n", 200},
      {fmt::format("Host: evil.example:{}\r\n", port_), 403},
      {"Host: 127.0.0.1\r\n", 403},
      {fmt::format("Host: 127.0.0.1:{}\r\n", port_ + 1), 403},
      {"", 403},  // no Host at all
      {host + host, 403},
      {host + "Origin: http://evil.example\r\n", 403},
      {host + "Origin: null\r\n", 403},
      {host + "Origin: http://localhost.evil.example\r\n", 403},
      {host + "Origin: qv://localhost\r\n", 403},
  };
  for (const Case& c : cases) {
    RawClient client(port_);
    // Refused before the token: a wrong one changes nothing.
    for (const std::string& auth : {bearer(), std::string("Bearer wrong")}) {
      if (c.status == 200 && auth != bearer()) continue;
      RawClient cl(port_);
      cl.send(
          fmt::format("POST /mcp HTTP/1.1\r\n{}Authorization: {}\r\nContent-Length: {}\r\n\r\n{}",
                      c.headers, auth, kPing.size(), kPing));
      auto r = cl.read();
      ASSERT_TRUE(r) << c.headers;
      EXPECT_EQ(r->status, c.status) << c.headers;
    }
  }
}

std::string ping_of_size(size_t size) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")";
  const std::string tail = "\"}";
  body.append(size - body.size() - tail.size(), 'x');
  body += tail;
  return body;
}

std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string_view part = body.substr(i, piece);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

TEST_F(McpServerTest, BodySizeLimitHoldsBeforeTheTokenAndForChunkedBodies) {
  const std::string at_limit = ping_of_size(kMaxBodyBytes);
  const std::string over = ping_of_size(kMaxBodyBytes + 1);
  EXPECT_EQ(post(at_limit).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(post(over).status, 413);
  EXPECT_EQ(post(over, "Bearer wrong").status, 413);
  EXPECT_EQ(post(over, "").status, 413);

  // Refused from the headers alone, before a byte of the body is read.
  {
    RawClient c(port_);
    c.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n",
                       port_, kMaxBodyBytes + 1));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // A chunked body's size shows only as it arrives, after the token has
  // been checked with the head: without the token it is never read.
  for (const auto& [body, auth, status] :
       {std::tuple{at_limit, bearer(), 200}, std::tuple{over, bearer(), 413},
        std::tuple{over, std::string("Bearer wrong"), 401}}) {
    RawClient c(port_);
    (void)c.send(
        fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n{}",
                    port_, auth, chunked(body, 100000)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(McpServerTest, JsonRpcEnvelope) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact, or a prefix ending in '*'
  };
  std::string deep_127 = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)";
  std::string deep_128 = deep_127;
  // The request object is the first level.
  deep_127 += std::string(126, '[') + std::string(126, ']') + "}";
  deep_128 += std::string(127, '[') + std::string(127, ']') + "}";
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":2.5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":true,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", 204, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 204, ""},
      {R"({"jsonrpc":"2.0","method":"nope"})", 204, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 204, ""},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})"},
      {R"({"id":7,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})"},
      {R"({"jsonrpc":null,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})"},
      {"", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {"[]", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {"5", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {R"({"jsonrpc":"2.0","id":1})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: missing field `method`"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":3})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: duplicate field `method`"}})"},
      // Beyond the double range is echoed in the id, but never read as a number.
      {R"({"jsonrpc":"2.0","id":1e999,"method":"ping","params":[1e999]})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: number overflow*)"},
      {R"({"jsonrpc":"2.0","id":01e999,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {deep_127, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {deep_128, 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: *)"},
      {R"({"jsonrpc":"2.0","id":"a","method":"Ping"})", 200,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"unknown method: Ping"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quorvane","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":null})"},
  };
  for (const Case& c : cases) {
    HttpResponse r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    if (!c.reply.empty() && c.reply.back() == '*') {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 1)))
          << c.body.substr(0, 80) << " -> " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 80);
    }
    if (c.status == 204) {
      EXPECT_FALSE(r.header("content-length").has_value());
      EXPECT_FALSE(r.header("content-type").has_value());
    }
  }
}

// Ids come back as the client wrote them, byte for byte, whatever a JSON
// library would make of them.
TEST(McpRpcIdTest, IdsAreEchoedAsTheirExactText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", "18446744073709551616"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})", "-9223372036854775809"},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", "1e3"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", "-0"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", "1.50"},
      {R"({"jsonrpc":"2.0","id":1e999,"method":"ping"})", "1e999"},
      {R"({"jsonrpc":"2.0","id":-1E+999,"method":"ping"})", "-1E+999"},
      {R"({"jsonrpc":"2.0","id":)" + std::string(310, '9') + R"(,"method":"ping"})",
       std::string(310, '9')},
      {R"({"jsonrpc":"2.0","id":[1e999,{"a":-2e400}],"method":"ping","params":"1e999"})",
       R"([1e999,{"a":-2e400}])"},
      {R"({"jsonrpc":"2.0","id":1e-999,"method":"ping"})", "1e-999"},
      {R"({"jsonrpc":"2.0","id":"\u0041\"}","method":"ping"})", R"("\u0041\"}")"},
      {R"({"jsonrpc":"2.0","id" : { "a" : [1, "]"] } ,"method":"ping"})", R"({ "a" : [1, "]"] })"},
      {R"({"method":"ping","params":{"id":5},"\u0069d":7})", "7"},
      {"\xEF\xBB\xBF {\"id\":\ttrue\n,\"method\":\"ping\"}", "true"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null"},
  };
  for (const auto& [body, id] : cases) {
    auto req = decode_request(body);
    ASSERT_TRUE(req) << body << ": " << req.error();
    EXPECT_EQ(req->id, id) << body;
    EXPECT_EQ(write_response(req->id, nlohmann::json::object()),
              fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id));
  }
}

// A value that is not an object goes in the text alone: the protocol's
// structuredContent is an object, and clients refuse a result whose
// structuredContent is an array or null.
TEST(McpToolResultTest, OnlyObjectsAreStructuredContent) {
  auto tools = std::make_shared<ToolRegistry>();
  for (const auto& [name, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"object", {{"a", 1}}}, {"array", {1, 2}}, {"null", nullptr}, {"number", 3}}) {
    tools->add(
        {name, "Returns a fixed value.", object_schema({})},
        [value](nlohmann::json, const std::shared_ptr<AppState>&) -> ToolResult { return value; });
  }
  ServerOptions options;
  options.tools = tools;
  const std::string token = generate_token();
  auto server = start(0, token, std::make_shared<AppState>("/nonexistent-qv-data"), options);
  ASSERT_TRUE(server) << server.error().text();
  for (const auto& [name, text, structured] :
       std::vector<std::tuple<std::string, std::string, bool>>{{"object", R"({"a":1})", true},
                                                               {"array", "[1,2]", false},
                                                               {"null", "null", false},
                                                               {"number", "3", false}}) {
    SCOPED_TRACE(name);
    RawClient c((*server)->bound().port);
    ASSERT_TRUE(c.send(post_request(
        (*server)->bound().port,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"("}})",
        "Bearer " + token, "/mcp", "")));
    auto r = c.read();
    ASSERT_TRUE(r);
    const nlohmann::json result = nlohmann::json::parse(r->body)["result"];
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(result["content"][0]["text"], text);
    EXPECT_EQ(result.contains("structuredContent"), structured);
    if (structured) {
      EXPECT_EQ(result["structuredContent"], nlohmann::json::parse(text));
    }
  }
  (*server)->signal_shutdown();
  (*server)->join();
}

TEST_F(McpServerTest, ToolsListAndCalls) {
  nlohmann::json list = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(list["result"]["tools"].size(), 6u);
  EXPECT_EQ(list["result"]["tools"][0],
            (nlohmann::json{{"name", "echo"},
                            {"description", "Returns its arguments."},
                            {"inputSchema", testing::test_tools()->all_tools()[0].input_schema}}));

  auto call = [&](std::string params) {
    return rpc(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + params + "}");
  };
  nlohmann::json echo = call(R"({"name":"echo","arguments":{"text":"hi","times":3,"x":1}})");
  const auto& result = echo["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"], (nlohmann::json{{"text", "hi"}, {"times", 3}}));
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(nlohmann::json::parse(result["content"][0]["text"].get<std::string>()),
            result["structuredContent"]);
  EXPECT_EQ(result["content"][0]["text"], R"({"text":"hi","times":3})");

  // The later of two equal keys inside params wins.
  EXPECT_EQ(call(R"({"name":"refuse","name":"echo","arguments":["x",null]})")["result"]
                                                                             ["structuredContent"],
            (nlohmann::json{{"text", "x"}, {"times", 1}}));

  struct ErrCase {
    std::string params;
    int code;
    std::string message;
  };
  const ErrCase errors[] = {
      {"null", -32602, "tools/call params: invalid type: null, expected struct ToolCallParams"},
      {R"({"arguments":{}})", -32602, "tools/call params: missing field `name`"},
      {R"({"name":5})", -32602, "tools/call params: invalid type: integer `5`, expected a string"},
      {R"({"name":"Echo","arguments":{}})", -32601, "unknown tool: Echo"},
      {R"({"name":"echo ","arguments":{}})", -32601, "unknown tool: echo "},
      {R"({"name":"","arguments":{}})", -32601, "unknown tool: "},
      {R"({"name":"echo"})", -32602, "invalid type: null, expected struct EchoArgs"},
      {R"({"name":"echo","arguments":{}})", -32602, "missing field `text`"},
      {R"({"name":"echo","arguments":[]})", -32602,
       "invalid length 0, expected struct EchoArgs with 2 elements"},
      {R"({"name":"echo","arguments":["a",1,2]})", -32602,
       "invalid length 3, expected fewer elements in array"},
      {R"({"name":"echo","arguments":{"text":1}})", -32602,
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"echo","arguments":{"text":"a","times":-1}})", -32602,
       "invalid value: integer `-1`, expected u32"},
  };
  for (const ErrCase& e : errors) {
    nlohmann::json r = call(e.params);
    EXPECT_EQ(r["id"], 9);
    EXPECT_EQ(r["error"], (nlohmann::json{{"code", e.code}, {"message", e.message}})) << e.params;
    EXPECT_FALSE(r.contains("result"));
  }

  const std::pair<std::string, std::string> tool_failures[] = {
      {"refuse", "test: refused"},
      {"fail", "test: failed"},
      {"project", "no project is currently open in the app"},
  };
  for (const auto& [name, text] : tool_failures) {
    nlohmann::json r = call(R"({"name":")" + name + R"("})");
    EXPECT_EQ(r["result"], (nlohmann::json{{"content", {{{"text", text}, {"type", "text"}}}},
                                           {"isError", true}}))
        << name;
  }
}

TEST_F(McpServerTest, AThrowingToolIsAnInternalErrorAndTheServerCarriesOn) {
  RawClient c(port_);
  c.send(post_request(port_,
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"throw"}})",
                      bearer()));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->body,
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"tool task panicked: boom"}})");
  // Same connection, then a new one.
  c.send(post_request(port_, kPing, bearer()));
  ASSERT_TRUE(c.read());
  EXPECT_EQ(post(kPing).status, 200);
}

TEST_F(McpServerTest, KeepAlivePipeliningAndANotifiedCallThatRunsToTheEnd) {
  RawClient c(port_);
  // Two requests in one write: two replies, in order.
  c.send(post_request(port_, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", bearer()) +
         post_request(port_, R"({"jsonrpc":"2.0","id":2,"method":"ping"})", bearer()));
  auto a = c.read();
  auto b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(nlohmann::json::parse(a->body)["id"], 1);
  EXPECT_EQ(nlohmann::json::parse(b->body)["id"], 2);
  // A tools/call notification answers 204 once the tool has run.
  c.send(post_request(
      port_,
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"slow","arguments":{"ms":200}}})",
      bearer()));
  const auto t0 = std::chrono::steady_clock::now();
  auto n = c.read();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
}

TEST_F(McpServerTest, ASlowBodyIsCutByTheReadTimeout) {
  RawClient c(port_);
  c.send(
      fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\n"
                  "Content-Length: 100\r\n\r\n{{\"jsonrpc\"",
                  port_, bearer()));
  // The read timeout is 3 s: the server gives up well before 20 s.
  auto r = c.read(20s);
  if (r) {
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_TRUE(c.closed_by_server(20s));
  EXPECT_EQ(post(kPing).status, 200);
}

TEST_F(McpServerTest, PingIsAnsweredWhileSlowCallsHoldEveryWorker) {
  // Two workers, four calls of 3 s each: the pool stands spares in.
  // Declared before the calls: should an assertion end the test early, the
  // futures' destructors wait for the calls, which still count here.
  std::atomic<int> finished{0};
  std::vector<std::future<std::optional<HttpResponse>>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      RawClient c(port_);
      c.send(post_request(
          port_,
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":3000}}})",
          bearer()));
      auto r = c.read(20s);
      ++finished;
      return r;
    }));
  }
  std::this_thread::sleep_for(300ms);
  // Idle keep-alive connections hold no worker either.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    idle.back()->send(post_request(port_, kPing, bearer()));
    ASSERT_TRUE(idle.back()->read());
  }
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"].size(), 6u);
  EXPECT_EQ(finished.load(), 0);  // answered while every slow call still ran
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(nlohmann::json::parse(r->body)["result"]["structuredContent"]["sleptMs"], 3000);
  }
}

TEST_F(McpServerTest, ShutdownFinishesCallsInProgressButNotIdleOrSlowClients) {
  RawClient busy(port_);
  busy.send(post_request(
      port_,
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","arguments":{"ms":600}}})",
      bearer()));
  RawClient idle(port_);
  idle.send(post_request(port_, kPing, bearer()));
  ASSERT_TRUE(idle.read());
  RawClient partial(port_);
  partial.send(fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 50\r\n\r\n{{", port_));
  std::this_thread::sleep_for(150ms);

  server_->signal_shutdown();
  EXPECT_TRUE(idle.closed_by_server(2s));
  // New connections are refused at once.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(RawClient(port_).connected());
  // The call in progress still gets its reply.
  auto r = busy.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->body)["result"]["structuredContent"]["sleptMs"], 600);
  server_->join();
  EXPECT_TRUE(partial.closed_by_server(1s));
  server_.reset();
}

// A request the server cannot frame, or may not serve, or whose framing it
// cannot trust for what follows, is answered once and the connection
// closes: nothing after it on the connection is run, not even a valid
// request hidden behind it.
TEST_F(McpServerTest, UnframableRequestsAreAnsweredOnceThenClosed) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  const std::string auth = "Authorization: " + bearer() + "\r\n";
  const std::string ping = fmt::format("Content-Length: {}\r\n\r\n{}", kPing.size(), kPing);
  const std::string hidden =
      post_request(port_, R"({"jsonrpc":"2.0","id":99,"method":"ping"})", bearer());
  const std::string many_headers = [] {
    std::string h;
    for (int i = 0; i < 101; ++i) h += fmt::format("X-H{}: v\r\n", i);
    return h;
  }();
  struct Case {
    std::string name;
    std::string bytes;  // followed by the hidden request
    int status;
  };
  const Case cases[] = {
      {"unknown method", "FOO /mcp HTTP/1.1\r\n" + host + ping, 405},
      {"GET", "GET /mcp HTTP/1.1\r\n" + host + "\r\n", 405},
      {"unknown method elsewhere", "FOO /x HTTP/1.1\r\n" + host + "\r\n", 404},
      {"HTTP/9.9", "POST /mcp HTTP/9.9\r\n" + host + auth + ping, 505},
      {"garbage line", "hello there\r\n\r\n", 400},
      {"two blanks in the request line", "POST  /mcp HTTP/1.1\r\n" + host + auth + ping, 400},
      {"bare LF", "POST /mcp HTTP/1.1\n" + host + auth + ping, 400},
      {"over-long header",
       "POST /mcp HTTP/1.1\r\n" + host + "X-Long: " + std::string(kMaxHeadBytes, 'x') + "\r\n" +
           auth + ping,
       431},
      {"too many headers", "POST /mcp HTTP/1.1\r\n" + host + many_headers + auth + ping, 431},
      {"header without a colon", "POST /mcp HTTP/1.1\r\n" + host + "X-Bad\r\n" + auth + ping, 400},
      {"blank before the colon",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Transfer-Encoding : chunked\r\n\r\n" + "0\r\n\r\n",
       400},
      {"folded header", "POST /mcp HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n" + auth + ping, 400},
      {"control byte in a value", "POST /mcp HTTP/1.1\r\n" + host + "X-A: a\x01\r\n" + auth + ping,
       400},
      {"empty Origin", "POST /mcp HTTP/1.1\r\n" + host + "Origin:\r\n" + auth + ping, 403},
      {"blank Origin", "POST /mcp HTTP/1.1\r\n" + host + "Origin:  \r\n" + auth + ping, 403},
      {"signed length", "POST /mcp HTTP/1.1\r\n" + host + auth + "Content-Length: +2\r\n\r\n{}",
       400},
      {"two lengths",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"length and chunked",
       "POST /mcp HTTP/1.1\r\n" + host + auth +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunk data without its CRLF",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}XY\r\n0\r\n\r\n", kPing.size(), kPing),
       400},
      {"chunk size not hex",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk over the limit",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", kMaxBodyBytes + 1),
       413},
      {"HTTP/1.0 chunked, served",
       "POST /mcp HTTP/1.0\r\nConnection: keep-alive\r\n" + host + auth +
           "Transfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kPing.size(), kPing),
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    (void)client.send(c.bytes + hidden);
    auto r = client.read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(r->header("allow"), "POST");
    }
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server(5s));
    EXPECT_FALSE(client.read(50ms)) << "the hidden request was answered";
  }

  // What strictness still lets through: a chunk extension, blanks around a
  // value, an HTTP/1.0 client asking for keep-alive, a blank line before a
  // request; each keeps the connection for the next request.
  const std::string body = std::string(kPing);
  const std::pair<std::string, std::string> accepted[] = {
      {"chunk extension", "POST /mcp HTTP/1.1\r\n" + host + auth +
                              "Transfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x} ;ext=1\r\n{}\r\n0\r\n\r\n", body.size(), body)},
      {"blanks around values", "POST /mcp HTTP/1.1\r\nHost:\t127.0.0.1:" + std::to_string(port_) +
                                   " \r\nAuthorization:   " + bearer() + "\t\r\n" + ping},
      {"HTTP/1.0 keep-alive",
       "POST /mcp HTTP/1.0\r\nConnection: keep-alive\r\n" + host + auth + ping},
      {"blank line first", "\r\nPOST /mcp HTTP/1.1\r\n" + host + auth + ping},
      {"length with leading zeros",
       "POST /mcp HTTP/1.1\r\n" + host + auth +
           fmt::format("Content-Length: {:014}\r\n\r\n{}", kPing.size(), kPing)},
  };
  for (const auto& [name, bytes] : accepted) {
    SCOPED_TRACE(name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(bytes + hidden));
    auto a = client.read(5s);
    auto b = client.read(5s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(b->body, R"({"jsonrpc":"2.0","id":99,"result":{}})");
  }
}

// The checks and the token come with the head: a refused head gets its
// refusal before a byte of the body is sent (in place of "100 Continue"
// when the client waits for one), and the connection closes; a client
// holding a large body back holds nothing of the server's.
TEST_F(McpServerTest, TheHeadIsRefusedBeforeTheBody) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  const std::string auth = "Authorization: " + bearer() + "\r\n";
  struct Case {
    std::string name;
    std::string headers;
    size_t length;
    int status;
  };
  const Case cases[] = {
      {"foreign Host", "Host: evil.example\r\n" + auth, kPing.size(), 403},
      {"foreign Origin", host + "Origin: http://evil.example\r\n" + auth, kPing.size(), 403},
      {"over the limit", host + auth, kMaxBodyBytes + 1, 413},
      {"no token", host, kMaxBodyBytes, 401},
      {"wrong token", host + "Authorization: Bearer wrong\r\n", kMaxBodyBytes, 401},
  };
  for (const Case& c : cases) {
    for (const std::string_view expect : {"", "Expect: 100-continue\r\n"}) {
      SCOPED_TRACE(c.name + (expect.empty() ? "" : ", expecting 100"));
      RawClient client(port_);
      ASSERT_TRUE(client.send(fmt::format("POST /mcp HTTP/1.1\r\n{}{}Content-Length: {}\r\n\r\n",
                                          c.headers, expect, c.length)));
      auto r = client.read(5s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_TRUE(client.closed_by_server(5s));
    }
  }
  RawClient c(port_);
  ASSERT_TRUE(c.send(
      fmt::format("POST /mcp HTTP/1.1\r\n{}{}Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                  host, auth, kPing.size())));
  auto interim = c.read(5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send(kPing));
  auto r = c.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A server of the test tools for a load test, started with its own options
// and stopped once the test has ended, however it ends.
struct LoadServer {
  explicit LoadServer(ServerOptions options) {
    options.tools = testing::test_tools();
    auto started = start(0, token, std::make_shared<AppState>("/nonexistent-qv-data"), options);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return;
    server = std::move(*started);
    running = true;
    port = server->bound().port;
  }
  ~LoadServer() {
    if (!running) return;
    server->signal_shutdown();
    server->join();
  }
  LoadServer(const LoadServer&) = delete;
  LoadServer& operator=(const LoadServer&) = delete;

  const std::string token = generate_token();
  std::unique_ptr<RunningServer> server;
  bool running = false;
  uint16_t port = 0;
};

// The kernel's queues of a TCP socket on this machine: bytes sent and not
// yet acknowledged (on loopback: not yet taken into the peer's receive
// buffer) and bytes received and not yet read; for a listener, rx counts
// the connections waiting to be accepted.
struct SocketQueues {
  size_t tx = 0;
  size_t rx = 0;
  friend bool operator==(const SocketQueues&, const SocketQueues&) = default;
};

// The IPv4 socket with this local and remote port (remote 0: a listener),
// from /proc/net/tcp; none when there is none or the table cannot be read.
std::optional<SocketQueues> socket_queues(uint16_t local, uint16_t remote) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  auto port_of = [](const std::string& address) {
    return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues)) continue;
    if (port_of(local_address) != local || port_of(remote_address) != remote) continue;
    return SocketQueues{std::stoul(queues.substr(0, 8), nullptr, 16),
                        std::stoul(queues.substr(9), nullptr, 16)};
  }
  return std::nullopt;
}

// Polls until done() holds or the timeout has passed; whether it held.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Descriptors this process has open, or none when it cannot open one to
// count them with.
std::optional<size_t> open_descriptors() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  if (ec) return std::nullopt;
  return n - 1;  // the directory's own
}

std::string ping_with_id(uint16_t port, const std::string& token, int id) {
  return post_request(port, fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id),
                      "Bearer " + token);
}

// Clients that trickle their requests, or stream headers without end, hold
// neither a worker nor unbounded memory: pings on other connections are
// answered meanwhile, and every such client is cut off.
TEST(McpServerLoadTest, TricklesAndHeaderFloodsLeavePingsAnswered) {
  ServerOptions options;
  options.workers = 2;
  options.read_timeout = 6s;  // far longer than a ping may wait below
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  const std::string& token = server.token;

  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<int> cut_off{0};
  std::vector<std::thread> clients;
  // However the test ends, the clients stop and are waited for.
  struct Stop {
    std::atomic<bool>& done;
    std::vector<std::thread>& clients;
    ~Stop() {
      done = true;
      for (auto& t : clients) t.join();
    }
  } stop{done, clients};
  // Sixteen tricklers: a byte of the head every 20 ms; the read timeout
  // ends them however they keep sending.
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, port] {
      RawClient c(port);
      const std::string bytes =
          fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: {}\r\n", port,
                      std::string(500, 'x'));
      bool first = true;
      for (char ch : bytes) {
        if (done || !c.send(std::string_view(&ch, 1))) break;
        if (std::exchange(first, false)) ++started;
        if (c.closed_by_server(20ms)) {
          ++cut_off;
          return;
        }
      }
    });
  }
  // One client streams header lines as fast as it can.
  std::optional<HttpResponse> flood_reply;
  clients.emplace_back([&, port] {
    RawClient c(port);
    std::string line = "X-Flood: " + std::string(100, 'y') + "\r\n";
    bool sent = c.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port));
    while (sent && !done) sent = c.send(line);
    flood_reply = c.read(2s);
  });

  ASSERT_TRUE(wait_until([&] { return started == 16; }, 30s));
  for (int i = 0; i < 10; ++i) {
    RawClient c(port);
    ASSERT_TRUE(c.send(post_request(port, kPing, "Bearer " + token)));
    auto r = c.read(4s);  // a trickler would hold a worker for 6 s
    ASSERT_TRUE(r) << "ping " << i;
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(50ms);
  }
  // Each trickler has bytes for 11 s: cut off by the read timeout first.
  EXPECT_TRUE(wait_until([&] { return cut_off == 16; }, 60s)) << cut_off.load();
  done = true;
  for (auto& t : clients) t.join();
  clients.clear();
  ASSERT_TRUE(flood_reply);
  EXPECT_EQ(flood_reply->status, 431);
}

// No worker waits on a client that does not read its replies. Clients
// without the token that pipeline requests get one 401 and are closed;
// clients with it whose replies pile up unread hold no worker meanwhile,
// and are closed once a reply has not been taken within the write timeout.
TEST(McpServerLoadTest, PingsAreAnsweredWhileClientsPipelineAndNeverRead) {
  ServerOptions options;
  options.workers = 2;
  // Each stalled reply would hold a worker this long, well past the time a
  // ping below is given.
  options.write_timeout = 8s;
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  const std::string& token = server.token;

  std::string unauthorised;
  for (int i = 0; i < 200; ++i) unauthorised += post_request(port, kPing, "");
  // 0.2 MB replies asked for in 20 MB of requests: more, either way, than
  // the socket buffers hold for a client that does not read and a server
  // that stops reading.
  const std::string echo = post_request(
      port,
      fmt::format(
          R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"{}"}}}}}})",
          std::string(100000, 'e')),
      "Bearer " + token);
  std::string authorised;
  for (int i = 0; i < 200; ++i) authorised += echo;

  std::vector<std::unique_ptr<RawClient>> refused;
  for (int i = 0; i < 4; ++i) {
    refused.push_back(std::make_unique<RawClient>(port));
    (void)refused.back()->send(unauthorised);  // may be cut short by the close
  }
  std::vector<std::unique_ptr<RawClient>> stalled;  // as many as workers
  for (size_t i = 0; i < options.workers; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port));
    stalled.back()->set_send_timeout(60s);
  }
  // Each blocks once the server stops reading behind an unsent reply, and
  // fails when the server closes; the futures wait for them, however the
  // checks below end.
  std::vector<std::future<bool>> senders;
  for (auto& c : stalled) {
    senders.push_back(
        std::async(std::launch::async, [&c, &authorised] { return c->send(authorised); }));
  }
  // The pings come once the server holds every stalled client: requests of
  // it left unread, a reply going out that it does not take, nothing
  // changing between two looks.
  std::vector<std::optional<SocketQueues>> seen(stalled.size());
  const bool held = wait_until(
      [&] {
        bool all = true;
        for (size_t i = 0; i < stalled.size(); ++i) {
          auto q = socket_queues(port, stalled[i]->local_port());
          all = all && q && seen[i] && *q == *seen[i] && q->rx > 0 && q->tx > 0;
          seen[i] = q;
        }
        return all;
      },
      60s);
  ASSERT_TRUE(held) << "the server went on reading from a client that does not read";
  for (int i = 0; i < 5; ++i) {
    RawClient c(port);
    ASSERT_TRUE(c.send(post_request(port, kPing, "Bearer " + token)));
    auto r = c.read(5s);
    ASSERT_TRUE(r) << "ping " << i;
    EXPECT_EQ(r->status, 200);
  }
  for (auto& c : refused) {
    auto r = c->read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(c->closed_by_server(5s));
  }
  // Closed once the write timeout has passed, and the rest never read.
  for (auto& f : senders) {
    ASSERT_EQ(f.wait_for(options.write_timeout + 30s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
}

// A client with the token that pipelines pings and never reads is served
// a few replies, then no more until it reads: its requests are left
// unread, its replies in the kernel stay a few kilobytes (not the whole
// burst), and another client is answered meanwhile. Once it reads, the
// rest of its requests are answered, in order; one that goes away instead
// (reset, its replies untaken) is let go at once, not at its write
// timeout.
TEST(McpServerLoadTest, AClientThatDoesNotReadIsServedAFewRepliesUntilItReads) {
  ServerOptions options;
  options.workers = 8;           // as many as the application starts on this machine's kind
  options.write_timeout = 300s;  // never reached here
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  constexpr int kClients = 8;
  constexpr int kRequests = 2000;  // about 210 KB of replies each
  std::string pipelined;
  for (int id = 1; id <= kRequests; ++id) pipelined += ping_with_id(port, server.token, id);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port, 4096));
    clients.back()->set_send_timeout(300s);
  }
  // Each sender blocks once the server stops reading, and goes on once its
  // client reads.
  std::vector<std::future<bool>> senders;
  for (auto& c : clients) {
    senders.push_back(
        std::async(std::launch::async, [&c, &pipelined] { return c->send(pipelined); }));
  }
  // Should a check below end the test, the senders fail at once rather
  // than wait for a server that no longer reads.
  struct Unblock {
    std::vector<std::unique_ptr<RawClient>>& clients;
    ~Unblock() {
      for (auto& c : clients) c->shutdown();
    }
  } unblock{clients};
  struct Look {
    SocketQueues server;
    size_t unread = 0;
    bool operator==(const Look&) const = default;
  };
  std::vector<std::optional<Look>> seen(kClients);
  const bool held = wait_until(
      [&] {
        bool all = true;
        for (int i = 0; i < kClients; ++i) {
          auto q = socket_queues(port, clients[i]->local_port());
          std::optional<Look> look;
          if (q) look = Look{*q, clients[i]->unread()};
          all = all && look && seen[i] && *look == *seen[i] && look->server.rx > 0;
          seen[i] = look;
        }
        return all;
      },
      60s);
  ASSERT_TRUE(held) << "the server went on reading from clients that do not read";
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(seen[i]->server.tx, 256u * 1024);
    // A few replies' worth; all of them would be 210 KB.
    EXPECT_LE(seen[i]->server.tx + seen[i]->unread, 64u * 1024);
  }
  RawClient agent(port);
  ASSERT_TRUE(agent.send(ping_with_id(port, server.token, 7)));
  auto r = agent.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","id":7,"result":{}})");

  // Others go: each gives up sending once the server has stopped
  // reading, then closes with replies unread, which resets the connection;
  // the server's end closes too.
  {
    constexpr int kLeavers = 16;
    std::vector<std::unique_ptr<RawClient>> leavers;
    for (int i = 0; i < kLeavers; ++i) {
      leavers.push_back(std::make_unique<RawClient>(port, 4096));
      leavers.back()->set_send_timeout(1s);
    }
    std::vector<std::future<void>> giving_up;
    for (auto& c : leavers) {
      giving_up.push_back(std::async(std::launch::async, [&c, &pipelined] {
        while (c->send(pipelined)) {
        }
      }));
    }
    for (auto& f : giving_up) f.get();
    const std::optional<size_t> before = open_descriptors();
    ASSERT_TRUE(before);
    leavers.clear();
    EXPECT_TRUE(wait_until(
        [&] {
          const std::optional<size_t> now = open_descriptors();
          return now && *now <= *before - 2 * kLeavers;
        },
        20s))
        << "the server held on to connections that were reset";
  }

  for (int i = 0; i < kClients; ++i) {
    for (int id = 1; id <= kRequests; ++id) {
      auto reply = clients[i]->read(30s);
      ASSERT_TRUE(reply) << "client " << i << ", reply " << id;
      ASSERT_EQ(reply->body, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id));
    }
  }
  for (auto& f : senders) EXPECT_TRUE(f.get());
}

// Connections take turns: a client pipelining a long burst is served a
// few requests at a time, so another client's request that arrives in the
// middle of the burst is answered before the burst ends. One worker, so
// nothing but the turns can let the other client in; the arrival times the
// kernel records give the order in which the server sent the replies.
TEST(McpServerLoadTest, APipelinedBurstDoesNotHoldOffAnotherClient) {
  ServerOptions options;
  options.workers = 1;
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  constexpr int kRequests = 20000;  // 4 MB of requests
  const std::string ping = ping_with_id(port, server.token, 1);
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += ping;

  // Should the burst be nearly over before the other request is in (a
  // loaded machine can hold a thread back that long), the round proves
  // nothing and another is run.
  for (int round = 0; round < 3; ++round) {
    RawClient pipeliner(port);
    pipeliner.stamp_arrivals();
    pipeliner.set_send_timeout(120s);
    std::atomic<size_t> to_send{burst.size()};
    auto sender = std::async(std::launch::async, [&] {
      constexpr size_t kPiece = 65536;
      for (size_t at = 0; at < burst.size(); at += kPiece) {
        if (!pipeliner.send(std::string_view(burst).substr(at, kPiece))) return false;
        to_send -= std::min(kPiece, burst.size() - at);
      }
      return true;
    });
    std::atomic<int> answered{0};
    auto reader = std::async(std::launch::async, [&] {
      while (answered < kRequests && pipeliner.read(60s)) ++answered;
    });
    ASSERT_TRUE(wait_until([&] { return answered > 0; }, 60s));
    RawClient other(port);
    other.stamp_arrivals();
    ASSERT_TRUE(other.send(ping));
    // What of the burst the server had still to read once the other
    // request was in.
    auto left = [&] {
      auto q = socket_queues(port, pipeliner.local_port());
      return to_send + pipeliner.unsent() + (q ? q->rx : 0);
    };
    const size_t left_then = left();
    auto r = other.read(60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(sender.get());
    reader.get();
    ASSERT_EQ(answered.load(), kRequests);
    if (left_then < 256 * 1024) continue;  // a few turns take far less
    ASSERT_TRUE(other.last_arrival() && pipeliner.last_arrival());
    EXPECT_LT(*other.last_arrival(), *pipeliner.last_arrival())
        << "the other client waited for the whole burst (" << left_then
        << " bytes of it were still unread when its request came)";
    return;
  }
  FAIL() << "in three rounds the burst was nearly over before the other request came";
}

// At the connection cap, connections that have had nothing answered make
// room first, oldest first, whatever they are doing; one that has is kept
// while any other can go, and of those the one idle longest goes first.
// One worker: it accepts the clients in the order they connect.
TEST(McpServerLoadTest, AtTheCapConnectionsWithNothingAnsweredGoFirst) {
  ServerOptions options;
  options.workers = 1;
  options.max_connections = 4;
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  const std::string& token = server.token;
  auto ping = [&](RawClient& c) {
    if (!c.send(post_request(port, kPing, "Bearer " + token))) return false;
    auto r = c.read(10s);
    return r && r->status == 200;
  };

  RawClient agent(port);
  ASSERT_TRUE(ping(agent));
  std::vector<std::unique_ptr<RawClient>> others;  // two trickling a request, one silent
  for (const std::string_view bytes : {"POST /mcp HTTP/1.1\r\n", "POST /mcp HTTP/1.1\r\n", ""}) {
    others.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(others.back()->send(bytes));
  }
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (auto& other : others) {
    newcomers.push_back(std::make_unique<RawClient>(port));
    EXPECT_TRUE(other->closed_by_server(10s));
  }
  EXPECT_TRUE(ping(agent));

  // Every one has had a request answered: the one idle longest makes room.
  for (auto& c : newcomers) ASSERT_TRUE(ping(*c));
  RawClient last(port);
  EXPECT_TRUE(agent.closed_by_server(10s));
  EXPECT_TRUE(ping(*newcomers.back()));
  EXPECT_TRUE(ping(last));
}

// At the cap, connections that stall with the token (a head with it, then
// a body held back) and keep coming never cost an agent its keep-alive:
// they have had nothing answered, so they make room, the newest arrivals
// (whose heads wait unread as they are accepted) included; a fresh agent
// connection is answered too.
TEST(McpServerLoadTest, AtTheCapStalledConnectionsWithTheTokenGoBeforeAnAgentsKeepAlive) {
  ServerOptions options;
  options.workers = 2;
  options.max_connections = 6;
  options.read_timeout = 300s;  // the stalled stay stalled
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  const std::string auth = "Bearer " + server.token;
  const std::string stalled_head = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\n"
      "Content-Length: 1000\r\n\r\n{{\"jsonrpc\"",
      port, auth);
  auto ping = [&](RawClient& c) {
    if (!c.send(post_request(port, kPing, auth))) return false;
    auto r = c.read(10s);
    return r && r->status == 200;
  };

  RawClient agent(port);
  ASSERT_TRUE(ping(agent));
  std::vector<std::unique_ptr<RawClient>> stalled;
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(stalled.back()->send(stalled_head));
    if (ping(agent)) ++answered;
    if (i % 8 == 7) {
      RawClient fresh(port);
      EXPECT_TRUE(ping(fresh)) << "a fresh agent connection at stalled client " << i;
    }
  }
  EXPECT_EQ(answered, 40);
  // The cap held: the stalled ones made room for each other.
  EXPECT_TRUE(wait_until(
      [&] {
        size_t open = 0;
        for (auto& c : stalled) open += c->closed_by_server(10ms) ? 0 : 1;
        return open < options.max_connections;
      },
      30s));
}

// At the cap with no connection that can make room (the one there is being
// served), new connections are closed at once, not left waiting in the
// queue: once there is room, the next client gets in without waiting
// behind them.
TEST(McpServerLoadTest, AtTheCapWithNoRoomNewConnectionsAreClosedAtOnce) {
  ServerOptions options;
  options.workers = 2;
  options.max_connections = 1;
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  const std::string& token = server.token;

  RawClient busy(port);
  ASSERT_TRUE(busy.send(post_request(
      port,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":800}}})",
      "Bearer " + token)));
  // The call has begun once the server has taken the request in.
  ASSERT_TRUE(wait_until(
      [&] {
        auto q = socket_queues(port, busy.local_port());
        return q && q->rx == 0;
      },
      10s));
  std::vector<std::unique_ptr<RawClient>> queued;
  for (int i = 0; i < 40; ++i) queued.push_back(std::make_unique<RawClient>(port));
  // All within a second: one every 50 ms, as when accepting paused, would
  // take two.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (auto& c : queued) {
    EXPECT_TRUE(c->closed_by_server(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now())));
  }

  ASSERT_TRUE(busy.read(5s));
  // The reply can arrive a moment before the server is done with the
  // connection, and a client in that moment is closed at once too: the
  // client tries again.
  EXPECT_TRUE(wait_until(
      [&] {
        RawClient late(port);
        if (!late.send(post_request(port, kPing, "Bearer " + token))) return false;
        auto r = late.read(5s);
        return r && r->status == 200;
      },
      20s));
}

// Out of descriptors, the server pauses accepting instead of spinning on a
// listener that stays readable, and takes clients again once descriptors
// are free.
TEST(McpServerLoadTest, OutOfDescriptorsAcceptPausesAndResumes) {
  ServerOptions options;
  options.workers = 2;
  options.max_connections = 100000;  // the descriptor limit is what runs out
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  const std::string& token = server.token;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but the one the client's socket then gets: the
  // server has nothing to accept with and no connection of its own to close.
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::dup(STDERR_FILENO));
    if (!fd.valid()) break;
    filler.push_back(std::move(fd));
  }
  ASSERT_FALSE(filler.empty());
  filler.pop_back();
  auto waiting = std::make_unique<RawClient>(port);
  std::this_thread::sleep_for(100ms);
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  const auto used = cpu() - before;
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Two workers spinning on accept would use most of the half second.
  EXPECT_LT(used, 250ms);

  // Once descriptors are free the waiting client is taken, and new ones.
  ASSERT_TRUE(waiting->send(post_request(port, kPing, "Bearer " + token)));
  auto first = waiting->read(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  RawClient c(port);
  ASSERT_TRUE(c.send(post_request(port, kPing, "Bearer " + token)));
  auto r = c.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The server never takes the process's last descriptors: with a low limit
// and more clients than it leaves room for, it stops accepting (or makes
// room among its own) before the process reaches the limit, counting every
// descriptor the process has open, so the application's own files still
// open; and it still answers an agent.
TEST(McpServerLoadTest, ClientsFloodingALowDescriptorLimitLeaveFilesOpening) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 256) GTEST_SKIP() << "the hard limit is below 256";
  // Restored however the test ends, after the server has stopped.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  ServerOptions options;
  options.workers = 2;
  options.max_connections = 100000;  // the descriptors are what runs out
  LoadServer server(options);
  ASSERT_TRUE(server.running);
  const uint16_t port = server.port;
  // Silent clients: more than the limit leaves room for beside their
  // server ends. Their sockets are made before any connects: made while
  // the server accepts, they would be this process taking its own reserve.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 160; ++i) flood.push_back(std::make_unique<RawClient>());
  for (auto& c : flood) ASSERT_TRUE(c->connect(port));
  // The server has taken every client (keeping it or closing another of
  // its own for it) or left it waiting, and the count stays put.
  std::optional<size_t> seen;
  const bool settled = wait_until(
      [&] {
        auto listener = socket_queues(port, 0);
        auto now = open_descriptors();
        if (!now) return true;  // out of descriptors: the check below says so
        const bool same = seen == now;
        seen = now;
        return same && listener && listener->rx == 0;
      },
      60s);
  ASSERT_TRUE(settled);
  std::vector<UniqueFd> files;
  for (int i = 0; i < 16; ++i) {
    files.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(files.back().valid()) << "file " << i << ": " << std::strerror(errno);
  }
  files.clear();
  flood.resize(100);  // room for an agent's client end
  RawClient agent(port);
  ASSERT_TRUE(agent.send(ping_with_id(port, server.token, 3)));
  auto r = agent.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace qv::app::mcp
