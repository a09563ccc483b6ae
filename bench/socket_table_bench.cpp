// One system-wide listing of the host's internet sockets, as the outbound
// audit pass asks for it every few seconds: `connections("inet")` of the
// real table with the sockets the host holds at the time, owners paired
// from the previous listing. Figure: CPU time per listing (the kernel's
// time reading its tables included) and the entries listed.
#include <benchmark/benchmark.h>

#include <cstddef>

#include "platform/qor_SocketTable.hpp"

namespace socket_table_bench {

void BM_SystemSocketListing(benchmark::State& state) {
  const qor::LinuxSocketTable table;
  std::size_t entries = table.connections("inet").size();  // the owners are paired once
  for (auto _ : state) {
    auto all = table.connections("inet");
    entries = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SystemSocketListing)->Unit(benchmark::kMicrosecond);

}  // namespace socket_table_bench
