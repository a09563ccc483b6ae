// Network containment of a macOS host through the pf packet filter.
//
// `MacOSContainmentHelper` does the host work of one containment operation:
// it keeps the whitelist (the management server's entry first, then extra
// allowed addresses) and pf's status before the first containment in a
// one-line JSON state file, writes the agent's rule file "/etc/pf.ow.conf"
// (the host's "/etc/pf.conf" followed by a block-all rule and pass rules per
// whitelisted address) and loads it with pfctl, pins the whitelisted host
// names in "/etc/hosts", and undoes all of it on release. A helper is made
// for one operation on one thread and dropped afterwards; it takes no lock.
// Every pfctl call is an argument vector run from "/sbin/pfctl" with a
// 15-second deadline (then killed and reaped); every file is reached through
// host_path() and replaced atomically (a temporary file in the same
// directory renamed over it), and messages name the logical paths.
//
// Only addresses (inet_pton, IPv4 or IPv6, rewritten in inet_ntop form) go
// into the rules; host names in the state file must be valid server names.
//
// The entry points `containment_enable`, `containment_release` and
// `containment_whitelist` read the settings, build a helper and answer true
// or false, logging each refusal as one critical record on the module
// logger. What lies at the state path and does not load as containment state
// (text that does not parse, a link, a folder) is moved aside to
// "<state path>.unloadable" by an enable, which then contains afresh, and by
// a release, once the host's rules are back; one warning line tells. A file
// or a link an earlier move left at that name is replaced; a folder there
// moves on to a fresh name ("<aside>.1", ...) and is never removed.
// `ContainmentPlatform` is the seam the containment instrument calls
// through; `containment_platform_for` picks the macOS entry points or the
// one-line stubs of the other platforms.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_json.hpp"
#include "common/qor_logtools.hpp"

namespace qor {

class CommandRunner;
class ObelonAgentSettings;
struct ServerEnrolment;

// The module's name in title case and its logger.
inline constexpr std::string_view MOD_DESCRIPTION = "Qor_Mac_Containment";
const LoggingModule& mac_containment_logger();

// One whitelist entry: host name (or absent) and address.
using ContainmentWhitelistEntry = std::pair<std::optional<std::string>, std::string>;

struct ContainmentState {
  std::vector<ContainmentWhitelistEntry> whitelist;
  std::string is_pf_enabled_orig;
  friend bool operator==(const ContainmentState&, const ContainmentState&) = default;
};

// --- pure helpers (also fuzzed) ---

// The address in inet_ntop form when `text` parses with inet_pton as IPv4
// or IPv6, else absent.
std::optional<std::string> normalised_ip_address(std::string_view text);
// The state file's exact one-line ASCII text (no line break at the end).
std::string containment_state_text(const ContainmentState& state);
// Parses a state file's text. Raises ValueError for text that is not JSON
// (or not ASCII-clean JSON), for content that is not an object with a
// "whitelist" array of [name or null, address] pairs and an
// "is_pf_enabled_orig" text, for an address that is not an IP address and
// for a name that is not a valid server name. Other members are ignored.
ContainmentState parse_containment_state(std::string_view text);
// pfctl's error text without its first three lines (unchanged when it has
// fewer than three).
std::string containment_final_err(std::string_view err);
// The agent's rule text for a whitelist: a block-all line, then a pass-out
// and a pass-in line per entry, each ending with the entry comment.
std::string containment_whitelist_rules(const std::vector<ContainmentWhitelistEntry>& whitelist);
// A hosts file text in normalised form without the agent's lines.
std::string containment_normalised_conf(std::string_view text);
// The agent's block appended to the hosts file for a whitelist.
std::string containment_hosts_block(const std::vector<ContainmentWhitelistEntry>& whitelist);

class MacOSContainmentHelper {
 public:
  static constexpr std::string_view PF_CONF_PATH = "/etc/pf.conf";
  static constexpr std::string_view PF_CONF_PATH_OW = "/etc/pf.ow.conf";
  static constexpr std::string_view HOSTS_PATH = "/etc/hosts";
  static constexpr std::string_view OWK_ENTRY_COMMENT = "# OrmsteadWorks Obelon Server";
  static constexpr int WHITELIST_FQDN = 0;
  static constexpr int WHITELIST_IP = 1;
  static constexpr int PFCTL_FILE_WARN_LEN = 3;
  static constexpr std::string_view PFCTL_ENABLED = "Enabled";
  static constexpr std::string_view PFCTL_DISABLED = "Disabled";
  static constexpr std::string_view PFCTL_ERROR = "Error";
  static constexpr std::string_view PFCTL_PATH = "/sbin/pfctl";
  static constexpr std::chrono::seconds COMMAND_TIMEOUT{15};
  // The longest wait for the server's address (the lookup of its name).
  static constexpr std::chrono::seconds LOOKUP_TIMEOUT{10};

  // Loads the state file at the logical path `containment_state_path`
  // (creating it with the server's entry and pf's current status when
  // missing) and saves it back, making its folder (0700) when that is not
  // there yet; messages name the logical path. Raises ValueError when the
  // name or the address is absent and no file exists, ValueError "{path} has been
  // corrupted, clear and start again" for a file whose content does not
  // load, OSError when the file cannot be read or written.
  MacOSContainmentHelper(std::string containment_state_path, std::optional<std::string> obelon_fqdn,
                         std::optional<std::string> obelon_ip_address,
                         std::shared_ptr<CommandRunner> runner = nullptr,
                         std::chrono::milliseconds command_timeout = COMMAND_TIMEOUT);

  // A helper that does not read the state file: an empty whitelist and pf's
  // earlier status taken as enabled, so that a release loads the host's
  // rules, leaves pf on and removes the rule file and the hosts lines. For a
  // release over a state file that does not load: once the host's rules are
  // back, what lies at the state path is moved aside to
  // "<state path>.unloadable" (with one warning line), so that the next
  // enable starts afresh; a file that cannot be read at all stays.
  static MacOSContainmentHelper without_state(std::string containment_state_path,
                                              std::shared_ptr<CommandRunner> runner = nullptr,
                                              std::chrono::milliseconds command_timeout = COMMAND_TIMEOUT);

  // Keeps the server's entry and adds each address (empty texts skipped),
  // saving after each change. Raises ValueError "`whitelist_ips` must be a
  // list of ip addresses" before changing anything when an entry is not an
  // address; an empty list leaves the server's entry alone.
  void set_whitelist(const std::vector<std::string>& whitelist);
  void append_to_whitelist(const std::optional<std::string>& fqdn, const std::string& ip_address);
  // "*" as the address keeps the first entry only.
  void del_from_whitelist(const std::optional<std::string>& fqdn, const std::string& ip_address);

  // Rules, then hosts lines. When either fails on a host that is not
  // contained yet (no agent rule file), both are rolled back and the rule
  // file removed; on a contained host everything stays in place, since the
  // rules loaded last still contain it.
  bool set_containment();
  // The host's rules, the rule file removed, the hosts lines removed, the
  // state file removed (only by a helper that read it or made it; a
  // helper without state moves it aside, see without_state).
  bool release_containment();

  // pfctl with `args`: (standard output, standard error), both stripped;
  // every failure becomes ("", "OSError: ..." / "ValueError: ..." /
  // "TimeoutExpired: ..." / "Exception ..."). A non-zero exit is reported
  // through `exit_failed`.
  struct CommandTexts {
    std::string out;
    std::string err;
    bool exit_failed = false;
  };
  CommandTexts run_command(const std::vector<std::string>& args);
  // "Enabled", "Disabled" or "Error".
  std::string get_pfctl_status();

  std::string containment_state_path;
  ContainmentState containment_state;
  bool pfctl_available = false;

 private:
  struct NoLoad {};
  MacOSContainmentHelper(NoLoad, std::string containment_state_path, std::shared_ptr<CommandRunner> runner,
                         std::chrono::milliseconds command_timeout);

  void load_containment_state(const std::optional<std::string>& obelon_fqdn,
                              const std::optional<std::string>& obelon_ip_address);
  void save_containment_state();
  bool set_pf_rules();
  bool restore_pf_rules();
  bool restore_conf_file(std::string_view conf_path);
  bool restore_hosts();
  bool set_hosts();
  // Removes the agent's rule file; a failure is only a debug line.
  void remove_rule_file();
  // A pfctl step that counts as failed when its filtered error text is not
  // empty or it exited non-zero (then the whole text is reported).
  std::optional<std::string> filtered_step_error(const std::vector<std::string>& args);

  std::shared_ptr<CommandRunner> runner_;
  std::chrono::milliseconds command_timeout_;
  // Whether the file at the state path was loaded (or made) as state.
  bool state_was_read_ = true;
};

// --- entry points ---
//
// Each works on the state file at the logical path `state_path`; none
// stands for the path of "qor.MacOS.Containment.StatePath". The containment
// instrument names the path where the state lies while a move of it to a
// new path of the setting has not happened yet.

bool containment_enable(const ServerEnrolment& server_enrolment, ObelonAgentSettings& settings,
                        const std::optional<std::string>& state_path = std::nullopt);
bool containment_release(const ServerEnrolment& server_enrolment, ObelonAgentSettings& settings,
                         const std::optional<std::string>& state_path = std::nullopt);
// `whitelist_ips` is the settings value: a list of address texts.
bool containment_whitelist(ObelonAgentSettings& settings, const Json& whitelist_ips,
                           const std::optional<std::string>& state_path = std::nullopt);
// Whether the state file exists.
bool containment_state_exists(ObelonAgentSettings& settings,
                              const std::optional<std::string>& state_path = std::nullopt);
// Whether it exists and loads as containment state (one that does not is
// moved aside by the next enable, which makes the state anew).
bool containment_state_loads(ObelonAgentSettings& settings,
                             const std::optional<std::string>& state_path = std::nullopt);
// Whether an earlier containment may have left the host contained: a state
// file at the state path, or the agent's rule file (a fixed path, so it
// tells wherever the state lived).
bool containment_left_contained(ObelonAgentSettings& settings,
                                const std::optional<std::string>& state_path = std::nullopt);
// Moves the state at the logical path `earlier_path` (where it lies while
// the host is contained) to the path of "qor.MacOS.Containment.StatePath"
// now in force, so that pf's status before the containment survives the
// move: one rename, so that a crash leaves it whole at one of the two
// paths. True when the state lies at the path in force now: it moved, the
// paths are one, or nothing that loads as state lies at the earlier path
// (nothing to take along). False when it stays at the earlier path, with
// the reason in `why_not`: something stands at the new path (another
// state among them: that name is not taken), its folder cannot be made, or
// the rename failed.
bool containment_move_state(ObelonAgentSettings& settings, const std::string& earlier_path,
                            std::string* why_not = nullptr);

// What the containment instrument asks of the host's platform, each call on
// the state at `state_path` (see the entry points).
class ContainmentPlatform {
 public:
  virtual ~ContainmentPlatform() = default;
  virtual bool enable(const ServerEnrolment& server_enrolment, ObelonAgentSettings& settings,
                      const std::string& state_path) = 0;
  virtual bool release(const ServerEnrolment& server_enrolment, ObelonAgentSettings& settings,
                       const std::string& state_path) = 0;
  virtual bool whitelist(ObelonAgentSettings& settings, const Json& whitelist_ips, const std::string& state_path) = 0;
  // Whether an earlier containment left its state behind.
  virtual bool state_exists(ObelonAgentSettings& settings, const std::string& state_path) = 0;
  // Whether that state loads as containment state: an enable over state
  // that does not makes it anew.
  virtual bool state_loads(ObelonAgentSettings& settings, const std::string& state_path) = 0;
  // Whether the host may be left contained by an earlier run, wherever its
  // state lived.
  virtual bool left_contained(ObelonAgentSettings& settings, const std::string& state_path) {
    return state_exists(settings, state_path);
  }
  // Takes the state from `earlier_path` to where the state path points now;
  // see containment_move_state. A platform that keeps no state has none to
  // take along.
  virtual bool move_state(ObelonAgentSettings&, const std::string& /*earlier_path*/, std::string& /*why_not*/) {
    return true;
  }
};

// The platform of a system name: the macOS entry points for "Darwin", a
// stub that logs one debug line per call (and answers true) for "Windows"
// and "Linux", and null for any other system.
std::shared_ptr<ContainmentPlatform> containment_platform_for(std::string_view system_name);

}  // namespace qor
