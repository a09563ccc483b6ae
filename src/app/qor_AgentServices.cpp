#include "app/qor_AgentServices.hpp"

#include <mutex>

#include "server/qor_ObelonClientTokenManager.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "storage/qor_Exporter.hpp"

namespace qor::application {
ServiceFactories ServiceFactories::standard() {
  ServiceFactories f;
  f.settings = [] { return std::make_unique<ObelonAgentSettings>(); };
  f.logging_manager = [](ObelonAgentSettings& settings) { return std::make_unique<LoggingManager>(settings); };
  f.enrolment = [] { return load_server_enrolment(default_server_enrolment_path()); };
  f.exporter = [](ObelonAgentSettings& settings) {
    auto exporter = std::make_shared<Exporter>(settings);
    return AgentService{exporter, [exporter] { return exporter->py_repr(); }};
  };
  f.server_interface = [](ObelonAgentSettings& settings, const ServerEnrolment& enrolment,
                          const AgentService& exporter) {
    Exporter* real_exporter = dynamic_cast<Exporter*>(exporter.hook.get());
    ObelonServerInterface::Seams seams;
    seams.client_token_manager_maker = [](ObelonServerInterface& server,
                                          const std::optional<std::vector<std::string>>& asset_groups) {
      return ObelonClientTokenManager::make_for(server, asset_groups);
    };
    auto server = std::make_shared<ObelonServerInterface>(settings, enrolment, real_exporter, std::move(seams));
    // Threads that outlast the teardown may still save the backlog: the
    // process ends holding its lock, so no save under way is cut short by
    // `_exit`, and none begins. The lock is never released. A save that
    // outlasts the stop's budget (a hung disk) is cut short all the same:
    // the backlog's files are whole at every call it makes.
    const auto hold_backlog = [server](std::chrono::steady_clock::time_point deadline) {
      std::unique_lock<std::timed_mutex> lock = server->hold_backlog(deadline);
      (void)lock.release();  // left locked (when taken) to the process's end
    };
    return AgentService{server, [server] { return server->py_repr(); }, hold_backlog};
  };
  return f;
}

}  // namespace qor::application
