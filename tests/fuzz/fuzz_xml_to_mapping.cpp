// Fuzzes the XML-to-mapping reader: tag repair, the hardened parse and the
// conversion of the element tree, as one text and as a list of texts (the
// input split at its first NUL byte).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "common/qor_xmltools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)qor::json_dumps(qor::process_xml(text));
  } catch (const qor::ParseError&) {
  } catch (const qor::EntitiesForbidden&) {
  }
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    const std::vector<std::string> texts{std::string(text.substr(0, nul)), std::string(text.substr(nul + 1))};
    try {
      (void)qor::process_xml(texts);
    } catch (const qor::ParseError&) {
    } catch (const qor::EntitiesForbidden&) {
    }
  }
  return 0;
}
