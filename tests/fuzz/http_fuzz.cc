// Fuzz target: the tool server's request framer and head checks, on bytes
// as a local client may send them. The first byte picks how the rest is cut
// into reads; the framer must reach the same outcome whether the bytes come
// at once or in pieces, keep within its bounds, and write a reply for every
// refusal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/http.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv::app::mcp;

constexpr uint16_t kPort = 39200;

// What one request of the stream came to.
struct Outcome {
  RequestFramer::State state;
  int status = 0;  // of the refusal, 0 when served
  std::string method, target, body;
  size_t headers = 0;

  bool operator==(const Outcome&) const = default;
};

// Frames every request of data, handing it over `piece` bytes at a time.
std::vector<Outcome> frame_all(std::string_view data, size_t piece) {
  std::vector<Outcome> out;
  RequestFramer f;
  std::string pending;
  size_t next = 0;
  for (;;) {
    using State = RequestFramer::State;
    if (f.state() == State::Head || f.state() == State::Body) {
      if (pending.empty()) {
        if (next >= data.size()) break;
        const size_t n = std::min(piece, data.size() - next);
        pending.assign(data.substr(next, n));
        next += n;
      }
      const size_t used = f.feed(pending);
      qv::fuzz::require(used <= pending.size());
      pending.erase(0, used);
      continue;
    }
    Outcome o;
    o.state = f.state();
    if (f.state() == State::HeadDone) {
      if (auto refused = check_head(f.request(), kPort)) {
        o.status = refused->status;
        (void)write_reply(*refused, true, false);
      } else {
        f.begin_body();
        continue;
      }
    } else if (f.state() == State::Failed) {
      o.status = f.failure().status;
      qv::fuzz::require(o.status >= 400 && o.status < 600);
      (void)write_reply(f.failure(), true, false);
    } else {  // Done
      const HttpRequest& r = f.request();
      qv::fuzz::require(r.body.size() <= kMaxBodyBytes);
      qv::fuzz::require(r.headers.size() <= kMaxHeaderLines);
      (void)bearer_accepted(r.header("Authorization"), "token");
      (void)r.keep_alive();
      o.method = r.method;
      o.target = r.target;
      o.body = r.body;
      o.headers = r.headers.size();
    }
    out.push_back(o);
    if (f.state() != State::Done) break;  // a refusal ends the connection
    f.reset();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 17;
  const std::string_view bytes = qv::fuzz::as_text(data + 1, size - 1);
  const std::vector<Outcome> whole = frame_all(bytes, bytes.size() + 1);
  qv::fuzz::require(frame_all(bytes, piece) == whole);
  return 0;
}
