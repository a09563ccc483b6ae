// The shape four host informers share (connected users, host platform,
// network interface, network usage): a cue producer on a periodic thread
// that reports every `Derived::kIntervalSeconds`, the first time one
// interval after its begin (the start-up trigger gives the first report),
// with version 2 cues and no settings of its own. Derived declares
// `kClassName`, `kFacility`, `kIntervalSeconds` and the report, `operator()`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"

namespace qor {

template <class Derived>
class PeriodicInformerInstrument : public Instrument<Derived, PeriodicThreaded<CueProducerInstrumentAbstract>> {
 public:
  static constexpr int kVersion = 2;
  static std::vector<std::string> DependencyList() { return {}; }

  std::optional<int> version() const override { return kVersion; }

 protected:
  Json _interval_seconds() const override { return Derived::kIntervalSeconds; }
};

}  // namespace qor
