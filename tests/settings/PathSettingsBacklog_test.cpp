// Path settings against the real components whose files they could name: a
// server's token path aimed at the backlog's first chunk must not let the
// token manager send cue records as its token, nor let the 401 that follows
// delete them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/qor_PlatformFacts.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/settings_test_support.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_host_facts.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

constexpr std::string_view kBacklogTokenKey = "qor.Application.Authorization.Token.Path";

TEST(PathSettingsBacklog, ATokenPathAtABacklogChunkIsRefusedAndTheBacklogOutlivesA401) {
  test::ScopedPlatform platform("Darwin");
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  std::filesystem::create_directories(host_path(get_site_data_path()));
  ObelonAgentSettings settings;
  const std::string queue_path = host_path(settings.get("qor.Application.Cues.Queue.Path").get<std::string>());
  {
    FifoDiskQueue backlog(queue_path, 130);
    for (int i = 0; i < 5; ++i) backlog.push("cue record " + std::to_string(i));
    backlog.close();
  }
  const std::string chunk = get_site_data_path("Cues", "q00000");
  ASSERT_TRUE(std::filesystem::is_regular_file(host_path(chunk)));

  EXPECT_FALSE(settings.set_from_server(kBacklogTokenKey, chunk));
  const Json token_path = settings.get(kBacklogTokenKey);
  ASSERT_TRUE(token_path.is_string());
  // The manager as the server interface makes it, on the host's side of the
  // setting; enrolment is answered 401, so no token is had.
  const auto refused = [](const std::string&, const std::string&, bool, bool, const std::string&) {
    return ObelonServerResponse("127.0.0.1:9", "/api/authorize", true, false, "POST", {}, std::string("{}"), 401,
                                "Unauthorized", {}, std::string());
  };
  ObelonClientTokenManager::Seams seams;
  seams.host_facts = test::fixed_host_facts();
  ObelonClientTokenManager manager(host_path(token_path.get<std::string>()), std::nullopt, refused, "127.0.0.1:9",
                                   "/api/authorize", true, false, seams);
  const std::optional<std::string> token = manager.get();
  EXPECT_EQ(token.value_or("").find("cue record"), std::string::npos);
  // A cue post answered 401 makes the manager forget its token, file and all.
  manager.nuke();

  FifoDiskQueue reopened(queue_path, 130);
  EXPECT_FALSE(reopened.repaired());
  ASSERT_EQ(reopened.size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reopened.pop(), "cue record " + std::to_string(i));
}

}  // namespace
}  // namespace qor
