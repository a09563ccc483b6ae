// The update archive fetch: the request, the handler's record body as the
// result, and the failures that reach the caller or give none.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "server/fetch_fakes.hpp"
#include "support/qor_fake_core.hpp"

namespace {
namespace uafetch_test {

using qor::HeaderList;
using qor::ObelonServerRequest;
using qor::ObelonServerResponse;
using qor::ServerLiveReply;
using qor::test::FetchFixture;
using qor::test::FetchReply;

// A handler as the self-update instrument writes one: it reads the reply
// and answers a stored file name for a 200, a record without body otherwise.
ObelonServerResponse storing_handler(const ObelonServerRequest& request, ServerLiveReply& reply) {
  std::optional<std::string> stored;
  if (reply.status() == 200) stored = "/var/update/" + reply.read_body();
  return ObelonServerResponse::from_request_data(request, reply.status(), reply.reason(), HeaderList{}, stored);
}

TEST(UpdateArchiveFetch, HandlerRecordBodyIsTheResultAndNoLineIsWritten) {
  FetchFixture f;
  f.factory->answer(FetchReply{200, "OK", {{"Content-Type", "application/zip"}}, "archive.zip"});
  qor::test::LogCapture log;
  EXPECT_EQ(f.server->get_agent_update_archive(storing_handler), std::optional<std::string>("/var/update/archive.zip"));
  const auto exchanges = f.factory->exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].host, "obelon.example:8443");
  EXPECT_EQ(exchanges[0].method, "GET");
  EXPECT_EQ(exchanges[0].target, "/update");
  EXPECT_EQ(exchanges[0].debuglevel, 0);
  EXPECT_EQ(exchanges[0].body, std::nullopt);
  EXPECT_EQ(exchanges[0].headers.entries(),
            (std::vector<HeaderList::Entry>{{"User-Agent", qor::test::kFetchUserAgent},
                                            {std::string(qor::kClientTokenHeaderName), qor::test::kFetchClientToken}}));
  for (const std::string& message : log.messages()) {
    EXPECT_EQ(message.find("GetAgentUpdateArchive"), std::string::npos) << message;
  }
}

TEST(UpdateArchiveFetch, FailuresGiveNone) {
  struct Case {
    const char* name;
    FetchReply reply;
    qor::ServerResponseHandler handler;
  };
  const Case cases[] = {
      {"404 to the storing handler", FetchReply{404, "Not Found", {}, ""}, storing_handler},
      {"connection breaks", FetchReply{200, "OK", {}, "x", true}, storing_handler},
      {"handler raises", FetchReply{200, "OK", {}, "x"},
       [](const ObelonServerRequest&, ServerLiveReply&) -> ObelonServerResponse {
         throw std::runtime_error("disk full");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchFixture f;
    f.factory->answer(c.reply);
    EXPECT_EQ(f.server->get_agent_update_archive(c.handler), std::nullopt);
  }
}

TEST(UpdateArchiveFetch, NoClientTokenReachesTheCallerAndSendsNothing) {
  FetchFixture f;
  f.tokens->set(std::nullopt);
  EXPECT_THROW(f.server->get_agent_update_archive(storing_handler), qor::ClientTokenIsNone);
  EXPECT_TRUE(f.factory->exchanges().empty());
}

TEST(UpdateArchiveFetch, DebugSettingSwitchesTheWireTraceOn) {
  FetchFixture f;
  f.settings.set("qor.Application.Debug.Update.Enabled", true);
  f.server->get_agent_update_archive(storing_handler);
  ASSERT_EQ(f.factory->exchanges().size(), 1u);
  EXPECT_EQ(f.factory->exchanges()[0].debuglevel, 1);
}

}  // namespace uafetch_test
}  // namespace
