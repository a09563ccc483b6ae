// The five detection filters and the built-in network whitelist.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "common/qor_state.hpp"
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"

namespace qor {
namespace {
namespace branch_filters_test {

using Names = std::optional<std::vector<std::string>>;
// Expected attributions of a verdict that carries no list. An optional holding an empty vector
// does not equal it, so a filter that returned an empty list here would fail the comparison.
const Names kNone = std::nullopt;

// A tip-set provider stand-in: fixed answers, counted queries.
struct FakeTipper {
  // Keyed by the exact text of an address. The lookup normalises nothing, so a held entry is found
  // just when the filter passes on the same spelling.
  std::map<std::string, std::vector<std::string>> held;
  // Mutable because the filter receives a pointer to const and calls the const query_all. The
  // count goes up before the lookup, so a query that finds nothing is counted too.
  mutable int queries = 0;
  std::vector<std::string> query_all(std::string_view address) const {
    ++queries;
    const auto it = held.find(std::string(address));
    return it == held.end() ? std::vector<std::string>{} : it->second;
  }
};

// Builds a process from Json values rather than strings, so a test can pass null or a number where
// text belongs. The default full name ends in "x", a name that no blacklist used with this default
// holds, so such cases are decided by the process name or by the file information.
ProcessSchema process_named(Json name, Json command_line = nullptr, Json full_name = "/usr/bin/x") {
  ProcessSchema p;
  p.process_id = 42;
  p.parent_process_id = 1;
  p.name = std::move(name);
  p.full_name = std::move(full_name);
  p.command_line = std::move(command_line);
  return p;
}

// Platform answers of a given system for the length of a test.
class PlatformScope {
 public:
  // Installs the platform source first and then drops the cached answers, so a system remembered
  // from an earlier test cannot decide this one.
  explicit PlatformScope(std::string system) {
    // The system name is captured by value because the stored callback is called after this
    // constructor has returned and its parameter is gone.
    set_state_facts_source_for_testing([system] {
      PlatformFacts facts;
      facts.system = system;
      return facts;
    });
    reset_state_caches_for_testing();
  }
  // Also removes file-info facts, which the constructor never sets. Tests that install such facts
  // capture locals or the fixture by reference, so they must hold a PlatformScope to have the
  // callbacks taken away with them.
  ~PlatformScope() {
    set_state_facts_source_for_testing(nullptr);
    reset_state_caches_for_testing();
    set_file_info_facts_for_testing(std::nullopt);
  }
};

// -------------------------------------------------------- network whitelist

struct ParsedNet {
  // AF_INET or AF_INET6; it decides how many of the 16 bytes count.
  int family;
  // The address in network byte order. IPv4 fills the first four bytes and the rest stay zero,
  // which lets both families share one comparison.
  std::array<std::uint8_t, 16> bytes{};
  int prefix;
};

// Tries the host part as IPv4 first and takes it as IPv6 when that is refused. A text that is
// neither is reported as a test failure carrying the entry itself.
ParsedNet parse_cidr(const std::string& text) {
  const auto slash = text.find('/');
  EXPECT_NE(slash, std::string::npos) << text;
  ParsedNet net{AF_INET, {}, std::stoi(text.substr(slash + 1))};
  const std::string host = text.substr(0, slash);
  if (inet_pton(AF_INET, host.c_str(), net.bytes.data()) != 1) {
    net.family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), net.bytes.data()), 1) << text;
  }
  return net;
}

bool bit(const ParsedNet& net, int i) { return (net.bytes[i / 8] >> (7 - i % 8)) & 1; }

TEST(RemoteAddressWhitelist, DataIsStrictOrderedAndDisjoint) {
  // Fatal on purpose: the fixed indexes and loop bounds below assume 172 entries, and a shorter
  // list would be read past its end.
  ASSERT_EQ(REMOTE_ADDRESS_WHITELIST.size(), 172u);
  std::vector<ParsedNet> nets;
  for (const auto& text : REMOTE_ADDRESS_WHITELIST) nets.push_back(parse_cidr(text));
  for (std::size_t i = 0; i < nets.size(); ++i) {
    // The list is 156 IPv4 networks followed by 16 IPv6 networks. A new entry has to go into the
    // run of its family, and the counts here move with it.
    EXPECT_EQ(nets[i].family, i < 156 ? AF_INET : AF_INET6) << REMOTE_ADDRESS_WHITELIST[i];
    const int width = nets[i].family == AF_INET ? 32 : 128;
    for (int b = nets[i].prefix; b < width; ++b) EXPECT_FALSE(bit(nets[i], b)) << "host bits: " << REMOTE_ADDRESS_WHITELIST[i];
    if (nets[i].family == AF_INET) {
      EXPECT_GE(nets[i].prefix, 10);
      EXPECT_LE(nets[i].prefix, 24);
    } else {
      EXPECT_GE(nets[i].prefix, 24);
      EXPECT_LE(nets[i].prefix, 48);
    }
  }
  EXPECT_EQ(REMOTE_ADDRESS_WHITELIST.front(), "13.64.0.0/11");
  EXPECT_EQ(REMOTE_ADDRESS_WHITELIST[154], "216.220.208.0/20");
  EXPECT_EQ(REMOTE_ADDRESS_WHITELIST[155], "104.100.93.0/24");
  EXPECT_EQ(REMOTE_ADDRESS_WHITELIST[156], "2001:67c:1020::/48");
  EXPECT_EQ(REMOTE_ADDRESS_WHITELIST.back(), "2a01:4180::/32");
  // Ascending within each run (the 156th IPv4 entry stands apart).
  for (std::size_t i = 1; i < 155; ++i) EXPECT_LT(nets[i - 1].bytes, nets[i].bytes) << REMOTE_ADDRESS_WHITELIST[i];
  // Arrays compare byte by byte from the front, which for network byte order is numeric order.
  // Being strict, the test also refuses two neighbours with the same address and different
  // prefixes. It starts at 157 so that an IPv6 entry is never compared with the last IPv4 one.
  for (std::size_t i = 157; i < 172; ++i) EXPECT_LT(nets[i - 1].bytes, nets[i].bytes) << REMOTE_ADDRESS_WHITELIST[i];
  // No two networks overlap: neither holds the other's network address.
  for (std::size_t i = 0; i < nets.size(); ++i) {
    for (std::size_t j = i + 1; j < nets.size(); ++j) {
      // Networks of different families cannot overlap, yet their leading bytes could agree by
      // chance.
      if (nets[i].family != nets[j].family) continue;
      const int common = std::min(nets[i].prefix, nets[j].prefix);
      bool same = true;
      for (int b = 0; b < common && same; ++b) same = bit(nets[i], b) == bit(nets[j], b);
      EXPECT_FALSE(same) << REMOTE_ADDRESS_WHITELIST[i] << " overlaps " << REMOTE_ADDRESS_WHITELIST[j];
    }
  }
}

TEST(RemoteAddressWhitelist, BoundaryAddresses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"13.64.0.1", "13.64.0.0/11"},
      {"13.63.255.255", std::nullopt},
      {"13.95.255.255", "13.64.0.0/11"},
      {"104.100.93.200", "104.100.93.0/24"},
      {"216.220.223.255", "216.220.208.0/20"},
      {"216.220.224.0", std::nullopt},
      {"2603:1000::1", "2603:1000::/24"},
      {"2603:10ff:ffff::1", "2603:1000::/24"},
      {"2a01:4180::1", "2a01:4180::/32"},
      {"2A01:4180::1", "2a01:4180::/32"},
      {"10.0.0.1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"::ffff:13.64.0.1", std::nullopt},  // IPv4-mapped: an IPv6 address
      {"fe80::1%en0", std::nullopt},       // zone dropped; no link-local entry
      {"2603:1000::1%en0", "2603:1000::/24"},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(_match_remote_address_whitelist(address), expected) << address;
}

// Bad text must raise an error instead of counting as "not whitelisted", which would hide a
// caller's mistake. A zone is accepted on IPv6 alone and may not be empty, and a network with a
// prefix is no address.
TEST(RemoteAddressWhitelist, TextsThatAreNoAddressFail) {
  // The last text is given its length of 10 so that it keeps the NUL after the nine characters of
  // the address. A parser that stopped at the NUL would wrongly accept it.
  for (const std::string& text : std::vector<std::string>{"", "localhost", "1.2.3", "1.2.3.4.5", "13.64.0.1%en0", "fe80::1%", "13.64.0.0/11",
                                 " 13.64.0.1", std::string("13.64.0.1\0", 10)}) {
    try {
      (void)_match_remote_address_whitelist(text);
      // Without this line a call that throws nothing would let the test pass.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find("does not appear to be an IPv4 or IPv6 address"), std::string::npos);
    }
  }
}

// ---------------------------------------------------------- remote address

TEST(RemoteAddressFilter, VerdictTable) {
  FakeTipper tipper;
  tipper.held["198.51.100.7"] = {"Tor Exit Node List", "Moss Heron"};
  tipper.held["2001:db8::1"] = {"Quillbarn Banlist"};
  tipper.held["10.1.0.0/16"] = {"Odd"};
  // One call of the filter and its whole outcome. The whitelist is Json so that null can be
  // passed, and the address is optional because a connection may have none.
  struct Case {
    Json whitelist;
    bool with_tipper;
    std::optional<std::string> address;
    bool selected;
    std::string reason;
    Names attributions;
    // Queries the call may cost. Zero shows that the verdict was reached before the provider was
    // asked.
    int queries;
  };
  const Names whitelisted = std::vector<std::string>{"Ormstead Works Remote Address Whitelist"};
  const std::vector<Case> cases{
      {Json::array({"198.51.100.7"}), true, "198.51.100.7", false, "RemoteAddress:\"198.51.100.7\" is Whitelisted",
       whitelisted, 0},
      {Json::array({"198.51.100.7"}), false, "198.51.100.7", false, "RemoteAddress:\"198.51.100.7\" is Whitelisted",
       whitelisted, 0},
      {Json::array({"198.51.100.0/24"}), true, "198.51.100.7", true, "RemoteAddress:\"198.51.100.7\" is Blacklisted",
       std::vector<std::string>{"Tor Exit Node List", "Moss Heron"}, 1},
      {Json::array({"2001:DB8::1"}), true, "2001:db8::1", true, "RemoteAddress:\"2001:db8::1\" is Blacklisted",
       std::vector<std::string>{"Quillbarn Banlist"}, 1},
      {nullptr, true, "198.51.100.7", true, "RemoteAddress:\"198.51.100.7\" is Blacklisted",
       std::vector<std::string>{"Tor Exit Node List", "Moss Heron"}, 1},
      {Json::array(), true, "203.0.113.1", false, "RemoteAddress:\"203.0.113.1\" is not Blacklisted", kNone, 1},
      {Json::array(), false, "198.51.100.7", false, "Tipper is Unavailable", kNone, 0},
      {Json::array(), true, std::nullopt, false, "RemoteAddress:\"None\" is not Blacklisted", kNone, 0},
  };
  for (const Case& c : cases) {
    // The table shares one tipper, so the count starts afresh for each case.
    tipper.queries = 0;
    // The cast gives the argument the type pointer to const FakeTipper whether or not a tipper is
    // present, so both kinds of case go through the same call.
    const auto verdict = filter_for_blacklisted_remote_address_from_outbound_connection(
        c.whitelist, c.with_tipper ? &tipper : static_cast<const FakeTipper*>(nullptr), c.address);
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(verdict.selected, c.selected);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.attributions, c.attributions);
    EXPECT_EQ(tipper.queries, c.queries);
    EXPECT_EQ(verdict.type_name(), "BlacklistedRemoteAddressFromOutboundConnectionFilterResult");
  }
}

// ------------------------------------------- executable, outbound connection

TEST(ExecutableWithOutboundConnectionFilter, VerdictTable) {
  // Off Windows the file-information step can select nothing, which leaves the verdicts below to
  // the names and command lines.
  PlatformScope mac("Darwin");
  // Names are compared whole: "sh" on this list does not select "ssh" in the table below.
  const std::vector<std::string> blacklist{"curl", "sh"};
  const Names listed = std::vector<std::string>{"Ormstead Works Executable with Outbound Connections Blacklist"};
  // The command line is Json because it can be a list, null or a plain text such as "unknown", and
  // each of these is treated differently.
  struct Case {
    Json name;
    Json command_line;
    Json whitelist;
    bool selected;
    std::string reason;
  };
  // Steps run in this order: empty name, name not on the blacklist, command line against the
  // whitelist. ".*" alone has an empty prefix and matches any joined command, yet an empty or null
  // command line is still selected, so there must be arguments to compare. A sparing reason shows
  // the arguments joined by blanks; a selecting reason shows them as a quoted list. The entry "u n
  // k n o w n" guards against a text being joined letter by letter as if it were a list.
  const std::vector<Case> cases{
      {"CURL", Json::array({"curl", "-s"}), Json::array(), true,
       "ProcessName:\"CURL\" is Blacklisted and ProcessCommand:\"['curl', '-s']\" is not Whitelisted"},
      {"ssh", Json::array({"ssh"}), Json::array({".*"}), false, "ProcessName:\"ssh\" is not Blacklisted"},
      {"curl", Json::array(), Json::array({".*"}), true,
       "ProcessName:\"curl\" is Blacklisted and ProcessCommand:\"[]\" is not Whitelisted"},
      {"curl", nullptr, Json::array({".*"}), true,
       "ProcessName:\"curl\" is Blacklisted and ProcessCommand:\"None\" is not Whitelisted"},
      // A path, a blank and ".*": that executable with any argument...
      {"curl", Json::array({"/usr/bin/curl", "-s"}), Json::array({"/usr/bin/curl .*"}), false,
       "ProcessCommand:\"/usr/bin/curl -s\" is Whitelisted"},
      // ... but not without one (the blank belongs to the prefix).
      {"curl", Json::array({"/usr/bin/curl"}), Json::array({"/usr/bin/curl .*"}), true,
       "ProcessName:\"curl\" is Blacklisted and ProcessCommand:\"['/usr/bin/curl']\" is not Whitelisted"},
      {"curl", Json::array({"anything", "at", "all"}), Json::array({".*"}), false,
       "ProcessCommand:\"anything at all\" is Whitelisted"},
      // "*" without the point, and ".*" inside, are exact entries.
      {"curl", Json::array({"/usr/bin/curl", "-s"}), Json::array({"/usr/bin/curl *", "/usr/.*bin/curl -s"}), true,
       "ProcessName:\"curl\" is Blacklisted and ProcessCommand:\"['/usr/bin/curl', '-s']\" is not Whitelisted"},
      {"curl", Json::array({"/usr/bin/curl", "*"}), Json::array({"/usr/bin/curl *"}), false,
       "ProcessCommand:\"/usr/bin/curl *\" is Whitelisted"},
      // Case counts.
      {"curl", Json::array({"/usr/bin/curl", "-s"}), Json::array({"/USR/BIN/CURL .*", "/usr/bin/curl -S"}), true,
       "ProcessName:\"curl\" is Blacklisted and ProcessCommand:\"['/usr/bin/curl', '-s']\" is not Whitelisted"},
      // Arguments are joined unquoted; the first matching entry decides.
      {"sh", Json::array({"sh", "-c", "echo hi"}), Json::array({"nope", "sh -c echo hi"}), false,
       "ProcessCommand:\"sh -c echo hi\" is Whitelisted"},
      // An unreadable command line shows no whitelisted command.
      {"curl", "unknown", Json::array({".*", "u n k n o w n"}), true,
       "ProcessName:\"curl\" is Blacklisted and ProcessCommand:\"unknown\" is not Whitelisted"},
      {"", Json::array({"x"}), Json::array(), false, "ProcessName is Empty"},
      {nullptr, Json::array({"x"}), Json::array(), false, "ProcessName is Empty"},
  };
  for (const Case& c : cases) {
    const ProcessSchema process = process_named(c.name, c.command_line);
    const auto verdict = filter_for_blacklisted_executable_with_outbound_connection(blacklist, c.whitelist, &process);
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(verdict.selected, c.selected);
    EXPECT_EQ(verdict.reason, c.reason);
    // A process spared by the whitelist gets no attributions here, unlike an address spared by the
    // remote address filter, which names its whitelist.
    EXPECT_EQ(verdict.attributions, c.selected ? listed : kNone);
    EXPECT_EQ(verdict.type_name(), "BlacklistedExecutableWithOutboundConnectionFilterResult");
  }
  // A null pointer is a permitted input and has its own reason, distinct from a process without a
  // name.
  EXPECT_EQ(filter_for_blacklisted_executable_with_outbound_connection(blacklist, Json::array(), nullptr).reason,
            "Process is Empty");
}

// A whitelist that is null, no list, or holds entries that are no text
// never fails the filter (one failure would fail the whole branch build):
// it spares nothing but its text entries.
TEST(ExecutableWithOutboundConnectionFilter, ABadWhitelistSparesNothingAndNeverFails) {
  PlatformScope mac("Darwin");
  const std::vector<std::string> blacklist{"curl"};
  const std::string retained = "ProcessName:\"curl\" is Blacklisted and ProcessCommand:\"['curl']\" is not Whitelisted";
  struct Case {
    Json whitelist;
    bool selected;
    std::string reason;
  };
  // The bare text "curl" and the object with the key "curl" both contain the command, yet neither
  // is a list and neither spares it. In the last case the 7 is passed over and the scan goes on to
  // "curl", so one bad entry does not disable those behind it.
  const std::vector<Case> cases{
      {nullptr, true, retained},
      {"curl", true, retained},
      {7, true, retained},
      {Json::object({{"curl", 1}}), true, retained},
      {Json::array({7, nullptr, Json::array({"curl"})}), true, retained},
      {Json::array({7, "curl"}), false, "ProcessCommand:\"curl\" is Whitelisted"},
  };
  const ProcessSchema curl = process_named("curl", Json::array({"curl"}));
  for (const Case& c : cases) {
    // Several cases expect the same reason, so the whitelist itself is what tells them apart in a
    // failure message.
    SCOPED_TRACE(c.whitelist.dump());
    const auto verdict = filter_for_blacklisted_executable_with_outbound_connection(blacklist, c.whitelist, &curl);
    EXPECT_EQ(verdict.selected, c.selected);
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

// ------------------------------------------------------------ parent of child

constexpr const char* kUpdateScript =
    R"(C:\ProgramData\OrmsteadWorks\Obelon\Agent\Updates\owk_obelon_agent-4.23.0-1a2b3c-win-64bit-update\update.cmd)";

// Pins the pattern from both sides: its length catches an accidental edit, and the searches fix
// what it accepts. It is tied to the start of the text but open at the end, so arguments behind
// the script path are allowed.
TEST(ParentOfChildFilter, UpdatePatternIsTheAgentScriptPath) {
  EXPECT_EQ(OBELON_AGENT_UPDATE_PATTERN.size(), 141u);
  EXPECT_TRUE(OBELON_AGENT_UPDATE_RE.search(kUpdateScript));
  EXPECT_TRUE(OBELON_AGENT_UPDATE_RE.search(std::string(kUpdateScript) + " /quiet"));
  EXPECT_FALSE(OBELON_AGENT_UPDATE_RE.search(std::string("x") + kUpdateScript));  // anchored at the start
  std::string thirty_two = kUpdateScript;
  // Replaces just the two digits in front of "bit", so the rest of the path stays valid and the
  // bit width alone decides the result. 32 is accepted like 64, and 16 is refused.
  thirty_two.replace(thirty_two.find("64bit"), 2, "32");
  EXPECT_TRUE(OBELON_AGENT_UPDATE_RE.search(thirty_two));
  std::string sixteen = kUpdateScript;
  sixteen.replace(sixteen.find("64bit"), 2, "16");
  EXPECT_FALSE(OBELON_AGENT_UPDATE_RE.search(sixteen));
}

TEST(ParentOfChildFilter, VerdictTable) {
  PlatformScope mac("Darwin");
  // The drive letter and the hex digits are changed in case to show that the pattern respects
  // case. Both variants are expected to leave the parent selected.
  std::string lower_drive = kUpdateScript;
  lower_drive[0] = 'c';
  std::string upper_hex = kUpdateScript;
  upper_hex.replace(upper_hex.find("1a2b3c"), 6, "1A2B3C");
  const std::string retained = "Ormstead Works Executable with Outbound Connections and Specific Parent Blacklist";
  // An absent child or parent becomes a null pointer in the call below, which is not the same as a
  // process whose name is null or empty.
  struct Case {
    std::vector<std::string> parent_blacklist;
    Json child_whitelist;
    std::string address;
    std::optional<ProcessSchema> child;
    std::optional<ProcessSchema> parent;
    bool selected;
    std::string reason;
    Names attributions;
  };
  // Keeps the default full name, so the parent's path cannot match a blacklist used here.
  const auto named = [](Json name, Json cmdline = nullptr) { return process_named(std::move(name), std::move(cmdline)); };
  const std::vector<std::string> shells{"bash", "cmd.exe"};
  // Order of steps: network whitelist, parent present, parent name, blacklist, agent update, child
  // whitelist. The first case has no parent and is still spared by its address. Process names are
  // lowered but list entries are not: "Bash" meets the entry "bash", while an entry "Bash" meets
  // nothing. The update script excuses cmd.exe but not bash, and arguments are tested one by one,
  // since "/c" joined in front would break the anchored pattern. A missing or empty child name is
  // never whitelisted, even by an entry "".
  const std::vector<Case> cases{
      {shells, Json::array(), "13.64.0.1", named("curl"), std::nullopt, false,
       "RemoteAddress:\"13.64.0.1\" is Whitelisted by Network:\"13.64.0.0/11\"",
       std::vector<std::string>{"Ormstead Works Network Whitelist"}},
      {shells, Json::array(), "198.51.100.7", named("curl"), std::nullopt, false, "ParentProcess is Empty", kNone},
      {shells, Json::array(), "198.51.100.7", named("curl"), named(""), false, "ParentProcessName is Empty", kNone},
      {shells, Json::array(), "198.51.100.7", named("curl"), named(nullptr), false, "ParentProcessName is Empty", kNone},
      {shells, Json::array(), "198.51.100.7", named("curl"), named("launchd"), false,
       "FileInfoFilterResult(Platform Not Supported) established ParentProcessName(launchd) is not Blacklisted", kNone},
      {shells, Json::array({"curl"}), "198.51.100.7", named("wget"), named("Bash"), true,
       "ParentProcessName(bash) is Blacklisted and ChildProcessName is not Whitelisted",
       std::vector<std::string>{retained}},
      {{"Bash"}, Json::array(), "198.51.100.7", named("wget"), named("Bash"), false,
       "FileInfoFilterResult(Platform Not Supported) established ParentProcessName(bash) is not Blacklisted", kNone},
      {{}, Json::array(), "198.51.100.7", named("wget"), named("bash"), false,
       "FileInfoFilterResult(Platform Not Supported) established ParentProcessName(bash) is not Blacklisted", kNone},
      {shells, Json::array(), "198.51.100.7", named("curl"), named("CMD.EXE", Json::array({"/c", kUpdateScript})),
       false, "ParentProcess is AgentUpdate", std::vector<std::string>{"Ormstead Works Obelon Agent Update Whitelist"}},
      {shells, Json::array(), "198.51.100.7", named("curl"),
       named("cmd.exe", Json::array({std::string(kUpdateScript) + " --silent"})), false, "ParentProcess is AgentUpdate",
       std::vector<std::string>{"Ormstead Works Obelon Agent Update Whitelist"}},
      {shells, Json::array(), "198.51.100.7", named("curl"), named("cmd.exe", Json::array({lower_drive})), true,
       "ParentProcessName(cmd.exe) is Blacklisted and ChildProcessName is not Whitelisted",
       std::vector<std::string>{retained}},
      {shells, Json::array(), "198.51.100.7", named("curl"), named("cmd.exe", Json::array({upper_hex})), true,
       "ParentProcessName(cmd.exe) is Blacklisted and ChildProcessName is not Whitelisted",
       std::vector<std::string>{retained}},
      {shells, Json::array(), "198.51.100.7", named("curl"), named("bash", Json::array({kUpdateScript})), true,
       "ParentProcessName(bash) is Blacklisted and ChildProcessName is not Whitelisted",
       std::vector<std::string>{retained}},
      {shells, Json::array({"curl"}), "198.51.100.7", named("Curl"), named("bash"), false,
       "ChildProcessName is Whitelisted", std::vector<std::string>{"Ormstead Works Child Process Whitelist"}},
      {shells, Json::array({"Curl"}), "198.51.100.7", named("Curl"), named("bash"), true,
       "ParentProcessName(bash) is Blacklisted and ChildProcessName is not Whitelisted",
       std::vector<std::string>{retained}},
      {shells, Json::array({"curl"}), "198.51.100.7", std::nullopt, named("bash"), true,
       "ParentProcessName(bash) is Blacklisted and ChildProcessName is not Whitelisted",
       std::vector<std::string>{retained}},
      {shells, Json::array({""}), "198.51.100.7", named(""), named("bash"), true,
       "ParentProcessName(bash) is Blacklisted and ChildProcessName is not Whitelisted",
       std::vector<std::string>{retained}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The pointers refer into the table, which outlives the call.
    const auto verdict = filter_for_blacklisted_parent_of_child_with_outbound_connection(
        c.parent_blacklist, c.child_whitelist, c.address, c.child ? &*c.child : nullptr, c.parent ? &*c.parent : nullptr);
    EXPECT_EQ(verdict.selected, c.selected);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.attributions, c.attributions);
    EXPECT_EQ(verdict.type_name(), "BlacklistedParentOfChildWithOutboundConnectionFilterResult");
  }
  // A child whitelist that is null, no list, or holds entries that are no
  // text never fails the filter; only its text entries spare a child.
  for (const auto& [whitelist, spared] : std::vector<std::pair<Json, bool>>{
           {nullptr, false}, {"curl", false}, {7, false}, {Json::array({7, "curl"}), true}}) {
    SCOPED_TRACE(whitelist.dump());
    const ProcessSchema child = named("curl");
    const ProcessSchema parent = named("bash");
    const auto verdict = filter_for_blacklisted_parent_of_child_with_outbound_connection(shells, whitelist,
                                                                                         "198.51.100.7", &child, &parent);
    // A spared child means the parent is not selected, hence the negation.
    EXPECT_EQ(verdict.selected, !spared);
    EXPECT_EQ(verdict.reason, spared ? "ChildProcessName is Whitelisted"
                                     : "ParentProcessName(bash) is Blacklisted and ChildProcessName is not Whitelisted");
  }
  const ProcessSchema bash = named("bash");
  // The address is parsed for the network whitelist, so text that is no address raises an error,
  // and so does an absent one. The remote address filter, by contrast, gives an ordinary verdict
  // for an absent address.
  for (const auto& bad : std::vector<std::optional<std::string>>{"not-an-address", "", std::nullopt}) {
    EXPECT_THROW(filter_for_blacklisted_parent_of_child_with_outbound_connection(shells, Json::array(), bad, &bash, &bash),
                 ValueError);
  }
}

// ------------------------------------------------------------ executable name

TEST(ExecutableFilter, VerdictTable) {
  PlatformScope mac("Darwin");
  const Names listed = std::vector<std::string>{"Ormstead Works Executable Blacklist"};
  // The process name and the full name vary separately because the filter tests both, and the
  // reason says which one matched.
  struct Case {
    std::vector<std::string> blacklist;
    Json name;
    Json full_name;
    bool selected;
    std::string reason;
  };
  // The process name is lowered and compared with the entries as written, so an entry "CMD.EXE"
  // never matches. Lowering reaches beyond ASCII (Ä becomes ä) but is no case folding: STRASSE
  // becomes "strasse", which is not "straße". Next comes the last component of the full name,
  // which can select even when the process name is empty. A directory such as "d" does not count,
  // nor does a full name without a slash. Reasons keep the original spelling.
  const std::vector<Case> cases{
      {{"cmd.exe"}, "CMD.EXE", "/bin/x", true, "ProcessName:\"CMD.EXE\" is Blacklisted"},
      {{"cmd.exe"}, "cmd", "/bin/x", false, "ProcessName:\"cmd\" is not Blacklisted"},
      {{"cmd"}, "cmd.exe", "/bin/x", false, "ProcessName:\"cmd.exe\" is not Blacklisted"},
      {{"CMD.EXE"}, "CMD.EXE", "/bin/x", false, "ProcessName:\"CMD.EXE\" is not Blacklisted"},
      {{}, "nc", "/bin/nc", false, "ProcessName:\"nc\" is not Blacklisted"},
      {{"x"}, "nc", "unknown", false, "ProcessName:\"nc\" is not Blacklisted"},
      {{"x"}, "nc", nullptr, false, "ProcessName:\"nc\" is not Blacklisted"},
      {{"straße"}, "STRASSE", nullptr, false, "ProcessName:\"STRASSE\" is not Blacklisted"},
      {{"ärger.exe"}, "ÄRGER.EXE", nullptr, true, "ProcessName:\"ÄRGER.EXE\" is Blacklisted"},
      {{"x"}, "", nullptr, false, "ProcessName is Empty"},
      {{"x"}, nullptr, nullptr, false, "ProcessName is Empty"},
      // The executable's own name, whatever argv[0] or the command name
      // the process was given.
      {{"averyveryverylongname"}, "averyveryverylongname-helper", "/tmp/d/averyveryverylongname", true,
       "ExecutableName:\"averyveryverylongname\" is Blacklisted"},
      {{"evil"}, "sleep", "/tmp/d/EVIL", true, "ExecutableName:\"EVIL\" is Blacklisted"},
      {{"evil"}, "", "/tmp/d/evil", true, "ExecutableName:\"evil\" is Blacklisted"},
      {{"d"}, "sleep", "/tmp/d/sleep", false, "ProcessName:\"sleep\" is not Blacklisted"},
      {{"evil"}, "sleep", "evil", false, "ProcessName:\"sleep\" is not Blacklisted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ProcessSchema process = process_named(c.name, nullptr, c.full_name);
    const auto verdict = filter_for_blacklisted_executable(c.blacklist, &process);
    EXPECT_EQ(verdict.selected, c.selected);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.attributions, c.selected ? listed : kNone);
    EXPECT_EQ(verdict.type_name(), "BlacklistedExecutableFilterResult");
  }
  EXPECT_EQ(filter_for_blacklisted_executable({"x"}, nullptr).reason, "Process is Empty");
  // Each selection has its own list.
  const ProcessSchema cmd = process_named("cmd.exe");
  // The returned list is altered and the filter called again. If verdicts shared one static list,
  // "changed" would show up in the second answer and in later verdicts.
  auto first = filter_for_blacklisted_executable({"cmd.exe"}, &cmd);
  first.attributions->push_back("changed");
  EXPECT_EQ(filter_for_blacklisted_executable({"cmd.exe"}, &cmd).attributions, listed);
  // A full name that is no text fails even here.
  const ProcessSchema odd = process_named("nc", nullptr, 12);
  // The name "nc" misses the blacklist, so the filter goes on to the full name, and a number there
  // is an error, not a miss.
  EXPECT_THROW(filter_for_blacklisted_executable({"x"}, &odd), TypeError);
}

// --------------------------------------------------- file-version information

TEST(FileInfoFilter, EveryCallOffWindowsIsPlatformNotSupported) {
  PlatformScope mac("Darwin");
  int facts_read = 0;
  // These facts would let any path through: they call it absolute and existing and return an empty
  // information object. The platform test alone can therefore stop the call.
  set_file_info_facts_for_testing(FileInfoFacts{[&](auto&&...) {
                                                  ++facts_read;
                                                  return std::optional<Json>(Json::object());
                                                },
                                                [](const std::string&) { return true; },
                                                [](const std::string&) { return true; }});
  // On Windows null, empty, "unknown" and relative names each have a reason of their own. Here
  // they share one, which shows that the platform is tested before the name is examined.
  for (const Json& full_name : {Json(), Json(""), Json("unknown"), Json("relative.exe"), Json("/no/such/file")}) {
    const auto verdict = filter_for_blacklisted_executable_from_fileinfo(full_name, 1, nullptr, {"cmd.exe"}, {"rundll"});
    EXPECT_FALSE(verdict.selected);
    EXPECT_EQ(verdict.reason, "Platform Not Supported");
    EXPECT_EQ(verdict.attributions, kNone);
    EXPECT_EQ(verdict.type_name(), "BlacklistedExecutableFromFileInfoFilterResult");
  }
  // The file must not be touched at all off Windows, so even one read is an error.
  EXPECT_EQ(facts_read, 0);
  // Argument types are checked ahead of the platform: a number as full name, or as the third
  // argument, throws even where the filter has nothing to do.
  EXPECT_THROW(filter_for_blacklisted_executable_from_fileinfo(12, 1, nullptr, {}, {}), TypeError);
  EXPECT_THROW(filter_for_blacklisted_executable_from_fileinfo("/x", 1, 3.5, {}, {}), TypeError);
}

// Acts as a Windows system with a made-up file store. A test fills facts by full path, calls a
// filter, and reads facts_reads to see whether the file was consulted.
class WindowsFileInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three callbacks supply the file information, the test for an absolute path and the test
    // for existence. A path missing from the map gives no information, which differs from
    // information without names. The callbacks capture the fixture, and the destructor of the
    // windows member takes them away again.
    set_file_info_facts_for_testing(FileInfoFacts{
        [this](const std::optional<std::string>& full_name, const Json&, const std::optional<std::string>&) {
          ++facts_reads;
          const auto it = facts.find(full_name.value_or(""));
          return it == facts.end() ? std::optional<Json>() : std::optional<Json>(it->second);
        },
        [](const std::string& path) { return path.rfind("C:\\", 0) == 0; },
        [](const std::string& path) { return path.rfind("C:\\Windows\\", 0) == 0 && path.back() != '\\'; }});
  }
  // As a member it is built before SetUp runs, so the system is already Windows when the file
  // facts are installed.
  PlatformScope windows{"Windows"};
  std::map<std::string, Json> facts;
  // Counts lookups, including those that find nothing. Tests set it back to zero between steps.
  int facts_reads = 0;
};

TEST_F(WindowsFileInfo, StepTable) {
  facts[R"(C:\Windows\a.exe)"] = {{"internal_name", "CMD.EXE"}};
  facts[R"(C:\Windows\b.exe)"] = {{"internal_name", "cmd"}};
  facts[R"(C:\Windows\c.exe)"] = {{"internal_name", "rundll"}};
  facts[R"(C:\Windows\d.exe)"] = {{"internal_name", "diagwizard"}};
  // Has no internal name, so the filter must fall through to the original filename.
  facts[R"(C:\Windows\e.exe)"] = {{"locale_id", 1033}, {"original_filename", "NC.EXE"}};
  // The original filename is compared with the blacklist as given. "nc" does not match "nc.exe",
  // although an internal name "cmd" does match "cmd.exe" once the extension is dropped.
  facts[R"(C:\Windows\f.exe)"] = {{"original_filename", "nc"}};
  facts[R"(C:\Windows\g.exe)"] = {{"internal_name", "rundll.exe"}};
  const std::vector<std::string> blacklist{"cmd.exe", "nc.exe", "rundll.exe"};
  // The mixed-case "DiagWizard" has to match the internal name "diagwizard", so entries of this
  // list are compared without regard to case.
  const std::vector<std::string> internal{"rundll", "DiagWizard"};
  const std::string with_ext = "Ormstead Works Executable Blacklist From Internal Name with File Extension From File Info";
  const std::string without_ext =
      "Ormstead Works Executable Blacklist From Internal Name without File Extension From File Info";
  const std::string by_internal = "Ormstead Works Executable Blacklist From Internal Name From File Info";
  struct Case {
    Json full_name;
    bool selected;
    std::string reason;
    Names attributions;
  };
  // The first rows stop at the earliest failed condition: empty, the exact text "unknown", not
  // absolute, not existing, no information. "Unknown" with a capital is just a relative name.
  // After that the internal name is tried against the blacklist, the blacklist without extensions
  // and the internal-name list, and last comes the original filename. So "rundll" in c.exe is
  // credited to "rundll.exe" with its extension removed, although the internal-name list holds it
  // as well.
  const std::vector<Case> cases{
      {nullptr, false, "ExecutableFullName is Empty", kNone},
      {"", false, "ExecutableFullName is Empty", kNone},
      {"unknown", false, "ExecutableFullName:\"unknown\" is Permission Denied Value", kNone},
      {"Unknown", false, "ExecutableFullName:\"Unknown\" is not Absolute Path", kNone},
      {"cmd.exe", false, "ExecutableFullName:\"cmd.exe\" is not Absolute Path", kNone},
      {R"(C:\Windows\)", false, "ExecutableFullName:\"C:\\Windows\\\" Path does not Exist", kNone},
      {R"(C:\Windows\none.exe)", false, "ExecutableFullName:\"C:\\Windows\\none.exe\" File Info was not Found", kNone},
      {R"(C:\Windows\a.exe)", true, "ExecutableInternalName:\"CMD.EXE\" is Blacklisted", std::vector{with_ext}},
      {R"(C:\Windows\b.exe)", true, "ExecutableInternalName:\"cmd\" is Blacklisted", std::vector{without_ext}},
      {R"(C:\Windows\c.exe)", true, "ExecutableInternalName:\"rundll\" is Blacklisted", std::vector{without_ext}},
      {R"(C:\Windows\d.exe)", true, "ExecutableInternalName:\"diagwizard\" is Blacklisted", std::vector{by_internal}},
      {R"(C:\Windows\e.exe)", true, "ExecutableOriginalFilename:\"NC.EXE\" is Blacklisted",
       std::vector<std::string>{"Ormstead Works Executable Blacklist From Original Filename From File Info"}},
      {R"(C:\Windows\f.exe)", false, "ExecutableFullName:\"C:\\Windows\\f.exe\" is not Blacklisted", kNone},
      {R"(C:\Windows\g.exe)", true, "ExecutableInternalName:\"rundll.exe\" is Blacklisted", std::vector{with_ext}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto verdict = filter_for_blacklisted_executable_from_fileinfo(c.full_name, 9, "x", blacklist, internal);
    EXPECT_EQ(verdict.selected, c.selected);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.attributions, c.attributions);
  }
  // The internal-name list alone selects "rundll" when the blacklist lacks it.
  const auto alone = filter_for_blacklisted_executable_from_fileinfo(R"(C:\Windows\c.exe)", 9, nullptr, {}, internal);
  // With an empty blacklist the first two comparisons have nothing to match, which leaves the
  // third to answer.
  EXPECT_EQ(alone.attributions, Names(std::vector{by_internal}));
  // Held by the blacklist and by the internal-name list: the first test wins.
  const auto both = filter_for_blacklisted_executable_from_fileinfo(R"(C:\Windows\c.exe)", 9, nullptr, {"rundll"}, internal);
  // The entry "rundll" has no extension, yet the label "with File Extension" is right: it stands
  // for the blacklist as written, before extensions are dropped.
  EXPECT_EQ(both.attributions, Names(std::vector{with_ext}));
}

TEST_F(WindowsFileInfo, CallersConsultItOnlyWhenTheNameMisses) {
  facts[R"(C:\Windows\injector.exe)"] = {{"internal_name", "mavinject64.exe"}};
  // The blacklist passed below is empty, so the match must come from the internal-name list that
  // the filter itself supplies. The reason still speaks of ProcessName, and the attributions alone
  // show that the file information decided.
  ProcessSchema injector = process_named("injector.exe", nullptr, R"(C:\Windows\injector.exe)");
  const auto by_name = filter_for_blacklisted_executable({}, &injector);
  EXPECT_TRUE(by_name.selected);
  EXPECT_EQ(by_name.reason, "ProcessName:\"injector.exe\" is Blacklisted");
  EXPECT_EQ(by_name.attributions,
            Names(std::vector<std::string>{"Ormstead Works Executable Blacklist From Internal Name From File Info"}));
  // One filter call reads the file information once, not once per comparison.
  EXPECT_EQ(facts_reads, 1);

  // A name on the blacklist is decided without the file.
  facts_reads = 0;
  EXPECT_TRUE(filter_for_blacklisted_executable({"injector.exe"}, &injector).selected);
  // With an empty whitelist this process is selected by its name, so the outbound filter has no
  // need of the file either.
  EXPECT_TRUE(filter_for_blacklisted_executable_with_outbound_connection({"injector.exe"}, Json::array(), &injector)
                  .selected);
  EXPECT_EQ(facts_reads, 0);

  // The outbound filter puts the file-info name before its own.
  facts[R"(C:\Windows\r.exe)"] = {{"internal_name", "RunDll"}};
  // Neither "r.exe" nor its path is listed. The internal name "RunDll" alone gives it away, and
  // its mixed case shows that it is lowered first.
  ProcessSchema renamed = process_named("r.exe", Json::array({"r.exe"}), R"(C:\Windows\r.exe)");
  const auto outbound = filter_for_blacklisted_executable_with_outbound_connection({}, Json::array(), &renamed);
  EXPECT_TRUE(outbound.selected);
  EXPECT_EQ(outbound.attributions,
            Names(std::vector<std::string>{"Ormstead Works Executable Blacklist From Internal Name From File Info",
                                           "Ormstead Works Executable with Outbound Connections Blacklist"}));

  // A parent found by its file info goes on to the later steps.
  ProcessSchema parent = process_named("p.exe", nullptr, R"(C:\Windows\r.exe)");
  const ProcessSchema child = process_named("curl");
  // With an empty parent blacklist the selection rests on the parent's file information. The
  // verdict then carries the parent filter's own attribution and not the file-info one, unlike the
  // outbound filter above.
  const auto by_parent =
      filter_for_blacklisted_parent_of_child_with_outbound_connection({}, Json::array(), "198.51.100.7", &child, &parent);
  EXPECT_TRUE(by_parent.selected);
  EXPECT_EQ(by_parent.attributions,
            Names(std::vector<std::string>{
                "Ormstead Works Executable with Outbound Connections and Specific Parent Blacklist"}));
}

TEST(FileInfoMapping, Examples) {
  // Drops the last extension of each entry and keeps order and duplicates, so "a.exe" and "a.com"
  // give "a" twice. Leading dots start no extension, which leaves ".profile" and "..x" whole, and
  // a closing dot counts as an empty extension. Dots in a directory part are ignored for both
  // kinds of slash.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
      {{"cmd.exe"}, {"cmd"}},
      {{"archive.tar.gz"}, {"archive.tar"}},
      {{".profile"}, {".profile"}},
      {{"..x"}, {"..x"}},
      {{"tool"}, {"tool"}},
      {{"name."}, {"name"}},
      {{"a.exe", "a.com"}, {"a", "a"}},
      {{R"(dir.d\tool)"}, {R"(dir.d\tool)"}},
      {{"dir.d/tool.exe"}, {"dir.d/tool"}},
      {{}, {}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(map_blacklist_to_internal_name_blacklist(input), expected);
    EXPECT_EQ(map_blacklist_to_internal_name_blacklist(input), expected);  // the memo answers the same
  }
  // More distinct inputs than the memo holds still give right answers.
  for (int i = 0; i < 300; ++i) {
    const std::string entry = "n" + std::to_string(i) + ".exe";
    EXPECT_EQ(map_blacklist_to_internal_name_blacklist({entry}), std::vector<std::string>{"n" + std::to_string(i)});
  }
}

}  // namespace branch_filters_test
}  // namespace
}  // namespace qor
