// libcurl behind the outgoing HTTP client: one easy handle per request,
// owned by a small RAII holder, as are its header lists.
#include "app/services/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qv::app::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* handle;
  const Request* request;
  uint64_t max_body;
  Response response;
  bool too_long = false;
  bool stopped = false;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->request->on_body) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!t->request->on_body(status, std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (t->response.body.size() + len > t->max_body) {
    t->too_long = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Result<Response, HttpError> Client::send(const Request& request) const {
  global_init_once();
  EasyPtr h(curl_easy_init());
  if (!h) return Err(HttpError("cannot create an HTTP handle"));
  CURL* c = h.get();

  Transfer t{c, &request, options_.max_body_bytes, {}, false, false};
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  // libcurl itself reads only the lower-case http_proxy for plain HTTP; the
  // upper-case form is honoured too (NO_PROXY still applies to it).
  std::string http_proxy;
  if (request.url.starts_with("http://") && !env("http_proxy")) {
    if (const char* p = env("HTTP_PROXY")) {
      http_proxy = p;
      curl_easy_setopt(c, CURLOPT_PROXY, http_proxy.c_str());
    }
  }

  SlistPtr headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Err(HttpError("out of memory for request headers"));
    (void)headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" pause before a body.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (!next) return Err(HttpError("out of memory for request headers"));
  (void)headers.release();
  headers.reset(next);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    return Err(HttpError("unsupported method " + request.method));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (t.too_long) {
    return Err(HttpError("response body larger than " + std::to_string(options_.max_body_bytes) +
                         " bytes"));
  }
  if (rc != CURLE_OK) {
    if (t.stopped) return Err(HttpError("transfer stopped while writing the body"));
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Err(std::move(text));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* redirect = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
    t.response.redirect_url = redirect;
  }
  return std::move(t.response);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '*') {
        out.push_back(static_cast<char>(ch));
      } else if (ch == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[ch >> 4]);
        out.push_back(kHex[ch & 15]);
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    encode(out, pairs[i].first);
    out.push_back('=');
    encode(out, pairs[i].second);
  }
  return out;
}

std::optional<UrlOrigin> parse_url_origin(std::string_view url) {
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f || ch == '\\') return std::nullopt;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlOrigin o;
  o.scheme = std::string(url.substr(0, sep));
  std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const size_t auth_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, auth_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return std::nullopt;
      port = after.substr(1);
    }
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  o.host = std::string(host);
  std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // A trailing dot names the same host; keep one spelling.
  while (o.host.size() > 1 && o.host.back() == '.') o.host.pop_back();
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    o.port = static_cast<uint16_t>(value);
  }
  if (auth_end != std::string_view::npos && rest[auth_end] == '/') {
    const std::string_view tail = rest.substr(auth_end);
    o.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  return o;
}

}  // namespace qv::app::http
