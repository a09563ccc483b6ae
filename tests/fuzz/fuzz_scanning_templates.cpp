// Fuzzes the scanning templates reshape with arbitrary reply bytes: it
// either raises one of the reader's or the walk's failures, or gives ASCII
// JSON text holding an array of reshaped templates.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/qor_json.hpp"
#include "server/qor_ObelonServerInterface.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const qor::ObelonServerRequest request("h", "/api/scanning/templates", true, false, "GET", qor::HeaderList{},
                                         std::nullopt);
  const auto reply = qor::ObelonServerResponse::from_request_data(request, 200, "OK", qor::HeaderList{}, body);
  try {
    const qor::ObelonServerResponse out = qor::transmute_scanning_templates(reply);
    if (body.empty()) {
      if (out.response_body != reply.response_body) __builtin_trap();
      return 0;
    }
    const std::string& text = *out.response_body;
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
    }
    const qor::Json parsed = qor::json_loads(text, qor::JsonLoadOptions{true});
    if (!parsed.is_array()) __builtin_trap();
    for (const qor::Json& entry : parsed) {
      if (!entry.is_object() || entry.size() != 3 || !entry.contains("scan_template_id")) __builtin_trap();
    }
  } catch (const qor::PyError&) {
  }
  return 0;
}
