// The update instrument against the management-server double over the real
// libcurl transport: "/update" offers an archive signed with the
// development update key of the build's trust folder; the script runs in a
// session of its own in its versioned directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"
#include "server/qor_urltools.hpp"
#include "server_double/qor_ServerDouble.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"
#include "support/qor_update_archives.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::ServerDouble;

struct Tokens : ClientTokenSource {
  std::optional<std::string> get() override { return token; }
  std::optional<std::string> token = std::string("update-client-token");
};

class UpdateThroughDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerDouble::Options options;
    options.cert_file = test::test_pki().server.cert;
    options.key_file = test::test_pki().server.key;
    options.ca_file = test::test_pki().ca_cert;
    server_double = std::make_unique<ServerDouble>(options);
    server_double->start();
    server_double->add_client_token(*tokens->token);
    settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Update-Test");
    settings.set("qor.Application.Ssl.Certs.Path", test::test_pki().ca_cert.string());
    settings.set("qor.Application.Update.Path", (dir.path() / "Updates").string());
    settings.set("qor.Application.Log.Path", (dir.path() / "owk-obelon-agent.log").string());
    ObelonServerInterface::Seams seams;
    seams.client_token_manager_maker = [this](ObelonServerInterface&, const auto&) { return tokens; };
    server = std::make_shared<ObelonServerInterface>(
        settings, ServerEnrolment(server_double->host_and_port(), ServerDouble::kDefaultServerToken), nullptr, seams);
    instrument = std::make_shared<ObelonAgentUpdateInstrument>(std::make_shared<test::FakeTimerFactory>());
    instrument->settings = &settings;
    instrument->server_interface = server;
  }
  void offer(const std::string& zip, std::optional<std::string> disposition) {
    test::ScriptedReply reply;
    reply.status = 200;
    reply.content_type = "application/zip";
    if (disposition) reply.headers = {{"Content-Disposition", *disposition}};
    reply.body = zip;
    server_double->set_standing_reply("/update", reply);
  }

  test::ScopedEnv no_root{"QOR_HOST_ROOT", std::nullopt};
  test::TempDir dir;
  ObelonAgentSettings settings;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::unique_ptr<ServerDouble> server_double;
  std::shared_ptr<ObelonServerInterface> server;
  std::shared_ptr<ObelonAgentUpdateInstrument> instrument;
  test::LogCapture log;
};

TEST_F(UpdateThroughDouble, TheOfferedScriptRunsInItsOwnSessionInItsDirectory) {
  const std::string script = "#!/bin/sh\nps -o sid= -p $$ > session.txt\npwd > cwd.txt\necho done > done.txt\n";
  const auto signature = test::development_update_signature(script);
  if (!signature) GTEST_SKIP() << "no development update private key in the trust folder";
  offer(test::make_zip({{"update.sh", script}, {"update.sh.sig", *signature}}),
        "attachment; filename=\"owk_obelon_agent-4.24.0.zip\"");
  instrument->begin();
  instrument->_check_and_update();
  ASSERT_EQ(log.count("Check for ObelonAgentUpdateInstrument is Complete."), 1u) << [&] {
    std::string all;
    for (const auto& m : log.messages()) all += m + "\n";
    return all;
  }();
  const fs::path v = dir.path() / "Updates" / "owk_obelon_agent-4.24.0";
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(v / "done.txt"); }));
  EXPECT_NE(std::stol(test::read_file(v / "session.txt")), static_cast<long>(::getsid(0)));
  EXPECT_EQ(test::read_file(v / "cwd.txt"), v.string() + "\n");
  const auto requests = server_double->requests_to("/update");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
}

// Without a Content-Disposition the name comes from the reply's URL: the
// endpoint's own "update" names no folder that the pruning would remove, so
// the offer is refused and nothing is stored.
TEST_F(UpdateThroughDouble, TheUrlNamesAnArchiveWithoutADisposition) {
  offer("not a zip", std::nullopt);
  instrument->begin();
  instrument->_check_and_update();
  EXPECT_EQ(log.count("AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Failure with "
                      "Step(CheckUpdateArchiveName) and UpdateArchiveName(update)."),
            1u);
  // A refusal, not "No UpdateArchive Offered".
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Request UpdateArchive) and "
                      "Status(UpdateArchiveName:\"update\" Refused)."),
            1u);
  EXPECT_EQ(log.count_containing("No UpdateArchive Offered"), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "Updates") && !fs::is_empty(dir.path() / "Updates"));
}

TEST_F(UpdateThroughDouble, NoOfferAndNoToken) {
  server_double->set_standing_reply("/update", std::nullopt);  // the double's 404
  instrument->begin();
  instrument->_check_and_update();
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument resulted in Success with Step(Request UpdateArchive) and "
                      "Status(No UpdateArchive Offered)."),
            1u);
  tokens->token.reset();
  instrument->_check_and_update();
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Request UpdateArchive) and "
                      "Status(ClientToken is None)."),
            1u);
  EXPECT_EQ(instrument->interval_override(), std::chrono::duration_cast<TimeDelta>(std::chrono::minutes(15)));
}

}  // namespace
}  // namespace qor
