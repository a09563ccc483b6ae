// The smaller host readers: interfaces, traffic counters, memory, login
// sessions and name resolution.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

#include "platform/qor_HostResolver.hpp"
#include "platform/qor_InterfaceTable.hpp"
#include "platform/qor_LoginSessions.hpp"
#include "platform/qor_MemoryStats.hpp"
#include "platform/qor_NetworkCounters.hpp"
#include "support/qor_fake_platform.hpp"

namespace qor {
namespace {

TEST(LinuxInterfaceTable, LoopbackHoldsItsIPv4Address) {
  auto interfaces = LinuxInterfaceTable().interfaces();
  auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
  // Ends the test here if there is no loopback, because the next search dereferences the iterator.
  ASSERT_NE(lo, interfaces.end());
  // An interface can carry addresses of several families, so the IPv4 one is picked by family, not
  // by position.
  auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(),
                         [](const auto& a) { return a.family == AF_INET; });
  ASSERT_NE(v4, lo->addresses.end());
  EXPECT_EQ(v4->address, "127.0.0.1");
  EXPECT_EQ(v4->netmask, "255.0.0.0");
  // Each interface is listed once, in first-seen order.
  for (std::size_t i = 0; i < interfaces.size(); ++i)
    for (std::size_t j = i + 1; j < interfaces.size(); ++j) EXPECT_NE(interfaces[i].name, interfaces[j].name);
}

TEST(NetDevParser, RecordedTable) {
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
      "  eth0: 5000000  4000   1    2    0     0          0         5   300000    2000   3    4    0     0       0          0\n"
      " bad0: 1 2 3\n";
  auto per = parse_proc_net_dev(text);
  // The two heading lines are skipped, and bad0, with three numbers instead of sixteen, is left
  // out without failing the rest.
  ASSERT_EQ(per.size(), 2u);
  EXPECT_EQ(per[1].name, "eth0");
  // The first eight numbers of a row are received and the next eight sent, so 300000, the ninth,
  // is bytes_sent. The error and drop counts are 1 to 4, all different, so a mixed-up column would
  // show.
  EXPECT_EQ(per[1].bytes_recv, 5000000u);
  EXPECT_EQ(per[1].packets_recv, 4000u);
  EXPECT_EQ(per[1].errin, 1u);
  EXPECT_EQ(per[1].dropin, 2u);
  EXPECT_EQ(per[1].bytes_sent, 300000u);
  EXPECT_EQ(per[1].packets_sent, 2000u);
  EXPECT_EQ(per[1].errout, 3u);
  EXPECT_EQ(per[1].dropout, 4u);
  auto total = sum_counters(per);
  // Loopback is part of the sum: 1000 + 5000000 received and 1000 + 300000 sent.
  EXPECT_EQ(total.bytes_recv, 5001000u);
  EXPECT_EQ(total.bytes_sent, 301000u);
  EXPECT_TRUE(total.name.empty());
  EXPECT_FALSE(LinuxNetworkCounters().per_interface().empty());
}

TEST(MeminfoParser, RecordedTexts) {
  auto m = parse_meminfo(
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    4000000 kB\n"
      "Buffers:          500000 kB\nCached:          2000000 kB\nSReclaimable:     100000 kB\n");
  // The text counts in units of 1024 bytes and the results are in bytes.
  EXPECT_EQ(m.total, 16000000ull * 1024);
  EXPECT_EQ(m.available, 4000000ull * 1024);
  // Used is total less available, 16000000 - 4000000, not total less free, which would give
  // 15000000. The percentage follows from it: 12000000 of 16000000 is 75.
  EXPECT_EQ(m.used, 12000000ull * 1024);
  EXPECT_DOUBLE_EQ(m.percent, 75.0);
  // Reclaimable slab memory counts as cache: 2000000 + 100000.
  EXPECT_EQ(m.cached, 2100000ull * 1024);
  // Old kernels without MemAvailable: free + buffers + cache.
  auto old = parse_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n");
  EXPECT_EQ(old.available, 200u * 1024);
  // Without a total nothing can be derived, so the parse fails instead of returning zeros.
  EXPECT_THROW(parse_meminfo("MemFree: 1 kB\n"), ValueError);

  EXPECT_EQ(parse_status_rss("Name:\tx\nVmRSS:\t   2048 kB\n"), 2048u * 1024);
  // A kernel thread has no VmRSS line; that reads as no value, not as a size of 0.
  EXPECT_EQ(parse_status_rss("Name:\tkthreadd\n"), std::nullopt);
  LinuxMemoryStats stats;
  EXPECT_GT(stats.system_memory().total, 0u);
  ASSERT_TRUE(stats.self_rss());
  EXPECT_GT(*stats.self_rss(), 0u);
}

TEST(LinuxLoginSessions, ReadsWithoutFailing) {
  // The build machine may have no login at all; each entry that is there
  // names a user.
  for (const auto& s : LinuxLoginSessions().sessions()) EXPECT_FALSE(s.user.empty());
}

TEST(SystemHostResolver, LocalhostAndFailures) {
  SystemHostResolver resolver;
  EXPECT_FALSE(resolver.hostname().empty());
  auto v4 = resolver.addresses("localhost", AF_INET);
  // The name may have further IPv4 addresses, so the expected one is searched for at any position.
  EXPECT_NE(std::find(v4.begin(), v4.end(), "127.0.0.1"), v4.end());
  // A numeric address comes back as it was given.
  EXPECT_EQ(resolver.address_by_name("127.0.0.1"), "127.0.0.1");
  HostEntry entry = resolver.host_entry_by_name("localhost");
  EXPECT_NE(std::find(entry.addresses.begin(), entry.addresses.end(), "127.0.0.1"), entry.addresses.end());
  EXPECT_FALSE(resolver.fqdn().empty());
  // ".invalid" never resolves.
  try {
    resolver.address_by_name("no-such-host.invalid");
    ADD_FAILURE() << "resolved an .invalid name";
  } catch (const HostResolverError& e) {
    EXPECT_EQ(e.type_name(), "gaierror");
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // number and wording, which depend on the system, open.
    EXPECT_EQ(std::string(e.what()).rfind("[Errno ", 0), 0u) << e.what();
  }
}

TEST(HostResolverFqdn, FirstDottedNameOfTheReverseEntry) {
  struct Case {
    HostEntry reverse;
    std::string expected;
  };
  // The entry's main name is tried first, then its aliases in order. In the second row "box" and
  // "alias" have no dot, so "box.corp.example" wins; in the third nothing has one and the undotted
  // alias is not used.
  const Case cases[] = {
      {{"box.example.org", {"box"}, {}}, "box.example.org"},
      {{"box", {"alias", "box.corp.example"}, {}}, "box.corp.example"},
      {{"box", {"other"}, {}}, "box"},
  };
  for (const auto& c : cases) {
    test::FakeHostResolver resolver;
    resolver.set_hostname("box");
    resolver.set_reverse_entry("box", c.reverse);
    EXPECT_EQ(resolver.fqdn(), c.expected);
    // Spaces around a given name are dropped before the lookup; the entry is registered under
    // "box" alone.
    EXPECT_EQ(resolver.fqdn("  box "), c.expected);
  }
  test::FakeHostResolver unknown;
  unknown.set_hostname("lonely");
  EXPECT_EQ(unknown.fqdn(), "lonely");  // a failed lookup answers the name itself
  unknown.fail_hostname(std::make_exception_ptr(OSError("no name")));
  // Only the failed reverse lookup has a fallback; without a host name there is nothing to answer,
  // so that error passes through.
  EXPECT_THROW(unknown.fqdn(), OSError);
}

TEST(FakeHostResolver, ScriptedFailuresThenAnswers) {
  test::FakeHostResolver resolver;
  resolver.set_entry("server.example", {"server.example", {}, {"192.0.2.7", "2001:db8::7"}});
  // Just the next two lookups of this name fail; the third gets the entry set above.
  resolver.fail_next("server.example", 2, std::make_exception_ptr(HostResolverError("gaierror", -3, "Temporary failure in name resolution")));
  EXPECT_THROW(resolver.address_by_name("server.example"), HostResolverError);
  EXPECT_THROW(resolver.address_by_name("server.example"), HostResolverError);
  EXPECT_EQ(resolver.address_by_name("server.example"), "192.0.2.7");
  // The family filters the entry's addresses, so only the IPv6 one is returned.
  EXPECT_EQ(resolver.addresses("server.example", AF_INET6), std::vector<std::string>{"2001:db8::7"});
  EXPECT_THROW(resolver.host_entry_by_name("elsewhere"), HostResolverError);
  // Failed lookups are recorded too: three by name, one for the address list, one for the host
  // entry.
  EXPECT_EQ(resolver.lookups().size(), 5u);
}

// Lookups wait until the test opens the latch.
class LatchedHostResolver : public test::FakeHostResolver {
 public:
  std::vector<std::string> addresses(const std::string& name, int family) const override {
    // Counted before the wait, so a lookup that hangs at the latch is already visible to the test.
    ++started;
    std::unique_lock lock(mutex_);
    // The predicate covers a latch opened before the lookup got here, as well as spurious
    // wake-ups.
    opened_cv_.wait(lock, [this] { return open_; });
    lock.unlock();
    return FakeHostResolver::addresses(name, family);
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      // Changed under the mutex, so a lookup cannot check the flag, miss the notification and then
      // sleep for good. It is never set back, so later lookups pass straight through.
      open_ = true;
    }
    opened_cv_.notify_all();
  }
  // Atomic because the lookup's thread raises it while the test reads it, and mutable because the
  // counting method is const.
  mutable std::atomic<int> started{0};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_cv_;
  bool open_ = false;
};

TEST(AddressByNameWithin, AHangingLookupTimesOutAndIsJoinedNotRepeated) {
  using namespace std::chrono_literals;
  // Shared ownership matters here: a call that times out returns while its lookup is still using
  // the resolver.
  auto resolver = std::make_shared<LatchedHostResolver>();
  resolver->set_entry("server.example", {"server.example", {}, {"192.0.2.7"}});
  try {
    address_by_name_within(resolver, "server.example", 20ms);
    ADD_FAILURE() << "answered";
  } catch (const TimeoutError& e) {
    // The 20 ms limit appears in the text as seconds.
    EXPECT_EQ(std::string(e.what()), "Lookup of 'server.example' timed out after 0.02 seconds");
  }
  // The lookup still running is waited for again, not started twice.
  EXPECT_THROW(address_by_name_within(resolver, "server.example", 20ms), TimeoutError);
  EXPECT_EQ(resolver->started.load(), 1);
  // Has to come before the next call, which would otherwise wait out its 20 seconds at the closed
  // latch.
  resolver->open();
  EXPECT_EQ(address_by_name_within(resolver, "server.example", 20s), "192.0.2.7");
  // A failure of the lookup reaches the caller as it is.
  EXPECT_THROW(address_by_name_within(resolver, "unknown.example", 20s), HostResolverError);
}

TEST(AddressByNameWithin, ALookupWhoseThreadCannotStartLeavesNoEntryBehind) {
  using namespace std::chrono_literals;
  auto resolver = std::make_shared<test::FakeHostResolver>();
  resolver->set_entry("server.example", {"server.example", {}, {"192.0.2.7"}});
  int starts = 0;
  // Takes the place of starting a thread: it never runs the function it is given and throws as a
  // system short of threads would.
  const ThreadStarter no_thread = [&starts](std::function<void()>) {
    ++starts;
    throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
  };
  try {
    address_by_name_within(resolver, "server.example", 20s, no_thread);
    ADD_FAILURE() << "answered without a thread";
  } catch (const std::system_error& e) {
    // The starter's exception reaches the caller with its code intact, not turned into a timeout
    // or a resolver error.
    EXPECT_EQ(e.code().value(), EAGAIN);
  }
  // One attempt per call; a failed start is not retried.
  EXPECT_EQ(starts, 1);
  // The next lookup of the name starts its own thread and gets the answer,
  // instead of waiting for the lookup that never ran.
  EXPECT_EQ(address_by_name_within(resolver, "server.example", 20s), "192.0.2.7");
}

}  // namespace
}  // namespace qor
