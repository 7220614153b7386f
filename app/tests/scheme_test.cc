// Tile requests of the "qv" scheme: URI parsing, the three kinds of answer
// with their headers, and the once-per-process log lines.
#include "app/host/scheme.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "app/spine/logging.h"
#include "app/tests/fake_app.h"
#include "tests/support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

struct Answers {
  std::mutex mu;
  std::vector<SchemeResponse> got;
};

class RecordingSink final : public SchemeResponder::Sink {
 public:
  explicit RecordingSink(Answers& a) : answers_(a) {}
  void send(SchemeResponse r) override {
    std::lock_guard lock(answers_.mu);
    answers_.got.push_back(std::move(r));
  }

 private:
  Answers& answers_;
};

SchemeResponder responder(Answers& a) {
  return SchemeResponder(std::make_unique<RecordingSink>(a));
}

Result<std::string, std::string> tile_ok(AppHandle&, const TileKey&) {
  return std::string("\x1a\x05tile!", 7);
}

// The log file of the test, set up afresh for each test.
class SchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "logs";
    ASSERT_EQ(configure_logging(dir_), "");
  }
  std::string log_text() const { return test_support::read_file(dir_ / "quorvane.log"); }
  size_t count(const std::string& needle) const {
    const std::string text = log_text();
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  test_support::TempDir tmp_;
  fs::path dir_;
  testing::FakeApp app_;
};

TEST(ParseTileUri, AcceptsBothPrefixesAndTheOptionalSuffix) {
  const std::pair<std::string, std::optional<TileKey>> cases[] = {
      {"qv://tile/7/value/3/4/5", TileKey{LayerId(7), TileAttr::Value, 3, 4, 5}},
      {"qv://localhost/tile/7/altitude/12/4095/0.mvt",
       TileKey{LayerId(7), TileAttr::Altitude, 12, 4095, 0}},
      {"qv://tile/-1/alt_ttf/0/0/0.mvt", TileKey{LayerId(-1), TileAttr::AltTtf, 0, 0, 0}},
      {"qv://tile/7/value/255/4294967295/1",
       TileKey{LayerId(7), TileAttr::Value, 255, 4294967295u, 1}},
      {"qv://tile/7/value/256/0/0", std::nullopt},
      {"qv://tile/7/value/1/4294967296/0", std::nullopt},
      {"qv://tile/7/speed/1/0/0", std::nullopt},
      {"qv://tile/7/value/1/0", std::nullopt},
      {"qv://tile/7/value/1/0/0/9", std::nullopt},
      {"qv://tile/7/value/1/0/0?x=1", TileKey{LayerId(7), TileAttr::Value, 1, 0, 0}},
      {"qv://tile/3/value/14/8190/5447.mvt", TileKey{LayerId(3), TileAttr::Value, 14, 8190, 5447}},
      {"qv://localhost/tile/3/value/14/8190/5447?k=r1",
       TileKey{LayerId(3), TileAttr::Value, 14, 8190, 5447}},
      {"qv://tile/+3/value/+14/+1/+2", TileKey{LayerId(3), TileAttr::Value, 14, 1, 2}},
      {"qv://tile/3/value/25/0/0", TileKey{LayerId(3), TileAttr::Value, 25, 0, 0}},
      {"qv://tile/3/value/14/8190/5447/", std::nullopt},
      {"qv://tile/3/Value/14/1/1", std::nullopt},
      {"qv://tile/3/value/14/1/1.mvt.mvt", std::nullopt},
      {"qv://tile/+-3/value/1/0/0", std::nullopt},
      {"qv://tile/3/value/-0/0/0", std::nullopt},
      {"qv://tile/3/value/ 1/0/0", std::nullopt},
      {"qv://tile", std::nullopt},
      {"qv://tile/x/value/1/0/0", std::nullopt},
      {"qv://tile/7/value/-1/0/0", std::nullopt},
      {"qv://localhost/tiles/7/value/1/0/0", std::nullopt},
      {"https://tile/7/value/1/0/0", std::nullopt},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(parse_tile_uri(uri), want) << uri;
}

TEST_F(SchemeTest, AnswersEachCaseWithItsStatusHeadersAndBody) {
  const TileRequestLog log;
  Answers a;
  handle_tile_request(app_, "qv://tile/7/value/3/4/5.mvt", log, &tile_ok, responder(a));
  handle_tile_request(app_, "qv://tile/nope", log, &tile_ok, responder(a));
  handle_tile_request(app_, "qv://localhost/tile/7/value/3/4/5", log, &fetch_tile_without_project,
                      responder(a));
  ASSERT_EQ(a.got.size(), 3u);

  EXPECT_EQ(a.got[0].status, 200);
  EXPECT_EQ(a.got[0].body, std::string("\x1a\x05tile!", 7));
  EXPECT_EQ(a.got[0].headers, (Headers{{"Content-Type", "application/vnd.mapbox-vector-tile"},
                                       {"Access-Control-Allow-Origin", "*"},
                                       {"Cache-Control", "no-store, no-cache, must-revalidate"},
                                       {"Pragma", "no-cache"}}));

  EXPECT_EQ(a.got[1].status, 404);
  EXPECT_EQ(a.got[1].body, "not a tile URI: qv://tile/nope");
  EXPECT_EQ(a.got[1].headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));

  EXPECT_EQ(a.got[2].status, 500);
  EXPECT_EQ(a.got[2].body, "tile error: no project is currently open");
  EXPECT_EQ(a.got[2].headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));

  EXPECT_EQ(
      count("[tiles][INFO] first tile request: uri=qv://tile/7/value/3/4/5.mvt parsed=true\n"), 1u);
  EXPECT_EQ(count("[tiles][INFO] first tile served ok: uri=qv://tile/7/value/3/4/5.mvt bytes=7\n"),
            1u);
  EXPECT_EQ(
      count("tile request failed: status=404 uri=qv://tile/nope detail=unrecognized tile URI\n"),
      1u);
  EXPECT_EQ(count("tile request failed: status=500 uri=qv://localhost/tile/7/value/3/4/5 "
                  "detail=no project is currently open\n"),
            1u);
  EXPECT_EQ(*log.failure_count, 2u);
}

TEST_F(SchemeTest, FirstRequestAndFirstSuccessAreLoggedOncePerProcess) {
  const TileRequestLog log;
  Answers a;
  handle_tile_request(app_, "qv://tile/bad", log, &tile_ok, responder(a));
  for (int i = 0; i < 3; ++i) {
    handle_tile_request(app_, "qv://tile/1/value/0/0/0", log, &tile_ok, responder(a));
  }
  EXPECT_EQ(count("first tile request: uri=qv://tile/bad parsed=false"), 1u);
  EXPECT_EQ(count("first tile request"), 1u);
  EXPECT_EQ(count("first tile served ok"), 1u);
}

TEST_F(SchemeTest, OnlyTheFirstTwentyFailuresAreLogged) {
  const TileRequestLog log;
  Answers a;
  for (int i = 0; i < 25; ++i) {
    handle_tile_request(app_, "qv://tile/bad" + std::to_string(i), log, &tile_ok, responder(a));
  }
  handle_tile_request(app_, "qv://tile/1/value/0/0/0", log, &tile_ok, responder(a));
  EXPECT_EQ(count("[tiles][ERROR] tile request failed:"), 20u);
  EXPECT_EQ(count("[tiles][ERROR] further tile-request errors suppressed after 20\n"), 1u);
  EXPECT_EQ(*log.failure_count, 25u);
  EXPECT_EQ(a.got.back().status, 200);  // later successes still answer
}

TEST_F(SchemeTest, MapDebugModeLogsEveryAnswerWithItsLengthAndHash) {
  TileRequestLog log;
  Answers a;
  handle_tile_request(app_, "qv://tile/1/value/0/0/0?k=r1", log, &tile_ok, responder(a));
  EXPECT_EQ(count("qv answer:"), 0u);  // off unless asked for
  log.answers_logged = true;
  handle_tile_request(app_, "qv://tile/1/value/0/0/0?k=r1", log, &tile_ok, responder(a));
  handle_tile_request(app_, "qv://tile/bad", log, &tile_ok, responder(a));
  // FNV-1a of the 7 tile bytes and of the 404 text, as the page computes it.
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  const std::string body404 = "not a tile URI: qv://tile/bad";
  EXPECT_EQ(count(fmt::format("[tiles][INFO] qv answer: uri=qv://tile/1/value/0/0/0?k=r1 "
                              "status=200 bytes=7 fnv1a={:08x}\n",
                              fnv1a32(std::string("\x1a\x05tile!", 7)))),
            1u);
  EXPECT_EQ(count(fmt::format("qv answer: uri=qv://tile/bad status=404 bytes={} fnv1a={:08x}\n",
                              body404.size(), fnv1a32(body404))),
            1u);
}

TEST_F(SchemeTest, RequestsGoToTheBlockingPoolAndEachGetsItsOwnAnswer) {
  const TileRequestLog log;
  Answers a;
  handle_qv_scheme_request(app_, "qv://tile/1/value/0/0/0", responder(a), log, &tile_ok);
  handle_qv_scheme_request(app_, "qv://tile/broken", responder(a), log, &tile_ok);
  app_.join();
  ASSERT_EQ(a.got.size(), 2u);
  std::vector<int> statuses{a.got[0].status, a.got[1].status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
}

TEST(SchemeResponder, ADroppedResponderSendsAnEmpty200) {
  Answers a;
  { SchemeResponder r = responder(a); }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0].status, 200);
  EXPECT_TRUE(a.got[0].body.empty());
}

}  // namespace
}  // namespace qv::app
