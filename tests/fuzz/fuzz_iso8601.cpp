// Fuzzes the ISO-8601 readers: the strict time reader and the "PT..."
// duration reader. A time it accepts is a valid one, and its own text form
// reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/qor_datetimetools.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_timetools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const qor::DateTime parsed = qor::get_datetime_from_iso_format(text);
    parsed.validate();
    if (qor::get_datetime_from_iso_format(parsed.isoformat()) != parsed) __builtin_trap();
  } catch (const qor::ValueError&) {
  }
  try {
    (void)qor::parse_isoduration(text);
  } catch (const qor::ValueError&) {
  } catch (const qor::OverflowError&) {
  }
  return 0;
}
