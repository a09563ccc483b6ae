#include "settings/qor_server_enrolment.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_SettingsSitePaths.hpp"

namespace qor {

namespace {

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A port number in decimal, 1 to 65535.
bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const long number = std::stol(std::string(port));
  return number >= 1 && number <= 65535;
}

}  // namespace

bool is_valid_server_fqdn(const std::string& fqdn) {
  // No control character anywhere: the address parser and the transport's
  // URL both end the text at a NUL, so "10.0.0.1\0:8443" would pass as an
  // address and be reached at the default port.
  if (std::any_of(fqdn.begin(), fqdn.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return false;
  }
  std::string_view host(fqdn);
  // "[v6]" or "[v6]:port": the brackets keep the address's colons apart
  // from the port's.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return false;
    const std::string address(host.substr(1, close - 1));
    in6_addr parsed{};
    return address.find('\0') == std::string::npos && inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (host.empty() || host.size() > 253) return false;
  in_addr address{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &address) == 1) return true;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    if (!is_host_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string server_host_name(const std::string& fqdn) {
  const auto all_digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // A bracketed IPv6 address, with or without a port: the address inside.
  if (fqdn.starts_with('[')) {
    const std::size_t close = fqdn.find(']');
    if (close == std::string::npos) return fqdn;
    const std::string_view rest = std::string_view(fqdn).substr(close + 1);
    if (rest.empty() || (rest[0] == ':' && all_digits(rest.substr(1)))) return fqdn.substr(1, close - 1);
    return fqdn;
  }
  const std::size_t colon = fqdn.rfind(':');
  if (colon == std::string::npos || fqdn.find(':') != colon) return fqdn;
  if (!all_digits(std::string_view(fqdn).substr(colon + 1))) return fqdn;
  return fqdn.substr(0, colon);
}

std::string default_server_enrolment_path() { return get_site_data_path("enrolment.json"); }

ServerEnrolment load_server_enrolment(const std::string& path) {
  const std::string where = "Enrolment File(" + path + ")";
  std::ifstream in(host_path(path), std::ios::binary);
  if (!in) {
    const int error = errno;
    if (error == ENOENT) throw FileNotFoundError(where + " does not exist.");
    throw OSError(where + " cannot be read: " + std::strerror(error));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw OSError(where + " cannot be read.");

  Json document;
  try {
    document = json_loads(text.str());
  } catch (const std::exception&) {
    // The parser's message may quote the file's text, token included.
    throw ValueError(where + " does not hold valid JSON.");
  }
  if (!document.is_object()) throw ValueError(where + " must hold a JSON object.");
  for (const auto& [name, value] : document.items()) {
    if (name != "fqdn" && name != "token" && name != "asset_groups") {
      throw ValueError(where + " has the unknown member " + py_str_repr(name) + ".");
    }
  }

  const auto fqdn = document.find("fqdn");
  if (fqdn == document.end() || !fqdn->is_string()) throw ValueError(where + " needs \"fqdn\" as a text.");
  const std::string host = fqdn->get<std::string>();
  if (!is_valid_server_fqdn(host)) {
    throw ValueError(where + " has an invalid \"fqdn\" " + py_str_repr(host) + ".");
  }

  const auto token = document.find("token");
  if (token == document.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    throw ValueError(where + " needs \"token\" as a non-empty text.");
  }

  std::optional<std::vector<std::string>> asset_groups;
  if (const auto groups = document.find("asset_groups"); groups != document.end() && !groups->is_null()) {
    if (!groups->is_array()) throw ValueError(where + " needs \"asset_groups\" as a list of texts.");
    asset_groups.emplace();
    for (const Json& group : *groups) {
      if (!group.is_string()) throw ValueError(where + " needs \"asset_groups\" as a list of texts.");
      asset_groups->push_back(group.get<std::string>());
    }
  }
  return ServerEnrolment(host, token->get<std::string>(), std::move(asset_groups));
}

}  // namespace qor
