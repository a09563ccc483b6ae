// Reply header helpers and expiry: header lookup, the two date layouts,
// the Cache-Control reader, their combination and the capped reply expiry,
// all on a fixed clock.
#include "server/qor_httptools.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "common/qor_errors.hpp"
#include "support/qor_fake_core.hpp"

namespace {

using namespace std::chrono;
using qor::HeaderList;
using qor::UtcTime;

UtcTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return UtcTime(sys_days(year_month_day{year(y), month(mo), day(d)})) + hours(h) + minutes(mi) + seconds(s);
}

const UtcTime kNow = at(2022, 11, 15, 9, 0, 0);
const qor::HttpClock kFixedClock = [] { return kNow; };

TEST(GetHeader, LooksUpExactThenFirstCaseInsensitiveMatch) {
  struct Case {
    HeaderList headers;
    const char* name;
    std::optional<std::string> fallback;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"content-type", "text/plain"}}, "Content-Type", "", "text/plain"},
      {{{"ETag", ""}}, "ETag", std::nullopt, std::nullopt},
      {{{"ETag", ""}, {"etag", "x"}}, "ETag", std::nullopt, std::nullopt},
      {{{"date", "a"}, {"Date", "b"}}, "Date", "", "b"},
      {{{"date", "a"}, {"DATE", "b"}}, "Date", "", "a"},
      {{{"X", "  "}}, "x", std::nullopt, "  "},  // blanks are a value, returned untrimmed
      {{}, "Anything", "fallback", "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qor::get_header(c.headers, c.name, c.fallback), c.expected);
  }
}

TEST(HttpDate, ReadsTheTwoLayoutsStrictly) {
  struct Case {
    const char* value;
    std::optional<UtcTime> expected;
  };
  const Case cases[] = {
      {"Tue, 15 Nov 2022 08:12:31 GMT", at(2022, 11, 15, 8, 12, 31)},
      {"  Tue, 15 Nov 2022 08:12:31 GMT \t", at(2022, 11, 15, 8, 12, 31)},
      {"Tuesday, 15-Nov-22 08:12:31 GMT", at(2022, 11, 15, 8, 12, 31)},
      {"Tuesday, 15-Nov-69 08:12:31 GMT", at(1969, 11, 15, 8, 12, 31)},
      {"Tuesday, 15-Nov-68 08:12:31 GMT", at(2068, 11, 15, 8, 12, 31)},
      {"tue, 15 nov 2022 08:12:31 GMT", at(2022, 11, 15, 8, 12, 31)},  // names in any case
      {"Sun, 29 Feb 2024 23:59:59 GMT", at(2024, 2, 29, 23, 59, 59)},
      {"Tue Nov 15 08:12:31 2022", std::nullopt},  // asctime form
      {"Tue, 15 Nov 2022 08:12:31 UTC", std::nullopt},
      {"Tue, 31 Apr 2022 08:12:31 GMT", std::nullopt},
      {"Tue, 29 Feb 2023 08:12:31 GMT", std::nullopt},
      {"Tue, 15 Nov 2022 24:00:00 GMT", std::nullopt},
      {"Tue, 15 Nov 2022 08:12:60 GMT", std::nullopt},
      {"Tue, 15 Nov 2022 08:12:31 GMT junk", std::nullopt},
      {"Tue, 15 Nov 2022 08:12:31", std::nullopt},
      {"Tuesday, 15 Nov 2022 08:12:31 GMT", std::nullopt},  // full name in the short layout
      {"Tue, 15-Nov-22 08:12:31 GMT", std::nullopt},        // short name in the long layout
      {"Tue, 5 Nov 2022 08:12:31 GMT", std::nullopt},
      {"Tue, 15 Nov 22 08:12:31 GMT", std::nullopt},
      {"Tue, +5 Nov 2022 08:12:31 GMT", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(qor::try_parse_date_header(HeaderList{{"Date", c.value}}), c.expected);
    EXPECT_EQ(qor::try_parse_expires_header(HeaderList{{"Expires", c.value}}), c.expected);
  }
}

TEST(HttpDate, IgnoresTheProcessLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(qor::_try_parse_http_date("Tue, 15 Nov 2022 08:12:31 GMT"), at(2022, 11, 15, 8, 12, 31));
  EXPECT_EQ(qor::_try_parse_http_date("Di, 15 Nov 2022 08:12:31 GMT"), std::nullopt);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(HttpDate, ReadersWantTheExactName) {
  const HeaderList lower{{"date", "Tue, 15 Nov 2022 08:12:31 GMT"}, {"expires", "Tue, 15 Nov 2022 10:00:00 GMT"},
                         {"cache-control", "max-age=60"}};
  EXPECT_EQ(qor::try_parse_date_header(lower), std::nullopt);
  EXPECT_EQ(qor::try_parse_expires_header(lower), std::nullopt);
  EXPECT_EQ(qor::try_parse_cache_control_header(lower), std::nullopt);
  EXPECT_EQ(qor::try_get_cache_expiration_from_headers(lower, kFixedClock), std::nullopt);
}

TEST(CacheControl, ReadsTheFirstMaxAge) {
  struct Case {
    const char* value;
    std::optional<microseconds> expected;
  };
  const Case cases[] = {
      {"max-age=3600", seconds(3600)},
      {"no-cache, max-age=60", seconds(60)},
      {"max-age=60, max-age=10", seconds(60)},
      {"max-age = 60", seconds(60)},
      {"max-age=1.5", milliseconds(1500)},
      {"max-age=-30", seconds(-30)},
      {"public, max-age=0", microseconds(0)},
      {"s-maxage=60", std::nullopt},
      {"Max-Age=60", std::nullopt},
      {"max-age", std::nullopt},
      {"max-age, private", std::nullopt},
      {" , ,", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(qor::try_parse_cache_control_header(HeaderList{{"Cache-Control", c.value}}), c.expected);
  }
  for (const char* bad : {"max-age=abc", "max-age=\"60\"", "max-age=1=2", "no-store, max-age="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(qor::try_parse_cache_control_header(HeaderList{{"Cache-Control", bad}}), qor::ValueError);
  }
  // 20003000749955 s is inside the span bound of 999999999 days but past
  // what 64-bit microseconds hold.
  for (const char* huge : {"max-age=inf", "max-age=1e300", "max-age=0020000300074955"}) {
    SCOPED_TRACE(huge);
    EXPECT_THROW(qor::try_parse_cache_control_header(HeaderList{{"Cache-Control", huge}}), qor::OverflowError);
  }
}

TEST(CacheExpiration, CombinesDateMaxAgeAndExpires) {
  const char* D = "Tue, 15 Nov 2022 08:00:00 GMT";
  const UtcTime d = at(2022, 11, 15, 8);
  struct Case {
    const char* label;
    HeaderList headers;
    std::optional<UtcTime> expected;
  };
  const Case cases[] = {
      {"max-age wins; Expires not read",
       {{"Date", D}, {"Cache-Control", "max-age=60"}, {"Expires", "garbage"}}, d + seconds(60)},
      {"zero max-age falls back to Expires",
       {{"Date", D}, {"Cache-Control", "max-age=0"}, {"Expires", "Tue, 15 Nov 2022 09:30:00 GMT"}},
       at(2022, 11, 15, 9, 30)},
      {"zero max-age and no Expires", {{"Date", D}, {"Cache-Control", "max-age=0"}}, std::nullopt},
      {"Expires equal to Date", {{"Date", D}, {"Expires", D}}, d},
      {"Expires before Date", {{"Date", D}, {"Expires", "Tue, 15 Nov 2022 07:59:59 GMT"}}, std::nullopt},
      {"negative max-age", {{"Date", D}, {"Cache-Control", "max-age=-30"}}, d - seconds(30)},
      {"no Date: now plus max-age", {{"Cache-Control", "max-age=60"}}, kNow + seconds(60)},
      {"unreadable Date: now plus max-age", {{"Date", "yesterday"}, {"Cache-Control", "max-age=60"}},
       kNow + seconds(60)},
      {"no Date, Expires before now", {{"Expires", "Tue, 15 Nov 2022 08:59:59 GMT"}}, std::nullopt},
      {"no Date, Expires after now", {{"Expires", "Tue, 15 Nov 2022 09:00:01 GMT"}}, kNow + seconds(1)},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(qor::try_get_cache_expiration_from_headers(c.headers, kFixedClock), c.expected);
  }
}

TEST(ReplyExpiration, CapsAtTheCeilingWithItsLines) {
  const UtcTime datetime_now = at(2022, 11, 15, 12);
  const double max_interval = 43200.0;
  const UtcTime ceiling = datetime_now + hours(12);
  const std::string ceiling_text = "2022-11-16 00:00:00";
  // The headers' base is the clock (kNow = 09:00), not datetime_now.
  struct Case {
    const char* label;
    std::optional<HeaderList> headers;  // none: no reply at all
    UtcTime expected;
    std::string final_line;
  };
  const Case cases[] = {
      {"no reply", std::nullopt, ceiling, "Expiration(" + ceiling_text + ", No Response Data)"},
      {"no caching headers", HeaderList{{"Server", "x"}}, ceiling,
       "Expiration(" + ceiling_text + ", Empty Expiration from Headers)"},
      {"Expires before Date",
       HeaderList{{"Date", "Tue, 15 Nov 2022 08:00:00 GMT"}, {"Expires", "Tue, 15 Nov 2022 07:00:00 GMT"}}, ceiling,
       "Expiration(" + ceiling_text + ", Empty Expiration from Headers)"},
      {"max-age=0, no Expires", HeaderList{{"Cache-Control", "max-age=0"}}, ceiling,
       "Expiration(" + ceiling_text + ", Empty Expiration from Headers)"},
      {"later than the ceiling", HeaderList{{"Cache-Control", "max-age=86400"}}, ceiling,
       "Expiration(" + ceiling_text + ", Ceiling Hit)"},
      {"equal to the ceiling", HeaderList{{"Date", "Wed, 16 Nov 2022 00:00:00 GMT"}, {"Expires", "Wed, 16 Nov 2022 00:00:00 GMT"}},
       ceiling, "Expiration(" + ceiling_text + ", Expiration Processed)"},
      {"before datetime_now", HeaderList{{"Cache-Control", "max-age=1.25"}}, kNow + milliseconds(1250),
       "Expiration(2022-11-15 09:00:01.250000, Expiration Processed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    qor::test::LogCapture capture;
    std::optional<qor::ObelonServerResponse> response;
    if (c.headers) {
      response = qor::ObelonServerResponse("h", "/", true, false, "GET", {}, std::nullopt, 200, "OK", *c.headers,
                                           std::string());
    }
    const UtcTime result = qor::get_expiration_from_response(response ? &*response : nullptr, max_interval,
                                                             datetime_now, nullptr, kFixedClock);
    EXPECT_EQ(result, c.expected);
    const std::vector<std::string> expected_lines = {
        "GetExpirationFromResponse for qor_ObelonServerInterface Progressing with MaxIntervalSeconds(43200.000000).",
        "GetExpirationFromResponse for qor_ObelonServerInterface Progressing with DateTimeNow(2022-11-15 12:00:00).",
        "GetExpirationFromResponse for qor_ObelonServerInterface Progressing with MaxDateTime(" + ceiling_text + ").",
        "GetExpirationFromResponse for qor_ObelonServerInterface is Complete with " + c.final_line + ".",
    };
    EXPECT_EQ(capture.messages(), expected_lines);
  }
}

TEST(ReplyExpiration, BadMaxAgeRaisesAfterTheProgressingLines) {
  qor::test::LogCapture capture;
  const qor::LoggingModule logger("qor_TipSetProviderInstrument");
  const qor::ObelonServerResponse response("h", "/", true, false, "GET", {}, std::nullopt, 200, "OK",
                                           HeaderList{{"Cache-Control", "max-age=soon"}}, std::string());
  EXPECT_THROW(qor::get_expiration_from_response(&response, 60.0, std::nullopt, &logger, kFixedClock),
               qor::ValueError);
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GetExpirationFromResponse for qor_TipSetProviderInstrument Progressing with "
                      "MaxIntervalSeconds(60.000000).");
  EXPECT_EQ(lines[1], "GetExpirationFromResponse for qor_TipSetProviderInstrument Progressing with "
                      "DateTimeNow(2022-11-15 09:00:00).");
  for (const auto& line : lines) EXPECT_EQ(line.find("is Complete"), std::string::npos);
}

}  // namespace
