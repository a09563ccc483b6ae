// How the application starts and stops the instrument manager, and the
// cleanup list both the agent run and the instrument report use.
//
// `instrument_manager_begin` creates the one InstrumentManager, adds the
// hook providers (logging manager, settings, exporter, server interface,
// manager), installs the settings change hook, registers every instrument
// of the source one at a time (each created only after the previous one
// was registered), waits for the delayed begins, fires the heartbeat,
// informer and telemetry triggers and returns the cleanup callable that
// runs the manager's staged shutdown with 0.003 s. A teardown requested
// while the instruments register (the check runs before each one) ends the
// start there: the rest stay unregistered, no delayed begin is waited for,
// no trigger fires, and the cleanup callable returned ceases those that
// began. Runs on the main thread.
// The providers must outlive the manager (they are held by the caller until
// the process ends).
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "common/qor_logging.hpp"
#include "core/qor_InstrumentManager.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "core/qor_instruments.hpp"

namespace qor {
class ObelonAgentSettings;
struct ServerEnrolment;
}  // namespace qor

namespace qor::application {

// Callables without arguments, newest at the front.
using CleanupList = std::deque<std::function<void()>>;

// Calls every entry front to back, swallowing every failure; the list keeps
// its entries.
void _cleanup(const CleanupList& dq);

// The timeout the cleanup callable passes to the staged shutdown.
inline constexpr double kInstrumentCeaseTimeout = 0.003;
void _instrument_manager_cease(InstrumentManager& instrument_manager);

// The instrument source of this platform: on macOS exactly the registry.
InstrumentSequence _iter_instruments(ObelonAgentSettings& settings);

// Where the instruments come from; tests hand in their own sequence.
using InstrumentSource = std::function<InstrumentSequence(ObelonAgentSettings&)>;

std::function<void()> instrument_manager_begin(bool frozen, const Logger& logger, ObelonAgentSettings& settings,
                                               const ServerEnrolment* server_enrolment,
                                               PostRegisterHookProvider* server_interface,
                                               PostRegisterHookProvider* logging_manager,
                                               PostRegisterHookProvider* exporter,
                                               const InstrumentSource& instruments = _iter_instruments,
                                               const std::function<bool()>& ceasing_check = nullptr);

}  // namespace qor::application
