// Entry point of the agent executable.
//
// Until the application module takes over, this runs the agent in the form
// it has so far: settings, the logging manager, the enrolment record, the
// instrument manager with the registry, then a wait for SIGINT or SIGTERM
// and the staged shutdown. "--log-to-console" also logs to standard error;
// "--once" stops right after start-up (a smoke test).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/qor_LoggingManager.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_user_agent.hpp"
#include "core/qor_InstrumentManager.hpp"
#include "core/qor_instruments.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/qor_server_enrolment.hpp"

namespace {

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  using namespace qor;
  // Signals are taken by sigwait on this thread; every thread started from
  // here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ObelonAgentSettings settings;
  settings.set("qor.Application.Log.ToConsole", has_flag(argc, argv, "--log-to-console"));
  LoggingManager logging(settings);
  logging.listen();
  LoggingModule log("qor");
  log.debug("Initialization Progressing");
  try {
    log.debug("Starting %s.", get_user_agent());
  } catch (const std::exception& e) {
    log.debug("Get User Agent resulted in Failure with Reason(%s).", e.what());
  }

  try {
    ServerEnrolment enrolment = load_server_enrolment(default_server_enrolment_path());
    log.debug("Load Enrolment is Complete with Enrolment(%s).", enrolment.py_str());
  } catch (const std::exception& e) {
    log.debug("Load Enrolment resulted in Failure with Reason(%s).", e.what());
  }

  InstrumentManager manager;
  manager.add_post_register_hook_provider(&logging);
  manager.add_post_register_hook_provider(&settings);
  manager.add_post_register_hook_provider(&manager);
  settings.set_change_reception_handler(manager.change_handler());
  InstrumentSequence instruments = iter_instruments(settings);
  while (InstrumentPtr instrument = instruments.next()) manager.register_instrument(instrument);
  manager.wait_for_delayed_begin([] { return false; });
  manager.trigger_heartbeat(true);
  manager.trigger_informers();
  log.debug("Initialization Complete");

  if (!has_flag(argc, argv, "--once")) {
    int received = 0;
    sigwait(&signals, &received);
    log.debug("Teardown Progressing");
  }
  manager.jettison_all(0.003);
  log.debug("Teardown is Complete");
  logging.neglect();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 1;
  try {
    code = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "owk-obelon-agent: %s\n", e.what());
    code = 2;
  }
  // Threads left running after short shutdown timeouts must not meet static
  // destruction: flush and leave at once.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
