// The process auditing scan over a few hundred processes that the benchmark
// starts itself (children sleeping in place), measured as CPU time per
// process, beside the same two passes done by psutil (Debian's
// python3-psutil, run by bench/peers/psutil_scan.py) in the same run:
//   identity pass: pid and create time of every process, a steady tick
//                  (the table keeps its stat files between ticks);
//   full read:     open each process by pid and read the nine record
//                  attributes in one call.
// BM_ProcessScanVersusPsutil reports both and their ratios (ours / psutil).
// BM_ProcessRecordOneChild/N reads the full record of one sleeping child N
// times in one iteration: bench/count_syscalls.sh runs it under strace with
// N = 0 and N = 500 (and the peer's "--one" mode alike) to count the system
// calls of one read.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "platform/qor_ProcessTable.hpp"

namespace {

constexpr int kChildren = 300;

// The sleeping children, started once and killed and reaped at exit.
class Sleepers {
 public:
  static Sleepers& get() {
    static Sleepers sleepers;
    return sleepers;
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  Sleepers() {
    std::string exe = "/bin/sleep", seconds = "3600";
    char* argv[] = {exe.data(), seconds.data(), nullptr};
    char* envp[] = {nullptr};
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp) == 0) pids_.push_back(pid);
    }
    ::usleep(200000);  // let them leave the spawn and run sleep
  }
  std::vector<pid_t> pids_;
};

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

const std::vector<std::string>& identity_names() {
  static const std::vector<std::string> names{"create_time", "pid"};
  return names;
}

std::size_t identity_pass(const qor::ProcessTable& table) {
  return table.iter_dicts(identity_names(), qor::Json("unknown")).size();
}

std::size_t full_read(const std::shared_ptr<qor::ProcessTable>& table) {
  std::size_t count = 0;
  for (int pid : table->pids()) {
    try {
      qor::Json record = qor::Process::open(table, pid).as_dict(qor::process_record_attributes(), qor::Json("unknown"));
      benchmark::DoNotOptimize(record);
      ++count;
    } catch (const qor::ProcessTableError&) {
      // ended meanwhile: passed over, as the scan does
    }
  }
  return count;
}

// CPU microseconds per process: the least of five runs of `rounds` passes
// after one warm pass (the least is the figure other load on the host
// disturbs least; the peer reports the same way).
template <class Pass>
double cpu_us_per_process(Pass pass, int rounds) {
  pass();
  double best = 0;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const double started = thread_cpu_us();
    std::size_t processes = 0;
    for (int i = 0; i < rounds; ++i) processes += pass();
    const double figure = (thread_cpu_us() - started) / static_cast<double>(processes ? processes : 1);
    best = repeat == 0 ? figure : std::min(best, figure);
  }
  return best;
}

void BM_ProcessScanIdentityPass(benchmark::State& state) {
  Sleepers::get();
  qor::LinuxProcessTable table;
  std::size_t processes = 0;
  for (auto _ : state) processes += identity_pass(table);
  state.counters["processes"] = static_cast<double>(processes) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(processes));
}
BENCHMARK(BM_ProcessScanIdentityPass)->Unit(benchmark::kMicrosecond);

void BM_ProcessScanFullRead(benchmark::State& state) {
  Sleepers::get();
  auto table = std::make_shared<qor::LinuxProcessTable>();
  std::size_t processes = 0;
  for (auto _ : state) processes += full_read(table);
  state.counters["processes"] = static_cast<double>(processes) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(processes));
}
BENCHMARK(BM_ProcessScanFullRead)->Unit(benchmark::kMillisecond);

// The process read is QOR_RECORD_PID when set, else a sleeping child.
void BM_ProcessRecordOneChild(benchmark::State& state) {
  std::string exe = "/bin/sleep", seconds = "3600";
  char* argv[] = {exe.data(), seconds.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t child = 0;
  const char* given = std::getenv("QOR_RECORD_PID");
  if (given) {
    child = static_cast<pid_t>(std::atoi(given));
  } else {
    if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp) != 0) return state.SkipWithError("spawn failed");
    ::usleep(100000);
  }
  auto table = std::make_shared<qor::LinuxProcessTable>();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      qor::Json record = qor::Process::open(table, child).as_dict(qor::process_record_attributes(), qor::Json("unknown"));
      benchmark::DoNotOptimize(record);
    }
  }
  if (given) return;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}
BENCHMARK(BM_ProcessRecordOneChild)->Arg(0)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string peer_script() {
  if (const char* given = std::getenv("QOR_PSUTIL_PEER")) return given;
  return (std::filesystem::path(__FILE__).parent_path() / "peers" / "psutil_scan.py").string();
}

void BM_ProcessScanVersusPsutil(benchmark::State& state) {
  Sleepers::get();
  const char* python = "/usr/bin/python3";  // Debian's, with python3-psutil
  for (auto _ : state) {
    auto table = std::make_shared<qor::LinuxProcessTable>();
    const double ours_identity = cpu_us_per_process([&] { return identity_pass(*table); }, 20);
    const double ours_full = cpu_us_per_process([&] { return full_read(table); }, 5);

    const std::string command = std::string(python) + " " + peer_script() + " 20";
    std::string output;
    qor::Json peer_figures = qor::bench::run_peer_command(command, &output);
    if (peer_figures.is_discarded()) {
      state.SkipWithError(("the psutil peer failed (install python3-psutil): " + output).c_str());
      return;
    }
    const double peer_identity = peer_figures["identity_us_per_process"].get<double>();
    const double peer_full = peer_figures["full_us_per_process"].get<double>();
    state.counters["ours_identity_us"] = ours_identity;
    state.counters["psutil_identity_us"] = peer_identity;
    state.counters["identity_ratio"] = ours_identity / peer_identity;
    state.counters["ours_full_us"] = ours_full;
    state.counters["psutil_full_us"] = peer_full;
    state.counters["full_ratio"] = ours_full / peer_full;
    state.counters["processes"] = peer_figures["identity_processes"].get<double>();
  }
}
BENCHMARK(BM_ProcessScanVersusPsutil)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
