// One run of the network usage informer (a /proc/net/dev read turned into a
// report) and of the network interface informer (getifaddrs filtered to
// IPv4), each handing its cue to a consumer that drops it, beside psutil's
// net_io_counters() and net_if_addrs() doing the same work in Python
// (bench/peers/psutil_net.py) in the same run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/qor_json.hpp"
#include "bench_peer.hpp"
#include "instruments/qor_HostNetworkUsageInformerInstrument.hpp"
#include "instruments/qor_NetworkInterfaceInformerInstrument.hpp"

namespace {

double informer_bench_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::shared_ptr<qor::HostNetworkUsageInformerInstrument> usage_informer() {
  auto informer = std::make_shared<qor::HostNetworkUsageInformerInstrument>();
  informer->cue_consumer = [](qor::CuePtr) {};
  informer->begin();  // a tracker and its (hour-long) periodic thread
  return informer;
}

std::shared_ptr<qor::NetworkInterfaceInformerInstrument> interface_informer() {
  auto informer = std::make_shared<qor::NetworkInterfaceInformerInstrument>();
  informer->cue_consumer = [](qor::CuePtr) {};
  return informer;
}

template <class Run>
double informer_us_per_run(Run run, int rounds) {
  run();
  double best = 0;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const double started = informer_bench_cpu_us();
    for (int i = 0; i < rounds; ++i) run();
    const double figure = (informer_bench_cpu_us() - started) / rounds;
    best = repeat == 0 ? figure : std::min(best, figure);
  }
  return best;
}

void BM_HostNetworkUsageInformerRun(benchmark::State& state) {
  auto informer = usage_informer();
  for (auto _ : state) (*informer)();
  informer->cease(5.0);
}
BENCHMARK(BM_HostNetworkUsageInformerRun)->Unit(benchmark::kMicrosecond);

void BM_NetworkInterfaceInformerRun(benchmark::State& state) {
  auto informer = interface_informer();
  for (auto _ : state) (*informer)();
}
BENCHMARK(BM_NetworkInterfaceInformerRun)->Unit(benchmark::kMicrosecond);

void BM_NetworkInformersVersusPsutil(benchmark::State& state) {
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "peers" / "psutil_net.py").string();
  for (auto _ : state) {
    constexpr int kRounds = 500;
    auto usage = usage_informer();
    auto interfaces = interface_informer();
    const double ours_usage = informer_us_per_run([&] { (*usage)(); }, kRounds);
    const double ours_interfaces = informer_us_per_run([&] { (*interfaces)(); }, kRounds);
    usage->cease(5.0);
    const std::string command = "/usr/bin/python3 " + script + " " + std::to_string(kRounds);
    std::string output;
    qor::Json figures = qor::bench::run_peer_command(command, &output);
    if (figures.is_discarded()) {
      state.SkipWithError(("the psutil peer failed (install python3-psutil): " + output).c_str());
      return;
    }
    const double peer_usage = figures["usage_us_per_run"].get<double>();
    const double peer_interfaces = figures["interfaces_us_per_run"].get<double>();
    state.counters["ours_usage_us"] = ours_usage;
    state.counters["psutil_usage_us"] = peer_usage;
    state.counters["usage_speedup"] = peer_usage / ours_usage;
    state.counters["ours_interfaces_us"] = ours_interfaces;
    state.counters["psutil_interfaces_us"] = peer_interfaces;
    state.counters["interfaces_speedup"] = peer_interfaces / ours_interfaces;
  }
}
BENCHMARK(BM_NetworkInformersVersusPsutil)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
