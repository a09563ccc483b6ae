/*
 * Pins how the macOS facts are read: the sw_vers output parser, the codename taken from the
 * licence text, the cached mapping and friendly name built from both, and the choice of a fully
 * qualified host name. Pure parsing is checked with tables of literal input; the cached facts run
 * against a scripted command runner and a temporary host root. Those facts are shared by the whole
 * process, so the fixture resets them around its tests. The host name tests pass in their own
 * resolver and also compare log messages, which makes the log wording part of the contract.
 */
#include "platform/macos/qor_mac_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logging.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// Keeps the messages of every record that reaches the root logger.
// Records reaching the root logger, DEBUG let through while it lives.
using ScopedLogCapture = test::LogCapture;

// --- sw_vers output ---

TEST(SwVersParseTest, Table) {
  struct Case {
    const char* label;
    std::string output;
    // A vector of pairs, not a mapping, so the comparison also covers key order. In the repeat row
    // A keeps its first place but takes the later value 3.
    std::vector<std::pair<std::string, std::string>> expected;  // in order
    // Chooses the branch of the loop: a non-null text means the call must throw, and the row's
    // expected list is then not looked at.
    const char* error;                                          // substring, or nullptr
  };
  // Element numbers in the messages count lines from 0 and the length is the number of
  // colon-separated pieces. "A:1\nB:2:3\n" fails at element #1 with the pieces B, 2 and 3, hence
  // length 3. Two line feeds alone are stripped to one empty line, which splits into a single
  // piece and fails, while wholly empty output is accepted as an empty mapping.
  const Case cases[] = {
      {"usual output with tabs",
       "ProductName:\tmacOS\nProductVersion:\t13.4.1\nBuildVersion:\t22F82\n",
       {{"ProductName", "macOS"}, {"ProductVersion", "13.4.1"}, {"BuildVersion", "22F82"}},
       nullptr},
      {"several tabs and tabs inside a value are removed, spaces stay",
       "ProductName:\t\tMac OS X\n Product Version :\t1\t0.15 \n",
       {{"ProductName", "Mac OS X"}, {" Product Version ", "10.15 "}},
       nullptr},
      {"all trailing line feeds are removed", "A:1\n\n\n\n", {{"A", "1"}}, nullptr},
      {"a later repeat wins in the first place", "A:1\nB:2\nA:3\n", {{"A", "3"}, {"B", "2"}}, nullptr},
      {"empty output gives an empty mapping", "", {}, nullptr},
      {"no trailing line feed", "A:1", {{"A", "1"}}, nullptr},
      {"a value with a colon", "A:1\nB:2:3\n", {}, "element #1 has length 3; 2 is required"},
      {"a line without a colon", "A:1\nB\n", {}, "element #1 has length 1; 2 is required"},
      {"a blank line between facts", "A:1\n\nB:2\n", {}, "element #1 has length 1"},
      {"only line feeds leave one empty line", "\n\n", {}, "element #0 has length 1"},
      {"invalid UTF-8", "A:\xff\n", {}, "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"truncated UTF-8", "A:\xc3", {}, "unexpected end of data"},
      {"valid UTF-8 passes", "A:\xc3\xa9\n", {{"A", "\xc3\xa9"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.error) {
      try {
        parse_sw_vers_output(c.output);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    const Json facts = parse_sw_vers_output(c.output);
    // Stops the row here if the result is not an object: empty output has to give an empty object,
    // not a null value, and the loop below would not tell the two apart.
    ASSERT_TRUE(facts.is_object());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [key, value] : facts.items()) got.emplace_back(key, value.get<std::string>());
    EXPECT_EQ(got, c.expected);
  }
}

// --- licence heading ---

TEST(ProductCodenameTest, HeadingLineTable) {
  struct Case {
    const char* line;
    // No value means the line names no release. That differs from a string of blanks: four spaces
    // after macOS give three, because the first one belongs to the heading.
    std::optional<std::string> codename;
  };
  // The accepted rows start with the heading itself or with \f0, \b or \f0\b directly before it; a
  // leading space, a space between the two codes or another order gives no match. The name is a
  // run of letters and spaces that ends at a backslash, brace, digit or line end, so "Catalina10"
  // yields "Catalina". Words are then put in title case with their spacing kept: "BIG SUR" becomes
  // "Big Sur" and "mountain  lion" keeps its two spaces.
  const Case cases[] = {
      {"\\f0\\b SOFTWARE LICENSE AGREEMENT FOR macOS Ventura\\", "Ventura"},
      {"\\b SOFTWARE LICENSE AGREEMENT FOR macOS Monterey\n", "Monterey"},
      {"SOFTWARE LICENSE AGREEMENT FOR OS X El Capitan\\\n", "El Capitan"},
      {"\\f0SOFTWARE LICENSE AGREEMENT FOR macOS Sonoma", "Sonoma"},
      {"SOFTWARE LICENSE AGREEMENT FOR macOS BIG SUR\\par", "Big Sur"},
      {"SOFTWARE LICENSE AGREEMENT FOR OS X mountain  lion}", "Mountain  Lion"},
      {"SOFTWARE LICENSE AGREEMENT FOR macOS Sierra  \\", "Sierra  "},
      {"SOFTWARE LICENSE AGREEMENT FOR macOS Catalina10", "Catalina"},
      {"SOFTWARE LICENSE AGREEMENT FOR macOS    ", "   "},
      {"SOFTWARE LICENSE AGREEMENT FOR macOS \\par", std::nullopt},
      {"SOFTWARE LICENSE AGREEMENT FOR macOS ", std::nullopt},
      {"SOFTWARE LICENSE AGREEMENT FOR macOS", std::nullopt},
      {"\\f0 \\b SOFTWARE LICENSE AGREEMENT FOR macOS Ventura", std::nullopt},
      {"\\f0\\i SOFTWARE LICENSE AGREEMENT FOR macOS Ventura", std::nullopt},
      {"\\b \\f0SOFTWARE LICENSE AGREEMENT FOR macOS Ventura", std::nullopt},
      {" SOFTWARE LICENSE AGREEMENT FOR macOS Ventura", std::nullopt},
      {"SOFTWARE LICENSE AGREEMENT FOR MacOS Ventura", std::nullopt},
      {"software license agreement for macOS Ventura", std::nullopt},
      {"SOFTWARE LICENSE AGREEMENT FOR OS XVentura", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(get_product_codename_from_line(c.line), c.codename);
  }
}

// Scans a whole text line by line. In the first row the Sonoma heading also matches, but Ventura
// comes earlier and ends the search; the heading before it has no name and must not end it. Lone
// carriage returns count as line ends too, otherwise the Sonoma heading in the second row would
// not stand at the start of a line.
TEST(ProductCodenameTest, FirstNamingLineWinsElseUnknown) {
  struct Case {
    const char* label;
    std::string text;
    std::string codename;
  };
  const Case cases[] = {
      {"empty heading skipped, later one taken",
       "{\\rtf1\\ansi\nSOFTWARE LICENSE AGREEMENT FOR macOS \\par\n\\f0\\b SOFTWARE LICENSE AGREEMENT FOR macOS "
       "Ventura\\\nSOFTWARE LICENSE AGREEMENT FOR macOS Sonoma\n",
       "Ventura"},
      {"carriage-return line ends", "{\\rtf1\rSOFTWARE LICENSE AGREEMENT FOR macOS Sonoma\r", "Sonoma"},
      {"CRLF line ends", "{\\rtf1\r\n\\b SOFTWARE LICENSE AGREEMENT FOR OS X Yosemite\r\n", "Yosemite"},
      {"no heading", "{\\rtf1\\ansi\nsome text\n}", "<Unknown>"},
      {"empty file", "", "<Unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::istringstream in(c.text);
    EXPECT_EQ(get_product_codename_from_stream(in), c.codename);
  }
}

// --- the cached version facts, with fakes ---

class MacVersionFactsTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the first lookup in a test sees the temporary root
  // and the fake runner instead of facts stored by an earlier test.
  void SetUp() override { reset_mac_state_caches_for_testing(); }
  // Drops the facts made from this test's root and fakes, which would otherwise outlive both and
  // reach later tests in the same process.
  void TearDown() override { reset_mac_state_caches_for_testing(); }

  void write_licence(const std::string& text) {
    // The leading slash is cut off because joining a path with an absolute one discards the left
    // side, and the file would then be written to the real system location.
    const std::filesystem::path file = root_.path() / std::string(MACOS_LICENSE_AGREEMENT_FILE).substr(1);
    std::filesystem::create_directories(file.parent_path());
    test::write_file(file, text);
  }
  // Scripts have to be registered under the path as mapped into the host root, since that is the
  // path the runner is asked to start.
  std::string sw_vers_path() const { return host_path(SW_VERS_PATH); }
  std::vector<test::FakeCommandRunner::Call> sw_vers_calls() const { return fakes_.runner->calls(); }

  test::TempDir root_;
  // Must be declared after root_, because its initialiser reads root_.path() and members are built
  // in declaration order. Destruction runs the other way, so the variable is released before the
  // directory it points to.
  test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  test::ScopedFakePlatform fakes_;
  static constexpr const char* kOutput = "ProductName:\tmacOS\nProductVersion:\t13.4.1\nBuildVersion:\t22F82\n";
};

TEST_F(MacVersionFactsTest, RunsSwVersByAbsolutePathWithTimeOut) {
  write_licence("\\f0\\b SOFTWARE LICENSE AGREEMENT FOR macOS Ventura\\\n");
  fakes_.runner->script(sw_vers_path(), test::command_result(0, kOutput));
  const std::shared_ptr<const Json> facts = get_sw_vers_dict();
  // Comparing the dumped text fixes the key order as well: the sw_vers facts in output order, then
  // the codename added at the end.
  EXPECT_EQ(facts->dump(), R"({"ProductName":"macOS","ProductVersion":"13.4.1","BuildVersion":"22F82","ProductCodename":"Ventura"})");
  EXPECT_EQ(get_macos_version_friendly_name(), "macOS 13.4.1 Ventura");
  const auto calls = sw_vers_calls();
  // One call although both the mapping and the friendly name were asked for: the second is built
  // from the stored facts.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, (root_.path() / "usr/bin/sw_vers").string());
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(SW_VERS_TIMEOUT));
}

TEST_F(MacVersionFactsTest, ComputedOnceAcrossThreadsAndSameObject) {
  write_licence("SOFTWARE LICENSE AGREEMENT FOR macOS Sonoma\n");
  std::atomic<int> runs{0};
  // Counts runs in an atomic, so that the count stays correct even if several threads were to get
  // in here at once, which is the very failure this test looks for.
  fakes_.runner->script(sw_vers_path(), [&](const test::FakeCommandRunner::Call&) {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others pile up on the lock
    return test::command_result(0, kOutput);
  });
  std::vector<std::thread> threads;
  std::vector<std::string> names(16);
  std::vector<const Json*> objects(16);
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value, since the loop goes on changing it, and a thread writes just
    // its own slot of the two vectors, so no lock is needed. The vectors are sized beforehand and
    // do not move.
    threads.emplace_back([&, i] {
      names[i] = get_macos_version_friendly_name();
      // Keeps the bare address after the temporary shared_ptr is gone. It is used for comparison
      // and not dereferenced; equal addresses show that callers share one stored mapping.
      objects[i] = get_sw_vers_dict().get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(names[i], "macOS 13.4.1 Sonoma");
    EXPECT_EQ(objects[i], objects[0]);
  }
  // A changed licence text is not seen again.
  write_licence("SOFTWARE LICENSE AGREEMENT FOR macOS Tahoe\n");
  EXPECT_EQ(get_macos_version_friendly_name(), "macOS 13.4.1 Sonoma");
}

TEST_F(MacVersionFactsTest, MissingLicenceGivesUnknownCodenameAndIsStored) {
  fakes_.runner->script(sw_vers_path(), test::command_result(0, kOutput));
  ScopedLogCapture log;
  EXPECT_EQ(get_macos_version_friendly_name(), "macOS 13.4.1 <Unknown>");
  EXPECT_EQ(get_sw_vers_dict()->at("ProductCodename"), "<Unknown>");
  EXPECT_EQ(sw_vers_calls().size(), 1u);
  const auto messages = log.messages();
  // Two lookups but one record: the missing file was tried once, and the unknown codename was
  // stored like a found one.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "GetProductCodename resulted in Failure with Path(" + host_path(MACOS_LICENSE_AGREEMENT_FILE) +
                             ") and Error(No such file or directory).");
}

TEST_F(MacVersionFactsTest, FailuresStoreNothing) {
  write_licence("SOFTWARE LICENSE AGREEMENT FOR macOS Sonoma\n");
  const std::string path = sw_vers_path();
  // The tag argument serves just to pass the exception type to the lambda; its empty message is
  // not used. The catch also takes derived types, which is how the FileNotFoundError below
  // satisfies OSError. An exception of an unrelated type escapes and fails the test.
  auto expect_error = [](auto tag, const char* text) {
    using Error = decltype(tag);
    try {
      get_sw_vers_dict();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  {
    SCOPED_TRACE("not startable");
    fakes_.runner->fail(path, std::make_exception_ptr(FileNotFoundError("[Errno 2] No such file or directory")));
    expect_error(OSError(""), "No such file");
  }
  reset_mac_state_caches_for_testing();
  {
    SCOPED_TRACE("non-zero exit");
    fakes_.runner->script(path, test::command_result(3, "", "boom"));
    expect_error(RuntimeError(""), "returned non-zero exit status 3.");
  }
  {
    SCOPED_TRACE("time-out");
    // Has a non-zero status and a signal as well as the time-out flag, so it checks precedence:
    // the flag must lead to TimeoutError and not to the RuntimeError for a failed exit.
    CommandResult late = test::command_result(-1);
    late.timed_out = true;
    late.signal = 9;
    fakes_.runner->script(path, late);
    expect_error(TimeoutError(""), "timed out after 10 seconds");
  }
  {
    SCOPED_TRACE("bad output");
    // Here the command succeeds and the parser fails: "A:1:2" splits into three pieces. That error
    // must leave the cache empty too.
    fakes_.runner->script(path, test::command_result(0, "A:1:2\n"));
    expect_error(ValueError(""), "has length 3");
  }
  // Each failed call ran the command again; then a good answer is stored.
  fakes_.runner->script(path, test::command_result(0, kOutput));
  EXPECT_EQ(get_macos_version_friendly_name(), "macOS 13.4.1 Sonoma");
  // Four failed runs plus the good one make five. The count staying at five after the next call
  // shows that the good answer was stored.
  EXPECT_EQ(sw_vers_calls().size(), 5u);
  EXPECT_EQ(get_macos_version_friendly_name(), "macOS 13.4.1 Sonoma");
  EXPECT_EQ(sw_vers_calls().size(), 5u);
}

// Empty output is valid for the parser, so the mapping is stored with the codename alone. Building
// the friendly name then fails on its first missing key, and does so again on the second call,
// because the failure itself is not kept.
TEST_F(MacVersionFactsTest, EmptyOutputKeepsFailingFriendlyName) {
  write_licence("SOFTWARE LICENSE AGREEMENT FOR macOS Sonoma\n");
  fakes_.runner->script(sw_vers_path(), test::command_result(0, ""));
  EXPECT_EQ(get_sw_vers_dict()->dump(), R"({"ProductCodename":"Sonoma"})");
  for (int i = 0; i < 2; ++i) {
    try {
      get_macos_version_friendly_name();
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      EXPECT_STREQ(e.what(), "'ProductName'");
    }
  }
  EXPECT_EQ(sw_vers_calls().size(), 1u);  // the version mapping itself stays stored
}

TEST_F(MacVersionFactsTest, StandInSwVersThroughLaidHostRoot) {
  test::lay_fake_host_root(root_.path());
  // Replaces the scripted runner, so the sw_vers laid under the temporary root is really started.
  // This has to happen before the first lookup, which would otherwise store facts from the fake.
  set_default_command_runner_for_testing(std::make_shared<PosixCommandRunner>());
  const std::shared_ptr<const Json> facts = get_sw_vers_dict();
  for (const char* key : {"ProductName", "ProductVersion", "BuildVersion", "ProductCodename"}) {
    // An assertion that ends the test, since at() on the next line would throw for a missing key.
    ASSERT_TRUE(facts->contains(key)) << key << " in " << facts->dump();
    EXPECT_FALSE(facts->at(key).get<std::string>().empty()) << key;
  }
  EXPECT_NE(facts->at("ProductCodename"), "<Unknown>");  // the fixture licence names a release
  EXPECT_EQ(get_macos_version_friendly_name(), facts->at("ProductName").get<std::string>() + " " +
                                                   facts->at("ProductVersion").get<std::string>() + " " +
                                                   facts->at("ProductCodename").get<std::string>());
}

// --- fully qualified name ---

TEST(MacFqdnTest, CandidateTable) {
  struct Case {
    const char* label;
    std::string hostname;
    HostEntry entry;
    std::string expected;
  };
  // Entries list canonical name, aliases and addresses. A canonical name of exactly "localhost" is
  // replaced by the host name; then the canonical name and the aliases are tried in order, and the
  // first with a dot and without a reverse-lookup part wins. So "localhost." wins by its trailing
  // dot, and "x.ip6.arpa.example" is skipped although the part is not at the end. If none
  // qualifies the canonical name is returned, even a reverse-lookup one, as in the last row.
  const Case cases[] = {
      {"localhost without aliases gives the host name", "mac-01", {"localhost", {}, {"127.0.0.1"}}, "mac-01"},
      {"localhost, plain host name, dotted alias", "mac-01", {"localhost", {"mac-01", "mac-01.corp.example"}, {}},
       "mac-01.corp.example"},
      {"other letter case is not replaced", "mac-01", {"LocalHost", {}, {}}, "LocalHost"},
      {"trailing dot is not replaced and wins", "mac-01", {"localhost.", {"a.b"}, {}}, "localhost."},
      {"dotted canonical name wins", "mac-01", {"mac-01.example", {"x.y"}, {}}, "mac-01.example"},
      {"reverse-lookup alias skipped", "mac-01", {"mac-01", {"1.0.0.10.in-addr.arpa", "mac-01.lan"}, {}},
       "mac-01.lan"},
      {"ip6.arpa in the middle skipped", "mac-01", {"mac-01", {"x.ip6.arpa.example", "mac-01.lan"}, {}},
       "mac-01.lan"},
      {"nothing qualifies gives the canonical name", "mac-01", {"4.3.2.1.in-addr.arpa", {"plain"}, {}},
       "4.3.2.1.in-addr.arpa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::FakeHostResolver resolver;
    resolver.set_hostname(c.hostname);
    resolver.set_entry(c.hostname, c.entry);
    EXPECT_EQ(get_computer_name_dns_fully_qualified(resolver), c.expected);
  }
}

TEST(MacFqdnTest, LogLines) {
  test::FakeHostResolver resolver;
  resolver.set_hostname("mac-01");
  resolver.set_entry("mac-01", {"localhost", {"mac-01.lan", "m"}, {"10.0.0.1"}});
  ScopedLogCapture log;
  EXPECT_EQ(get_computer_name_dns_fully_qualified(resolver), "mac-01.lan");
  // Compares the full list, so an extra, missing or reordered record fails. The third message
  // shows the name as the resolver gave it, localhost, before the host name takes its place.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "GetComputerNameDnsFullyQualified Progressing.",
                                "GetComputerNameDnsFullyQualified Progressing with Hostname(mac-01).",
                                "GetComputerNameDnsFullyQualified Progressing with Hostname(localhost) and "
                                "Aliases(['mac-01.lan', 'm']) and Addresses(['10.0.0.1']).",
                                "GetComputerNameDnsFullyQualified is Complete with ResultValue(mac-01.lan).",
                            }));
}

TEST(MacFqdnTest, LookupFailureGivesHostName) {
  test::FakeHostResolver resolver;
  resolver.set_hostname("mac-01");  // no entry: the lookup raises
  ScopedLogCapture log;
  EXPECT_EQ(get_computer_name_dns_fully_qualified(resolver), "mac-01");
  const auto messages = log.messages();
  // One record fewer than after a successful lookup: the line with aliases and addresses is
  // absent, as there is no entry to print. The assertion also guards the index used below.
  ASSERT_EQ(messages.size(), 3u);
  // rfind with start position 0 can match just at the beginning, which makes this a prefix check;
  // the exception text that follows is checked separately.
  EXPECT_EQ(messages[2].rfind("GetComputerNameDnsFullyQualified is Complete with ResultValue(mac-01) Exception(", 0), 0u)
      << messages[2];
  EXPECT_NE(messages[2].find("Name or service not known"), std::string::npos) << messages[2];
}

// Unlike a failed lookup, this error is not turned into a result: without a host name there is
// nothing to fall back on. The log therefore stops after the opening line, with no completion
// record.
TEST(MacFqdnTest, UnreadableHostNamePassesOn) {
  test::FakeHostResolver resolver;
  resolver.fail_hostname(std::make_exception_ptr(OSError("[Errno 1] no host name")));
  ScopedLogCapture log;
  EXPECT_THROW(get_computer_name_dns_fully_qualified(resolver), OSError);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"GetComputerNameDnsFullyQualified Progressing."});
}

}  // namespace
}  // namespace qor
