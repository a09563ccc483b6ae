// The prefilter's downloads and its HTTPS destination against the
// management-server double on 127.0.0.1, through the real transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"
#include "qor_ServerDouble.hpp"
#include "server/qor_urltools.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::ServerDouble;

struct Tokens : ClientTokenSource {
  std::optional<std::string> get() override { return token; }
  std::optional<std::string> token = std::string("prefilter-test-token");
};

class PrefilterDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerDouble::Options options;
    options.cert_file = test::test_pki().server.cert;
    options.key_file = test::test_pki().server.key;
    options.ca_file = test::test_pki().ca_cert;
    options.prefilter_definitions = json_loads(kList);
    options.prefilter_etag = "\"list-1\"";
    server = std::make_unique<ServerDouble>(options);
    server->start();
    server->add_client_token(*tokens->token);

    settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 (test)");
    settings.set("qor.Application.Ssl.Certs.Path", test::test_pki().ca_cert.string());
    settings.set("qor.Application.Http.TimeoutSeconds", 10);
    settings.set("qor.Application.CuePrefiltering.Definitions.Path", (dir / "copy.json").string());
    ObelonServerInterface::Seams seams;
    seams.client_token_manager_maker = [this](ObelonServerInterface&, const auto&) { return tokens; };
    interface = std::make_shared<ObelonServerInterface>(settings, ServerEnrolment(server->host_and_port(), "t"),
                                                        nullptr, seams);
    prefilter->settings = &settings;
    prefilter->server_interface = interface;
    prefilter->set_timer_factory(timers);
  }

  static constexpr const char* kList =
      R"([{"Id": "d1", "FriendlyName": "curl", "Enabled": true, "EventType": "qor.Process.New",)"
      R"( "Groups": [{"JsonPath": "$.Data.name", "Regexes": "curl"}]}])";

  test::TempDir dir;
  std::unique_ptr<ServerDouble> server;
  ObelonAgentSettings settings;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::shared_ptr<ObelonServerInterface> interface;
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  std::shared_ptr<CuePrefilteringProviderInstrument> prefilter = std::make_shared<CuePrefilteringProviderInstrument>();
  test::LogCapture logs;
};

TEST_F(PrefilterDoubleTest, FirstDownloadUnconditionalThenWithTheTag) {
  prefilter->begin();
  EXPECT_EQ(prefilter->_update(), 43200.0);
  EXPECT_EQ(prefilter->definition_version(), 1);
  EXPECT_EQ(settings.get("qor.Application.CuePrefiltering.Definitions.LastETag"), "\"list-1\"");
  EXPECT_EQ(json_loads(test::read_file(dir / "copy.json")), json_loads(kList));

  prefilter->_update();
  EXPECT_EQ(prefilter->definition_version(), 1);
  EXPECT_EQ(logs.count_containing("resulted in Success with Description(Not Modified)."), 1u);
  const auto requests = server->requests_to(ServerDouble::kPrefilterPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"list-1\"");
  EXPECT_EQ(requests[0].header(ServerDouble::kClientTokenHeader), *tokens->token);
}

TEST_F(PrefilterDoubleTest, RepliesThatBringNoList) {
  prefilter->begin();
  server->script(ServerDouble::kPrefilterPath, {200, {{"ETag", "\"html\""}}, "<html>maintenance</html>", "text/html"});
  server->script(ServerDouble::kPrefilterPath, {200, {}, "[]"});
  server->script(ServerDouble::kPrefilterPath, {200, {}, "  \n"});
  server->script(ServerDouble::kPrefilterPath, {201, {}, kList});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(prefilter->_update(), 43200.0);
  EXPECT_EQ(prefilter->definition_version(), 0);
  EXPECT_EQ(logs.count_containing("Result(No Update, JsonLoadStr Failed)"), 2u);
  EXPECT_EQ(logs.count_containing("Result(Failure, Response Body is Empty, Content-Length:\"3\")."), 1u);
  EXPECT_EQ(logs.count_containing("Result(Failure, Response.Status is 201)."), 1u);
  // No list was taken, so no tag was kept: the next download is not conditional.
  EXPECT_EQ(settings.get("qor.Application.CuePrefiltering.Definitions.LastETag"), "");
  server->script(ServerDouble::kPrefilterPath, {200, {{"Cache-Control", "max-age=600"}}, kList});
  const double next = prefilter->_update();
  EXPECT_GT(next, 590.0);
  EXPECT_LE(next, 600.0);
  EXPECT_EQ(prefilter->definition_version(), 1);
}

TEST_F(PrefilterDoubleTest, WithoutTokenNothingIsAsked) {
  tokens->token.reset();
  prefilter->begin();
  EXPECT_EQ(prefilter->_update(), 43200.0);
  EXPECT_EQ(logs.count_containing("Result(Failure, ClientToken is None)."), 1u);
  EXPECT_TRUE(server->requests_to(ServerDouble::kPrefilterPath).empty());
}

TEST_F(PrefilterDoubleTest, HttpsDestinationGetsTheTokenOnlyOnTheServer) {
  const std::string own = server->base_url() + ServerDouble::kCuesPath;
  const std::string other = "https://localhost:" + std::to_string(server->port()) + ServerDouble::kCuesPath;
  settings.set("qor.Application.CuePrefiltering.Destinations", Json::array({own, other}));
  prefilter->set_hostname_source([] { return std::string("mac-01"); });
  prefilter->begin();
  prefilter->_update();
  const auto cue = std::make_shared<CueSchema>("qor.Process.New", 1, Json::object({{"name", "curl"}}));
  ASSERT_TRUE(prefilter->find_match(cue));
  const auto posts = server->requests_to(ServerDouble::kCuesPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header(ServerDouble::kClientTokenHeader), *tokens->token);
  EXPECT_FALSE(posts[1].header(ServerDouble::kClientTokenHeader));
  EXPECT_EQ(posts[1].body, cue->as_binary());
  ASSERT_EQ(server->received_cues().size(), 1u);
  EXPECT_EQ(logs.count_containing("is Complete with Result(401::"), 1u);
}

// Each claimed cue ends at its destination or on the ERROR line that counts
// it, for each way a destination fails: a reply of 404 or 500, no listener
// at its port, a folder at its file's path. A destination that works takes
// every cue; none is sent to the management server's cue route instead.
TEST_F(PrefilterDoubleTest, EachClaimedCueEndsAtItsDestinationOrOnACountedErrorLine) {
  test::ReservedPort no_listener;
  server->set_standing_reply("/collector/failing", test::ScriptedReply{500, {}, std::string("{}")});
  const fs::path file = dir / "claimed.jsonl";
  fs::create_directory(dir / "a-folder");
  const auto lines_in = [](const fs::path& path) -> std::size_t {
    if (!fs::exists(path)) return 0;
    const std::string text = test::read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  struct Case {
    const char* name;
    std::string destination;
    std::string writer;
    bool works;
    std::function<std::size_t()> taken;  // the cues the destination holds
  };
  const std::vector<Case> cases{
      {"a working file", "file://" + file.string(), "PrefilteredCueFileWriter[" + file.string() + "]", true,
       [&] { return lines_in(file); }},
      {"a working https destination", server->base_url() + ServerDouble::kCuesPath,
       "PrefilteredCueHttpWriter[" + server->base_url() + ServerDouble::kCuesPath + "]", true,
       [&] { return server->received_cues().size(); }},
      {"https answering 404", server->base_url() + "/collector/missing",
       "PrefilteredCueHttpWriter[" + server->base_url() + "/collector/missing]", false, [] { return std::size_t{0}; }},
      {"https answering 500", server->base_url() + "/collector/failing",
       "PrefilteredCueHttpWriter[" + server->base_url() + "/collector/failing]", false, [] { return std::size_t{0}; }},
      {"https with no listener", "https://127.0.0.1:" + std::to_string(no_listener.port()) + "/cues",
       "PrefilteredCueHttpWriter[https://127.0.0.1:" + std::to_string(no_listener.port()) + "/cues]", false,
       [] { return std::size_t{0}; }},
      {"a folder as the file", "file://" + (dir / "a-folder").string(),
       "PrefilteredCueFileWriter[" + (dir / "a-folder").string() + "]", false, [] { return std::size_t{0}; }},
  };
  constexpr std::size_t kClaimed = 3;
  prefilter->set_hostname_source([] { return std::string("mac-01"); });
  prefilter->begin();
  prefilter->_update();
  std::size_t counted_so_far = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.set("qor.Application.CuePrefiltering.Destinations", Json::array({c.destination}));
    prefilter->begin();
    logs.clear();
    const std::size_t received_before = server->received_cues().size();
    for (std::size_t i = 0; i < kClaimed; ++i) {
      const auto cue = std::make_shared<CueSchema>("qor.Process.New", 1, Json::object({{"name", "curl"}}));
      EXPECT_TRUE(prefilter->find_match(cue));
    }
    std::size_t counted = 0;
    for (const LogRecord& record : logs.records()) {
      if (record.levelno != ERROR) continue;
      ++counted;
      EXPECT_NE(record.message.find("dropped a claimed Cue that " + c.writer + " refused with Result("),
                std::string::npos)
          << record.message;
      EXPECT_TRUE(record.message.ends_with(", Count(" + std::to_string(++counted_so_far) + ") so far."))
          << record.message;
    }
    EXPECT_EQ(c.taken() + counted, kClaimed);
    EXPECT_EQ(counted, c.works ? 0u : kClaimed);
    if (!c.works) {
      EXPECT_EQ(server->received_cues().size(), received_before);
    }
  }
}

}  // namespace
}  // namespace qor
