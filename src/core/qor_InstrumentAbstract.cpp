/*
 * Names an instrument's threads and carries cues from a producer to its consumer. Producing wraps
 * the data in a cue outside any try block, and the hand-over then calls the consumer inside one.
 * Whatever the consumer throws ends as a log entry, and a normal return as a verbose line. Until
 * they are replaced, the two consumers are chained: the list one feeds the single one.
 */
#include "core/qor_InstrumentAbstract.hpp"

#include <exception>
#include <utility>

namespace qor {

std::string InstrumentAbstract::facility_text() const {
  const std::optional<std::string> f = facility();
  return f ? *f : std::string("None");
}

// A class Foo without a facility gives "Foo-None-RateLimitTimer" for the kind "RateLimitTimer".
std::string InstrumentAbstract::thread_name_for(std::string_view kind) const {
  std::string name(class_name());
  name += '-';
  name += facility_text();
  name += '-';
  name += kind;
  return name;
}

CueProducerInstrumentAbstract::CueProducerInstrumentAbstract()
    : cue_consumer([this](CuePtr cue) { default_cue_consumer(cue); }),
      cue_list_consumer([this](std::vector<CuePtr> cues) {
        // `cue_consumer` is looked up at call time, so replacing it alone also redirects this
        // default. A throw on one cue ends the loop, and the cues after it are not delivered.
        for (CuePtr& cue : cues) cue_consumer(std::move(cue));
      }) {}

void CueProducerInstrumentAbstract::default_cue_consumer(const CuePtr& cue) const {
  if (cue) {
    _logger_debug("Default CueConsumer Called with Cue(%s).", static_cast<const PyObject&>(*cue));
  } else {
    _logger_debug("Default CueConsumer Called with Cue(%s).", nullptr);
  }
}

void CueProducerInstrumentAbstract::_produce_cue(Json cue_data) {
  const std::optional<int> v = version();
  const std::optional<std::string> f = facility();
  // A missing facility becomes "" in the cue, not the "None" used in thread names; a missing
  // version becomes JSON null.
  _hand_over(std::make_shared<CueSchema>(f.value_or(""), v ? Json(*v) : Json(nullptr), std::move(cue_data)));
}

namespace {
// The summary goes into the log template itself; keep its '%' signs literal.
std::string template_safe(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // "50%" becomes "50%%", which formatting turns back into "50%"; a lone sign would be read as a
    // placeholder.
    if (c == '%') out += '%';
  }
  return out;
}
}  // namespace

void CueProducerInstrumentAbstract::_hand_over(CuePtr cue) {
  const CueConsumer& consumer = cue_consumer;
  try {
    if (!consumer) throw TypeError("'NoneType' object is not callable");
    // Passes a copy of the pointer, since the log lines below still need the cue.
    consumer(cue);
  } catch (const std::exception& e) {
    _logger_exception("Call to CueConsumer with Cue(" + template_safe(cue->summary()) +
                          ") resulted in Failure with UnexpectedException(%s).",
                      e);
    return;
  } catch (...) {
    _logger_exception("Call to CueConsumer with Cue(" + template_safe(cue->summary()) +
                          ") resulted in Failure with UnexpectedException(%s).",
                      "unknown exception");
    return;
  }
  // Here the summary is an argument, not part of the template, so it needs no escaping.
  _logger_verbose("Call to CueConsumer with Cue(%s) resulted in Success.", cue->summary());
}

void CueProducerInstrumentAbstract::_hand_over(std::vector<CuePtr> cues) {
  // Counted first, because the vector is moved into the consumer before any log line uses the
  // number.
  const std::size_t count = cues.size();
  try {
    if (!cue_list_consumer) throw TypeError("'NoneType' object is not callable");
    cue_list_consumer(std::move(cues));
  } catch (const std::exception& e) {
    _logger_exception("Call to CueConsumer with Count(%i) Cue(s) resulted in Failure with UnexpectedException(%s).",
                      count, e);
    return;
  } catch (...) {
    _logger_exception("Call to CueConsumer with Count(%i) Cue(s) resulted in Failure with UnexpectedException(%s).",
                      count, "unknown exception");
    return;
  }
  _logger_verbose("Call to CueConsumer with Count(%i) Cue(s) resulted in Success.", count);
}

}  // namespace qor
