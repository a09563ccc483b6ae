// Fuzzes the containment state file reader: any text loads or fails with
// ValueError; a loaded state is pure ASCII when saved, and saves and loads
// back equal, and its rules hold only addresses (one rule per line).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "platform/macos/qor_mac_containment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qor::ContainmentState state;
  try {
    state = qor::parse_containment_state(text);
  } catch (const qor::ValueError&) {
    return 0;
  }
  const std::string saved = qor::containment_state_text(state);
  for (const char c : saved) {
    if (static_cast<unsigned char>(c) > 127 || c == '\n') __builtin_trap();
  }
  if (!(qor::parse_containment_state(saved) == state)) __builtin_trap();
  const std::string rules = qor::containment_whitelist_rules(state.whitelist);
  std::size_t lines = 0;
  for (const char c : rules) lines += c == '\n' ? 1 : 0;
  if (lines != 1 + 2 * state.whitelist.size()) __builtin_trap();
  return 0;
}
