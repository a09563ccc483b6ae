// Fixed host facts for enrolment in tests: no look-up of this machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/qor_ObelonClientTokenManager.hpp"

namespace qor::test {

inline EnrolmentHostFacts fixed_host_facts(std::string fqdn = "mac-17.corp.example",
                                           std::string operating_system = "Darwin/23.4.0",
                                           std::vector<std::string> ipv4_addresses = {"127.0.0.1"}) {
  EnrolmentHostFacts facts;
  facts.fqdn = [fqdn] { return std::optional<std::string>(fqdn); };
  facts.operating_system = [operating_system] { return operating_system; };
  facts.ipv4_addresses = [ipv4_addresses] { return ipv4_addresses; };
  facts.application_version = [] { return std::string("OWK-Obelon-Agent/4.23.0"); };
  return facts;
}

}  // namespace qor::test
