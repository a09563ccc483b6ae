// Fuzzes the HTTP date reader and the Date, Expires and Cache-Control
// readers with their combinations: the expiry, and the lifetime a reply's
// caching headers give from its receipt, which is never negative. Input: one
// header value per line, given in turn to "Date", "Expires" and
// "Cache-Control" (missing lines leave the header out).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "server/qor_httptools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)qor::_try_parse_http_date(input);

  static constexpr const char* kNames[] = {"Date", "Expires", "Cache-Control"};
  qor::HeaderList headers;
  std::size_t start = 0;
  for (const char* name : kNames) {
    if (start > input.size()) break;
    const std::size_t end = input.find('\n', start);
    headers.set(name, std::string(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const qor::HttpClock clock = [] { return std::chrono::sys_days(std::chrono::year_month_day(
                                          std::chrono::year(2022), std::chrono::November, std::chrono::day(15))); };
  (void)qor::try_parse_date_header(headers);
  (void)qor::try_parse_expires_header(headers);
  try {
    (void)qor::try_parse_cache_control_header(headers);
    if (const auto expiry = qor::try_get_cache_expiration_from_headers(headers, clock)) {
      (void)qor::utc_time_text(*expiry);
    }
  } catch (const qor::ValueError&) {     // a max-age that is not a number
  } catch (const qor::OverflowError&) {  // a span or time out of range
  }
  try {
    const auto lifetime = qor::try_get_cache_lifetime_from_headers(headers, clock);
    if (lifetime && lifetime->count() < 0) std::abort();
  } catch (const qor::ValueError&) {
  } catch (const qor::OverflowError&) {
  }
  return 0;
}
