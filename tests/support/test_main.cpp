#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "instruments/qor_MultiprocessingInstrumentSupport.hpp"
#include "platform/qor_WorkerPool.hpp"

// A test program started with the worker-helper command is a pool worker
// (tests of the pools use the test program itself as the worker program,
// with the tasks its tests register).
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (const auto channel = qor::worker_helper_channel_in(args)) {
    try {
      qor::run_multiprocessing_helper(*channel);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "worker helper: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
