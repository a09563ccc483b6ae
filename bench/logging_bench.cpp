// The cost of one log record from a producer through the queue to the log
// file, and of a record the root level drops.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/qor_LoggingManager.hpp"
#include "common/qor_logtools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace {

namespace fs = std::filesystem;

struct BenchLogDir {
  BenchLogDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qor-logbench-XXXXXX";
    path = ::mkdtemp(templ.data()) ? templ : "/tmp";
  }
  ~BenchLogDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void configure(qor::ObelonAgentSettings& settings, const fs::path& dir, int level) {
  settings.set("qor.Application.Log.Path", (dir / "logs" / "bench.log").string());
  settings.set("qor.Application.Log.MaxBytes", 20000000);
  settings.set("qor.Application.Log.MaxCount", 3);
  settings.set("qor.Application.Log.Level", level);
  settings.set("qor.Application.Log.UseVerboseFormatTemplate", true);
  settings.set("qor.Application.Log.ToConsole", false);
  settings.set("qor.Application.Log.UseEliot", false);
}

// Producer logs through a module logger while the listener writes; the
// timing ends when neglect has drained the queue into the file.
void BM_LogRecordThroughQueueToFile(benchmark::State& state) {
  BenchLogDir dir;
  qor::ObelonAgentSettings settings;
  configure(settings, dir.path, qor::DEBUG);
  qor::LoggingModule logger("qor_LoggingBench");
  int saved_level = qor::root_logger().level();
  {
    qor::LoggingManager manager(settings);
    manager.listen();
    long long i = 0;
    for (auto _ : state) {
      logger.debug("Record for %s Progressing with Index(%i).", "LoggingBench", ++i);
    }
    manager.neglect();
  }
  qor::root_logger().set_level(saved_level);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordThroughQueueToFile)->UseRealTime();

// A debug record below the configured level: the level test only.
void BM_LogRecordBelowLevel(benchmark::State& state) {
  BenchLogDir dir;
  qor::ObelonAgentSettings settings;
  configure(settings, dir.path, qor::WARNING);
  qor::LoggingModule logger("qor_LoggingBench");
  int saved_level = qor::root_logger().level();
  {
    qor::LoggingManager manager(settings);
    manager.listen();
    long long i = 0;
    for (auto _ : state) {
      logger.debug("Record for %s Progressing with Index(%i).", "LoggingBench", ++i);
    }
    manager.neglect();
  }
  qor::root_logger().set_level(saved_level);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordBelowLevel);

}  // namespace
