#include "app/qor_AgentRun.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "app/qor_AgentLock.hpp"
#include "app/qor_CommandLine.hpp"
#include "app/qor_CurrentStateLog.hpp"
#include "app/qor_TeardownRequest.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_mapping.hpp"
#include "common/qor_state.hpp"
#include "common/qor_version.hpp"
#include "platform/qor_HostResolver.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "server/qor_pinning.hpp"
#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/qor_server_enrolment.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor::application {
namespace {

class ProductLine {
 public:
  ProductLine(const Logger& logger, std::string prefix) : logger_(logger), prefix_(std::move(prefix)) {}
  void operator()(const std::string& action) const { logger_.log(INFO, prefix_ + action + "."); }

 private:
  const Logger& logger_;
  std::string prefix_;
};

void main_wait(const Logger& logger, std::FILE* out, std::FILE* err) {
  try {
    if (get_application_ceasing()) {
      logger.log(DEBUG, "Application Passed on Acquiring Application Lock, Ceasing.");
      return;
    }
    const std::shared_ptr<ApplicationCondition> running = application_condition();
    if (!running) throw RuntimeError("The Application Condition does not exist");
    logger.log(DEBUG, "Application Acquiring Application Lock.");
    {
      std::unique_lock<std::recursive_mutex> lock(running->lock);
      logger.log(DEBUG, "Application Acquired Application Lock, Waiting.");
      running->condition.wait(lock, [] { return get_application_ceasing(); });
    }
    logger.log(DEBUG, "Application Released Application Lock, Joining.");
  } catch (...) {
    const std::string text = current_exception_formatted();
    logger.log(DEBUG, "Application Thread Loop resulted in an UnhandledException(" + text + ").");
    for (const std::string& piece : exception_report_pieces(std::current_exception())) {
      std::fwrite(piece.data(), 1, piece.size(), err);
    }
    const std::string line = "Application Thread Loop resulted in an UnhandledException(" + text + ")\n";
    std::fwrite(line.data(), 1, line.size(), out);
    // The service-disable action does nothing on this platform.
  }
}

std::mutex& kept_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::function<void(std::chrono::steady_clock::time_point)>>& at_exit_actions() {
  static std::vector<std::function<void(std::chrono::steady_clock::time_point)>> actions;
  return actions;
}

// When the last run's teardown began (steady clock, ns since its epoch); 0: none.
std::atomic<std::int64_t> teardown_began_ns{0};

void keep_until_exit(std::unique_ptr<ObelonAgentSettings> settings, AgentService exporter, AgentService server) {
  static std::vector<std::shared_ptr<void>> kept;
  std::lock_guard<std::mutex> lock(kept_mutex());
  kept.push_back(std::shared_ptr<ObelonAgentSettings>(std::move(settings)));
  kept.push_back(exporter.hook);
  kept.push_back(server.hook);
  for (AgentService* service : {&exporter, &server}) {
    if (service->at_exit) at_exit_actions().push_back(std::move(service->at_exit));
  }
}

}  // namespace

void before_exit() {
  using Clock = std::chrono::steady_clock;
  const std::int64_t began = teardown_began_ns.load();
  const Clock::time_point start = began != 0 ? Clock::time_point(std::chrono::nanoseconds(began)) : Clock::now();
  const Clock::time_point deadline = start + kStopBudget;
  std::lock_guard<std::mutex> lock(kept_mutex());
  for (const auto& action : at_exit_actions()) action(deadline);
}

std::string product_line_prefix(const std::string& machine, const std::string& hostname) {
  std::string product(version::product_full_name);
  std::replace(product.begin(), product.end(), '-', ' ');
  return product + ": " + std::string(version::version) + "+" + std::string(version::git_abbr_commit_hash) + " (" +
         machine + ") on: " + hostname + " ";
}

void write_certificate_bundle(const std::string& logical_path, const std::string& base64_text) {
  std::string compact;
  for (char c : base64_text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  }
  const std::optional<std::string> pem = b64decode_strict(compact);
  if (!pem) throw ValueError("The built-in certificate bundle is not valid base64");
  const std::string path = host_path(logical_path);
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  storagefiles::make_directories(dir);
  storagefiles::write_file_atomically(path, *pem);
}

AgentRunDeps AgentRunDeps::standard(std::vector<std::string> argv, bool frozen) {
  AgentRunDeps d;
  d.argv = std::move(argv);
  d.frozen = frozen;
  d.ca_bundle_base64 = [] { return std::optional<std::string>(std::string(ssl_ca_certs)); };
  d.machine = [] { return platform_facts().machine; };
  d.hostname = [] { return default_host_resolver()->hostname(); };
  d.hold_agent_lock = [] { application::hold_agent_lock(); };
  d.log_current_state = [](const Logger& logger) { application::log_current_state(logger); };
  d.start_watcher = [](ObelonAgentSettings& settings) -> std::function<void()> {
    auto watcher = std::make_shared<ObelonAgentLocalSettingsOverrideAuditing>(settings, 0.3);
    // The files present at start are in force before any instrument
    // registers (a delayed begin reads its setting at registration); the
    // thread's own first pass then finds them taken in already.
    try {
      watcher->_check_for_and_apply_local_overrides();
    } catch (...) {
      // Nothing is remembered of a failed pass: the thread tries again.
    }
    watcher->start();
    return [watcher] { watcher->cease(); };
  };
  d.resolve_hostname = [](const std::string& host) { (void)qor::resolve_hostname(host); };
  d.manager_begin = [](const ManagerBeginArgs& a) {
    return instrument_manager_begin(a.frozen, a.logger, a.settings, &a.server_enrolment, a.server_interface,
                                    a.logging_manager, a.exporter);
  };
  return d;
}

int begin(const AgentRunDeps& deps, bool is_frozen) {
  // One agent per host: before the log, the backlog, the honey ports or
  // the containment are touched.
  if (deps.hold_agent_lock) deps.hold_agent_lock();
  reset_application_condition();
  CleanupList cleanup_callable_deque;
  int begin_exit_code = 4;

  std::unique_ptr<ObelonAgentSettings> settings = deps.services.settings();
  // "--log-to-console" shows every record on the console as well;
  // "--log-to-console=LEVEL" only those of LEVEL and above (the log file
  // keeps them all).
  const CommandLine command_line = read_command_line(deps.argv);
  const std::optional<int> console_level = command_line.console_level;
  settings->set("qor.Application.Log.ToConsole", Json(command_line.log_to_console));
  if (!is_frozen) {
    // Read only by the agents of other platforms.
    settings->set("qor.Windows.Seeding.Honeytoken.Process.Binary", Json("C:\\Windows\\System32\\notepad.exe"));
  }
  std::unique_ptr<LoggingManager> logging_manager = deps.services.logging_manager(*settings);
  if (console_level) logging_manager->set_console_level(*console_level);
  LoggingManager* listener = logging_manager.get();
  // On the event-log branch the writer runs from here to the very end;
  // unstarted, it would keep every record in memory.
  EventLogWriter* event_log_writer = logging_manager->event_log_writer();
  if (event_log_writer) event_log_writer->start();
  cleanup_callable_deque.push_front([listener] { listener->neglect(); });
  logging_manager->listen();
  const Logger& logger = get_logger("qor");

  std::optional<ProductLine> log_product_action;
  std::optional<ServerEnrolment> server_enrolment;
  // A teardown request made since the signal thread started: no step of
  // the start runs any more, the run goes straight to its teardown.
  const auto stopping = [] { return get_application_ceasing(); };
  try {
    if (deps.ca_bundle_base64) {
      if (const std::optional<std::string> bundle = deps.ca_bundle_base64()) {
        write_certificate_bundle(settings->get("qor.Application.Ssl.Certs.Path").get<std::string>(), *bundle);
      }
    }

    log_product_action.emplace(logger, product_line_prefix(deps.machine(), deps.hostname()));
    (*log_product_action)("Initialization Progressing");
    deps.log_current_state(logger);

    if (!stopping()) {
      root_logger().log(DEBUG, "Initializing for ObelonAgentLocalSettingsOverrideAuditing Progressing.");
      cleanup_callable_deque.push_front(deps.start_watcher(*settings));
      root_logger().log(DEBUG, "Initializing for ObelonAgentLocalSettingsOverrideAuditing is Complete.");
      // The watcher's first pass may have affixed an override of the log's
      // own settings: the writers take it before anything else runs.
      logging_manager->follow_settings(*settings);
    }
    if (!stopping()) {
      server_enrolment.emplace(deps.services.enrolment());
      deps.resolve_hostname(server_host_name(server_enrolment->fqdn));
    }
  } catch (...) {
    // A failed start stops and joins what it started (the override
    // watcher's thread, the listener) before what they use goes; the
    // settings stay for a thread that outlasted its join's timeout.
    _cleanup(cleanup_callable_deque);
    if (event_log_writer) event_log_writer->stop();
    keep_until_exit(std::move(settings), AgentService{}, AgentService{});
    throw;
  }

  std::function<void()> manager_cleanup;
  AgentService exporter;
  AgentService server_interface;
  bool started = false;
  if (!stopping()) {
    try {
      exporter = deps.services.exporter(*settings);
      logger.log(INFO, "Exporter Initialized: " + (exporter.repr ? exporter.repr() : std::string("None")));
      server_interface = deps.services.server_interface(*settings, *server_enrolment, exporter);
      manager_cleanup = deps.manager_begin(ManagerBeginArgs{deps.frozen, logger, *settings, *server_enrolment,
                                                            server_interface.hook.get(), logging_manager.get(),
                                                            exporter.hook.get()});
      started = true;
    } catch (...) {
      (*log_product_action)("hit Exception(" + current_exception_formatted() + ")");
    }
  } else {
    begin_exit_code = 0;
  }

  std::exception_ptr late_failure;
  if (started) {
    try {
      (*log_product_action)("Initialization Complete");
      if (!is_frozen) {
        std::fputs("Ready!\n", deps.out);
        std::fflush(deps.out);
      }
      main_wait(logger, deps.out, deps.err);
      begin_exit_code = 0;
    } catch (...) {
      late_failure = std::current_exception();
    }
  }

  teardown_began_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
  (*log_product_action)("Teardown Progressing");
  if (manager_cleanup) manager_cleanup();
  (*log_product_action)("Teardown is Complete");
  _cleanup(cleanup_callable_deque);
  // The listener has handed over its last record: the writer writes it out.
  if (event_log_writer) event_log_writer->stop();
  // The settings, the exporter and the server interface live on to the
  // process's end: instruments whose threads outlast the short shutdown
  // timeouts still reach them.
  keep_until_exit(std::move(settings), std::move(exporter), std::move(server_interface));
  if (late_failure) std::rethrow_exception(late_failure);
  return begin_exit_code;
}

}  // namespace qor::application
