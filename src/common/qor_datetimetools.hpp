// Local ISO-8601 text of a wall-clock time and "PT..." duration texts.
// Stateless; any thread may call; nothing blocks or logs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/qor_timetools.hpp"

namespace qor {

// The fields taken as local wall-clock time (a carried offset is replaced,
// not applied), written with the host's offset at that time:
// "2020-01-01T12:00:00.500000+01:00".
std::string format_datetime_with_local_timezone_as_iso8601(const DateTime& source);

// "PT1W2D3H4M5S", "PT1.5H", "PT-5M" -> a span to the nearest microsecond
// (ties to even). Text before "PT" and after the last designator found is
// ignored. ValueError "source is None" (no value or empty), "Missing prefix"
// (no "PT"), or the number reader's error for a bad value; OverflowError for
// a span within the day limit that 64-bit microseconds cannot hold.
std::chrono::microseconds parse_isoduration(std::optional<std::string_view> source);

}  // namespace qor
