// The network interface informer: reports every interface that holds an
// IPv4 address, with each such address and its netmask (facility
// "qor.Informers.Network.Interface", cue version 2), from the start-up
// trigger and then every hour on its periodic thread. An enumeration that
// lists no interface gives no cue; interfaces without IPv4 are left out, so
// a host without any IPv4 address reports an empty object.
//
// Stateless; the interfaces are read afresh each run. It catches nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "common/qor_state.hpp"
#include "instruments/qor_PeriodicInformerInstrument.hpp"

namespace qor {

// One IPv4 address of an interface (the name ends in "Iterface").
struct qorInformersNetworkInterfaceCueDataIterface {
  std::string address;
  std::optional<std::string> netmask;
  QOR_RECORD(qorInformersNetworkInterfaceCueDataIterface, address, netmask)
};

// The cue data of an interface mapping: none when it lists no interface,
// else an object of the interfaces with IPv4 records, in order.
std::optional<Json> network_interface_cue_data(const NetworkInterfaceDict& network_interface_dict);

class NetworkInterfaceInformerInstrument : public PeriodicInformerInstrument<NetworkInterfaceInformerInstrument> {
 public:
  static constexpr std::string_view kClassName = "NetworkInterfaceInformerInstrument";
  static constexpr std::string_view kFacility = "qor.Informers.Network.Interface";
  static constexpr double kIntervalSeconds = 3600.0;

  void operator()() override;
};

}  // namespace qor
