#include "platform/macos/qor_mac_state.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_util.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_HostResolver.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "common/qor_stringtools.hpp"

namespace qor {
namespace {

// Python's strict UTF-8 decoder, for its verdict and its error text only.
void check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto fail = [&](std::size_t pos, const char* reason) {
    throw ValueError(py_sprintf("'utf-8' codec can't decode byte 0x%02x in position %d: %s",
                                static_cast<unsigned>(s[pos]), static_cast<long long>(pos), reason));
  };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      fail(i, "invalid start byte");
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) fail(i, "unexpected end of data");
      const unsigned char b = s[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) fail(i, "invalid continuation byte");
    }
    i += len;
  }
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::optional<std::shared_ptr<const Json>> compute_sw_vers_dict() {
  Json facts = run_sw_vers(*default_command_runner());
  // Only after the command succeeded: a failed command leaves the file unread.
  facts["ProductCodename"] = get_product_codename();
  return std::shared_ptr<const Json>(std::make_shared<Json>(std::move(facts)));
}

std::optional<std::string> compute_friendly_name();

DurableCache<std::shared_ptr<const Json>>& sw_vers_cache() {
  static DurableCache<std::shared_ptr<const Json>> cache(compute_sw_vers_dict);
  return cache;
}

DurableCache<std::string>& friendly_name_cache() {
  static DurableCache<std::string> cache(compute_friendly_name);
  return cache;
}

const std::string& text_value(const Json& mapping, const std::string& key) {
  auto it = mapping.find(key);
  if (it == mapping.end()) throw KeyError(py_str_repr(key));
  return it->get_ref<const std::string&>();
}

// The list form log records show: "['a', 'b']".
std::string py_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_str_repr(items[i]);
  }
  return out + "]";
}

}  // namespace

const LoggingModule& mac_state_logger() {
  static const LoggingModule logger("qor_mac_state");
  return logger;
}

Json parse_sw_vers_output(std::string_view output) {
  Json facts = Json::object();
  if (output.empty()) return facts;
  check_utf8(output);
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  long long index = 0;
  for (std::string_view raw : split(output, '\n')) {
    std::string line;
    line.reserve(raw.size());
    for (char c : raw) {
      if (c != '\t') line.push_back(c);
    }
    const std::vector<std::string_view> parts = split(line, ':');
    if (parts.size() != 2) {
      throw ValueError(py_sprintf("dictionary update sequence element #%d has length %d; 2 is required", index,
                                  static_cast<long long>(parts.size())));
    }
    facts[std::string(parts[0])] = std::string(parts[1]);
    ++index;
  }
  return facts;
}

std::optional<std::string> get_product_codename_from_line(std::string_view line) {
  // ^(\\f0)?(\\b )?SOFTWARE LICENSE AGREEMENT FOR (OS X|macOS) (?P<codename>[ A-Za-z]*)
  // The optional control words start with a backslash and the heading with
  // "S", so taking each prefix greedily is the only way the pattern matches.
  take_prefix(line, "\\f0");
  take_prefix(line, "\\b ");
  if (!take_prefix(line, "SOFTWARE LICENSE AGREEMENT FOR ")) return std::nullopt;
  if (!take_prefix(line, "OS X ") && !take_prefix(line, "macOS ")) return std::nullopt;
  std::size_t end = 0;
  while (end < line.size() && (line[end] == ' ' || is_ascii_letter(line[end]))) ++end;
  if (end == 0) return std::nullopt;
  return ascii_title_case(line.substr(0, end));
}

std::string get_product_codename_from_stream(std::istream& text) {
  std::string chunk;
  while (std::getline(text, chunk, '\n')) {
    // A lone carriage return ends a line as well (older rich-text files).
    for (std::string_view line : split(chunk, '\r')) {
      if (auto codename = get_product_codename_from_line(line)) return *codename;
    }
  }
  return std::string(UNKNOWN_PRODUCT_CODENAME);
}

Json run_sw_vers(CommandRunner& runner) {
  CommandOptions options;
  options.timeout = SW_VERS_TIMEOUT;
  const CommandResult result = runner.run_host(SW_VERS_PATH, {}, options);
  if (result.timed_out) {
    throw TimeoutError(py_sprintf("Command '%s' timed out after %d seconds", SW_VERS_PATH,
                                  static_cast<long long>(SW_VERS_TIMEOUT.count())));
  }
  if (!result.succeeded()) {
    throw RuntimeError(py_sprintf("Command '%s' returned non-zero exit status %d.", SW_VERS_PATH,
                                  result.exited() ? result.exit_code : -result.signal));
  }
  return parse_sw_vers_output(result.stdout_text);
}

std::string get_product_codename() {
  const std::string path = host_path(MACOS_LICENSE_AGREEMENT_FILE);
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // The code name is cosmetic: a missing licence text must not make the
    // version facts (and with them the User-Agent and every server request)
    // fail for the life of the process.
    const std::string reason = errno != 0 ? std::strerror(errno) : "cannot be opened";
    mac_state_logger().debug("GetProductCodename resulted in Failure with Path(%s) and Error(%s).", path, reason);
    return std::string(UNKNOWN_PRODUCT_CODENAME);
  }
  return get_product_codename_from_stream(file);
}

namespace {

std::optional<std::string> compute_friendly_name() {
  // Holds the friendly name's lock while taking the version mapping's.
  std::shared_ptr<const Json> facts = get_sw_vers_dict();
  // Looked up one after another, so a missing key is named in format order.
  std::string name = text_value(*facts, "ProductName");
  const std::string& version = text_value(*facts, "ProductVersion");
  const std::string& codename = text_value(*facts, "ProductCodename");
  return name + " " + version + " " + codename;
}

}  // namespace

std::shared_ptr<const Json> get_sw_vers_dict() { return *sw_vers_cache()(); }

std::string get_macos_version_friendly_name() { return *friendly_name_cache()(); }

std::string get_computer_name_dns_fully_qualified() {
  return get_computer_name_dns_fully_qualified(*default_host_resolver());
}

std::string get_computer_name_dns_fully_qualified(const HostResolver& resolver) {
  const LoggingModule& logger = mac_state_logger();
  logger.debug("GetComputerNameDnsFullyQualified Progressing.");
  const std::string hostname = resolver.hostname();
  logger.debug("GetComputerNameDnsFullyQualified Progressing with Hostname(%s).", hostname);
  HostEntry entry;
  try {
    entry = resolver.host_entry_by_name(hostname);
    logger.debug("GetComputerNameDnsFullyQualified Progressing with Hostname(%s) and Aliases(%s) and Addresses(%s).",
                 entry.name, py_list_text(entry.aliases), py_list_text(entry.addresses));
  } catch (const std::exception& error) {
    logger.exception("GetComputerNameDnsFullyQualified is Complete with ResultValue(%s) Exception(%s).", hostname,
                     error);
    return hostname;
  }
  std::string canonical = entry.name == "localhost" ? hostname : entry.name;
  std::string result = canonical;
  std::vector<std::string> candidates;
  candidates.reserve(entry.aliases.size() + 1);
  candidates.push_back(canonical);
  candidates.insert(candidates.end(), entry.aliases.begin(), entry.aliases.end());
  for (const std::string& candidate : candidates) {
    if (candidate.find(".in-addr.arpa") != std::string::npos) continue;
    if (candidate.find(".ip6.arpa") != std::string::npos) continue;
    if (candidate.find('.') != std::string::npos) {
      result = candidate;
      break;
    }
  }
  logger.debug("GetComputerNameDnsFullyQualified is Complete with ResultValue(%s).", result);
  return result;
}

void reset_mac_state_caches_for_testing() {
  // Friendly name first: the order every caller takes the two locks in.
  friendly_name_cache().reset();
  sw_vers_cache().reset();
}

}  // namespace qor
