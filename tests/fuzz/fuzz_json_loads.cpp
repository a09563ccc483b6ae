// Fuzzes the JSON reader. A document it accepts must write out and read
// back to the same value (NaN aside, which never equals itself).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"

namespace {

bool has_nan(const qor::Json& value) {
  if (value.is_number_float()) return value.get<double>() != value.get<double>();
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (has_nan(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qor::Json value;
  try {
    value = qor::json_loads(text);
  } catch (const qor::ValueError&) {
    return 0;
  }
  const std::string written = qor::json_dumps(value);
  const std::string compact = qor::json_dumps(value, qor::json_compact_options(true));
  if (!has_nan(value)) {
    if (qor::json_loads(written) != value) __builtin_trap();
    (void)qor::json_loads(compact);
  }
  return 0;
}
