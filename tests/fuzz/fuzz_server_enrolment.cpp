// Fuzzes the enrolment file loader over a real file: the input is written to
// "enrolment.json" under a temporary host root and loaded from there. The
// record's text form must not depend on the token, and neither must the
// loader's error texts: an input that is refused is refused with the same
// text when its token is another one (a text that quoted the token would
// quote the other token instead; the loader's fixed words, or another
// member that happens to hold the token's text, stay the same).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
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

// The same document with another token, when it is an object with a token
// text, else none.
std::optional<std::string> with_other_token(std::string_view text) {
  try {
    qor::Json document = qor::json_loads(text);
    if (!document.is_object()) return std::nullopt;
    const auto token = document.find("token");
    // An empty token is refused for being empty: no other token stands for it.
    if (token == document.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    *token = token->get<std::string>() + "~other";
    return qor::json_dumps(document);
  } catch (const qor::ValueError&) {
    return std::nullopt;
  }
}

// The loader's error text for `text` written to `path`, or none when it
// loads the record.
std::optional<std::string> load_error(const std::string& path, std::string_view text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
  }
  try {
    const qor::ServerEnrolment record = qor::load_server_enrolment("/enrolment.json");
    if (record.server_token.empty() || !qor::is_valid_server_fqdn(record.fqdn)) __builtin_trap();
    // The text form must not depend on the token at all.
    const qor::ServerEnrolment other(record.fqdn, record.server_token + "x", record.asset_groups);
    if (other.py_str() != record.py_str()) __builtin_trap();
    return std::nullopt;
  } catch (const qor::ValueError& error) {
    return std::string(error.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RemoveRoot remove_root;
  const std::string path = host_root() + "/enrolment.json";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> error = load_error(path, text);
  if (!error) return 0;
  if (const std::optional<std::string> other = with_other_token(text)) {
    if (load_error(path, *other) != error) __builtin_trap();
  }
  return 0;
}
