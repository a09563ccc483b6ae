// Prints every setting key of the built-in catalogue with its resolved
// default and that default's value hash, one key per line, tab-separated:
//   <key>  <compact JSON of the default>  <MD5 hash>
// A default without a JSON form shows its type in angle brackets and the
// hash column "unhashable"; a default that cannot be resolved on this host
// shows "<error>" and the error text. Defaults are resolved as on a fresh
// agent; paths are the logical site paths. Defaults made from the agent's
// own location take `--executable` (default: this program's path).
//
// Usage: list-settings [--platform Darwin|Linux|Windows] [--executable PATH]
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "common/qor_json.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

int main(int argc, char** argv) {
  using namespace qor;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--platform") == 0 && i + 1 < argc) {
      PlatformFacts facts = platform_facts();
      facts.system = argv[++i];
      set_platform_facts_for_testing(facts);
    } else if (std::strcmp(argv[i], "--executable") == 0 && i + 1 < argc) {
      PlatformFacts facts = platform_facts();
      facts.executable = argv[++i];
      set_platform_facts_for_testing(facts);
    } else {
      std::cerr << "usage: " << argv[0] << " [--platform Darwin|Linux|Windows] [--executable PATH]\n";
      return 2;
    }
  }
  try {
    ObelonAgentSettings settings;
    const auto keys = settings.catalogue_keys();
    for (const std::string& key : keys) {
      std::cout << key << '\t';
      try {
        const SettingValue value = settings.get_item(key);
        if (value.is_opaque()) {
          std::cout << '<' << value.type_name() << ">\tunhashable\n";
          continue;
        }
        const auto [hash, json] = ObelonAgentSettings::get_path_valu_hash_and_json(value);
        std::cout << json << '\t' << hash << '\n';
      } catch (const SettingResolutionError& e) {
        std::cout << "<error>\t" << e.what() << ": " << e.cause_text() << '\n';
      } catch (const std::exception& e) {
        std::cout << "<error>\t" << e.what() << '\n';
      }
    }
    std::cout << "# " << keys.size() << " keys\n";
  } catch (const std::exception& e) {
    std::cerr << "list-settings: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
