// The observer bridge: forwards observation callables from observation
// producers to an observer client where the platform has one, each line
// prefixed with the UTC time, and reports its start with one status cue.
//
// On the macOS agent there is no observer client: `begin` logs the
// unsupported platform, no client is made, no thread starts, no cue is
// produced and every observation is refused. The forwarding path runs only
// with a client from the client factory (none off Windows; tests inject one).
//
// Threads: the manager's thread runs begin, cease_support and cease;
// producers run queue_observation (never waits); the bridge thread
// "AgentObserverInterfaceInstrument-qor.Observer-Thread" runs the callables
// and the client's submit_observation one at a time in queue order. One
// short lock orders the stop test and the put against cease_support, and
// guards the client pointer; the client is shared so an observation in
// flight keeps it alive while cease releases it. A failing
// submit_observation is logged and forwarding goes on. Each successful
// begin starts a fresh thread with a cleared stop request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "common/qor_errors.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "core/qor_threadingtools.hpp"
#include "cues/qor_CueSendingInstrumentSupport.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// Thrown by an observation callable to give up without an observation.
QOR_DEFINE_PY_ERROR(ObservationCallableAborted, PyError);

// The data of the bridge's status cue.
struct CueDataSchema : PyObject {
  CueDataSchema(bool enabled, long long client_process_id)
      : enabled(enabled), client_process_id(client_process_id) {}
  bool enabled;
  long long client_process_id;
  QOR_RECORD(CueDataSchema, enabled, client_process_id)
};

class AgentObserverInterfaceInstrument final
    : public WantsSettings,
      public InstrumentSupportProvider,
      public PostRegisterHookProvider,
      public AgentObservationConsumerAbstract,
      public Instrument<AgentObserverInterfaceInstrument, CueProducerInstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "AgentObserverInterfaceInstrument";
  static constexpr std::string_view kFacility = "qor.Observer";
  static constexpr int kVersion = 2;
  static std::vector<std::string> DependencyList() { return {"qor.Observer.Enabled"}; }

  using ClientFactory = std::function<std::shared_ptr<AgentObserverClientAbstract>()>;
  // The platform's client: none here (the only client lives on Windows
  // hosts, outside this system).
  static std::shared_ptr<AgentObserverClientAbstract> default_client_factory();

  AgentObserverInterfaceInstrument();
  ~AgentObserverInterfaceInstrument() override;

  std::optional<int> version() const override { return kVersion; }

  void post_register_hook(InstrumentAbstract& instrument) override;
  void begin() override;
  void queue_observation(ObservationCallable observation_callable) override;
  void process_observation(const ObservationCallable& observation_callable);
  void cease_support() override;
  void cease(double timeout_s) override;
  // The status cue.
  void operator()() override;

  void set_client_factory(ClientFactory factory);
  bool is_observer_running() const;
  bool thread_started() const;

  static constexpr double kQueueTimeoutSeconds = 1.0;

 private:
  class BridgeThread;
  // One take and its observation; false once the thread should end.
  bool run_once(const std::shared_ptr<FifoQueue<ObservationCallable>>& queue);

  mutable std::mutex mutex_;
  bool _cease = false;
  std::shared_ptr<FifoQueue<ObservationCallable>> _queue;
  std::shared_ptr<AgentObserverClientAbstract> _observer_client;
  bool _is_observer_running = false;
  std::shared_ptr<AgentThread> thread_;
  ClientFactory client_factory_;
};

}  // namespace qor
