// A raw HTTP/1.1 client for the tool server's tests: it sends exactly the
// bytes a test writes (odd headers, chunked or partial bodies, pipelined
// requests) and reads responses framed by Content-Length.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qv::app::mcp::testing {

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class RawClient {
 public:
  // A socket, not yet connected (connect).
  RawClient() { fd_ = ::socket(AF_INET, SOCK_STREAM, 0); }
  // receive_buffer: the socket's receive buffer (set before connecting, so
  // that the window follows it); 0 leaves the system's.
  explicit RawClient(uint16_t port, int receive_buffer = 0) : RawClient() {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    connect(port);
  }
  bool connect(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // This end's port, by which the server's end of the connection is found.
  uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port)
                                                                             : 0;
  }

  // Reads record when the kernel received what they take (last_arrival):
  // the order in which the server sent replies on different connections,
  // whenever the readers get to them.
  void stamp_arrivals() {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  // When the last bytes read so far arrived (with stamp_arrivals).
  std::optional<std::chrono::nanoseconds> last_arrival() const { return arrival_; }

  // Bytes sent that the server's end has not taken in yet.
  size_t unsent() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? static_cast<size_t>(n) : 0;
  }

  // Ends the connection both ways; a send blocked on it fails.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // Bytes received and not yet read.
  size_t unread() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }

  // A send that the server does not take within timeout fails.
  void set_send_timeout(std::chrono::milliseconds timeout) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next response, or nothing when the connection closed or nothing
  // complete arrived within the timeout.
  std::optional<HttpResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    HttpResponse r;
    const std::string head = buf_.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
      pos = e + 2;
    }
    size_t length = 0;
    if (auto cl = r.header("content-length")) length = std::stoul(*cl);
    const size_t body_start = head_end + 4;
    while (buf_.size() < body_start + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(body_start, length);
    buf_.erase(0, body_start + length);
    return r;
  }

  // True when the server closed the connection (EOF or reset) in time.
  bool closed_by_server(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char c[4096];
      const ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return true;
      buf_.append(c, static_cast<size_t>(n));
    }
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char c[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec iov{c, sizeof c};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n <= 0) return false;
    for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m; m = CMSG_NXTHDR(&msg, m)) {
      if (m->cmsg_level == SOL_SOCKET && m->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(m), sizeof ts);
        arrival_ = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  std::optional<std::chrono::nanoseconds> arrival_;
};

// A POST of body to target with the given Authorization value (none when
// empty) and extra header lines ("Name: value\r\n" each).
inline std::string post_request(uint16_t port, std::string_view body,
                                const std::string& authorization, std::string_view target = "/mcp",
                                std::string_view extra = "") {
  std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target, port);
  if (!authorization.empty()) req += fmt::format("Authorization: {}\r\n", authorization);
  req += extra;
  req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size());
  req += body;
  return req;
}

}  // namespace qv::app::mcp::testing
