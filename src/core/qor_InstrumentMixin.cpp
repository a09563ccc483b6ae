#include "core/qor_InstrumentMixin.hpp"

#include <exception>

namespace qor {

void AgentObservationProducerMixin::_produce_observation(ObservationCallable observation_callable) {
  if (observation_consumer == nullptr) {
    if (const auto* owner = dynamic_cast<const LoggingClass*>(this)) {
      owner->_logger_debug("Default ObservationConsumer Called from Instrument(%s).", owner->class_name());
    } else {
      static const LoggingModule fallback("qor_InstrumentMixin");
      fallback.debug("Default ObservationConsumer Called from Instrument(%s).", "AgentObservationProducerMixin");
    }
    return;
  }
  observation_consumer->queue_observation(std::move(observation_callable));
}

}  // namespace qor
