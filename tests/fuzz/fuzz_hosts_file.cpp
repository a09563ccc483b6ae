// Fuzzes the hosts-file normalisation: it is idempotent, ends in exactly
// one line feed, keeps no carriage return and no line of the agent's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/macos/qor_mac_containment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = qor::containment_normalised_conf(text);
  if (qor::containment_normalised_conf(once) != once) __builtin_trap();
  if (once.empty() || once.back() != '\n') __builtin_trap();
  if (once.size() > 1 && once[once.size() - 2] == '\n') __builtin_trap();
  if (once.find('\r') != std::string::npos) __builtin_trap();
  if (once.find(qor::MacOSContainmentHelper::OWK_ENTRY_COMMENT) != std::string::npos) __builtin_trap();
  // The agent's block on top of it is dropped again by the next normalising.
  const std::string block =
      qor::containment_hosts_block({{std::string("mgmt.example.net"), "192.0.2.10"}, {std::nullopt, "10.0.0.1"}});
  if (qor::containment_normalised_conf(once + block) != once) __builtin_trap();
  return 0;
}
