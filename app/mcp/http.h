// The HTTP side of the agent tool server that needs no socket: who may
// talk to it (a loopback Host and Origin, the bearer token), how a request
// is cut out of a connection's bytes, and how a reply is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::app::mcp {

// The authorisation rule: value is the first Authorization header, absent
// when there is none. Visible ASCII, space and tab only; exactly "Bearer "
// then the token, compared after a length check in constant time.
bool bearer_accepted(const std::string* value, std::string_view token);

// Loopback checks: host is the Host header (absent when none), origin the
// Origin header (absent when none).
bool host_accepted(const std::string* host, uint16_t port);
bool origin_accepted(const std::string* origin);

// ASCII case-insensitive equality, as header names and schemes compare.
bool iequals(std::string_view a, std::string_view b);

// Bounds of one request: what a client may make the server hold.
inline constexpr size_t kMaxBodyBytes = 2097152;
inline constexpr size_t kMaxHeadBytes = 32768;  // request line, header lines, trailers
inline constexpr size_t kMaxHeaderLines = 100;  // header and trailer lines together

// One request as it arrived: the head as sent, the body decoded.
struct HttpRequest {
  std::string method;
  std::string target;
  bool http10 = false;                                       // HTTP/1.0 (else HTTP/1.1)
  std::vector<std::pair<std::string, std::string>> headers;  // value without the blanks around it
  std::string body;

  // The first header of that name (names compare case-insensitively).
  const std::string* header(std::string_view name) const;
  size_t count(std::string_view name) const;
  // Whether the client lets the connection carry another request.
  bool keep_alive() const;
};

struct HttpReply {
  int status = 200;
  std::string content_type;  // empty: none
  std::string body;
  bool allow_post = false;        // "Allow: POST"
  bool www_authenticate = false;  // "WWW-Authenticate: Bearer realm="mcp""
};

// A plain-text refusal.
HttpReply plain_reply(int status, std::string_view text);
// A reply without a body.
HttpReply empty_reply(int status);

// The reply's bytes. close: "Connection: close" (the connection ends after
// it); otherwise an HTTP/1.0 client is told "Connection: keep-alive".
std::string write_reply(const HttpReply& reply, bool close, bool http10);

// The refusal of a request whose head has arrived, before its body is read
// (and before "100 Continue"): another path 404, another method 405, a
// foreign Host or Origin 403, a framing it cannot trust 400, a declared
// body over kMaxBodyBytes 413. None when the head may go on to the token
// check, which also comes before the body.
std::optional<HttpReply> check_head(const HttpRequest& head, uint16_t port);

// Cuts one request out of a connection's bytes as they arrive, strictly:
// CRLF line ends only, "name: value" header lines whose name is a token
// right before the colon, no folded lines, HTTP/1.0 or HTTP/1.1, chunk
// sizes in hex with their CRLF, chunk data followed by exactly CRLF. What
// it holds stays within kMaxHeadBytes plus kMaxBodyBytes.
//
//   feed until head_done(); check_head; begin_body(); feed until done().
class RequestFramer {
 public:
  enum class State : uint8_t { Head, HeadDone, Body, Done, Failed };

  // Consumes bytes of data up to the end of the current stage (the head,
  // or the whole request) and returns how many; the rest belongs to what
  // follows (a pipelined request).
  size_t feed(std::string_view data);
  // After HeadDone and a passed check_head: the body is read next (Done at
  // once when there is none).
  void begin_body();
  // Ready for the next request of the connection; gives back what a large
  // body held.
  void reset();

  State state() const { return state_; }
  bool started() const { return started_; }  // a byte of this request has arrived
  HttpRequest& request() { return req_; }
  // When Failed: the one reply before the connection closes.
  const HttpReply& failure() const { return failure_; }

 private:
  enum class Body : uint8_t { Length, ChunkSize, ChunkData, ChunkEnd, Trailer };

  size_t feed_lines(std::string_view data);
  bool take_line(std::string_view line);
  bool head_line(std::string_view line);
  bool chunk_size_line(std::string_view line);
  bool fail(int status, std::string_view text);

  State state_ = State::Head;
  Body body_ = Body::Length;
  bool started_ = false;
  bool request_line_ = true;  // the next head line is the request line
  std::string line_;          // a line still arriving
  size_t head_bytes_ = 0;
  size_t header_lines_ = 0;
  size_t remaining_ = 0;  // bytes of the body or the current chunk still to come
  HttpRequest req_;
  HttpReply failure_;
};

}  // namespace qv::app::mcp
