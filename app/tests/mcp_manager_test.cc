// The tool server's settings file, its manager and the window's commands.
#include "app/mcp/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands/mod.h"
#include "app/lib.h"
#include "app/mcp/tests/test_tools.h"
#include "app/spine/state.h"
#include "app/tests/mcp_http.h"
#include "app/tests/test_support.h"
#include "tests/support/temp_dir.h"

namespace qv::app::mcp {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using testing::post_request;
using testing::RawClient;
using namespace std::chrono_literals;

// Holds for a token of exactly kTokenLength characters, all from the URL-safe Base64 alphabet. '='
// is not in the set, so a padded token fails here too.
bool token_alphabet(const std::string& t) {
  return t.size() == kTokenLength &&
         t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string::npos;
}

TEST(McpSettingsTest, TokensAreFreshUrlSafeAndUnpadded) {
  const std::string a = generate_token(), b = generate_token();
  EXPECT_NE(a, b);
  EXPECT_TRUE(token_alphabet(a)) << a;
  EXPECT_TRUE(token_alphabet(b)) << b;
}

// Runs each stored content through load_or_create in a folder of its own. A file is either taken
// whole and left alone, or dropped whole and replaced by written defaults; no row keeps some of
// its fields and repairs others.
TEST(McpSettingsTest, LoadOrCreateTable) {
  const std::string valid = "{\n  \"enabled\": false,\n  \"port\": 40000,\n  \"token\": \"abc\"\n}";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // absent: no file
    bool kept;                           // returned as stored, file untouched
  };
  // Port 0 is kept when it comes from the file, although set_port refuses it. 70000 and -1 lie
  // outside 0 to 65535, so they cost the file its other fields as well. An unknown key is
  // harmless, but a repeated one is not.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"valid", valid, true},
      {"extra key", R"({"enabled":false,"port":40000,"token":"abc","comment":"x"})", true},
      {"port 0", R"({"enabled":false,"port":0,"token":"abc"})", true},
      {"port 70000", R"({"enabled":false,"port":70000,"token":"abc"})", false},
      {"port -1", R"({"enabled":false,"port":-1,"token":"abc"})", false},
      {"port text", R"({"enabled":false,"port":"40000","token":"abc"})", false},
      {"enabled text", R"({"enabled":"false","port":40000,"token":"abc"})", false},
      {"missing key", R"({"enabled":false,"port":40000})", false},
      {"repeated key", R"({"enabled":false,"port":40000,"port":40001,"token":"abc"})", false},
      {"trailing text", valid + " x", false},
      {"empty token", R"({"enabled":false,"port":40000,"token":""})", false},
      {"empty", "", false},
      {"blank", "  \n", false},
      {"not json", "{", false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    // Two levels that do not exist yet: in the "missing" row nothing creates them beforehand, so
    // load_or_create has to make the folders before it can write the file.
    const fs::path dir = tmp.path() / "nested" / "data";
    const fs::path file = dir / "mcp.json";
    if (c.content) {
      fs::create_directories(dir);
      write_file(file, *c.content);
    }
    auto before = c.content ? fs::last_write_time(file) : fs::file_time_type();
    // Lets the clock move on, so that a rewrite with the very same bytes would still show as a
    // later modification time. Without the pause, such a rewrite could pass for an untouched file.
    std::this_thread::sleep_for(10ms);
    auto s = McpSettings::load_or_create(dir);
    ASSERT_TRUE(s) << c.name;
    if (c.kept) {
      EXPECT_FALSE(s->enabled) << c.name;
      EXPECT_EQ(s->token, "abc") << c.name;
      EXPECT_EQ(read_file(file), *c.content) << c.name;
      EXPECT_EQ(fs::last_write_time(file), before) << c.name;
    } else {
      // Full defaults, also for a file that only lacked its token.
      EXPECT_TRUE(s->enabled) << c.name;
      // The stored port in several rows is 40000, so 39200 here shows that the default replaced
      // it; likewise enabled comes back true although those rows say false.
      EXPECT_EQ(s->port, 39200) << c.name;
      EXPECT_TRUE(token_alphabet(s->token)) << c.name;
      // The defaults include a fresh token, so what was returned must also be what was written;
      // otherwise the next load would come up with a different token.
      EXPECT_EQ(read_file(file), s->file_text()) << c.name;
    }
  }
}

TEST(McpSettingsTest, TheFileHasFiveLinesAndIsPrivateEvenWhenItWasNot) {
  TempDir tmp;
  // The file exists beforehand and is made readable by others, so persist must tighten the mode of
  // an existing file and not just create new ones with 0600.
  write_file(tmp.path() / "mcp.json", "{}");
  ::chmod((tmp.path() / "mcp.json").c_str(), 0644);
  McpSettings s;
  // The quote has to be escaped in the file and come back as one character: a"b is stored as a\"b,
  // and the parse at the end must give equal settings.
  s.token = "a\"b";
  ASSERT_TRUE(s.persist(tmp.path()));
  EXPECT_EQ(read_file(tmp.path() / "mcp.json"),
            "{\n  \"enabled\": true,\n  \"port\": 39200,\n  \"token\": \"a\\\"b\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "mcp.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(McpSettings::parse(s.file_text()).value(), s);
}

TEST(McpSettingsTest, AnUnreadableFileIsIoAndStaysUntouched) {
  {
    TempDir tmp;
    // The bytes ff and fe never occur in UTF-8, so this is not text at all. Unlike the "not json"
    // row of the table, which is replaced by defaults, it gives an error and keeps its bytes.
    write_file(tmp.path() / "mcp.json", "{\"token\":\"\xff\xfe\"}");
    auto s = McpSettings::load_or_create(tmp.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read_file(tmp.path() / "mcp.json"), "{\"token\":\"\xff\xfe\"}");
  }
  {
    TempDir tmp;
    fs::create_directories(tmp.path() / "mcp.json");  // not a file
    auto s = McpSettings::load_or_create(tmp.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "mcp.json"));
  }
}

// ---------------------------------------------------------------------------

class McpManagerTest : public ::testing::Test {
 protected:
  // Writes the settings to tmp_ first and then lets the manager load them from there, as at a real
  // start. The manager comes back stopped; the test calls start or a setter. A second call in one
  // test overwrites the same mcp.json.
  std::shared_ptr<McpManager> make(bool enabled, uint16_t port) {
    McpSettings s = McpSettings::defaults();
    s.enabled = enabled;
    s.port = port;
    EXPECT_TRUE(s.persist(tmp_.path()));
    ServerOptions options;
    options.workers = 2;
    options.tools = testing::test_tools();
    auto m = McpManager::create(std::make_shared<AppState>(tmp_.path()), tmp_.path(), options);
    EXPECT_TRUE(m);
    return *m;
  }

  // The HTTP status of one authorized ping on a new connection. -1 stands both for a refused
  // connection and for a connection that gave no complete response within read's default of 10
  // seconds.
  static int ping_status(uint16_t port, const std::string& token) {
    RawClient c(port);
    if (!c.connected()) return -1;
    c.send(post_request(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Bearer " + token));
    auto r = c.read();
    return r ? r->status : -1;
  }

  // A listening socket on a port the system picks, and that port.
  static std::pair<int, uint16_t> hold_a_port() {
    // sin_port stays 0 below, which makes bind choose an unused port; getsockname then tells which
    // one.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The caller owns the descriptor: the port stays taken until the test closes it.
    return {fd, ntohs(a.sin_port)};
  }

  // A port nothing listens on right now.
  static uint16_t free_port() {
    // Bound to learn a port number but never listening, and closed before returning. The number is
    // not reserved, so it should be used soon after.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  // The data folder shared by the settings file, the manager and its AppState. Each test gets a
  // new one, since the framework builds a new fixture object per test.
  TempDir tmp_;
};

TEST_F(McpManagerTest, StatusWhileStoppedAndStartOnASystemPort) {
  auto m = make(true, 0);
  McpStatus s = m->status();
  // While stopped, the port is the configured one and boundAddr is null. The doubled braces are
  // the format string's escape for single ones.
  EXPECT_EQ(
      to_json(s),
      fmt::format(
          R"({{"enabled":true,"running":false,"port":0,"boundAddr":null,"token":"{}","lastError":null}})",
          s.token));
  m->start();
  s = m->status();
  ASSERT_TRUE(s.running);
  EXPECT_EQ(s.port, 0);  // the setting stays 0; the address shows the chosen port
  ASSERT_TRUE(s.bound_addr);
  EXPECT_TRUE(s.bound_addr->starts_with("http://127.0.0.1:")) << *s.bound_addr;
  EXPECT_TRUE(s.bound_addr->ends_with("/mcp"));
  m->stop();
  EXPECT_FALSE(m->status().running);

  auto off = make(false, 0);
  // start obeys the stored setting: with enabled false it leaves the server stopped.
  off->start();
  EXPECT_FALSE(off->status().running);
}

TEST_F(McpManagerTest, APortConflictIsLastErrorUntilAStartSucceeds) {
  const auto [holder, busy] = hold_a_port();

  auto m = make(true, busy);
  m->start();
  McpStatus s = m->status();
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.enabled);
  // 98 is Linux's number for EADDRINUSE, so this exact text holds on Linux.
  EXPECT_EQ(s.last_error, fmt::format("bind {}: Address already in use (os error 98)", busy));
  // Disabling keeps the reason; a successful start clears it.
  ASSERT_TRUE(m->set_enabled(false));
  EXPECT_EQ(m->status().last_error, s.last_error);
  ::close(holder);
  // No start call is needed: enabling starts the server itself, now that the holder has let go of
  // the port.
  auto on = m->set_enabled(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->running);
  EXPECT_EQ(on->last_error, std::nullopt);
  m->stop();
}

// Changes from several commands at once run one after another: the server
// ends up running on its port with no stale bind error beside it.
TEST_F(McpManagerTest, ConcurrentChangesLeaveOneRunningServerAndNoStaleError) {
  // A fixed port rather than 0: two overlapping starts would then compete for the same address and
  // one would leave a bind error, whereas with 0 each would get a port of its own and the overlap
  // would go unseen.
  const uint16_t port = free_port();
  auto m = make(true, port);
  m->start();
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<std::thread> calls;
    for (int i = 0; i < 4; ++i) {
      calls.emplace_back([&, i] {
        // In trials 1 and 3 the fourth thread sets the port to the value it already has; in trials
        // 0, 2 and 4 all four threads enable.
        if (i == 3 && trial % 2 == 1) {
          EXPECT_TRUE(m->set_port(port));
        } else {
          EXPECT_TRUE(m->set_enabled(true));
        }
      });
    }
    for (auto& t : calls) t.join();
    const McpStatus s = m->status();
    EXPECT_TRUE(s.running) << "trial " << trial;
    EXPECT_EQ(s.last_error, std::nullopt) << "trial " << trial;
    // Asks the server itself, since the running flag alone would not show that something answers
    // on the port with the current token.
    EXPECT_EQ(ping_status(port, s.token), 200) << "trial " << trial;
  }
  m->stop();
}

// An enabled server whose port was taken at start is started by a port
// change, on the new port.
TEST_F(McpManagerTest, APortChangeStartsAnEnabledServerThatCouldNotStart) {
  const auto [holder, busy] = hold_a_port();
  auto m = make(true, busy);
  m->start();
  ASSERT_FALSE(m->status().running);
  ASSERT_TRUE(m->status().last_error);

  // Picked while the busy port is still held, so the system cannot hand out that same port again.
  const uint16_t next = free_port();
  auto moved = m->set_port(next);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->running);
  EXPECT_EQ(moved->bound_addr, fmt::format("http://127.0.0.1:{}/mcp", next));
  EXPECT_EQ(moved->last_error, std::nullopt);
  EXPECT_EQ(ping_status(next, moved->token), 200);
  m->stop();
  ::close(holder);
}

TEST_F(McpManagerTest, AStartAfterASetterStartedTheServerLeavesItAsItIs) {
  // The start-up start can come after the page already turned the server on.
  const uint16_t port = free_port();
  auto m = make(false, port);
  ASSERT_TRUE(m->set_enabled(true));
  // The server already listens on this port. A start that tried to bind again would fail and leave
  // a last error beside a running server.
  m->start();
  const McpStatus s = m->status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(ping_status(port, s.token), 200);
  m->stop();
}

TEST_F(McpManagerTest, PortChangeMovesTheServerAndTokenChangeRefusesTheOldToken) {
  const uint16_t first = free_port();
  auto m = make(true, first);
  m->start();
  const std::string old_token = m->status().token;
  EXPECT_EQ(ping_status(first, old_token), 200);

  const uint16_t second = free_port();
  auto moved = m->set_port(second);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->bound_addr, fmt::format("http://127.0.0.1:{}/mcp", second));
  EXPECT_EQ(ping_status(first, old_token), -1);  // nothing listens there any more
  EXPECT_EQ(ping_status(second, old_token), 200);
  EXPECT_EQ(McpSettings::parse(read_file(tmp_.path() / "mcp.json"))->port, second);

  auto regenerated = m->regenerate_token();
  ASSERT_TRUE(regenerated);
  EXPECT_NE(regenerated->token, old_token);
  // Same port, same server address: the refusal comes from the token alone, and it applies at
  // once, without a stop or start by the caller.
  EXPECT_EQ(ping_status(second, old_token), 401);
  EXPECT_EQ(ping_status(second, regenerated->token), 200);

  // Taken before the refused change, to show that port 0 is rejected before anything reaches the
  // file.
  const std::string file_before = read_file(tmp_.path() / "mcp.json");
  auto zero = m->set_port(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_json(),
            R"({"kind":"Internal","message":"internal: port must be non-zero"})");
  EXPECT_EQ(read_file(tmp_.path() / "mcp.json"), file_before);

  // While stopped, a port change only rewrites the file.
  ASSERT_TRUE(m->set_enabled(false));
  auto stopped = m->set_port(first);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(ping_status(first, regenerated->token), -1);
  EXPECT_EQ(McpSettings::parse(read_file(tmp_.path() / "mcp.json"))->enabled, false);
}

TEST_F(McpManagerTest, RevokingWorksEvenWhenTheFileCannotBeWritten) {
  auto m = make(true, 0);
  m->start();
  const McpStatus before = m->status();
  const uint16_t port = static_cast<uint16_t>(std::stoi(before.bound_addr->substr(17)));
  // The folder is replaced by a file: every write fails from now on.
  fs::rename(tmp_.path() / "mcp.json",
             tmp_.path().parent_path() / (tmp_.path().filename().string() + ".saved"));
  const fs::path moved = tmp_.path().parent_path() / (tmp_.path().filename().string() + ".moved");
  fs::rename(tmp_.path(), moved);
  // With a plain file where the folder was, any path below it fails to open, whatever rights the
  // test runs with; removing write permission would not stop root.
  write_file(tmp_.path(), "not a folder");

  auto regenerated = m->regenerate_token();
  ASSERT_FALSE(regenerated);
  EXPECT_EQ(regenerated.error().kind(), AppError::Kind::Io);
  const McpStatus after = m->status();
  // The error reports just the failed write: the new token is already in force, so a caller must
  // not take the failure to mean that the old one still works.
  EXPECT_NE(after.token, before.token);
  // Read again rather than reused: with port 0 configured, a server that was started anew could
  // sit on another port.
  const uint16_t new_port = static_cast<uint16_t>(std::stoi(after.bound_addr->substr(17)));
  (void)port;
  EXPECT_EQ(ping_status(new_port, before.token), 401);
  EXPECT_EQ(ping_status(new_port, after.token), 200);

  auto disabled = m->set_enabled(false);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(m->status().running);
  EXPECT_EQ(ping_status(new_port, after.token), -1);

  fs::remove(tmp_.path());
  fs::rename(moved, tmp_.path());
  fs::remove(tmp_.path().parent_path() / (tmp_.path().filename().string() + ".saved"));
}

TEST_F(McpManagerTest, AStopWaitsForTheRequestInProgress) {
  auto m = make(true, 0);
  m->start();
  const McpStatus s = m->status();
  const uint16_t port = static_cast<uint16_t>(std::stoi(s.bound_addr->substr(17)));
  RawClient c(port);
  c.send(post_request(
      port,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":400}}})",
      "Bearer " + s.token));
  // Gives the server time to take the request in. The tool runs for 400 ms, so stop is called with
  // roughly 300 ms of work left.
  std::this_thread::sleep_for(100ms);
  m->stop();  // returns only after the reply was written
  // The short timeout is the point of the check: the reply must already be there when stop
  // returns. The default of 10 seconds would also accept one written later.
  auto r = c.read(0ms + 10ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// ---------------------------------------------------------------------------

TEST(McpCommandsTest, TheFourCommandsAnswerStatusOrTheirErrors) {
  TempDir tmp;
  app::testing::RecordingApp app;
  McpSettings s = McpSettings::defaults();
  s.enabled = false;
  ASSERT_TRUE(s.persist(tmp.path()));
  auto manager = McpManager::create(std::make_shared<AppState>(tmp.path()), tmp.path());
  ASSERT_TRUE(manager);
  commands::Dispatcher d(2);
  commands::register_all_commands(d);

  // Invokes one command with its arguments as JSON text and blocks until it has answered;
  // successes and errors both come back as JSON text.
  auto run = [&](const char* name, const char* args) {
    app::testing::Answer a;
    d.invoke_json(app, name, args, a.reply());
    return a.wait().json;
  };
  EXPECT_EQ(
      run("mcp_status", "{}"),
      app::testing::plain("state not managed for field `manager` on command `mcp_status`. The "
                          "object must be registered with the application at start-up before "
                          "this command is used"));
  // The manager exists from the start but is registered only now, so the call above could show the
  // answer given without one.
  app.managed().manage(*manager);
  const std::string stopped = fmt::format(
      R"({{"enabled":false,"running":false,"port":39200,"boundAddr":null,"token":"{}","lastError":null}})",
      s.token);
  EXPECT_EQ(run("mcp_status", "{}"), stopped);
  // 70000 does not fit in 16 bits, so it is refused while the arguments are decoded. Port 0 below
  // does fit, reaches the manager and comes back as an error object instead of a plain text.
  EXPECT_EQ(
      run("mcp_set_port", R"({"port":70000})"),
      app::testing::plain("invalid args `port` for command `mcp_set_port`: invalid value: integer "
                          "`70000`, expected u16"));
  EXPECT_EQ(
      run("mcp_set_enabled", R"({"enabled":"yes"})"),
      app::testing::plain("invalid args `enabled` for command `mcp_set_enabled`: invalid type: "
                          "string \"yes\", expected a boolean"));
  EXPECT_EQ(run("mcp_set_port", R"({"port":0})"),
            R"({"kind":"Internal","message":"internal: port must be non-zero"})");
  EXPECT_EQ(
      run("mcp_set_port", R"({"port":40123})"),
      fmt::format(
          R"({{"enabled":false,"running":false,"port":40123,"boundAddr":null,"token":"{}","lastError":null}})",
          s.token));
  const auto regenerated = nlohmann::json::parse(run("mcp_regenerate_token", "{}"));
  EXPECT_NE(regenerated["token"], s.token);
  EXPECT_EQ(McpSettings::parse(read_file(tmp.path() / "mcp.json"))->token, regenerated["token"]);
  app.join();
}

TEST(McpSetupTest, TheServerStartsWithTheApplication) {
  TempDir tmp;
  McpSettings s = McpSettings::defaults();
  // Any free port will do, so the test does not depend on the default port being unused on the
  // machine.
  s.port = 0;
  ASSERT_TRUE(s.persist(tmp.path()));
  app::testing::RecordingApp app;
  app.mutable_paths().data_dir = tmp.path();
  ASSERT_TRUE(setup_app(app));
  auto manager = app.managed().get<McpManager>();
  ASSERT_TRUE(manager);
  McpStatus status;
  // setup_app may return before the server is up, so this polls for up to 200 times 10 ms, about 2
  // seconds. The condition refreshes status on each round, and the check after the loop sees the
  // last one.
  for (int i = 0; i < 200 && !(status = manager->status()).running; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status.running);
  RawClient c(static_cast<uint16_t>(std::stoi(status.bound_addr->substr(17))));
  c.send(post_request(static_cast<uint16_t>(std::stoi(status.bound_addr->substr(17))),
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "Bearer " + s.token));
  auto r = c.read();
  ASSERT_TRUE(r);
  // The application's own catalogue.
  const auto tools = nlohmann::json::parse(r->body)["result"]["tools"];
  // The fixture's managers use test tools; this one was built by setup_app. Both the number of
  // tools and the first and last positions are fixed here, so adding or reordering tools means
  // updating these lines.
  ASSERT_EQ(tools.size(), 16u);
  EXPECT_EQ(tools[0]["name"], "project_info");
  EXPECT_EQ(tools[15]["name"], "run_track_segmentation");
  manager->stop();
}

TEST(McpSetupTest, AManagerThatCannotLoadItsSettingsIsLeftOut) {
  TempDir tmp;
  // A folder in the place of the settings file makes the load fail with an Io error instead of
  // falling back to defaults.
  fs::create_directories(tmp.path() / "mcp.json");
  app::testing::RecordingApp app;
  app.mutable_paths().data_dir = tmp.path();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_app(app));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the beginning is compared, as the rest depends on the underlying error. Setup itself
  // still succeeds, and the dispatcher is registered without the manager.
  EXPECT_TRUE(err.starts_with("mcp: failed to init manager: io: ")) << err;
  EXPECT_FALSE(app.managed().get<McpManager>());
  EXPECT_TRUE(app.managed().get<commands::Dispatcher>());
}

}  // namespace
}  // namespace qv::app::mcp
