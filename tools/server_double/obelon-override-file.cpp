// obelon-override-file: writes a local settings override file ("*.also")
// that an agent of this build accepts: the payload encrypted with the
// build's built-in override key and signed with the development private
// key of the trust folder. For the demo script and the process tests.
//
// Usage: obelon-override-file [--dev-trust DIR] --overrides JSON FILE
//   --dev-trust DIR   folder holding server-target-private.pem (default:
//                     the trust folder of this build)
//   --overrides JSON  a JSON object of full setting keys and values
//   FILE              the file to write (atomically, mode 0600)
// The file is active from 2020 and expires at the start of 2099.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "../../tests/support/qor_override_files.hpp"
#include "common/qor_json.hpp"
#include "server/qor_pinning.hpp"
#include "storage/qor_storagefiles.hpp"

namespace {

#ifdef QOR_DOUBLE_DEFAULT_TRUST_DIR
constexpr const char* kDefaultTrustDir = QOR_DOUBLE_DEFAULT_TRUST_DIR;
#else
constexpr const char* kDefaultTrustDir = "";
#endif

int usage_error(const std::string& message) {
  std::cerr << "obelon-override-file: " << message
            << "\nUsage: obelon-override-file [--dev-trust DIR] --overrides JSON FILE\n";
  return 2;
}

std::string read_text(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot read " + path);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string trust_dir = kDefaultTrustDir;
  std::string overrides_text;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--dev-trust" || arg == "--overrides") && i + 1 < argc) {
      (arg == "--dev-trust" ? trust_dir : overrides_text) = argv[++i];
    } else if (!arg.starts_with("-") && out.empty()) {
      out = arg;
    } else {
      return usage_error("unexpected argument " + std::string(arg));
    }
  }
  if (out.empty()) return usage_error("no file to write");
  if (trust_dir.empty()) return usage_error("no trust folder: give --dev-trust DIR");
  try {
    const qor::Json overrides = qor::json_loads(overrides_text);
    if (!overrides.is_object()) return usage_error("--overrides must hold a JSON object");
    qor::Json container = qor::Json::object();
    container["activation"] = "2020-01-01T00:00:00Z";
    container["expiration"] = "2099-01-01T00:00:00+00:00";
    container["overrides"] = overrides;
    const qor::EvpPkeyPtr signer = qor::test::load_private_pem(read_text(trust_dir + "/server-target-private.pem"));
    const std::string text = qor::test::override_file_text(signer.get(), qor::get_server_target_scrypt_key_as_bytes(),
                                                           qor::json_dumps(container));
    qor::storagefiles::write_file_atomically(out, text);
  } catch (const std::exception& e) {
    std::cerr << "obelon-override-file: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
