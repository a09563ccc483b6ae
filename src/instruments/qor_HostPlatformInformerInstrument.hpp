// The host platform informer: reports the system name, the friendly
// operating-system name, the machine type and the kernel version (facility
// "qor.Informers.HostPlatform", cue version 2) from the start-up trigger
// and then once a day on its periodic thread.
//
// Stateless: runs on the trigger's thread and on its periodic thread need
// no lock (the friendly-name cache guards itself). It catches nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "instruments/qor_PeriodicInformerInstrument.hpp"

namespace qor {

struct qorInformersHostPlatform {
  std::string name;
  std::string product_name;
  std::string architecture;
  std::string kernel_version;
  QOR_RECORD(qorInformersHostPlatform, name, product_name, architecture, kernel_version)
};

class HostPlatformInformerInstrument : public PeriodicInformerInstrument<HostPlatformInformerInstrument> {
 public:
  static constexpr std::string_view kClassName = "HostPlatformInformerInstrument";
  static constexpr std::string_view kFacility = "qor.Informers.HostPlatform";
  static constexpr double kIntervalSeconds = 86400.0;

  // One report: the uname facts and the friendly name, one cue.
  void operator()() override;
};

}  // namespace qor
