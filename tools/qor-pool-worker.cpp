// A small worker program for the pool benchmark and for trying pools by
// hand: the agent's worker helper with a few plain tasks. Started by a pool
// with the helper command ("--qor-worker-helper=<fd>"); without it, it only
// says what it is.
//   "echo"   returns its first argument
//   "sum"    returns the sum of the numbers in its first argument
#include <cstdio>
#include <string>
#include <vector>

#include "instruments/qor_MultiprocessingInstrumentSupport.hpp"
#include "platform/qor_WorkerPool.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  qor::register_worker_task("echo", [](const qor::Json& a) { return a.at(0); });
  qor::register_worker_task("sum", [](const qor::Json& a) {
    double total = 0;
    for (const auto& v : a.at(0)) total += v.get<double>();
    return qor::Json(total);
  });
  const auto channel = qor::worker_helper_channel_in(args);
  if (!channel) {
    std::fprintf(stderr, "qor-pool-worker: a pool worker; start it through a worker pool\n");
    return 2;
  }
  try {
    qor::run_multiprocessing_helper(*channel);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qor-pool-worker: %s\n", e.what());
    return 1;
  }
  return 0;
}
