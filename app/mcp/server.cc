// Tool server endpoint: the listener, the connections and the workers.
//
// Every worker waits in epoll_wait on the one epoll instance and takes one
// event at a time: a new connection to accept, a connection that is
// readable or writable (armed one-shot, so only one worker gets it;
// re-armed once that worker is done with it), the stop signal. No worker
// ever waits on a client. Reading takes what the socket holds, feeds the
// request framer and hands the connection back to epoll until more
// arrives, so a client that trickles its request holds no thread, only its
// connection, and the sweep cuts it off when its request's time is up
// however it trickles. A reply goes into the connection's output buffer
// and is sent as far as the socket takes it; the rest goes out when epoll
// reports the socket writable. Nothing more is read from a connection
// while its reply is unsent, nor while the client leaves more than a few
// replies untaken in the kernel (its receive buffer full, our send queue
// holding the rest; the send buffer is set small so that this comes early),
// so a client that does not read stops being served after a few replies
// and costs no more until it reads; one that does not take its replies
// within the write timeout is closed. A worker that completes a request
// serves it itself. While workers are inside tool calls, spares are
// started so that `workers` of them stay free; a spare ends when it is no
// longer needed.
//
// Turns: a worker serves a connection a few requests (and bytes) at a
// time, then re-arms it and goes back to epoll, which lists it behind the
// other connections already ready, so a client that pipelines without end
// gets its share and no more.
//
// Connections are capped (ServerOptions::max_connections), and so are the
// descriptors: the process keeps a reserve below its limit that the server
// never takes (counting every descriptor the process has open, not only
// ours), so the application's own files (the project database and its
// journal, the log, exports) always open. At the cap, or at the reserve,
// a connection makes room, ranked by what it has done: first one that is
// draining, then one stalled (its request or reply hung past a short
// grace, or nothing answered that long after it was accepted), then one
// that has had nothing answered yet, oldest first; an idle keep-alive
// that has had requests answered goes only after those, idle longest
// first, and one in the middle of a request or reply last. When none can,
// the new connection is closed at once, and so is each one queued behind
// it while none can, so that a client arriving once there is room is not
// kept waiting behind them; at the reserve, accepting pauses for a moment
// instead, and out of descriptors a connection of ours is closed to give
// the process one back and accepting pauses: the descriptor is the
// application's, never the next client's.
#include "app/mcp/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "app/mcp/http.h"
#include "app/mcp/rpc.h"
#include "app/mcp/tools.h"
#include "app/spine/json.h"
#include "app/spine/runtime.h"
#include "core/fd.h"

namespace qv::app::mcp {

using Clock = std::chrono::steady_clock;

std::string BoundAddress::to_string() const {
  return fmt::format("{}:{}", ip, port);
}

namespace {

// What fits into the socket now: small bytes that must not hold a worker
// (an interim "100 Continue", the refusal of a request cut off by the sweep).
void send_now(int fd, std::string_view bytes) {
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether the client's end has acknowledged all we sent, a FIN included.
bool all_acknowledged(int fd) {
  int unacknowledged = 0;
  return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

struct Ctx {
  std::string token;
  RpcContext rpc;
  uint16_t port = 0;
};

constexpr std::string_view kUnauthorized =
    R"({"error":{"code":-32600,"message":"unauthorized"},"id":null,"jsonrpc":"2.0"})";

// After the last reply the client may still be sending, and closing with
// its bytes unread resets the connection: what arrives is read and dropped
// until the client's end has acknowledged the reply and the end of ours
// (every client is on this machine, whose stack keeps what it acknowledged
// readable after a reset), or the client closes, or this long or this much
// has passed. Reading no longer than that keeps a client that sends without
// end from costing the server more than its reply.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr size_t kDrainBytes = 4 * kMaxBodyBytes;
constexpr size_t kReadChunk = 16384;
// How long accepting pauses when out of descriptors and no connection can
// make room.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// A connection's turn: this many requests, or bytes read, and the others
// that are ready go next.
constexpr size_t kRequestsPerTurn = 4;
constexpr size_t kBytesPerTurn = 256 * 1024;
// The send buffer of an accepted socket, set rather than left to
// autotuning, which grows it to megabytes for a client that does not read
// (the kernel doubles the figure for its bookkeeping).
constexpr int kSendBuffer = 64 * 1024;
// Replies waiting in our send queue because the client has no room for
// them: past this much its next request waits until it reads. The socket
// is reported writable again once it has taken most of them.
constexpr int kUntakenBytes = 8 * 1024;
// A request or reply hung this long, or a connection with nothing answered
// this long after it was accepted, makes room first at the cap.
constexpr auto kStallGrace = std::chrono::milliseconds(1000);
// How often the process's open descriptors are counted while accepting;
// they are counted at once, too, when the server's own count nears the
// budget or the descriptor just accepted shows it too low.
constexpr auto kCountEvery = std::chrono::milliseconds(10);
constexpr size_t kCountMargin = 16;
constexpr auto kSweepEvery = std::chrono::milliseconds(50);
constexpr auto kTrimEvery = std::chrono::milliseconds(1000);

// Descriptors the server leaves the rest of the process, of its limit.
size_t descriptor_reserve(size_t limit) {
  return std::clamp<size_t>(limit / 8, 16, 256);
}

// The descriptors this process has open (the count's own left out), or
// -errno when they cannot be counted.
long open_descriptors() {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -errno;
  long n = 0;
  alignas(dirent64) char buf[8192];
  for (;;) {
    const ssize_t got = ::getdents64(dir, buf, sizeof buf);
    if (got < 0) {
      n = -errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      if (entry->d_name[0] != '.') ++n;
      at += entry->d_reclen;
    }
  }
  ::close(dir);
  return n > 0 ? n - 1 : n;
}

// Bytes sent to the socket that the client has had no room for yet.
int untaken(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &bytes) == 0 ? bytes : 0;
}

bool expects_continue(const HttpRequest& req) {
  const std::string* expect = req.header("Expect");
  return !req.http10 && expect && iequals(*expect, "100-continue");
}

HttpReply unauthorized_reply() {
  HttpReply r;
  r.status = 401;
  r.content_type = "application/json";
  r.body = std::string(kUnauthorized);
  r.www_authenticate = true;
  return r;
}

}  // namespace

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
        ctx_(std::move(ctx)) {}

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
  enum class Phase : uint8_t {
    Idle,      // between requests (or before the first): its idle time runs
    Reading,   // a request has begun arriving: its request time runs
    Writing,   // a reply waits for the client to take it: its write time runs
    Draining,  // refused or done: input is dropped until the client closes
  };

  struct Conn {
    uint64_t id = 0;
    UniqueFd fd;
    RequestFramer framer;
    std::string pending;  // received, not yet framed: the start of a pipelined request
    std::string out;      // the reply going out; nothing is read until it is gone
    size_t sent = 0;      // bytes of out the socket has taken
    Phase phase = Phase::Idle;
    bool close_after = false;    // once out is gone: drain, then close
    bool answered = false;       // a request of its has been answered
    bool busy = false;           // a worker holds it; nobody else touches what is above
    Clock::time_point opened;    // accepted
    Clock::time_point since;     // idle since, the request's first byte, or its answer's start
    Clock::time_point deadline;  // when the sweep closes it
    size_t drained = 0;
  };

  // What the bytes read so far call for; Yield: the turn's bytes are spent.
  enum class Step : uint8_t { Wait, Serve, Refuse, Close, Yield };
  // How far a reply went out.
  enum class Flush : uint8_t { Done, Blocked, Failed };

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
      const int n = ::epoll_wait(epoll_.get(), &ev, 1, static_cast<int>(kSweepEvery.count()));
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
            on_ready(ev.data.u64, ev.events);
            break;
        }
      }
      sweep();
      std::lock_guard lock(mu_);
      const bool drained = stopping_ && conns_.empty();
      // A spare that is no longer needed, or the end of the server.
      if (drained || live_ - blocked_ > options_.workers) {
        if (drained && !woken_) {
          woken_ = true;
          const uint64_t one = 1;
          (void)!::write(wake_.get(), &one, sizeof one);  // the other workers end too
        }
        // The last worker out frees the port before join() returns.
        if (--live_ == 0 && stopping_) listener_.close_now();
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
        if (errno == EINTR || errno == ECONNABORTED) continue;
        const int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory: a connection of ours gives the
          // process one back, for its own files, not for the next client;
          // accepting waits a moment (the listener stays readable, so
          // retrying now would spin).
          std::lock_guard lock(mu_);
          evict_locked();
          pause_accept_locked();
        }
        return;  // nothing more now, or a failure that ends only this accept
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUntakenBytes, sizeof kUntakenBytes);
      auto conn = std::make_shared<Conn>();
      conn->fd = UniqueFd(fd);
      std::lock_guard lock(mu_);
      if (stopping_) continue;  // closed by conn's destructor
      const Clock::time_point now = Clock::now();
      if (!within_budget_locked(fd, now)) {
        // At the reserve: a connection of ours makes way for this one;
        // when none can (or the process has gone further past its budget),
        // this one is closed and the queued ones wait.
        if (!evict_locked() || !within_budget_locked(fd, now)) {
          pause_accept_locked();
          return;
        }
      } else if (conns_.size() >= options_.max_connections && !evict_locked()) {
        // Every connection is being served: this one is closed at once, and
        // so is the next queued one while none can make room.
        continue;
      }
      conn->id = next_id_++;
      conn->opened = now;
      conn->since = conn->opened;
      conn->deadline = conn->since + options_.idle_timeout;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      e.data.u64 = conn->id;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) != 0) continue;
      conns_.emplace(conn->id, std::move(conn));
    }
  }

  // Whether the process, with the connection just accepted as fd, stays
  // within the descriptors the server may let it have open.
  bool within_budget_locked(int fd, Clock::time_point now) {
    const size_t ours = conns_.size() + 1;
    // Every number below the one just given out is taken.
    if (now >= next_count_ || static_cast<size_t>(fd) + 1 > others_ + ours ||
        others_ + ours + kCountMargin > budget_) {
      count_descriptors_locked(fd, now);
    }
    return others_ + ours <= budget_;
  }

  void count_descriptors_locked(int fd, Clock::time_point now) {
    next_count_ = now + kCountEvery;
    rlimit files{};
    size_t limit = std::numeric_limits<int>::max();
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < limit) limit = files.rlim_cur;
    budget_ = limit - std::min(limit, descriptor_reserve(limit));
    const size_t ours = conns_.size() + 1;
    const long open = open_descriptors();
    if (open >= 0) {
      others_ = static_cast<size_t>(open) > ours ? static_cast<size_t>(open) - ours : 0;
    } else if (open == -EMFILE || open == -ENFILE) {
      others_ = budget_;  // not even one to count with
    } else {
      // Cannot be counted (no /proc): at least every number below fd.
      const size_t below = static_cast<size_t>(fd) + 1;
      others_ = std::max(others_, below > ours ? below - ours : 0);
    }
  }

  // Makes room for a new connection, closing the first of: a draining
  // connection; a stalled one (its request or reply hung past the grace,
  // or nothing answered that long after it was accepted), oldest first; one
  // that has had nothing answered yet, oldest first (an agent sends its
  // request as it connects, so what lingers without an answer is no agent,
  // with the token or without); an idle keep-alive that has had requests
  // answered, idle longest first; one whose request is arriving or whose
  // reply is going out. A connection being served is never closed, nor an
  // idle keep-alive whose next request already waits in the socket. False
  // when none could go.
  bool evict_locked() {
    const Clock::time_point now = Clock::now();
    auto rank = [now](const Conn& c) {
      if (c.phase == Phase::Draining) return 0;
      const bool stalled = c.answered ? c.phase != Phase::Idle && now - c.since > kStallGrace
                                      : now - c.opened > kStallGrace;
      if (stalled) return 1;
      if (!c.answered) return 2;
      return c.phase == Phase::Idle ? 3 : 4;
    };
    auto age = [](const Conn& c) { return c.answered ? c.since : c.opened; };
    auto request_waiting = [](const Conn& c) {
      int unread = 0;
      return c.answered && c.phase == Phase::Idle && ::ioctl(c.fd.get(), FIONREAD, &unread) == 0 &&
             unread > 0;
    };
    std::vector<const Conn*> spared;
    for (;;) {
      const Conn* victim = nullptr;
      int victim_rank = 0;
      for (const auto& [id, conn] : conns_) {
        const Conn& c = *conn;
        if (c.busy || std::find(spared.begin(), spared.end(), &c) != spared.end()) continue;
        const int r = rank(c);
        if (!victim || r < victim_rank || (r == victim_rank && age(c) < age(*victim))) {
          victim = &c;
          victim_rank = r;
        }
      }
      if (!victim) return false;
      if (!request_waiting(*victim)) {
        close_locked(victim->id);
        return true;
      }
      spared.push_back(victim);
    }
  }

  void pause_accept_locked() {
    resume_accept_at_ = Clock::now() + kAcceptPause;
    if (accept_paused_) return;
    epoll_event e{};
    e.events = 0;
    e.data.u64 = kListenerKey;
    accept_paused_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &e) == 0;
  }

  // The connection's bytes in and out while the socket takes them, on
  // this worker; never waits for the client to send or to read.
  // events: what epoll reported.
  void on_ready(uint64_t id, uint32_t events) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(id);
      if (it == conns_.end() || it->second->busy) return;
      conn = it->second;
      conn->busy = true;
    }
    Conn& c = *conn;
    // One turn; then the connection waits behind the others that are ready
    // (re-armed for writing too, which it is at once, since what it has
    // already read may hold its next request).
    size_t requests = 0;
    size_t bytes = kBytesPerTurn;
    for (;;) {
      if (c.phase == Phase::Writing) {
        switch (flush(c)) {
          case Flush::Failed:
            close(c.id);
            return;
          case Flush::Blocked:
            // A reset or closed connection keeps counting the replies it
            // never took as waiting, and stays reported: it is done.
            if (events & (EPOLLERR | EPOLLHUP)) {
              close(c.id);
              return;
            }
            rearm(c, EPOLLOUT);
            return;
          case Flush::Done:
            reply_sent(c);
            break;
        }
      }
      if (requests == kRequestsPerTurn) {
        rearm(c, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
        return;
      }
      HttpReply refusal;
      switch (read_some(c, refusal, bytes)) {
        case Step::Wait:
          rearm(c, EPOLLIN | EPOLLRDHUP);
          return;
        case Step::Yield:
          rearm(c, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
          return;
        case Step::Close:
          close(c.id);
          return;
        case Step::Refuse:
          // Answered once; whatever follows (a request hidden in a body that
          // was never read, say) is dropped, never run.
          queue(c, write_reply(refusal, /*close=*/true, false), /*close_after=*/true);
          ++requests;
          break;
        case Step::Serve:
          ++requests;
          if (!serve(c)) {
            close(c.id);
            return;
          }
          break;
      }
    }
  }

  // Reads at most budget bytes (less what it reads).
  Step read_some(Conn& c, HttpReply& refusal, size_t& budget) {
    char buf[kReadChunk];
    for (;;) {
      if (c.phase != Phase::Draining) {
        const Step step = frame(c, refusal);
        if (step != Step::Wait) return step;
      } else if (all_acknowledged(c.fd.get())) {
        return Step::Close;
      }
      if (budget == 0) return Step::Yield;
      const ssize_t n = ::recv(c.fd.get(), buf, std::min(sizeof buf, budget), MSG_DONTWAIT);
      if (n == 0) return Step::Close;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Wait : Step::Close;
      }
      budget -= static_cast<size_t>(n);
      if (c.phase == Phase::Draining) {
        c.drained += static_cast<size_t>(n);
        if (c.drained > kDrainBytes) return Step::Close;
        continue;
      }
      c.pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Feeds what is pending to the framer; the checks of a complete head run
  // here, before "100 Continue" and before a byte of the body is kept.
  Step frame(Conn& c, HttpReply& refusal) {
    RequestFramer& f = c.framer;
    for (;;) {
      if (f.state() == RequestFramer::State::Head || f.state() == RequestFramer::State::Body) {
        if (c.pending.empty()) return Step::Wait;
        const bool started = f.started();
        c.pending.erase(0, f.feed(c.pending));
        if (!started && f.started()) {
          c.phase = Phase::Reading;
          c.since = Clock::now();
          c.deadline = c.since + options_.read_timeout;
        }
        continue;
      }
      switch (f.state()) {
        case RequestFramer::State::Failed:
          refusal = f.failure();
          return Step::Refuse;
        case RequestFramer::State::HeadDone:
          if (auto refused = check_head(f.request(), ctx_.port)) {
            refusal = std::move(*refused);
            return Step::Refuse;
          }
          // The token with the head: a client without it never gets a body
          // byte kept, nor "100 Continue".
          if (!bearer_accepted(f.request().header("Authorization"), ctx_.token)) {
            refusal = unauthorized_reply();
            return Step::Refuse;
          }
          f.begin_body();
          if (f.state() == RequestFramer::State::Body && c.pending.empty() &&
              expects_continue(f.request())) {
            send_now(c.fd.get(), "HTTP/1.1 100 Continue\r\n\r\n");
          }
          continue;
        case RequestFramer::State::Done:
          return Step::Serve;
        default:
          return Step::Wait;
      }
    }
  }

  // Answers the complete request into the connection's output; false when
  // the connection is to close.
  bool serve(Conn& c) {
    const HttpRequest& req = c.framer.request();
    const bool close_after = !req.keep_alive() || stopping_.load();
    std::string bytes;
    try {
      std::optional<std::string> reply = answer_rpc(req.body, ctx_.rpc, *this);
      bytes =
          write_reply(reply ? HttpReply{200, "application/json", std::move(*reply), false, false}
                            : empty_reply(204),
                      close_after, req.http10);
    } catch (...) {
      return false;  // out of memory or the like: this connection ends, the server goes on
    }
    // Idle since the answer began to go out: the client's next request, on
    // this connection or another, always comes later, so the connection
    // idle longest is the one answered first.
    c.since = Clock::now();
    c.answered = true;
    queue(c, std::move(bytes), close_after);
    return true;
  }

  // The reply goes out next; nothing is read meanwhile.
  void queue(Conn& c, std::string bytes, bool close_after) {
    c.framer.reset();
    c.out = std::move(bytes);
    c.sent = 0;
    c.close_after = close_after;
    c.phase = Phase::Writing;
    c.deadline = Clock::now() + options_.write_timeout;
  }

  // Sends what the socket takes now. Blocked, too, once all is sent while
  // the client leaves earlier replies untaken: its next request waits.
  Flush flush(Conn& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        c.sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Flush::Blocked : Flush::Failed;
    }
    if (!c.out.empty()) {
      c.out = std::string();  // a large reply's buffer goes back
      c.sent = 0;
    }
    if (!c.close_after && !stopping_ && untaken(c.fd.get()) >= kUntakenBytes) {
      return Flush::Blocked;
    }
    return Flush::Done;
  }

  // The reply is gone: the connection waits for the next request, or drains
  // before it closes.
  void reply_sent(Conn& c) {
    if (c.close_after || stopping_) {
      begin_draining(c);
      return;
    }
    c.phase = Phase::Idle;
    c.deadline = Clock::now() + options_.idle_timeout;
  }

  void begin_draining(Conn& c) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::Draining;
    c.pending.clear();
    c.pending.shrink_to_fit();
    c.framer.reset();
    c.deadline = Clock::now() + kDrainTime;
  }

  // Hands the connection back to epoll until it is ready for events.
  // Once stopping, only a reply still going out keeps its connection.
  void rearm(Conn& c, uint32_t events) {
    std::lock_guard lock(mu_);
    epoll_event e{};
    e.events = events | EPOLLONESHOT;
    e.data.u64 = c.id;
    if ((!stopping_ || c.phase == Phase::Writing) &&
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &e) == 0) {
      c.busy = false;
      return;
    }
    close_locked(c.id);
  }

  void close(uint64_t id) {
    std::lock_guard lock(mu_);
    close_locked(id);
  }

  void close_locked(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->fd.get(), nullptr);
    ::shutdown(it->second->fd.get(), SHUT_RDWR);
    it->second->fd.close_now();
    conns_.erase(it);
    // What the connection held goes back to the heap; the sweep hands the
    // heap's free pages back to the system now and then.
    trim_due_ = true;
  }

  void begin_shutdown() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // New connections are refused from now on. The descriptor itself stays
    // open until the last worker ends: another worker may be reading it for
    // accept() right now, and a closed number can be reused at once.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Replies still going out are finished (or cut by their write time);
    // a client that has all of its replies but leaves them untaken is not
    // waited for.
    std::vector<uint64_t> idle;
    for (const auto& [id, conn] : conns_) {
      if (!conn->busy && (conn->phase != Phase::Writing || conn->out.empty())) idle.push_back(id);
    }
    for (uint64_t id : idle) close_locked(id);
  }

  // Closes connections whose time is up: idle ones, requests that did not
  // arrive in time (told so), replies not taken in time, drains that are
  // done or went on too long.
  void sweep() {
    const Clock::time_point now = Clock::now();
    bool trim = false;
    {
      std::lock_guard lock(mu_);
      if (now < next_sweep_) return;
      next_sweep_ = now + kSweepEvery;
      std::vector<uint64_t> expired;
      for (const auto& [id, conn] : conns_) {
        if (conn->busy) continue;
        const bool drained = conn->phase == Phase::Draining && all_acknowledged(conn->fd.get());
        if (conn->deadline > now && !drained) continue;
        if (conn->phase == Phase::Reading) {
          send_now(conn->fd.get(),
                   write_reply(plain_reply(400, "bad request: the request did not arrive in time"),
                               /*close=*/true, false));
        }
        expired.push_back(id);
      }
      for (uint64_t id : expired) close_locked(id);
      if (accept_paused_ && !stopping_ && now >= resume_accept_at_) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kListenerKey;
        accept_paused_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &e) != 0;
      }
      if (trim_due_ && now >= next_trim_) {
        trim_due_ = false;
        next_trim_ = now + kTrimEvery;
        trim = true;
      }
    }
    if (trim) ::malloc_trim(0);
  }

  UniqueFd listener_;
  BoundAddress bound_;
  UniqueFd epoll_;
  UniqueFd stop_;  // eventfd, readable once the shutdown is signalled (one-shot in epoll)
  UniqueFd wake_;  // eventfd, readable once the last connection has closed
  const ServerOptions options_;
  const Ctx ctx_;
  const std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();

  std::mutex mu_;  // guards what follows
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
  uint64_t next_id_ = 16;              // below: the fixed epoll keys
  std::atomic<bool> stopping_{false};  // set under mu_; read without it when serving
  bool woken_ = false;
  size_t live_ = 0;     // workers not yet ended
  size_t blocked_ = 0;  // of them, inside a tool call
  Clock::time_point next_sweep_{};
  bool accept_paused_ = false;
  Clock::time_point resume_accept_at_{};
  size_t others_ = 0;  // the process's descriptors other than our connections, as last counted
  size_t budget_ =
      0;  // descriptors the process may have open with ours: its limit less the reserve
  Clock::time_point next_count_{};
  bool trim_due_ = false;
  Clock::time_point next_trim_{};
  std::atomic<bool> signalled_{false};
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
  if (options.max_connections == 0) {
    // Well below the descriptor limit: the window's own files (the project
    // database, tiles, logs) must still open while agents connect.
    rlimit files{};
    const size_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? static_cast<size_t>(files.rlim_cur)
                            : 4096;
    options.max_connections = std::clamp<size_t>(soft / 4, 8, 1024);
  }
  Ctx ctx{std::move(token),
          RpcContext::make(std::move(state), options.tools ? options.tools : app_tools()),
          bound.port};
  auto hub = std::make_shared<Hub>(std::move(listener), bound, std::move(epoll), std::move(stop),
                                   std::move(wake), std::move(ctx), options);
  hub->launch();
  return std::make_unique<RunningServer>(std::move(hub));
}

}  // namespace qv::app::mcp
