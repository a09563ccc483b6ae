// The macOS-only host facts: the release the host runs (from the "sw_vers"
// command and the code name in the system's software licence text) and the
// host's fully qualified DNS name.
//
// The version mapping and the friendly name are computed on first use and
// kept for the life of the process (a failure keeps nothing, the next call
// tries again); each has its own re-entrant lock, always taken friendly name
// first, version mapping second. The first call blocks while "sw_vers" runs
// (at most SW_VERS_TIMEOUT) and the licence text is read. The fully qualified
// name is asked afresh on every call and blocks for as long as the resolver
// takes. All functions are thread-safe.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

class CommandRunner;
class HostResolver;

// The module logger, "qor_mac_state".
const LoggingModule& mac_state_logger();

// The English copy of the licence text whose heading names the release.
inline constexpr std::string_view MACOS_LICENSE_AGREEMENT_FILE =
    "/System/Library/CoreServices/Setup Assistant.app/Contents/Resources/en.lproj/OSXSoftwareLicense.rtf";
// "sw_vers" is run from its fixed place (resolved through host_path), never
// found through the search path, and killed when it takes longer than this.
inline constexpr std::string_view SW_VERS_PATH = "/usr/bin/sw_vers";
inline constexpr std::chrono::seconds SW_VERS_TIMEOUT{10};
// The code name when the licence text names none or cannot be read.
inline constexpr std::string_view UNKNOWN_PRODUCT_CODENAME = "<Unknown>";

// --- parsing (pure) ---

// The facts of "sw_vers" output as an ordered text-to-text mapping: every
// trailing line feed removed, one "name:value" per line, tabs removed
// anywhere, nothing trimmed, a later repeat of a name wins. Empty output
// gives an empty mapping. Raises ValueError for output that is not UTF-8 or
// a line that does not split into exactly two parts at colons.
Json parse_sw_vers_output(std::string_view output);

// The title-cased code name a licence heading line names, or absent.
std::optional<std::string> get_product_codename_from_line(std::string_view line);
// The code name of the first heading line of `text` that names one, else
// "<Unknown>". Lines end at "\n", "\r\n" or "\r".
std::string get_product_codename_from_stream(std::istream& text);

// --- host queries ---

// Runs sw_vers through `runner` and parses its output. Raises OSError when it
// cannot be started, TimeoutError when it overruns, RuntimeError carrying the
// exit status (minus the signal number when killed) when it fails, ValueError when its output does not parse.
Json run_sw_vers(CommandRunner& runner);
// The code name from the licence text under host_path; "<Unknown>" (with a
// debug line) when the file is missing or unreadable.
std::string get_product_codename();

// The sw_vers facts plus "ProductCodename"; cached. The same object is
// returned on every call after the first success.
std::shared_ptr<const Json> get_sw_vers_dict();
// "{ProductName} {ProductVersion} {ProductCodename}"; cached. Raises
// KeyError naming a missing key.
std::string get_macos_version_friendly_name();

// The host's fully qualified DNS name: a dotted, non-reverse-lookup name the
// resolver knows for the local host name, else the canonical name, else (on
// a failed lookup) the local host name. The second form asks `resolver`.
std::string get_computer_name_dns_fully_qualified();
std::string get_computer_name_dns_fully_qualified(const HostResolver& resolver);

// --- test hooks ---

// sw_vers goes through default_command_runner() and the name lookups through
// default_host_resolver(); tests install fakes with the platform's hooks.
// Forgets the stored version mapping and friendly name.
void reset_mac_state_caches_for_testing();

}  // namespace qor
