// Remote addresses, process names and command lines as connections and the
// process table give them: the whitelist walk and the three outbound
// filters answer with a verdict or the invalid-address error, nothing else.
//
// Input: the remote address, the child's name, the parent's name and the
// parent's command line, each on its own line; the command line's
// arguments are separated by tabs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/qor_errors.hpp"
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"

namespace {

struct FuzzRemoteAddressTipper {
  std::vector<std::string> query_all(std::string_view address) const {
    if (address.size() > 2 && address[0] == '1') return {"Tor Exit Node List"};
    return {};
  }
};

std::vector<std::string> fuzz_remote_address_split(const std::string& text, char separator) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == separator) out.emplace_back();
    else out.back().push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = fuzz_remote_address_split(input, '\n');
  lines.resize(4);
  const std::string& address = lines[0];

  qor::ProcessSchema child;
  child.process_id = 2;
  child.parent_process_id = 1;
  child.name = lines[1];
  child.full_name = "/usr/bin/child";
  qor::ProcessSchema parent;
  parent.process_id = 1;
  parent.name = lines[2];
  parent.full_name = nullptr;
  qor::Json arguments = qor::Json::array();
  for (const auto& argument : fuzz_remote_address_split(lines[3], '\t')) arguments.push_back(argument);
  parent.command_line = arguments;
  child.command_line = lines[3] == "unknown" ? qor::Json("unknown") : arguments;

  try {
    (void)qor::_match_remote_address_whitelist(address);
  } catch (const qor::ValueError&) {
  }
  const FuzzRemoteAddressTipper tipper;
  const qor::Json whitelist = qor::Json::array({"13.64.0.1", address.substr(0, address.size() / 2)});
  (void)qor::filter_for_blacklisted_remote_address_from_outbound_connection(whitelist, &tipper, address);
  const std::vector<std::string> blacklist{lines[1].substr(0, 3), "bash", "cmd.exe"};
  const qor::Json command_whitelist = qor::Json::array({lines[2] + ".*", ".*", lines[3]});
  (void)qor::filter_for_blacklisted_executable_with_outbound_connection(blacklist, command_whitelist, &child);
  (void)qor::filter_for_blacklisted_executable_with_outbound_connection(blacklist, qor::Json::array(), &child);
  try {
    (void)qor::filter_for_blacklisted_parent_of_child_with_outbound_connection(
        blacklist, qor::Json::array({lines[1]}), address, &child, &parent);
  } catch (const qor::ValueError&) {
  }
  return 0;
}
