// app/services: the outside services: the HTTP client, usage events and
// activity records, the support report, the window screenshot, updates and
// their signatures. They stand on the spine and never reach up into the
// commands.
//
// The one outgoing HTTP client of the program (libcurl), shared by the usage
// events, the support ticket and the update check: a fixed User-Agent, one
// time-out per client, HTTP and HTTPS only, redirects never followed by
// themselves (a caller that accepts them checks each target first), and the
// standard proxy variables HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY
// in either letter case.
//
// Every call blocks its thread until the transfer ends; callers run it on
// the blocking pool (or, bounded by a short time-out, on the exit path).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qv::app::http {

// The User-Agent of every request, independent of the program's version.
inline constexpr std::string_view kUserAgent = "Quorvane/0.1.0";

struct ClientOptions {
  // Whole-request limit (connection, sending, response); zero: none.
  std::chrono::milliseconds timeout{0};
  // Largest response body kept; a longer body fails the request.
  uint64_t max_body_bytes = 16u << 20;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The absolute target of a 3xx answer's Location, resolved against the
  // request URL; empty when there is none.
  std::string redirect_url;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  // Called with the response status and each chunk of the body instead of
  // keeping it in Response; returning false ends the transfer with a
  // failure.
  std::function<bool(long status, std::string_view chunk)> on_body;
};

// The transport failure text (curl's own message), e.g. "Couldn't connect
// to server" or "Timeout was reached".
using HttpError = std::string;

class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(options) {}

  // Sends the request. Any status is a success here (callers decide what a
  // status means); a failure is a transport problem or an over-long body.
  Result<Response, HttpError> send(const Request& request) const;

  Result<Response, HttpError> get(std::string url) const {
    Request r;
    r.url = std::move(url);
    return send(r);
  }

 private:
  ClientOptions options_;
};

// application/x-www-form-urlencoded of the pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The parts of an absolute http or https URL that decide where it goes.
// Refuses anything else: another scheme, no host, user information
// ("user@host"), a malformed port, control characters or spaces.
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  uint16_t port = 0;   // explicit or the scheme's default
  std::string path;    // from the first "/" up to "?" or "#"; "" when none
  friend bool operator==(const UrlOrigin& a, const UrlOrigin& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  }
};
std::optional<UrlOrigin> parse_url_origin(std::string_view url);

}  // namespace qv::app::http
