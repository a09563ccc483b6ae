#include "settings/qor_server_enrolment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/qor_json.hpp"

#include "settings/settings_test_support.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

TEST(ServerEnrolmentTest, TheTextFormNeverShowsTheToken) {
  const std::vector<std::pair<ServerEnrolment, std::string>> cases = {
      {ServerEnrolment("mgmt.example.net", "s3cr3t-token"),
       "<qor_server_enrolment.ServerEnrolment with Fqdn(mgmt.example.net) and AssetGroups(None)>"},
      {ServerEnrolment("mgmt.example.net", "mgmt", std::vector<std::string>{"Finance"}),
       "<qor_server_enrolment.ServerEnrolment with Fqdn(mgmt.example.net) and AssetGroups(['Finance'])>"},
  };
  for (const auto& [record, text] : cases) {
    EXPECT_EQ(record.py_repr(), text);
    EXPECT_EQ(py_sprintf("%r", record), text);
  }
  const ServerEnrolment record("h", "token-value-123");
  EXPECT_EQ(record.server_token, "token-value-123");
  EXPECT_EQ(record.py_repr().find("token-value-123"), std::string::npos);
}

TEST(ServerEnrolmentTest, TheDefaultFileLiesInTheDataDirectory) {
  test::ScopedPlatform platform("Darwin");
  EXPECT_EQ(default_server_enrolment_path(),
            "/Library/Application Support/OrmsteadWorks/Obelon/Agent/enrolment.json");
}

TEST(ServerEnrolmentTest, LoadsAWellFormedFile) {
  test::TempDir dir;
  const std::string path = (dir / "enrolment.json").string();
  test::write_file(path, R"({"fqdn": "mgmt.example.net:8443", "token": "T0k", "asset_groups": ["A", "B"]})");
  const ServerEnrolment record = load_server_enrolment(path);
  EXPECT_EQ(record.fqdn, "mgmt.example.net:8443");
  EXPECT_EQ(record.server_token, "T0k");
  EXPECT_EQ(record.asset_groups, (std::vector<std::string>{"A", "B"}));

  test::write_file(path, R"({"fqdn": "10.1.2.3", "token": "T0k", "asset_groups": null})");
  EXPECT_FALSE(load_server_enrolment(path).asset_groups.has_value());
}

struct BadFileCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* message_part;
};

TEST(ServerEnrolmentTest, BadFilesFailWithTextsThatNameTheProblemButNotTheToken) {
  const std::vector<BadFileCase> cases = {
      {"missing", nullptr, "does not exist"},
      {"not json", "{\"fqdn\": \"h\", \"token\": \"SECRET-1\"", "does not hold valid JSON"},
      {"not an object", "[\"SECRET-1\"]", "must hold a JSON object"},
      {"no fqdn", R"({"token": "SECRET-1"})", "\"fqdn\""},
      {"bad fqdn", R"({"fqdn": "h;rm -rf /", "token": "SECRET-1"})", "invalid \"fqdn\""},
      {"bad port", R"({"fqdn": "h:99999", "token": "SECRET-1"})", "invalid \"fqdn\""},
      {"no token", R"({"fqdn": "h"})", "\"token\""},
      {"empty token", R"({"fqdn": "h", "token": ""})", "\"token\""},
      {"groups not a list", R"({"fqdn": "h", "token": "SECRET-1", "asset_groups": "A"})", "\"asset_groups\""},
      {"group not a text", R"({"fqdn": "h", "token": "SECRET-1", "asset_groups": [1]})", "\"asset_groups\""},
      {"unknown member", R"({"fqdn": "h", "token": "SECRET-1", "server": "x"})", "unknown member 'server'"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / (std::string(c.name) + ".json")).string();
    if (c.content) test::write_file(path, c.content);
    try {
      load_server_enrolment(path);
      ADD_FAILURE() << "no error";
    } catch (const PyError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Enrolment File(" + path + ")"), std::string::npos) << text;
      EXPECT_NE(text.find(c.message_part), std::string::npos) << text;
      EXPECT_EQ(text.find("SECRET-1"), std::string::npos) << text;
      EXPECT_EQ(e.type_name(), c.content ? "ValueError" : "FileNotFoundError");
    }
  }
}

TEST(ServerEnrolmentTest, HostNameGrammar) {
  for (const char* good : {"mgmt.example.net", "mgmt", "a-b.c", "10.0.0.1", "mgmt.example.net.", "h:443"}) {
    EXPECT_TRUE(is_valid_server_fqdn(good)) << good;
  }
  for (const char* bad : {"", ":443", "-a.b", "a..b", "a b", "h:0", "h:", "h/x", "ex\xC3\xA9.com"}) {
    EXPECT_FALSE(is_valid_server_fqdn(bad)) << bad;
  }
}

// Each host form written to a real enrolment file: a valid one loads as
// written, with the host part that is looked up or pinned; any other is
// refused naming the member.
TEST(ServerEnrolmentTest, HostFormsInAnEnrolmentFile) {
  struct Case {
    std::string fqdn;
    std::optional<std::string> host;  // nullopt: refused
  };
  const Case cases[] = {
      {"mgmt.example.net", "mgmt.example.net"},
      {"mgmt.example.net:8443", "mgmt.example.net"},
      {"10.0.0.1:443", "10.0.0.1"},
      {"[::1]:8443", "::1"},
      {"[::1]", "::1"},
      {"[2001:db8::5]:443", "2001:db8::5"},
      {"[::ffff:192.0.2.1]:443", "::ffff:192.0.2.1"},
      // Bare IPv6 reads as "host:port" with a broken host, so it stays refused.
      {"::1", std::nullopt},
      {"2001:db8::5", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:0", std::nullopt},
      {"[::1]:65536", std::nullopt},
      {"[::1]8443", std::nullopt},
      {"[::1]:84x3", std::nullopt},
      {"[::1", std::nullopt},
      {"[]", std::nullopt},
      {"[]:443", std::nullopt},
      {"[mgmt.example.net]:443", std::nullopt},
      {"[10.0.0.1]:443", std::nullopt},
      {"[fe80::1%en0]:443", std::nullopt},
      {"[::1]:443]", std::nullopt},
      {"[::1][::2]", std::nullopt},
      {std::string("[::1\0x]:443", 11), std::nullopt},
      // A control character anywhere: the address parser stops at a NUL,
      // and the transport's URL is cut there, dropping the port.
      {std::string("127.0.0.1\0:8443", 15), std::nullopt},
      {std::string("127.0.0.1\0anything", 18), std::nullopt},
      {std::string("mgmt.example.net\0:8443", 22), std::nullopt},
      {"127.0.0.1\t:8443", std::nullopt},
      {"10.0.0.1\n", std::nullopt},
      {"mgmt.example.net\r:443", std::nullopt},
      {"10.0.0.1:443\x1f", std::nullopt},
      {"10.0.0.1\x7f", std::nullopt},
  };
  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(py_str_repr(c.fqdn));
    const std::string path = (dir / ("enrolment-" + std::to_string(++n) + ".json")).string();
    test::write_file(path, json_dumps(Json{{"fqdn", c.fqdn}, {"token", "T0k"}}));
    if (c.host) {
      try {
        const ServerEnrolment record = load_server_enrolment(path);
        EXPECT_EQ(record.fqdn, c.fqdn);
        EXPECT_EQ(server_host_name(record.fqdn), *c.host);
      } catch (const ValueError& e) {
        ADD_FAILURE() << e.what();
      }
    } else {
      try {
        load_server_enrolment(path);
        ADD_FAILURE() << "loaded";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Enrolment File(" + path + ") has an invalid \"fqdn\" " + py_str_repr(c.fqdn) + ".");
      }
    }
  }
}

}  // namespace
}  // namespace qor
