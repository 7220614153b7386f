// The outgoing HTTP client: URL origins, form encoding, the proxy
// variables, the body bound and the User-Agent, against fake servers on
// 127.0.0.1.
#include "app/services/http_client.h"

#include <gtest/gtest.h>

#include "app/tests/outside_services.h"

namespace qv::app::http {
namespace {

using testing::FakeServer;

TEST(UrlOrigin, Table) {
  // The expected parts are scheme, host, port and path; nullopt means that the URL is refused.
  struct Case {
    std::string url;
    std::optional<std::tuple<std::string, std::string, int, std::string>> want;
  };
  // Scheme and host come back in lower case, a trailing dot on the host is dropped, and a missing
  // port becomes 443 or 80. Query and fragment are cut off, and an absent path stays empty. User
  // info, a backslash or space in the host, and ports outside 1 to 65535 are refused.
  const Case cases[] = {
      {"https://Releases.Example.com/a/b.deb?x=1#f",
       std::tuple{"https", "releases.example.com", 443, "/a/b.deb"}},
      {"http://127.0.0.1:8080", std::tuple{"http", "127.0.0.1", 8080, ""}},
      {"HTTP://host./x", std::tuple{"http", "host", 80, "/x"}},
      {"http://[::1]:9/p", std::tuple{"http", "[::1]", 9, "/p"}},
      {"http://user@host/x", std::nullopt},
      {"http://host:80@evil/x", std::nullopt},
      {"ftp://host/x", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://host:0/x", std::nullopt},
      {"http://host:65536/x", std::nullopt},
      {"http://host:8a/x", std::nullopt},
      {"http://ho st/x", std::nullopt},
      {"http://host\\@evil/x", std::nullopt},
      {"host/x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto o = parse_url_origin(c.url);
    ASSERT_EQ(o.has_value(), c.want.has_value()) << c.url;
    if (o) {
      EXPECT_EQ(std::tie(o->scheme, o->host), std::tie(std::get<0>(*c.want), std::get<1>(*c.want)));
      EXPECT_EQ(o->port, std::get<2>(*c.want)) << c.url;
      EXPECT_EQ(o->path, std::get<3>(*c.want)) << c.url;
    }
  }
}

TEST(FormEncode, PairsInOrder) {
  // A space becomes a plus sign, and other reserved or non-ASCII bytes are escaped one by one, so
  // the two UTF-8 bytes of é give %C3%A9. An empty value keeps its equals sign.
  EXPECT_EQ(form_encode({{"summary", "a b&c=d"}, {"e", ""}, {"x", "é/\n"}}),
            "summary=a+b%26c%3Dd&e=&x=%C3%A9%2F%0A");
}

TEST(HttpClient, SendsTheUserAgentAndBoundsTheBody) {
  FakeServer server;
  server.server.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
    // The header is echoed after 5000 filler bytes, so a single route serves both checks: the body
    // fits a bound of 10000 and exceeds one of 100.
    res.set_content(std::string(5000, 'x') + req.get_header_value("User-Agent"), "text/plain");
  });
  server.start();
  auto ok =
      Client(ClientOptions{std::chrono::milliseconds(5000), 10000}).get(server.url() + "/big");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(ok->body.ends_with("Quorvane/0.1.0"));
  auto bounded =
      Client(ClientOptions{std::chrono::milliseconds(5000), 100}).get(server.url() + "/big");
  // A body over the bound is an error; the caller does not get a shortened one.
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), "response body larger than 100 bytes");
}

TEST(HttpClient, HonoursTheProxyVariablesInEitherCase) {
  FakeServer proxy;  // clears the proxy variables
  std::mutex mu;
  std::vector<std::string> targets;
  proxy.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on the server's threads, so the list is guarded.
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();
  // Created before any variable is set, and used for every request below. The proxy is therefore
  // looked up for each request, not when the client is built.
  const Client client(ClientOptions{std::chrono::milliseconds(5000), 1000});
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    ::setenv(var, proxy.url().c_str(), 1);
    // Names under .invalid never resolve, so a reply can only have come through the proxy.
    auto r = client.get("http://feed.example.invalid/latest.json");
    ::unsetenv(var);
    ASSERT_TRUE(r) << var << ": " << r.error();
    EXPECT_EQ(r->body, "via proxy") << var;
  }
  // A proxy receives the full URL as the request target, not just the path.
  EXPECT_EQ(targets, std::vector<std::string>(3, "http://feed.example.invalid/latest.json"));
  // NO_PROXY sends the request straight to a host that does not exist.
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("NO_PROXY", "example.invalid", 1);
  // The NO_PROXY entry also covers subdomains, so feed.example.invalid is contacted directly and
  // the lookup fails.
  EXPECT_FALSE(client.get("http://feed.example.invalid/latest.json"));
  testing::clear_proxy_variables();
  // Still three, so the failed request did not pass through the proxy.
  EXPECT_EQ(targets.size(), 3u);
}

}  // namespace
}  // namespace qv::app::http
