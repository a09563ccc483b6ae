/*
 * Checks how timed local overrides sit on top of the stored settings, and how expiration texts
 * become clock times. A fake clock drives the override tests, so hours pass in one call. Values
 * are affixed with an expiration, the clock is moved, and a read then shows whether an override or
 * the stored value answers. Reads may themselves clean out expired overrides, so the order of
 * reads and clock moves within a test matters.
 */
#include <gtest/gtest.h>

#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/settings_test_support.hpp"

namespace qor {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr const char* kKey = "qor.Containment.IntervalSeconds";  // default 5

// The member order is needed: settings_ is built from the clock's function, and members are built
// from the top down. The hook records the key and value of each report, so a test can tell a
// report from an override that is really held.
class LocalOverridesTest : public ::testing::Test {
 protected:
  test::ScopedPlatform platform_{"Darwin"};
  test::FakeUtcClock clock_;
  ObelonAgentSettings settings_{clock_.as_function()};
  std::vector<std::pair<std::string, Json>> hook_calls_;

  void SetUp() override {
    settings_.set_change_reception_handler([this](ObelonAgentSettings&, const std::string& key, const SettingValue& v) {
      hook_calls_.emplace_back(key, v.json());
    });
  }
  std::chrono::system_clock::time_point in(std::chrono::system_clock::duration d) const { return clock_.now() + d; }
};

TEST_F(LocalOverridesTest, AnOverrideWinsUntilACleanAfterItsExpiration) {
  EXPECT_EQ(settings_.get(kKey), 5);
  settings_.affix_local_override(kKey, 2, in(hours(48)));
  settings_.affix_local_override(kKey, 1, in(hours(1)));  // earliest expiration wins, not the latest added
  EXPECT_EQ(settings_.get(kKey), 1);
  EXPECT_EQ(settings_.get(kKey, nullptr, false), 5);  // the map's value is untouched
  EXPECT_EQ(settings_.get_item(kKey).json(), 5);

  // The affix above cleaned, so 1 h and 61 s later a clean is due and drops the value 1, whose
  // hour is over. The 48 h override is left and answers 2; another 48 h on, it goes too.
  clock_.advance(hours(1) + seconds(61));
  EXPECT_EQ(settings_.get(kKey), 2);
  clock_.advance(hours(48));
  EXPECT_EQ(settings_.get(kKey), 5);
  EXPECT_TRUE(settings_.local_overrides_of(kKey).empty());
}

TEST_F(LocalOverridesTest, ExpiredOverridesStayUntilTheMinutelyClean) {
  settings_.affix_local_override(kKey, 1, in(seconds(10)));  // the affix cleans: last clean is now
  clock_.advance(seconds(30));
  EXPECT_EQ(settings_.get(kKey), 1);  // expired, but no clean is due yet
  clock_.advance(seconds(29));
  EXPECT_EQ(settings_.get(kKey), 1);
  clock_.advance(seconds(1));  // 60 s after the last clean
  EXPECT_EQ(settings_.get(kKey), 5);
}

// The third argument false reads past the overrides and leaves the clean time alone. The plain
// read after 120 s cleans although no override is held, and moves the clean time to the clock's
// now.
TEST_F(LocalOverridesTest, ReadsWithoutOverridesNeverClean) {
  const auto last_clean = settings_.local_overrides_last_clean();
  clock_.advance(seconds(120));
  settings_.get(kKey, nullptr, false);
  EXPECT_EQ(settings_.local_overrides_last_clean(), last_clean);
  settings_.get(kKey);
  EXPECT_EQ(settings_.local_overrides_last_clean(), clock_.now());
}

// A negative age since the last clean must count as not due. With the last clean at T, the reads
// happen at T-1h, T+59s and T+60s; the override ran out at T+1s but answers until the last of
// them.
TEST_F(LocalOverridesTest, AClockSetBackRunsNoCleanFromReads) {
  settings_.affix_local_override(kKey, 1, in(seconds(1)));
  const auto last_clean = settings_.local_overrides_last_clean();
  clock_.advance(-hours(1));
  EXPECT_EQ(settings_.get(kKey), 1);
  clock_.advance(hours(1) + seconds(59));
  EXPECT_EQ(settings_.get(kKey), 1);
  EXPECT_EQ(settings_.local_overrides_last_clean(), last_clean);
  clock_.advance(seconds(1));
  EXPECT_EQ(settings_.get(kKey), 5);
}

// A null override still hides the stored 5: the read answers with the caller's default, which is
// null unless one is given, as 42 is.
TEST_F(LocalOverridesTest, ANoneOverrideGivesTheCallersDefault) {
  settings_.affix_local_override(kKey, nullptr, in(hours(1)));
  EXPECT_EQ(settings_.get(kKey), nullptr);
  EXPECT_EQ(settings_.get(kKey, 42), 42);
}

struct TieCase {
  const char* name;
  Json first;
  Json second;
  Json expected;  // what get answers (5 is the map's value)
};

// With equal expirations the smaller value wins, whichever was affixed first: 2.5 is affixed
// before 3, but 3 after 5. Where two values have no order, the read falls back to the stored 5 and
// does not throw.
TEST_F(LocalOverridesTest, EqualExpirationsAreOrderedByValueWhereValuesCompare) {
  const std::vector<TieCase> cases = {
      {"numbers", 5, 3, 3},
      {"bool and integer", true, 0, 0},
      {"real and integer", 2.5, 3, 2.5},
      {"texts by code point", "b", "B", "B"},
      {"lists element-wise", Json::array({1, 3}), Json::array({1, 2, 9}), Json::array({1, 2, 9})},
      {"a list before its extension", Json::array({1, 2, 0}), Json::array({1, 2}), Json::array({1, 2})},
      {"number beside text", 3, "x", 5},
      {"two mappings", Json::object({{"a", 1}}), Json::object({{"a", 2}}), 5},
      {"none beside a value", nullptr, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObelonAgentSettings settings(clock_.as_function());
    const auto expiration = in(hours(1));
    settings.affix_local_override(kKey, c.first, expiration);
    settings.affix_local_override(kKey, c.second, expiration);
    EXPECT_EQ(settings.get(kKey), c.expected);
  }
}

TEST_F(LocalOverridesTest, AffixCallsTheHookEvenForAPairItDropsAtOnce) {
  settings_.affix_local_override(kKey, 7, in(-seconds(1)));
  EXPECT_EQ(settings_.get(kKey), 5);
  ASSERT_EQ(hook_calls_.size(), 1u);
  EXPECT_EQ(hook_calls_[0], (std::pair<std::string, Json>{kKey, 7}));
}

TEST_F(LocalOverridesTest, AnEqualPairIsHeldOnceButReportedTwice) {
  const auto expiration = in(hours(1));
  settings_.affix_local_override(kKey, Json::array({"10.0.0.1"}), expiration);
  settings_.affix_local_override(kKey, Json::array({"10.0.0.1"}), expiration);
  EXPECT_EQ(settings_.local_overrides_of(kKey).size(), 1u);
  EXPECT_EQ(hook_calls_.size(), 2u);
  EXPECT_EQ(settings_.get(kKey), Json::array({"10.0.0.1"}));
}

TEST_F(LocalOverridesTest, AFailingHookLeavesTheOverrideInForce) {
  settings_.set_change_reception_handler(
      [](ObelonAgentSettings&, const std::string&, const SettingValue&) { throw ValueError("hook"); });
  EXPECT_NO_THROW(settings_.affix_local_override(kKey, 9, in(hours(1))));
  EXPECT_EQ(settings_.get(kKey), 9);
}

TEST_F(LocalOverridesTest, AnOverrideAnswersForAKeyOutsideTheCatalogue) {
  EXPECT_THROW(settings_.get("qor.Local.Only"), PathLookupError);
  settings_.affix_local_override("qor.Local.Only", "on", in(hours(1)));
  EXPECT_EQ(settings_.get("qor.Local.Only"), "on");
  EXPECT_THROW(settings_.get("qor.Local.Only", nullptr, false), PathLookupError);
}

TEST_F(LocalOverridesTest, ADirectCleanDropsExpiredPairsAndEmptyKeys) {
  settings_.affix_local_override(kKey, 1, in(hours(1)));
  settings_.affix_local_override(kKey, 2, in(hours(2)));
  settings_.affix_local_override("qor.Containment.Enabled", true, in(hours(1)));
  // Only strictly earlier expirations are dropped: at 1 h both 1 h pairs stay, one second later
  // they go and the 2 h pair is left.
  settings_.clean_local_overrides(in(hours(1)));  // an expiration equal to the clean time stays
  EXPECT_EQ(settings_.local_overrides_of(kKey).size(), 2u);
  settings_.clean_local_overrides(in(hours(1) + seconds(1)));
  EXPECT_EQ(settings_.local_overrides_of(kKey).size(), 1u);
  EXPECT_TRUE(settings_.local_overrides_of("qor.Containment.Enabled").empty());
  // The clean time is the argument, not the clock's now, which has not moved here.
  EXPECT_EQ(settings_.local_overrides_last_clean(), in(hours(1) + seconds(1)));
}

TEST(ExpirationDateTimeTest, TextWithoutAZoneIsUtc) {
  using namespace std::chrono;
  const auto base = sys_days{year{2027} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
  const std::vector<std::pair<const char*, system_clock::time_point>> cases = {
      {"2027-01-02T03:04:05", base},
      {"2027-01-02 03:04:05", base},
      {"2027-01-02T03:04:05Z", base},
      {"2027-01-02T03:04:05+00:00", base},
      {"2027-01-02T05:04:05+02:00", base},
      {"2027-01-02T03:04:05.250000", base + milliseconds(250)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_expiration_datetime(text), expected) << text;
  }
  for (const char* bad : {"", "tomorrow", "2027-01-02", "2027-13-02T03:04:05", "2027-01-02T03:04:05 junk"}) {
    EXPECT_THROW(parse_expiration_datetime(bad), ValueError) << bad;
  }
}

TEST(ExpirationDateTimeTest, AZonelessExpirationCannotPoisonLaterReads) {
  test::ScopedPlatform platform("Darwin");
  test::FakeUtcClock clock;
  ObelonAgentSettings settings(clock.as_function());
  // Were this pair still held, its expiration would be the earliest and the read would give 1.
  settings.affix_local_override(kKey, 1, parse_expiration_datetime("2000-01-01T00:00:00"));
  settings.affix_local_override(kKey, 2, clock.now() + std::chrono::hours(1));
  clock.advance(std::chrono::minutes(2));
  EXPECT_EQ(settings.get(kKey), 2);
  EXPECT_EQ(settings.get("qor.Containment.Enabled"), false);
}

}  // namespace
}  // namespace qor
