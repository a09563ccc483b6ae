// Process branch detection: the built-in network whitelist walk for three
// addresses (the last IPv4 entry, a miss, the last IPv6 entry) beside the
// same walk with Python's ipaddress module (bench/peers/
// ipaddress_whitelist.py, networks parsed once) in the same run; and the
// outbound test plus the branch build for a process with three connections
// in a ten-process branch over the fake process table.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "bench_peer.hpp"
#include "common/qor_pytext.hpp"
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"
#include "platform/qor_ProcessTable.hpp"

namespace {
namespace branch_bench {

// The index into this array is the benchmark's argument and the suffix of the counters (ours_ns_0
// to ratio_2). A fourth address would also need a wider DenseRange, a longer loop in the
// comparison and another factor in place of its 3e9.
const char* const kAddresses[] = {"104.100.93.200", "10.0.0.1", "2a01:4180::1"};

// Counts the CPU time of the whole process, so only the difference of two readings means anything,
// and time spent waiting is left out.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The least CPU nanoseconds per match of five runs of `rounds` matches.
double ours_ns_per_match(const std::string& address, int rounds) {
  // Starts above any real figure so that the first run always replaces it. The least of the runs
  // is kept because interference from other work can only add time.
  double best = 1e18;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const double started = cpu_seconds();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(qor::_match_remote_address_whitelist(address));
    // Seconds to nanoseconds, then per match: 0.02 s for 200000 rounds gives 0.02 * 1e9 / 200000 =
    // 100 ns.
    best = std::min(best, (cpu_seconds() - started) * 1e9 / rounds);
  }
  return best;
}

void BM_MatchRemoteAddressWhitelist(benchmark::State& state) {
  const std::string address = kAddresses[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(qor::_match_remote_address_whitelist(address));
  state.SetLabel(address);
  // kIsRate makes the library divide the iteration count by the measured time when it reports.
  state.counters["matches_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchRemoteAddressWhitelist)->DenseRange(0, 2);

std::string peer_script() {
  // The environment variable replaces the whole path of the script. Without it the path comes from
  // __FILE__, fixed at compile time, so the source tree has to be present when the benchmark runs.
  if (const char* given = std::getenv("QOR_IPADDRESS_PEER")) return given;
  return (std::filesystem::path(__FILE__).parent_path() / "peers" / "ipaddress_whitelist.py").string();
}

void BM_MatchRemoteAddressWhitelistVersusIpaddress(benchmark::State& state) {
  qor::bench::BenchTempDir dir("qor-branch-bench");
  const std::filesystem::path networks = dir.path() / "networks.txt";
  {
    // The peer gets the very list our walk uses, one network per line, so both sides search the
    // same entries. The inner scope closes and flushes the stream before the peer opens the file.
    std::ofstream out(networks);
    for (const auto& text : qor::REMOTE_ADDRESS_WHITELIST) out << text << "\n";
  }
  for (auto _ : state) {
    const std::string command = "/usr/bin/python3 " + peer_script() + " " + networks.string() + " 20000";
    std::string output;
    qor::Json figures = qor::bench::run_peer_command(command, &output);
    // Discarded covers a peer that could not be started, exited with a nonzero status or printed
    // anything other than one JSON object.
    if (figures.is_discarded()) {
      state.SkipWithError(("the ipaddress peer failed: " + output).c_str());
      return;
    }
    double ours_total = 0, peer_total = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string address = kAddresses[i];
      const double ours = ours_ns_per_match(address, 200000);
      const double theirs = figures[address]["ns_per_match"].get<double>();
      const auto answer = qor::_match_remote_address_whitelist(address);
      // An empty answer becomes JSON null, so for a miss the peer must report null as well.
      // Timings are only worth comparing when both walks give the same result, hence the skip
      // before any counter of this address is set.
      if ((answer ? qor::Json(*answer) : qor::Json()) != figures[address]["result"]) {
        state.SkipWithError(("the walks disagree on " + address).c_str());
        return;
      }
      const std::string key = std::to_string(i);
      state.counters["ours_ns_" + key] = ours;
      state.counters["peer_ns_" + key] = theirs;
      // Below 1 our walk takes less time: 50 ns against 200 ns gives 0.25.
      state.counters["ratio_" + key] = ours / theirs;
      ours_total += ours;
      peer_total += theirs;
    }
    // The total is the time of one match of each of the three addresses, so the rate is 3 matches
    // * 1e9 ns over it: a total of 300 ns gives 1e7 matches per second.
    state.counters["ours_matches_per_s"] = 3e9 / ours_total;
    state.counters["peer_matches_per_s"] = 3e9 / peer_total;
    // A ratio of sums, not the mean of the three ratios, so the slowest address weighs most.
    state.counters["ratio"] = ours_total / peer_total;
  }
}
// One iteration is enough, as the body repeats its own measurements: 3 addresses * 5 runs * 200000
// matches on our side alone.
BENCHMARK(BM_MatchRemoteAddressWhitelistVersusIpaddress)->Iterations(1)->Unit(benchmark::kMillisecond);

// A small table of ten processes: 1 <- 2 <- ... <- 6 (the source) <- 7 <- 8,
// and 9, 10 children of 6.
class TenProcessTable : public qor::ProcessTable {
 public:
  std::vector<int> pids() const override { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }
  // The attribute set is ignored and the same fields are filled on each read.
  qor::ProcessInfo read(int pid, qor::AttributeSet) const override {
    // Pid 0, which process 1 names as its parent, falls outside the range and throws too.
    if (pid < 1 || pid > 10) throw qor::NoSuchProcess(pid);
    qor::ProcessInfo info;
    info.pid = pid;
    // Gives 1 -> 0, 6 -> 5, 8 -> 7, and 9 and 10 -> 6.
    info.ppid = pid == 1 ? 0 : (pid >= 9 ? 6 : pid - 1);
    info.name = "proc" + std::to_string(pid);
    info.exe = "/usr/bin/proc" + std::to_string(pid);
    // Reads info.exe, so it has to come after the line that sets it.
    info.cmdline = std::vector<std::string>{*info.exe, "--flag"};
    info.cwd = "/";
    info.username = "root";
    // Fixed for each pid and rising with it, so a parent is older than its children: 1005 for
    // process 5, 1006 for process 6.
    info.create_time = 1000.0 + pid;
    info.status = "running";
    info.connections = std::vector<qor::SocketConnection>{};
    return info;
  }
  std::vector<qor::SocketConnection> connections(int) const override { return {}; }
  void send_signal(int, int) override {}
};

// Reports a tip for one address only, the last of the three connections the benchmark gives the
// source.
struct QuietTipper : qor::TipSetProviderInstrument {
  std::vector<std::string> query_all(std::string_view address) const override {
    if (address == "198.51.100.7") return {"Tor Exit Node List"};
    return {};
  }
};

qor::ConnectionSchema connection_to(const std::string& address) {
  return qor::ConnectionSchema{"tcp", "ESTABLISHED", qor::FullAddressSchema{"10.0.0.2", 50000},
                               qor::FullAddressSchema{address, 443}, std::nullopt};
}

void BM_OutboundTestAndBranchBuild(benchmark::State& state) {
  auto table = std::make_shared<TenProcessTable>();
  auto consumer = std::make_shared<qor::ProcessBranchAggregateConsumerInstrument>(table);
  consumer->tipper_instrument = std::make_shared<QuietTipper>();
  const qor::Json whitelist = qor::Json::array();
  auto tipper = consumer->tipper_instrument;
  // Fixed lists replace configured ones. The table's processes are called proc1 to proc10, so none
  // bears a name listed here. The address filter's lambda holds its own shared pointer to the
  // tipper, which keeps the raw pointer it passes on valid.
  consumer->bind_filters_for_testing(
      std::make_shared<const qor::RemoteAddressFilter>([tipper](const std::optional<std::string>& address) {
        return qor::filter_for_blacklisted_remote_address_from_outbound_connection(qor::Json::array(), tipper.get(),
                                                                                    address);
      }),
      std::make_shared<const qor::ExecutableWithOutboundConnectionFilter>([](const qor::ProcessSchema* p) {
        return qor::filter_for_blacklisted_executable_with_outbound_connection({"curl", "nc"}, qor::Json::array(), p);
      }),
      std::make_shared<const qor::ParentOfChildFilter>(
          [](const std::optional<std::string>& address, const qor::ProcessSchema* child, const qor::ProcessSchema* parent) {
            return qor::filter_for_blacklisted_parent_of_child_with_outbound_connection({"bash"}, qor::Json::array(),
                                                                                        address, child, parent);
          }),
      std::make_shared<const qor::ExecutableFilter>(
          [](const qor::ProcessSchema* p) { return qor::filter_for_blacklisted_executable({"nc"}, p); }));
  const qor::Process source = qor::Process::open(table, 6);
  const qor::LoggingModule logger("branch_detection_bench");
  std::size_t branch_size = 0;
  for (auto _ : state) {
    // Built anew in each pass, so the conversion from process to schema is part of the timing.
    auto process_schema = std::make_shared<qor::ProcessSchema>(qor::process_schema_from_psutil_process(&source, logger));
    // The table reports no connections, so they are put in here. The address with a tip comes
    // last, behind one without a tip and one from the network whitelist.
    process_schema->connections = std::vector<qor::ConnectionSchema>{
        connection_to("203.0.113.9"), connection_to("2a01:4180::1"), connection_to("198.51.100.7")};
    const qor::Process parent = qor::Process::open(table, 5);
    auto parent_schema = std::make_shared<qor::ProcessSchema>(qor::process_schema_from_psutil_process(&parent, logger));
    bool suspicious = false;
    for (const auto& c : *process_schema->connections) {
      if (consumer->yield_filter_selected_for_outbound_connection(c.remote->address.get<std::string>(), process_schema,
                                                                  parent_schema)
              .any()) {
        suspicious = true;
        // One selected connection is enough, so the remaining ones are not tested.
        break;
      }
    }
    if (!suspicious) state.SkipWithError("the source was not selected");
    auto aggregate = consumer->aggregate_from_process_schema_for_outbound_addresses(nullptr, source, process_schema,
                                                                                    parent_schema);
    branch_size = aggregate->size();
    benchmark::DoNotOptimize(aggregate);
  }
  state.counters["branch_processes"] = static_cast<double>(branch_size);
  state.counters["branches_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutboundTestAndBranchBuild)->Unit(benchmark::kMicrosecond);

}  // namespace branch_bench
}  // namespace
