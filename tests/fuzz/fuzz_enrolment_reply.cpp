// Fuzzes the enrolment reply reader. Input: the first byte picks the status
// (even: 201, odd: 200), the rest is the reply body. A token that comes out
// is non-empty UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/qor_ObelonClientTokenManager.hpp"

namespace {

qor::ObelonClientTokenManager& reply_manager() {
  // Built on the first call and reused for all later inputs, so the fuzzer does not pay for
  // construction each time. It is never deleted, so no destructor runs at exit.
  static qor::ObelonClientTokenManager* instance = [] {
    // Fixed facts keep the manager from depending on the machine the fuzzer runs on.
    qor::EnrolmentHostFacts facts;
    facts.fqdn = [] { return std::optional<std::string>("fuzz.example"); };
    facts.operating_system = [] { return std::string("Darwin/23.4.0"); };
    facts.ipv4_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    facts.application_version = [] { return std::string("OWK-Obelon-Agent/4.23.0"); };
    qor::ObelonClientTokenManager::Seams seams;
    seams.host_facts = facts;
    return new qor::ObelonClientTokenManager(std::nullopt, std::nullopt, nullptr, "127.0.0.1", "/api/authorize", true,
                                             false, seams);
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = (data[0] & 1) == 0 ? 201 : 200;
  std::optional<std::string> body;
  // A one-byte input leaves the body as nullopt, not as an empty string.
  if (size > 1) body = std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const qor::ObelonServerResponse response("127.0.0.1", "/api/authorize", true, false, "POST", {},
                                           std::string("{}"), status, "Created", {}, body);
  const std::optional<std::string> token = reply_manager()._read_enrolment_reply(response);
  if (token) {
    // A token may come only from a 201 reply, so one read from a 200 reply is a failure whatever
    // the body holds.
    if (status != 201 || token->empty()) __builtin_trap();
    // utf8_next moves pos forward itself, hence no increment here.
    for (std::size_t pos = 0; pos < token->size();) {
      const char32_t cp = qor::utf8_next(*token, pos);
      // This is the range Python's surrogateescape uses for undecodable bytes, with 0xFF as
      // U+DCFF, so a hit means the token is not valid UTF-8.
      if (cp >= 0xDC80 && cp <= 0xDCFF) __builtin_trap();
    }
  }
  return 0;
}
