#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/settings_test_support.hpp"

namespace qor {
namespace {

struct HashCase {
  const char* name;
  Json value;
  const char* json;
  const char* hash;
};

TEST(SettingHashTest, CanonicalTextAndDigestMatchTheServer) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<HashCase> cases = {
      {"none", nullptr, "null", "37A6259CC0C1DAE299A7866489DFF0BD"},
      {"true", true, "true", "B326B5062B2F0E69046810717534CB09"},
      {"integer one", 1, "1", "C4CA4238A0B923820DCC509A6F75849B"},
      {"real one", 1.0, "1.0", "E4C2E8EDAC362ACAB7123654B9E73432"},
      {"nested", Json::parse(R"({"a":1,"b":[1,2.5,"x"]})"), R"({"a":1,"b":[1,2.5,"x"]})",
       "D692F7F55882FA3059DF66F58591DBD6"},
      {"members sorted", Json::parse(R"({"b":1,"a":2})"), R"({"a":2,"b":1})", "620A7530F307C3F3F111D443A4109815"},
      {"e acute", "\xC3\xA9", R"("\u00e9")", "D1AAD59345F1F37ECC833DABC76EC5EF"},
      {"astral", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")", "70D9D3240F9ECB81F997BD8406E8790E"},
      {"delete", "\x7f", R"("\u007f")", "708BD8C24A8044E369F53266B63A55C2"},
      {"solidus", "a/b", R"("a/b")", "6EEAFEBE7EC2290F5B51CEDE14503393"},
      {"escapes", "tab\t\"q\"\\", R"("tab\t\"q\"\\")", "672C556F1E83DD0BE268D91350ABA4DF"},
      {"1e16", 1e16, "1e+16", "17AD58A7AB5201DECB18B0996A327592"},
      {"1e-05", 1e-05, "1e-05", "0E6C77CAFF4E0AC45FC1951E85BBFF6A"},
      {"0.0001", 0.0001, "0.0001", "AC382D58B1125BB9AEAF1A83EBF5E9C6"},
      {"0.1", 0.1, "0.1", "CB5AE17636E975F9BF71DDF5BC542075"},
      {"1.5e300", 1.5e300, "1.5e+300", "2139EE3BCD43893EC117CA8C2DD00824"},
      {"negative zero", -0.0, "-0.0", "E80C77464A0CFAF2C46A5574F6BC76B9"},
      {"nan", nan, "NaN", "7ECFB3BF076A6A9635F975FE96AC97FD"},
      {"infinity", inf, "Infinity", "EB2AC5B04180D8D6011A016AEB8F75B3"},
      {"negative", -5, "-5", "47C1B025FA18EA96C33FBB6718688C0F"},
      {"big", 12345678901234567890ull, "12345678901234567890", "FD85E62D9BEB45428771EC688418B271"},
      {"empty list", Json::array(), "[]", "D751713988987E9331980363E24189CE"},
      {"empty mapping", Json::object(), "{}", "99914B932BD37A50B983C5E7C90AE93B"},
      {"3600.0", 3600.0, "3600.0", "3A4BF2545DBB6B31C79EFB67C17AE4AC"},
      {"3600", 3600, "3600", "8D7628DD7A710C8638DBD22D4421EE46"},
      {"port range", Json::array({Json::array({30, 50})}), "[[30,50]]", "6081E7BD0C142B2FD9AB95AF84818830"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [hash, json] = ObelonAgentSettings::get_path_valu_hash_and_json(c.value);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(hash, c.hash);
  }
}

TEST(SettingHashTest, ValuesWithoutJsonFormFailNamingTheirType) {
  const std::vector<std::pair<SettingValue, std::string>> cases = {
      {SettingValue(std::make_shared<const DurationSettingValue>(std::chrono::hours(12))), "timedelta"},
      {SettingValue(std::make_shared<const BytesSettingValue>("abc")), "bytes"},
  };
  for (const auto& [value, type] : cases) {
    try {
      ObelonAgentSettings::get_path_valu_hash_and_json(value);
      ADD_FAILURE() << type;
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), "Object of type " + type + " is not JSON serializable");
    }
  }
}

TEST(SettingHashTest, GetHashReadsTheMapValueNotTheOverride) {
  test::ScopedPlatform platform("Darwin");
  test::FakeUtcClock clock;
  ObelonAgentSettings settings(clock.as_function());
  const auto default_hash = settings.get_hash("qor.Application.Heartbeat.TimeoutSeconds");
  EXPECT_EQ(default_hash.second, "3600.0");
  settings.affix_local_override("qor.Application.Heartbeat.TimeoutSeconds", 60, clock.now() + std::chrono::hours(1));
  EXPECT_EQ(settings.get("qor.Application.Heartbeat.TimeoutSeconds"), 60);
  EXPECT_EQ(settings.get_hash("qor.Application.Heartbeat.TimeoutSeconds"), default_hash);

  settings.set("qor.Application.Heartbeat.TimeoutSeconds", nullptr);
  EXPECT_EQ(settings.get_hash("qor.Application.Heartbeat.TimeoutSeconds").second, "null");

  EXPECT_THROW(settings.get_hash("qor.No.Such.Key"), PathLookupError);
  EXPECT_THROW(settings.get_hash("qor.Windows.Augmentation.Sysmon.Configuration.MaxInterval"), TypeError);
  // Real and integer defaults of the same size hash apart.
  EXPECT_NE(settings.get_hash("qor.Auditing.GroupMembership.Domain.IntervalSeconds").first,
            settings.get_hash("qor.Auditing.ConnectedUser.IntervalSeconds").first);
}

}  // namespace
}  // namespace qor
