// Reply header helpers: a header lookup that tolerates letter case, the
// strict reading of the two HTTP date layouts, the Date, Expires and
// Cache-Control readers, their combination into an expiry time, and the
// expiry of a reply record capped at a caller's maximum interval.
//
// Time points are UTC with microsecond resolution and carry no zone. Every
// reading of "now" goes through an injectable clock (the system clock when
// none is given). The date reader is locale-free: English names only,
// whatever the process locale.
//
// Pure functions with no shared state; any thread may call; nothing blocks.
// Nothing here catches a failure: a max-age that is not a number raises
// ValueError, a time out of range raises OverflowError.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/qor_logtools.hpp"
#include "server/qor_ObelonServerExchange.hpp"

namespace qor {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
// The same type as the settings' clock, so one injected clock serves both.
using HttpClock = std::function<std::chrono::system_clock::time_point()>;
using TimeSpan = std::chrono::microseconds;

inline constexpr std::string_view RFC_1123_FORMAT = "%a, %d %b %Y %H:%M:%S GMT";
inline constexpr std::string_view RFC_850_FORMAT = "%A, %d-%b-%y %H:%M:%S GMT";

// The current UTC time from the system clock.
UtcTime utc_now();
// "2022-11-15 08:12:31", with ".ffffff" only when the microseconds are not zero.
std::string utc_time_text(UtcTime value);

// The value under exactly `header_name` when it is not empty; otherwise the
// first entry, in mapping order, whose name matches in any letter case, when
// its value is not empty; otherwise `default_value`.
std::optional<std::string> get_header(const HeaderList& headers, std::string_view header_name,
                                      std::optional<std::string> default_value = std::nullopt);

// Whether the bytes hold nothing but ASCII white space (space, tab, line
// feed, vertical tab, form feed, carriage return); true for no bytes.
bool ascii_blank(std::string_view bytes);
// The value stored under exactly `name`, or none.
std::optional<std::string> header_value_or_none(const HeaderList& headers, std::string_view name);

// The whole text in RFC_1123_FORMAT, else in RFC_850_FORMAT, as a valid
// date and time; none otherwise.
std::optional<UtcTime> _try_parse_http_date(std::string_view target);

// Readers of one header each. A header present only in another letter case
// counts as absent.
std::optional<UtcTime> try_parse_date_header(const HeaderList& headers);
std::optional<UtcTime> try_parse_expires_header(const HeaderList& headers);
// The first "max-age=<seconds>" directive; raises ValueError when its value
// is not a number.
std::optional<TimeSpan> try_parse_cache_control_header(const HeaderList& headers);

// Date (or now) plus a non-zero max-age; else the Expires time unless it is
// before the base; else none.
std::optional<UtcTime> try_get_cache_expiration_from_headers(const HeaderList& headers,
                                                             const HttpClock& clock = nullptr);

// How long a reply stays fresh from its receipt, measured on the clock that
// sent it: a non-zero max-age (a negative one as zero), else Expires minus
// the reply's Date (minus now when it has no Date) unless that is negative;
// else none. Never negative. A server clock that is behind or ahead moves
// neither.
std::optional<TimeSpan> try_get_cache_lifetime_from_headers(const HeaderList& headers,
                                                            const HttpClock& clock = nullptr);

// The soonest a content refresh (prefilter definitions, tip sets) follows
// the last one, whatever a reply's caching headers or a maximum interval
// say: five minutes.
inline constexpr double kMinRefreshIntervalSeconds = 300.0;

// The reply's expiry capped at `datetime_now` + `max_interval_seconds`
// (never none), with the three "Progressing" lines and one "is Complete"
// line at debug level. Without a logger the lines go to the module logger
// "qor_ObelonServerInterface".
UtcTime get_expiration_from_response(const ObelonServerResponse* response, double max_interval_seconds,
                                     std::optional<UtcTime> datetime_now = std::nullopt,
                                     const LoggingModule* logger = nullptr,
                                     const HttpClock& clock = nullptr);

}  // namespace qor
