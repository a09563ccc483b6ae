#include "instruments/qor_HoneyPortInstruments.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_json.hpp"
#include "core/qor_InstrumentManager.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_raw_peers.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using Info = qorHoneyPortConnectionAttemptAddressInfo;
using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime steady_now() { return std::chrono::steady_clock::now(); }
double seconds_since(SteadyTime start) { return std::chrono::duration<double>(steady_now() - start).count(); }

// Stops are prompt, but a slow or loaded machine may take a while to
// schedule the threads involved: only a wait of a poll interval (60 s or
// more in these tests) or a wait without end fails this.
constexpr double kPromptStopSeconds = 30.0;

HoneyPortAttemptPtr attempt(Json laddr, Json lport, Json raddr, Json rport) {
  return std::make_shared<const qorHoneyPortConnectionAttempt>(Info(std::move(laddr), std::move(lport)),
                                                               Info(std::move(raddr), std::move(rport)));
}

// ---------------------------------------------------------------- records

TEST(HoneyPortRecords, TextAndJsonGoldens) {
  const HoneyPortAttemptPtr a = attempt("10.0.0.5", 40, "192.0.2.7", 51000);
  EXPECT_EQ(a->py_repr(),
            "<qor_HoneyPortInstruments.qorHoneyPortConnectionAttempt with "
            "Local(<qor_HoneyPortInstruments.qorHoneyPortConnectionAttemptAddressInfo with Address(10.0.0.5) and "
            "Port(40)>) and "
            "Remote(<qor_HoneyPortInstruments.qorHoneyPortConnectionAttemptAddressInfo with Address(192.0.2.7) and "
            "Port(51000)>)>");
  EXPECT_EQ(json_dumps(a->as_dict()),
            R"({"local": {"address": "10.0.0.5", "port": 40}, "remote": {"address": "192.0.2.7", "port": 51000}})");

  // A failed local query: null address and port, shown as None.
  const HoneyPortAttemptPtr unknown_local = attempt(nullptr, nullptr, "192.0.2.7", 51001);
  EXPECT_EQ(unknown_local->local.py_repr(),
            "<qor_HoneyPortInstruments.qorHoneyPortConnectionAttemptAddressInfo with Address(None) and Port(None)>");
  EXPECT_EQ(json_dumps(unknown_local->as_dict()["local"]), R"({"address": null, "port": null})");

  const qorHoneyPortConnectionAttemptAggregation aggregation({a, attempt("10.0.0.5", 41, "192.0.2.7", 51002)});
  EXPECT_EQ(json_dumps(aggregation.as_dict()),
            R"({"attempts": [{"local": {"address": "10.0.0.5", "port": 40}, "remote": {"address": "192.0.2.7", )"
            R"("port": 51000}}, {"local": {"address": "10.0.0.5", "port": 41}, "remote": {"address": "192.0.2.7", )"
            R"("port": 51002}}]})");
  const std::string text = aggregation.py_repr();
  EXPECT_EQ(text, "<qor_HoneyPortInstruments.qorHoneyPortConnectionAttemptAggregation with Attempts([" +
                      a->py_repr() + ", " + aggregation.attempts[1]->py_repr() + "])>");

  // As cue data: the summary's data length is the text form's length.
  CueSchema cue("qor.Honeyport.ConnectionAttempt.Aggregation", 2, aggregation);
  EXPECT_EQ(cue.data, aggregation.as_dict());
  EXPECT_EQ(cue.data_len(), text.size());
}

// ---------------------------------------------------------------- store

std::vector<std::pair<std::string, std::vector<std::string>>> batch_view(const HoneyPortAggregator::Batch& batch) {
  std::vector<std::pair<std::string, std::vector<std::string>>> view;
  for (const auto& [remote, list] : batch) {
    std::vector<std::string> items;
    for (const auto& a : list) {
      items.push_back(py_str(a->local.address) + ":" + py_str(a->local.port) + "<-" + py_str(a->remote.port));
    }
    view.emplace_back(remote, items);
  }
  return view;
}

TEST(HoneyPortAggregator, FoldingTable) {
  struct Step {
    HoneyPortAttemptPtr attempt;
    const char* outcome;
  };
  HoneyPortAggregator store(3);
  const Step steps[] = {
      {attempt("10.0.0.5", 40, "192.0.2.7", 50000), "update"},
      {attempt("10.0.0.5", 40, "192.0.2.7", 50001), "exists"},  // same honey port, other source port
      {attempt("10.0.0.5", 600, "192.0.2.7", 50002), "append"},  // second honey port
      {attempt("10.0.0.6", 40, "192.0.2.7", 50003), "append"},  // same port, other local address
      {attempt("10.0.0.5", 40, "192.0.2.8", 50004), "update"},  // second remote address
      {nullptr, "flunked"},
  };
  for (const Step& step : steps) EXPECT_EQ(store._upend_attempt(step.attempt), step.outcome);

  const auto view = batch_view(store.get_batch());
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"192.0.2.7", {"10.0.0.5:40<-50000", "10.0.0.5:600<-50002", "10.0.0.6:40<-50003"}},
      {"192.0.2.8", {"10.0.0.5:40<-50004"}}};
  EXPECT_EQ(view, expected);
  // Taken: the store is empty and a repeat is recorded afresh.
  EXPECT_TRUE(store.get_batch().empty());
  EXPECT_EQ(store._upend_attempt(attempt("10.0.0.5", 40, "192.0.2.7", 50005)), "update");
}

TEST(HoneyPortAggregator, RetryTable) {
  struct Case {
    const char* name;
    long long maximum;
    int failures;  // failed preparations in a row before a good one
    std::vector<std::string> lines;
    std::size_t delivered;  // remote addresses in the batch after the failures
  };
  auto retry = [](int n) {
    return "Call to HoneyPortAggregator_Batch with Count(1) and Retry(" + std::to_string(n) + ")...";
  };
  auto fail = [](int n) {
    return "Call to HoneyPortAggregator_Batch with Count(1) and Retry(" + std::to_string(n) +
           ") resulted in an UnexpectedException(std::bad_alloc).";
  };
  const Case cases[] = {
      {"three survive with maximum 3", 3, 3, {fail(0), retry(1), fail(1), retry(2), fail(2), retry(3)}, 1},
      {"the fourth drops with maximum 3",
       3,
       4,
       {fail(0), retry(1), fail(1), retry(2), fail(2), retry(3), fail(3),
        "Call to HoneyPortAggregator Batch with Count(1) and Retry(4) resulted in reaching RetryMax(3)."},
       0},
      {"maximum 0 drops at once",
       0,
       1,
       {fail(0), "Call to HoneyPortAggregator Batch with Count(1) and Retry(1) resulted in reaching RetryMax(0)."},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    HoneyPortAggregator store(c.maximum);
    store.inform(attempt("10.0.0.5", 40, "192.0.2.7", 50000));
    int left = c.failures;
    store.set_prepare_fault_for_testing([&left] {
      if (left > 0) {
        --left;
        throw std::bad_alloc();
      }
    });
    for (int i = 0; i < c.failures; ++i) EXPECT_TRUE(store.get_batch().empty());
    const HoneyPortAggregator::Batch batch = store.get_batch();
    EXPECT_EQ(batch.size(), c.delivered);
    EXPECT_EQ(store.batch_attempt_num(), 0);
    std::vector<std::string> lines;
    for (const std::string& m : log.messages()) {
      if (m.rfind("Call to HoneyPortAggregator", 0) == 0) lines.push_back(m);
    }
    EXPECT_EQ(lines, c.lines);
    // After a success no retry line.
    store.inform(attempt("10.0.0.5", 40, "192.0.2.7", 50000));
    log.clear();
    EXPECT_EQ(store.get_batch().size(), 1u);
    EXPECT_EQ(log.count_containing("Retry("), 0u);
  }
}

TEST(HoneyPortAggregator, ConcurrentInformAndBatchesTakeEveryAttemptOnce) {
  HoneyPortAggregator store(3);
  constexpr int kThreads = 8, kPerThread = 200;
  std::atomic<bool> done{false};
  std::map<std::string, int> seen;  // "remote|port" -> times
  std::thread taker([&] {
    while (true) {
      const bool last = done.load();
      for (const auto& [remote, list] : store.get_batch()) {
        for (const auto& a : list) seen[remote + "|" + py_str(a->local.port)] += 1;
      }
      if (last) break;
    }
  });
  std::vector<std::thread> informers;
  for (int t = 0; t < kThreads; ++t) {
    informers.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        store.inform(attempt("10.0.0.5", 1000 + i, "192.0.2." + std::to_string(t), 40000 + i));
      }
    });
  }
  for (auto& th : informers) th.join();
  done.store(true);
  taker.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
}

// ---------------------------------------------------------------- selection

TEST(HoneyPortDraw, EveryPortInItsRangeAndNeverDenied) {
  const Json ranges = Json::parse("[[30, 50], [500, 700], [1300, 1430], [11000, 12000], [15000, 20000]]");
  const Json denied = Json::parse("[43, 512, 513, 636, 691, 1352, 9100, 16992]");
  const std::set<int> denied_set{43, 512, 513, 636, 691, 1352, 9100, 16992};
  for (int round = 0; round < 300; ++round) {
    HoneyPortDraw draw = _iter_honey_ports(ranges, denied);
    for (const Json& range : ranges) {
      const std::optional<int> port = draw.next();
      ASSERT_TRUE(port);
      EXPECT_GE(*port, range[0].get<int>());
      EXPECT_LE(*port, range[1].get<int>());
      EXPECT_FALSE(denied_set.count(*port)) << *port;
    }
    EXPECT_FALSE(draw.next());
  }
}

TEST(HoneyPortDraw, EdgeRanges) {
  test::LogCapture log;
  // Equal bounds; one port left; every port denied (skipped); overlapping ranges.
  for (int round = 0; round < 50; ++round) {
    HoneyPortDraw draw = _iter_honey_ports(Json::parse("[[80, 80], [10, 12], [5, 6], [81, 81], [81, 81]]"),
                                           Json::parse("[10, 12, 5, 6]"));
    EXPECT_EQ(draw.next(), 80);
    EXPECT_EQ(draw.next(), 11);
    EXPECT_EQ(draw.next(), 81);  // [5, 6] is skipped
    EXPECT_EQ(draw.next(), 81);
    EXPECT_FALSE(draw.next());
  }
  EXPECT_EQ(log.count("IterHoneyPorts with Range(5, 6) is Complete with Result(Skipped, Every Port Denied)."), 50u);
  EXPECT_FALSE(_iter_honey_ports(Json::array(), Json::array()).next());
}

TEST(HoneyPortDraw, MalformedRangesEndTheSequence) {
  HoneyPortDraw inverted = _iter_honey_ports(Json::parse("[[30, 50], [60, 40], [70, 80]]"), Json::array());
  EXPECT_TRUE(inverted.next());
  EXPECT_THROW(inverted.next(), ValueError);
  EXPECT_FALSE(inverted.next());
  EXPECT_THROW(_iter_honey_ports(Json::parse("[[1, 2, 3]]"), Json::array()).next(), TypeError);
  EXPECT_THROW(_iter_honey_ports(nullptr, Json::array()).next(), TypeError);
  EXPECT_THROW(_iter_honey_ports(Json::parse("[[1, 2]]"), nullptr).next(), TypeError);
}

// ---------------------------------------------------------------- sockets

using test::connect_from;

int local_port_of(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// Connections waiting to be accepted on the listener on 127.0.0.1:`port`
// (the kernel shows a listening socket's accept queue as its rx_queue), or
// -1 when there is no such listener.
int accept_queue_length(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != wanted || state != "0A") continue;
    return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

// Voluntary context switches of this process's thread named `name`: how
// often it went to sleep and was woken. -1 when no such thread runs.
long long wake_ups_of_thread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    if (!std::getline(comm, comm_name) || comm_name != name) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

// The server's port once it listens (bind makes the port known a moment
// before listen), or 0.
int listening_port(const HoneyPortThreadingTcpServer& server) {
  int port = 0;
  test::wait_until([&] {
    port = server.server_address().port;
    return port != 0 && accept_queue_length(port) >= 0;
  });
  return port;
}

// serve_forever on a thread of its own, stopped and joined at the end of the
// scope (also when an assertion ends the test early).
struct ServingThread {
  ServingThread(std::shared_ptr<HoneyPortThreadingTcpServer> serving, double poll_interval)
      : server(std::move(serving)), thread([this, poll_interval] { server->serve_forever(poll_interval); }) {}
  ~ServingThread() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    // A loop held by a failed test is left behind rather than waited for.
    if (server->shutdown(20.0)) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  std::shared_ptr<HoneyPortThreadingTcpServer> server;
  std::thread thread;
};

// A consumer that records what it got and what the connection's own ends are.
struct Recorder {
  struct Seen {
    HoneyPortAddress peer;
    HoneyPortAddress local;
  };
  HoneyPortConsumer consumer() {
    return [this](HoneyPortConnection& connection, const HoneyPortAddress& peer) {
      entered.fetch_add(1);
      if (gate) gate->wait();
      sockaddr_in sa{};
      socklen_t length = sizeof sa;
      ::getsockname(connection.fileno(), reinterpret_cast<sockaddr*>(&sa), &length);
      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
      std::lock_guard lock(mutex);
      seen.push_back({peer, {text, ntohs(sa.sin_port)}});
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  mutable std::mutex mutex;
  std::vector<Seen> seen;
  test::Gate* gate = nullptr;
  std::atomic<int> entered{0};
};

// A listener thread around a recorder, on 127.0.0.1 and a kernel-chosen port.
struct ListenerFixture {
  explicit ListenerFixture(int port = 0, double poll = 0.05, std::string name = "test-listener") {
    listener = std::make_shared<HoneyPortThread>("127.0.0.1", port, poll, recorder.consumer(), std::move(name));
  }
  ~ListenerFixture() {
    if (listener->is_started()) listener->join(20.0);
  }
  int start_and_port() {
    listener->start();
    int port = 0;
    test::wait_until([&] {
      auto server = listener->server();
      if (server && server->server_address().port != 0) port = server->server_address().port;
      return (port != 0 && accept_queue_length(port) >= 0) || !listener->is_alive();
    });
    return port;
  }
  Recorder recorder;
  std::shared_ptr<HoneyPortThread> listener;
};

TEST(HoneyPortServer, RecordsBothEndsAndNeitherReadsNorWrites) {
  ListenerFixture f;
  const int port = f.start_and_port();
  ASSERT_NE(port, 0);
  const int client = connect_from("127.0.0.2", port);
  ASSERT_GE(client, 0);
  const char hello[] = "hello";
  ASSERT_EQ(::send(client, hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
  ASSERT_TRUE(test::wait_until([&] { return f.recorder.count() == 1; }));
  // The server closes the connection without sending a byte.
  char buffer[16];
  ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
  EXPECT_LE(got, 0);
  const int client_port = local_port_of(client);
  ::close(client);
  {
    std::lock_guard lock(f.recorder.mutex);
    EXPECT_EQ(f.recorder.seen[0].peer.host, "127.0.0.2");
    EXPECT_EQ(f.recorder.seen[0].peer.port, client_port);
    EXPECT_EQ(f.recorder.seen[0].local.host, "127.0.0.1");
    EXPECT_EQ(f.recorder.seen[0].local.port, port);
  }
  ASSERT_TRUE(f.listener->attempt());
  EXPECT_EQ(f.listener->attempt()->host, "127.0.0.2");
  EXPECT_EQ(f.listener->server()->identification(), "HoneyPortThreadingTcpServer[127.0.0.1:" + std::to_string(port) + "]");
  EXPECT_TRUE(f.listener->join(20.0));
  // The listening socket closed with its loop: nothing accepts there now.
  EXPECT_LT(connect_from("127.0.0.3", port), 0);
}

TEST(HoneyPortServer, FortyClientsAtOnceWithAtMostEightHandlerThreads) {
  test::Gate gate;
  Recorder recorder;
  recorder.gate = &gate;
  auto server = std::make_shared<HoneyPortThreadingTcpServer>(HoneyPortAddress{"127.0.0.1", 0}, recorder.consumer());
  ServingThread serving(server, 0.05);
  const int port = listening_port(*server);
  ASSERT_NE(port, 0);
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_from("127.0.0." + std::to_string(10 + i), port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // Eight handler threads wait at the gate, the ninth connection holds the
  // serving thread itself.
  EXPECT_TRUE(test::wait_until([&] { return server->live_handler_threads() == 8; }));
  gate.open();
  ASSERT_TRUE(test::wait_until([&] { return recorder.count() == 40; }));
  EXPECT_LE(server->most_live_handler_threads(), HoneyPortThreadingTcpServer::kMaxHandlerThreads);
  EXPECT_EQ(server->most_live_handler_threads(), 8);
  std::set<std::string> peers;
  {
    std::lock_guard lock(recorder.mutex);
    for (const auto& seen : recorder.seen) peers.insert(seen.peer.host);
  }
  EXPECT_EQ(peers.size(), 40u);
  for (int fd : clients) ::close(fd);
  serving.stop();
  EXPECT_TRUE(test::wait_until([&] { return server->live_handler_threads() == 0; }));
}

TEST(HoneyPortServer, AFailingConsumerIsLoggedAndTheNextConnectionServed) {
  test::LogCapture log;
  std::atomic<int> calls{0};
  auto server = std::make_shared<HoneyPortThreadingTcpServer>(
      HoneyPortAddress{"127.0.0.1", 0}, [&](HoneyPortConnection&, const HoneyPortAddress&) {
        if (calls.fetch_add(1) == 0) throw RuntimeError("consumer broke");
      });
  ServingThread serving(server, 0.05);
  const int port = listening_port(*server);
  ASSERT_NE(port, 0);
  for (int i = 0; i < 2; ++i) {
    const int fd = connect_from("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::wait_until([&] { return calls.load() == i + 1; }));
    ::close(fd);
  }
  // Each connection has a handler thread of its own: the two lines come in
  // either order.
  ASSERT_TRUE(test::wait_until([&] {
    return log.count_containing("resulted in Success.") == 1 &&
           log.count_containing("is Complete with Failure(UnexpectedException:consumer broke).") == 1;
  }));
  EXPECT_EQ(log.count_containing("Handle for HoneyPortRequestHandler[127.0.0.2:"), 2u);
  serving.stop();
  server->shutdown();  // a second stop returns at once
}

// An accept that fails for want of descriptors or memory leaves its
// connection queued, so the listening socket stays readable: the loop waits
// the poll interval (here 600 s) before it tries again, and a stop ends that
// wait. Other failures (the peer gave up) are retried at once.
TEST(HoneyPortServer, AcceptFailuresForWantOfResourcesBackOffUntilAStop) {
  struct Case {
    int error;
    bool backs_off;
  };
  const Case cases[] = {{EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true}, {ECONNABORTED, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    auto server = std::make_shared<HoneyPortThreadingTcpServer>(HoneyPortAddress{"127.0.0.1", 0},
                                                                [](HoneyPortConnection&, const HoneyPortAddress&) {});
    std::atomic<int> accepts{0};
    server->set_accept_for_testing([&accepts, error = c.error](int, sockaddr_in*, socklen_t*) {
      accepts.fetch_add(1);
      errno = error;
      return -1;
    });
    ServingThread serving(server, 600.0);
    const int port = listening_port(*server);
    ASSERT_NE(port, 0);
    const int client = connect_from("127.0.0.2", port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(test::wait_until([&] { return accepts.load() >= 1; }));
    if (c.backs_off) {
      EXPECT_FALSE(test::wait_until([&] { return accepts.load() >= 2; }, std::chrono::milliseconds(200)));
    } else {
      EXPECT_TRUE(test::wait_until([&] { return accepts.load() >= 2; }));
    }
    auto stopped = std::async(std::launch::async, [&] { return server->shutdown(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::duration<double>(kPromptStopSeconds)), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    serving.stop();
    if (c.backs_off) {
      EXPECT_EQ(accepts.load(), 1);
    }
    ::close(client);
  }
}

TEST(HoneyPortServer, TimedShutdownOfAServerThatNeverServed) {
  auto server = std::make_shared<HoneyPortThreadingTcpServer>(HoneyPortAddress{"127.0.0.1", 0},
                                                              [](HoneyPortConnection&, const HoneyPortAddress&) {});
  // The loop has not started: the wait gives up at its timeout, the stop
  // stays requested, and the loop ends as soon as it starts.
  EXPECT_FALSE(server->shutdown(0.05));
  EXPECT_FALSE(server->shutdown(0.0));
  std::thread serving([&] { server->serve_forever(600.0); });
  EXPECT_TRUE(server->shutdown(20.0));
  serving.join();
}

TEST(HoneyPortListener, ATakenPortFailsTheBindAndJoinReturnsAtOnce) {
  test::LogCapture log;
  ListenerFixture first;
  const int port = first.start_and_port();
  ASSERT_NE(port, 0);
  // SO_REUSEADDR does not let a second listener onto a listening port.
  auto second = std::make_shared<HoneyPortThread>("127.0.0.1", port, 0.3, nullptr, "second");
  second->start();
  ASSERT_TRUE(test::wait_until([&] { return !second->is_alive(); }));
  EXPECT_EQ(second->server(), nullptr);
  EXPECT_TRUE(second->join(std::nullopt));
  EXPECT_EQ(log.count("Call to ServeForever with PollInterval(0.3) on HoneyPortThread[127.0.0.1, " +
                      std::to_string(port) + "] resulted in an UnexpectedException([Errno 98] Address already in use)."),
            1u);
}

TEST(HoneyPortListener, JoinBeforeTheServerExistsStillStopsIt) {
  for (int i = 0; i < 20; ++i) {
    auto listener = std::make_shared<HoneyPortThread>("127.0.0.1", 0, 0.05, nullptr, "early");
    listener->start();
    EXPECT_TRUE(listener->join(20.0));
    EXPECT_FALSE(listener->is_alive());
  }
}

TEST(HoneyPortListener, LongPollIntervalsDoNotDelayAStop) {
  for (const double poll : {60.0, 600.0}) {
    SCOPED_TRACE(poll);
    ListenerFixture f(0, poll);
    const int port = f.start_and_port();
    ASSERT_NE(port, 0);
    // One connection served: the loop is back in its wait.
    const int client = connect_from("127.0.0.2", port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(test::wait_until([&] { return f.recorder.count() == 1; }));
    ::close(client);
    const SteadyTime started = steady_now();
    EXPECT_TRUE(f.listener->join(3000.0));
    EXPECT_LT(seconds_since(started), kPromptStopSeconds);
  }
}

// Every handler thread and the listener thread itself are held inside
// connections: the serving loop cannot end, and a timed join gives up at
// its timeout instead of waiting for it.
TEST(HoneyPortListener, ATimedJoinReturnsWhileTheLoopIsHeld) {
  test::Gate gate;
  ListenerFixture f;
  f.recorder.gate = &gate;
  // Destroyed before the fixture: held connections are let go before its join.
  struct OpenAtExit {
    test::Gate& gate;
    ~OpenAtExit() { gate.open(); }
  } open_at_exit{gate};
  const int port = f.start_and_port();
  ASSERT_NE(port, 0);
  std::vector<int> clients;
  for (int i = 0; i <= HoneyPortThreadingTcpServer::kMaxHandlerThreads; ++i) {
    const int fd = connect_from("127.0.0." + std::to_string(10 + i), port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  auto server = f.listener->server();
  ASSERT_TRUE(test::wait_until([&] {
    return server->live_handler_threads() == HoneyPortThreadingTcpServer::kMaxHandlerThreads &&
           accept_queue_length(port) == 0;
  }));
  auto joined = std::async(std::launch::async, [&] { return f.listener->join(0.2); });
  const bool returned = joined.wait_for(std::chrono::duration<double>(kPromptStopSeconds)) == std::future_status::ready;
  gate.open();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(joined.get());
  EXPECT_TRUE(f.listener->join(20.0));
  // Handler threads are not joined: they finish on their own.
  EXPECT_TRUE(test::wait_until([&] { return f.recorder.count() == clients.size(); }));
  for (int fd : clients) ::close(fd);
}

// An idle listener sleeps until a connection or a stop arrives, whatever
// its poll interval.
TEST(HoneyPortListener, AnIdleListenerIsNotWoken) {
  ListenerFixture f(0, 0.01, "idle-listener");
  ASSERT_NE(f.start_and_port(), 0);
  ASSERT_TRUE(test::wait_until([] { return wake_ups_of_thread("idle-listener") >= 0; }));
  // Let it settle into its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long long before = wake_ups_of_thread("idle-listener");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long long after = wake_ups_of_thread("idle-listener");
  // A 0.01 s poll would wake it about 50 times.
  EXPECT_LE(after - before, 2);
}

// ---------------------------------------------------------------- instruments

struct SeedFixture {
  SeedFixture() {
    settings.set(HoneyPortSeedInstrument::kHostAddressKey, Json("127.0.0.1"));
    settings.set(HoneyPortSeedInstrument::kPollIntervalKey, Json(0.05));
    // 127.0.0.9 is the address of the probes that wait for a listener.
    settings.set(HoneyPortSeedInstrument::kWhitelistKey, Json::parse(R"(["127.0.0.1", "127.0.0.9"])"));
    aggregator = std::make_shared<HoneyPortAggregatorInstrument>();
    aggregator->settings = &settings;
    aggregator->cue_consumer = [this](CuePtr cue) {
      std::lock_guard lock(mutex);
      cues.push_back(cue);
    };
    aggregator->begin();
  }
  std::shared_ptr<HoneyPortSeedInstrument> seed(int port) {
    auto s = std::make_shared<HoneyPortSeedInstrument>(port);
    s->settings = &settings;
    aggregator->post_register_hook(*s);
    seeds.push_back(s);
    return s;
  }
  // Begins `seed` and keeps its listener thread. A stopped listener does not
  // wait for its connection threads, and they read the settings: the
  // fixture waits for them before the settings go.
  void begin(HoneyPortSeedInstrument& seed) {
    seed.begin();
    if (auto listener = std::dynamic_pointer_cast<HoneyPortThread>(seed.current_thread())) listeners.push_back(listener);
  }
  ~SeedFixture() {
    for (const auto& seed : seeds) seed->cease(20.0);
    for (const auto& listener : listeners) {
      if (const auto server = listener->server()) {
        test::wait_until([&] { return server->live_handler_threads() == 0; });
      }
    }
    aggregator->cease(20.0);
  }
  ObelonAgentSettings settings;
  std::shared_ptr<HoneyPortAggregatorInstrument> aggregator;
  std::vector<std::shared_ptr<HoneyPortSeedInstrument>> seeds;
  std::vector<std::shared_ptr<HoneyPortThread>> listeners;
  std::mutex mutex;
  std::vector<CuePtr> cues;
};

bool listening_on(int port) {
  const int fd = connect_from("127.0.0.9", port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(HoneyPortSeed, IdentityNamesAndDefaults) {
  ObelonAgentSettings settings;
  auto seed = std::make_shared<HoneyPortSeedInstrument>(40);
  seed->settings = &settings;
  EXPECT_EQ(seed->identification(), "HoneyPortSeedInstrument[40]");
  EXPECT_EQ(seed->facility(), "qor.Honeyport.ConnectionAttempt.Listener");
  EXPECT_EQ(seed->delayed_begin_seconds(), 120.0);
  EXPECT_EQ(seed->dependency_list().size(), 5u);
  EXPECT_EQ(seed->batch_item_identifier(), 40);

  InstrumentGenerator seeds = HoneyPortSeedInstrument::batch_iter(settings);
  const std::pair<int, int> ranges[] = {{30, 50}, {500, 700}, {1300, 1430}, {11000, 12000}, {15000, 20000}};
  for (const auto& [low, high] : ranges) {
    InstrumentPtr next = seeds();
    ASSERT_TRUE(next);
    const int port = static_cast<HoneyPortSeedInstrument&>(*next).port();
    EXPECT_GE(port, low);
    EXPECT_LE(port, high);
  }
  EXPECT_FALSE(seeds());

  const EventFilterResult dropped = HoneyPortSeedInstrument::filter_ip_address("127.0.0.1", settings);
  EXPECT_FALSE(dropped.selected);
  EXPECT_EQ(dropped.reason, "RemoteAddress:\"127.0.0.1\" is Whitelisted");
  EXPECT_TRUE(HoneyPortSeedInstrument::filter_ip_address("127.0.0.2", settings).selected);
  settings.set(HoneyPortSeedInstrument::kWhitelistKey, Json::parse(R"(["127.0.0.0/8"])"));
  EXPECT_TRUE(HoneyPortSeedInstrument::filter_ip_address("127.0.0.1", settings).selected);
}

TEST(HoneyPortSeed, ConnectionsBecomeOneCuePerRemoteAddress) {
  test::LogCapture log;
  SeedFixture f;
  const test::ReservedPort reserved_a, reserved_b;
  const int port_a = reserved_a.port(), port_b = reserved_b.port();
  auto seed_a = f.seed(port_a);
  auto seed_b = f.seed(port_b);
  f.begin(*seed_a);
  f.begin(*seed_b);
  ASSERT_TRUE(test::wait_until([&] { return listening_on(port_a) && listening_on(port_b); }));
  EXPECT_EQ(seed_a->current_thread()->name(),
            "HoneyPortSeedInstrument-qor.Honeyport.ConnectionAttempt.Listener-127.0.0.1:" + std::to_string(port_a));
  const auto store = f.aggregator->aggregator();
  // 127.0.0.1 is whitelisted; two peers, one reaching both ports.
  for (const auto& [source, port] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.1", port_a}, {"127.0.0.2", port_a}, {"127.0.0.2", port_b}, {"127.0.0.3", port_a}}) {
    const int fd = connect_from(source, port);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_TRUE(test::wait_until([&] { return store->remote_address_count() == 2; }));
  ASSERT_TRUE(test::wait_until([&] { return log.count_containing("RemoteAddress:\"127.0.0.1\" is Whitelisted.") == 1; }));
  ASSERT_TRUE(test::wait_until([&] {
    return log.count_containing("Handle for HoneyPortRequestHandler[127.0.0.2:") == 2 &&
           log.count_containing("Handle for HoneyPortRequestHandler[127.0.0.3:") == 1;
  }));
  (*f.aggregator)();
  std::lock_guard lock(f.mutex);
  ASSERT_EQ(f.cues.size(), 2u);
  std::map<std::string, std::size_t> attempts_by_peer;
  for (const CuePtr& cue : f.cues) {
    EXPECT_EQ(cue->facility, "qor.Honeyport.ConnectionAttempt.Aggregation");
    EXPECT_EQ(cue->version, 2);
    const Json& attempts = cue->data.at("attempts");
    attempts_by_peer[attempts[0]["remote"]["address"].get<std::string>()] = attempts.size();
    EXPECT_EQ(attempts[0]["local"]["address"], "127.0.0.1");
  }
  EXPECT_EQ(attempts_by_peer, (std::map<std::string, std::size_t>{{"127.0.0.2", 2}, {"127.0.0.3", 1}}));
  seed_a->cease(20.0);
  seed_b->cease(20.0);
}

TEST(HoneyPortSeed, DelayedBeginSecondsTable) {
  struct Case {
    Json value;
    double seconds;
    std::string replaced;  // what the line shows after "Replaced by ", or empty for no line
  };
  const Case cases[] = {
      {120.0, 120.0, ""},
      {0, 0.0, ""},
      {1.5, 1.5, ""},
      {600, 600.0, ""},
      {"30", 30.0, ""},
      {600.5, 600.0, "DelayedBeginSeconds(600.5) Replaced by Maximum(600.0)."},
      {1e9, 600.0, "DelayedBeginSeconds(1000000000.0) Replaced by Maximum(600.0)."},
      {"inf", 600.0, "DelayedBeginSeconds('inf') Replaced by Maximum(600.0)."},
      {"nan", 120.0, "DelayedBeginSeconds('nan') Replaced by Default(120.0)."},
      {-5, 0.0, "DelayedBeginSeconds(-5) Replaced by Minimum(0.0)."},
      {"-1e308", 0.0, "DelayedBeginSeconds('-1e308') Replaced by Minimum(0.0)."},
  };
  ObelonAgentSettings settings;
  auto seed = std::make_shared<HoneyPortSeedInstrument>(40);
  seed->settings = &settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(py_repr(c.value));
    test::LogCapture log;
    settings.set(HoneyPortSeedInstrument::kDelayedBeginKey, c.value);
    EXPECT_EQ(seed->delayed_begin_seconds(), c.seconds);
    if (c.replaced.empty()) {
      EXPECT_EQ(log.count_containing("Replaced by"), 0u);
    } else {
      EXPECT_EQ(log.count("DelayedBeginSeconds for HoneyPortSeedInstrument[40] Progressing with " + c.replaced), 1u);
    }
  }
  settings.set(HoneyPortSeedInstrument::kDelayedBeginKey, Json("soon"));
  EXPECT_THROW(seed->delayed_begin_seconds(), ValueError);
  settings.set(HoneyPortSeedInstrument::kDelayedBeginKey, Json(true));
  EXPECT_THROW(seed->delayed_begin_seconds(), TypeError);
}

// The manager's restart (cease with 3000 s, then begin) and the final cease
// do not wait for the poll interval.
TEST(HoneyPortSeed, ALongPollIntervalDelaysNeitherRestartNorCease) {
  test::LogCapture log;
  SeedFixture f;
  f.settings.set(HoneyPortSeedInstrument::kPollIntervalKey, Json(600.0));
  const test::ReservedPort reserved;
  const int port = reserved.port();
  auto seed = f.seed(port);
  const std::string probe_dropped = "Call for HoneyPortSeedInstrument[" + std::to_string(port) +
                                    "] is Complete with RemoteAddress:\"127.0.0.9\" is Whitelisted.";
  f.begin(*seed);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A probe served: the loop is back in its wait.
    ASSERT_TRUE(test::wait_until([&] { return listening_on(port) && log.count(probe_dropped) > 0; }));
    log.clear();
    const SteadyTime started = steady_now();
    seed->cease(3000.0);
    if (round == 0) f.begin(*seed);
    EXPECT_LT(seconds_since(started), kPromptStopSeconds);
  }
  EXPECT_FALSE(listening_on(port));
}

TEST(HoneyPortSeed, ARestartBindsTheSamePort) {
  SeedFixture f;
  const test::ReservedPort reserved;
  const int port = reserved.port();
  auto seed = f.seed(port);
  for (int round = 0; round < 3; ++round) {
    f.begin(*seed);
    ASSERT_TRUE(test::wait_until([&] { return listening_on(port); })) << round;
    seed->cease(20.0);
    EXPECT_FALSE(listening_on(port));
  }
}

TEST(HoneyPortSeed, DisabledOrUnwiredSeedsRecordNothing) {
  test::LogCapture log;
  SeedFixture f;
  f.settings.set(HoneyPortSeedInstrument::kDisabledKey, Json(true));
  const test::ReservedPort reserved_disabled, reserved;
  auto disabled = f.seed(reserved_disabled.port());
  f.begin(*disabled);
  EXPECT_EQ(disabled->current_thread(), nullptr);
  EXPECT_EQ(log.count("Begin for HoneyPortSeedInstrument[" + std::to_string(disabled->port()) +
                      "] is Complete with Result(Instrument Disabled)."),
            1u);
  f.settings.set(HoneyPortSeedInstrument::kDisabledKey, Json(false));
  const int port = reserved.port();
  auto unwired = std::make_shared<HoneyPortSeedInstrument>(port);
  unwired->settings = &f.settings;
  f.begin(*unwired);
  ASSERT_TRUE(test::wait_until([&] { return listening_on(port); }));
  const int fd = connect_from("127.0.0.4", port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(test::wait_until([&] {
    return log.count("Call for HoneyPortSeedInstrument[" + std::to_string(port) +
                     "] is Complete with Failure(AttemptAggregator is not Set).") >= 1;
  }));
  unwired->cease(20.0);
  EXPECT_EQ(f.aggregator->aggregator()->remote_address_count(), 0u);
}

TEST(HoneyPortAggregatorInstrument, IntervalsAndDisabledBegin) {
  test::LogCapture log;
  ObelonAgentSettings settings;
  auto instrument = std::make_shared<HoneyPortAggregatorInstrument>();
  instrument->settings = &settings;
  EXPECT_FALSE(instrument->inform());
  settings.set(HoneyPortAggregatorInstrument::kDisabledKey, Json(true));
  instrument->begin();
  EXPECT_EQ(log.count("Begin for HoneyPortAggregatorInstrument is Complete with Result(Instrument Disabled)."), 1u);
  EXPECT_TRUE(instrument->inform());  // the store is made also when disabled
  EXPECT_EQ(instrument->current_thread(), nullptr);
  // Non-positive intervals fall back to 240.
  settings.set(HoneyPortAggregatorInstrument::kDisabledKey, Json(false));
  settings.set(HoneyPortAggregatorInstrument::kBatchIntervalKey, Json(0));
  instrument->cease(1.0);
  instrument->begin();
  auto thread = std::dynamic_pointer_cast<PeriodicThread>(instrument->current_thread());
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->interval(), 240.0);
  EXPECT_FALSE(thread->run_on_start());
  EXPECT_EQ(log.count_containing("BatchIntervalSeconds(0) Replaced by Default(240.0)"), 1u);
  instrument->cease(20.0);
}

TEST(HoneyPortAggregatorInstrument, InformAcrossRestartsReachesTheLatestStore) {
  ObelonAgentSettings settings;
  auto instrument = std::make_shared<HoneyPortAggregatorInstrument>();
  instrument->settings = &settings;
  instrument->begin();
  const auto inform = instrument->inform();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> informers;
  for (int t = 0; t < 4; ++t) {
    informers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        inform(attempt("127.0.0.1", 40, "192.0.2." + std::to_string(t), 1000 + (i % 50000)));
        sent.fetch_add(1);
      }
    });
  }
  // Twenty restarts at least, and as many more as it takes for the
  // informers to have been under way across them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int restart = 0; restart < 20 || (sent.load() < 200 && std::chrono::steady_clock::now() < deadline); ++restart) {
    instrument->cease(20.0);
    instrument->begin();
  }
  stop.store(true);
  for (auto& th : informers) th.join();
  EXPECT_GT(sent.load(), 0);
  inform(attempt("127.0.0.1", 40, "192.0.2.200", 1));
  const auto batch = instrument->aggregator()->get_batch();
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(batch.back().first, "192.0.2.200");
  instrument->cease(20.0);
}

// Attempts waiting in the store when the aggregator ceases or begins again
// are reported then, one cue per remote address, not left behind in a
// store nobody reads.
TEST(HoneyPortAggregatorInstrument, ThePendingBatchIsReportedAtACeaseAndAtARestart) {
  struct Case {
    const char* name;
    std::function<void(HoneyPortAggregatorInstrument&)> act;
  };
  const std::vector<Case> cases{
      {"cease", [](HoneyPortAggregatorInstrument& a) { a.cease(20.0); }},
      {"cease then begin (a dependency's restart)",
       [](HoneyPortAggregatorInstrument& a) {
         a.cease(20.0);
         a.begin();
       }},
      {"begin without a cease", [](HoneyPortAggregatorInstrument& a) { a.begin(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObelonAgentSettings settings;
    auto instrument = std::make_shared<HoneyPortAggregatorInstrument>();
    instrument->settings = &settings;
    std::mutex mutex;
    std::vector<CuePtr> cues;
    instrument->cue_consumer = [&](CuePtr cue) {
      std::lock_guard lock(mutex);
      cues.push_back(std::move(cue));
    };
    instrument->begin();  // the batch interval is 240 s: no batch runs meanwhile
    const auto inform = instrument->inform();
    inform(attempt("127.0.0.1", 40, "192.0.2.1", 50001));
    inform(attempt("127.0.0.1", 41, "192.0.2.1", 50002));
    inform(attempt("127.0.0.1", 40, "192.0.2.2", 50003));
    c.act(*instrument);
    {
      std::lock_guard lock(mutex);
      std::map<std::string, std::size_t> attempts_by_peer;
      for (const CuePtr& cue : cues) {
        EXPECT_EQ(cue->facility, "qor.Honeyport.ConnectionAttempt.Aggregation");
        const Json& attempts = cue->data.at("attempts");
        attempts_by_peer[attempts[0]["remote"]["address"].get<std::string>()] += attempts.size();
      }
      EXPECT_EQ(attempts_by_peer, (std::map<std::string, std::size_t>{{"192.0.2.1", 2}, {"192.0.2.2", 1}}));
    }
    // Reported once: the next cease finds nothing more.
    instrument->cease(20.0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(cues.size(), 2u);
  }
}

// Attempts informed while the aggregator ceases, from several threads: each
// is in the cease's report (one hand-over of every cue) or, once the store
// is closed, reported alone right away; none twice, none left behind.
TEST(HoneyPortAggregatorInstrument, EveryAttemptAroundTheLastReportIsReportedOnce) {
  ObelonAgentSettings settings;
  auto instrument = std::make_shared<HoneyPortAggregatorInstrument>();
  instrument->settings = &settings;
  std::mutex mutex;
  std::vector<std::size_t> hand_overs;  // the cues of each hand-over
  std::multiset<std::string> reported;
  instrument->cue_list_consumer = [&](std::vector<CuePtr> cues) {
    std::lock_guard lock(mutex);
    hand_overs.push_back(cues.size());
    for (const CuePtr& cue : cues) {
      for (const Json& a : cue->data.at("attempts")) reported.insert(a["remote"]["address"].get<std::string>());
    }
  };
  instrument->begin();
  const auto inform = instrument->inform();
  constexpr int kThreads = 4;
  std::atomic<int> made{0};
  std::atomic<bool> ceased{false};
  std::atomic<int> after{0};  // informed once the cease had returned
  std::vector<std::thread> informers;
  for (int t = 0; t < kThreads; ++t) {
    informers.emplace_back([&, t] {
      for (int i = 0; after.load() < 20 * kThreads; ++i) {
        const bool late = ceased.load();
        inform(attempt("127.0.0.1", 40, "10." + std::to_string(t) + "." + std::to_string(i / 250) + "." +
                                            std::to_string(i % 250 + 1),
                       50000));
        made.fetch_add(1);
        if (late) after.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(test::wait_until([&] { return made.load() >= 200; }));
  instrument->cease(20.0);
  ceased.store(true);
  for (auto& th : informers) th.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(made.load()));
  for (const std::string& address : reported) EXPECT_EQ(reported.count(address), 1u) << address;
  // The cease's report went in one hand-over; each later attempt alone.
  std::sort(hand_overs.begin(), hand_overs.end());
  ASSERT_FALSE(hand_overs.empty());
  EXPECT_GE(hand_overs.back(), 200u);
  EXPECT_TRUE(std::all_of(hand_overs.begin(), hand_overs.end() - 1, [](std::size_t n) { return n == 1; }));
  EXPECT_GE(hand_overs.size() - 1, static_cast<std::size_t>(20 * kThreads));
}

// The agent's teardown while peers keep touching two honey ports: every
// connection a listener closed (its attempt informed) reaches a cue, once.
// The aggregator's last report waits for a connection begun after the
// teardown reached it: one that a listener still accepted then would be
// informed into a store already reported.
TEST(HoneyPortTeardown, EveryConnectionTheListenersClosedIsReportedOnce) {
  SeedFixture f;
  f.settings.set(HoneyPortSeedInstrument::kDelayedBeginKey, Json(0.0));
  InstrumentManager manager;
  manager.add_post_register_hook_provider(&f.settings);
  auto aggregator = std::make_shared<HoneyPortAggregatorInstrument>();
  std::mutex mutex;
  std::multiset<std::pair<std::string, int>> reported;  // (remote address, local port)
  std::atomic<bool> report_began{false};
  std::atomic<int> begun_after_report_and_closed{0};
  std::atomic<int> refused{0};
  constexpr int kTouchers = 2;
  aggregator->cue_list_consumer = [&](std::vector<CuePtr> cues) {
    if (!report_began.exchange(true)) {
      // The last report: a listener still open would take a new connection now.
      test::wait_until([&] { return begun_after_report_and_closed.load() > 0 || refused.load() >= kTouchers; },
                       std::chrono::seconds(60));
    }
    std::lock_guard lock(mutex);
    for (const CuePtr& cue : cues) {
      for (const Json& a : cue->data.at("attempts")) {
        reported.insert({a["remote"]["address"].get<std::string>(), a["local"]["port"].get<int>()});
      }
    }
  };
  manager.register_instrument(aggregator);
  const test::ReservedPort reserved_a, reserved_b;
  const int ports[] = {reserved_a.port(), reserved_b.port()};
  std::vector<std::shared_ptr<HoneyPortSeedInstrument>> seeds;
  for (const int port : ports) {
    auto seed = std::make_shared<HoneyPortSeedInstrument>(port);
    manager.register_instrument(seed);
    seeds.push_back(seed);
  }
  ASSERT_TRUE(test::wait_until([&] { return listening_on(ports[0]) && listening_on(ports[1]); }));
  for (const auto& seed : seeds) {
    if (auto listener = std::dynamic_pointer_cast<HoneyPortThread>(seed->current_thread())) f.listeners.push_back(listener);
  }

  std::atomic<int> next{0};
  std::vector<std::pair<std::string, int>> closed[kTouchers];
  std::vector<std::thread> touchers;
  for (int t = 0; t < kTouchers; ++t) {
    touchers.emplace_back([&, t] {
      while (true) {
        const int n = next.fetch_add(1);
        const std::string source = "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        const int port = ports[n % 2];
        const bool after_report = report_began.load();
        const int fd = connect_from(source, port);
        if (fd < 0) {
          if (errno != ECONNREFUSED) continue;
          // Both ports refuse once the listeners are gone.
          if (!listening_on(ports[0]) && !listening_on(ports[1])) break;
          continue;
        }
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);
        ::close(fd);
        if (got != 0) continue;  // reset: no handler closed it
        closed[t].emplace_back(source, port);
        if (after_report) begun_after_report_and_closed.fetch_add(1);
      }
      refused.fetch_add(1);
    });
  }
  ASSERT_TRUE(test::wait_until([&] { return next.load() >= 100; }));
  manager.jettison_all(0.003);
  for (auto& th : touchers) th.join();
  // Connection threads that outlived their listener report alone.
  for (const auto& listener : f.listeners) {
    if (const auto server = listener->server()) {
      EXPECT_TRUE(test::wait_until([&] { return server->live_handler_threads() == 0; }));
    }
  }
  std::lock_guard lock(mutex);
  std::size_t taken = 0, lost = 0, doubled = 0;
  std::string first_lost;
  for (const auto& pairs : closed) {
    for (const auto& pair : pairs) {
      ++taken;
      const std::size_t times = reported.count(pair);
      if (times == 0 && lost++ == 0) first_lost = pair.first + " -> " + std::to_string(pair.second);
      doubled += times > 1 ? 1 : 0;
    }
  }
  EXPECT_EQ(lost, 0u) << "of " << taken << " closed, first " << first_lost;
  EXPECT_EQ(doubled, 0u);
  EXPECT_EQ(reported.size(), taken);
  EXPECT_GT(taken, 0u);
}

}  // namespace
}  // namespace qor
