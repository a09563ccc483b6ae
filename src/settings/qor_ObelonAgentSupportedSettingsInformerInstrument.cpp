/*
 * Copies the instrument manager's supported setting keys into one JSON cue and logs how the call
 * ended.
 */
#include "settings/qor_ObelonAgentSupportedSettingsInformerInstrument.hpp"

namespace qor {

void ObelonAgentSupportedSettingsInformerInstrument::operator()() {
  _logger_debug("Call for %r Progressing.", *this);
  if (!instrument_manager) {
    _logger_debug("Call for %r is Complete with Result(No Instrument Manager).", *this);
    return;
  }
  const std::set<std::string> supported = instrument_manager->get_supported_settings();
  // The set yields its keys sorted and without duplicates, so the list in the cue has a stable
  // order.
  const _CueDataSchema cue_data(supported.begin(), supported.end());
  _produce_cue(Json(cue_data));
  if constexpr (LoggingBase::_logger_is_verbose) {
    _logger_debug("Call for %r is Complete with SupportedSettings(%s).", *this, cue_data);
  } else {
    _logger_debug("Call for %r is Complete with SupportedSettingsCount(%i).", *this, cue_data.size());
  }
}

}  // namespace qor
