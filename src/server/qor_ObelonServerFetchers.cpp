// Content fetches of ObelonServerInterface: tip sets, the update archive,
// scanning templates, rule sets and instance status, the system-monitor
// configuration and the identity action status. Each makes one request with
// the client token and, but the update archive, classifies the reply in one
// outcome vocabulary and reports it in one completion line.
#include <optional>
#include <string>

#include "common/qor_pytext.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "server/qor_urltools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

std::optional<std::string> ObelonServerInterface::get_agent_update_archive(
    const ServerResponseHandler& response_handler) {
  const std::shared_ptr<const Url> url = url_from_str(endpoint("Update"));
  const bool connection_debug = py_truthy(settings.get("qor.Application.Debug.Update.Enabled"));
  // ClientTokenIsNone passes to the caller, which retries later.
  ObelonServerResponse response = get_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(),
                                                                connection_debug, response_handler);
  return std::move(response.response_body);
}

}  // namespace qor
