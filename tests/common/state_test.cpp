#include "common/qor_state.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "common/qor_StopRequest.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_logging.hpp"
#include "platform/macos/qor_mac_state.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_hooked_tables.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// Records reaching the root logger, DEBUG let through while it lives.
using ScopedLogCapture = test::LogCapture;

PlatformFacts facts_of(std::string system, int pointer_bits = 64) {
  PlatformFacts facts;
  facts.system = std::move(system);
  facts.release = "22.5.0";
  facts.machine = "x86_64";
  facts.pointer_bits = pointer_bits;
  return facts;
}

// Installs the system the platform tests see and forgets their answers.
class ScopedSystem {
 public:
  explicit ScopedSystem(std::string system) {
    reset_state_caches_for_testing();
    set_state_facts_source_for_testing([system] { return facts_of(system); });
  }
  ~ScopedSystem() {
    set_state_facts_source_for_testing(nullptr);
    reset_state_caches_for_testing();
  }
};

// --- platform tests ---

TEST(PlatformTestsTest, SystemNameTable) {
  struct Case {
    const char* system;
    bool win, nix, mac;
  };
  const Case cases[] = {
      {"Darwin", false, false, true},  {"Linux", false, true, false}, {"Windows", true, false, false},
      {"darwin", false, false, false}, {"LINUX", false, false, false}, {"FreeBSD", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    ScopedSystem system(c.system);
    EXPECT_EQ(platform_system_is_win(), c.win);
    EXPECT_EQ(platform_system_is_nix(), c.nix);
    EXPECT_EQ(platform_system_is_mac(), c.mac);
  }
}

TEST(PlatformTestsTest, EachAnswerIsAskedOnceUnderManyThreads) {
  reset_state_caches_for_testing();
  std::atomic<int> queries{0};
  std::atomic<bool> changed{false};
  set_state_facts_source_for_testing([&] {
    ++queries;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the window for a second query
    return changed ? facts_of("Linux", 32) : facts_of("Darwin", 64);
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        if (!platform_system_is_mac() || platform_system_is_win() || platform_system_is_nix() || !is_64bit()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(queries.load(), 4);  // one per cached test
  // The host's answers are kept for the life of the process.
  changed = true;
  EXPECT_TRUE(platform_system_is_mac());
  EXPECT_TRUE(is_64bit());
  EXPECT_EQ(queries.load(), 4);
  set_state_facts_source_for_testing(nullptr);
  reset_state_caches_for_testing();
}

TEST(PlatformTestsTest, FailedQueryStoresNothing) {
  reset_state_caches_for_testing();
  int queries = 0;
  set_state_facts_source_for_testing([&]() -> PlatformFacts {
    if (++queries == 1) throw OSError("uname failed");
    return facts_of("Darwin");
  });
  EXPECT_THROW(platform_system_is_mac(), OSError);
  EXPECT_TRUE(platform_system_is_mac());
  EXPECT_EQ(queries, 2);
  set_state_facts_source_for_testing(nullptr);
  reset_state_caches_for_testing();
}

TEST(PlatformTestsTest, ProductBuildAnswersDarwin) {
  reset_state_caches_for_testing();
  set_platform_facts_for_testing(std::nullopt);
  EXPECT_TRUE(platform_system_is_mac());
  EXPECT_EQ(is_64bit(), sizeof(void*) == 8);
  reset_state_caches_for_testing();
}

// --- host names ---

class HostNamesTest : public ::testing::Test {
 protected:
  test::TempDir root_;
  test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  test::ScopedFakePlatform fakes_;
};

TEST_F(HostNamesTest, FqdnProviderByPlatformWithItsLine) {
  struct Case {
    const char* system;
    const char* line;
    std::string expected;
  };
  fakes_.resolver->set_hostname("mac-01");
  fakes_.resolver->set_entry("mac-01", {"localhost", {"mac-01.lan"}, {"10.0.0.1"}});
  fakes_.resolver->set_reverse_entry("mac-01", {"mac-01.reverse.example", {}, {"10.0.0.1"}});
  const Case cases[] = {
      {"Darwin", "GetFqdn is Complete with Details(macOS GetComputerNameDnsFullyQualified).", "mac-01.lan"},
      {"Linux", "GetFqdn is Complete with Details(Socket GetFqdn).", "mac-01.reverse.example"},
      {"SunOS", "GetFqdn is Complete with Details(Socket GetFqdn).", "mac-01.reverse.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    ScopedSystem system(c.system);
    ScopedLogCapture log;
    EXPECT_EQ(get_fqdn(), c.expected);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().front(), c.line);
  }
  EXPECT_EQ(get_hostname(), "mac-01");
}

TEST_F(HostNamesTest, FqdnLineComesBeforeAFailingProvider) {
  ScopedSystem system("Darwin");
  fakes_.resolver->fail_hostname(std::make_exception_ptr(OSError("no host name")));
  ScopedLogCapture log;
  EXPECT_THROW(get_fqdn(), OSError);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().front(), "GetFqdn is Complete with Details(macOS GetComputerNameDnsFullyQualified).");
}

TEST_F(HostNamesTest, FriendlyNameByPlatform) {
  reset_mac_state_caches_for_testing();
  fakes_.runner->script(host_path("/usr/bin/sw_vers"),
                        test::command_result(0, "ProductName:\tmacOS\nProductVersion:\t14.1\nBuildVersion:\t23B74\n"));
  std::filesystem::create_directories(root_.path() / "etc");
  test::write_file(root_.path() / "etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  struct Case {
    const char* system;
    std::string expected;
  };
  const Case cases[] = {
      {"Darwin", "macOS 14.1 <Unknown>"},  // no licence text in this host root
      {"Linux", "Debian GNU/Linux 12 (bookworm)"},
      {"Plan9", "<Unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    ScopedSystem system(c.system);
    EXPECT_EQ(get_os_version_friendly_name(), c.expected);
  }
  reset_mac_state_caches_for_testing();
}

TEST(SystemMappingsTest, EmptyAndFreshOnEveryCall) {
  ScopedSystem system("Darwin");
  ScopedLogCapture log;
  Json first = get_system_mappings();
  EXPECT_EQ(first, Json::object());
  first["changed"] = "yes";
  EXPECT_EQ(get_system_mappings(), Json::object());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"GetSystemMappings is Complete with Details(Default).",
                                                      "GetSystemMappings is Complete with Details(Default)."}));
}

// --- retrying resolution ---

// Answers each lookup from a script: an address ("" for none) or an error.
class ScriptedResolver : public HostResolver {
 public:
  using Answer = std::variant<std::string, std::exception_ptr>;
  explicit ScriptedResolver(std::deque<Answer> answers) : answers_(std::move(answers)) {}
  int lookups() const { return lookups_; }

  std::string hostname() const override { return "testhost"; }
  std::vector<std::string> addresses(const std::string&, int family) const override {
    EXPECT_EQ(family, AF_INET);
    ++lookups_;
    if (answers_.empty()) throw HostResolverError("gaierror", -2, "Name or service not known");
    Answer answer = answers_.front();
    answers_.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
    const std::string& address = std::get<std::string>(answer);
    return {address};  // "" stands for a lookup that produced no address
  }
  HostEntry host_entry_by_name(const std::string&) const override { throw OSError("unused"); }
  HostEntry host_entry_by_address(const std::string&) const override { throw OSError("unused"); }

 private:
  mutable std::deque<Answer> answers_;
  mutable int lookups_ = 0;
};

TEST(ResolveHostnameTest, AttemptsPausesAndLines) {
  const auto gai = std::make_exception_ptr(HostResolverError("gaierror", -2, "Name or service not known"));
  const std::string fail_line = "Attempting to Resolve Address by Hostname(srv.example) resulted in Failure, Sleeping for Seconds(%d).";
  auto failure = [&](int seconds) { return py_sprintf(fail_line, seconds); };
  const std::string exception_line =
      "Attempting to Resolve Address by Hostname(srv.example) resulted in an UnexpectedException([Errno -2] Name or "
      "service not known).";
  const std::string success_line =
      "Attempting to Resolve Address by Hostname(srv.example) resulted in Success with Address(10.1.2.3).";
  const std::string all_failed = "Attempts to Resolve Address by Hostname(srv.example) have all resulted in Failure.";
  struct Case {
    const char* label;
    std::deque<ScriptedResolver::Answer> answers;
    std::optional<std::string> result;
    std::vector<int> pauses;
    int lookups;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"first lookup answers", {std::string("10.1.2.3")}, "10.1.2.3", {}, 1, {success_line}},
      {"empty answer, then success",
       {std::string(""), std::string("10.1.2.3")},
       "10.1.2.3",
       {3},
       2,
       {failure(3), success_line}},
      {"raising lookup writes both lines",
       {gai, std::string("10.1.2.3")},
       "10.1.2.3",
       {3},
       2,
       {exception_line, failure(3), success_line}},
      {"never resolves",
       {std::string(""), gai, std::string("")},
       std::nullopt,
       {3, 6, 9},
       3,
       {failure(3), exception_line, failure(6), failure(9), all_failed}},
      {"any error kind counts as a failed attempt",
       {std::make_exception_ptr(std::runtime_error("odd")), std::make_exception_ptr(42), std::string("10.1.2.3")},
       "10.1.2.3",
       {3, 6},
       3,
       {"Attempting to Resolve Address by Hostname(srv.example) resulted in an UnexpectedException(odd).", failure(3),
        "Attempting to Resolve Address by Hostname(srv.example) resulted in an UnexpectedException(unknown error).",
        failure(6), success_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedResolver resolver(c.answers);
    std::vector<int> pauses;
    ScopedLogCapture log;
    const auto result = resolve_hostname("srv.example", resolver,
                                         [&](std::chrono::seconds s) { pauses.push_back(static_cast<int>(s.count())); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(resolver.lookups(), c.lookups);
    EXPECT_EQ(log.messages(), c.lines);
  }
}

// A stop requested while the resolution pauses after a failed attempt ends
// the pause at once and starts no further attempt (all three would take
// 18 s of pauses).
TEST(ResolveHostnameTest, AStopEndsThePauseAndTheAttempts) {
  test::ScopedFakePlatform fakes;  // "srv.example" never resolves
  ScopedLogCapture log;
  std::thread stopper([&] {
    test::wait_until([&] { return !fakes.resolver->lookups().empty(); }, std::chrono::seconds(20));
    request_stop();
  });
  auto resolving = std::async(std::launch::async, [] { return resolve_hostname("srv.example"); });
  const bool ended = resolving.wait_for(std::chrono::seconds(12)) == std::future_status::ready;
  stopper.join();
  clear_stop_request();
  ASSERT_TRUE(ended) << "the resolution went on through its pauses";
  EXPECT_EQ(resolving.get(), std::nullopt);
  EXPECT_EQ(fakes.resolver->lookups().size(), 1u);
  EXPECT_EQ(log.count("Attempting to Resolve Address by Hostname(srv.example) is Skipped with Reason(Stop Requested)."),
            1u);
}

TEST(ResolveHostnameTest, DefaultResolverIsThePlatformOne) {
  test::ScopedFakePlatform fakes;
  fakes.resolver->set_entry("srv.example", {"srv.example", {}, {"fd00::1", "10.9.8.7"}});
  EXPECT_EQ(resolve_hostname("srv.example"), "10.9.8.7");  // IPv4 only
}

// --- network interfaces ---

class InterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.interfaces->set_interfaces({
        {"lo", {{AF_INET, "127.0.0.1", "255.0.0.0", std::nullopt}, {AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::nullopt}}},
        {"en0",
         {{kFamilyLink, "00:11:22:33:44:55", std::nullopt, std::nullopt},
          {AF_INET6, "fe80::1", "ffff:ffff:ffff:ffff::", std::nullopt},
          {AF_INET, "10.0.0.5", "255.255.255.0", "10.0.0.255"},
          {AF_INET6, "fd00::5", "ffff:ffff:ffff:ffff::", std::nullopt}}},
        {"utun0", {{AF_INET6, "fe80::9", std::nullopt, std::nullopt}}},
        {"bridge0", {}},
        {"en1", {{AF_INET, "10.0.0.5", "255.255.255.0", std::nullopt}}},
    });
  }
  static std::vector<std::pair<std::string, std::vector<std::string>>> shape(const NetworkInterfaceDict& dict) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& nic : dict) {
      out.emplace_back(nic.name, std::vector<std::string>{});
      for (const auto& a : nic.addresses) out.back().second.push_back(a.address);
    }
    return out;
  }
  test::ScopedFakePlatform fakes_;
};

TEST_F(InterfacesTest, FiltersKeepEveryInterfaceAndOrder) {
  const NetworkInterfaceDict all = get_network_interface_dict();
  using Shape = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(shape(filter_ipv4_family_from_network_interface_dict(all)),
            (Shape{{"lo", {"127.0.0.1"}}, {"en0", {"10.0.0.5"}}, {"utun0", {}}, {"bridge0", {}}, {"en1", {"10.0.0.5"}}}));
  EXPECT_EQ(shape(filter_ipv6_family_from_network_interface_dict(all)),
            (Shape{{"lo", {"::1"}}, {"en0", {"fe80::1", "fd00::5"}}, {"utun0", {"fe80::9"}}, {"bridge0", {}}, {"en1", {}}}));
  // The link-layer record stays in the unfiltered mapping only; the input is unchanged.
  EXPECT_EQ(all[1].addresses.size(), 4u);
  EXPECT_EQ(filter_ipv4_family_from_network_interface_dict(all)[0].addresses[0].netmask, "255.0.0.0");
  EXPECT_TRUE(filter_ipv4_family_from_network_interface_dict({}).empty());
  EXPECT_TRUE(filter_ipv6_family_from_network_interface_dict({}).empty());
}

TEST_F(InterfacesTest, AddressListByFamilies) {
  struct Case {
    const char* label;
    std::optional<std::vector<int>> families;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"absent filter", std::nullopt, {}},
      {"empty filter", std::vector<int>{}, {}},
      {"IPv4, a shared address listed twice", std::vector<int>{AF_INET}, {"127.0.0.1", "10.0.0.5", "10.0.0.5"}},
      {"both families in enumeration order",
       std::vector<int>{AF_INET6, AF_INET},
       {"127.0.0.1", "::1", "fe80::1", "10.0.0.5", "fd00::5", "fe80::9", "10.0.0.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(get_network_interface_address_list(c.families), c.expected);
  }
}

TEST_F(InterfacesTest, EnumerationFailurePassesOn) {
  fakes_.interfaces->fail(std::make_exception_ptr(OSError("getifaddrs failed")));
  EXPECT_THROW(get_network_interface_dict(), OSError);
  EXPECT_THROW(get_network_interface_address_list(std::vector<int>{AF_INET}), OSError);
}

// --- process snapshots ---

class ProcessSnapshotTest : public ::testing::Test {
 protected:
  test::ScopedFakePlatform fakes_;
  const std::vector<std::string>& names_ = GET_CONNECTIONS_PROCESS_PROPERTY_FILTER();
};

TEST_F(ProcessSnapshotTest, FailureKindsAndTheirLines) {
  auto& table = *fakes_.processes;
  for (int pid : {0, 1, 10, 11, 12, 13, 14, 15, 16, 17}) table.add(pid, pid == 0 ? 0 : 1);
  table.deny_attribute(10, ProcessAttribute::Cwd);
  table.fail_read(11, test::FakeFailure::NoSuchProcess);
  table.fail_read(12, test::FakeFailure::AccessDenied);
  table.fail_read(13, test::FakeFailure::ProcessTableError);
  table.fail_read(14, test::FakeFailure::Unexpected);
  table.fail_read(15, test::FakeFailure::ZombieProcess);
  table.on_read([&](int pid) {
    if (pid == 16) table.remove(16);  // ends between the listing and its conversion
  });
  ScopedLogCapture log;
  const std::vector<Json> mappings = _get_process_dict_list(names_);
  std::vector<long long> pids;
  for (const Json& m : mappings) pids.push_back(m.at("pid").get<long long>());
  EXPECT_EQ(pids, (std::vector<long long>{1, 10, 17}));
  EXPECT_EQ(mappings[1].at("cwd"), "unknown");  // an unreadable attribute keeps the process
  EXPECT_EQ(mappings[1].at("name"), "proc10");

  const std::string head = "ProcessAsDict for _map_psutil_process_to_dict is Complete with Result(";
  const std::vector<std::string> expected = {
      head + "Process No Longer Exists, ProcessId:\"11\", ProcessName:\"proc11\").",
      head + "PsutilError:\"" + std::string(AccessDenied(12, "proc12").what()) + "\").",
      head + "PsutilError:\"fake process table failure\").",
      head + "UnexpectedException:\"fake unexpected failure\").",
      head + "Process No Longer Exists, ProcessId:\"15\", ProcessName:\"proc15\").",
      head + "Process No Longer Exists, ProcessId:\"16\", ProcessName:\"\").",
  };
  EXPECT_EQ(log.messages(), expected);
}

TEST_F(ProcessSnapshotTest, MappingHoldsExactlyTheAskedNames) {
  fakes_.processes->add(42, 1);
  const Process process = Process::open(fakes_.processes, 42);
  const std::optional<Json> mapping = _map_psutil_process_to_dict(process, {"pid", "name"});
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(*mapping, (Json{{"pid", 42}, {"name", "proc42"}}));
  EXPECT_EQ(_get_default_process_dict().dump(),
            R"({"cwd":null,"ppid":null,"cmdline":null,"pid":null,"name":null,"exe":null,"username":null,"create_time":null})");
}

TEST_F(ProcessSnapshotTest, ListingFailurePassesOn) {
  fakes_.processes->fail_pids(test::FakeFailure::ProcessTableError);
  EXPECT_THROW(_get_process_dict_list(names_), ProcessTableError);
}

// --- connection snapshots ---

class ConnectionsTest : public ProcessSnapshotTest {
 protected:
  void SetUp() override {
    auto& table = *fakes_.processes;
    table.add(0, 0);
    table.add(1, 0);
    table.add(100, 1);
    table.add(200, 100);
    table.add(300, 999);  // parent not in the snapshot
    table.add(400, 1);
    table.deny_attribute(400, ProcessAttribute::Ppid);  // ppid reads "unknown"
    table.add(500, 1);
    table.fail_read(500, test::FakeFailure::AccessDenied);  // cannot be read at all
    fakes_.sockets->set_connections({
        test::tcp_connection(AF_INET, "0.0.0.0", 22, "", 0, "LISTEN", 200),
        test::tcp_connection(AF_INET6, "::", 8080, "", 0, "LISTEN", 100),
        test::tcp_connection(AF_INET, "10.0.0.5", 50000, "10.0.0.9", 443, "ESTABLISHED", 200),
        test::tcp_connection(AF_INET, "0.0.0.0", 23, "", 0, "LISTEN", std::nullopt),
        test::tcp_connection(AF_INET, "0.0.0.0", 24, "", 0, "LISTEN", 0),
        test::tcp_connection(AF_INET, "0.0.0.0", 25, "", 0, "LISTEN", 500),
        test::tcp_connection(AF_INET, "0.0.0.0", 26, "", 0, "LISTEN", 777),  // started after the snapshot
        test::tcp_connection(AF_INET, "0.0.0.0", 27, "", 0, "LISTEN", 300),
        test::tcp_connection(AF_INET, "0.0.0.0", 28, "", 0, "LISTEN", 400),
        test::tcp_connection(AF_INET, "0.0.0.0", 29, "", 0, "LISTEN", 1),
    });
  }
};

TEST_F(ConnectionsTest, OwnersAndParentsTable) {
  struct Row {
    int port;
    Json process_pid;  // null: a default mapping
    Json parent_pid;
  };
  const Row expected[] = {
      {22, 200, 100},           {23, nullptr, nullptr}, {24, nullptr, nullptr},
      {25, nullptr, nullptr},   {26, nullptr, nullptr},   {27, 300, nullptr},     {28, 400, nullptr},
      {29, 1, nullptr},
  };
  std::vector<ConnectionItem> items;
  for (const ConnectionItem& item : get_connections({"LISTEN"})) items.push_back(item);
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(expected[i].port);
    EXPECT_EQ(items[i].connection.laddr.port, expected[i].port);
    EXPECT_EQ(items[i].process.at("pid"), expected[i].process_pid);
    EXPECT_EQ(items[i].parent.at("pid"), expected[i].parent_pid);
    if (expected[i].process_pid.is_null()) {
      EXPECT_EQ(items[i].process, _get_default_process_dict());
    }
    if (expected[i].parent_pid.is_null()) {
      EXPECT_EQ(items[i].parent, _get_default_process_dict());
    }
  }
  EXPECT_EQ(items[0].process.at("exe"), "/usr/bin/proc200");
  EXPECT_EQ(items[6].process.at("ppid"), "unknown");
  EXPECT_EQ(fakes_.sockets->kinds_asked(), std::vector<std::string>{"tcp4"});  // IPv4 only: no 8080
}

// The records are read before the socket table. A record names a socket's
// owner only when its process still holds the pid after the socket read: a
// pid another process took meanwhile, or one whose process ended, or whose
// start time the table would not give, leaves the owner (and its parent)
// unknown.
TEST_F(ConnectionsTest, AnOwnerIsTheProcessThatHeldItsPidThroughTheSocketRead) {
  auto& table = *fakes_.processes;
  table.add(600, 100);  // another process takes its pid after its record was read
  table.add(700, 100);  // ends after its record was read
  table.add(800, 100);
  table.deny_attribute(800, ProcessAttribute::CreateTime);
  std::map<int, int> reads;
  table.on_read([&](int pid) {
    if (++reads[pid] != 2) return;  // the read after the socket table's
    if (pid == 600) {
      ProcessInfo successor = test::FakeProcessTable::make_info(600, 1);
      successor.create_time = 9000.0;
      successor.name = "successor";
      table.add(successor);
    }
    if (pid == 700) table.remove(700);
  });
  fakes_.sockets->set_connections({
      test::tcp_connection(AF_INET, "127.0.0.1", 4444, "", 0, "LISTEN", 600),
      test::tcp_connection(AF_INET, "127.0.0.1", 4445, "", 0, "LISTEN", 700),
      test::tcp_connection(AF_INET, "127.0.0.1", 4446, "", 0, "LISTEN", 800),
      test::tcp_connection(AF_INET, "127.0.0.1", 4447, "", 0, "LISTEN", 200),
      test::tcp_connection(AF_INET, "127.0.0.1", 4448, "", 0, "LISTEN", 200),
  });
  std::vector<ConnectionItem> items;
  for (const ConnectionItem& item : get_connections({"LISTEN"})) items.push_back(item);
  ASSERT_EQ(items.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(items[i].connection.laddr.port);
    EXPECT_EQ(items[i].process, _get_default_process_dict());
    EXPECT_EQ(items[i].parent, _get_default_process_dict());
  }
  // A process that held its pid throughout owns its sockets, each read once more.
  EXPECT_EQ(items[3].process.at("pid"), 200);
  EXPECT_EQ(items[3].parent.at("pid"), 100);
  EXPECT_EQ(items[4].process.at("pid"), 200);
  EXPECT_EQ(reads[200], 2);
}

TEST_F(ConnectionsTest, StatusFilterAndLaziness) {
  ConnectionSequence sequence = get_connections({"ESTABLISHED", "CLOSE_WAIT"});
  EXPECT_EQ(fakes_.processes->pids_calls(), 0);  // nothing read before the first advance
  std::optional<ConnectionItem> first = sequence.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->connection.raddr.port, 443);
  EXPECT_EQ(first->parent.at("pid"), 100);
  EXPECT_FALSE(sequence.next().has_value());
  EXPECT_EQ(fakes_.processes->pids_calls(), 1);
}

TEST_F(ConnectionsTest, EmptyFilterFailsAtFirstAdvance) {
  ConnectionSequence sequence = get_connections({});
  try {
    sequence.next();
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "conn_status_filter must not be None");
  }
  EXPECT_EQ(fakes_.processes->pids_calls(), 0);
}

TEST_F(ConnectionsTest, TableFailures) {
  struct Case {
    const char* label;
    std::optional<test::FakeFailure> processes;
    std::optional<test::FakeFailure> sockets;
    bool ends_empty;  // else the failure reaches the caller
  };
  const Case cases[] = {
      {"process listing denied", test::FakeFailure::AccessDenied, std::nullopt, true},
      {"socket table denied", std::nullopt, test::FakeFailure::AccessDenied, true},
      {"process listing fails", test::FakeFailure::ProcessTableError, std::nullopt, false},
      {"socket table fails unexpectedly", std::nullopt, test::FakeFailure::Unexpected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakes_.processes->fail_pids(c.processes);
    fakes_.sockets->fail(c.sockets);
    ScopedLogCapture log;
    ConnectionSequence sequence = get_connections({"LISTEN"});
    if (c.ends_empty) {
      EXPECT_FALSE(sequence.next().has_value());
      ASSERT_FALSE(log.messages().empty());
      EXPECT_EQ(log.messages().back().rfind("Returning Connections resulted in an AccessDenied(", 0), 0u)
          << log.messages().back();
    } else {
      EXPECT_ANY_THROW(sequence.next());
    }
  }
}

// --- login sessions ---

TEST(ConnectedUsersTest, OneNamePerSession) {
  test::ScopedFakePlatform fakes;
  fakes.sessions->set_sessions({{"alice", "console", "", 1.0, 10}, {"bob", "ttys001", "10.0.0.9", 2.0, 11},
                                {"alice", "ttys002", "", 3.0, 12}});
  EXPECT_EQ(get_connected_user_name_list(), (std::vector<std::string>{"alice", "bob", "alice"}));
  fakes.sessions->fail(std::make_exception_ptr(OSError("utmpx unreadable")));
  EXPECT_THROW(get_connected_user_name_list(), OSError);
}

// --- listeners while a pid changes hands on a real host ---

// A listening socket on a free loopback port, -1 when none can be made.
int loopback_listener(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return listener;
}

// The listeners of get_connections over the real tables, every table call
// passing `hook` first.
std::vector<ConnectionItem> listeners_through(const test::TableHook& hook) {
  auto sockets = std::make_shared<LinuxSocketTable>("/proc");
  set_default_socket_table_for_testing(std::make_shared<test::HookedSocketTable>(sockets, hook));
  set_default_process_table_for_testing(
      std::make_shared<test::HookedProcessTable>(std::make_shared<LinuxProcessTable>("/proc", sockets), hook));
  std::vector<ConnectionItem> items;
  for (const ConnectionItem& item : get_connections({"LISTEN"})) items.push_back(item);
  set_default_process_table_for_testing(nullptr);
  set_default_socket_table_for_testing(nullptr);
  return items;
}

// A (sleep, pid 950) holds no socket; this case listens on a loopback port.
// Before each table call of one snapshot in turn, A ends and B (tail) takes
// pid 950 with the listener (this case lets go of it). The listener's owner
// is never A's record: it is this case's, B's or unknown.
TEST(ConnectionsHandover, AListenersOwnerIsTheProcessThatHeldIt) {
  QOR_IN_PID_NAMESPACE();
  constexpr int kPid = 950;
  bool b_named = false;
  for (int at = 0;; ++at) {
    SCOPED_TRACE("hand-over before table call " + std::to_string(at));
    int port = 0;
    int listener = loopback_listener(port);
    ASSERT_GE(listener, 0) << "a loopback listener";
    test::NsProcess a = test::spawn_at(kPid, {"/bin/sleep", "1000"});
    // Two processes that start in one clock tick read one start time.
    ASSERT_TRUE(test::wait_past_start_tick(kPid));
    test::NsProcess b;
    test::AccessSweep sweep(at, [&] {
      b = test::hand_over(a, {"/usr/bin/tail", "-f", "/dev/null"}, {listener});
      ::close(listener);
      listener = -1;
    });
    const std::vector<ConnectionItem> items = listeners_through(sweep.hook());
    SCOPED_TRACE("before " + sweep.acted_before());
    for (const ConnectionItem& item : items) {
      if (item.connection.laddr.port != port) continue;
      if (item.process.at("pid") != kPid) continue;
      EXPECT_EQ(item.process.at("name"), "tail");
      if (item.connection.pid == kPid) b_named = true;
    }
    if (listener >= 0) ::close(listener);
    if (!sweep.acted()) break;
  }
  EXPECT_TRUE(b_named);
}

// A (a shell, pid 960) holds a loopback listener and executes tail when
// told, keeping the listener and its pid and start time. Before each table
// call of one snapshot in turn, A executes tail. Where that happened before
// the socket table was read, the listener belongs to tail by then: the
// owner is never named by the shell's record.
TEST(ConnectionsHandover, AListenersOwnerIsTheProgramThatHeldIt) {
  QOR_IN_PID_NAMESPACE();
  constexpr int kPid = 960;
  bool tail_named = false;
  for (int at = 0;; ++at) {
    SCOPED_TRACE("exec before table call " + std::to_string(at));
    int port = 0;
    int listener = loopback_listener(port);
    ASSERT_GE(listener, 0) << "a loopback listener";
    int line[2];
    ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
    test::NsProcess a = test::spawn_at(kPid, {"/bin/sh", "-c", "read x <&3; exec /usr/bin/tail -f /dev/null"},
                                       {line[0], listener});
    ::close(line[0]);
    ::close(listener);
    auto comm_is = [&](const char* name) {
      std::ifstream comm("/proc/" + std::to_string(kPid) + "/comm");
      std::string text;
      return std::getline(comm, text) && text == name;
    };
    ASSERT_TRUE(test::wait_until([&] { return comm_is("sh"); }));
    test::AccessSweep sweep(at, [&] {
      EXPECT_EQ(::write(line[1], "go\n", 3), 3);
      EXPECT_TRUE(test::wait_until([&] { return comm_is("tail"); })) << "the exec";
    });
    const std::vector<ConnectionItem> items = listeners_through(sweep.hook());
    ::close(line[1]);
    SCOPED_TRACE("before " + sweep.acted_before());
    const auto& calls = sweep.calls();
    const auto socket_read = std::find(calls.begin(), calls.end(), "sockets:0");
    ASSERT_NE(socket_read, calls.end());
    const bool exec_before_socket_read = sweep.acted() && at <= socket_read - calls.begin();
    for (const ConnectionItem& item : items) {
      if (item.connection.laddr.port != port || item.process.at("pid") != kPid) continue;
      if (exec_before_socket_read) {
        EXPECT_EQ(item.process.at("name"), "tail");
      }
      if (item.process.at("name") == "tail") tail_named = true;
    }
    if (!sweep.acted()) break;
  }
  EXPECT_TRUE(tail_named);
}

}  // namespace
}  // namespace qor
