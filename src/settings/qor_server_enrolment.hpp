// The enrolment record that binds this agent to its management server: the
// server's host name, the server token of the enrolment request and the
// host's asset groups. One record exists per process; it is read once at
// start-up from "enrolment.json" in the site data directory and never
// changed afterwards, so any thread may read it without a lock.
//
// The token is a secret: the text form shows only the host name and the
// asset groups, and no error text of the loader quotes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

struct ServerEnrolment : PyObject {
  ServerEnrolment(std::string fqdn, std::string token,
                  std::optional<std::vector<std::string>> asset_groups = std::nullopt)
      : fqdn(std::move(fqdn)), server_token(std::move(token)), asset_groups(std::move(asset_groups)) {}

  std::string fqdn;
  std::string server_token;
  std::optional<std::vector<std::string>> asset_groups;

  QOR_RECORD_IN_MODULE("qor_server_enrolment", ServerEnrolment, fqdn, server_token, asset_groups)
  QOR_RECORD_TEXT_FIELDS(fqdn, asset_groups)
};

// "enrolment.json" in the site data directory (a logical path).
std::string default_server_enrolment_path();

// Reads the record from a JSON file (a logical host path, see host_path()):
//   {"fqdn": "mgmt.example.net", "token": "<server token>",
//    "asset_groups": ["Finance", "Laptops"]}
// "fqdn" is a host name, an IPv4 address or a bracketed IPv6 address
// ("[2001:db8::5]"), optionally followed by ":port" (a bare IPv6 address is
// refused: its last group would read as a port);
// "token" is a non-empty text; "asset_groups" is optional (a list of texts
// or null). Other members are refused. Errors: FileNotFoundError (no file),
// OSError (unreadable), ValueError (not JSON, not an object, a missing or
// malformed member); the texts name the file and the member, never the token.
ServerEnrolment load_server_enrolment(const std::string& path);

// Whether `fqdn` is a host name, an IPv4 address or a bracketed IPv6
// address, with an optional ":port"; no control character anywhere.
bool is_valid_server_fqdn(const std::string& fqdn);

// The host part of an enrolment "fqdn": a ":port" suffix removed; a
// bracketed IPv6 address, "[::1]:8443" or "[::1]", gives the address inside
// ("::1"). Text of any other form comes back unchanged ("host:", "::1").
std::string server_host_name(const std::string& fqdn);

}  // namespace qor
