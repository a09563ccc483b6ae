#include "common/qor_timetools.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "common/qor_errors.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// Sets the host zone for one test and restores it afterwards.
class TimetoolsLocalZone {
 public:
  explicit TimetoolsLocalZone(const std::string& tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~TimetoolsLocalZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<test::ScopedEnv> env_;
};

constexpr const char* kPlusOne = "XYZ-1";                            // one hour ahead, no daylight saving
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";  // with daylight saving

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const PyError& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
  return "no error";
}

TEST(GetDatetimeFromIsoFormat, ReadsTheBasicAndExtendedForms) {
  struct Row {
    std::string text;
    std::string expected;  // isoformat of the result
  };
  const Row rows[] = {
      {"20200101T120000", "2020-01-01T12:00:00"},
      {"20200101T120000Z", "2020-01-01T12:00:00+00:00"},
      {"20200101T120000+0100", "2020-01-01T12:00:00+01:00"},
      {"20200101T120000+010030", "2020-01-01T12:00:00+01:00:30"},
      {"2020-01-01T12:00:00Z", "2020-01-01T12:00:00+00:00"},
      {"2020-01-01T12:00:00.1234567Z", "2020-01-01T12:00:00.123457+00:00"},
      {"2020-01-01T12:00:00.1234567", "2020-01-01T12:00:00.123457"},
      {"2020-01-01T12:00:00.123", "2020-01-01T12:00:00.123000"},
      {"2020-01-01T12:00:00.123456+05:30", "2020-01-01T12:00:00.123456+05:30"},
      {"2020-01-01T12:30", "2020-01-01T12:30:00"},
      {"2020-01-01T12", "2020-01-01T12:00:00"},
      {"2020-01-01T12:00:00+01:00", "2020-01-01T12:00:00+01:00"},
      {"2020-01-01T12:00:00-05:00", "2020-01-01T12:00:00-05:00"},
      {"2020-01-01T12:00:00+01:00:30.500000", "2020-01-01T12:00:00+01:00:30.500000"},
      {"2020-02-29T23:59:59.999999", "2020-02-29T23:59:59.999999"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(get_datetime_from_iso_format(row.text).isoformat(), row.expected) << row.text;
  }
}

TEST(GetDatetimeFromIsoFormat, RefusesWithItsOwnMessages) {
  struct Row {
    std::optional<std::string> text;
    std::string expected;
  };
  const Row rows[] = {
      {std::nullopt, "TypeError: timestamp must be a string"},
      {"2020-01-01T12:00:00.1.2+01:00Z", "ValueError: invalid ISO 8601 , only one instance of '.' supported"},
      {"2020-01-01T12:00:00+01:00+01:00", "ValueError: invalid timestamp, only one instance of '+' supported"},
      {"2020-01-01T12:00:00ZZ", "ValueError: invalid timestamp, only one instance of 'Z' supported"},
      {"2020-01-01T12:00:00+01:00Z", "ValueError: only one form of timezone supported, received both + and Z"},
      {"2020-01-01 12:00:00", "ValueError: invalid ISO 8601 datetime format; expected 1 T and got 0"},
      {"2020-01-01TT12:00:00", "ValueError: invalid ISO 8601 datetime format; expected 1 T and got 2"},
      {"2020-01-01T12:00:00.12", "ValueError: Invalid isoformat string: '2020-01-01T12:00:00.12'"},
      {"2020-01-01T12:00:00.123-05:00", "ValueError: could not convert string to float: '.123-05:00'"},
      {"2020-01-01T12:00:00Zx", "ValueError: Invalid isoformat string: '2020-01-01T12:00:00Zx'"},
      {"2020-01-01T12:00:00z", "ValueError: Invalid isoformat string: '2020-01-01T12:00:00z'"},
      {"20200101T120000-0500", "ValueError: Invalid isoformat string: '20200101T120000-0500'"},
      {"20200101T1200", "ValueError: time data '20200101T1200' does not match format '%Y%m%dT%H%M%S'"},
      {"20200101T120000X", "ValueError: time data '20200101T120000X' does not match format '%Y%m%dT%H%M%S%z'"},
      {"2020-02-30T12:00", "ValueError: day is out of range for month"},
      {"2020-13-01T12:00", "ValueError: month must be in 1..12"},
      {"2020-01-01T24:00", "ValueError: hour must be in 0..23"},
      {"2020-01-01T12:00:00+24:00", "ValueError: offset must be a timedelta strictly between "
                                    "-timedelta(hours=24) and timedelta(hours=24)."},
      // A long fraction that reduces to 1.0 leaves "0", which is no fraction.
      {"2020-01-01T12:00:00.9999999Z", "ValueError: Invalid isoformat string: '2020-01-01T12:00:00.0+00:00'"},
  };
  for (const auto& row : rows) {
    const std::optional<std::string_view> arg =
        row.text ? std::optional<std::string_view>(*row.text) : std::nullopt;
    EXPECT_EQ(error_text([&] { get_datetime_from_iso_format(arg); }), row.expected) << row.text.value_or("None");
  }
}

TEST(WindowsTimestamps, RoundTripMicrosecondsAndReadTicks) {
  const DateTime new_year{2020, 1, 1, 0, 0, 0, 0, std::nullopt};
  EXPECT_EQ(from_local_datetime_to_local_win_timestamp(new_year), 13222310400000000);
  EXPECT_EQ(from_local_win_timestamp_to_local_datetime(13222310400000000), new_year);
  EXPECT_EQ(from_local_win_timestamp_to_local_datetime(132223104000000000), new_year);
  // Through doubles, as the stored values were made: one below the exact count.
  EXPECT_EQ(from_local_datetime_to_local_win_timestamp(DateTime{1999, 12, 31, 23, 59, 59, 999999, std::nullopt}),
            12591158399999998);
  EXPECT_EQ(from_local_win_timestamp_to_local_datetime(133642316967890123).isoformat(), "2024-06-30T14:34:56.789012");
  // A negative count of 17 digits has 18 characters and is read as ticks.
  EXPECT_EQ(from_local_win_timestamp_to_local_datetime(-12345678901234567).isoformat(), "1561-11-18T00:28:29.876543");
  EXPECT_EQ(from_local_win_timestamp_to_local_datetime(0), WindowsEpoch::as_datetime());
}

TEST(WindowsTimestamps, RefuseAwareTimesAndOutOfRangeCounts) {
  DateTime aware{2020, 1, 1, 0, 0, 0, 0, std::chrono::microseconds(0)};
  EXPECT_EQ(error_text([&] { from_local_datetime_to_local_win_timestamp(aware); }),
            "TypeError: can't subtract offset-naive and offset-aware datetimes");
  EXPECT_EQ(error_text([] { from_local_win_timestamp_to_local_datetime(9'000'000'000'000'000'000); }),
            "ValueError: date value out of range");
}

TEST(LocalToUtc, UsesTheHostZoneAndDiscardsACarriedOffset) {
  TimetoolsLocalZone zone(kPlusOne);
  const DateTime aware_plus_five{2020, 1, 1, 12, 0, 0, 0, std::chrono::hours(5)};
  EXPECT_EQ(from_local_datetime_to_utc_datetime(aware_plus_five).isoformat(), "2020-01-01T11:00:00+00:00");
  EXPECT_EQ(from_local_datetime_to_utc_datetime(DateTime{2020, 1, 1, 0, 30, 0, 250, std::nullopt}).isoformat(),
            "2019-12-31T23:30:00.000250+00:00");
  EXPECT_EQ(from_local_timestamp_to_utc_datetime(1577880000.5).isoformat(), "2020-01-01T12:00:00.500000+00:00");
  EXPECT_EQ(from_local_win_timestamp_to_utc_datetime(13222310400000000).isoformat(), "2019-12-31T23:00:00+00:00");
}

TEST(LocalToUtc, FollowsDaylightSaving) {
  TimetoolsLocalZone zone(kCentralEurope);
  EXPECT_EQ(from_local_datetime_to_utc_datetime(DateTime{2020, 7, 1, 12, 0, 0, 0, std::nullopt}).isoformat(),
            "2020-07-01T10:00:00+00:00");
  EXPECT_EQ(from_local_datetime_to_utc_datetime(DateTime{2020, 1, 1, 12, 0, 0, 0, std::nullopt}).isoformat(),
            "2020-01-01T11:00:00+00:00");
}

TEST(AuthLogTimestring, ReadsCommonFormsAsLocalTime) {
  TimetoolsLocalZone zone(kPlusOne);
  std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  const std::string year = std::to_string(today.tm_year + 1900);
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"Mar  5 14:07:09 2024", "2024-03-05T13:07:09+00:00"},
      {"Tue Mar 5 14:07:09 CET 2024", "2024-03-05T13:07:09+00:00"},
      {"2024-03-05 14:07:09", "2024-03-05T13:07:09+00:00"},
      {"2024-03-05T14:07:09.250+05:00", "2024-03-05T13:07:09.250000+00:00"},  // the zone is ignored
      {"2024-03-05", "2024-03-04T23:00:00+00:00"},
      // Without a year the current one is taken, even when the date lies ahead.
      {"Dec 31 23:30:00", year + "-12-31T22:30:00+00:00"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(from_local_auth_log_timestring_to_utc_datetime(row.text).isoformat(), row.expected) << row.text;
  }
  EXPECT_EQ(error_text([] { from_local_auth_log_timestring_to_utc_datetime("sshd[812]: Accepted"); }),
            "ValueError: Unknown string format: sshd[812]: Accepted");
  EXPECT_EQ(error_text([] { from_local_auth_log_timestring_to_utc_datetime("Feb 30 10:00:00 2023"); }),
            "ValueError: day is out of range for month");
}

TEST(NumberReaders, FollowPythonsTexts) {
  EXPECT_EQ(python_float_from_text(" 1.5 "), 1.5);
  EXPECT_EQ(python_float_from_text("-.5e1"), -5.0);
  EXPECT_EQ(python_int_from_text("+42"), 42);
  EXPECT_EQ(error_text([] { python_float_from_text("1.2.3"); }), "ValueError: could not convert string to float: '1.2.3'");
  EXPECT_EQ(error_text([] { python_float_from_text("0x1p3"); }), "ValueError: could not convert string to float: '0x1p3'");
  EXPECT_EQ(error_text([] { python_int_from_text(""); }), "ValueError: invalid literal for int() with base 10: ''");
}

}  // namespace
}  // namespace qor
