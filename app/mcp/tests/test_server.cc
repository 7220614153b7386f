// The tool server with the test tools, for clients outside this program
// (the official SDK client check, the load benchmark). Makes a scratch data
// folder, starts the server through McpManager on a port the system picks
// (or --port N) with --workers N workers, prints the status reply as one
// JSON line on standard output and serves until standard input closes.
//
// --survey serves the application's own tools instead, with the survey
// project (app/mcp/tests/survey_fixture.h) in the folder "Survey-Site" of
// the data folder, on the recent list and not yet open.
//
// --floor serves instead a bare cpp-httplib server (its own thread pool and
// keep-alive loop) that answers every POST "/mcp" with a fixed ping reply
// and checks nothing: the load benchmark's floor.
#include <httplib.h>
#include <unistd.h>

#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "app/mcp/manager.h"
#include "app/mcp/tests/survey_fixture.h"
#include "app/mcp/tests/test_tools.h"
#include "app/spine/json.h"
#include "app/spine/state.h"
#include "app/userfiles/recent.h"

namespace {

int serve_floor() {
  httplib::Server server;
  server.set_keep_alive_max_count(1000000);
  // Without it each reply waits for the delayed ACK of its first half.
  server.set_tcp_nodelay(true);
  server.Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread serving([&] { server.listen_after_bind(); });
  std::cout << R"({"running":true,"boundAddr":"http://127.0.0.1:)" << port
            << R"(/mcp","token":"floor"})" << std::endl;
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server.stop();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::app;
  uint16_t port = 0;
  size_t workers = 0;
  bool survey = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--floor") return serve_floor();
    if (flag == "--survey") {
      survey = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (flag == "--port")
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (flag == "--workers")
      workers = static_cast<size_t>(std::atoi(argv[++i]));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-mcp-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path data_dir = tmpl;
  mcp::McpSettings settings = mcp::McpSettings::defaults();
  settings.port = port;
  if (!settings.persist(data_dir)) {
    std::fputs("cannot write mcp.json\n", stderr);
    return 1;
  }
  mcp::ServerOptions options;
  options.workers = workers;
  options.tools = mcp::testing::test_tools();
  if (survey) {
    const std::filesystem::path project = data_dir / "Survey-Site";
    auto built = mcp::testing::build_survey_project(project);
    if (!built || !recent::touch(data_dir, project)) {
      std::fputs("cannot build the survey project\n", stderr);
      return 1;
    }
    options.tools = mcp::app_tools();
  }
  auto manager = mcp::McpManager::create(std::make_shared<AppState>(data_dir), data_dir, options);
  if (!manager) {
    std::fputs((manager.error().message() + "\n").c_str(), stderr);
    return 1;
  }
  (*manager)->start();
  const mcp::McpStatus status = (*manager)->status();
  std::cout << to_json(status) << std::endl;
  if (!status.running) return 1;

  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  (*manager)->stop();
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
  return 0;
}
