#include "app/qor_AgentServices.hpp"

#if __has_include("storage/qor_Exporter.hpp")
#include "storage/qor_Exporter.hpp"
#define QOR_APP_HAS_EXPORTER 1
#endif
#if __has_include("server/qor_ObelonServerInterface.hpp")
#include "server/qor_ObelonServerInterface.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#define QOR_APP_HAS_SERVER_INTERFACE 1
#endif

namespace qor::application {
namespace {

// Stands in for a service whose module is not part of this build yet.
class PendingService : public PostRegisterHookProvider {};

[[maybe_unused]] AgentService pending_service(std::string name) {
  return AgentService{std::make_shared<PendingService>(), [name] { return name; }};
}

}  // namespace

ServiceFactories ServiceFactories::standard() {
  ServiceFactories f;
  f.settings = [] { return std::make_unique<ObelonAgentSettings>(); };
  f.logging_manager = [](ObelonAgentSettings& settings) { return std::make_unique<LoggingManager>(settings); };
  f.enrolment = [] { return load_server_enrolment(default_server_enrolment_path()); };
#ifdef QOR_APP_HAS_EXPORTER
  f.exporter = [](ObelonAgentSettings& settings) {
    auto exporter = std::make_shared<Exporter>(settings);
    return AgentService{exporter, [exporter] { return exporter->py_repr(); }};
  };
#else
  f.exporter = [](ObelonAgentSettings&) { return pending_service("PendingExporter"); };
#endif
#ifdef QOR_APP_HAS_SERVER_INTERFACE
  f.server_interface = [](ObelonAgentSettings& settings, const ServerEnrolment& enrolment,
                          const AgentService& exporter) {
#ifdef QOR_APP_HAS_EXPORTER
    Exporter* real_exporter = dynamic_cast<Exporter*>(exporter.hook.get());
#else
    std::nullptr_t real_exporter = nullptr;
    (void)exporter;
#endif
    ObelonServerInterface::Seams seams;
    seams.client_token_manager_maker = [](ObelonServerInterface& server,
                                          const std::optional<std::vector<std::string>>& asset_groups) {
      return ObelonClientTokenManager::make_for(server, asset_groups);
    };
    auto server = std::make_shared<ObelonServerInterface>(settings, enrolment, real_exporter, std::move(seams));
    return AgentService{server, [server] { return server->py_repr(); }};
  };
#else
  f.server_interface = [](ObelonAgentSettings&, const ServerEnrolment&, const AgentService&) {
    return pending_service("PendingServerInterface");
  };
#endif
  return f;
}

}  // namespace qor::application
