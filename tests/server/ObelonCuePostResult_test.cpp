// Cue-post verdicts: the status table, 424 before it, and the unmapped rest.
#include "server/qor_ObelonCuePostResult.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

namespace {

using qor::ObelonCuePostResult;

qor::ObelonServerResponse reply(int status, std::string reason, std::optional<std::string> body = std::nullopt) {
  return qor::ObelonServerResponse("obelon.example", "/api/collection/v2/data", true, false, "POST", {},
                                   std::string("[{}]"), status, std::move(reason), {}, std::move(body));
}

TEST(MapPostResponseToResult, StatusesToVerdicts) {
  struct Case {
    int status;
    const char* reason;
    std::optional<std::string> body;
    ObelonCuePostResult result;
    const char* description;
  };
  const Case cases[] = {
      {200, "OK", std::string("{}"), ObelonCuePostResult::Accepted, "Okay:Cue Consumed"},
      {202, "Accepted", std::string(""), ObelonCuePostResult::Accepted, "Accepted:Cue Consumed"},
      {401, "Unauthorized", std::nullopt, ObelonCuePostResult::Rejected, "Unauthorized:Token Non-Existent"},
      {403, "Forbidden", std::nullopt, ObelonCuePostResult::Rejected, "Forbidden:Token Deactivated"},
      {413, "Payload Too Large", std::nullopt, ObelonCuePostResult::Dismissed, "Payload Too Large:Cue Dismissed"},
      {500, "Internal Server Error", std::nullopt, ObelonCuePostResult::Rejected, "InternalServerError:Cue Rejected"},
      {424, "Failed Dependency", std::nullopt, ObelonCuePostResult::Rejected, "Failed Dependency:None"},
      {424, "Failed Dependency", std::string("why"), ObelonCuePostResult::Rejected, "Failed Dependency:b'why'"},
      {0, "", std::nullopt, ObelonCuePostResult::Rejected, "UnmappedServerResponse[0,]:Cue Rejected"},
      {201, "Created", std::string("{}"), ObelonCuePostResult::Rejected, "UnmappedServerResponse[201,Created]:Cue Rejected"},
      {404, "Not Found", std::nullopt, ObelonCuePostResult::Rejected, "UnmappedServerResponse[404,Not Found]:Cue Rejected"},
      {302, "Found", std::nullopt, ObelonCuePostResult::Rejected, "UnmappedServerResponse[302,Found]:Cue Rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto [result, description] = qor::_map_post_response_to_result(reply(c.status, c.reason, c.body));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(description, c.description);
  }
}

TEST(ObelonCuePostResult, MembersEqualOnlyThemselves) {
  // A scoped enumeration: no conversion to int or bool compiles.
  static_assert(!std::is_convertible_v<ObelonCuePostResult, int>);
  static_assert(!std::is_convertible_v<ObelonCuePostResult, bool>);
  EXPECT_EQ(static_cast<int>(ObelonCuePostResult::Unknown), -1);
  EXPECT_EQ(static_cast<int>(ObelonCuePostResult::Dismissed), 2);
  EXPECT_EQ(qor::to_string(ObelonCuePostResult::Rejected), "ObelonCuePostResult.Rejected");

  const auto forbidden = qor::CuePostOutcome::forbidden();
  EXPECT_TRUE(forbidden.is_forbidden());
  for (auto member : {ObelonCuePostResult::Unknown, ObelonCuePostResult::Rejected, ObelonCuePostResult::Accepted,
                      ObelonCuePostResult::Dismissed}) {
    EXPECT_FALSE(forbidden == member);  // false after a 403 is no verdict, Rejected included
    EXPECT_TRUE(qor::CuePostOutcome(member) == member);
  }
  EXPECT_FALSE(qor::CuePostOutcome(ObelonCuePostResult::Rejected) == ObelonCuePostResult::Accepted);
}

}  // namespace
