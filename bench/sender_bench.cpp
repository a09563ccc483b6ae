// The cue sender's tick with nothing to send: an empty memory queue, no
// backlog, definitions loaded (no hold-back). The tick waits up to 0.3 s
// for a cue, as the sender asks; what counts is the processor time it
// spends meanwhile (cpu_time per iteration), since an idle agent ticks every
// 3 seconds for as long as it runs.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "cues/qor_CueSendingInstrumentSupport.hpp"

namespace {

// A prefilter that has loaded its definitions and claims nothing.
class IdlePrefilter final : public qor::CuePrefilterKind {
 public:
  long long definition_version() const override { return 1; }
  std::optional<qor::Json> find_match(const qor::CuePtr&) override { return std::nullopt; }
};

void BM_CueSenderIdleTick(benchmark::State& state) {
  auto sender = std::make_shared<qor::CueSendingInstrumentSupport>();
  // The periodic thread does not tick during the benchmark: ticks are
  // called here, on the benchmark's thread, whose processor time is measured.
  sender->set_interval_seconds(3600);
  sender->cue_prefilter = std::make_shared<IdlePrefilter>();
  sender->begin();
  for (auto _ : state) (*sender)();
  sender->cease(3.0);
}
BENCHMARK(BM_CueSenderIdleTick)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace
