#include "common/qor_datetimetools.hpp"

#include <cmath>

#include "common/qor_errors.hpp"

namespace qor {

std::string format_datetime_with_local_timezone_as_iso8601(const DateTime& source) {
  DateTime local = source;
  local.utcoffset = std::chrono::duration_cast<std::chrono::microseconds>(local_utc_offset_at(local));
  return local.isoformat();
}

std::chrono::microseconds parse_isoduration(std::optional<std::string_view> source) {
  if (!source || source->empty()) throw ValueError("source is None");
  struct Designator {
    std::string_view text;
    long double micros;  // per unit; 0 for the prefix
  };
  static constexpr Designator separators[] = {
      {"PT", 0},
      {"W", 7.0L * 86400 * 1e6L},
      {"D", 86400 * 1e6L},
      {"H", 3600 * 1e6L},
      {"M", 60 * 1e6L},
      {"S", 1e6L},
  };
  std::string_view remainder = *source;
  long double total = 0;
  for (const auto& sep : separators) {
    const std::size_t at = remainder.find(sep.text);
    if (at == std::string_view::npos) {
      if (sep.micros == 0) throw ValueError("Missing prefix");
      continue;
    }
    const std::string_view value = remainder.substr(0, at);
    remainder = remainder.substr(at + sep.text.size());
    if (sep.micros == 0) continue;  // text before the prefix is ignored
    if (value.find('.') != std::string_view::npos) {
      total += static_cast<long double>(python_float_from_text(value)) * sep.micros;
    } else {
      total += static_cast<long double>(python_int_from_text(value)) * sep.micros;
    }
  }
  // timedelta's limit: 999999999 days either way.
  constexpr long double kLimit = 999999999.0L * 86400 * 1e6L + 86400 * 1e6L - 1;
  if (!std::isfinite(static_cast<double>(total)) || std::fabs(total) > kLimit) {
    throw ValueError("days must have magnitude <= 999999999");
  }
  // Within that limit but past what 64-bit microseconds hold (about 292,000
  // years): converting would be undefined, so refuse the span.
  const long double rounded = std::nearbyintl(total);
  if (rounded >= 0x1p63L || rounded < -0x1p63L) {
    throw OverflowError("duration is too large to represent in microseconds");
  }
  return std::chrono::microseconds(static_cast<long long>(rounded));
}

}  // namespace qor
