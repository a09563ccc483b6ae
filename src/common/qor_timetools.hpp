// Time conversions: local wall-clock time to UTC, epoch seconds to UTC,
// authentication-log time texts, Windows-style time stamps counted from
// 1601, and a strict ISO-8601 reader with its own error texts.
//
// `DateTime` is a calendar date and time to the microsecond, naive or
// carrying a fixed UTC offset (the host's local zone is applied by working
// out its offset at that wall-clock time with the C library, so TZ rules
// and daylight saving come from the host). Stateless; any thread may call;
// nothing blocks or logs. Errors are TypeError / ValueError with Python's
// texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor {

struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Set for an aware value: the fixed offset east of UTC.
  std::optional<std::chrono::microseconds> utcoffset;

  bool is_aware() const { return utcoffset.has_value(); }
  // "2020-01-01T12:00:00.123457+00:00": microseconds only when not zero,
  // offset seconds (and microseconds) only when not zero.
  std::string isoformat(char sep = 'T') const;
  bool operator==(const DateTime&) const = default;

  // Raises ValueError ("month must be in 1..12", "day is out of range for
  // month", ...) unless the fields form a valid date and time of day in
  // years 1..9999.
  void validate() const;
  // Microseconds from 1970-01-01 00:00 of the fields alone (offset ignored).
  std::int64_t naive_micros() const;
  static DateTime from_naive_micros(std::int64_t micros);
};

// "+01:00", "-05:30", "+00:00:30", "+00:00:00.500000".
std::string format_utc_offset(std::chrono::microseconds offset);

// The host's local UTC offset at a wall-clock time (daylight saving
// included; a skipped or repeated time gets the C library's answer).
std::chrono::seconds local_utc_offset_at(const DateTime& wall_clock);

struct WindowsEpoch {
  static DateTime as_datetime() { return DateTime{1601, 1, 1, 0, 0, 0, 0, std::nullopt}; }
};
struct UnixEpoch {
  static DateTime as_datetime() { return DateTime{1970, 1, 1, 0, 0, 0, 0, std::nullopt}; }
};

// The fields taken as local wall-clock time (any offset the value carries
// is discarded, not applied) and converted to UTC (offset zero).
DateTime from_local_datetime_to_utc_datetime(const DateTime& local_datetime);
// Seconds since the Unix epoch -> local wall-clock time -> UTC.
DateTime from_local_timestamp_to_utc_datetime(double local_timestamp);
// A syslog/auth-log time text ("Mar  5 14:07:09", "2024-03-05 14:07:09",
// with or without year, weekday or zone, which is ignored); fields it lacks
// come from the host's current local date, a missing time is midnight.
// Raises ValueError("Unknown string format: ...") for other texts.
DateTime from_local_auth_log_timestring_to_utc_datetime(std::string_view local_auth_log_timestring);
// A value whose decimal text has 18 characters counts 100 ns ticks, any
// other counts microseconds from 1601-01-01 on the local wall clock.
DateTime from_local_win_timestamp_to_local_datetime(std::int64_t local_win_timestamp);
// Microseconds from 1601-01-01 (through double arithmetic, as the stored
// values were made). An aware value raises TypeError.
std::int64_t from_local_datetime_to_local_win_timestamp(const DateTime& local_datetime);
DateTime from_local_win_timestamp_to_utc_datetime(std::int64_t local_win_timestamp);

// Reads ISO-8601 text strictly: the basic form "20200101T120000[Z|+hhmm]"
// or the extended form "2020-01-01T12[:00[:00[.fff|.ffffff]]][+hh:mm]".
// No value raises TypeError("timestamp must be a string").
DateTime get_datetime_from_iso_format(std::optional<std::string_view> timestamp);

// Python's float(text) and int(text) readers (surrounding blanks, a sign;
// ValueError "could not convert string to float: 'x'" /
// "invalid literal for int() with base 10: 'x'").
double python_float_from_text(std::string_view text);
// Python's float() of a setting value: a number (true and false are 1 and
// 0), or a text as float(text) reads it; any other value raises TypeError
// "float() argument must be a string or a real number, not 'NoneType'".
double python_float_from_json(const nlohmann::ordered_json& value);
long long python_int_from_text(std::string_view text);

}  // namespace qor
