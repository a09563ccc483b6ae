#include "instruments/qor_HostPlatformInformerInstrument.hpp"

#include "common/qor_state.hpp"
#include "platform/qor_PlatformFacts.hpp"

namespace qor {

void HostPlatformInformerInstrument::operator()() {
  const PlatformFacts facts = platform_facts();
  qorInformersHostPlatform record;
  record.name = facts.system;
  record.product_name = get_os_version_friendly_name();
  record.architecture = facts.machine;
  record.kernel_version = facts.version;
  _produce_cue(record);
}

}  // namespace qor
