// Loopback and token checks, the strict request framer and the reply writer.
#include "app/mcp/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qv::app::mcp {

// Returns false for an absent header, then works in three steps: the character check over the
// whole value, the case-sensitive "Bearer " prefix, and the comparison of what follows it. A
// second space after the scheme counts as part of the presented token, so it fails on length.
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
  // Each differing pair leaves a non-zero XOR, and OR keeps those bits: 'a' (0x61) against 'c'
  // (0x63) gives 0x02, so diff stays non-zero whatever the later bytes are.
  unsigned diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(token[i]);
  }
  return diff == 0;
}

// The size check comes first because the loop indexes b by a's length. The casts are needed
// because std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

namespace {

// The five-digit cap fits the largest port, 65535, and keeps the std::stoul in host_accepted from
// throwing. The value itself is not checked: "99999" passes here and then simply equals no
// uint16_t.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The brackets are part of the name, as origin_accepted leaves them on. "[::1]" is allowed here
// because an Origin says where the calling page came from, not which address the connection
// reached.
bool loopback_host_name(std::string_view host) {
  return host == "127.0.0.1" || iequals(host, "localhost") || host == "[::1]";
}

}  // namespace

// The port is mandatory and must be the listener's own. "localhost:39200" splits at the last colon
// into "localhost" and "39200"; a bare "localhost" is refused.
bool host_accepted(const std::string* host, uint16_t port) {
  if (!host) return false;
  const std::string_view h(*host);
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = h.substr(0, colon);
  const std::string_view port_text = h.substr(colon + 1);
  // The digit check must stay on the left: std::stoul throws on empty or non-numeric text.
  if (!all_digits(port_text) || std::stoul(std::string(port_text)) != port) return false;
  // The listener is IPv4 only; [::1] cannot reach it.
  return name == "127.0.0.1" || iequals(name, "localhost");
}

// A request without an Origin passes, while one that is present must be an http or https URL on a
// loopback name. An Origin of "null" has no "://" and is refused.
bool origin_accepted(const std::string* origin) {
  if (!origin) return true;
  std::string_view o(*origin);
  size_t scheme_end = o.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = o.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  std::string_view rest = o.substr(scheme_end + 3);
  std::string_view name = rest;
  // An IPv6 name contains colons itself, so it is cut at the bracket: "[::1]:3000" gives the name
  // "[::1]" and the rest ":3000".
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
  // After the name comes either nothing or a colon with one to five digits, so "localhost:80/x"
  // fails here. The port may be any number, since it belongs to the page and not to this listener.
  if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
  return loopback_host_name(name);
}

// ---------------------------------------------------------------------------
// Requests and replies.

namespace {

bool is_tchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Field values: no control characters but the tab.
bool is_field_value(std::string_view s) {
  // Bytes from 0x80 up pass, so non-ASCII values are kept as sent; a stray CR or a NUL inside the
  // line is refused.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Unlike all_digits this has no length cap, because declared_length copes with any number of
// digits. A sign, a blank or a comma list such as "5, 5" fails.
bool all_decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Content-Length value already known to be all digits, as a number:
// leading zeros are part of the number, and anything past the body limit
// saturates there.
size_t declared_length(std::string_view digits) {
  size_t n = 0;
  for (const char c : digits) {
    // Capping at each step keeps the product small, so no digit count can overflow. "99999999"
    // reaches 2097153 at its seventh digit and stays there, one above the limit, which is enough
    // for check_head to refuse it.
    n = std::min<size_t>(n * 10 + static_cast<size_t>(c - '0'), kMaxBodyBytes + 1);
  }
  return n;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// A chunk-size line longer than this is no chunk-size line.
constexpr size_t kMaxChunkLine = 1024;

}  // namespace

// The pointer refers into headers and is valid only until that vector changes. Where a repeated
// header matters, check_head asks count as well, since this returns just the first.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

size_t HttpRequest::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& h) { return iequals(h.first, name); }));
}

// Reads every Connection header and each comma-separated option in it. "close" wins over
// "keep-alive" when both appear; with neither, HTTP/1.1 stays open and HTTP/1.0 closes.
bool HttpRequest::keep_alive() const {
  bool close = false;
  bool keep = false;
  for (const auto& [n, v] : headers) {
    if (!iequals(n, "Connection")) continue;
    std::string_view rest(v);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view option = trim_blanks(rest.substr(0, comma));
      close = close || iequals(option, "close");
      keep = keep || iequals(option, "keep-alive");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // An HTTP/1.0 request whose body came with a transfer coding has framing
  // that cannot be trusted: it is answered, then the connection closes.
  if (http10 && header("Transfer-Encoding")) return false;
  return http10 ? keep && !close : !close;
}

HttpReply plain_reply(int status, std::string_view text) {
  HttpReply r = empty_reply(status);
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(text);
  return r;
}

HttpReply empty_reply(int status) {
  HttpReply r;
  r.status = status;
  return r;
}

// The body is appended whatever the status, so a 204 must be given an empty one. Other empty
// replies still carry "Content-Length: 0", which tells the client where the reply ends on a
// connection that stays open.
std::string write_reply(const HttpReply& reply, bool close, bool http10) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  if (reply.allow_post) out += "Allow: POST\r\n";
  if (reply.www_authenticate) out += "WWW-Authenticate: Bearer realm=\"mcp\"\r\n";
  if (!reply.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", reply.content_type);
  // A 204 has no body, so no body headers either.
  if (reply.status != 204) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  out += reply.body;
  return out;
}

// The first failing test decides the reply, so a wrong path gives 404 even with a wrong method. A
// pass also establishes what begin_body relies on: at most one framing header, and a length that
// is numeric and within the limit.
std::optional<HttpReply> check_head(const HttpRequest& head, uint16_t port) {
  const std::string_view target(head.target);
  // The query is ignored: "/mcp?x=1" matches, "/mcp/" does not.
  if (target.substr(0, target.find('?')) != "/mcp") return empty_reply(404);
  if (head.method != "POST") {
    HttpReply r = empty_reply(405);
    r.allow_post = true;
    return r;
  }
  // The count tests refuse a missing or repeated Host, for HTTP/1.0 too, before the first one is
  // examined.
  if (head.count("Host") != 1 || !host_accepted(head.header("Host"), port) ||
      head.count("Origin") > 1 || !origin_accepted(head.header("Origin"))) {
    return plain_reply(403, "forbidden: the tool server answers loopback clients only");
  }
  const std::string* te = head.header("Transfer-Encoding");
  const std::string* cl = head.header("Content-Length");
  // Chunked coding together with a Content-Length would give two answers to where the body ends,
  // so the pair is refused rather than one being preferred.
  if (te && (cl || !iequals(*te, "chunked") || head.count("Transfer-Encoding") > 1)) {
    return plain_reply(400, "bad request: unsupported transfer encoding");
  }
  if (cl) {
    if (head.count("Content-Length") > 1 || !all_decimal(*cl)) {
      return plain_reply(400, "bad request: invalid Content-Length");
    }
    if (declared_length(*cl) > kMaxBodyBytes) {
      return plain_reply(413, fmt::format("request body larger than {} bytes", kMaxBodyBytes));
    }
  }
  return std::nullopt;
}

// Stops by itself at HeadDone, Done or Failed, and in those states consumes nothing. The caller
// must therefore feed the unconsumed remainder again after begin_body. Each pass takes at least
// one byte, because the counted body states are entered only with remaining_ above zero.
size_t RequestFramer::feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && (state_ == State::Head || state_ == State::Body)) {
    started_ = true;
    const std::string_view rest = data.substr(used);
    if (state_ == State::Body && (body_ == Body::Length || body_ == Body::ChunkData)) {
      // Takes no more than is owed, so bytes of a following request are left alone: with 10
      // remaining and 4 arriving, 6 stay owed for the next call.
      const size_t n = std::min(remaining_, rest.size());
      req_.body.append(rest.data(), n);
      remaining_ -= n;
      used += n;
      if (remaining_ == 0) {
        if (body_ == Body::Length) {
          state_ = State::Done;
        } else {
          body_ = Body::ChunkEnd;
        }
      }
      continue;
    }
    used += feed_lines(rest);
  }
  return used;
}

// One line, or as much of it as has arrived.
size_t RequestFramer::feed_lines(std::string_view data) {
  const size_t nl = data.find('\n');
  const size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
  // Trailer lines draw on the same head_bytes_ budget as the head; chunk-size lines and chunk ends
  // are limited one by one instead.
  const bool head_part = state_ == State::Head || body_ == Body::Trailer;
  if (head_part) {
    head_bytes_ += take;
    // Counted before the bytes are stored, so an endless line without a newline is stopped too and
    // line_ cannot outgrow the limit.
    if (head_bytes_ > kMaxHeadBytes) {
      fail(431, "request header fields too large");
      return take;
    }
  } else if (line_.size() + take > kMaxChunkLine) {
    fail(400, "bad request: invalid chunk");
    return take;
  }
  line_.append(data.substr(0, take));
  if (nl == std::string_view::npos) return take;
  // Tested on the joined line, so a CR ending one read and an LF starting the next still match. A
  // size below 2 is a lone LF.
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
    fail(400, "bad request: a line without CRLF");
    return take;
  }
  // The local string owns the bytes that take_line views. The clear that follows is needed because
  // a moved-from string has no guaranteed content.
  const std::string line = std::move(line_);
  line_.clear();
  take_line(std::string_view(line).substr(0, line.size() - 2));
  return take;
}

// Dispatches a line, without its CRLF, by the current stage. feed_lines ignores the result: a
// failure reaches the caller through state_, which fail sets.
bool RequestFramer::take_line(std::string_view line) {
  if (state_ == State::Head) {
    if (request_line_) {
      // Blank lines before a request are allowed (some clients end a body
      // with one); they count against the head's bytes.
      return line.empty() || head_line(line);
    }
    if (line.empty()) {
      state_ = State::HeadDone;
      return true;
    }
    return head_line(line);
  }
  switch (body_) {
    case Body::ChunkSize:
      return chunk_size_line(line);
    case Body::ChunkEnd:
      if (!line.empty()) return fail(400, "bad request: chunk data without its CRLF");
      body_ = Body::ChunkSize;
      return true;
    case Body::Trailer:
      if (line.empty()) {
        state_ = State::Done;
        return true;
      }
      return head_line(line);  // checked and counted, then dropped
    // Length and ChunkData are consumed by count in feed, so their bytes do not arrive here as
    // lines.
    default:
      return fail(400, "bad request");
  }
}

// Handles the request line first, then header lines and trailers, told apart by request_line_,
// which stays false until reset.
bool RequestFramer::head_line(std::string_view line) {
  if (request_line_) {
    request_line_ = false;
    const size_t sp1 = line.find(' ');
    // Without the npos case, sp1 + 1 would wrap to 0 and search from the start. "POST /mcp
    // HTTP/1.1" gives sp1 = 4 and sp2 = 9; a further space ends up in the version and fails there.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return fail(400, "bad request: invalid request line");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    const bool target_ok = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (!is_token(method) || !target_ok) return fail(400, "bad request: invalid request line");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      // A well-formed but unsupported version such as "HTTP/2.0" gets 505; "HTTP/2" or "http/1.1"
      // is malformed and gets 400.
      const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") &&
                               std::isdigit(static_cast<unsigned char>(version[5])) &&
                               version[6] == '.' &&
                               std::isdigit(static_cast<unsigned char>(version[7]));
      return well_formed ? fail(505, "HTTP version not supported")
                         : fail(400, "bad request: invalid request line");
    }
    req_.method = std::string(method);
    req_.target = std::string(target);
    req_.http10 = version == "HTTP/1.0";
    return true;
  }
  // The count is raised before the test, so the hundredth line passes and the next one fails.
  if (++header_lines_ > kMaxHeaderLines) return fail(431, "too many header fields");
  // The name runs right up to the colon: a blank before it, a folded line
  // or a line without a colon is refused, never guessed at.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    return fail(400, "bad request: invalid header line");
  }
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (!is_field_value(value)) return fail(400, "bad request: invalid header line");
  // Trailers are not stored, so header lookups after the body answer as they did when check_head
  // ran.
  if (state_ == State::Head) req_.headers.emplace_back(line.substr(0, colon), value);
  return true;
}

// Reads the hex size and ignores any extension after it: "1A;x=1" gives 1, then 1 * 16 + 10 = 26.
// A size of zero marks the last chunk and leads to the trailers.
bool RequestFramer::chunk_size_line(std::string_view line) {
  size_t digits = 0;
  size_t size = 0;
  while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
    const char c = line[digits];
    const size_t v =
        c <= '9' ? static_cast<size_t>(c - '0') : static_cast<size_t>((c | 0x20) - 'a' + 10);
    // Beyond the limit whatever follows: no overflow to worry about.
    size = std::min<size_t>(size * 16 + v, kMaxBodyBytes + 1);
    ++digits;
  }
  std::string_view ext = trim_blanks(line.substr(digits));
  if (digits == 0 || (!ext.empty() && (ext.front() != ';' || !is_field_value(ext)))) {
    return fail(400, "bad request: invalid chunk");
  }
  if (size == 0) {
    body_ = Body::Trailer;
    return true;
  }
  // The subtraction cannot wrap, since every earlier chunk passed this same test. With 2097000
  // bytes held, 152 are left: a chunk of hex 98 fits, hex 99 does not.
  if (size > kMaxBodyBytes - req_.body.size()) {
    return fail(413, fmt::format("request body larger than {} bytes", kMaxBodyBytes));
  }
  // Grown geometrically, as appending would, but never past the limit.
  const size_t needed = req_.body.size() + size;
  if (needed > req_.body.capacity()) {
    // Reserving just what is needed would copy the body again for each small chunk. From a
    // capacity of 1500000, a need of 1600000 reserves 2097152 instead of 3000000; the cap is never
    // below needed, which the test above has bounded.
    req_.body.reserve(std::min(std::max(needed, 2 * req_.body.capacity()), kMaxBodyBytes));
  }
  remaining_ = size;
  body_ = Body::ChunkData;
  return true;
}

// Returns false so that a caller can refuse and return in one statement. Failed ends the loop in
// feed, and reset is the way back to a usable framer.
bool RequestFramer::fail(int status, std::string_view text) {
  state_ = State::Failed;
  failure_ = plain_reply(status, text);
  return false;
}

// Call it only after check_head has passed: the mere presence of Transfer-Encoding is taken to
// mean chunked, and Content-Length is converted without checking its digits again. A length of 0
// leaves the state at Done.
void RequestFramer::begin_body() {
  state_ = State::Done;
  if (req_.header("Transfer-Encoding")) {
    state_ = State::Body;
    body_ = Body::ChunkSize;
  } else if (const std::string* cl = req_.header("Content-Length")) {
    remaining_ = declared_length(*cl);
    if (remaining_ > 0) {
      state_ = State::Body;
      body_ = Body::Length;
      // Once, to the declared length: appending would double the buffer
      // past it while the body arrives.
      req_.body.reserve(remaining_);
    }
  }
}

// Swapping with a new framer restores every field's initial value, and the old buffers are freed
// when the local is destroyed; clearing the strings would keep their capacity. Bytes that feed did
// not consume are still the caller's to pass in again.
void RequestFramer::reset() {
  RequestFramer fresh;
  std::swap(*this, fresh);
}

}  // namespace qv::app::mcp
