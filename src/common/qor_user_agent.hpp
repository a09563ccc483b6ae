// The User-Agent text of every request to the management server: the agent
// product, the runtime product (the compiler that built the agent, with its
// pointer width) and the platform product (on macOS the kernel release with
// the friendly name, the build version and the machine name), joined by
// single spaces.
//
// The platform product and the whole text are computed on first use and kept
// for the life of the process (a failure keeps nothing); each has its own
// re-entrant lock, always taken User-Agent first, then platform product, then
// the macOS version facts' locks. The first call blocks while the version
// facts are gathered. Thread-safe; errors reach the caller unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// "name/version", followed by " (c1; c2; ...)" when there are comments.
// Nothing is escaped, trimmed or checked.
std::string _format_user_agent(std::string_view name, std::string_view version,
                               const std::optional<std::vector<std::string>>& comments = std::nullopt);

// "OWK-Obelon-Agent/4.23.0"; computed on every call.
std::string get_obelon_agent_user_agent_product();
// The compiler's name and version with the pointer width: "GNU/12.2.0 (64bit)".
std::string get_runtime_user_agent_product();
// The product of the operating system the agent runs on; cached, except the
// fixed "<UnknownPlatform>" of an unknown system.
std::string get_platform_user_agent_product();
// The three products joined by single spaces; cached.
std::string get_user_agent();

// Test hook: forgets the stored texts and reads the system name again.
void reset_user_agent_caches_for_testing();

}  // namespace qor
