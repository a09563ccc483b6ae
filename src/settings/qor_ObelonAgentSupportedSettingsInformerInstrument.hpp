// The informer that tells the management server which setting keys this
// agent uses: once at start-up it sends one cue whose data is every key
// named in the dependency lists of the registered instruments.
//
// Lazy: it owns no thread or timer; the instrument manager triggers it on
// the start-up thread (while holding no lock of its own that the call
// needs). It reads the manager through the WantsInstrumentManager marker and
// sends through the cue consumer the cue sender installs. Thread-safe for
// that one call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentManager.hpp"
#include "core/qor_InstrumentMixin.hpp"

namespace qor {

class ObelonAgentSupportedSettingsInformerInstrument
    : public WantsInstrumentManager,
      public Instrument<ObelonAgentSupportedSettingsInformerInstrument, Lazy<CueProducerInstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "ObelonAgentSupportedSettingsInformerInstrument";
  static constexpr std::string_view kFacility = "qor.Informers.Application.Settings.Supported";
  static constexpr int kVersion = 2;
  static std::vector<std::string> DependencyList() { return {}; }

  // The cue data: the supported keys, each once.
  using _CueDataSchema = std::vector<std::string>;

  std::optional<int> version() const override { return kVersion; }
  // Sends the supported keys; without a manager it only logs.
  void operator()() override;
};

}  // namespace qor
