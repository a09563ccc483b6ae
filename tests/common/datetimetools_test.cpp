/*
 * Pins the reading of durations that begin with PT and the writing of local times with the host's
 * UTC offset. The parser insists on the upper-case prefix but is lenient about what surrounds the
 * parts it knows, and its errors are compared by their full message. The formatting cases switch
 * the time zone of the whole process through LocalZone, so each one sits in its own block and ends
 * before the next zone is set.
 */
#include "common/qor_datetimetools.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "common/qor_errors.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Sets TZ for one scope; tzset makes the C library read the changed variable.
class LocalZone {
 public:
  explicit LocalZone(const std::string& tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~LocalZone() {
    // The optional lets the variable go before tzset runs. A plain member would be destroyed only
    // after this body, when tzset had already read TZ.
    env_.reset();
    tzset();
  }

 private:
  std::optional<test::ScopedEnv> env_;
};

TEST(ParseIsoduration, ReadsEachDesignatorOnce) {
  struct Row {
    std::string text;
    microseconds expected;
  };
  // One week and two days are 9 days, so 9 * 24 + 3 hours. Half microseconds round to the even
  // neighbour: 0.5 gives 0, 1.5 gives 2. Text before PT, digits without a designator and a
  // repeated designator are ignored.
  const Row rows[] = {
      {"PT5M", minutes(5)},
      {"PT1H30M", hours(1) + minutes(30)},
      {"PT1.5H", hours(1) + minutes(30)},
      {"PT1W2D3H4M5S", hours(9 * 24 + 3) + minutes(4) + seconds(5)},
      {"PT-5M", minutes(-5)},
      {"PT0.0000005S", microseconds(0)},
      {"PT0.0000015S", microseconds(2)},
      {"PT0.5S", microseconds(500000)},
      {"xPT5M", minutes(5)},
      {"PT5M3", minutes(5)},
      {"PT1H2H", hours(1)},
      {"PT", microseconds(0)},
      {"PT +2S", seconds(2)},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_isoduration(row.text), row.expected) << row.text;
}

TEST(ParseIsoduration, RefusesWithItsMessages) {
  struct Row {
    std::optional<std::string> text;
    std::string expected;
  };
  // In "PT5M1H" everything up to the H is taken as the hours, hence '5M1' in the message. "P1DT2H"
  // fails earlier, as P and T are not adjacent.
  const Row rows[] = {
      {std::nullopt, "source is None"},
      {"", "source is None"},
      {"P1D", "Missing prefix"},
      {"P1DT2H", "Missing prefix"},
      {"pt5m", "Missing prefix"},
      {"PT5M1H", "invalid literal for int() with base 10: '5M1'"},
      {"PTH", "invalid literal for int() with base 10: ''"},
      {"PT1.5.0H", "could not convert string to float: '1.5.0'"},
      {"PT9999999999W", "days must have magnitude <= 999999999"},
  };
  for (const auto& row : rows) {
    const std::optional<std::string_view> arg =
        row.text ? std::optional<std::string_view>(*row.text) : std::nullopt;
    try {
      parse_isoduration(arg);
      ADD_FAILURE() << "no error for " << row.text.value_or("None");
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.expected) << row.text.value_or("None");
    }
  }
}

TEST(ParseIsoduration, SpansBeyondTheMicrosecondRangeRaiseOverflow) {
  // Under the day limit, past 2^63 microseconds either way.
  for (const char* text : {"PT44444444444443S", "PT-44444444444443S", "PT9223372036855S"}) {
    EXPECT_THROW(parse_isoduration(text), OverflowError) << text;
  }
  // The 64-bit limit is 9223372036854775807 microseconds, so 9223372036853 seconds still fit and
  // 9223372036855 do not.
  EXPECT_EQ(parse_isoduration("PT9223372036853S"), std::chrono::microseconds(9223372036853000000LL));
}

TEST(FormatDatetimeWithLocalTimezone, WritesTheHostOffsetAtThatTime) {
  {
    // POSIX zone strings count hours west of Greenwich, so -1 means one hour ahead of UTC.
    LocalZone zone("XYZ-1");
    EXPECT_EQ(format_datetime_with_local_timezone_as_iso8601(DateTime{2020, 1, 1, 12, 0, 0, 0, std::nullopt}),
              "2020-01-01T12:00:00+01:00");
    EXPECT_EQ(format_datetime_with_local_timezone_as_iso8601(DateTime{2020, 1, 1, 12, 0, 0, 500000, std::nullopt}),
              "2020-01-01T12:00:00.500000+01:00");
    // A carried offset is replaced, the fields stay.
    EXPECT_EQ(format_datetime_with_local_timezone_as_iso8601(DateTime{2020, 1, 1, 12, 0, 0, 0, hours(5)}),
              "2020-01-01T12:00:00+01:00");
  }
  {
    // Summer time runs from the last Sunday of March to the last Sunday of October, so July gets
    // +02:00, not the standard +01:00.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(format_datetime_with_local_timezone_as_iso8601(DateTime{2020, 7, 1, 12, 0, 0, 0, std::nullopt}),
              "2020-07-01T12:00:00+02:00");
  }
  {
    LocalZone zone("UTC0");
    EXPECT_EQ(format_datetime_with_local_timezone_as_iso8601(DateTime{2020, 7, 1, 12, 0, 0, 0, std::nullopt}),
              "2020-07-01T12:00:00+00:00");
  }
  {
    LocalZone zone("XYZ+5:30");  // five and a half hours behind
    EXPECT_EQ(format_datetime_with_local_timezone_as_iso8601(DateTime{2020, 7, 1, 12, 0, 0, 0, std::nullopt}),
              "2020-07-01T12:00:00-05:30");
  }
}

}  // namespace
}  // namespace qor
