// One full process-table snapshot with the eight attributes of a process
// record, read from /proc by the process table, beside the same snapshot
// taken by running ps through the command runner. Items are processes.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_ProcessTable.hpp"

namespace {

const std::vector<std::string> kRecordAttributes{"cwd", "ppid", "cmdline", "pid",
                                                 "name", "exe", "username", "create_time"};

void BM_ProcessTableSnapshot(benchmark::State& state) {
  qor::LinuxProcessTable table;
  std::int64_t processes = 0;
  for (auto _ : state) {
    std::vector<qor::Json> records;
    for (int pid : table.pids()) {
      try {
        records.push_back(table.as_dict(pid, kRecordAttributes));
      } catch (const qor::ProcessTableError&) {
        // ended (or unreadable) meanwhile: left out, as a scan does
      }
    }
    processes += static_cast<std::int64_t>(records.size());
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(processes);
  state.counters["processes"] = static_cast<double>(processes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProcessTableSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsSnapshot(benchmark::State& state) {
  qor::PosixCommandRunner runner;
  std::int64_t processes = 0;
  for (auto _ : state) {
    auto result = runner.run("/bin/ps", {"-eo", "pid,ppid,user,lstart,comm,args"});
    if (!result.succeeded()) {
      state.SkipWithError(("ps " + result.describe()).c_str());
      break;
    }
    auto lines = std::count(result.stdout_text.begin(), result.stdout_text.end(), '\n');
    processes += std::max<std::int64_t>(0, lines - 1);  // less the heading line
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(processes);
  state.counters["processes"] = static_cast<double>(processes) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_PsSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
