// Tool server endpoint: sockets, worker pool, HTTP checks and JSON-RPC.
#include "app/mcp/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "app/json.h"
#include "app/runtime.h"
#include "core/fd.h"

namespace qv::app::mcp {

using Clock = std::chrono::steady_clock;

std::string BoundAddress::to_string() const {
  return fmt::format("{}:{}", ip, port);
}

// ---------------------------------------------------------------------------
// Checks before the body is decoded.

bool bearer_accepted(const std::string* value, std::string_view token) {
  if (!value) return false;
  for (const char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (value->size() < kScheme.size() || value->compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  const std::string_view presented = std::string_view(*value).substr(kScheme.size());
  // Every token has the same length, so checking it first leaks nothing; the
  // bytes are then compared without stopping at the first difference.
  if (presented.size() != token.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(token[i]);
  }
  return diff == 0;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool loopback_host_name(std::string_view host) {
  return host == "127.0.0.1" || iequals(host, "localhost") || host == "[::1]";
}

}  // namespace

bool host_accepted(const std::string* host, uint16_t port) {
  if (!host) return false;
  const std::string_view h(*host);
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = h.substr(0, colon);
  const std::string_view port_text = h.substr(colon + 1);
  if (!all_digits(port_text) || std::stoul(std::string(port_text)) != port) return false;
  // The listener is IPv4 only; [::1] cannot reach it.
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool origin_accepted(const std::string* origin) {
  if (!origin) return true;
  std::string_view o(*origin);
  size_t scheme_end = o.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = o.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  std::string_view rest = o.substr(scheme_end + 3);
  std::string_view name = rest;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    name = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
  } else {
    const size_t colon = rest.find(':');
    name = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
  return loopback_host_name(name);
}

// ---------------------------------------------------------------------------
// JSON-RPC decoding.

namespace {

constexpr size_t kMaxDepth = 128;  // levels refused, the request object being the first

// Builds the request's JSON value, refusing a repeated member of the
// request object itself and nesting of kMaxDepth levels, and keeping the
// later of two equal keys anywhere else.
class RequestReader {
 public:
  using json = nlohmann::json;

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
    if (stack_.size() == 1 && stack_.front()->contains(k)) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = reader_message(e.what());
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // nlohmann's "[json.exception.parse_error.101] parse error at line 1,
  // column 1: syntax error …" as "syntax error … at line 1, column 1".
  static std::string reader_message(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      const size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    constexpr std::string_view kAt = "parse error at ";
    if (what.starts_with(kAt)) {
      const size_t colon = what.find(": ");
      if (colon != std::string_view::npos) {
        return fmt::format("{} at {}", what.substr(colon + 2),
                           what.substr(kAt.size(), colon - kAt.size()));
      }
    }
    return std::string(what);
  }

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
    slot = json(std::forward<V>(v));
    return &slot;
  }
  template <class V>
  bool add(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json container) {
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

  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<RpcRequest, std::string> decode_request(std::string_view body) {
  RequestReader reader;
  const bool ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return Err(reader.error());
  nlohmann::json& doc = reader.root();
  if (!doc.is_object()) return Err(commands::invalid_type(doc, "struct RpcRequest"));

  RpcRequest req;
  if (auto it = doc.find("jsonrpc"); it != doc.end()) {
    if (!it->is_string() && !it->is_null()) {
      return Err(commands::invalid_type(*it, "a string"));
    }
    req.jsonrpc = std::move(*it);
  }
  auto method = doc.find("method");
  if (method == doc.end()) return Err(std::string("missing field `method`"));
  if (!method->is_string()) return Err(commands::invalid_type(*method, "a string"));
  req.method = method->get<std::string>();
  if (auto it = doc.find("id"); it != doc.end()) req.id = std::move(*it);
  if (auto it = doc.find("params"); it != doc.end()) req.params = std::move(*it);
  return req;
}

std::string write_response(const nlohmann::json& id, const Result<nlohmann::json, RpcError>& out) {
  std::string text = R"({"jsonrpc":"2.0","id":)";
  text += dump_json(id);
  if (out) {
    text += R"(,"result":)";
    text += dump_json(*out);
  } else {
    text += R"(,"error":{"code":)";
    text += std::to_string(out.error().code);
    text += R"(,"message":)";
    append_json_string(text, out.error().message);
    text += '}';
  }
  text += '}';
  return text;
}

nlohmann::json tool_list_entries(const ToolRegistry& tools) {
  nlohmann::json list = nlohmann::json::array();
  for (ToolEntry& e : tools.all_tools()) {
    list.push_back({{"description", std::move(e.description)},
                    {"inputSchema", std::move(e.input_schema)},
                    {"name", std::move(e.name)}});
  }
  return list;
}

// ---------------------------------------------------------------------------
// Threads that may block.

namespace {

// What a worker tells the server around a wait of unknown length (a tool
// call), so that the server keeps enough other workers able to run.
class ThreadBudget {
 public:
  virtual ~ThreadBudget() = default;
  virtual void enter_blocking() = 0;
  virtual void leave_blocking() = 0;
};

class BlockingSection {
 public:
  explicit BlockingSection(ThreadBudget& budget) : budget_(budget) { budget_.enter_blocking(); }
  ~BlockingSection() { budget_.leave_blocking(); }
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  ThreadBudget& budget_;
};

// ---------------------------------------------------------------------------
// One connection's byte stream as cpp-httplib reads and writes it.

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Reads through a buffer with a deadline for the whole request, and gives
// up waiting as soon as the server stops; writes are collected and sent in
// one go after the reply is complete (and before any further read, for an
// interim "100 Continue").
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, int stop_fd, std::chrono::milliseconds write_timeout)
      : fd_(fd), stop_fd_(stop_fd), write_timeout_(write_timeout) {}

  void begin_request(Clock::time_point read_deadline) { read_deadline_ = read_deadline; }
  bool has_buffered() const { return in_off_ < in_len_; }

  bool is_readable() const override { return has_buffered() || wait_readable(); }
  bool is_writable() const override { return !broken_; }

  ssize_t read(char* ptr, size_t size) override {
    if (!has_buffered()) {
      if (!flush()) return -1;
      if (!fill()) return eof_ ? 0 : -1;
    }
    const size_t n = std::min(size, in_len_ - in_off_);
    std::memcpy(ptr, in_.data() + in_off_, n);
    in_off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (broken_) return -1;
    out_.append(ptr, size);
    if (out_.size() >= kFlushAt && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  void set_ports(int peer, int local) {
    peer_port_ = peer;
    local_port_ = local;
  }

  // Sends what was written; false when the client does not take it in time.
  bool flush() {
    size_t done = 0;
    const Clock::time_point deadline = Clock::now() + write_timeout_;
    while (done < out_.size()) {
      const ssize_t n =
          ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    }
    const bool ok = done == out_.size();
    out_.clear();
    if (!ok) broken_ = true;
    return ok;
  }

 private:
  static constexpr size_t kBufferSize = 16384;
  static constexpr size_t kFlushAt = 65536;

  // Waits until the descriptor is readable, the request's time is up or
  // the server stops; true only in the first case.
  bool wait_readable() const {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int rc = ::poll(p, 2, remaining_ms(read_deadline_));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      if (p[0].revents != 0) return true;  // data (or hang-up) first, even when stopping
      return false;
    }
  }

  bool fill() {
    if (in_.size() < kBufferSize) in_.resize(kBufferSize);
    in_off_ = in_len_ = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, in_.data(), in_.size(), MSG_DONTWAIT);
      if (n > 0) {
        in_len_ = static_cast<size_t>(n);
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_readable()) return false;
    }
  }

  int fd_;
  int stop_fd_;
  std::chrono::milliseconds write_timeout_;
  Clock::time_point read_deadline_;
  std::string in_;
  size_t in_off_ = 0;
  size_t in_len_ = 0;
  std::string out_;
  bool eof_ = false;
  bool broken_ = false;
  int peer_port_ = 0;
  int local_port_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The endpoint: cpp-httplib's request handling with our route and checks.

namespace {

// Set by the checks when the request's body was not read, so the
// connection cannot carry another request.
thread_local bool tl_close_after = false;

struct Ctx {
  std::string token;
  std::shared_ptr<AppState> state;
  std::shared_ptr<const ToolRegistry> tools;
  uint16_t port = 0;
};

struct HttpReply {
  int status = 200;
  std::string content_type;  // empty: none
  std::string body;
  bool www_authenticate = false;
};

const std::string* first_header(const httplib::Request& req, const char* name) {
  // Names compare case-insensitively; equal names keep their arrival order.
  auto range = req.headers.equal_range(name);
  return range.first == range.second ? nullptr : &range.first->second;
}

}  // namespace

class Endpoint final : public httplib::Server {
 public:
  Endpoint(Ctx ctx, ThreadBudget& budget, std::chrono::milliseconds idle_timeout)
      : ctx_(std::move(ctx)), budget_(budget) {
    // Only what the "Keep-Alive" reply header announces: connections are
    // kept by the hub, for any number of requests.
    set_keep_alive_max_count(1000000);
    set_keep_alive_timeout(std::max<time_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count()));
    set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return precheck(req, res); });
    Post("/mcp", [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { serve_post(req, res, reader); });
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 204) {
        // No body, so no body headers either.
        res.headers.erase("Content-Length");
        res.headers.erase("Content-Type");
      }
      if (tl_close_after) {
        res.headers.erase("Keep-Alive");
        res.set_header("Connection", "close");
      }
    });
  }

  enum class Next { KeepOpen, Close, CloseAfterDraining };

  // Serves the next request of the stream and says what becomes of the
  // connection. A refusal that left the body unsent or unread drains it
  // first: closing with unread bytes would reset the connection and could
  // destroy the reply before the client has read it.
  Next serve_one(ConnStream& stream) {
    tl_close_after = false;
    bool closed = false;
    const bool ok = process_request(stream, /*close_connection=*/false, closed, nullptr);
    const bool flushed = stream.flush();
    if (!flushed) return Next::Close;
    if (tl_close_after) return Next::CloseAfterDraining;
    return ok && !closed ? Next::KeepOpen : Next::Close;
  }

 private:
  static void plain(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text), "text/plain; charset=utf-8");
  }

  // Framing, route, method, loopback and size, before the body is read.
  httplib::Server::HandlerResponse precheck(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // Anything refused here leaves the body unread.
    tl_close_after = true;
    const std::string_view target(req.target);
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/mcp") {
      res.status = 404;
      return R::Handled;
    }
    if (req.method != "POST") {
      res.status = 405;
      res.set_header("Allow", "POST");
      return R::Handled;
    }
    if (req.get_header_value_count("Host") != 1 ||
        !host_accepted(first_header(req, "Host"), ctx_.port) ||
        req.get_header_value_count("Origin") > 1 || !origin_accepted(first_header(req, "Origin"))) {
      plain(res, 403, "forbidden: the tool server answers loopback clients only");
      return R::Handled;
    }
    const std::string* te = first_header(req, "Transfer-Encoding");
    const std::string* cl = first_header(req, "Content-Length");
    if (te &&
        (cl || !iequals(*te, "chunked") || req.get_header_value_count("Transfer-Encoding") > 1)) {
      plain(res, 400, "bad request: unsupported transfer encoding");
      return R::Handled;
    }
    if (cl) {
      if (req.get_header_value_count("Content-Length") > 1 || !all_digits_long(*cl)) {
        plain(res, 400, "bad request: invalid Content-Length");
        return R::Handled;
      }
      if (cl->size() > 12 || std::stoull(*cl) > kMaxBodyBytes) {
        plain(res, 413, fmt::format("request body larger than {} bytes", kMaxBodyBytes));
        return R::Handled;
      }
    }
    tl_close_after = false;
    return R::Unhandled;
  }

  static bool all_digits_long(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  void serve_post(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
    std::string body;
    const std::string* cl = first_header(req, "Content-Length");
    const bool chunked = first_header(req, "Transfer-Encoding") != nullptr;
    // A request with neither header has no body (it is not read to the end
    // of the connection).
    if (chunked || (cl && *cl != "0")) {
      bool too_big = false;
      const bool ok = reader([&](const char* data, size_t n) {
        if (body.size() + n > kMaxBodyBytes) {
          too_big = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (too_big) {
        tl_close_after = true;
        plain(res, 413, fmt::format("request body larger than {} bytes", kMaxBodyBytes));
        return;
      }
      if (!ok) {
        tl_close_after = true;
        plain(res, 400, "bad request: the body could not be read");
        return;
      }
    }
    HttpReply reply = handle_post(first_header(req, "Authorization"), body);
    res.status = reply.status;
    if (reply.www_authenticate) res.set_header("WWW-Authenticate", "Bearer realm=\"mcp\"");
    if (!reply.content_type.empty()) {
      res.set_content(std::move(reply.body), reply.content_type);
    }
  }

  HttpReply handle_post(const std::string* authorization, std::string_view body) {
    if (!bearer_accepted(authorization, ctx_.token)) {
      return {401, "application/json",
              R"({"error":{"code":-32600,"message":"unauthorized"},"id":null,"jsonrpc":"2.0"})",
              true};
    }
    auto request = decode_request(body);
    if (!request) {
      return {
          200, "application/json",
          mcp::write_response(nullptr, Err(RpcError{-32700, "parse error: " + request.error()})),
          false};
    }
    if (!request->jsonrpc.is_string() || request->jsonrpc.get_ref<const std::string&>() != "2.0") {
      return {200, "application/json",
              mcp::write_response(request->id, Err(RpcError{-32600, "jsonrpc must be \"2.0\""})),
              false};
    }
    const bool notification = request->id.is_null();
    Result<nlohmann::json, RpcError> outcome =
        dispatch(request->method, std::move(request->params));
    if (notification) return {204, "", "", false};
    return {200, "application/json", mcp::write_response(request->id, outcome), false};
  }

  Result<nlohmann::json, RpcError> dispatch(const std::string& method, nlohmann::json params) {
    if (method == "initialize") {
      return nlohmann::json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
                            {"protocolVersion", kProtocolVersion},
                            {"serverInfo", {{"name", "quorvane"}, {"version", kServerVersion}}}};
    }
    if (method == "notifications/initialized") return nlohmann::json(nullptr);
    if (method == "ping") return nlohmann::json::object();
    if (method == "tools/list") return nlohmann::json{{"tools", tool_list_entries(*ctx_.tools)}};
    if (method == "tools/call") return call_tool(std::move(params));
    return Err(RpcError{-32601, fmt::format("unknown method: {}", method)});
  }

  Result<nlohmann::json, RpcError> call_tool(nlohmann::json params) {
    if (!params.is_object()) {
      return Err(RpcError{
          -32602, "tools/call params: " + commands::invalid_type(params, "struct ToolCallParams")});
    }
    auto name = params.find("name");
    if (name == params.end()) {
      return Err(RpcError{-32602, "tools/call params: missing field `name`"});
    }
    if (!name->is_string()) {
      return Err(
          RpcError{-32602, "tools/call params: " + commands::invalid_type(*name, "a string")});
    }
    std::string tool = name->get<std::string>();
    nlohmann::json arguments;
    if (auto it = params.find("arguments"); it != params.end()) arguments = std::move(*it);

    std::optional<ToolResult> result;
    std::string panic;
    {
      // The tool may take long: the pool keeps other requests served.
      BlockingSection blocking(budget_);
      try {
        result.emplace(ctx_.tools->call(tool, std::move(arguments), ctx_.state));
      } catch (...) {
        panic = describe_current_exception();
      }
    }
    if (!result) return Err(RpcError{-32603, fmt::format("tool task panicked: {}", panic)});
    if (*result) {
      std::string text = dump_json(**result);
      return nlohmann::json{
          {"content", nlohmann::json::array({{{"text", std::move(text)}, {"type", "text"}}})},
          {"isError", false},
          {"structuredContent", std::move(**result)}};
    }
    const ToolError& e = result->error();
    switch (e.kind()) {
      case ToolError::Kind::UnknownTool:
        return Err(RpcError{-32601, fmt::format("unknown tool: {}", e.text())});
      case ToolError::Kind::InvalidParams:
        return Err(RpcError{-32602, e.text()});
      case ToolError::Kind::Rejected:
      case ToolError::Kind::Failed:
        break;
    }
    return nlohmann::json{
        {"content", nlohmann::json::array({{{"text", e.text()}, {"type", "text"}}})},
        {"isError", true}};
  }

  Ctx ctx_;
  ThreadBudget& budget_;
};

// ---------------------------------------------------------------------------
// Listener, connections, workers and shutdown.
//
// Every worker waits in epoll_wait on the one epoll instance and takes one
// event at a time: a new connection to accept, a connection with a request
// to serve (armed one-shot, so only one worker gets it; it is re-armed once
// the reply is written), the stop signal. The worker that gets a request
// serves it itself: no hand-off between threads on the way. Idle
// connections sit in epoll and hold no worker. While workers are inside
// tool calls, spares are started so that `workers` of them stay free; a
// spare ends when it is no longer needed.

class Hub final : public ThreadBudget, public std::enable_shared_from_this<Hub> {
 public:
  Hub(UniqueFd listener, BoundAddress bound, UniqueFd epoll, UniqueFd stop, UniqueFd wake, Ctx ctx,
      const ServerOptions& options)
      : listener_(std::move(listener)),
        bound_(std::move(bound)),
        epoll_(std::move(epoll)),
        stop_(std::move(stop)),
        wake_(std::move(wake)),
        options_(options),
        endpoint_(std::move(ctx), *this, options.idle_timeout) {}

  const BoundAddress& bound() const { return bound_; }

  void launch() {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < options_.workers; ++i) spawn_locked();
  }

  void signal_shutdown() {
    if (signalled_.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }

  // Returns once every worker thread is past its last touch of the hub (and
  // of what it holds: the state, the tools), so the caller may tear down
  // what they rely on. Workers are launched before anyone can call this.
  void join() {
    std::unique_lock lock(threads_->mu);
    threads_->ended.wait(lock, [this] { return threads_->running == 0; });
  }

  void enter_blocking() override {
    std::lock_guard lock(mu_);
    ++blocked_;
    if (live_ - blocked_ < options_.workers && live_ < options_.max_threads) spawn_locked();
  }
  void leave_blocking() override {
    std::lock_guard lock(mu_);
    --blocked_;
  }

 private:
  struct Conn {
    uint64_t id = 0;
    UniqueFd fd;
    std::unique_ptr<ConnStream> stream;
    bool busy = false;
    Clock::time_point idle_deadline;
  };

  static constexpr uint64_t kListenerKey = 0;
  static constexpr uint64_t kStopKey = 1;
  static constexpr uint64_t kWakeKey = 2;

  // The worker threads still running, counted apart from the hub so that
  // a worker can report its end after dropping its share of the hub.
  struct Threads {
    std::mutex mu;  // guards running
    std::condition_variable ended;
    size_t running = 0;
  };

  // Workers hold a share of the hub, so dropping the handle only starts
  // the shutdown; the last worker to end lets join return. A worker is
  // counted until it has dropped that share: when the handle is already
  // gone, the worker ends the hub itself.
  void spawn_locked() {
    ++live_;
    {
      std::lock_guard lock(threads_->mu);
      ++threads_->running;
    }
    std::thread([self = shared_from_this(), threads = threads_]() mutable {
      self->work();
      self.reset();
      std::lock_guard lock(threads->mu);
      if (--threads->running == 0) threads->ended.notify_all();
    }).detach();
  }

  void work() {
    for (;;) {
      epoll_event ev{};
      const int n = ::epoll_wait(epoll_.get(), &ev, 1, 50);
      if (n == 1) {
        switch (ev.data.u64) {
          case kListenerKey:
            accept_all();
            break;
          case kStopKey:
            begin_shutdown();
            break;
          case kWakeKey:
            break;  // level-triggered once stopping: every worker sees it
          default:
            serve_event(ev.data.u64);
            break;
        }
      }
      close_expired();
      std::lock_guard lock(mu_);
      const bool drained = stopping_ && conns_.empty();
      // A spare that is no longer needed, or the end of the server.
      if (drained || live_ - blocked_ > options_.workers) {
        if (drained && !woken_) {
          woken_ = true;
          const uint64_t one = 1;
          (void)!::write(wake_.get(), &one, sizeof one);  // the other workers end too
        }
        --live_;
        return;
      }
    }
  }

  void accept_all() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // nothing more now, or a failure that ends only this accept
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<Conn>();
      conn->fd = UniqueFd(fd);
      conn->stream = std::make_unique<ConnStream>(fd, stop_.get(), options_.write_timeout);
      conn->stream->set_ports(ntohs(peer.sin_port), bound_.port);
      std::lock_guard lock(mu_);
      if (stopping_) continue;  // closed by conn's destructor
      conn->id = next_id_++;
      conn->idle_deadline = Clock::now() + options_.idle_timeout;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      e.data.u64 = conn->id;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) != 0) continue;
      conns_.emplace(conn->id, std::move(conn));
    }
  }

  // The connection's requests while they keep arriving, on this worker.
  void serve_event(uint64_t id) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(id);
      if (it == conns_.end() || it->second->busy) return;
      conn = it->second;
      conn->busy = true;
    }
    for (;;) {
      conn->stream->begin_request(Clock::now() + options_.read_timeout);
      Endpoint::Next next = Endpoint::Next::Close;
      try {
        next = endpoint_.serve_one(*conn->stream);
      } catch (...) {
        // Out of memory or the like inside the HTTP layer: this connection
        // ends, the server goes on.
      }
      if (next == Endpoint::Next::CloseAfterDraining) drain(conn->fd.get());
      if (next != Endpoint::Next::KeepOpen) break;
      if (conn->stream->has_buffered()) continue;  // a pipelined request
      std::lock_guard lock(mu_);
      if (stopping_) break;
      conn->busy = false;
      conn->idle_deadline = Clock::now() + options_.idle_timeout;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      e.data.u64 = conn->id;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn->fd.get(), &e) == 0) return;
      break;
    }
    close_conn(conn->id);
  }

  // Ends our side and reads what the client still sends, for at most
  // kDrainTime and kDrainBytes.
  static void drain(int fd) {
    static constexpr auto kDrainTime = std::chrono::milliseconds(1000);
    static constexpr size_t kDrainBytes = 4 * kMaxBodyBytes;
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point deadline = Clock::now() + kDrainTime;
    size_t total = 0;
    char buf[16384];
    while (total < kDrainBytes) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
      if (n > 0) total += static_cast<size_t>(n);
    }
  }

  void close_conn(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->fd.get(), nullptr);
    ::shutdown(it->second->fd.get(), SHUT_RDWR);
    it->second->fd.close_now();
    conns_.erase(it);
  }

  void begin_shutdown() {
    std::vector<uint64_t> idle;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // New connections are refused from now on.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      listener_.close_now();
      for (const auto& [id, conn] : conns_) {
        if (!conn->busy) idle.push_back(id);
      }
    }
    for (uint64_t id : idle) close_conn(id);
  }

  void close_expired() {
    const Clock::time_point now = Clock::now();
    std::vector<uint64_t> expired;
    {
      std::lock_guard lock(mu_);
      if (now < next_sweep_) return;
      next_sweep_ = now + std::chrono::milliseconds(50);
      for (const auto& [id, conn] : conns_) {
        if (!conn->busy && conn->idle_deadline <= now) expired.push_back(id);
      }
    }
    for (uint64_t id : expired) close_conn(id);
  }

  UniqueFd listener_;
  BoundAddress bound_;
  UniqueFd epoll_;
  UniqueFd stop_;  // eventfd, readable once the shutdown is signalled (one-shot in epoll)
  UniqueFd wake_;  // eventfd, readable once the last connection has closed
  const ServerOptions options_;
  const std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();

  std::mutex mu_;  // guards what follows
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
  uint64_t next_id_ = 16;  // below: the fixed epoll keys
  bool stopping_ = false;
  bool woken_ = false;
  size_t live_ = 0;     // workers not yet ended
  size_t blocked_ = 0;  // of them, inside a tool call
  Clock::time_point next_sweep_{};
  std::atomic<bool> signalled_{false};

  Endpoint endpoint_;
};

RunningServer::RunningServer(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

RunningServer::~RunningServer() {
  hub_->signal_shutdown();
}

const BoundAddress& RunningServer::bound() const {
  return hub_->bound();
}

void RunningServer::signal_shutdown() {
  hub_->signal_shutdown();
}

void RunningServer::join() {
  hub_->join();
}

Result<std::unique_ptr<RunningServer>, IoError> start(uint16_t port, std::string token,
                                                      std::shared_ptr<AppState> state,
                                                      ServerOptions options) {
  auto fail = [] { return Err(IoError::from_errno(errno)); };
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return fail();
  // A restart on the same port must not wait for the old connections'
  // TIME_WAIT; a port another listener holds is still refused.
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail();
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) return fail();
  sockaddr_in bound_addr{};
  socklen_t len = sizeof bound_addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound_addr), &len) != 0) {
    return fail();
  }
  BoundAddress bound{"127.0.0.1", ntohs(bound_addr.sin_port)};

  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) return fail();
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0 || wake.get() < 0) return fail();
  // The stop signal is taken by one worker; the wake-up, sent once the last
  // connection has closed, by every one.
  const std::tuple<int, uint64_t, uint32_t> watched[] = {{listener.get(), 0, EPOLLIN},
                                                         {stop.get(), 1, EPOLLIN | EPOLLONESHOT},
                                                         {wake.get(), 2, EPOLLIN}};
  for (const auto& [fd, key, events] : watched) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = key;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &e) != 0) return fail();
  }

  if (options.workers == 0) {
    options.workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  }
  Ctx ctx{std::move(token), std::move(state), options.tools ? options.tools : app_tools(),
          bound.port};
  auto hub = std::make_shared<Hub>(std::move(listener), bound, std::move(epoll), std::move(stop),
                                   std::move(wake), std::move(ctx), options);
  hub->launch();
  return std::make_unique<RunningServer>(std::move(hub));
}

}  // namespace qv::app::mcp
