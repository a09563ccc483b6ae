// One outbound audit pass over the host's real tables with 100 and 400
// loopback connections that the benchmark opens (both ends are this
// process's sockets), with a consumer that selects nothing, beside
// bench/peers/outbound_pass.py doing the same steps with python3-psutil in
// the same run. Figures: CPU microseconds per entry that reaches the process
// step, ours, the peer's and their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "bench_peer.hpp"
#include "instruments/qor_OutboundConnectionAuditingInstrument.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace outbound_bench {

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// `count` loopback connections to a listener of this process.
class LoopbackConnections {
 public:
  explicit LoopbackConnections(int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 1024);
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    for (int i = 0; i < count; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(client);
        continue;
      }
      fds_.push_back(client);
      const int accepted = ::accept(listener_, nullptr, nullptr);
      if (accepted >= 0) fds_.push_back(accepted);
    }
  }
  ~LoopbackConnections() {
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

// Selects nothing; counts the entries offered to the filters.
class SelectNothing final : public qor::OutboundAuditConsumer {
 public:
  bool ready_to_consume_process_branch_aggregate() override { return true; }
  bool selected_for_outbound_connection(const std::string&, qor::ProcessSchemaPtr, qor::ProcessSchemaPtr) override {
    ++offered;
    return false;
  }
  qor::ProcessBranchAggregatePtr aggregate_from_process_schema_for_outbound_addresses(
      qor::ProcessBranchAggregatePtr dominant, const qor::Process&, qor::ProcessSchemaPtr,
      qor::ProcessSchemaPtr) override {
    return dominant;
  }
  void consume(const qor::SourceProcessIds&, const qor::ProcessBranchAggregate&) override {}
  std::size_t offered = 0;
};

// The entries that reach the process step: an owner, a listed state and a
// remote address.
std::size_t entries_reaching_the_process_step() {
  static const std::vector<std::string> states = {"ESTABLISHED", "SYN_SENT",  "SYN_RECV",   "FIN_WAIT1",
                                                  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",      "CLOSE_WAIT",
                                                  "LAST_ACK",    "CLOSING"};
  std::size_t count = 0;
  for (const qor::SocketConnection& entry : qor::default_socket_table()->connections("inet")) {
    if (entry.pid && !entry.raddr.empty() && std::find(states.begin(), states.end(), entry.status) != states.end()) {
      ++count;
    }
  }
  return count;
}

struct Pass {
  qor::ObelonAgentSettings settings;
  std::shared_ptr<qor::OutboundConnectionAuditingInstrument> instrument =
      std::make_shared<qor::OutboundConnectionAuditingInstrument>();
  std::shared_ptr<SelectNothing> consumer = std::make_shared<SelectNothing>();
  Pass() {
    instrument->settings = &settings;
    instrument->begin();  // the status list and a cache; the timer is cancelled at once
    instrument->cease(0.0);
  }
  void run() { benchmark::DoNotOptimize(instrument->_audit_outbound_connections(*consumer)); }
};

std::string peer_script() {
  if (const char* given = std::getenv("QOR_OUTBOUND_PEER")) return given;
  return (std::filesystem::path(__FILE__).parent_path() / "peers" / "outbound_pass.py").string();
}

void BM_OutboundPass(benchmark::State& state) {
  LoopbackConnections connections(static_cast<int>(state.range(0)));
  Pass pass;
  pass.run();
  for (auto _ : state) pass.run();
  state.counters["entries"] = static_cast<double>(entries_reaching_the_process_step());
}
BENCHMARK(BM_OutboundPass)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_OutboundPassVersusPsutil(benchmark::State& state) {
  LoopbackConnections connections(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Pass pass;
    pass.run();
    double best = 0;
    std::size_t entries = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
      entries = entries_reaching_the_process_step();
      const double started = thread_cpu_us();
      pass.run();
      const double figure = (thread_cpu_us() - started) / static_cast<double>(entries ? entries : 1);
      best = repeat == 0 ? figure : std::min(best, figure);
    }
    const std::string command = "/usr/bin/python3 " + peer_script() + " 3";
    std::string output;
    qor::Json figures = qor::bench::run_peer_command(command, &output);
    if (figures.is_discarded()) {
      state.SkipWithError(("the psutil peer failed (install python3-psutil): " + output).c_str());
      return;
    }
    const double peer_us = figures["us_per_entry"].get<double>();
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peer_entries"] = figures["entries"].get<double>();
    state.counters["ours_us_per_entry"] = best;
    state.counters["psutil_us_per_entry"] = peer_us;
    state.counters["ratio"] = best / peer_us;
  }
}
BENCHMARK(BM_OutboundPassVersusPsutil)->Arg(100)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace outbound_bench
