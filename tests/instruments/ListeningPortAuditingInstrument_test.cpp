/*
 * Checks the scan that compares listening TCP sockets with a list of unwanted ports and reports
 * each match as a cue. The fixture stores the list, lends the instrument its settings and collects
 * the cues; begin reads the list and scans on the instrument's thread, while calling the
 * instrument scans once more on the caller's. Three tests replace the process and socket tables
 * with fakes, which must be in place before begin, and the last one opens a real socket.
 */
#include "instruments/qor_ListeningPortAuditingInstrument.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/qor_json.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

struct ScanFixture {
  explicit ScanFixture(Json ports) {
    settings.set(ListeningPortAuditingInstrument::kBlacklistKey, std::move(ports));
    instrument = std::make_shared<ListeningPortAuditingInstrument>();
    instrument->settings = &settings;
    instrument->cue_consumer = recorder.consumer();
  }
  // Ceases before the members go, because the scanning thread still uses the settings and the
  // recorder. A test may have ceased already, so a second cease must do no harm.
  ~ScanFixture() { instrument->cease(20.0); }
  std::vector<CuePtr> taken() { return recorder.cues(); }
  ObelonAgentSettings settings;
  std::shared_ptr<ListeningPortAuditingInstrument> instrument;
  test::CueRecorder recorder;
};

TEST(ListeningPortAuditing, EmptyOrNullListStaysIdle) {
  for (const Json& ports : {Json::array(), Json(nullptr)}) {
    test::ScopedFakePlatform fakes;
    test::LogCapture log;
    ScanFixture f(ports);
    f.instrument->begin();
    // With nothing to look for no thread is started, no socket table is read and no line is
    // logged.
    EXPECT_EQ(f.instrument->current_thread(), nullptr);
    EXPECT_TRUE(fakes.sockets->kinds_asked().empty());
    EXPECT_EQ(log.count_containing("ListeningPortAuditingInstrument"), 0u);
  }
}

TEST(ListeningPortAuditing, OneCuePerMatchingListenerPerScan) {
  test::ScopedFakePlatform fakes;
  fakes.processes->add(1, 0);
  fakes.processes->add(200, 1);
  // Only the first two rows match, so a scan gives two cues.
  fakes.sockets->set_connections({
      test::tcp_connection(AF_INET, "0.0.0.0", 22, "", 0, "LISTEN", 200),
      test::tcp_connection(AF_INET, "10.0.0.5", 22, "", 0, "LISTEN", 777),             // owner not in the snapshot
      test::tcp_connection(AF_INET6, "::", 22, "", 0, "LISTEN", 200),                  // IPv6: never looked at
      test::tcp_connection(AF_INET, "10.0.0.5", 22, "10.0.0.9", 5000, "ESTABLISHED", 200),  // not listening
      test::tcp_connection(AF_INET, "0.0.0.0", 80, "", 0, "LISTEN", 200),              // not listed
  });
  ScanFixture f(Json::parse(R"([22, 22, "80"])"));  // listed twice; a text port matches nothing
  f.instrument->begin();
  // Both cues of the thread's scan must be in before the direct call below, so that cues 0 and 1
  // belong to the first scan and 2 and 3 to the second.
  ASSERT_TRUE(test::wait_until([&] { return f.taken().size() == 2; }));
  (*f.instrument)();
  const std::vector<CuePtr> cues = f.taken();
  ASSERT_EQ(cues.size(), 4u);
  EXPECT_EQ(cues[0]->facility, "qor.Auditing.ListeningPorts.Blacklisted");
  EXPECT_EQ(cues[0]->version, 2);
  // The missing remote end is written with an empty text as its port, not with the 0 of the row.
  EXPECT_EQ(json_dumps(cues[0]->data["connection"]),
            R"({"protocol": "tcp", "local": {"address": "0.0.0.0", "port": 22}, "remote": {"address": "", "port": ""}, )"
            R"("status": "LISTEN", "pid": 200})");
  EXPECT_EQ(cues[0]->data.begin().key(), "process");
  EXPECT_EQ(cues[0]->data["process"]["pid"], 200);
  // An owner missing from the process snapshot still gives a cue: the process part falls back to
  // the default, and the connection part keeps pid 777.
  EXPECT_EQ(cues[1]->data["process"], _get_default_process_dict());
  EXPECT_EQ(cues[1]->data["connection"]["pid"], 777);
  EXPECT_EQ(fakes.sockets->kinds_asked().front(), "tcp4");
  EXPECT_EQ(f.instrument->current_thread()->name(),
            "ListeningPortAuditingInstrument-qor.Auditing.ListeningPorts.Blacklisted-PeriodicThreaded");
}

TEST(ListeningPortAuditing, TableFailureAndBadIntervals) {
  test::ScopedFakePlatform fakes;
  test::LogCapture log;
  fakes.sockets->fail(test::FakeFailure::ProcessTableError);
  ScanFixture f(Json::array({22}));
  f.settings.set(ListeningPortAuditingInstrument::kIntervalKey, Json(-1));
  f.instrument->begin();
  ASSERT_TRUE(test::wait_until(
      [&] { return log.count_containing("IterConnections for ListeningPortAuditingInstrument resulted in an UnexpectedException(") == 1; }));
  EXPECT_TRUE(f.taken().empty());
  auto thread = std::dynamic_pointer_cast<PeriodicThread>(f.instrument->current_thread());
  ASSERT_TRUE(thread);
  // A negative interval takes the default of 28800 seconds, not the floor of 1.
  EXPECT_EQ(thread->interval(), 28800.0);
  EXPECT_EQ(log.count_containing("IntervalSeconds(-1) Replaced by Default(28800.0)"), 1u);
}

TEST(ListeningPortAuditing, ARealListenerNamesThisProcess) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  // The port stays 0, so the system picks a free one at bind; getsockname then tells which, and
  // the list can name it.
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  const int port = ntohs(sa.sin_port);

  ScanFixture f(Json::array({port}));
  f.instrument->begin();  // reads the list and scans at once
  ASSERT_TRUE(test::wait_until([&] { return !f.taken().empty(); }));
  f.instrument->cease(20.0);
  const std::vector<CuePtr> cues = f.taken();
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0]->data["process"]["pid"], ::getpid());
  EXPECT_EQ(cues[0]->data["connection"]["local"]["port"], port);
  EXPECT_EQ(cues[0]->data["connection"]["local"]["address"], "127.0.0.1");
  ::close(fd);
}

}  // namespace
}  // namespace qor
