#include "server/qor_ObelonCuePostResult.hpp"

#include "common/qor_pytext.hpp"

namespace qor {

std::string_view to_string(ObelonCuePostResult result) {
  switch (result) {
    case ObelonCuePostResult::Unknown: return "ObelonCuePostResult.Unknown";
    case ObelonCuePostResult::Rejected: return "ObelonCuePostResult.Rejected";
    case ObelonCuePostResult::Accepted: return "ObelonCuePostResult.Accepted";
    case ObelonCuePostResult::Dismissed: return "ObelonCuePostResult.Dismissed";
  }
  return "ObelonCuePostResult.Unknown";
}

std::pair<ObelonCuePostResult, std::string> _map_post_response_to_result(const ObelonServerResponse& response_data) {
  const int status = response_data.response_status;
  // A 424 names its own cause in the reason; it never reaches the table.
  if (status == 424) {
    const std::string body =
        response_data.response_body ? py_bytes_repr(*response_data.response_body) : std::string("None");
    return {ObelonCuePostResult::Rejected, response_data.response_reason + ":" + body};
  }
  for (const auto& row : POST_CUE_TO_SERVER_RESPONE_DICT) {
    if (row.status == status) return {row.result, std::string(row.description)};
  }
  return {ObelonCuePostResult::Rejected, "UnmappedServerResponse[" + std::to_string(status) + "," +
                                             response_data.response_reason + "]:Cue Rejected"};
}

}  // namespace qor
