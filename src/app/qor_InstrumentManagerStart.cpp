#include "app/qor_InstrumentManagerStart.hpp"

#include <exception>
#include <string>

#include "app/qor_TeardownRequest.hpp"
#include "common/qor_LoggingManager.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor::application {

void _cleanup(const CleanupList& dq) {
  for (const auto& entry : dq) {
    try {
      if (entry) entry();
    } catch (...) {
      // Every failure of a cleanup entry is ignored; the next one runs.
    }
  }
}

void _instrument_manager_cease(InstrumentManager& instrument_manager) {
  instrument_manager.jettison_all(kInstrumentCeaseTimeout);
}

InstrumentSequence _iter_instruments(ObelonAgentSettings& settings) { return iter_instruments(settings); }

std::function<void()> instrument_manager_begin(bool frozen, const Logger& logger, ObelonAgentSettings& settings,
                                               const ServerEnrolment* server_enrolment,
                                               PostRegisterHookProvider* server_interface,
                                               PostRegisterHookProvider* logging_manager,
                                               PostRegisterHookProvider* exporter,
                                               const InstrumentSource& instruments,
                                               const std::function<bool()>& ceasing_check) {
  (void)frozen;  // other platforms only: the console control handler
  (void)server_enrolment;
  std::shared_ptr<InstrumentManager> manager;
  try {
    logger.log(DEBUG, "Initialize Instrument Manager Progressing.");
    manager = std::make_shared<InstrumentManager>();
  } catch (const std::exception& e) {
    logger.log(DEBUG, std::string("Initialize Instrument Manager resulted in an UnexpectedException(") + e.what() +
                          ").");
    throw;
  }
  logger.log(DEBUG, "Initialize Instrument Manager is Complete.");
  manager->add_post_register_hook_provider(logging_manager);
  manager->add_post_register_hook_provider(&settings);
  manager->add_post_register_hook_provider(exporter);
  manager->add_post_register_hook_provider(server_interface);
  manager->add_post_register_hook_provider(manager.get());
  // The hook holds the manager: it lives as long as the settings object,
  // also when a later step fails and no cleanup callable reaches the caller.
  // The log's own settings go to the running writers (no instrument
  // depends on them).
  auto* log_writers = dynamic_cast<LoggingManager*>(logging_manager);
  settings.set_change_reception_handler([manager, log_writers](ObelonAgentSettings& changed,
                                                               const std::string& path_name,
                                                               const SettingValue& new_value) {
    if (log_writers && LoggingManager::follows_key(path_name)) log_writers->follow_settings(changed);
    manager->settings_change_reception_handler(changed, path_name, new_value);
  });
  logger.log(DEBUG, "Register Instruments Progressing.");
  const std::function<bool()> ceasing = ceasing_check ? ceasing_check : std::function<bool()>(get_application_ceasing);
  InstrumentSequence sequence = instruments(settings);
  // A teardown requested meanwhile leaves the instruments after the one
  // beginning unregistered; the cleanup ceases those that began.
  while (InstrumentPtr instrument = sequence.next()) {
    if (ceasing()) {
      logger.log(DEBUG, "Register Instruments is Stopped with Reason(Teardown Requested).");
      return [manager] { _instrument_manager_cease(*manager); };
    }
    manager->register_instrument(instrument);
  }
  manager->wait_for_delayed_begin(ceasing);
  logger.log(DEBUG, "Register Instruments is Complete.");
  manager->trigger_heartbeat(true);
  manager->trigger_informers();
  manager->trigger_telemetry(std::string("post-instrument register"));
  return [manager] { _instrument_manager_cease(*manager); };
}

}  // namespace qor::application
