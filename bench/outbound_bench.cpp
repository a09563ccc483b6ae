// One outbound audit pass over the host's real tables while one child
// process holds 300, 3 000 or 10 000 loopback connections (the child opens
// the connecting ends, this process accepts them, both on 127.0.0.1), with
// a consumer that selects nothing, beside bench/peers/outbound_pass.py doing
// the same steps with python3-psutil in the same run. Every entry of the
// child after the first repeats its command line and remote address, so the
// pass meets one process n times. Figures: CPU milliseconds per pass and
// CPU microseconds per entry that reaches the process step, ours and the
// peer's, and their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_peer.hpp"
#include "common/qor_json.hpp"
#include "instruments/qor_OutboundConnectionAuditingInstrument.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace outbound_bench {

// Raises this process's descriptor limit to at least `wanted`: the soft
// limit up to the hard one, the hard one (where this process may) up to
// the system's per-process ceiling.
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  if (limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Closing ends the connection with a reset, so no closed connection stays
// in the socket table (in TIME_WAIT) to weigh on the next benchmark.
void reset_on_close(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// `count` loopback connections held by one child process. The child makes
// only system calls between fork and _exit, so the fork of this
// multi-threaded process is safe. Each side needs `count` descriptors and a
// few; the listener and the accepted ends close on exec, so the Python peer
// inherits none of them.
class ChildConnections {
 public:
  explicit ChildConnections(int count) {
    allow_descriptors(static_cast<rlim_t>(count) + 256);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 4096) != 0) {
      return;
    }
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(listener_);
      ::close(ready[0]);
      ::close(hold[1]);
      int made = 0;
      for (; made < count; ++made) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
        reset_on_close(fd);
      }
      (void)!::write(ready[1], &made, sizeof made);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (child_ > 0) accept_from_child(ready[0]);
    ::close(ready[0]);
  }
  ~ChildConnections() {
    if (hold_ >= 0) ::close(hold_);  // the child ends when it reads end of file
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    for (int fd : accepted_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  ChildConnections(const ChildConnections&) = delete;
  ChildConnections& operator=(const ChildConnections&) = delete;

  // How many connections the child holds.
  int count() const { return static_cast<int>(accepted_.size()); }

 private:
  // Accepts while the child connects (its connects would stall on a full
  // backlog otherwise), until it reports how many it made.
  void accept_from_child(int ready) {
    int made = -1;
    while (made < 0 || static_cast<int>(accepted_.size()) < made) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {ready, POLLIN, 0}};
      if (::poll(fds, made < 0 ? 2 : 1, 10000) <= 0) return;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        reset_on_close(fd);
        accepted_.push_back(fd);
      }
      if (made < 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
        if (::read(ready, &made, sizeof made) != static_cast<ssize_t>(sizeof made)) return;
      }
    }
  }

  int listener_ = -1;
  pid_t child_ = -1;
  int hold_ = -1;
  std::vector<int> accepted_;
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
  return qor::bench::peer_path("outbound_pass.py");
}

bool held(benchmark::State& state, const ChildConnections& connections) {
  if (connections.count() == state.range(0)) return true;
  state.SkipWithError(("the child holds " + std::to_string(connections.count()) + " of " +
                       std::to_string(state.range(0)) + " connections (descriptor or port limits)")
                          .c_str());
  return false;
}

void BM_OutboundPass(benchmark::State& state) {
  ChildConnections connections(static_cast<int>(state.range(0)));
  if (!held(state, connections)) return;
  Pass pass;
  pass.run();  // the first sightings enter the duplication cache
  for (auto _ : state) pass.run();
  state.counters["entries"] = static_cast<double>(entries_reaching_the_process_step());
}
BENCHMARK(BM_OutboundPass)->Arg(300)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OutboundPassVersusPsutil(benchmark::State& state) {
  ChildConnections connections(static_cast<int>(state.range(0)));
  if (!held(state, connections)) return;
  for (auto _ : state) {
    Pass pass;
    pass.run();
    double best_us = 0;
    std::size_t entries = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
      entries = entries_reaching_the_process_step();
      const double started = qor::bench::thread_cpu_us();
      pass.run();
      const double spent = qor::bench::thread_cpu_us() - started;
      best_us = repeat == 0 ? spent : std::min(best_us, spent);
    }
    const std::string command = "/usr/bin/python3 " + qor::bench::shell_quote(peer_script()) + " 3";
    std::string output;
    qor::Json figures = qor::bench::run_peer_command(command, &output);
    if (figures.is_discarded()) {
      state.SkipWithError(("the psutil peer failed (install python3-psutil): " + output).c_str());
      return;
    }
    const double ours_per_entry = best_us / static_cast<double>(entries ? entries : 1);
    const double peer_per_entry = figures["us_per_entry"].get<double>();
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peer_entries"] = figures["entries"].get<double>();
    state.counters["ours_ms_per_pass"] = best_us / 1e3;
    state.counters["psutil_ms_per_pass"] = figures["us_per_pass"].get<double>() / 1e3;
    state.counters["ours_us_per_entry"] = ours_per_entry;
    state.counters["psutil_us_per_entry"] = peer_per_entry;
    state.counters["ratio"] = ours_per_entry / peer_per_entry;
  }
}
BENCHMARK(BM_OutboundPassVersusPsutil)->Arg(300)->Arg(3000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace outbound_bench
