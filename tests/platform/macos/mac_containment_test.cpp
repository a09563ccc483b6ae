// The macOS containment helper and entry points on a laid host root with the
// stand-in pfctl (never the real /etc).
#include "platform/macos/qor_mac_containment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_HostResolver.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/qor_server_enrolment.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using ContainmentHelperClass = MacOSContainmentHelper;

// A logical path, in the form the setting holds. The fixture's file() maps it below the temp root,
// so the same text serves for the setting, for the expected messages and for finding the file on
// disk.
constexpr const char* kContainmentStatePath = "/Library/Application Support/OrmsteadWorks/Obelon/Agent/containment_state";
constexpr const char* kContainmentServer = "mgmt.example.net";
// SetUp registers this address for kContainmentServer with the fake resolver, so the goldens for
// rules, hosts lines and state hold only while the two constants stay paired there.
constexpr const char* kContainmentServerIp = "192.0.2.10";
// The mark that ends each agent line, in the pf rules and in the hosts file alike.
// containment_normalised_conf drops a line because it holds this text, so the bytes here must
// match those the helper writes.
constexpr const char* kContainmentComment = "# OrmsteadWorks Obelon Server";

// Builds one expected rule line: "block all" becomes "block all", a space, the comment and a line
// feed. Rule files are compared byte for byte, so the single space and the line feed both count.
std::string containment_agent_line(const std::string& text) { return text + " " + kContainmentComment + "\n"; }

// ---------------------------------------------------------------------------
// Pure parts

TEST(ContainmentStateFile, GoldenBytesAndRoundTrip) {
  ContainmentState state;
  // One entry has a name and one has none, so the golden text covers both forms of the pair: a
  // JSON string and a JSON null in first place.
  state.whitelist = {{std::string(kContainmentServer), kContainmentServerIp}, {std::nullopt, "198.51.100.7"}};
  state.is_pf_enabled_orig = "Disabled";
  const std::string text = containment_state_text(state);
  EXPECT_EQ(text,
            R"({"whitelist": [["mgmt.example.net", "192.0.2.10"], [null, "198.51.100.7"]], "is_pf_enabled_orig": "Disabled"})");
  // Parsing the golden text must give back an equal state, so an entry without a name has to
  // return as nullopt and not as an empty string. The hosts block treats those two differently.
  EXPECT_EQ(parse_containment_state(text), state);
  EXPECT_EQ(containment_state_text(ContainmentState{}), R"({"whitelist": [], "is_pf_enabled_orig": ""})");
}

// A row that loads is parsed and saved again, and the saved text is compared. That checks the
// parsed values, the fixed member order and the address form in one step. A row that does not load
// must throw ValueError; its saved text is unused.
TEST(ContainmentStateFile, LoadTable) {
  struct Case {
    const char* label;
    std::string text;
    bool loads;
    std::string saved;  // the text the loaded state saves as
  };
  const Case cases[] = {
      {"two members", R"({"whitelist": [["a.example", "10.0.0.1"]], "is_pf_enabled_orig": "Enabled"})", true,
       R"({"whitelist": [["a.example", "10.0.0.1"]], "is_pf_enabled_orig": "Enabled"})"},
      {"extra members dropped, fixed order",
       R"({"x": 1, "is_pf_enabled_orig": "Error", "whitelist": [[null, "::1"]]})", true,
       R"({"whitelist": [[null, "::1"]], "is_pf_enabled_orig": "Error"})"},
      {"IPv6 rewritten in its short form", R"({"whitelist": [[null, "2001:DB8:0:0:0:0:0:1"]], "is_pf_enabled_orig": ""})",
       true, R"({"whitelist": [[null, "2001:db8::1"]], "is_pf_enabled_orig": ""})"},
      {"empty whitelist", R"({"whitelist": [], "is_pf_enabled_orig": ""})", true,
       R"({"whitelist": [], "is_pf_enabled_orig": ""})"},
      {"empty file", "", false, ""},
      {"not JSON", "{whitelist", false, ""},
      {"null", "null", false, ""},
      {"an array", "[]", false, ""},
      {"no whitelist", R"({"is_pf_enabled_orig": "Enabled"})", false, ""},
      {"no status", R"({"whitelist": []})", false, ""},
      {"status not text", R"({"whitelist": [], "is_pf_enabled_orig": 1})", false, ""},
      {"unknown status", R"({"whitelist": [], "is_pf_enabled_orig": "On"})", false, ""},
      {"entry not a pair", R"({"whitelist": [["10.0.0.1"]], "is_pf_enabled_orig": ""})", false, ""},
      {"address 'any'", R"({"whitelist": [[null, "any"]], "is_pf_enabled_orig": ""})", false, ""},
      {"address with a rule injected",
       R"({"whitelist": [[null, "10.0.0.1\npass all"]], "is_pf_enabled_orig": ""})", false, ""},
      {"host name with a line break",
       R"({"whitelist": [["a.example\n1.2.3.4 evil", "10.0.0.1"]], "is_pf_enabled_orig": ""})", false, ""},
      {"host name not text", R"({"whitelist": [[7, "10.0.0.1"]], "is_pf_enabled_orig": ""})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.loads) {
      EXPECT_EQ(containment_state_text(parse_containment_state(c.text)), c.saved);
    } else {
      EXPECT_THROW(parse_containment_state(c.text), ValueError);
    }
  }
}

// Three lines are dropped only when there are at least three; shorter text is kept whole. So
// "one\ntwo" stays as it is, "one\ntwo\nthree" becomes empty, and five lines a to e leave "d\ne".
TEST(ContainmentFinalErr, DropsExactlyThreeLeadingLines) {
  struct Case {
    std::string err;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"one", "one"},
      {"one\ntwo", "one\ntwo"},
      {"one\ntwo\nthree", ""},
      {"one\ntwo\nthree\nfour", "four"},
      {"a\nb\nc\nd\ne", "d\ne"},
  };
  for (const Case& c : cases) EXPECT_EQ(containment_final_err(c.err), c.expected) << c.err;
}

// "block all" comes first because pf applies the last matching rule, so the pass lines after it
// open the exceptions. Each entry adds an out and an in line: none gives 1 line, one gives 3, two
// give 5. Host names do not appear in the rules.
TEST(ContainmentRules, AgentLinesPerEntry) {
  EXPECT_EQ(containment_whitelist_rules({}), containment_agent_line("block all"));
  EXPECT_EQ(containment_whitelist_rules({{std::string(kContainmentServer), kContainmentServerIp}}),
            containment_agent_line("block all") + containment_agent_line("pass out from any to 192.0.2.10") +
                containment_agent_line("pass in from 192.0.2.10 to any"));
  EXPECT_EQ(containment_whitelist_rules({{std::string(kContainmentServer), kContainmentServerIp}, {std::nullopt, "2001:db8::1"}}),
            containment_agent_line("block all") + containment_agent_line("pass out from any to 192.0.2.10") +
                containment_agent_line("pass in from 192.0.2.10 to any") + containment_agent_line("pass out from any to 2001:db8::1") +
                containment_agent_line("pass in from 2001:db8::1 to any"));
}

TEST(ContainmentHostsText, NormalisedFormTable) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  };
  // The exact form of a hosts line from the agent: address, tab, name, one space, comment, with no
  // line feed at its end.
  const std::string agent = std::string("192.0.2.10\tmgmt.example.net ") + kContainmentComment;
  // The rows fix these rules: CRLF and lone CR become LF, each line is trimmed, lines holding the
  // agent's comment go, blank lines at both ends go, and one line feed ends the text. Blank lines
  // between kept lines stay as empty lines, so "a", two blank lines and "b" give "a\n\n\nb\n".
  // Empty input gives "\n".
  const Case cases[] = {
      {"plain lines", "127.0.0.1\tlocalhost\n::1\tlocalhost\n", "127.0.0.1\tlocalhost\n::1\tlocalhost\n"},
      {"no final line feed", "127.0.0.1 localhost", "127.0.0.1 localhost\n"},
      {"agent block dropped", "127.0.0.1 localhost\n\n" + agent, "127.0.0.1 localhost\n"},
      {"CRLF", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR", "a\rb\r", "a\nb\n"},
      {"blank and indented lines", "\n\n   a  \n\n \t \n  b\t\n\n\n", "a\n\n\nb\n"},
      {"host line holding the comment", "10.0.0.5 box " + std::string(kContainmentComment) + " kept?\nc\n", "c\n"},
      {"only agent and blank lines", "\n" + agent + "\n\n", "\n"},
      {"empty", "", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string once = containment_normalised_conf(c.text);
    EXPECT_EQ(once, c.expected);
    // A second pass must change nothing. The host's file goes through contain and release again
    // and again, and a form that drifted would alter the host's own lines a little each time.
    EXPECT_EQ(containment_normalised_conf(once), once);
  }
  // An entry without a name gets no hosts line, while an empty name gets one with nothing between
  // the tab and the space before the comment. The block starts with a line feed and ends without
  // one, which gives the blank line seen in contained_hosts().
  EXPECT_EQ(containment_hosts_block({{std::string(kContainmentServer), kContainmentServerIp}, {std::nullopt, "10.0.0.1"}, {"", "10.0.0.2"}}),
            "\n" + agent + "\n10.0.0.2\t " + kContainmentComment);
}

TEST(ContainmentAddresses, NormalisedForms) {
  // A leading zero is refused because readers disagree on it: some take 010 as octal 8, others as
  // decimal 10, so the rule could open a different host from the one meant.
  EXPECT_EQ(normalised_ip_address("010.1.1.1"), std::nullopt);
  EXPECT_EQ(normalised_ip_address("any"), std::nullopt);
  // An IPv4-mapped address keeps its dotted tail and only has its hex digits put in lower case; it
  // is not turned into plain 10.0.0.1.
  EXPECT_EQ(normalised_ip_address("::FFFF:10.0.0.1"), "::ffff:10.0.0.1");
}

// ---------------------------------------------------------------------------
// On the laid host root

class ContainmentHostTest : public ::testing::Test {
 public:
  // host_root_ has already set QOR_HOST_ROOT when this runs, since members are built before SetUp.
  // The root is laid first, and the hosts file is then written with known bytes, already in
  // normalised form, so a release gives back exactly the same text.
  void SetUp() override {
    test::lay_fake_host_root(root_.path());
    test::write_file(root_.path() / "etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
    set_default_command_runner_for_testing(std::make_shared<PosixCommandRunner>());
    resolver_->set_entry(kContainmentServer, HostEntry{kContainmentServer, {}, {kContainmentServerIp}});
    set_default_host_resolver_for_testing(resolver_);
    settings_.set("qor.MacOS.Containment.StatePath", Json(kContainmentStatePath));
    // Containment is switched on from the start, so tests can call containment_enable at once. A
    // test that releases through the entry point must first set this to false, or the release does
    // nothing.
    settings_.set("qor.Containment.Enabled", Json(true));
  }
  // Both defaults outlive a single test, so they are reset here. Otherwise a later test in the
  // same process would go on using this fixture's runner and resolver.
  void TearDown() override {
    set_default_command_runner_for_testing(nullptr);
    set_default_host_resolver_for_testing(nullptr);
  }

  // The leading slash must go: joining a std::filesystem path with an absolute one discards the
  // left side, so "/etc/hosts" would name the real file and not the one under the temp root. The
  // argument must therefore be non-empty and start with a slash.
  fs::path file(const std::string& logical) const { return root_.path() / logical.substr(1); }
  std::string read(const std::string& logical) const { return test::read_file(file(logical)); }
  bool exists(const std::string& logical) const { return fs::exists(file(logical)); }
  void steer(const std::string& name, const std::string& content = "") {
    test::write_file(root_.path() / "var/run" / name, content);
  }
  // Harmless when the file is not there, as fs::remove then just returns false. The reset at the
  // end of FailedSetTable relies on that.
  void unsteer(const std::string& name) { fs::remove(root_.path() / "var/run" / name); }
  // The pfctl calls since the last look, one "a b c" text per call.
  std::vector<std::string> pfctl_calls() {
    std::vector<std::string> calls;
    const fs::path log = root_.path() / "var/log/fake-pfctl.log";
    // No log means that pfctl has not run since the last look, which is a valid answer and not an
    // error.
    if (!fs::exists(log)) return calls;
    std::istringstream in(test::read_file(log));
    std::string line, call;
    while (std::getline(in, line)) {
      // The log has one argument per line and "--" after each call. The lines "-q", "-s", "info",
      // "--" become the single text "-q -s info".
      if (line == "--") {
        calls.push_back(call);
        call.clear();
      } else {
        call += call.empty() ? line : " " + line;
      }
    }
    // Reading uses up the log, so the next look sees later calls only. Tests also call this
    // without using the result, to discard the calls made by their own set-up.
    fs::remove(log);
    return calls;
  }
  bool pf_enabled() const {
    const fs::path state = root_.path() / "var/run/fake-pfctl.state";
    // A missing state file counts as pf being off, which is how each test starts.
    return fs::exists(state) && test::read_file(state) == "enabled\n";
  }
  // Each call builds a new helper on the same state path. If a state file is there, its whitelist
  // wins over the name and address passed here, so a second helper() carries on from what the
  // first one saved.
  ContainmentHelperClass helper() { return ContainmentHelperClass(kContainmentStatePath, std::string(kContainmentServer), std::string(kContainmentServerIp)); }
  std::string contained_hosts() const {
    // The host's own normalised lines, then the agent's block. The empty line comes from the line
    // feed the block starts with, and the text has no final line feed.
    return std::string("127.0.0.1\tlocalhost\n::1\tlocalhost\n\n192.0.2.10\tmgmt.example.net ") + kContainmentComment;
  }
  ServerEnrolment enrolment(std::string fqdn = kContainmentServer) { return ServerEnrolment(std::move(fqdn), "server-token"); }

  // Must stay declared before host_root_, whose initialiser reads root_.path(). Members are built
  // in declaration order and destroyed in reverse, so the variable is dealt with before the folder
  // it points to.
  test::TempDir root_;
  test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  // The same object is installed as the process default, so a test can change its entries, make a
  // name fail, or read the recorded lookups while the entry points are using it.
  std::shared_ptr<test::FakeHostResolver> resolver_ = std::make_shared<test::FakeHostResolver>();
  ObelonAgentSettings settings_;
};

TEST_F(ContainmentHostTest, ConstructionCreatesTheStateFileOnce) {
  {
    ContainmentHelperClass h = helper();
    EXPECT_TRUE(h.pfctl_available);
    // Construction without a state file asks pf for its status once. The answer, "Disabled" here,
    // is what gets saved as is_pf_enabled_orig and later decides whether a release turns pf off.
    EXPECT_EQ(pfctl_calls(), std::vector<std::string>{"-q -s info"});
  }
  const std::string golden = R"({"whitelist": [["mgmt.example.net", "192.0.2.10"]], "is_pf_enabled_orig": "Disabled"})";
  EXPECT_EQ(read(kContainmentStatePath), golden);
  struct stat st {};
  ASSERT_EQ(::stat(file(kContainmentStatePath).c_str(), &st), 0);
  // The state file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file's whitelist wins over the construction's, and no query runs.
  ContainmentHelperClass again(kContainmentStatePath, std::string("other.example"), std::string("10.9.9.9"));
  EXPECT_EQ(read(kContainmentStatePath), golden);
  EXPECT_TRUE(pfctl_calls().empty());
  // No file and no address: refused, nothing written.
  fs::remove(file(kContainmentStatePath));
  // Written as try and catch, not EXPECT_THROW, because the message is checked too. ADD_FAILURE
  // covers the path where nothing is thrown.
  try {
    ContainmentHelperClass refused(kContainmentStatePath, std::string(kContainmentServer), std::nullopt);
    ADD_FAILURE() << "constructed";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("Either obelon fqdn and ip need to be provided or ") + kContainmentStatePath + " is already instantiated");
  }
  EXPECT_FALSE(exists(kContainmentStatePath));
}

TEST_F(ContainmentHostTest, WhitelistOperations) {
  ContainmentHelperClass h = helper();
  test::LogCapture log;
  // Four inputs leave two new entries: the repeat is logged and dropped, the empty text is
  // skipped, and the IPv6 address is stored in its short lower-case form. The server's entry stays
  // first, though it is not in the list given.
  h.set_whitelist({"10.0.0.1", "10.0.0.1", "", "2001:DB8::1"});
  EXPECT_EQ(log.count("10.0.0.1 is already in whitelist"), 1u);
  EXPECT_EQ(read(kContainmentStatePath),
            R"({"whitelist": [["mgmt.example.net", "192.0.2.10"], [null, "10.0.0.1"], [null, "2001:db8::1"]], "is_pf_enabled_orig": "Disabled"})");
  h.del_from_whitelist(std::nullopt, "10.9.9.9");
  // An entry without a name shows as "None" in the message. Removing something that is not there
  // is only logged; it does not throw.
  EXPECT_EQ(log.count("None : 10.9.9.9 : Doesn't exist in whitelist"), 1u);
  EXPECT_THROW(h.set_whitelist({"10.0.0.2", "any"}), ValueError);
  EXPECT_EQ(h.containment_state.whitelist.size(), 3u);  // refused whole, nothing changed
  // The call replaces the earlier additions and does not add to them. An empty list therefore
  // takes out both addresses but keeps the server's entry, without which the host could no longer
  // reach its server.
  h.set_whitelist({});
  EXPECT_EQ(read(kContainmentStatePath), R"({"whitelist": [["mgmt.example.net", "192.0.2.10"]], "is_pf_enabled_orig": "Disabled"})");
}

TEST_F(ContainmentHostTest, SetAndReleaseGoldens) {
  const std::string pf_conf = read("/etc/pf.conf");
  ContainmentHelperClass h = helper();
  // Discards the status query made by the construction, so the list checked below holds only the
  // calls of set_containment().
  pfctl_calls();
  ASSERT_TRUE(h.set_containment());
  // The rule file is the host's own rule text, a line feed, then the agent's lines. The agent's
  // lines must come last, since in pf a later match overrides an earlier one.
  const std::string one_entry = pf_conf + "\n" + containment_agent_line("block all") +
                                containment_agent_line("pass out from any to 192.0.2.10") +
                                containment_agent_line("pass in from 192.0.2.10 to any");
  EXPECT_EQ(read("/etc/pf.ow.conf"), one_entry);
  EXPECT_EQ(read("/etc/hosts"), contained_hosts());
  EXPECT_TRUE(pf_enabled());
  // The order matters: "-n" only parses the file, so a syntax fault shows up before anything is
  // loaded, and pf is enabled only once the new rules are in, so it is not switched on with other
  // rules.
  EXPECT_EQ(pfctl_calls(), (std::vector<std::string>{"-q -n -f /etc/pf.ow.conf", "-q -f /etc/pf.ow.conf", "-q -e"}));
  EXPECT_EQ(read("/var/run/fake-pfctl.rules"), one_entry);

  // Again: one set of hosts lines, and "pf already enabled" is a success.
  ASSERT_TRUE(h.set_containment());
  // The hosts text is identical after a second contain because the earlier agent line is dropped
  // by the normaliser before the block is added again.
  EXPECT_EQ(read("/etc/hosts"), contained_hosts());

  // Two entries; the rules already in place (with text around them) are not rewritten.
  h.set_whitelist({"198.51.100.7"});
  ASSERT_TRUE(h.set_containment());
  const std::string two_entries = one_entry + containment_agent_line("pass out from any to 198.51.100.7") +
                                  containment_agent_line("pass in from 198.51.100.7 to any");
  EXPECT_EQ(read("/etc/pf.ow.conf"), two_entries);
  // Rules already in place are not rewritten (the same file stays)...
  struct stat before {}, after {};
  ASSERT_EQ(::stat(file("/etc/pf.ow.conf").c_str(), &before), 0);
  pfctl_calls();
  ASSERT_TRUE(h.set_containment());
  ASSERT_EQ(::stat(file("/etc/pf.ow.conf").c_str(), &after), 0);
  // The same inode shows that the file was not replaced. A write to a temporary file followed by a
  // rename would give a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Only the write is skipped. The test, load and enable still run, so a re-assertion also repairs
  // pf when its loaded rules or its on/off state were changed from outside.
  EXPECT_EQ(pfctl_calls(), (std::vector<std::string>{"-q -n -f /etc/pf.ow.conf", "-q -f /etc/pf.ow.conf", "-q -e"}));
  // ... but a file that holds more than the rules (a removed address) is.
  test::write_file(file("/etc/pf.ow.conf"), "# before\n" + two_entries + "# after\n");
  ASSERT_TRUE(h.set_containment());
  EXPECT_EQ(read("/etc/pf.ow.conf"), two_entries);

  pfctl_calls();
  ASSERT_TRUE(h.release_containment());
  // The host's rules are loaded before pf is turned off. "-d" is sent because the saved status is
  // "Disabled"; a host that had pf on beforehand must keep it on.
  EXPECT_EQ(pfctl_calls(), (std::vector<std::string>{"-q -f /etc/pf.conf", "-d"}));  // pf was off before
  EXPECT_FALSE(pf_enabled());
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
  EXPECT_FALSE(exists("/etc/pf.ow.conf"));
  EXPECT_FALSE(exists(kContainmentStatePath));
  EXPECT_EQ(h.containment_state.is_pf_enabled_orig, "Disabled");  // the in-memory state stays
}

TEST_F(ContainmentHostTest, HostsFileKeepsOwnerAndMode) {
  ::chmod(file("/etc/hosts").c_str(), 0644);
  ContainmentHelperClass h = helper();
  ASSERT_TRUE(h.set_containment());
  struct stat st {};
  ASSERT_EQ(::stat(file("/etc/hosts").c_str(), &st), 0);
  // The state file is 0600, but the hosts file must keep its own 0644. With tighter bits,
  // processes of other users could no longer read it to look up names.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The temporary name next to the hosts file must be gone after a successful write.
  EXPECT_FALSE(exists("/etc/hosts.tmp"));
}

// A step that fails: a first contain is rolled back, while over a contained
// host (a re-assertion, or a new list) the rules loaded last and the hosts
// lines stay in place for the next re-assertion to try again.
TEST_F(ContainmentHostTest, FailedSetTable) {
  struct Case {
    const char* label;
    // Takes the fixture by reference to the base class. The fixture's members are public for such
    // calls: a TEST_F body belongs to a derived class, which may not reach protected members
    // through a base reference.
    std::function<void(ContainmentHostTest&)> arrange;
    std::vector<std::string> step_records;      // critical records of the failing steps, in order
    std::vector<std::string> rollback_records;  // then those of a first contain's rollback
    // Loading the host's rules is the first step of the rollback, and a failure there stops it, so
    // the rule file stays. In the "host rules unreadable" row that load fails as well, yet no file
    // is left, because none was written before the failure.
    bool rule_file_left = false;                // after that rollback (the host's rules did not load)
  };
  // A fault can show up twice in a first contain. The load switch also hits the rollback, which
  // loads /etc/pf.conf, so its record repeats; the check and enable switches do not touch that
  // load, so those rows list no rollback records. The row with three error lines expects all of
  // them in the record, although containment_final_err reduces such a text to nothing.
  const Case cases[] = {
      {"host rules unreadable", [](ContainmentHostTest& t) { fs::remove(t.file("/etc/pf.conf")); },
       {"Could not read original rule set: [Errno 2] No such file or directory: '/etc/pf.conf'",
        "Setting pf rules failed"},
       {"Error setting pf rule set: pfctl: /etc/pf.conf: No such file or directory"}},
      {"syntax test fails", [](ContainmentHostTest& t) { t.steer("fake-pfctl.fail.check", "bad rule"); },
       {"Error checking pf rule set: pfctl: bad rule", "Setting pf rules failed"},
       {}},
      {"load fails", [](ContainmentHostTest& t) { t.steer("fake-pfctl.fail.load", "no load"); },
       {"Error setting pf rule set: pfctl: no load", "Setting pf rules failed"},
       {"Error setting pf rule set: pfctl: no load"},
       true},
      {"enable fails", [](ContainmentHostTest& t) { t.steer("fake-pfctl.fail.enable", "no enable"); },
       {"Error enabling pf rules: pfctl: no enable", "Setting pf rules failed"},
       {}},
      {"a marker line in the host rules",
       [](ContainmentHostTest& t) { test::write_file(t.file("/etc/pf.conf"), "SYNTAX-ERROR\n"); },
       {"Error checking pf rule set: /etc/pf.ow.conf:1: syntax error", "Setting pf rules failed"},
       {"Error setting pf rule set: /etc/pf.conf:1: syntax error"},
       true},
      {"three lines and a non-zero exit",
       [](ContainmentHostTest& t) { t.steer("fake-pfctl.fail.check", "one\ntwo\nthree"); },
       {"Error checking pf rule set: pfctl: one\ntwo\nthree", "Setting pf rules failed"},
       {}},
      {"hosts missing", [](ContainmentHostTest& t) { fs::remove(t.file("/etc/hosts")); },
       {"Error reading /etc/hosts: [Errno 2] No such file or directory: '/etc/hosts'", "Setting /etc/hosts failed"},
       {"Error reading /etc/hosts: [Errno 2] No such file or directory: '/etc/hosts'"}},
  };
  const std::string own_hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  // Each fault runs twice: on a host that is not contained, where the contain is undone, and over
  // an earlier contain that worked, where nothing may be undone.
  for (const bool contained : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (contained ? ", over a contained host" : ", first contain"));
      if (contained) {
        // This helper lives only inside the block. The one under test is built later from the
        // saved state file, as it would be in a new process.
        ContainmentHelperClass h = helper();
        ASSERT_TRUE(h.set_containment());
      }
      // Taken before the fault is arranged, so the check further down can show that the failed
      // attempt left the loaded rules byte for byte as they were.
      const std::string loaded = contained ? read("/var/run/fake-pfctl.rules") : std::string();
      c.arrange(*this);
      ContainmentHelperClass h = helper();
      pfctl_calls();
      test::LogCapture log;
      EXPECT_FALSE(h.set_containment());
      std::vector<std::string> critical;
      for (const LogRecord& r : log.records()) {
        // Only critical records are collected; lines at other levels are not part of what this
        // table fixes.
        if (r.levelno == CRITICAL) critical.push_back(r.message);
      }
      std::vector<std::string> expected = c.step_records;
      if (contained) {
        // Over a contained host, one closing record takes the place of the rollback's records. It
        // follows the records of the failing step.
        expected.push_back("Containment stays in place until a re-assertion succeeds");
      } else {
        expected.insert(expected.end(), c.rollback_records.begin(), c.rollback_records.end());
      }
      EXPECT_EQ(critical, expected);
      const auto calls = pfctl_calls();
      // A load of /etc/pf.conf is the sign of a rollback: set_containment itself loads only
      // /etc/pf.ow.conf.
      const bool host_rules_loaded = std::find(calls.begin(), calls.end(), "-q -f /etc/pf.conf") != calls.end();
      if (contained) {
        // Nothing is undone: pf holds the agent's rules, the names stay pinned.
        EXPECT_FALSE(host_rules_loaded);
        EXPECT_EQ(read("/var/run/fake-pfctl.rules"), loaded);
        EXPECT_TRUE(pf_enabled());
        EXPECT_TRUE(exists("/etc/pf.ow.conf"));
        // The "hosts missing" row has removed the file, and a failing contain does not create it
        // anew, so its text is compared only when it exists.
        if (exists("/etc/hosts")) {
          EXPECT_EQ(read("/etc/hosts"), contained_hosts());
        }
      } else {
        // The rollback loads the host's rules (pf was off before: then "-d").
        EXPECT_TRUE(host_rules_loaded);
        EXPECT_EQ(exists("/etc/pf.ow.conf"), c.rule_file_left);
        if (exists("/etc/hosts")) {
          EXPECT_EQ(read("/etc/hosts"), own_hosts);
        }
      }
      // Reset the root for the next case.
      for (const char* name : {"fake-pfctl.fail.check", "fake-pfctl.fail.load", "fake-pfctl.fail.enable",
                               "fake-pfctl.rules", "fake-pfctl.state"}) {
        unsteer(name);
      }
      fs::remove(file("/etc/pf.ow.conf"));
      // A state file left here would be read by the next helper, and a row meant as a first
      // contain would no longer start from nothing.
      fs::remove(file(kContainmentStatePath));
      // Some rows remove or overwrite the host's rules or hosts file, so both are written again in
      // full after every row.
      test::write_file(file("/etc/pf.conf"), "set skip on lo0\npass all\n");
      test::write_file(file("/etc/hosts"), own_hosts);
    }
  }
}

// The blocks build on each other and their order matters: contain, a release that fails, a release
// with the rule file missing, and a release of a host that is no longer contained.
TEST_F(ContainmentHostTest, ReleaseTable) {
  {
    ContainmentHelperClass h = helper();
    ASSERT_TRUE(h.set_containment());
  }
  // The host's rules fail to load: nothing else is touched.
  steer("fake-pfctl.fail.load", "no load");
  {
    ContainmentHelperClass h = helper();
    test::LogCapture log;
    // The load of the host's rules comes first and a failure ends the release. Hosts lines, state
    // and rule file all stay, so the host remains consistently contained and the release can be
    // tried again.
    EXPECT_FALSE(h.release_containment());
    EXPECT_EQ(log.count("Restoring pf routes failed"), 1u);
    EXPECT_EQ(read("/etc/hosts"), contained_hosts());
    EXPECT_TRUE(exists(kContainmentStatePath));
    EXPECT_TRUE(exists("/etc/pf.ow.conf"));
  }
  unsteer("fake-pfctl.fail.load");
  // The rule file already gone: a debug line, then the rest.
  fs::remove(file("/etc/pf.ow.conf"));
  {
    ContainmentHelperClass h = helper();
    test::LogCapture log;
    // A missing rule file does not fail the release: the host's own rules are loaded from
    // /etc/pf.conf, so the agent's file is not needed for it.
    EXPECT_TRUE(h.release_containment());
    EXPECT_EQ(log.count("Verify /etc/pf.ow.conf was deleted properly"), 1u);
    EXPECT_FALSE(exists(kContainmentStatePath));
  }
  // A failing "-d" is only a debug line.
  {
    ContainmentHelperClass h = helper();
    // Set after the helper is built. The state file is gone by now, so the construction has asked
    // pf again and recorded "Disabled", which is why this release sends "-d" at all.
    steer("fake-pfctl.fail.disable");
    test::LogCapture log;
    EXPECT_TRUE(h.release_containment());
    EXPECT_EQ(log.count("Couldn't reset pf to off"), 1u);
  }
}

TEST_F(ContainmentHostTest, RunnerMessages) {
  // Calls that must answer keep the real deadline (the stand-in is a shell
  // script, slow to start on a loaded machine); only the call that is meant
  // to miss its deadline gets a short one.
  ContainmentHelperClass h = ContainmentHelperClass::without_state(kContainmentStatePath);
  ContainmentHelperClass hasty =
      ContainmentHelperClass::without_state(kContainmentStatePath, nullptr, std::chrono::milliseconds(300));
  // run_command returns text for both streams and reports its own failures as text in err. Callers
  // here look at err and do not catch exceptions.
  const auto plain = h.run_command({"-q", "-s", "info"});
  EXPECT_EQ(plain.err, "");
  // "Status: Disabled" is 16 characters long, so only the start of the answer is compared and what
  // follows it is left open.
  EXPECT_EQ(plain.out.substr(0, 16), "Status: Disabled");

  steer("fake-pfctl.nonascii.info");
  const auto non_ascii = h.run_command({"-q", "-s", "info"});
  // Output that is not pure ASCII is dropped as a whole, including the readable bytes before the
  // bad one, so a caller cannot act on half an answer.
  EXPECT_EQ(non_ascii.out, "");
  EXPECT_EQ(non_ascii.err,
            "ValueError: 'ascii' codec can't decode byte 0xe9 in position 3: ordinal not in range(128)");
  unsteer("fake-pfctl.nonascii.info");

  steer("fake-pfctl.sleep.enable", "5");
  const auto late = hasty.run_command({"-q", "-e"});
  EXPECT_EQ(late.err, "TimeoutExpired: Command '['/sbin/pfctl', '-q', '-e']' timed out after 0.3 seconds");
  unsteer("fake-pfctl.sleep.enable");

  fs::remove(file("/sbin/pfctl"));
  const auto missing = h.run_command({"-q", "-e"});
  EXPECT_EQ(missing.out, "");
  // rfind with position 0 matches only at the start of the text, so this tests for a prefix.
  EXPECT_EQ(missing.err.rfind("OSError: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("'/sbin/pfctl'"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find(root_.path().string()), std::string::npos) << missing.err;
  // With no pfctl to run, the status is the ordinary value "Error", which the state file can hold,
  // and not an exception.
  EXPECT_EQ(h.get_pfctl_status(), "Error");
}

TEST_F(ContainmentHostTest, StatusTable) {
  ContainmentHelperClass h = ContainmentHelperClass::without_state(kContainmentStatePath);
  EXPECT_EQ(h.get_pfctl_status(), "Disabled");
  // Switches pf on behind the helper's back. The next status must follow it, so the helper may not
  // keep an earlier answer.
  test::write_file(root_.path() / "var/run/fake-pfctl.state", "enabled\n");
  EXPECT_EQ(h.get_pfctl_status(), "Enabled");
  steer("fake-pfctl.fail.info");
  EXPECT_EQ(h.get_pfctl_status(), "Error");
  unsteer("fake-pfctl.fail.info");
  steer("fake-pfctl.nonascii.info");
  EXPECT_EQ(h.get_pfctl_status(), "Error");
  unsteer("fake-pfctl.nonascii.info");
  // Answers that name neither word, or both, through a scripted runner.
  auto runner = std::make_shared<test::FakeCommandRunner>();
  ContainmentHelperClass scripted = ContainmentHelperClass::without_state(kContainmentStatePath, runner);
  // The scripted runner is keyed by the program path it is asked to run, which is the path under
  // the host root, so the logical path has to be mapped first.
  const std::string pfctl = host_path("/sbin/pfctl");
  struct Case {
    CommandResult result;
    std::string expected;
  };
  // The match is case-sensitive, so "enabled" gives "Error". When both words occur, "Enabled"
  // wins. Any text on the error stream or a non-zero exit gives "Error", even when the output
  // itself reads "Status: Enabled".
  const Case cases[] = {
      {test::command_result(0, "Status: enabled"), "Error"},
      {test::command_result(0, "Enabled Disabled"), "Enabled"},
      {test::command_result(0, "\n  Status: Disabled  \n"), "Disabled"},
      {test::command_result(0, "Status: Enabled", "warning"), "Error"},
      {test::command_result(1, "Status: Enabled"), "Error"},
  };
  for (const Case& c : cases) {
    runner->script(pfctl, c.result);
    EXPECT_EQ(scripted.get_pfctl_status(), c.expected) << c.result.stdout_text;
  }
}

// ---------------------------------------------------------------------------
// Entry points

TEST_F(ContainmentHostTest, EntryPointLines) {
  struct Case {
    const char* label;
    std::function<bool(ContainmentHostTest&)> act;
    // True does not mean that something was done: an entry point whose setting does not ask for it
    // returns true with no critical record. False goes with one record that names the reason.
    bool result;
    std::vector<std::string> critical;
  };
  // The two switch rows per direction show that enable needs exactly true and release exactly
  // false. "yes" and 0 are not read as booleans, so a setting of the wrong kind neither contains
  // nor frees a host.
  const Case cases[] = {
      {"enable while the setting is false does nothing",
       [](ContainmentHostTest& t) {
         t.settings_.set("qor.Containment.Enabled", Json(false));
         return containment_enable(t.enrolment(), t.settings_);
       },
       true, {}},
      {"release while the setting is true does nothing",
       [](ContainmentHostTest& t) { return containment_release(t.enrolment(), t.settings_); }, true, {}},
      // Only a boolean decides: a value of another kind asks for neither.
      {"enable while the setting is 'yes' does nothing",
       [](ContainmentHostTest& t) {
         t.settings_.set("qor.Containment.Enabled", Json("yes"));
         return containment_enable(t.enrolment(), t.settings_);
       },
       true, {}},
      {"release while the setting is 0 does nothing",
       [](ContainmentHostTest& t) {
         t.settings_.set("qor.Containment.Enabled", Json(0));
         return containment_release(t.enrolment(), t.settings_);
       },
       true, {}},
      {"empty state path",
       [](ContainmentHostTest& t) {
         t.settings_.set("qor.MacOS.Containment.StatePath", Json(""));
         return containment_enable(t.enrolment(), t.settings_);
       },
       false, {"Containment.StatePath not set"}},
      {"empty server name", [](ContainmentHostTest& t) { return containment_enable(t.enrolment(""), t.settings_); },
       false, {"Couldn't get obelon server address"}},
      {"whitelist of null", [](ContainmentHostTest& t) { return containment_whitelist(t.settings_, Json(nullptr)); },
       false, {"`whitelist_ips` must be a list of ip addresses"}},
      {"whitelist with 'any'",
       [](ContainmentHostTest& t) { return containment_whitelist(t.settings_, Json::array({"10.0.0.1", "any"})); },
       false, {"`whitelist_ips` must be a list of ip addresses"}},
      {"whitelist with a rule injected",
       [](ContainmentHostTest& t) {
         return containment_whitelist(t.settings_, Json::array({"10.0.0.1\npass all"}));
       },
       false, {"`whitelist_ips` must be a list of ip addresses"}},
      {"whitelist before any containment",
       [](ContainmentHostTest& t) { return containment_whitelist(t.settings_, Json::array({"10.0.0.1"})); }, false,
       {"Containment must have already been initiated to whitelist additional IPs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows change these two settings, so both are put back before each row; otherwise an empty
    // state path would carry over into the rows after it.
    settings_.set("qor.MacOS.Containment.StatePath", Json(kContainmentStatePath));
    settings_.set("qor.Containment.Enabled", Json(true));
    pfctl_calls();
    test::LogCapture log;
    EXPECT_EQ(c.act(*this), c.result);
    std::vector<std::string> critical;
    for (const LogRecord& r : log.records()) {
      if (r.levelno == CRITICAL) critical.push_back(r.message);
    }
    EXPECT_EQ(critical, c.critical);
    // Each row ends before a helper is built for it: building one without a state file would query
    // pf and write that file, and neither may happen here.
    EXPECT_TRUE(pfctl_calls().empty());
    EXPECT_FALSE(exists(kContainmentStatePath));
  }
  // An unresolvable name reaches the caller; no state file is written.
  EXPECT_THROW(containment_enable(enrolment("unknown.example"), settings_), HostResolverError);
  // The lookup must come before the state is written. A file saved earlier would be taken as the
  // whitelist by the next enable.
  EXPECT_FALSE(exists(kContainmentStatePath));
}

TEST_F(ContainmentHostTest, EnableWhitelistReleaseThroughTheEntryPoints) {
  // The port takes no part in the lookup, the hosts line or the rules, so the result equals that
  // of the plain name.
  ASSERT_TRUE(containment_enable(enrolment("mgmt.example.net:8443"), settings_));
  // Only the host part is looked up and pinned.
  EXPECT_EQ(resolver_->lookups().back(), kContainmentServer);
  EXPECT_EQ(read("/etc/hosts"), contained_hosts());
  EXPECT_TRUE(pf_enabled());

  // With the setting at true, the new list is stored and applied at once, so the rule file already
  // has the address when the call returns.
  ASSERT_TRUE(containment_whitelist(settings_, Json::array({"198.51.100.7"})));
  EXPECT_NE(read("/etc/pf.ow.conf").find("pass out from any to 198.51.100.7"), std::string::npos);
  // An empty list leaves the server's entry only.
  ASSERT_TRUE(containment_whitelist(settings_, Json::array()));
  EXPECT_EQ(read("/etc/pf.ow.conf").find("198.51.100.7"), std::string::npos);

  settings_.set("qor.Containment.Enabled", Json(false));
  ASSERT_TRUE(containment_whitelist(settings_, Json::array({"198.51.100.8"})));  // stored, no pfctl
  // Reads away the calls left in the log by the earlier contains. Only after that can the next
  // whitelist call be shown to run no pfctl at all.
  EXPECT_TRUE(pfctl_calls().size() > 0);
  ASSERT_TRUE(containment_whitelist(settings_, Json::array({"198.51.100.9"})));
  EXPECT_EQ(pfctl_calls(), std::vector<std::string>{});

  // A release with a state file needs no lookup.
  resolver_->fail(kContainmentServer, std::make_exception_ptr(HostResolverError("gaierror", -2, "[Errno -2] Name or service not known")));
  // The server's name now fails to resolve. The release succeeds all the same, since it takes what
  // it needs from the state file, so a host cut off from its name service can still be freed.
  ASSERT_TRUE(containment_release(enrolment(), settings_));
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
  EXPECT_FALSE(exists(kContainmentStatePath));
  EXPECT_FALSE(exists("/etc/pf.ow.conf"));
  // pf goes off because "Disabled" was recorded at the first enable and the whitelist changes in
  // between kept that value.
  EXPECT_FALSE(pf_enabled());
}

// The enrolment's host as it reaches the entry points: the host part is
// looked up (an address is taken as it is) and pinned with its address.
TEST_F(ContainmentHostTest, EnrolmentHostTable) {
  // This name resolves, so the refusal expected for it comes from the name itself and not from a
  // failed lookup: an underscore is not accepted in the stored host name.
  resolver_->set_entry("bad_name", HostEntry{"bad_name", {}, {"192.0.2.30"}});
  struct Case {
    std::string fqdn;
    std::string lookup;   // the name looked up, "" for none
    std::string address;  // the server's address in the rules and hosts line; "" when refused
    std::string name;     // the name pinned
    std::vector<std::string> critical;
  };
  // An address is used directly, without a lookup, and stands as its own name in the hosts line.
  // Brackets and port come off first: "[::1]:8443" gives the address ::1 and the name ::1.
  const Case cases[] = {
      {"mgmt.example.net", kContainmentServer, kContainmentServerIp, kContainmentServer, {}},
      {"mgmt.example.net:8443", kContainmentServer, kContainmentServerIp, kContainmentServer, {}},
      {"192.0.2.20", "", "192.0.2.20", "192.0.2.20", {}},
      {"192.0.2.20:8443", "", "192.0.2.20", "192.0.2.20", {}},
      {"[::1]", "", "::1", "::1", {}},
      {"[::1]:8443", "", "::1", "::1", {}},
      {"", "", "", "", {"Couldn't get obelon server address"}},
      {"bad_name:8443", "bad_name", "", "",
       {std::string("Error initializing macos containment: ") + kContainmentStatePath +
        " has been corrupted, clear and start again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fqdn);
    settings_.set("qor.Containment.Enabled", Json(true));
    // The resolver keeps every lookup made so far. Remembering the count lets the row compare only
    // its own: with 2 earlier lookups, the check takes those from index 2 on.
    const std::size_t looked_up = resolver_->lookups().size();
    test::LogCapture log;
    EXPECT_EQ(containment_enable(enrolment(c.fqdn), settings_), !c.address.empty());
    std::vector<std::string> critical;
    for (const LogRecord& r : log.records()) {
      if (r.levelno == CRITICAL) critical.push_back(r.message);
    }
    EXPECT_EQ(critical, c.critical);
    const std::vector<std::string> lookups = resolver_->lookups();
    EXPECT_EQ(std::vector<std::string>(lookups.begin() + static_cast<std::ptrdiff_t>(looked_up), lookups.end()),
              c.lookup.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.lookup});
    if (c.address.empty()) {
      EXPECT_FALSE(exists(kContainmentStatePath));
      // A refused row has written no state and contained nothing, so there is nothing to release.
      continue;
    }
    EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n\n" + c.address + "\t" + c.name + " " +
                                      kContainmentComment);
    EXPECT_NE(read("/var/run/fake-pfctl.rules").find("pass out from any to " + c.address + " "), std::string::npos);
    settings_.set("qor.Containment.Enabled", Json(false));
    // Releasing removes the state file. If it stayed, its whitelist would win over the next row's
    // server, and that row would see the wrong address.
    ASSERT_TRUE(containment_release(enrolment(c.fqdn), settings_));
    EXPECT_FALSE(exists(kContainmentStatePath));
  }
  // A host part that is no name and no address is looked up and not found.
  for (const std::string fqdn : {"[::1", "[::1]x", "mgmt.example.net:"}) {
    SCOPED_TRACE(fqdn);
    EXPECT_THROW(containment_enable(enrolment(fqdn), settings_), HostResolverError);
    // The whole text is looked up when it does not split cleanly: an unclosed bracket, text after
    // the bracket, or a colon with no port behind it. Nothing is trimmed to make it fit.
    EXPECT_EQ(resolver_->lookups().back(), fqdn);
  }
}

// The records of `log` at `level`, as message texts.
std::vector<std::string> containment_lines_at(const test::LogCapture& log, int level) {
  std::vector<std::string> lines;
  for (const LogRecord& r : log.records()) {
    // Takes the one level exactly, not that level and above. Order and repeats are kept, so
    // comparing with a list also checks how often a line was logged.
    if (r.levelno == level) lines.push_back(r.message);
  }
  return lines;
}

// Contain, cut the state file in half, release, contain three times: the
// release moves the half file aside and every contain contains the host.
TEST_F(ContainmentHostTest, AStateFileCutInHalfDoesNotBlockTheNextContains) {
  const std::string aside = std::string(kContainmentStatePath) + ".unloadable";
  ASSERT_TRUE(containment_enable(enrolment(), settings_));
  const std::string whole = read(kContainmentStatePath);
  // Half of the JSON text cannot be parsed, so neither the whitelist nor the earlier pf status can
  // be recovered from it.
  const std::string half = whole.substr(0, whole.size() / 2);
  test::write_file(file(kContainmentStatePath), half);
  // Opened once for the release and all three contains, so the single warning expected at the end
  // shows that the file is moved aside once and the later rounds load normally.
  test::LogCapture log;
  settings_.set("qor.Containment.Enabled", Json(false));
  // The release works without a readable state: the host's rules come from /etc/pf.conf, and the
  // agent's hosts lines are recognised by their comment.
  EXPECT_TRUE(containment_release(enrolment(), settings_));
  EXPECT_FALSE(exists(kContainmentStatePath));
  EXPECT_FALSE(exists("/etc/pf.ow.conf"));
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
  settings_.set("qor.Containment.Enabled", Json(true));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("contain " + std::to_string(round));
    EXPECT_TRUE(containment_enable(enrolment(), settings_));
    EXPECT_TRUE(exists("/etc/pf.ow.conf"));
    EXPECT_TRUE(pf_enabled());
    EXPECT_EQ(read("/etc/hosts"), contained_hosts());
    // pf stayed on at the release (its earlier state was in the lost file).
    EXPECT_EQ(read(kContainmentStatePath),
              R"({"whitelist": [["mgmt.example.net", "192.0.2.10"]], "is_pf_enabled_orig": "Enabled"})");
  }
  // The moved file keeps its bytes, and the later contains do not overwrite it.
  EXPECT_EQ(read(aside), half);
  EXPECT_EQ(containment_lines_at(log, WARNING),
            std::vector<std::string>{std::string("Moved ") + kContainmentStatePath + " aside to " + aside +
                                     ": it did not load as containment state"});
  EXPECT_EQ(containment_lines_at(log, CRITICAL), std::vector<std::string>{});
}

// Whatever lies at the state path and does not load as containment state is
// moved aside whole, by an enable (which then contains afresh) or by a
// release (once the host's rules are back); a link is moved as a link, and
// the file it names stays as it was.
TEST_F(ContainmentHostTest, WhatDoesNotLoadAsStateIsMovedAsideByAnEnableOrARelease) {
  const std::string state = kContainmentStatePath;
  const std::string aside = state + ".unloadable";
  // Lies in the same folder as the state file, which is why the relative link "other.json" laid
  // further down leads to it, both before and after the link is moved.
  const std::string other = get_site_data_path("other.json");
  const std::string other_bytes = R"({"fqdn": "mgmt.example.net", "token": "server-token"})";
  struct Kind {
    const char* label;
    std::function<void(ContainmentHostTest&)> lay;
    // Whether the state path's entry, wherever it is now, is the one laid.
    std::function<bool(ContainmentHostTest&, const std::string&)> is_laid;
  };
  // Makes a Kind for plain file contents; the label is filled in by the loop below. The bytes are
  // captured by value because the lambdas outlive this call. symlink_status does not follow links,
  // so a link to a file with the right contents would not pass.
  const auto text = [](std::string bytes) {
    return Kind{nullptr,
                [bytes](ContainmentHostTest& t) { test::write_file(t.file(kContainmentStatePath), bytes); },
                [bytes](ContainmentHostTest& t, const std::string& at) {
                  return fs::is_regular_file(fs::symlink_status(t.file(at))) && t.read(at) == bytes;
                }};
  };
  std::vector<Kind> kinds;
  for (const auto& [label, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"half a state file", R"({"whitelist": [["mgmt.exa)"},
           {"an address that is no address", R"({"whitelist": [[null, "any"]], "is_pf_enabled_orig": "Enabled"})"},
           {"an empty file", ""},
           {"JSON of another shape", "[1, 2]"}}) {
    kinds.push_back(text(bytes));
    kinds.back().label = label;
  }
  kinds.push_back({"a link to another file",
                   [](ContainmentHostTest& t) { fs::create_symlink("other.json", t.file(kContainmentStatePath)); },
                   [](ContainmentHostTest& t, const std::string& at) {
                     return fs::is_symlink(t.file(at)) && fs::read_symlink(t.file(at)) == "other.json";
                   }});
  kinds.push_back({"a folder",
                   [](ContainmentHostTest& t) {
                     fs::create_directory(t.file(kContainmentStatePath));
                     test::write_file(t.file(kContainmentStatePath) / "inside", "x");
                   },
                   [](ContainmentHostTest& t, const std::string& at) {
                     return fs::is_directory(fs::symlink_status(t.file(at))) && t.read(at + "/inside") == "x";
                   }});
  // Enable must run first. Each enable round ends with a release that turns pf off, so the next
  // one records "Disabled" as expected. A release round leaves pf on, because the earlier status
  // is lost, and an enable round after it would record "Enabled".
  for (const bool enable : {true, false}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(enable ? "enable over " : "release over ") + kind.label);
      test::write_file(file(other), other_bytes);
      settings_.set("qor.Containment.Enabled", Json(true));
      fs::remove_all(file(state));
      if (!enable) {
        // A release needs a contained host, so one is made first and its good state file is then
        // swapped for the odd one. An enable round starts with the host not contained.
        ASSERT_TRUE(containment_enable(enrolment(), settings_));
      }
      fs::remove(file(state));
      kind.lay(*this);
      // Opened after the set-up, so the single warning expected below belongs to the call under
      // test.
      test::LogCapture log;
      settings_.set("qor.Containment.Enabled", Json(enable));
      EXPECT_TRUE(enable ? containment_enable(enrolment(), settings_) : containment_release(enrolment(), settings_));
      EXPECT_TRUE(kind.is_laid(*this, aside));
      // Through a link, a careless read or write at the state path would land in this file. Its
      // bytes must be unchanged in every round.
      EXPECT_EQ(read(other), other_bytes);
      EXPECT_EQ(containment_lines_at(log, WARNING),
                std::vector<std::string>{"Moved " + state + " aside to " + aside + ": it did not load as containment state"});
      EXPECT_EQ(containment_lines_at(log, CRITICAL), std::vector<std::string>{});
      EXPECT_EQ(exists("/etc/pf.ow.conf"), enable);
      if (enable) {
        EXPECT_EQ(read(state), R"({"whitelist": [["mgmt.example.net", "192.0.2.10"]], "is_pf_enabled_orig": "Disabled"})");
        EXPECT_EQ(read("/etc/hosts"), contained_hosts());
        settings_.set("qor.Containment.Enabled", Json(false));
        ASSERT_TRUE(containment_release(enrolment(), settings_));
      } else {
        // symlink_status looks at the entry itself. Plain fs::exists follows links and would
        // report a dangling link as absent, though it still occupies the state path.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file(state))));
        EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
        EXPECT_TRUE(pf_enabled());  // left on: its earlier state was in the file
      }
      // The aside may be a folder with contents, so it takes remove_all; left there, it would turn
      // the next round into a test of an existing aside.
      fs::remove_all(file(aside));
    }
  }
}

// What an earlier move left at the aside name, whatever it is, never keeps
// what does not load as state at the state path: it is replaced (a folder
// moves on to "<aside>.1", never removed), the enable contains the host
// afresh, and the release opens it and clears the path.
TEST_F(ContainmentHostTest, AnEarlierAsideOfAnyKindIsReplaced) {
  const std::string state = kContainmentStatePath;
  const std::string aside = state + ".unloadable";
  // The target of the linked aside, kept outside both the state path and the aside path, so that
  // its contents show whether a link was followed.
  const fs::path elsewhere = file(get_site_data_path("elsewhere"));
  struct Kind {
    const char* label;
    std::function<void(const fs::path&)> lay;
  };
  const Kind at_state[] = {
      {"half a state file", [](const fs::path& at) { test::write_file(at, "{\"whitel"); }},
      {"a folder with contents",
       [](const fs::path& at) {
         fs::create_directory(at);
         test::write_file(at / "inside", "new");
       }},
  };
  // With two kinds at the state path and four here, in both directions, 16 rounds run. The folder
  // with contents is the hard one, since a rename cannot replace a folder that is not empty.
  const Kind earlier[] = {
      {"a file", [](const fs::path& at) { test::write_file(at, "earlier"); }},
      {"an empty folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a folder with contents",
       [](const fs::path& at) {
         fs::create_directories(at / "sub");
         test::write_file(at / "sub" / "held", "earlier");
       }},
      {"a link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); }},
  };
  // Enable rounds come first for the same reason as in the test above: release rounds leave pf on,
  // and the enable rounds expect "Disabled" in the new state.
  for (const bool enable : {true, false}) {
    for (const Kind& now : at_state) {
      for (const Kind& before : earlier) {
        SCOPED_TRACE(std::string(enable ? "enable over " : "release over ") + now.label + ", earlier aside " +
                     before.label);
        fs::create_directories(elsewhere);
        test::write_file(elsewhere / "kept", "kept");
        settings_.set("qor.Containment.Enabled", Json(true));
        if (!enable) {
          ASSERT_TRUE(containment_enable(enrolment(), settings_));
        }
        fs::remove_all(file(state));
        now.lay(file(state));
        before.lay(file(aside));
        test::LogCapture log;
        settings_.set("qor.Containment.Enabled", Json(enable));
        EXPECT_TRUE(enable ? containment_enable(enrolment(), settings_) : containment_release(enrolment(), settings_));
        // What did not load is aside, as it was laid.
        if (fs::is_directory(fs::symlink_status(file(aside)))) {
          // The new content must be directly in the aside folder. Had the move followed the link
          // or gone inside the earlier folder, it would lie one level deeper or in the linked
          // folder.
          EXPECT_EQ(read(aside + "/inside"), "new");
        } else {
          EXPECT_EQ(read(aside), "{\"whitel");
        }
        // Only the link may be replaced. The folder it names, with its contents, has to survive.
        EXPECT_EQ(test::read_file(elsewhere / "kept"), "kept");
        // A tree the agent may not have made there moved on, whole.
        if (std::string(before.label) == "a folder with contents") {
          // Only this kind holds data that replacing would destroy, so only here is a "<aside>.1"
          // expected. The nested file shows that the tree moved as a whole.
          EXPECT_TRUE(exists(aside + ".1/sub/held") && read(aside + ".1/sub/held") == "earlier");
        }
        // The warning names only the move of the state path; sending an earlier folder on to ".1"
        // adds no warning.
        EXPECT_EQ(containment_lines_at(log, WARNING),
                  std::vector<std::string>{"Moved " + state + " aside to " + aside +
                                           ": it did not load as containment state"});
        EXPECT_EQ(containment_lines_at(log, CRITICAL), std::vector<std::string>{});
        EXPECT_EQ(exists("/etc/pf.ow.conf"), enable);
        if (enable) {
          EXPECT_TRUE(pf_enabled());
          EXPECT_EQ(read(state), R"({"whitelist": [["mgmt.example.net", "192.0.2.10"]], "is_pf_enabled_orig": "Disabled"})");
          EXPECT_EQ(read("/etc/hosts"), contained_hosts());
          settings_.set("qor.Containment.Enabled", Json(false));
          ASSERT_TRUE(containment_release(enrolment(), settings_));
        } else {
          EXPECT_FALSE(fs::exists(fs::symlink_status(file(state))));
          EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
        }
        fs::remove_all(file(aside));
        // Without this, the next round with a full folder would find ".1" already taken.
        fs::remove_all(file(aside + ".1"));
      }
    }
  }
}

// A state path in folders that are not there yet is as good as any other:
// the enable makes them (0700) and contains the host, the release opens it
// and removes the state. Where a file stands in a folder's place, the
// enable is refused with a line that names the logical path.
TEST_F(ContainmentHostTest, AStatePathInANewFolderIsContainedAndReleased) {
  const std::string data = get_site_data_path();
  for (const std::string& made : {std::string("/State"), std::string("/State/deeper/still")}) {
    const std::string state = data + made + "/containment_state";
    SCOPED_TRACE(state);
    settings_.set("qor.MacOS.Containment.StatePath", Json(state));
    settings_.set("qor.Containment.Enabled", Json(true));
    test::LogCapture log;
    EXPECT_TRUE(containment_enable(enrolment(), settings_));
    EXPECT_TRUE(exists("/etc/pf.ow.conf"));
    EXPECT_TRUE(pf_enabled());
    EXPECT_EQ(read("/etc/hosts"), contained_hosts());
    EXPECT_EQ(read(state), R"({"whitelist": [["mgmt.example.net", "192.0.2.10"]], "is_pf_enabled_orig": "Disabled"})");
    // Walks from the state file's folder up to the data folder, which is left out because it was
    // there before. For "/State/deeper/still" that checks three folders, so each level made on the
    // way must have the mode, not just the last.
    for (fs::path folder = fs::path(state).parent_path(); folder != fs::path(data); folder = folder.parent_path()) {
      struct stat st {};
      ASSERT_EQ(::lstat(file(folder.string()).c_str(), &st), 0) << folder;
      // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
      // 0700 with none of them set.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_EQ(containment_lines_at(log, CRITICAL), std::vector<std::string>{});
    settings_.set("qor.Containment.Enabled", Json(false));
    EXPECT_TRUE(containment_release(enrolment(), settings_));
    EXPECT_FALSE(exists(state));
    EXPECT_FALSE(exists("/etc/pf.ow.conf"));
    EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
    // Both rounds share the "/State" folder, so it is removed for the second one to have to make
    // every level itself.
    fs::remove_all(file(data + "/State"));
  }
  const std::string blocked = data + "/Plain/containment_state";
  test::write_file(file(data + "/Plain"), "x");
  settings_.set("qor.MacOS.Containment.StatePath", Json(blocked));
  settings_.set("qor.Containment.Enabled", Json(true));
  test::LogCapture log;
  EXPECT_FALSE(containment_enable(enrolment(), settings_));
  // The state file could not be written, so containment does not begin: without a saved state, a
  // later release would not know the earlier pf status.
  EXPECT_FALSE(exists("/etc/pf.ow.conf"));
  EXPECT_EQ(read(data + "/Plain"), "x");
  // Error 20 is ENOTDIR. The message names the full state path from the setting, not the plain
  // file that stands in the way.
  EXPECT_EQ(containment_lines_at(log, CRITICAL),
            std::vector<std::string>{"Error initializing macos containment: [Errno 20] Not a directory: '" + blocked +
                                     "'"});
}

// A state save that fails names the state file by its logical path, as the
// setting gives it, not by where the host root puts it.
TEST_F(ContainmentHostTest, AFailedStateSaveNamesTheLogicalPath) {
  const std::string data = "/Library/Application Support/OrmsteadWorks/Obelon/Agent";
  const std::string state = data + "/plain-file/containment_state";
  test::write_file(file(data + "/plain-file"), "not a folder");
  settings_.set("qor.MacOS.Containment.StatePath", Json(state));
  test::LogCapture log;
  EXPECT_FALSE(containment_enable(enrolment(), settings_));
  const std::vector<std::string> critical = containment_lines_at(log, CRITICAL);
  // An ASSERT, because front() on an empty vector below would be undefined behaviour.
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_TRUE(critical.front().starts_with("Error initializing macos containment: ")) << critical.front();
  EXPECT_NE(critical.front().find("'" + state + "'"), std::string::npos) << critical.front();
  // The path under the temp root must not show: a message with the mapped path would not match
  // what the reader finds in the setting.
  EXPECT_EQ(critical.front().find(root_.path().string()), std::string::npos) << critical.front();
}

TEST_F(ContainmentHostTest, RecordedErrorIsAskedAgain) {
  steer("fake-pfctl.fail.info");
  {
    test::LogCapture log;
    // The failed status query is saved as "Error" and the enable is refused, so no rules are
    // loaded while it is unknown whether pf answers.
    EXPECT_FALSE(containment_enable(enrolment(), settings_));
    EXPECT_EQ(log.count("`pfctl` command not available!"), 1u);
  }
  EXPECT_NE(read(kContainmentStatePath).find("\"Error\""), std::string::npos);
  EXPECT_FALSE(pf_enabled());
  unsteer("fake-pfctl.fail.info");
  ASSERT_TRUE(containment_enable(enrolment(), settings_));
  // A recorded "Enabled" or "Disabled" is kept without asking, but "Error" is replaced by a new
  // answer. If it stayed, one passing fault of pfctl would block every later contain until the
  // state file was removed.
  EXPECT_NE(read(kContainmentStatePath).find("\"Disabled\""), std::string::npos);
  EXPECT_TRUE(pf_enabled());
}

// ---------------------------------------------------------------------------
// Platforms

TEST(ContainmentPlatformChoice, StubsLogOneDebugLine) {
  // A system name that is not known gives a null pointer, so a caller has to test for it before
  // using the result.
  EXPECT_EQ(containment_platform_for("SunOS"), nullptr);
  ASSERT_NE(containment_platform_for("Darwin"), nullptr);
  ObelonAgentSettings settings;
  for (const char* system : {"Windows", "Linux"}) {
    auto platform = containment_platform_for(system);
    ASSERT_NE(platform, nullptr);
    test::LogCapture log;
    // Returns true although nothing is contained; the debug line is the only trace. No root is
    // laid and no runner is installed here, so the call must do without both.
    EXPECT_TRUE(platform->enable(ServerEnrolment("mgmt.example.net", "t"), settings, "/state"));
    EXPECT_TRUE(platform->whitelist(settings, Json::array(), "/state"));
    EXPECT_EQ(log.count(std::string("Containment enable is not available on ") + system + "."), 1u);
    // Two records in all, one for each call.
    EXPECT_EQ(log.records().size(), 2u);
  }
}

}  // namespace
}  // namespace qor
