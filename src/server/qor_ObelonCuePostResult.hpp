// The verdict of one cue post and the mapping of a cue post's reply to it.
//
// `ObelonCuePostResult` is a scoped enumeration, so a member equals only
// itself (never a number or a boolean). `POST_CUE_TO_SERVER_RESPONE_DICT`
// (its spelling is the system's) holds the six statuses with a fixed
// verdict; `_map_post_response_to_result` applies it to a reply, with 424
// handled first and every other status a rejection. A cue post that ends in
// false after a 403 is told apart by its own outcome kind, `CuePostOutcome`.
//
// Constants and pure functions: any thread may call; nothing blocks or logs.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "server/qor_ObelonServerExchange.hpp"

namespace qor {

enum class ObelonCuePostResult : int {
  Unknown = -1,
  Rejected = 0,
  Accepted = 1,
  Dismissed = 2,
};

// "ObelonCuePostResult.Accepted" and so on.
std::string_view to_string(ObelonCuePostResult result);

struct CuePostStatusRow {
  int status;
  ObelonCuePostResult result;
  std::string_view description;
};

inline constexpr std::array<CuePostStatusRow, 6> POST_CUE_TO_SERVER_RESPONE_DICT{{
    {200, ObelonCuePostResult::Accepted, "Okay:Cue Consumed"},
    {202, ObelonCuePostResult::Accepted, "Accepted:Cue Consumed"},
    {401, ObelonCuePostResult::Rejected, "Unauthorized:Token Non-Existent"},
    {403, ObelonCuePostResult::Rejected, "Forbidden:Token Deactivated"},
    {413, ObelonCuePostResult::Dismissed, "Payload Too Large:Cue Dismissed"},
    {500, ObelonCuePostResult::Rejected, "InternalServerError:Cue Rejected"},
}};

// (verdict, description) of a cue post's reply; never Unknown.
std::pair<ObelonCuePostResult, std::string> _map_post_response_to_result(const ObelonServerResponse& response_data);

// What `post_cue_to_server` gives: a verdict, or false (the 403 that drops
// the cue and the backlog). `false` is never equal to a verdict.
struct CuePostOutcome {
  std::variant<ObelonCuePostResult, bool> value;

  CuePostOutcome(ObelonCuePostResult result) : value(result) {}  // NOLINT: implicit by design
  static CuePostOutcome forbidden() { return CuePostOutcome(false); }

  bool is_forbidden() const { return std::holds_alternative<bool>(value); }
  bool operator==(ObelonCuePostResult result) const {
    return !is_forbidden() && std::get<ObelonCuePostResult>(value) == result;
  }
  bool operator==(const CuePostOutcome&) const = default;

 private:
  explicit CuePostOutcome(bool flag) : value(flag) {}
};

}  // namespace qor
