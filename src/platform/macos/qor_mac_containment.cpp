#include "platform/macos/qor_mac_containment.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_HostResolver.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/qor_SettingsSitePaths.hpp"
#include "settings/qor_server_enrolment.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {

const LoggingModule& mac_containment_logger() {
  static const LoggingModule logger{std::string(MOD_DESCRIPTION)};
  return logger;
}

namespace {

using ContainmentHelperClass = MacOSContainmentHelper;

const LoggingModule& containment_log() { return mac_containment_logger(); }

// Python's str.strip() over ASCII text: blanks, tabs, line ends and the
// separator controls.
bool containment_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string containment_strip(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && containment_is_space(text[begin])) ++begin;
  while (end > begin && containment_is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Reads a whole file at a logical path, refusing to follow a final link.
// Raises OSError naming the logical path.
std::string containment_read_file(std::string_view logical_path) {
  const std::string real = host_path(logical_path);
  const int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, std::string(logical_path));
  std::string data;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      raise_os_error(saved, std::string(logical_path));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// `text` naming logical paths where it names host paths (the host root
// taken off): messages name the logical paths.
std::string containment_logical_text(std::string text) {
  const std::string root = host_path("");
  if (!root.empty()) {
    const std::string prefix = root + "/";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.replace(at, prefix.size(), "/");
      at += 1;
    }
  }
  return text;
}

// An OSError whose text names logical paths where `error` names host paths.
OSError containment_logical_error(const std::exception& error) { return OSError(containment_logical_text(error.what())); }

// Replaces a file through a temporary file in its directory, created 0600.
// A host file (`keep_owner_and_mode`) that stands there keeps its owner and
// mode; the agent's own files are owner-only whatever stood there.
void containment_replace_file(std::string_view logical_path, std::string_view data,
                              bool keep_owner_and_mode = true) {
  storagefiles::AtomicWriteOptions options;
  options.mode = 0600;
  options.keep_owner_and_mode = keep_owner_and_mode;
  try {
    storagefiles::write_file_atomically(host_path(logical_path), data, options);
  } catch (const OSError& error) {
    // The writer names the host path; messages name the logical one.
    throw containment_logical_error(error);
  }
}

// Makes the folder of the file at `logical_path` (and its missing parents,
// each 0700) when it is not there: the state may live in any folder the
// settings accept, a new one included.
void containment_make_missing_folder(const std::string& logical_path) {
  const std::string folder = std::filesystem::path(host_path(logical_path)).parent_path().string();
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) == 0 || errno != ENOENT) return;
  try {
    storagefiles::make_directories(folder);
  } catch (const OSError& error) {
    throw containment_logical_error(error);
  }
}

void containment_remove_file(std::string_view logical_path) {
  if (::unlink(host_path(logical_path).c_str()) != 0) raise_os_error(errno, std::string(logical_path));
}

bool containment_path_exists(std::string_view logical_path) {
  return storagefiles::lexists(host_path(logical_path));
}

// Where a file at the state path that does not load as containment state is
// moved: beside it, under a name that tells why.
std::string containment_aside_path(const std::string& logical_path) {
  return logical_path + std::string(kContainmentAsideSuffix);
}

// Splits at "\n", "\r\n" and lone "\r", as a text file is read line by line.
std::vector<std::string_view> containment_universal_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string containment_ascii_or_throw(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte > 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", byte);
      throw ValueError(std::string("'ascii' codec can't decode byte ") + hex + " in position " + std::to_string(i) +
                       ": ordinal not in range(128)");
    }
  }
  return containment_strip(text);
}

std::string containment_args_repr(const std::vector<std::string>& args) {
  std::string text = "[" + py_str_repr(ContainmentHelperClass::PFCTL_PATH);
  for (const std::string& arg : args) text += ", " + py_str_repr(arg);
  return text + "]";
}

std::string containment_corrupted(const std::string& path) {
  return path + " has been corrupted, clear and start again";
}

// A host name as a whitelist entry carries it: a server name, or the
// address itself when the enrolment names the server by its address (an
// IPv6 address is no server name).
bool containment_entry_name_ok(const std::string& name) {
  return is_valid_server_fqdn(name) || normalised_ip_address(name).has_value();
}

// Whether what lies at the logical state path is no containment state:
// anything but a regular file (a link, a folder), or a regular file whose
// text does not parse. Nothing there, or a file that cannot be read, is not:
// a failed read says nothing about what the file holds.
bool containment_state_does_not_load(const std::string& logical_path) {
  struct stat st {};
  if (::lstat(host_path(logical_path).c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  std::string text;
  try {
    text = containment_read_file(logical_path);
  } catch (const OSError&) {
    return false;
  }
  try {
    (void)parse_containment_state(text);
  } catch (const ValueError&) {
    return true;
  }
  return false;
}

// Whether a rename failed because what stands at its target cannot be
// renamed over: a folder with contents, a folder where a file goes, or a
// file where a folder goes.
bool containment_target_in_the_way(int error) {
  return error == EEXIST || error == ENOTEMPTY || error == EISDIR || error == ENOTDIR;
}

// Syncs the folder of the host path `real` after a rename into it.
void containment_sync_folder_of(const std::string& real) {
  const std::string folder = std::filesystem::path(real).parent_path().string();
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    storagefiles::sync_directory_after_rename(folder_fd, folder);
    ::close(folder_fd);
  }
}

// The most fresh names tried for an earlier aside ("<aside>.1", ...).
constexpr int kMostAsideCopies = 1000;

// Moves what stands at the aside name to its first free numbered name
// ("<aside>.1", "<aside>.2", ...): a tree there may hold what the agent did
// not put there, so it is never removed. 0 or the error.
int containment_move_earlier_aside(const std::string& aside) {
  const std::string real_aside = host_path(aside);
  for (int number = 1; number <= kMostAsideCopies; ++number) {
    const std::string fresh = aside + "." + std::to_string(number);
    const std::string real_fresh = host_path(fresh);
    if (storagefiles::lexists(real_fresh)) continue;
    if (::rename(real_aside.c_str(), real_fresh.c_str()) != 0) return errno;
    containment_log().debug("Moved the earlier " + aside + " to " + fresh);
    return 0;
  }
  return EEXIST;
}

// Renames what lies at the state path to its aside name and syncs the
// folder, with one warning line either way. A file or a link that an
// earlier move left at the aside name is replaced by the rename itself; a
// folder there (or a file where a folder goes) first moves on to a fresh
// numbered name, never followed and never removed. Until the rename the
// state path keeps what it held, so a crash at any point leaves it whole
// there or aside. False when it stays.
bool containment_set_aside(const std::string& logical_path) {
  const std::string aside = containment_aside_path(logical_path);
  const std::string real = host_path(logical_path);
  const std::string real_aside = host_path(aside);
  int failure = ::rename(real.c_str(), real_aside.c_str()) == 0 ? 0 : errno;
  if (failure != 0 && containment_target_in_the_way(failure) && storagefiles::lexists(real_aside)) {
    failure = containment_move_earlier_aside(aside);
    if (failure == 0) failure = ::rename(real.c_str(), real_aside.c_str()) == 0 ? 0 : errno;
  }
  if (failure != 0) {
    const std::string why = os_error_text(failure, aside);
    containment_log().debug("Could not move " + logical_path + " aside: " + why);
    containment_log().warning("Left %s in place: it did not load as containment state", logical_path);
    return false;
  }
  containment_sync_folder_of(real);
  containment_log().warning("Moved %s aside to %s: it did not load as containment state", logical_path, aside);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

std::optional<std::string> normalised_ip_address(std::string_view text) {
  const std::string copy(text);
  if (copy.empty() || copy.find('\0') != std::string::npos) return std::nullopt;
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char v4[sizeof(struct in_addr)];
  if (::inet_pton(AF_INET, copy.c_str(), v4) == 1 && ::inet_ntop(AF_INET, v4, out, sizeof out)) {
    return std::string(out);
  }
  unsigned char v6[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET6, copy.c_str(), v6) == 1 && ::inet_ntop(AF_INET6, v6, out, sizeof out)) {
    return std::string(out);
  }
  return std::nullopt;
}

std::string containment_state_text(const ContainmentState& state) {
  Json whitelist = Json::array();
  for (const auto& [name, address] : state.whitelist) {
    whitelist.push_back(Json::array({name ? Json(*name) : Json(nullptr), Json(address)}));
  }
  Json document = Json::object();
  document["whitelist"] = std::move(whitelist);
  document["is_pf_enabled_orig"] = state.is_pf_enabled_orig;
  return json_dumps(document);  // ", " and ": ", ASCII only, one line
}

ContainmentState parse_containment_state(std::string_view text) {
  const Json content = json_loads(text);
  if (!content.is_object()) throw ValueError("the content is not an object");
  const auto whitelist = content.find("whitelist");
  if (whitelist == content.end() || !whitelist->is_array()) throw ValueError("no \"whitelist\" array");
  const auto status = content.find("is_pf_enabled_orig");
  if (status == content.end() || !status->is_string()) throw ValueError("no \"is_pf_enabled_orig\" text");
  ContainmentState state;
  state.is_pf_enabled_orig = status->get<std::string>();
  if (!state.is_pf_enabled_orig.empty() && state.is_pf_enabled_orig != ContainmentHelperClass::PFCTL_ENABLED &&
      state.is_pf_enabled_orig != ContainmentHelperClass::PFCTL_DISABLED && state.is_pf_enabled_orig != ContainmentHelperClass::PFCTL_ERROR) {
    throw ValueError("unknown packet-filter status");
  }
  for (const Json& entry : *whitelist) {
    if (!entry.is_array() || entry.size() != 2) throw ValueError("a whitelist entry is not a pair");
    const Json& name = entry[0];
    const Json& address = entry[1];
    std::optional<std::string> host;
    if (name.is_string()) {
      host = name.get<std::string>();
      if (!containment_entry_name_ok(*host)) throw ValueError("a whitelist host name is not valid");
    } else if (!name.is_null()) {
      throw ValueError("a whitelist host name is not text");
    }
    if (!address.is_string()) throw ValueError("a whitelist address is not text");
    const auto ip = normalised_ip_address(address.get<std::string>());
    if (!ip) throw ValueError("a whitelist address is not an IP address");
    state.whitelist.emplace_back(std::move(host), *ip);
  }
  return state;
}

std::string containment_final_err(std::string_view err) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = err.find('\n', start);
    if (at == std::string_view::npos) {
      pieces.push_back(err.substr(start));
      break;
    }
    pieces.push_back(err.substr(start, at - start));
    start = at + 1;
  }
  if (pieces.size() < static_cast<std::size_t>(ContainmentHelperClass::PFCTL_FILE_WARN_LEN)) return std::string(err);
  std::string rest;
  for (std::size_t i = ContainmentHelperClass::PFCTL_FILE_WARN_LEN; i < pieces.size(); ++i) {
    if (i > static_cast<std::size_t>(ContainmentHelperClass::PFCTL_FILE_WARN_LEN)) rest += '\n';
    rest += pieces[i];
  }
  return rest;
}

std::string containment_whitelist_rules(const std::vector<ContainmentWhitelistEntry>& whitelist) {
  const std::string comment(ContainmentHelperClass::OWK_ENTRY_COMMENT);
  std::string rules = "block all " + comment + "\n";
  for (const auto& entry : whitelist) {
    rules += "pass out from any to " + entry.second + " " + comment + "\n";
    rules += "pass in from " + entry.second + " to any " + comment + "\n";
  }
  return rules;
}

std::string containment_normalised_conf(std::string_view text) {
  std::string content;
  for (std::string_view line : containment_universal_lines(text)) {
    const std::string stripped = containment_strip(line);
    if (stripped.find(ContainmentHelperClass::OWK_ENTRY_COMMENT) != std::string::npos) continue;
    content += stripped;
    content += '\n';
  }
  return containment_strip(content) + "\n";
}

std::string containment_hosts_block(const std::vector<ContainmentWhitelistEntry>& whitelist) {
  std::string block;
  for (const auto& [name, address] : whitelist) {
    if (!name) continue;
    block += "\n" + address + "\t" + *name + " " + std::string(ContainmentHelperClass::OWK_ENTRY_COMMENT);
  }
  return block;
}

// ---------------------------------------------------------------------------
// The helper: construction, state file, whitelist

MacOSContainmentHelper::MacOSContainmentHelper(std::string containment_state_path_,
                                               std::optional<std::string> obelon_fqdn,
                                               std::optional<std::string> obelon_ip_address,
                                               std::shared_ptr<CommandRunner> runner,
                                               std::chrono::milliseconds command_timeout)
    : containment_state_path(std::move(containment_state_path_)),
      runner_(runner ? std::move(runner) : default_command_runner()),
      command_timeout_(command_timeout) {
  if ((!obelon_fqdn || !obelon_ip_address) && !containment_path_exists(containment_state_path)) {
    throw ValueError("Either obelon fqdn and ip need to be provided or " + containment_state_path +
                     " is already instantiated");
  }
  load_containment_state(obelon_fqdn, obelon_ip_address);
  save_containment_state();
}

MacOSContainmentHelper::MacOSContainmentHelper(NoLoad, std::string containment_state_path_,
                                               std::shared_ptr<CommandRunner> runner,
                                               std::chrono::milliseconds command_timeout)
    : containment_state_path(std::move(containment_state_path_)),
      runner_(runner ? std::move(runner) : default_command_runner()),
      command_timeout_(command_timeout) {
  containment_state.is_pf_enabled_orig = std::string(PFCTL_ENABLED);
  pfctl_available = true;
  state_was_read_ = false;
}

MacOSContainmentHelper MacOSContainmentHelper::without_state(std::string containment_state_path,
                                                             std::shared_ptr<CommandRunner> runner,
                                                             std::chrono::milliseconds command_timeout) {
  return MacOSContainmentHelper(NoLoad{}, std::move(containment_state_path), std::move(runner), command_timeout);
}

void MacOSContainmentHelper::load_containment_state(const std::optional<std::string>& obelon_fqdn,
                                                    const std::optional<std::string>& obelon_ip_address) {
  // A missing file starts from the default state; it is written once, with
  // the server's entry and pf's status, by the save that follows the load
  // (a crash in between leaves no half-made state behind).
  const std::string text = containment_path_exists(containment_state_path)
                               ? containment_read_file(containment_state_path)
                               : containment_state_text(ContainmentState{});
  ContainmentState loaded;
  try {
    loaded = parse_containment_state(text);
  } catch (const ValueError&) {
    throw ValueError(containment_corrupted(containment_state_path));
  }
  if (loaded.whitelist.empty()) {
    // The server's entry: its host name and the address it resolved to.
    std::optional<std::string> ip = normalised_ip_address(obelon_ip_address.value_or(""));
    if (!ip || (obelon_fqdn && !containment_entry_name_ok(*obelon_fqdn))) {
      throw ValueError(containment_corrupted(containment_state_path));
    }
    loaded.whitelist.emplace_back(obelon_fqdn, *ip);
  }
  // A recorded "Error" is asked again: it would otherwise block every
  // enable and release until the file is removed by hand.
  if (loaded.is_pf_enabled_orig.empty() || loaded.is_pf_enabled_orig == PFCTL_ERROR) {
    loaded.is_pf_enabled_orig = get_pfctl_status();
  }
  containment_state = std::move(loaded);
  pfctl_available = containment_state.is_pf_enabled_orig != PFCTL_ERROR;
}

void MacOSContainmentHelper::save_containment_state() {
  containment_make_missing_folder(containment_state_path);
  containment_replace_file(containment_state_path, containment_state_text(containment_state), false);
}

void MacOSContainmentHelper::set_whitelist(const std::vector<std::string>& whitelist) {
  std::vector<std::string> addresses;
  for (const std::string& text : whitelist) {
    if (text.empty()) {
      addresses.push_back(text);
      continue;
    }
    const auto ip = normalised_ip_address(text);
    if (!ip) throw ValueError("`whitelist_ips` must be a list of ip addresses");
    addresses.push_back(*ip);
  }
  del_from_whitelist(std::nullopt, "*");
  for (const std::string& address : addresses) append_to_whitelist(std::nullopt, address);
  save_containment_state();
}

void MacOSContainmentHelper::append_to_whitelist(const std::optional<std::string>& fqdn,
                                                 const std::string& ip_address) {
  if (ip_address.empty()) return;
  const ContainmentWhitelistEntry entry{fqdn, ip_address};
  for (const auto& existing : containment_state.whitelist) {
    if (existing == entry) {
      containment_log().debug(ip_address + " is already in whitelist");
      return;
    }
  }
  containment_state.whitelist.push_back(entry);
  save_containment_state();
}

void MacOSContainmentHelper::del_from_whitelist(const std::optional<std::string>& fqdn,
                                                const std::string& ip_address) {
  auto& whitelist = containment_state.whitelist;
  if (ip_address == "*") {
    if (whitelist.empty()) throw IndexError("list index out of range");
    whitelist.resize(1);
  } else {
    const ContainmentWhitelistEntry entry{fqdn, ip_address};
    bool removed = false;
    for (auto it = whitelist.begin(); it != whitelist.end(); ++it) {
      if (*it == entry) {
        whitelist.erase(it);
        removed = true;
        break;
      }
    }
    if (!removed) {
      containment_log().debug((fqdn ? *fqdn : std::string("None")) + " : " + ip_address +
                              " : Doesn't exist in whitelist");
    }
  }
  save_containment_state();
}

// ---------------------------------------------------------------------------
// Command runner and status

MacOSContainmentHelper::CommandTexts MacOSContainmentHelper::run_command(const std::vector<std::string>& args) {
  CommandTexts texts;
  try {
    CommandOptions options;
    options.timeout = command_timeout_;
    const CommandResult result = runner_->run_host(PFCTL_PATH, args, options);
    if (result.timed_out) {
      const double seconds = static_cast<double>(command_timeout_.count()) / 1000.0;
      texts.err = "TimeoutExpired: Command '" + containment_args_repr(args) + "' timed out after " +
                  py_str(Json(seconds)) + " seconds";
      texts.exit_failed = true;
      return texts;
    }
    texts.out = containment_ascii_or_throw(result.stdout_text);
    texts.err = containment_ascii_or_throw(result.stderr_text);
    texts.exit_failed = !result.succeeded();
    if (texts.exit_failed && texts.err.empty()) texts.err = "pfctl ended with " + result.describe();
    return texts;
  } catch (const ValueError& error) {
    texts = {};
    texts.err = std::string("ValueError: ") + error.what();
  } catch (const OSError& error) {
    // The runner names the program's host path; the message names /sbin/pfctl.
    std::string text = error.what();
    const std::string real = host_path(PFCTL_PATH);
    if (const std::size_t at = text.find(real); at != std::string::npos && real != PFCTL_PATH) {
      text.replace(at, real.size(), PFCTL_PATH);
    }
    texts = {};
    texts.err = "OSError: " + text;
  } catch (const std::exception& error) {
    texts = {};
    texts.err = std::string("Exception ") + error.what();
  }
  texts.exit_failed = true;
  return texts;
}

std::string MacOSContainmentHelper::get_pfctl_status() {
  const CommandTexts texts = run_command({"-q", "-s", "info"});
  if (!texts.err.empty() || texts.exit_failed) return std::string(PFCTL_ERROR);
  if (texts.out.find(PFCTL_ENABLED) != std::string::npos) return std::string(PFCTL_ENABLED);
  if (texts.out.find(PFCTL_DISABLED) != std::string::npos) return std::string(PFCTL_DISABLED);
  return std::string(PFCTL_ERROR);
}

std::optional<std::string> MacOSContainmentHelper::filtered_step_error(const std::vector<std::string>& args) {
  const CommandTexts texts = run_command(args);
  const std::string filtered = containment_final_err(texts.err);
  if (!filtered.empty()) return filtered;
  // Three warning lines are dropped, but a step that exited non-zero failed:
  // its message then carries the whole text.
  if (texts.exit_failed) return texts.err;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Packet-filter rules

bool MacOSContainmentHelper::set_pf_rules() {
  const std::string agent_rules = containment_whitelist_rules(containment_state.whitelist);
  std::string host_rules;
  try {
    host_rules = containment_read_file(PF_CONF_PATH);
  } catch (const std::exception& error) {
    containment_log().critical("Could not read original rule set: " + std::string(error.what()));
    return false;
  }
  const std::string combined = host_rules + "\n" + agent_rules;
  // The file is in place only when it holds exactly these rules: a file
  // that merely contains them (a shorter whitelist is a prefix of a longer
  // one) would keep passing addresses that were removed.
  bool rules_in_place = false;
  try {
    rules_in_place = containment_read_file(PF_CONF_PATH_OW) == combined;
  } catch (const std::exception&) {
    containment_log().verbose(std::string(PF_CONF_PATH_OW) + " Doesn't yet exist");
  }
  if (!rules_in_place) {
    try {
      containment_replace_file(PF_CONF_PATH_OW, combined);
    } catch (const std::exception& error) {
      containment_log().critical("Could not write to " + std::string(PF_CONF_PATH_OW) + ": " + error.what());
      return false;
    }
  }
  if (auto error = filtered_step_error({"-q", "-n", "-f", std::string(PF_CONF_PATH_OW)})) {
    containment_log().critical("Error checking pf rule set: " + *error);
    return false;
  }
  if (auto error = filtered_step_error({"-q", "-f", std::string(PF_CONF_PATH_OW)})) {
    containment_log().critical("Error setting pf rule set: " + *error);
    return false;
  }
  const CommandTexts enabled = run_command({"-q", "-e"});
  if (enabled.err.find("pf already enabled") == std::string::npos && (!enabled.err.empty() || enabled.exit_failed)) {
    containment_log().critical("Error enabling pf rules: " + enabled.err);
    return false;
  }
  return true;
}

bool MacOSContainmentHelper::restore_pf_rules() {
  if (auto error = filtered_step_error({"-q", "-f", std::string(PF_CONF_PATH)})) {
    containment_log().critical("Error setting pf rule set: " + *error);
    return false;
  }
  if (containment_state.is_pf_enabled_orig == PFCTL_DISABLED) {
    if (filtered_step_error({"-d"})) containment_log().debug("Couldn't reset pf to off");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Hosts file

bool MacOSContainmentHelper::restore_conf_file(std::string_view conf_path) {
  std::string content;
  try {
    content = containment_normalised_conf(containment_read_file(conf_path));
  } catch (const std::exception& error) {
    containment_log().critical("Error reading " + std::string(conf_path) + ": " + error.what());
    return false;
  }
  try {
    containment_replace_file(conf_path, content);
  } catch (const std::exception& error) {
    containment_log().critical("Error writing to " + std::string(conf_path) + ": " + error.what());
    return false;
  }
  return true;
}

bool MacOSContainmentHelper::restore_hosts() { return restore_conf_file(HOSTS_PATH); }

bool MacOSContainmentHelper::set_hosts() {
  // The old agent lines are dropped and the new ones appended in one
  // replacement, so a crash leaves either the old file or the new one.
  std::string content;
  try {
    content = containment_normalised_conf(containment_read_file(HOSTS_PATH));
  } catch (const std::exception& error) {
    containment_log().critical("Error reading " + std::string(HOSTS_PATH) + ": " + error.what());
    return false;
  }
  const std::string block = containment_hosts_block(containment_state.whitelist);
  try {
    containment_replace_file(HOSTS_PATH, content + block);
  } catch (const std::exception& error) {
    containment_log().critical((block.empty() ? "Error writing to " : "Error appending to ") +
                               std::string(HOSTS_PATH) + ": " + error.what());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Set and release

bool MacOSContainmentHelper::set_containment() {
  // The agent's rule file stands while the host is contained: a contain
  // writes it, a release removes it, and so does the rollback of a first
  // contain that failed. When it stands, this is a re-assertion (or a new
  // list) over a contained host, and a failed step must not open the host:
  // pf keeps the rules it loaded last, the hosts lines stay, and the next
  // re-assertion tries again.
  const bool contained = containment_path_exists(PF_CONF_PATH_OW);
  bool outcome = true;
  if (!set_pf_rules()) {
    containment_log().critical("Setting pf rules failed");
    outcome = false;
  }
  if (outcome && !set_hosts()) {
    containment_log().critical("Setting " + std::string(HOSTS_PATH) + " failed");
    outcome = false;
  }
  if (!outcome && contained) {
    containment_log().critical("Containment stays in place until a re-assertion succeeds");
  } else if (!outcome) {
    // A first contain that failed is rolled back: the host's rules and
    // hosts file come back.
    if (restore_pf_rules() && containment_path_exists(PF_CONF_PATH_OW)) remove_rule_file();
    restore_hosts();
  }
  return outcome;
}

void MacOSContainmentHelper::remove_rule_file() {
  try {
    containment_remove_file(PF_CONF_PATH_OW);
  } catch (const std::exception&) {
    containment_log().debug("Verify " + std::string(PF_CONF_PATH_OW) + " was deleted properly");
  }
}

bool MacOSContainmentHelper::release_containment() {
  if (!restore_pf_rules()) {
    containment_log().critical("Restoring pf routes failed");
    return false;
  }
  remove_rule_file();
  if (!restore_hosts()) {
    containment_log().critical("Restoring hosts failed");
    return false;
  }
  if (!state_was_read_) {
    // What lies at the state path did not load as containment state: it
    // goes aside, so that the next enable starts afresh. A file that could
    // not be read at all (or a save that failed) leaves it where it is.
    if (containment_state_does_not_load(containment_state_path)) {
      containment_set_aside(containment_state_path);
    } else if (containment_path_exists(containment_state_path)) {
      containment_log().warning("Left %s in place: it did not load as containment state", containment_state_path);
    }
    return true;
  }
  try {
    containment_remove_file(containment_state_path);
  } catch (const std::exception&) {
    containment_log().debug("Verify " + containment_state_path + " was deleted properly");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Entry points

namespace {

std::string containment_state_path_setting(ObelonAgentSettings& settings) {
  const Json path = settings.get("qor.MacOS.Containment.StatePath");
  if (!path.is_string()) throw TypeError("\"qor.MacOS.Containment.StatePath\" is not text");
  return path.get<std::string>();
}

// `state_path`, or the setting's path when none is named.
std::string containment_state_path_of(ObelonAgentSettings& settings, const std::optional<std::string>& state_path) {
  return state_path ? *state_path : containment_state_path_setting(settings);
}

// Whether "qor.Containment.Enabled" is the boolean `wanted` itself: a value
// of another kind ("yes", 1, null) asks for neither, so nothing is done.
bool containment_enabled_is(ObelonAgentSettings& settings, bool wanted) {
  const Json enabled = settings.get("qor.Containment.Enabled", false);
  return enabled.is_boolean() && enabled.get<bool>() == wanted;
}

// The server's address: an address is its own; a name is looked up with a
// time limit, so a resolver that hangs cannot hold a re-assertion.
std::string containment_server_address(const std::string& host) {
  if (std::optional<std::string> ip = normalised_ip_address(host)) return *ip;
  return address_by_name_within(default_host_resolver(), host, MacOSContainmentHelper::LOOKUP_TIMEOUT);
}

bool containment_change(bool to_enable, const ServerEnrolment& server_enrolment, ObelonAgentSettings& settings,
                        const std::optional<std::string>& state_path) {
  if (!containment_enabled_is(settings, to_enable)) return true;
  const std::string path = containment_state_path_of(settings, state_path);
  if (path.empty()) {
    containment_log().critical("Containment.StatePath not set");
    return false;
  }
  // Held in the settings' path register while this change works on it.
  const PathRegister::Hold hold = settings.hold_path("qor.MacOS.Containment.StatePath", path);
  // Only the host part of "host:port" (or "[v6]:port") is looked up and pinned.
  const std::string host = server_host_name(server_enrolment.fqdn);
  std::string address;
  const bool state_exists = containment_path_exists(path);
  // A release over an existing state takes the server's entry from the
  // file and needs no lookup.
  if (!host.empty() && (to_enable || !state_exists)) address = containment_server_address(host);
  if (host.empty() || (address.empty() && (to_enable || !state_exists))) {
    containment_log().critical("Couldn't get obelon server address");
    return false;
  }
  // A file at the state path that does not load as containment state would
  // refuse every enable, and nothing else ever clears it: an enable moves it
  // aside and contains afresh; a release puts the host's rules back without
  // it (pf stays on, its earlier state unknown) and then moves it aside.
  if (containment_state_does_not_load(path)) {
    if (!to_enable) return MacOSContainmentHelper::without_state(path).release_containment();
    containment_set_aside(path);
  }
  std::optional<MacOSContainmentHelper> helper;
  try {
    helper.emplace(path, host, address);
  } catch (const std::exception& error) {
    containment_log().critical("Error initializing macos containment: " + containment_logical_text(error.what()));
    if (to_enable) return false;
    // State that cannot be read must not keep the host contained either.
    return MacOSContainmentHelper::without_state(path).release_containment();
  }
  if (!helper->pfctl_available) {
    containment_log().critical("`pfctl` command not available!");
    return false;
  }
  return to_enable ? helper->set_containment() : helper->release_containment();
}

}  // namespace

bool containment_enable(const ServerEnrolment& server_enrolment, ObelonAgentSettings& settings,
                        const std::optional<std::string>& state_path) {
  return containment_change(true, server_enrolment, settings, state_path);
}

bool containment_release(const ServerEnrolment& server_enrolment, ObelonAgentSettings& settings,
                         const std::optional<std::string>& state_path) {
  return containment_change(false, server_enrolment, settings, state_path);
}

bool containment_whitelist(ObelonAgentSettings& settings, const Json& whitelist_ips,
                           const std::optional<std::string>& state_path) {
  static const std::string refused = "`whitelist_ips` must be a list of ip addresses";
  // Only addresses reach the rules: anything else ("any", a line break)
  // refuses the whole list.
  std::vector<std::string> addresses;
  if (!whitelist_ips.is_array()) {
    containment_log().critical(refused);
    return false;
  }
  for (const Json& entry : whitelist_ips) {
    const auto ip = entry.is_string() ? normalised_ip_address(entry.get<std::string>()) : std::nullopt;
    if (!ip) {
      containment_log().critical(refused);
      return false;
    }
    addresses.push_back(*ip);
  }
  const std::string path = containment_state_path_of(settings, state_path);
  if (path.empty()) {
    containment_log().critical("Containment.StatePath not set");
    return false;
  }
  if (!containment_path_exists(path)) {
    containment_log().critical("Containment must have already been initiated to whitelist additional IPs");
    return false;
  }
  std::optional<MacOSContainmentHelper> helper;
  try {
    helper.emplace(path, std::string(), std::string());
  } catch (const std::exception& error) {
    containment_log().critical("Error initializing macos containment for whitelists: " +
                               containment_logical_text(error.what()));
    return false;
  }
  try {
    helper->set_whitelist(addresses);
  } catch (const std::exception& error) {
    containment_log().critical("Error setting whitelist: " + containment_logical_text(error.what()));
    return false;
  }
  if (!containment_enabled_is(settings, true)) return true;
  return helper->set_containment();
}

bool containment_state_exists(ObelonAgentSettings& settings, const std::optional<std::string>& state_path) {
  const std::string path = containment_state_path_of(settings, state_path);
  return !path.empty() && containment_path_exists(path);
}

bool containment_state_loads(ObelonAgentSettings& settings, const std::optional<std::string>& state_path) {
  const std::string path = containment_state_path_of(settings, state_path);
  return !path.empty() && containment_path_exists(path) && !containment_state_does_not_load(path);
}

bool containment_left_contained(ObelonAgentSettings& settings, const std::optional<std::string>& state_path) {
  return containment_state_exists(settings, state_path) ||
         containment_path_exists(MacOSContainmentHelper::PF_CONF_PATH_OW);
}

bool containment_move_state(ObelonAgentSettings& settings, const std::string& earlier_path, std::string* why_not) {
  const std::string path = containment_state_path_setting(settings);
  const auto stays = [&](const std::string& why) {
    containment_log().debug("Could not move " + earlier_path + " to " + path + ": " + why);
    if (why_not) *why_not = why;
    return false;
  };
  if (path.empty()) return stays("Containment.StatePath not set");
  if (earlier_path.empty() || names_same_host_path(path, earlier_path)) return true;
  // Both held while the state moves between them.
  const PathRegister::Hold hold = settings.hold_path("qor.MacOS.Containment.StatePath", path);
  const PathRegister::Hold earlier_hold = settings.hold_path("qor.MacOS.Containment.StatePath", earlier_path);
  if (!containment_path_exists(earlier_path) || containment_state_does_not_load(earlier_path)) return true;
  // Whatever stands there (a state another run left behind, a file of
  // someone else's) is neither replaced nor taken for this state.
  if (containment_path_exists(path)) return stays("something stands at " + path);
  try {
    containment_make_missing_folder(path);
  } catch (const std::exception& error) {
    return stays(error.what());
  }
  const std::string real = host_path(path);
  if (::rename(host_path(earlier_path).c_str(), real.c_str()) != 0) return stays(os_error_text(errno, path));
  containment_sync_folder_of(real);
  containment_log().debug("Moved the containment state from " + earlier_path + " to " + path);
  return true;
}

// ---------------------------------------------------------------------------
// Platforms

namespace {

class MacOSContainmentPlatform final : public ContainmentPlatform {
 public:
  bool enable(const ServerEnrolment& e, ObelonAgentSettings& s, const std::string& at) override {
    return containment_enable(e, s, at);
  }
  bool release(const ServerEnrolment& e, ObelonAgentSettings& s, const std::string& at) override {
    return containment_release(e, s, at);
  }
  bool whitelist(ObelonAgentSettings& s, const Json& w, const std::string& at) override {
    return containment_whitelist(s, w, at);
  }
  bool state_exists(ObelonAgentSettings& s, const std::string& at) override { return containment_state_exists(s, at); }
  bool state_loads(ObelonAgentSettings& s, const std::string& at) override { return containment_state_loads(s, at); }
  bool left_contained(ObelonAgentSettings& s, const std::string& at) override {
    return containment_left_contained(s, at);
  }
  bool move_state(ObelonAgentSettings& s, const std::string& earlier, std::string& why_not) override {
    return containment_move_state(s, earlier, &why_not);
  }
};

// The containment modules of Windows and Linux hosts are not part of this
// agent; their steps are only logged.
class StubContainmentPlatform final : public ContainmentPlatform {
 public:
  explicit StubContainmentPlatform(std::string system) : system_(std::move(system)) {}
  bool enable(const ServerEnrolment&, ObelonAgentSettings&, const std::string&) override { return note("enable"); }
  bool release(const ServerEnrolment&, ObelonAgentSettings&, const std::string&) override { return note("release"); }
  bool whitelist(ObelonAgentSettings&, const Json&, const std::string&) override { return note("whitelist"); }
  bool state_exists(ObelonAgentSettings&, const std::string&) override { return false; }
  bool state_loads(ObelonAgentSettings&, const std::string&) override { return false; }

 private:
  bool note(std::string_view step) const {
    containment_log().debug("Containment " + std::string(step) + " is not available on " + system_ + ".");
    return true;
  }
  std::string system_;
};

}  // namespace

std::shared_ptr<ContainmentPlatform> containment_platform_for(std::string_view system_name) {
  if (system_name == "Windows" || system_name == "Linux") {
    return std::make_shared<StubContainmentPlatform>(std::string(system_name));
  }
  if (system_name == "Darwin") return std::make_shared<MacOSContainmentPlatform>();
  return nullptr;
}

}  // namespace qor
