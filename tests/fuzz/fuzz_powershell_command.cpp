// Fuzzes the encoded PowerShell command decoder: the search for the
// "-EncodedCommand" switch, strict Base64 and UTF-16 to UTF-8, over the input
// as one command line and as a process record whose arguments are the
// input's NUL-separated parts. The decoder never fails; a decoded command is
// valid UTF-8 (its JSON text reads back).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "common/qor_mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qor::Json decoded = qor::decode_encoded_powershell_command(text);
  if (decoded.contains("DecodedCommand")) {
    const qor::Json again = qor::json_loads(qor::json_dumps(decoded));
    if (again != decoded) __builtin_trap();
  }
  if (const auto bytes = qor::b64decode_strict(text)) {
    if (bytes->size() > text.size()) __builtin_trap();
    (void)qor::utf16_to_utf8(*bytes);
  }
  (void)qor::utf16_to_utf8(text);

  qor::Json cmdline = qor::Json::array();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nul = text.find('\0', start);
    cmdline.push_back(std::string(text.substr(start, nul == std::string_view::npos ? nul : nul - start)));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  qor::Json process = {{"name", "powershell.exe"}, {"cmdline", cmdline}};
  (void)qor::enrich_powershell_process_dict(process);
  return 0;
}
