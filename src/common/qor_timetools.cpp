/*
 * Converts between local wall-clock times, Windows timestamps and UTC, reads ISO-8601 and loosely
 * written log times, and parses numbers from text by Python's rules. Calendar arithmetic goes
 * through a count of microseconds from 1970, with naive_micros and from_naive_micros as the two
 * directions. The conversions from local time to UTC end in from_local_datetime_to_utc_datetime,
 * which relies on mktime and therefore on the time zone of the process. The parsers fill a
 * DateTime field by field and validate it before it is returned or converted. Bad input is
 * reported by throwing ValueError or TypeError.
 */
#include "common/qor_timetools.hpp"

#include <date/date.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {
namespace {

using std::chrono::microseconds;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
// 0001-01-01T00:00:00 and 9999-12-31T23:59:59.999999 as micros from 1970.
constexpr std::int64_t kMinMicros = -62'135'596'800LL * kMicrosPerSecond;
constexpr std::int64_t kMaxMicros = 253'402'300'800LL * kMicrosPerSecond - 1;

// Rounds toward minus infinity where C++ division rounds toward zero: floor_div(-1, 10) is -1, not
// 0. Times before 1970 need this to land on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Accepts ASCII digits only and refuses empty text.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither content nor overflow: callers first test the text with is_digits and pass at most
// six digits.
int to_int(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

[[noreturn]] void invalid_isoformat(std::string_view text) {
  throw ValueError("Invalid isoformat string: " + py_str_repr(text));
}

std::tm to_tm(const DateTime& dt) {
  std::tm tm{};
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  // A negative value asks mktime to work out from the zone rules whether daylight saving applies.
  tm.tm_isdst = -1;
  return tm;
}

// The instant (seconds since the epoch) of a local wall-clock time.
std::int64_t local_wall_to_epoch_seconds(const DateTime& wall) {
  std::tm tm = to_tm(wall);
  // -1 is also the valid result for one second before the epoch, so errno is cleared first and
  // tells that case from a failure.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) {
    throw ValueError("timestamp out of range for platform time_t");
  }
  return static_cast<std::int64_t>(t);
}

DateTime local_from_epoch_seconds(std::int64_t seconds, int microsecond) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) throw ValueError("timestamp out of range for platform time_t");
  DateTime out{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
               std::min(tm.tm_sec, 59), microsecond, std::nullopt};
  out.validate();
  return out;
}

DateTime utc_from_micros(std::int64_t micros) {
  // Tested after the zone shift, because a local time near the first or last supported day can
  // fall outside the range in UTC.
  if (micros < kMinMicros || micros > kMaxMicros) throw ValueError("date value out of range");
  DateTime out = DateTime::from_naive_micros(micros);
  out.utcoffset = microseconds(0);
  return out;
}

// The exact decimal text of `value / 10^decimals`, which strtod rounds
// correctly: Python divides integers exactly before rounding to a double.
double exact_quotient(std::int64_t value, int decimals) {
  const bool negative = value < 0;
  // Negating as unsigned also works for the lowest int64 value, whose magnitude has no signed
  // form.
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  while (static_cast<int>(digits.size()) <= decimals) digits.insert(digits.begin(), '0');
  // The padding above leaves at least one digit before the point: 5 with six decimals becomes
  // "0000005", then "0.000005".
  digits.insert(digits.end() - decimals, '.');
  if (negative) digits.insert(digits.begin(), '-');
  return std::strtod(digits.c_str(), nullptr);
}

// ---- basic form: "%Y%m%dT%H%M%S" and optionally "%z" -----------------------

DateTime parse_basic(std::string_view text) {
  // The bare form has exactly 15 characters, as in "20240305T140709"; whatever follows must be an
  // offset.
  const bool with_offset = text.size() > 15;
  const std::string format = with_offset ? "%Y%m%dT%H%M%S%z" : "%Y%m%dT%H%M%S";
  auto mismatch = [&]() -> ValueError {
    return ValueError("time data " + py_str_repr(text) + " does not match format " + py_str_repr(format));
  };
  if (text.size() < 15) throw mismatch();
  const std::string_view fields = text.substr(0, 15);
  if (!is_digits(fields.substr(0, 8)) || fields[8] != 'T' || !is_digits(fields.substr(9, 6))) throw mismatch();
  DateTime out;
  out.year = to_int(fields.substr(0, 4));
  out.month = to_int(fields.substr(4, 2));
  out.day = to_int(fields.substr(6, 2));
  out.hour = to_int(fields.substr(9, 2));
  out.minute = to_int(fields.substr(11, 2));
  out.second = to_int(fields.substr(13, 2));
  // Only values the format itself cannot match are refused here. Seconds 60 and 61 match it and
  // get their own error below, while a day too large for its month is left to validate.
  if (out.month < 1 || out.month > 12 || out.day < 1 || out.day > 31 || out.hour > 23 || out.minute > 59 ||
      out.second > 61) {
    throw mismatch();
  }
  if (with_offset) {
    // The caller sends only text without "-" or ":" here, so a numeric offset can only look like
    // "+0130" or "+013015".
    const std::string_view z = text.substr(15);
    if (z == "Z") {
      out.utcoffset = microseconds(0);
    } else if ((z.size() == 5 || z.size() == 7) && z[0] == '+' && is_digits(z.substr(1))) {
      const int hh = to_int(z.substr(1, 2));
      const int mm = to_int(z.substr(3, 2));
      const int ss = z.size() == 7 ? to_int(z.substr(5, 2)) : 0;
      if (mm > 59 || ss > 59) throw mismatch();
      // "+0130" gives 1 * 3600 + 30 * 60 = 5400 seconds, stored as microseconds.
      out.utcoffset = microseconds((hh * 3600LL + mm * 60LL + ss) * kMicrosPerSecond);
    } else {
      throw mismatch();
    }
  }
  if (out.second > 59) throw ValueError("second must be in 0..59");
  out.validate();
  return out;
}

// ---- extended form, read strictly ------------------------------------------

// hh[:mm[:ss[.fff|.ffffff]]]; true when the whole text was read.
bool parse_time_part(std::string_view s, int& hh, int& mm, int& ss, int& us, bool allow_fraction) {
  // Fields the text leaves out stay zero, so "14" reads as 14:00:00. Only the shape is checked
  // here; ranges are the caller's task, and on false the outputs may be partly filled.
  hh = mm = ss = us = 0;
  if (s.size() < 2 || !is_digits(s.substr(0, 2))) return false;
  hh = to_int(s.substr(0, 2));
  s.remove_prefix(2);
  if (s.empty()) return true;
  if (s[0] != ':' || s.size() < 3 || !is_digits(s.substr(1, 2))) return false;
  mm = to_int(s.substr(1, 2));
  s.remove_prefix(3);
  if (s.empty()) return true;
  if (s[0] != ':' || s.size() < 3 || !is_digits(s.substr(1, 2))) return false;
  ss = to_int(s.substr(1, 2));
  s.remove_prefix(3);
  if (s.empty()) return true;
  if (!allow_fraction || s[0] != '.') return false;
  const std::string_view frac = s.substr(1);
  if (!is_digits(frac) || (frac.size() != 3 && frac.size() != 6)) return false;
  // Three digits are milliseconds: "250" becomes 250000.
  us = to_int(frac) * (frac.size() == 3 ? 1000 : 1);
  return true;
}

DateTime parse_extended_strict(std::string_view text) {
  // Ten characters of date and a separator are the minimum; an empty time after them is refused by
  // parse_time_part.
  if (text.size() < 11) invalid_isoformat(text);
  const std::string_view date = text.substr(0, 10);
  if (!is_digits(date.substr(0, 4)) || date[4] != '-' || !is_digits(date.substr(5, 2)) || date[7] != '-' ||
      !is_digits(date.substr(8, 2))) {
    invalid_isoformat(text);
  }
  DateTime out;
  out.year = to_int(date.substr(0, 4));
  out.month = to_int(date.substr(5, 2));
  out.day = to_int(date.substr(8, 2));
  std::string_view rest = text.substr(11);  // text[10] is the separator
  // The dashes of the date are already cut off, so the first sign found here starts the offset.
  const std::size_t sign = rest.find_first_of("+-");
  const std::string_view time = rest.substr(0, sign);
  if (!parse_time_part(time, out.hour, out.minute, out.second, out.microsecond, true)) invalid_isoformat(text);
  if (sign != std::string_view::npos) {
    const std::string_view offset = rest.substr(sign + 1);
    // Accepted shapes are hh:mm, hh:mm:ss and hh:mm:ss.ffffff, of 5, 8 and 15 characters; a
    // three-digit fraction is refused in an offset.
    int oh = 0, om = 0, os = 0, ous = 0;
    // The offset needs hours and minutes; seconds may carry six digits.
    if (offset.size() < 5 || !parse_time_part(offset, oh, om, os, ous, true) ||
        (offset.size() > 8 && offset.size() != 15)) {
      invalid_isoformat(text);
    }
    // validate does not look at the offset, so its ranges are checked here; the hours are bounded
    // by the whole-day test below, where 23:59 passes and 24:00 does not.
    if (om > 59 || os > 59) invalid_isoformat(text);
    std::int64_t micros = ((oh * 3600LL + om * 60LL + os) * kMicrosPerSecond) + ous;
    if (micros >= kMicrosPerDay) {
      throw ValueError("offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24).");
    }
    // The sign is applied after the range test, so one comparison serves both directions.
    out.utcoffset = microseconds(rest[sign] == '-' ? -micros : micros);
  }
  out.validate();
  return out;
}

// The fraction of more than six digits, reduced through a double as the
// stored texts were: ".1234567" -> 0.123457 -> "123457".
std::string reduce_fraction(const std::string& fraction) {
  const double value = python_float_from_text("." + fraction);
  // The largest double has 309 digits before the point, so with six decimals it still fits.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  const double reduced = std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
  const std::string shortest = py_float_repr(reduced);
  return shortest.size() > 2 ? shortest.substr(2) : std::string();
}

// Returns a view into the argument without copying; whitespace inside the text stays. The casts
// are needed because isspace is undefined for negative char values.
std::string_view strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---- lenient auth-log reader -----------------------------------------------

int month_from_name(std::string lower) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  static const char* full[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};
  for (int i = 0; i < 12; ++i) {
    // Expects text already in lower case. September alone has a third spelling: "sept" matches at
    // index 8 and gives 9.
    if (lower == names[i] || lower == full[i] || (i == 8 && lower == "sept")) return i + 1;
  }
  // Zero means "not a month" to the caller.
  return 0;
}

bool is_weekday_name(const std::string& lower) {
  static const char* names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun", "monday", "tuesday",
                                "wednesday", "thursday", "friday", "saturday", "sunday"};
  return std::find(std::begin(names), std::end(names), lower) != std::end(names);
}

// A zone the reader is told to ignore: "UTC", "CEST", "Z", "+0100", "-05:00".
bool is_zone_token(std::string_view t) {
  // The text must not be empty, since its first character is read below without a check.
  if (t == "Z" || t == "z") return true;
  if ((t[0] == '+' || t[0] == '-') && t.size() >= 3) {
    // Colons are dropped before counting, so "-05:00" and "-0500" both come down to "0500".
    std::string digits;
    for (char c : t.substr(1)) {
      if (c != ':') digits.push_back(c);
    }
    return is_digits(digits) && (digits.size() == 2 || digits.size() == 4);
  }
  // Case matters: a word of three to five capitals passes as a zone, the same word in lower case
  // does not.
  return t.size() >= 3 && t.size() <= 5 &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "14:07:09", "14:07", "14:07:09.250", with a zone glued on ("14:07:09Z").
bool read_clock(std::string_view t, std::optional<int>& hh, std::optional<int>& mm, std::optional<int>& ss,
                std::optional<int>& us) {
  const std::size_t zone = t.find_first_of("+-Zz", 1);
  if (zone != std::string_view::npos) {
    if (!is_zone_token(t.substr(zone))) return false;
    // The zone is checked for its shape and then dropped; it does not shift the time read.
    t = t.substr(0, zone);
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = t.find(':', start);
    // For the last part colon is npos, and substr clamps the length to the end.
    parts.push_back(t.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return false;
  std::string_view sec = parts.size() == 3 ? parts[2] : std::string_view("0");
  std::string_view frac;
  const std::size_t dot = sec.find_first_of(".,");
  if (dot != std::string_view::npos) {
    frac = sec.substr(dot + 1);
    sec = sec.substr(0, dot);
    if (!is_digits(frac)) return false;
  }
  if (!is_digits(parts[0]) || parts[0].size() > 2 || !is_digits(parts[1]) || parts[1].size() > 2 ||
      !is_digits(sec) || sec.size() > 2) {
    return false;
  }
  // The outputs are written only once the whole text has been accepted. Ranges are not checked
  // here: the caller validates the finished DateTime.
  hh = to_int(parts[0]);
  mm = to_int(parts[1]);
  ss = to_int(sec);
  // The fraction is cut, not rounded, to six digits and padded on the right: "25" gives 250000 and
  // "1234567" gives 123456.
  std::string f(frac.substr(0, 6));
  while (f.size() < 6) f.push_back('0');
  us = to_int(f);
  return true;
}

}  // namespace

// ---- DateTime ----------------------------------------------------------------

void DateTime::validate() const {
  // Year and month are checked first because the last day of the month is computed from them.
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  // Takes leap years into account: 29 February passes for 2024 and fails for 2023.
  const auto last = date::year_month_day_last(date::year(year), date::month_day_last(date::month(month)));
  if (day < 1 || static_cast<unsigned>(day) > static_cast<unsigned>(last.day())) {
    throw ValueError("day is out of range for month");
  }
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
}

std::int64_t DateTime::naive_micros() const {
  // Counts the fields as they stand and ignores utcoffset. The date must be a real one, as
  // validate ensures.
  const date::sys_days days = date::year(year) / date::month(static_cast<unsigned>(month)) /
                              date::day(static_cast<unsigned>(day));
  const std::int64_t d = days.time_since_epoch().count();
  // 1970-01-02T00:00:01 gives 86,400,000,000 + 1,000,000. The LL suffix keeps the arithmetic in 64
  // bits.
  return d * kMicrosPerDay + ((hour * 3600LL + minute * 60LL + second) * kMicrosPerSecond) + microsecond;
}

DateTime DateTime::from_naive_micros(std::int64_t micros) {
  // Flooring keeps the rest between zero and one day: -1 gives day -1 and rest 86,399,999,999,
  // which is 1969-12-31T23:59:59.999999. The range is not checked here, so callers test it
  // beforehand.
  const std::int64_t d = floor_div(micros, kMicrosPerDay);
  std::int64_t rest = micros - d * kMicrosPerDay;
  const date::year_month_day ymd{date::sys_days(date::days(d))};
  DateTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(rest / (3600 * kMicrosPerSecond));
  rest %= 3600 * kMicrosPerSecond;
  out.minute = static_cast<int>(rest / (60 * kMicrosPerSecond));
  rest %= 60 * kMicrosPerSecond;
  out.second = static_cast<int>(rest / kMicrosPerSecond);
  out.microsecond = static_cast<int>(rest % kMicrosPerSecond);
  return out;
}

std::string DateTime::isoformat(char sep) const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, sep, hour, minute, second);
  std::string out = buf;
  // Whole seconds are written without a fraction, others with all six digits.
  if (microsecond != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  if (utcoffset) out += format_utc_offset(*utcoffset);
  return out;
}

std::string format_utc_offset(std::chrono::microseconds offset) {
  std::int64_t micros = offset.count();
  std::string out = micros < 0 ? "-" : "+";
  // The sign is already written, so the divisions below work on the magnitude: -19,800,000,000
  // gives 19800 seconds and "-05:30".
  micros = micros < 0 ? -micros : micros;
  const std::int64_t seconds = micros / kMicrosPerSecond;
  const int us = static_cast<int>(micros % kMicrosPerSecond);
  out += two(static_cast<int>(seconds / 3600)) + ":" + two(static_cast<int>(seconds / 60 % 60));
  // Zero seconds are still written when a fraction follows, because the fraction needs them before
  // it.
  if (seconds % 60 != 0 || us != 0) out += ":" + two(static_cast<int>(seconds % 60));
  if (us != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", us);
    out += buf;
  }
  return out;
}

std::chrono::seconds local_utc_offset_at(const DateTime& wall_clock) {
  std::tm tm = to_tm(wall_clock);
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) throw ValueError("timestamp out of range for platform time_t");
  // mktime fills in tm_gmtoff for the instant it found, so daylight saving in force on that date
  // is included; east of Greenwich is positive.
  return std::chrono::seconds(tm.tm_gmtoff);
}

// ---- conversions -------------------------------------------------------------

DateTime from_local_datetime_to_utc_datetime(const DateTime& local_datetime) {
  DateTime wall = local_datetime;
  wall.utcoffset.reset();  // the zone it carries is replaced, not applied
  const std::int64_t seconds = local_wall_to_epoch_seconds(wall);
  // mktime counts whole seconds, so the microseconds are added back afterwards.
  return utc_from_micros(seconds * kMicrosPerSecond + wall.microsecond);
}

DateTime from_local_timestamp_to_utc_datetime(double local_timestamp) {
  // Must come before the casts below, because converting NaN or infinity to an integer is
  // undefined.
  if (!std::isfinite(local_timestamp)) throw ValueError("cannot convert float NaN or infinity to integer");
  double whole = 0;
  // modf cuts toward zero and gives both parts the sign of the input; the adjustment below makes
  // the microseconds non-negative. -1.25 splits into -1 and -250000, then becomes -2 and 750000.
  const double frac = std::modf(local_timestamp, &whole);
  double us = std::nearbyint(frac * 1e6);  // ties to even
  // Rounding can reach a full second, as with a fraction of 0.9999999, which is carried over.
  if (us >= 1e6) {
    whole += 1;
    us -= 1e6;
  } else if (us < 0) {
    whole -= 1;
    us += 1e6;
  }
  // Keeps the value well inside the int64 range before it is cast.
  if (std::fabs(whole) > 1e15) throw ValueError("timestamp out of range for platform time_t");
  // The instant is first turned into local wall-clock time, then taken back to UTC by the same
  // path as any other local time.
  const DateTime local = local_from_epoch_seconds(static_cast<std::int64_t>(whole), static_cast<int>(us));
  return from_local_datetime_to_utc_datetime(local);
}

DateTime from_local_auth_log_timestring_to_utc_datetime(std::string_view local_auth_log_timestring) {
  const std::string_view text = local_auth_log_timestring;
  auto unknown = [&]() -> ValueError { return ValueError("Unknown string format: " + std::string(text)); };
  std::optional<int> year, month, day, hh, mm, ss, us;
  std::vector<std::string> tokens;
  {
    std::string current;
    for (char c : text) {
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
        if (!current.empty()) tokens.push_back(std::move(current));
        // A moved-from string has no specified content, so it is cleared before reuse.
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
  }
  // Reached for empty text and for text made only of whitespace and commas.
  if (tokens.empty()) throw ValueError("String does not contain a date: " + std::string(text));
  for (const std::string& token : tokens) {
    std::string lower = token;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lets abbreviations with a full stop, such as "Mar.", match. Tokens are never empty, so
    // back() is valid.
    if (lower.back() == '.') lower.pop_back();
    // Month and weekday names are tried before zones, because "MAR" or "MON" in capitals would
    // also pass as a zone.
    if (const int m = month_from_name(lower); m != 0 && !month) {
      month = m;
      continue;
    }
    if (is_weekday_name(lower)) continue;
    // ISO-like date, possibly with its time: 2024-03-05, 2024/03/05, 2024-03-05T14:07:09Z.
    if (token.size() >= 10 && is_digits(std::string_view(token).substr(0, 4)) && (token[4] == '-' || token[4] == '/') &&
        token[7] == token[4] && is_digits(std::string_view(token).substr(5, 2)) &&
        is_digits(std::string_view(token).substr(8, 2)) && !year) {
      year = to_int(std::string_view(token).substr(0, 4));
      month = to_int(std::string_view(token).substr(5, 2));
      day = to_int(std::string_view(token).substr(8, 2));
      // After the ten characters of the date only "T" and a clock time may follow in the same
      // token.
      if (token.size() > 10) {
        if ((token[10] != 'T' && token[10] != 't') || !read_clock(std::string_view(token).substr(11), hh, mm, ss, us)) {
          throw unknown();
        }
      }
      continue;
    }
    // Once a time has been read, a token with a colon falls through, so that a separate "-05:00"
    // can be recognised as a zone below.
    if (token.find(':') != std::string::npos && !hh) {
      if (!read_clock(token, hh, mm, ss, us)) throw unknown();
      continue;
    }
    if (is_digits(token)) {
      // The first number of one or two digits is the day and the first of four digits the year, so
      // "Mar 5 14:07:09 2024" is read in full; other numbers are refused.
      if (token.size() <= 2 && !day) {
        day = to_int(token);
        continue;
      }
      if (token.size() == 4 && !year) {
        year = to_int(token);
        continue;
      }
      throw unknown();
    }
    if (is_zone_token(token)) continue;
    throw unknown();
  }
  // Text holding only weekday names and zones gets this far without giving a date or a time.
  if (!year && !month && !day && !hh) throw unknown();
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  DateTime local;
  // Missing date parts come from today's local date and missing time parts are zero: "Mar 5
  // 14:07:09" takes the current year, "14:07" the current day.
  local.year = year.value_or(today.tm_year + 1900);
  local.month = month.value_or(today.tm_mon + 1);
  local.day = day.value_or(today.tm_mday);
  local.hour = hh.value_or(0);
  local.minute = mm.value_or(0);
  local.second = ss.value_or(0);
  local.microsecond = us.value_or(0);
  // Needed before the conversion, because mktime would silently turn 31 February into a day in
  // March.
  local.validate();
  return from_local_datetime_to_utc_datetime(local);
}

DateTime from_local_win_timestamp_to_local_datetime(std::int64_t local_win_timestamp) {
  // The unit is chosen by the length of the decimal text, a minus sign included: 18 characters
  // mean ticks, any other length microseconds. 132223104000000000 has 18 and becomes
  // 13222310400000000.
  std::int64_t span = local_win_timestamp;  // microseconds
  if (std::to_string(local_win_timestamp).size() == 18) {
    // 100 ns ticks: divided as a double, then to the nearest microsecond
    // with ties to even (the double may lie one microsecond off the tenth).
    span = static_cast<std::int64_t>(std::nearbyint(exact_quotient(local_win_timestamp, 1)));
  }
  const std::int64_t epoch = WindowsEpoch::as_datetime().naive_micros();
  // The epoch is subtracted from the limits instead of added to span, since that sum could
  // overflow for extreme input.
  if (span > kMaxMicros - epoch || span < kMinMicros - epoch) throw ValueError("date value out of range");
  return DateTime::from_naive_micros(epoch + span);
}

std::int64_t from_local_datetime_to_local_win_timestamp(const DateTime& local_datetime) {
  // The subtraction below ignores offsets, so a value that carries one is refused rather than
  // misread.
  if (local_datetime.is_aware()) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  const std::int64_t span = local_datetime.naive_micros() - WindowsEpoch::as_datetime().naive_micros();
  const double seconds = exact_quotient(span, 6);  // timedelta.total_seconds()
  // Not the same as returning span: near 13,000,000,000 seconds neighbouring doubles lie about two
  // microseconds apart, and the cast cuts toward zero. The result is in microseconds, not ticks.
  return static_cast<std::int64_t>(seconds * 1000000.0);
}

DateTime from_local_win_timestamp_to_utc_datetime(std::int64_t local_win_timestamp) {
  return from_local_datetime_to_utc_datetime(from_local_win_timestamp_to_local_datetime(local_win_timestamp));
}

// ---- ISO-8601 ----------------------------------------------------------------

DateTime get_datetime_from_iso_format(std::optional<std::string_view> timestamp) {
  if (!timestamp) throw TypeError("timestamp must be a string");
  std::string text(*timestamp);
  auto count = [&](char c) { return std::count(text.begin(), text.end(), c); };
  // These counts run before any parsing, so their order decides which message a text with several
  // problems gets.
  if (count('.') > 1) throw ValueError("invalid ISO 8601 , only one instance of '.' supported");
  if (count('+') > 1) throw ValueError("invalid timestamp, only one instance of '+' supported");
  if (count('Z') > 1) throw ValueError("invalid timestamp, only one instance of 'Z' supported");
  if (count('+') >= 1 && count('Z') >= 1) {
    throw ValueError("only one form of timezone supported, received both + and Z");
  }
  if (count('T') != 1) {
    throw ValueError("invalid ISO 8601 datetime format; expected 1 T and got " + std::to_string(count('T')));
  }
  // Without "-" and ":" the text can only be the basic form; a single one of either sends it to
  // the strict reader.
  if (text.find_first_of("-:") == std::string::npos) return parse_basic(text);

  // The strict reader knows numeric offsets only, so "Z" is rewritten as the equal "+00:00".
  if (!text.empty() && text.back() == 'Z') text = text.substr(0, text.size() - 1) + "+00:00";
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) {
    const std::string before = text.substr(0, dot);
    const std::string after = text.substr(dot + 1);
    std::string fraction = after;
    std::optional<std::string> offset;
    const std::size_t plus = after.find('+');
    if (plus != std::string::npos) {
      fraction = after.substr(0, plus);
      offset = after.substr(plus + 1);
    }
    // The strict reader takes at most six fraction digits, so longer ones are shortened with the
    // offset set aside: "09.1234567+00:00" becomes "09.123457+00:00".
    if (fraction.size() > 6) fraction = reduce_fraction(fraction);
    if (offset) fraction = fraction + "+" + *offset;
    text = before + "." + fraction;
  }
  return parse_extended_strict(text);
}

double python_float_from_text(std::string_view text) {
  const std::string_view s = strip(text);
  // The message quotes the text as given, before whitespace was stripped.
  auto fail = [&]() -> ValueError { return ValueError("could not convert string to float: " + py_str_repr(text)); };
  if (s.empty()) throw fail();
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign has been taken off by hand, so a second one must be refused here: strtod would accept
  // it for "+-1".
  if (body.empty() || body[0] == '+' || body[0] == '-') throw fail();
  std::string lower(body);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double value = 0;
  if (lower == "inf" || lower == "infinity") {
    value = HUGE_VAL;
  } else if (lower == "nan") {
    value = std::nan("");
  } else {
    // Digits with at most one point and an optional exponent; no hex.
    std::size_t i = 0, digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    }
    // "5." and ".5" are numbers, but a lone "." is not.
    if (digits == 0) throw fail();
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
      std::size_t exp_digits = 0;
      while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j]))) ++j, ++exp_digits;
      // An exponent mark needs digits after it, so "1e" and "1e+" fail.
      if (exp_digits == 0) throw fail();
      i = j;
    }
    // strtod stops quietly at the first character it cannot use, so leftovers such as the "x" in
    // "1.5x" have to be caught before it is called.
    if (i != body.size()) throw fail();
    // The view need not end in a null character, which strtod requires, hence the copy.
    value = std::strtod(std::string(body).c_str(), nullptr);
  }
  // Applied last, so "-inf" works and "-0" yields negative zero.
  return negative ? -value : value;
}

double python_float_from_json(const nlohmann::ordered_json& value) {
  // Booleans count as numbers, as in Python; null, arrays and objects end in the TypeError below.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return python_float_from_text(value.get_ref<const std::string&>());
  throw TypeError("float() argument must be a string or a real number, not '" + json_type_name(value) + "'");
}

long long python_int_from_text(std::string_view text) {
  const std::string_view s = strip(text);
  auto fail = [&]() -> ValueError {
    return ValueError("invalid literal for int() with base 10: " + py_str_repr(text));
  };
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Also catches empty text and a lone sign, as is_digits refuses an empty view.
  if (!is_digits(body)) throw fail();
  // Read as unsigned so that 9223372036854775808, the magnitude of the lowest long long, can be
  // held; it is accepted only with a minus sign.
  unsigned long long magnitude = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), magnitude);
  // The text is known to be all digits, so an error from from_chars can only mean overflow.
  if (res.ec != std::errc() || magnitude > 9223372036854775808ULL ||
      (!negative && magnitude > 9223372036854775807ULL)) {
    throw ValueError("Python int too large to convert to C int");
  }
  // The subtraction wraps in unsigned arithmetic, which avoids signed overflow for the lowest
  // value.
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

}  // namespace qor
