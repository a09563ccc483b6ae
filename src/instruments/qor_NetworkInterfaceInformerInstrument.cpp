#include "instruments/qor_NetworkInterfaceInformerInstrument.hpp"

namespace qor {

std::optional<Json> network_interface_cue_data(const NetworkInterfaceDict& network_interface_dict) {
  const NetworkInterfaceDict filtered = filter_ipv4_family_from_network_interface_dict(network_interface_dict);
  // The test looks at the filtered mapping, not at the data: interfaces
  // without IPv4 still give a (possibly empty) report.
  if (filtered.empty()) return std::nullopt;
  Json data = Json::object();
  for (const NetworkInterface& interface : filtered) {
    if (interface.addresses.empty()) continue;
    Json entries = Json::array();
    for (const InterfaceAddress& record : interface.addresses) {
      entries.push_back(qorInformersNetworkInterfaceCueDataIterface{record.address, record.netmask}.as_dict());
    }
    data[interface.name] = std::move(entries);
  }
  return data;
}

void NetworkInterfaceInformerInstrument::operator()() {
  std::optional<Json> data = network_interface_cue_data(get_network_interface_dict());
  if (!data) return;
  _produce_cue(std::move(*data));
}

}  // namespace qor
