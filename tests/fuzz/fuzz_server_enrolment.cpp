// Fuzzes the enrolment file loader over a real file: the input is written to
// "enrolment.json" under a temporary host root and loaded from there. The
// record's text form must not depend on the token, and the loader's error
// texts must never quote it (unless the same text is
// also another member's name or value, which an error may name).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "settings/qor_server_enrolment.hpp"

namespace {

const std::string& host_root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/qor-fuzz-enrolment-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    setenv("QOR_HOST_ROOT", pattern, 1);
    return std::string(pattern);
  }();
  return root;
}

// Made after the folder's name, so it is destroyed before the name is.
struct RemoveRoot {
  RemoveRoot() { host_root(); }
  ~RemoveRoot() {
    ::unlink((host_root() + "/enrolment.json").c_str());
    ::rmdir(host_root().c_str());
  }
};

// The token when the document is an object with a token text, else "".
std::string token_of(std::string_view text) {
  try {
    const qor::Json document = qor::json_loads(text);
    if (!document.is_object()) return "";
    const auto token = document.find("token");
    if (token == document.end() || !token->is_string()) return "";
    const std::string value = token->get<std::string>();
    // A text that also stands elsewhere may be quoted for that other use.
    for (const auto& [name, member] : document.items()) {
      if (name.find(value) != std::string::npos) return "";
      if (name == "token") continue;
      if (qor::json_dumps(member).find(value) != std::string::npos) return "";
    }
    return value.size() >= 4 ? value : "";
  } catch (const qor::ValueError&) {
    return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RemoveRoot remove_root;
  const std::string path = host_root() + "/enrolment.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const qor::ServerEnrolment record = qor::load_server_enrolment("/enrolment.json");
    if (record.server_token.empty() || !qor::is_valid_server_fqdn(record.fqdn)) __builtin_trap();
    // The text form must not depend on the token at all.
    const qor::ServerEnrolment other(record.fqdn, record.server_token + "x", record.asset_groups);
    if (other.py_str() != record.py_str()) __builtin_trap();
  } catch (const qor::ValueError& error) {
    const std::string token = token_of(text);
    if (!token.empty() && std::string_view(error.what()).find(token) != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
