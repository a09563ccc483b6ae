#include "common/qor_mapping.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "common/qor_logging.hpp"

namespace qor {
namespace {

class MappingCaptureHandler : public LogHandler {
 public:
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 protected:
  void emit(const LogRecord& record) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(record.message);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

class MappingLog : public ::testing::Test {
 protected:
  void SetUp() override { get_logger("qor_mapping").add_handler(capture_); }
  void TearDown() override { get_logger("qor_mapping").remove_handler(capture_); }
  std::vector<std::string> messages() { return capture_->messages(); }
  std::shared_ptr<MappingCaptureHandler> capture_ = std::make_shared<MappingCaptureHandler>();
};

SocketConnection listening_ssh() {
  SocketConnection c;
  c.fd = 3;
  c.family = AF_INET;
  c.type = SOCK_STREAM;
  c.laddr = {"0.0.0.0", 22};
  c.status = "LISTEN";
  c.pid = 812;
  return c;
}

TEST(ConnectionMapping, TypedRecordsGiveTheWireKeyOrder) {
  struct Row {
    std::string name;
    Json mapping;
    std::string expected;
  };
  SocketConnection ownerless = listening_ssh();
  ownerless.pid = std::nullopt;
  SocketConnection udp6;
  udp6.family = AF_INET6;
  udp6.type = SOCK_DGRAM;
  udp6.laddr = {"::1", 5353};
  udp6.status = "NONE";
  udp6.pid = 9;
  SocketConnection unix_socket;
  unix_socket.family = 1;
  unix_socket.type = 1;
  unix_socket.status = "NONE";
  SocketConnection no_address;
  no_address.family = AF_INET;
  no_address.type = SOCK_STREAM;
  no_address.laddr = {"10.0.0.1", 5000};
  no_address.raddr = {"", 443};  // a port without an address is no end
  no_address.status = "CLOSE";
  const Row rows[] = {
      {"system-wide listener", map_psutil_conn_to_dict(listening_ssh(), ConnectionScope::SystemWide),
       R"({"protocol": "tcp", "local": {"address": "0.0.0.0", "port": 22}, )"
       R"("remote": {"address": "", "port": ""}, "status": "LISTEN", "pid": 812})"},
      {"per-process listener", map_psutil_conn_to_dict(listening_ssh(), ConnectionScope::PerProcess),
       R"({"protocol": "tcp", "local": {"address": "0.0.0.0", "port": 22}, )"
       R"("remote": {"address": "", "port": ""}, "status": "LISTEN"})"},
      {"owner unknown", map_psutil_sconn_to_dict(ownerless),
       R"({"protocol": "tcp", "local": {"address": "0.0.0.0", "port": 22}, )"
       R"("remote": {"address": "", "port": ""}, "status": "LISTEN", "pid": null})"},
      {"udp6", map_psutil_sconn_to_dict(udp6),
       R"({"protocol": "udp6", "local": {"address": "::1", "port": 5353}, )"
       R"("remote": {"address": "", "port": ""}, "status": "NONE", "pid": 9})"},
      {"unmapped", map_psutil_pconn_to_dict(unix_socket),
       R"({"protocol": "<Unmapped:1,1>", "local": {"address": "", "port": ""}, )"
       R"("remote": {"address": "", "port": ""}, "status": "NONE"})"},
      {"empty remote end", map_psutil_pconn_to_dict(no_address),
       R"({"protocol": "tcp", "local": {"address": "10.0.0.1", "port": 5000}, )"
       R"("remote": {"address": "", "port": ""}, "status": "CLOSE"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(json_dumps(row.mapping), row.expected) << row.name;
}

TEST(ConnectionMapping, ProtocolTableHasItsFourRows) {
  EXPECT_EQ(protocol_type_map().size(), 4u);
  EXPECT_EQ(protocol_text(AF_INET, SOCK_STREAM), "tcp");
  EXPECT_EQ(protocol_text(AF_INET6, SOCK_STREAM), "tcp6");
  EXPECT_EQ(protocol_text(AF_INET, SOCK_DGRAM), "udp");
  EXPECT_EQ(protocol_text(AF_INET6, SOCK_DGRAM), "udp6");
  EXPECT_EQ(protocol_text(AF_INET, SOCK_RAW), "<Unmapped:2,3>");
}

TEST_F(MappingLog, JsonRecordsMapLikeTypedOnes) {
  const Json sconn = Json::parse(
      R"({"fd": 3, "family": 2, "type": 1, "laddr": ["0.0.0.0", 22], "raddr": [], "status": "LISTEN", "pid": 812})");
  const auto mapped = map_psutil_conn_to_dict(sconn);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, map_psutil_sconn_to_dict(listening_ssh()));
  EXPECT_TRUE(messages().empty());  // success is verbose-only
}

TEST_F(MappingLog, AnAddressOfOneElementGivesAnEmptyPort) {
  const Json pconn = Json::parse(
      R"({"family": 10, "type": 2, "laddr": ["::1"], "raddr": [], "status": "NONE"})");
  const auto mapped = map_psutil_pconn_to_dict(pconn);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(json_dumps(*mapped), R"({"protocol": "udp6", "local": {"address": "::1", "port": ""}, )"
                                 R"("remote": {"address": "", "port": ""}, "status": "NONE"})");
}

TEST_F(MappingLog, ARecordWithoutPidFallsBackToThePerProcessMapping) {
  const Json pconn = Json::parse(
      R"({"fd": 3, "family": 2, "type": 1, "laddr": ["127.0.0.1", 8080], "raddr": ["127.0.0.1", 50000], "status": "ESTABLISHED"})");
  const auto mapped = map_psutil_conn_to_dict(pconn);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(json_dumps(*mapped),
            R"({"protocol": "tcp", "local": {"address": "127.0.0.1", "port": 8080}, )"
            R"("remote": {"address": "127.0.0.1", "port": 50000}, "status": "ESTABLISHED"})");
  const auto logged = messages();
  ASSERT_EQ(logged.size(), 1u);
  // The failure's own text, not a traceback list; no full stop after it.
  EXPECT_EQ(logged[0], "MapPSUtilSConnToDict resulted in an UnexpectedException(record has no attribute 'pid')");
}

TEST_F(MappingLog, AnAddressWithoutLengthIsLoggedOnceAndGivesNoValue) {
  const Json broken = Json::parse(
      R"({"family": 2, "type": 1, "laddr": 5, "raddr": [], "status": "LISTEN", "pid": 1})");
  EXPECT_FALSE(map_psutil_pconn_to_dict(broken));
  EXPECT_FALSE(map_psutil_sconn_to_dict(broken));
  const auto logged = messages();
  ASSERT_EQ(logged.size(), 2u);  // one per call; the system-wide one adds none
  for (const auto& m : logged) {
    EXPECT_EQ(m, "MapPSUtilPConnToDict resulted in an UnexpectedException(object of type 'int' has no len())");
  }
}

TEST(ProcessIdentity, WritesPidTildeAndCreateTime) {
  struct Row {
    std::string process;
    std::string expected;
  };
  const Row rows[] = {
      {R"({"pid": 812, "create_time": 512.5})", "812~512.5"},
      {R"({"pid": 812, "create_time": 600.0})", "812~600.0"},
      {R"({"pid": 812, "create_time": 1718000000.25})", "812~1718000000.25"},
      {R"({"pid": 812, "create_time": "unknown"})", "812~unknown"},
      {R"({"pid": 812})", "812~None"},
      {R"({"create_time": 600.0})", "None~600.0"},
      {R"({"pid": 812, "create_time": null})", "812~None"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(get_unique_id_for_process_dict(Json::parse(row.process)), row.expected) << row.process;
  }
}

TEST(ProcessCreateTime, IsIsoUtcTextOrNoValue) {
  struct Row {
    std::string process;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {R"({"create_time": 600})", "1970-01-01T00:10:00+00:00"},
      {R"({"create_time": 600.25})", "1970-01-01T00:10:00.250000+00:00"},
      {R"({"create_time": 1e-06})", "1970-01-01T00:00:00.000001+00:00"},
      {R"({"create_time": -0.5})", "1969-12-31T23:59:59.500000+00:00"},
      {R"({"create_time": 0})", std::nullopt},
      {R"({"create_time": 0.0})", std::nullopt},
      {R"({"create_time": ""})", std::nullopt},
      {R"({"pid": 1})", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isoformat_process_create_time(Json::parse(row.process)), row.expected) << row.process;
  }
  EXPECT_THROW(isoformat_process_create_time(Json::parse(R"({"create_time": "unknown"})")), TypeError);
  EXPECT_THROW(isoformat_process_create_time(Json::parse(R"({"create_time": 1e300})")), ValueError);
}


// ---------------------------------------------------------------------------
// Encoded PowerShell commands.

TEST(EncodedCommandPattern, IsTheVerbosePatternOf360Characters) {
  const std::string& pattern = encoded_command_pattern();
  EXPECT_EQ(pattern.size(), 360u);
  EXPECT_EQ(pattern.front(), '\n');
  EXPECT_EQ(pattern.substr(1, 4), "^.*\n");
  EXPECT_EQ(pattern.substr(pattern.size() - 5), "\n.*$\n");
}

TEST(DecodeEncodedPowershellCommand, FindsTheSwitchAndDecodesItsValue) {
  struct Row {
    std::string command_line;
    std::string expected;  // the result as JSON text
  };
  const std::string abc = R"({"EncodedCommand": "YQBiAGMA", "DecodedCommand": "abc"})";
  const Row rows[] = {
      {"powershell.exe -enc YQBiAGMA", abc},
      {"powershell.exe -EncodedCommand YQBiAGMA", abc},
      {"powershell.exe -ENCODEDCOM YQBiAGMA", abc},
      {"powershell.exe -e YQBiAGMA", abc},
      {"powershell.exe -Ec YQBiAGMA", abc},
      {"powershell.exe -NoProfile -enc YQBiAGMA -NonInteractive", abc},
      {"powershell.exe -enc \"YQBiAGMA", abc},  // one opening quote is skipped
      {"powershell.exe -encodedcommandx YQBiAGMA", "{}"},
      {"powershell.exe /enc YQBiAGMA", "{}"},
      {"powershell.exe -enc\tYQBiAGMA", "{}"},
      {"-enc YQBiAGMA", "{}"},  // no space before the switch
      {"powershell.exe -enc", "{}"},
      {"powershell.exe -enc  YQBiAGMA", R"({"EncodedCommand": "", "DecodedCommand": ""})"},
      {"powershell.exe -enc ", R"({"EncodedCommand": "", "DecodedCommand": ""})"},
      // The last switch wins.
      {"powershell.exe -enc YQBiAGMA -ec eAB5AHoA", R"({"EncodedCommand": "eAB5AHoA", "DecodedCommand": "xyz"})"},
      {"powershell.exe -enc YQ==", R"({"EncodedCommand": "YQ=="})"},  // one byte is not UTF-16
      {"powershell.exe -enc //5hAA==", R"({"EncodedCommand": "//5hAA==", "DecodedCommand": "a"})"},
      {"powershell.exe -enc /v8AYQ==", R"({"EncodedCommand": "/v8AYQ==", "DecodedCommand": "a"})"},
      {"powershell.exe -enc YQBiAGMA\xc3\xa9", R"({"EncodedCommand": "YQBiAGMA\u00e9"})"},
      {"powershell.exe -enc YQBiAGMA\"", R"({"EncodedCommand": "YQBiAGMA\""})"},
      {"powershell.exe -enc YQBiAGMA\n", R"({"EncodedCommand": "YQBiAGMA\n"})"},
      {"powershell.exe\n -enc YQBiAGMA", "{}"},  // the switch is after the first line feed
      {"powershell.exe -enc YQ\nBi x\ny", "{}"},     // nothing after the value reaches the end
      {"powershell.exe -enc ANg=", R"({"EncodedCommand": "ANg="})"},  // a lone high surrogate
      {"powershell.exe -enc PdhN3g==", R"({"EncodedCommand": "PdhN3g==", "DecodedCommand": "\ud83d\ude4d"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(json_dumps(decode_encoded_powershell_command(row.command_line)), row.expected) << row.command_line;
  }
}

TEST(B64decodeStrict, AcceptsOnlyPaddedStandardBase64) {
  struct Row {
    std::string text;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWJj=", "abc"},   // a pad after a whole group is accepted
      {"YWI==", "ab"},
      {"YQ=", std::nullopt},    // missing pad
      {"YQ", std::nullopt},
      {"YWI", std::nullopt},
      {"YWJjZ", std::nullopt},  // a last group of one character
      {"YQ===", std::nullopt},
      {"Y=Q=", std::nullopt},
      {"YW Jj", std::nullopt},
      {"YWJj\n", std::nullopt},
      {"YW-j", std::nullopt},   // the URL-safe alphabet is not standard
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
  };
  for (const auto& row : rows) EXPECT_EQ(b64decode_strict(row.text), row.expected) << row.text;
}

TEST(EnrichPowershellProcessDict, MergesIntoTheSameRecord) {
  Json process = Json::parse(R"({"pid": 4, "cmdline": ["powershell.exe", "-enc", "YQBiAGMA"]})");
  Json& returned = enrich_powershell_process_dict(process);
  EXPECT_EQ(&returned, &process);
  EXPECT_EQ(json_dumps(process),
            R"({"pid": 4, "cmdline": ["powershell.exe", "-enc", "YQBiAGMA"], )"
            R"("EncodedCommand": "YQBiAGMA", "DecodedCommand": "abc"})");

  // A later command line without a switch leaves the earlier entries.
  process["cmdline"] = Json::parse(R"(["powershell.exe", "-File", "x.ps1"])");
  enrich_powershell_process_dict(process);
  EXPECT_EQ(process["EncodedCommand"], "YQBiAGMA");
  EXPECT_EQ(process["DecodedCommand"], "abc");

  // A new value that does not decode replaces only "EncodedCommand", in place.
  process["cmdline"] = Json::parse(R"(["powershell.exe", "-e", "YQ=="])");
  enrich_powershell_process_dict(process);
  EXPECT_EQ(json_dumps(process),
            R"({"pid": 4, "cmdline": ["powershell.exe", "-e", "YQ=="], )"
            R"("EncodedCommand": "YQ==", "DecodedCommand": "abc"})");
}

TEST(EnrichPowershellProcessDict, OddCommandLines) {
  Json no_cmdline = Json::parse(R"({"pid": 4})");
  EXPECT_EQ(enrich_powershell_process_dict(no_cmdline), Json::parse(R"({"pid": 4})"));
  Json unknown = Json::parse(R"({"pid": 4, "cmdline": "unknown"})");
  EXPECT_EQ(enrich_powershell_process_dict(unknown), Json::parse(R"({"pid": 4, "cmdline": "unknown"})"));
  Json placeholder_with_switch = Json::parse(R"({"cmdline": "x -enc YQBiAGMA"})");
  EXPECT_FALSE(enrich_powershell_process_dict(placeholder_with_switch).contains("EncodedCommand"));
  Json null_cmdline = Json::parse(R"({"cmdline": null})");
  EXPECT_THROW(enrich_powershell_process_dict(null_cmdline), TypeError);
  Json bad_item = Json::parse(R"({"cmdline": ["powershell.exe", 5]})");
  EXPECT_THROW(enrich_powershell_process_dict(bad_item), TypeError);
}

}  // namespace
}  // namespace qor
