#include "common/qor_user_agent.hpp"

#include <mutex>

#include "common/qor_errors.hpp"
#include "common/qor_state.hpp"
#include "common/qor_util.hpp"
#include "common/qor_version.hpp"
#include "platform/macos/qor_mac_state.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "qor_build_config.hpp"

namespace qor {
namespace {


// PLATFORM_SYSTEM: the system name, read once (again after a test reset).
struct PlatformSystem {
  std::mutex mutex;
  std::optional<std::string> name;
};
PlatformSystem& platform_system_holder() {
  static PlatformSystem holder;
  return holder;
}

std::string platform_system() {
  PlatformSystem& holder = platform_system_holder();
  std::lock_guard lock(holder.mutex);
  if (!holder.name) holder.name = platform_facts().system;
  return *holder.name;
}

std::string darwin_platform_product(const std::string& system) {
  const PlatformFacts facts = platform_facts();
  const std::string release = facts.release;
  const std::string friendly_name = get_macos_version_friendly_name();
  const std::shared_ptr<const Json> sw_vers = get_sw_vers_dict();
  auto build = sw_vers->find("BuildVersion");
  if (build == sw_vers->end()) throw KeyError("'BuildVersion'");
  const std::string build_comment = "Build " + build->get<std::string>();
  return _format_user_agent(system, release, std::vector<std::string>{friendly_name, build_comment, facts.machine});
}

// Stand-in for the Linux product of development builds.
std::string linux_platform_product(const std::string& system) {
  const PlatformFacts facts = platform_facts();
  return _format_user_agent(system, facts.release,
                            std::vector<std::string>{get_os_version_friendly_name(), facts.machine});
}

std::string windows_platform_product(const std::string&) {
  throw NotImplementedError("the Windows host-state module is not part of this agent");
}

// One store per operating system's definition; the system name picks one.
DurableCache<std::string>& platform_product_cache(const std::string& system) {
  static DurableCache<std::string> windows([] { return std::optional<std::string>(windows_platform_product("Windows")); });
  static DurableCache<std::string> darwin([] { return std::optional<std::string>(darwin_platform_product("Darwin")); });
  static DurableCache<std::string> linux_([] { return std::optional<std::string>(linux_platform_product("Linux")); });
  if (system == "Windows") return windows;
  if (system == "Darwin") return darwin;
  return linux_;
}

std::optional<std::string> compute_user_agent() {
  std::string agent = get_obelon_agent_user_agent_product();
  std::string runtime = get_runtime_user_agent_product();
  std::string platform = get_platform_user_agent_product();
  return agent + " " + runtime + " " + platform;
}

DurableCache<std::string>& user_agent_cache() {
  static DurableCache<std::string> cache(compute_user_agent);
  return cache;
}

}  // namespace

std::string _format_user_agent(std::string_view name, std::string_view version,
                               const std::optional<std::vector<std::string>>& comments) {
  std::string text;
  text.append(name).append("/").append(version);
  if (comments && !comments->empty()) {
    text += " (";
    for (std::size_t i = 0; i < comments->size(); ++i) {
      if (i) text += "; ";
      text += (*comments)[i];
    }
    text += ")";
  }
  return text;
}

std::string get_obelon_agent_user_agent_product() {
  return _format_user_agent(version::product_full_name, version::version);
}

std::string get_runtime_user_agent_product() {
  const int bits = platform_facts().pointer_bits;
  return _format_user_agent(QOR_BUILD_COMPILER_ID, QOR_BUILD_COMPILER_VERSION,
                            std::vector<std::string>{std::to_string(bits) + "bit"});
}

std::string get_platform_user_agent_product() {
  const std::string system = platform_system();
  if (system != "Windows" && system != "Darwin" && system != "Linux") return "<UnknownPlatform>";
  return *platform_product_cache(system)();
}

std::string get_user_agent() {
  return *user_agent_cache()();
}

void reset_user_agent_caches_for_testing() {
  user_agent_cache().reset();
  for (const char* system : {"Windows", "Darwin", "Linux"}) platform_product_cache(system).reset();
  PlatformSystem& holder = platform_system_holder();
  std::lock_guard lock(holder.mutex);
  holder.name.reset();
}

}  // namespace qor
