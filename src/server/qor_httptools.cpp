#include "server/qor_httptools.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_stringtools.hpp"
#include "common/qor_timetools.hpp"

namespace qor {

namespace {

constexpr std::array<std::string_view, 7> kWeekdaysShort = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kWeekdaysFull = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                           "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Python's str.strip() white space for ASCII text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A cursor over the text that reads the layout's pieces; any mismatch
// leaves `ok` false. Names match in any letter case (as strptime does);
// numbers are fixed-width ASCII digits; literals match exactly.
struct DateReader {
  std::string_view rest;
  bool ok = true;

  void literal(std::string_view text) {
    if (ok && rest.substr(0, text.size()) == text) {
      rest.remove_prefix(text.size());
    } else {
      ok = false;
    }
  }

  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (std::size_t i = 0; i < N; ++i) {
      if (rest.size() >= names[i].size() && ascii_iequals(rest.substr(0, names[i].size()), names[i])) {
        rest.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }

  int digits(std::size_t width) {
    if (!ok || rest.size() < width) {
      ok = false;
      return 0;
    }
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = rest[i];
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      value = value * 10 + (c - '0');
    }
    rest.remove_prefix(width);
    return value;
  }
};

std::optional<UtcTime> make_time(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return UtcTime(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second);
}

std::optional<UtcTime> read_clock_and_zone(DateReader& r, int year, int month, int day) {
  const int hour = r.digits(2);
  r.literal(":");
  const int minute = r.digits(2);
  r.literal(":");
  const int second = r.digits(2);
  r.literal(" GMT");
  if (!r.ok || !r.rest.empty()) return std::nullopt;
  return make_time(year, month, day, hour, minute, second);
}

// "<weekday>, <DD><sep><Mon><sep><year> HH:MM:SS GMT", the two layouts of
// HTTP dates that name the weekday: RFC 1123 ("%a, %d %b %Y ...": short
// names, blanks, four-digit years) and RFC 850 ("%A, %d-%b-%y ...": full
// names, hyphens, two-digit years, 69..99 -> 1969..1999, 00..68 ->
// 2000..2068).
std::optional<UtcTime> parse_weekday_date(std::string_view text, const std::array<std::string_view, 7>& weekdays,
                                          std::string_view separator, std::size_t year_digits) {
  DateReader r{text};
  r.name(weekdays);
  r.literal(", ");
  const int day = r.digits(2);
  r.literal(separator);
  const int month = r.name(kMonths) + 1;
  r.literal(separator);
  int year = r.digits(year_digits);
  r.literal(" ");
  if (!r.ok) return std::nullopt;
  if (year_digits == 2) year += year >= 69 ? 1900 : 2000;
  return read_clock_and_zone(r, year, month, day);
}

// The datetime type's range: years 1 to 9999.
void check_range(UtcTime value) {
  using namespace std::chrono;
  static const UtcTime kMin = UtcTime(sys_days(year_month_day{std::chrono::year(1), January, std::chrono::day(1)}));
  static const UtcTime kEnd = UtcTime(sys_days(year_month_day{std::chrono::year(10000), January, std::chrono::day(1)}));
  if (value < kMin || value >= kEnd) throw OverflowError("date value out of range");
}

// A span of `seconds` to the microsecond; raises for spans the time type
// cannot hold (timedelta's bound of 999999999 days).
TimeSpan span_of_seconds(double seconds) {
  constexpr double kMaxMicros = 999999999.0 * 86400.0 * 1e6;
  if (!std::isfinite(seconds)) throw OverflowError("cannot convert float infinity or NaN to a time span");
  const double micros = std::nearbyint(seconds * 1e6);
  if (std::fabs(micros) > kMaxMicros) throw OverflowError("time span out of range");
  // Past 2^63 microseconds (about 292,000 years) the span no longer fits
  // the time type; added to any date it leaves the date range anyway.
  if (std::fabs(micros) >= 0x1p63) throw OverflowError("date value out of range");
  return TimeSpan(static_cast<long long>(micros));
}

UtcTime add_checked(UtcTime base, TimeSpan span) {
  check_range(base);
  // Both terms are far inside 64-bit microseconds: the sum cannot wrap.
  const UtcTime sum = base + span;
  check_range(sum);
  return sum;
}

UtcTime now_from(const HttpClock& clock) {
  return clock ? std::chrono::floor<std::chrono::microseconds>(clock()) : utc_now();
}

std::optional<UtcTime> read_date_named(const HeaderList& headers, std::string_view name) {
  if (!headers.contains(name)) return std::nullopt;
  const std::string value = get_header(headers, name, std::string()).value_or(std::string());
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return std::nullopt;
  return _try_parse_http_date(trimmed);
}

}  // namespace

UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string utc_time_text(UtcTime value) {
  return DateTime::from_naive_micros(value.time_since_epoch().count()).isoformat(' ');
}

std::optional<std::string> get_header(const HeaderList& headers, std::string_view header_name,
                                      std::optional<std::string> default_value) {
  if (const std::string* exact = headers.find(header_name); exact && !exact->empty()) return *exact;
  for (const auto& [name, value] : headers) {
    if (ascii_iequals(name, header_name)) {
      // Only the first match counts, even when it is empty.
      if (!value.empty()) return value;
      break;
    }
  }
  return default_value;
}

std::optional<UtcTime> _try_parse_http_date(std::string_view target) {
  if (auto parsed = parse_weekday_date(target, kWeekdaysShort, " ", 4)) return parsed;
  return parse_weekday_date(target, kWeekdaysFull, "-", 2);
}

std::optional<UtcTime> try_parse_date_header(const HeaderList& headers) { return read_date_named(headers, "Date"); }

std::optional<UtcTime> try_parse_expires_header(const HeaderList& headers) {
  return read_date_named(headers, "Expires");
}

std::optional<TimeSpan> try_parse_cache_control_header(const HeaderList& headers) {
  if (!headers.contains("Cache-Control")) return std::nullopt;
  const std::string value = get_header(headers, "Cache-Control", std::string()).value_or(std::string());
  std::string_view rest = trim(value);
  if (rest.empty()) return std::nullopt;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view segment = trim(rest.substr(0, comma));
    if (!segment.empty() && segment.starts_with("max-age")) {
      if (const auto eq = segment.find('='); eq != std::string_view::npos) {
        // The first max-age decides; a value that is not a number raises.
        return span_of_seconds(python_float_from_text(segment.substr(eq + 1)));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

std::optional<UtcTime> try_get_cache_expiration_from_headers(const HeaderList& headers, const HttpClock& clock) {
  const auto date = try_parse_date_header(headers);
  const UtcTime base = date ? *date : now_from(clock);
  const auto max_age = try_parse_cache_control_header(headers);
  if (max_age && max_age->count() != 0) return add_checked(base, *max_age);
  const auto expires = try_parse_expires_header(headers);
  if (!expires || base > *expires) return std::nullopt;
  return expires;
}

std::optional<TimeSpan> try_get_cache_lifetime_from_headers(const HeaderList& headers, const HttpClock& clock) {
  const auto max_age = try_parse_cache_control_header(headers);
  // A negative max-age makes the reply stale at once, nothing less.
  if (max_age && max_age->count() != 0) return std::max(*max_age, TimeSpan::zero());
  const auto expires = try_parse_expires_header(headers);
  if (!expires) return std::nullopt;
  // Expires is a time on the server's clock: its distance from the reply's
  // own Date is the lifetime. Only without a Date does the agent's clock
  // stand in.
  const auto date = try_parse_date_header(headers);
  const UtcTime base = date ? *date : now_from(clock);
  if (base > *expires) return std::nullopt;
  return std::chrono::duration_cast<TimeSpan>(*expires - base);
}

UtcTime get_expiration_from_response(const ObelonServerResponse* response, double max_interval_seconds,
                                     std::optional<UtcTime> datetime_now, const LoggingModule* logger,
                                     const HttpClock& clock) {
  const auto log = logger_or_default(logger, "qor_ObelonServerInterface");
  const std::string name = log->logger_name();
  log->debug("GetExpirationFromResponse for %s Progressing with MaxIntervalSeconds(%f).", name,
             max_interval_seconds);
  const UtcTime now = datetime_now ? *datetime_now : now_from(clock);
  log->debug("GetExpirationFromResponse for %s Progressing with DateTimeNow(%s).", name, utc_time_text(now));
  const UtcTime ceiling = add_checked(now, span_of_seconds(max_interval_seconds));
  log->debug("GetExpirationFromResponse for %s Progressing with MaxDateTime(%s).", name, utc_time_text(ceiling));
  if (response == nullptr) {
    log->debug("GetExpirationFromResponse for %s is Complete with Expiration(%s, No Response Data).", name,
               utc_time_text(ceiling));
    return ceiling;
  }
  // The headers' base is the reply's Date or a fresh reading of the clock,
  // never `datetime_now`.
  const auto expiry = try_get_cache_expiration_from_headers(response->response_headers, clock);
  if (!expiry) {
    log->debug("GetExpirationFromResponse for %s is Complete with Expiration(%s, Empty Expiration from Headers).",
               name, utc_time_text(ceiling));
    return ceiling;
  }
  if (*expiry > ceiling) {
    log->debug("GetExpirationFromResponse for %s is Complete with Expiration(%s, Ceiling Hit).", name,
               utc_time_text(ceiling));
    return ceiling;
  }
  log->debug("GetExpirationFromResponse for %s is Complete with Expiration(%s, Expiration Processed).", name,
             utc_time_text(*expiry));
  return *expiry;
}

bool ascii_blank(std::string_view bytes) {
  for (const char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::optional<std::string> header_value_or_none(const HeaderList& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace qor
