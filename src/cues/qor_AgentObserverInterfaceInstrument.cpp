#include "cues/qor_AgentObserverInterfaceInstrument.hpp"

#include <unistd.h>

#include <chrono>

#include "common/qor_state.hpp"
#include "platform/qor_PlatformFacts.hpp"

namespace qor {

class AgentObserverInterfaceInstrument::BridgeThread final : public AgentThread {
 public:
  BridgeThread(std::weak_ptr<InstrumentAbstract> owner, std::shared_ptr<FifoQueue<ObservationCallable>> queue,
               std::string name)
      : AgentThread(std::move(name)), owner_(std::move(owner)), queue_(std::move(queue)) {}

 protected:
  // One take per turn, holding the bridge only for that turn.
  void run() override {
    while (true) {
      const std::shared_ptr<InstrumentAbstract> self = owner_.lock();
      if (!self || !static_cast<AgentObserverInterfaceInstrument*>(self.get())->run_once(queue_)) return;
    }
  }

 private:
  std::weak_ptr<InstrumentAbstract> owner_;
  std::shared_ptr<FifoQueue<ObservationCallable>> queue_;
};

std::shared_ptr<AgentObserverClientAbstract> AgentObserverInterfaceInstrument::default_client_factory() {
  return nullptr;
}

AgentObserverInterfaceInstrument::AgentObserverInterfaceInstrument()
    : _queue(std::make_shared<FifoQueue<ObservationCallable>>()), client_factory_(&default_client_factory) {}

AgentObserverInterfaceInstrument::~AgentObserverInterfaceInstrument() {
  std::lock_guard<std::mutex> lock(mutex_);
  _cease = true;
}

void AgentObserverInterfaceInstrument::set_client_factory(ClientFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_factory_ = std::move(factory);
}

bool AgentObserverInterfaceInstrument::is_observer_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _is_observer_running;
}

bool AgentObserverInterfaceInstrument::thread_started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_ != nullptr && thread_->is_started();
}

void AgentObserverInterfaceInstrument::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* producer = dynamic_cast<AgentObservationProducerMixin*>(&instrument)) producer->observation_consumer = this;
}

void AgentObserverInterfaceInstrument::begin() {
  _logger_debug("Begin for %s Progressing.", identification());
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  if (!py_truthy(settings->get("qor.Observer.Enabled"))) {
    _logger_debug("Begin for %s is Complete with State(Enabled::False).", identification());
    return;
  }
  if (!platform_system_is_win()) {
    _logger_debug("Begin for %s is Complete with State(Enabled::True) and Result(UnsupportedPlatform::%s).",
                  identification(), platform_facts().system);
    return;
  }
  ClientFactory factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    factory = client_factory_;
  }
  std::shared_ptr<AgentObserverClientAbstract> client = factory ? factory() : nullptr;
  if (!client) {
    _logger_debug("Begin for %s is Complete with State(Enabled::True) and Result(UnsupportedPlatform::%s).",
                  identification(), platform_facts().system);
    return;
  }
  const bool running = client->begin().value_or(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    _observer_client = client;
    _is_observer_running = running;
  }
  if (!running) {
    _logger_debug("Begin for %s is Complete with State(Enabled::True) and Result(ClientBegin::Failed).",
                  identification());
    return;
  }
  _logger_verbose("Begin for %s is Progressing with State(Enabled::True) and Step(StartThread).", identification());
  std::shared_ptr<AgentThread> thread;
  {
    // A fresh queue, thread and stop request for each forwarding begin.
    std::lock_guard<std::mutex> lock(mutex_);
    _cease = false;
    _queue = std::make_shared<FifoQueue<ObservationCallable>>();
    thread_ = std::make_shared<BridgeThread>(weak_from_this(), _queue, thread_name_for("Thread"));
    thread = thread_;
  }
  thread->start();
  (*this)();
  _logger_debug("Begin for %s is Complete.", identification());
}

bool AgentObserverInterfaceInstrument::run_once(const std::shared_ptr<FifoQueue<ObservationCallable>>& queue) {
  if (std::optional<ObservationCallable> callable = queue->get(kQueueTimeoutSeconds)) {
    // Marked done before it runs, so cease never waits for it.
    queue->task_done();
    process_observation(*callable);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return !_cease && queue == _queue;
}

void AgentObserverInterfaceInstrument::queue_observation(ObservationCallable observation_callable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!_is_observer_running) {
    _logger_verbose("QueueObservation for %s is Complete with State(Queuing::False) and Reason(Observer Not Running).",
                    identification());
    return;
  }
  if (_cease) {
    _logger_debug("QueueObservation for %s is Complete with State(Queuing::False) and Reason(Ceasing).",
                  identification());
    return;
  }
  _queue->put(std::move(observation_callable));
  _logger_verbose("QueueObservation for %s is Complete with State(Queuing::True).", identification());
}

void AgentObserverInterfaceInstrument::process_observation(const ObservationCallable& observation_callable) {
  _logger_verbose("ProcessObservation for %s Progressing.", identification());
  std::string line;
  try {
    const std::string timestamp = format_cue_timestamp(std::chrono::system_clock::now());
    const std::string message = observation_callable();
    line = timestamp + " " + message;
  } catch (const ObservationCallableAborted&) {
    _logger_verbose("ProcessObservation for %s is Complete with ObservationCallable(%s) and Reason(Aborted).",
                    identification(), "ObservationCallable");
    return;
  } catch (const std::exception& e) {
    _logger_debug("ProcessObservation for %s is Complete with UnexpectedException(%s).", identification(), e);
    return;
  }
  std::shared_ptr<AgentObserverClientAbstract> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = _observer_client;
  }
  // Released by cease meanwhile: nothing to submit to.
  if (!client) return;
  try {
    client->submit_observation(line);
  } catch (const std::exception& e) {
    _logger_debug("ProcessObservation for %s is Complete with UnexpectedException(%s).", identification(), e);
    return;
  }
  _logger_verbose("ProcessObservation for %s is Complete.", identification());
}

void AgentObserverInterfaceInstrument::cease_support() {
  _logger_debug("CeaseSupport for %s Progressing.", identification());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    _cease = true;
  }
  _logger_debug("CeaseSupport for %s is Complete.", identification());
}

void AgentObserverInterfaceInstrument::cease(double timeout_s) {
  _logger_debug("Cease for %s Progressing.", identification());
  std::shared_ptr<AgentObserverClientAbstract> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = _observer_client;
  }
  if (!client) {
    _logger_debug("Cease for %s is Complete with ObserverClient(None).", identification());
    return;
  }
  const bool ceased = client->cease().value_or(false);
  _logger_debug(ceased ? "Cease for %s Progressing with ObserverClient(Cease::True)."
                       : "Cease for %s Progressing with ObserverClient(Cease::False).",
                identification());
  std::shared_ptr<FifoQueue<ObservationCallable>> queue;
  std::shared_ptr<AgentThread> thread;
  bool running = false;
  {
    // No put can follow: a cease without cease_support stops accepting too.
    std::lock_guard<std::mutex> lock(mutex_);
    _observer_client.reset();
    _cease = true;
    queue = _queue;
    thread = thread_;
    running = _is_observer_running;
  }
  while (queue->get_nowait()) queue->task_done();
  queue->join();
  if (running && thread && thread->is_started() && !thread->is_current()) thread->join(timeout_s);
  _logger_debug("Cease for %s is Complete.", identification());
}

void AgentObserverInterfaceInstrument::operator()() {
  _produce_cue(CueDataSchema(true, static_cast<long long>(::getpid())));
}

}  // namespace qor
