#include "app/qor_InstrumentReport.hpp"

#include <set>
#include <string_view>

#include "common/qor_logtools.hpp"
#include "common/qor_user_agent.hpp"
#include "core/qor_instruments.hpp"
#include "server/qor_HttpsTransport.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "storage/qor_Exporter.hpp"

namespace qor::application {
namespace {

void print_line(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// The report's connections: it never talks to the server.
class NoServerExchange : public HttpsConnectionFactory {
 public:
  std::unique_ptr<HttpsConnection> make_connection(const std::string& host) const override {
    throw RuntimeError("The instrument report makes no server exchange (Host(" + host + "))");
  }
};

}  // namespace

ServiceFactories report_services() {
  ServiceFactories f = ServiceFactories::standard();
  f.server_interface = [](ObelonAgentSettings& settings, const ServerEnrolment& enrolment,
                          const AgentService& exporter) {
    ObelonServerInterface::Seams seams;
    seams.connection_factory = std::make_shared<const NoServerExchange>();
    seams.client_token_manager_maker = [](ObelonServerInterface& server,
                                          const std::optional<std::vector<std::string>>& asset_groups) {
      return ObelonClientTokenManager::make_for(server, asset_groups);
    };
    auto server = std::make_shared<ObelonServerInterface>(
        settings, enrolment, dynamic_cast<Exporter*>(exporter.hook.get()), std::move(seams));
    return AgentService{server, [server] { return server->py_repr(); }};
  };
  return f;
}

bool OnlyWithSupported::filter(const LogRecord& record) const {
  return record.message.find("Supported") != std::string::npos && record.message.rfind("Check for", 0) != 0;
}

void FilteredLogHandler::emit(const LogRecord& record) {
  if (filter_.filter(record)) inner_->handle(record);
}

void print_instrument_report(const ReportDeps& deps) {
  CleanupList cleanup_callable_deque;
  Logger& root = root_logger();
  if (root.handlers().empty()) {
    // The list is the report: it goes to standard output with the title.
    auto console = std::make_shared<StreamHandler>(deps.out);
    console->set_formatter(std::make_shared<LogFormatter>("%(message)s"));
    root.add_handler(console);
    root.set_level(DEBUG);
  }
  for (const std::shared_ptr<LogHandler>& handler : root.handlers()) {
    root.remove_handler(handler);
    root.add_handler(std::make_shared<FilteredLogHandler>(handler));
  }
  // The services stay alive to the end of the report.
  std::unique_ptr<ObelonAgentSettings> settings;
  std::unique_ptr<LoggingManager> logging_manager;
  AgentService exporter;
  AgentService server_interface;
  std::vector<InstrumentPtr> supported_instruments;
  try {
    settings = deps.services.settings();
    exporter = deps.services.exporter(*settings);
    const ServerEnrolment enrolment = deps.services.enrolment();
    server_interface = deps.services.server_interface(*settings, enrolment, exporter);
    print_line(deps.out, "Instrument Report");
    print_line(deps.out, deps.user_agent ? deps.user_agent() : get_user_agent());
    logging_manager = deps.services.logging_manager(*settings);
    LoggingManager* manager = logging_manager.get();
    cleanup_callable_deque.push_front([manager] { manager->neglect(); });
    InstrumentSequence sequence = deps.instruments(*settings);
    while (InstrumentPtr instrument = sequence.next()) supported_instruments.push_back(instrument);
    std::set<std::string> kinds;
    for (const InstrumentPtr& instrument : supported_instruments) kinds.insert(std::string(instrument->class_name()));
    for (const std::string& kind : kinds) root.log(DEBUG, _get_instrument_name(kind) + " is Supported.");
  } catch (...) {
    _cleanup(cleanup_callable_deque);
    throw;
  }
  _cleanup(cleanup_callable_deque);
}

}  // namespace qor::application
