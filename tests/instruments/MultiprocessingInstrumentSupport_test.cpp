/*
 * Runs tasks in worker processes and checks what happens around them: sizing, replacement,
 * refusal, failure and shutdown. A support builds a pool from a settings value at begin and offers
 * a submission function; a client is lent the support, queues packages, and its pump thread
 * submits them one at a time, waits for the result and hands it on. The pool tests start real
 * workers from this test program, while the pump tests swap in a scripted submission. Shutdown
 * takes two calls on a support, cease_support to refuse new work and then cease to wait and clean
 * up.
 */
#include "instruments/qor_MultiprocessingInstrumentSupport.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "common/qor_logging.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

extern char** environ;

namespace qor {
namespace {

using test::LogCapture;
using test::wait_until;
using namespace std::chrono_literals;

// Tasks of the worker program (this test program started with the helper
// command runs them).
const bool kTasksRegistered = [] {
  // Registered while the program's globals are initialised, so the names exist before main in the
  // test process and in each worker started from the same executable. A new task for these tests
  // belongs here.
  register_worker_task("test.echo", [](const Json& args) { return args.at(0); });
  register_worker_task("test.pid", [](const Json&) { return Json(static_cast<long long>(::getpid())); });
  register_worker_task("test.slow_pid", [](const Json& args) {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.at(0).get<int>()));
    return Json(static_cast<long long>(::getpid()));
  });
  register_worker_task("test.log", [](const Json& args) {
    get_logger("qor_test_worker").log(DEBUG, "Worker Task says %s.", args.at(0).get<std::string>());
    return Json("logged");
  });
  // Reports the worker's own root logger, which shows from outside whether the start-up of that
  // process added its handler once.
  register_worker_task("test.root_state", [](const Json&) {
    Json out = Json::object();
    out["handlers"] = root_logger().handlers().size();
    out["level"] = root_logger().level();
    return out;
  });
  register_worker_task("test.fail", [](const Json&) -> Json { throw ValueError("the task failed"); });
  register_worker_task("test.hang", [](const Json&) -> Json {
    // pause returns after a handled signal, so the loop keeps the task from finishing; only the
    // end of its process stops it.
    for (;;) ::pause();
  });
  return true;
}();

// A support sized from the settings, its workers this test program.
class PoolTest : public ::testing::Test {
 protected:
  // The size goes into the one settings object that all supports of a test share, and begin reads
  // it later, so it must not be changed in between. The support is remembered for TearDown, which
  // ends whatever pool it still has.
  std::shared_ptr<SubscriptionMultiprocessingInstrumentSupport> make_support(long long size) {
    settings.set(SubscriptionMultiprocessingInstrumentSupport::kPoolSizeKey, Json(size));
    auto support = std::make_shared<SubscriptionMultiprocessingInstrumentSupport>();
    support->settings = &settings;
    support->log_queue = queue;
    supports.push_back(support);
    return support;
  }
  void TearDown() override {
    for (auto& support : supports) {
      // A failed assertion can leave a pool running. terminate is given half a second, then join
      // waits without a limit so that no worker outlives the test.
      if (auto pool = support->multiprocessing_pool()) {
        pool->terminate(0.5);
        pool->join(std::nullopt);
      }
    }
  }
  // The messages of the records on the log queue so far.
  std::vector<std::string> queued_messages() {
    std::vector<std::string> out;
    // Takes the records off the queue, so a message is seen by one call only. The loop tolerates a
    // size that promises a record which get does not deliver.
    while (queue->size() > 0) {
      if (auto record = queue->get()) out.push_back(record->message);
    }
    return out;
  }

  ObelonAgentSettings settings;
  std::shared_ptr<InProcessLogQueue> queue = std::make_shared<InProcessLogQueue>();
  std::vector<std::shared_ptr<SubscriptionMultiprocessingInstrumentSupport>> supports;
  LogCapture log;
};

TEST_F(PoolTest, TwoWorkersRunTasksAtOnceAndAWorkerRecordReachesTheLogQueue) {
  auto support = make_support(2);
  support->begin();
  ASSERT_TRUE(support->multiprocessing_pool());
  EXPECT_EQ(support->multiprocessing_pool()->worker_pids().size(), 2u);
  EXPECT_EQ(support->apply_async()("test.echo", Json::array({Json{{"ScriptBlockText", "x"}}}))->get(30),
            (Json{{"ScriptBlockText", "x"}}));

  // Two slow tasks at once land on both workers.
  auto a = support->apply_async()("test.slow_pid", Json::array({400}));
  auto b = support->apply_async()("test.slow_pid", Json::array({400}));
  // Each task sleeps 400 ms before it names its process, so the second is handed out while the
  // first worker is busy. One pid in the set would mean that they ran one after the other.
  const std::set<long long> pids{a->get(30).get<long long>(), b->get(30).get<long long>()};
  EXPECT_EQ(pids.size(), 2u);

  EXPECT_EQ(support->apply_async()("test.log", Json::array({"hello"}))->get(30), "logged");
  // The record travels apart from the task's result and may arrive after it, hence the wait.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& m : queued_messages()) {
      if (m == "Worker Task says hello.") return true;
    }
    return false;
  }));
  EXPECT_EQ(log.count("Begin for SubscriptionMultiprocessingInstrumentSupport Progressing with PoolSize(2)."), 1u);
  EXPECT_EQ(log.count("Begin for SubscriptionMultiprocessingInstrumentSupport is Complete."), 1u);
}

TEST_F(PoolTest, AWorkerRecordReachesTheAgentLogFile) {
  test::TempDir logs;
  const std::filesystem::path log_file = logs.path() / "owk-obelon-agent.log";
  settings.set("qor.Application.Log.Path", log_file.string());
  {
    LoggingManager manager(settings);
    // The order matters: the manager must listen and lend its queue, in place of the fixture's,
    // before begin starts the workers.
    manager.listen();
    auto support = make_support(1);
    manager.give_log_queue(*support);
    support->begin();
    EXPECT_EQ(support->apply_async()("test.log", Json::array({"to the file"}))->get(30), "logged");
    // The support ends before the manager does, so that the worker's record can still be written;
    // the file is read when both are done.
    support->cease_support();
    support->cease(3000);
    manager.neglect();
  }
  EXPECT_NE(test::read_file(log_file).find("-/- Worker Task says to the file."), std::string::npos)
      << test::read_file(log_file);
}

TEST_F(PoolTest, AWorkerIsReplacedAfterTwelveTasksAndItsReplacementRunsTheInitializer) {
  auto support = make_support(1);
  support->begin();
  std::set<long long> first;
  // Twelve tasks, one after another, all answer with the same pid; the thirteenth comes from a new
  // process.
  for (int i = 0; i < 12; ++i) first.insert(support->apply_async()("test.pid", Json::array())->get(30).get<long long>());
  EXPECT_EQ(first.size(), 1u);
  const long long next = support->apply_async()("test.pid", Json::array())->get(30).get<long long>();
  EXPECT_FALSE(first.count(next));
  // Task fourteen, the replacement's second, looks at the logging set up in that process.
  const Json state = support->apply_async()("test.root_state", Json::array())->get(30);
  EXPECT_EQ(state["handlers"], 1);  // the queue handler, added once
  EXPECT_EQ(state["level"], DEBUG);
  // At least two and not exactly two, because a slot starts its next worker ahead of need.
  EXPECT_GE(support->multiprocessing_pool()->workers_started(), 2);
}

TEST_F(PoolTest, CeaseSupportRefusesNewWorkAndFinishesTheOld) {
  auto support = make_support(1);
  support->begin();
  auto pending = support->apply_async()("test.slow_pid", Json::array({300}));
  support->cease_support();
  // Refused at the call itself, while the task accepted earlier is still pending.
  EXPECT_THROW(support->apply_async()("test.echo", Json::array({1})), ValueError);
  // The 0.003 passed here does not cut the 300 ms task short: cease comes back with the result
  // ready and the workers gone.
  support->cease(0.003);
  EXPECT_TRUE(pending->ready());
  EXPECT_GT(pending->get(0).get<long long>(), 0);
  EXPECT_TRUE(support->multiprocessing_pool()->worker_pids().empty());
  EXPECT_EQ(log.count("CeaseSupport for SubscriptionMultiprocessingInstrumentSupport is Complete."), 1u);
  EXPECT_EQ(log.count("Cease for SubscriptionMultiprocessingInstrumentSupport is Complete."), 1u);
}

TEST_F(PoolTest, ARestartMakesAPoolOfTheNewSize) {
  auto support = make_support(1);
  support->begin();
  // Held here so that the old pool stays alive; a new pool at a reused address could otherwise
  // look like the old one.
  const auto old_pool = support->multiprocessing_pool();
  support->cease_support();
  support->cease(3000);
  settings.set(SubscriptionMultiprocessingInstrumentSupport::kPoolSizeKey, Json(3));
  // The size is read again at each begin, so the stored 3 takes effect through the restart.
  support->begin();
  ASSERT_NE(support->multiprocessing_pool(), old_pool);
  EXPECT_EQ(support->multiprocessing_pool()->processes(), 3);
  EXPECT_EQ(support->multiprocessing_pool()->worker_pids().size(), 3u);
  EXPECT_EQ(support->apply_async()("test.echo", Json::array({5}))->get(30), 5);
}

TEST_F(PoolTest, AHungTaskIsEndedByTheBoundedCease) {
  auto support = make_support(1);
  // Short graces keep the test quick, since the hung task would use up each wait in full.
  support->set_grace_for_testing(0.3, 0.3);
  support->begin();
  auto hung = support->apply_async()("test.hang", Json::array());
  auto queued = support->apply_async()("test.echo", Json::array({1}));
  const auto pool = support->multiprocessing_pool();
  // worker_pids counts the worker that serves the slot, live_pids also the spare, so the numbers
  // are 1 and 2.
  const auto pids = pool->worker_pids();
  ASSERT_EQ(pids.size(), 1u);
  // The worker and the replacement its slot started ahead.
  ASSERT_TRUE(wait_until([&] { return pool->live_pids().size() == 2; }));
  const auto live = pool->live_pids();
  support->cease_support();
  support->cease(0.003);
  // Both the running task and the one still queued must fail, or their callers would wait for
  // ever. A wait of 0 suffices because cease has settled them.
  EXPECT_THROW(hung->get(0), WorkerTaskError);
  EXPECT_THROW(queued->get(0), WorkerTaskError);
  EXPECT_TRUE(pool->worker_pids().empty());
  EXPECT_TRUE(pool->live_pids().empty());
  for (const pid_t pid : live) {
    // Signal 0 only asks whether the process exists. An unreaped child still exists and would give
    // 0, so ESRCH shows that it was collected.
    errno = 0;
    EXPECT_NE(::kill(pid, 0), 0) << pid;  // reaped, not a zombie of ours
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  EXPECT_EQ(log.count_containing("Progressing with Step(Terminate Workers)"), 1u);
}

// A slot whose worker cannot be replaced (the worker program is gone) tries
// again after its pauses and is then lost; with the last slot the queued
// task fails, and new work is refused instead of waiting for ever.
TEST_F(PoolTest, APoolWhoseWorkersCannotBeReplacedFailsItsTasksAndRefusesNewOnes) {
  test::TempDir dir;
  const std::filesystem::path program = dir.path() / "worker";
  // A link to this program that the test can delete: running workers go on, while a new start
  // fails because the path is gone.
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), program);
  WorkerPoolOptions options;
  options.processes = 1;
  // Each worker serves one task, so the first worker and its spare cover two tasks and the third
  // finds nobody.
  options.maxtasksperchild = 1;
  options.program = program.string();
  options.respawn_pauses_s = {0.01, 0.01};
  WorkerPool pool(options);
  // The spare must be running before the link is removed, or the second task would fail as well.
  ASSERT_TRUE(wait_until([&] { return pool.workers_started() == 2; }));  // the worker and its spare
  std::filesystem::remove(program);
  auto first = pool.apply_async("test.echo", Json::array({1}));
  auto second = pool.apply_async("test.echo", Json::array({2}));
  auto third = pool.apply_async("test.echo", Json::array({3}));
  EXPECT_EQ(first->get(30), 1);
  EXPECT_EQ(second->get(30), 2);  // the spare started ahead
  try {
    third->get(30);
    ADD_FAILURE() << "the third task ran";
  } catch (const WorkerTaskError& e) {
    EXPECT_EQ(std::string(e.what()), "the pool has no worker process left: [Errno 2] No such file or directory: '" +
                                         program.string() + "'");
  }
  EXPECT_TRUE(pool.join(30));
  EXPECT_TRUE(pool.live_pids().empty());
  EXPECT_THROW(pool.apply_async("test.echo", Json::array({4})), OSError);
  EXPECT_EQ(pool.workers_started(), 2);
}

TEST_F(PoolTest, FailedTasksAndUnknownTasksComeBackAsFailures) {
  auto support = make_support(1);
  support->begin();
  const std::pair<const char*, const char*> cases[] = {{"test.fail", "the task failed"},
                                                       {"test.none", "KeyError: 'test.none'"}};
  for (const auto& [task, text] : cases) {
    try {
      // The second name is registered nowhere, so the worker's lookup fails and comes back as a
      // task error. The same pool of one worker answers it after the first failure.
      support->apply_async()(task, Json::array())->get(30);
      ADD_FAILURE() << task;
    } catch (const WorkerTaskError& e) {
      EXPECT_NE(std::string(e.what()).find(text == std::string("KeyError: 'test.none'") ? "test.none" : text),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(PoolTest, APoolThatCannotStartFailsTheBeginAndLeavesNoPool) {
  struct Case {
    long long size;
    std::string program;
    std::string error;  // the error's repr in the failure line
  };
  // 0 and -3 pass through the size rule unchanged and are refused by the pool; the last row has a
  // good size but a worker program that does not exist.
  const Case cases[] = {
      {0, "", "ValueError('Number of processes must be at least 1')"},
      {-3, "", "ValueError('Number of processes must be at least 1')"},
      {1, "/nonexistent/worker", "FileNotFoundError(\"[Errno 2] No such file or directory: '/nonexistent/worker'\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto support = make_support(c.size);
    if (!c.program.empty()) support->set_worker_program_for_testing(c.program);
    log.clear();
    EXPECT_THROW(support->begin(), std::exception);
    EXPECT_FALSE(support->multiprocessing_pool());
    EXPECT_FALSE(support->apply_async());
    EXPECT_EQ(log.count("Begin for SubscriptionMultiprocessingInstrumentSupport Progressing with Step(Call Init)."), 1u);
    EXPECT_EQ(log.count("Begin for SubscriptionMultiprocessingInstrumentSupport resulted in an UnhandledException(" +
                        c.error + ")."),
              1u)
        << log.messages().back();
  }
}

TEST(PoolSupportAbstract, AbstractOperationsAndAMissingPool) {
  LogCapture log;
  auto support = std::make_shared<_MultiprocessingInstrumentSupportAbstract>();
  try {
    support->get_pool_size();
    ADD_FAILURE();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Abstract method get_pool_size must be implemented.");
  }
  auto other = std::make_shared<_MultiprocessingInstrumentAbstract>();
  try {
    support->post_register_hook(*other);
    ADD_FAILURE();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Abstract method post_register_hook must be implemented.");
  }
  // Fails at the size, which the base class does not supply, after the opening line was logged.
  EXPECT_THROW(support->begin(), NotImplementedError);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Begin for _MultiprocessingInstrumentSupportAbstract Progressing."}));
  // With no pool to close both calls throw, and so no completion line is written.
  EXPECT_THROW(support->cease_support(), AttributeError);
  EXPECT_THROW(support->cease(0.003), AttributeError);
  EXPECT_EQ(log.count("CeaseSupport for _MultiprocessingInstrumentSupportAbstract is Complete."), 0u);
}

// ---------------------------------------------------------------------------
// The pool size and the wiring.

TEST(PoolSize, Rule) {
  struct Case {
    Json value;
    unsigned processors;
    long long size;
  };
  // The words 1xCPU and 2xCPU must match exactly, and a count of 0 processors is taken as 1, so
  // 2xCPU then gives 2. Other text must be a whole number, with spaces around it allowed: " 3 "
  // gives 3 but "3.5" gives the fallback 1. Numbers are cut towards zero, 3.9 to 3 and -3.9 to -3.
  // Zero and negative sizes are kept for the pool to refuse, and lists, objects, null, infinity
  // and NaN give 1.
  const Case cases[] = {
      {4, 8, 4},         {0, 8, 0},          {-3, 8, -3},        {"2xCPU", 8, 16},    {"1xCPU", 8, 8},
      {"2xCPU", 0, 2},   {"1xCPU", 0, 1},    {"2xcpu", 8, 1},    {"2XCPU", 8, 1},     {" 2xCPU", 8, 1},
      {"2xCPU ", 8, 1},  {"3", 8, 3},        {" 3 ", 8, 3},      {"-2", 8, -2},       {"3.5", 8, 1},
      {3.9, 8, 3},       {-3.9, 8, -3},      {true, 8, 1},       {false, 8, 0},       {nullptr, 8, 1},
      {"", 8, 1},        {Json::array(), 8, 1}, {Json::object(), 8, 1},
      {std::numeric_limits<double>::infinity(), 8, 1}, {std::numeric_limits<double>::quiet_NaN(), 8, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(multiprocessing_pool_size_from_value(c.value, c.processors), c.size) << c.value.dump() << " " << c.processors;
  }
}

TEST(PoolSize, DefaultsFromTheCatalogue) {
  // (A host that cannot tell its count makes the settings' resolver fail.)
  const std::pair<unsigned, long long> cases[] = {{8, 2}, {2, 2}, {1, 1}};
  for (const auto& [processors, subscription] : cases) {
    // Set before the settings are built, since the subscription default depends on it: 2 with 8 or
    // 2 processors and 1 with a single one. The scanning default stays 1.
    set_logical_processor_count_for_testing(processors);
    ObelonAgentSettings settings;
    SubscriptionMultiprocessingInstrumentSupport sub;
    ScanningMultiprocessingInstrumentSupport scan;
    sub.settings = &settings;
    scan.settings = &settings;
    EXPECT_EQ(sub.get_pool_size(), subscription) << processors;
    EXPECT_EQ(scan.get_pool_size(), 1);
  }
  // Lifts the override; otherwise later tests in this process would see the last row's single
  // processor.
  set_logical_processor_count_for_testing(std::nullopt);
}

// This client and the next differ only in name and base class, and the base class is what a
// support goes by when it decides whom to wire.
class SubscriptionClient final : public SubscriptionMultiprocessingInstrumentAbstract {
 public:
  std::string_view class_name() const override { return "SubscriptionClient"; }
};
class ScanningClient final : public ScanningMultiprocessingInstrumentAbstract {
 public:
  std::string_view class_name() const override { return "ScanningClient"; }
};

TEST(PoolWiring, EachSupportWiresOnlyClientsOfItsKind) {
  SubscriptionMultiprocessingInstrumentSupport sub;
  ScanningMultiprocessingInstrumentSupport scan;
  SubscriptionClient sub_client;
  ScanningClient scan_client;
  scan.post_register_hook(sub_client);
  EXPECT_EQ(sub_client.multiprocessing_pool, nullptr);
  sub.post_register_hook(sub_client);
  // The client keeps the address of the support, not of its pool, so the support must outlive the
  // client's use of it.
  EXPECT_EQ(sub_client.multiprocessing_pool, &sub);
  sub.post_register_hook(scan_client);
  EXPECT_EQ(scan_client.multiprocessing_pool, nullptr);
  scan.post_register_hook(scan_client);
  EXPECT_EQ(scan_client.multiprocessing_pool, &scan);
  sub.post_register_hook(scan);  // neither a client nor changed
  EXPECT_EQ(sub.facility(), "qor.Application.Multiprocessing");
  EXPECT_EQ(scan.facility(), "qor.Application.Multiprocessing");
  EXPECT_EQ(sub.dependency_list(), (std::vector<std::string>{"qor.Application.Multiprocessing.Subscription.PoolSize"}));
  EXPECT_EQ(scan.dependency_list(), (std::vector<std::string>{"qor.Application.Multiprocessing.Scanning.PoolSize"}));
}

// ---------------------------------------------------------------------------
// The client and its pump, over a scripted submission.

// A handle the test completes by hand.
struct ScriptedPool {
  std::mutex mutex;
  std::vector<Json> submitted;
  std::vector<WorkerResultPtr> handles;
  std::function<WorkerResultPtr(const std::string&, const Json&)> behaviour;  // null: a pending handle
  std::atomic<int> calls{0};  // counted once the call's handle is recorded

  // The returned function keeps a pointer to this object, so the object must outlive the pump that
  // calls it.
  ApplyAsync apply() {
    return [this](const std::string& callable, const Json& args) -> WorkerResultPtr {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted on the way out, still under the lock, so a test that sees
      // the count also finds the handle.
      struct CountOnReturn {
        std::atomic<int>& calls;
        // Also runs when behaviour throws, so a refused submission counts as a call.
        ~CountOnReturn() { ++calls; }
      } count{calls};
      submitted.push_back(args);
      // Called with the mutex held, so a behaviour must not lock it. The handles it returns are
      // not recorded in handles; only the pending ones made below are.
      if (behaviour) return behaviour(callable, args);
      auto handle = std::make_shared<WorkerAsyncResult>();
      handles.push_back(handle);
      return handle;
    };
  }
};

// Stands for a real client: it names the task to run and stores what the pump hands on. The pump
// calls it from its own thread, so the list is read through a copy made under the lock.
class RecordingClient final : public SubscriptionMultiprocessingInstrumentAbstract {
 public:
  std::string_view class_name() const override { return "RecordingClient"; }
  std::optional<std::string> facility() const override { return std::string("qor.Test.Pool"); }
  std::optional<std::string> _get_multiprocessing_callable() const override { return std::string("test.echo"); }
  void _produce_multiprocessing_result(const Json& result) override {
    std::lock_guard<std::mutex> lock(mutex);
    produced.push_back(result);
  }
  std::vector<Json> results() {
    std::lock_guard<std::mutex> lock(mutex);
    return produced;
  }
  std::mutex mutex;
  std::vector<Json> produced;
};

// `client` lent `support`, whose submission is `pool`'s; the pump's waits
// are short.
void wire_client(SubscriptionMultiprocessingInstrumentSupport& support, ScriptedPool& pool,
                 _MultiprocessingInstrumentAbstract& client) {
  // Must be set before the client begins, because the pump takes its submission when it starts.
  support.set_apply_async_for_testing(pool.apply());
  client.set_timeout_seconds_for_testing(0.05);
  support.post_register_hook(client);
}

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support = std::make_shared<SubscriptionMultiprocessingInstrumentSupport>();
    client = std::make_shared<RecordingClient>();
    wire_client(*support, pool, *client);
  }
  void TearDown() override {
    // Sets the flag directly and joins, so that a test stopped by a failed assertion leaves no
    // pump using the scripted pool. After a test's own cease the flag is already set.
    client->_multiprocessing_set_cease_requested(true);
    if (auto thread = client->multiprocessing_thread()) thread->join(10);
  }
  // The client's cease, with every handle still pending completed first.
  std::size_t debug_count(const std::string& text) { return log.count(text); }

  ScriptedPool pool;
  std::shared_ptr<SubscriptionMultiprocessingInstrumentSupport> support;
  std::shared_ptr<RecordingClient> client;
  LogCapture log;
};

TEST_F(PumpTest, AnIdlePumpWritesNothingAndTheThreadIsNamed) {
  client->begin();
  const auto thread = client->multiprocessing_thread();
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->name(), "RecordingClient-qor.Test.Pool-MultiprocessingPump");
  EXPECT_FALSE(client->should_whitelist());
  // Four waits of 0.05 s pass without a line, so an idle pump does not fill the log.
  std::this_thread::sleep_for(200ms);  // a few idle cycles
  EXPECT_EQ(log.count_containing("MultiprocessingPump-"), 0u);
  EXPECT_EQ(log.count_containing("MultiprocessingBegin for RecordingClient Progressing with ThreadName("
                                 "RecordingClient-qor.Test.Pool-MultiprocessingPump) and ThreadId("),
            1u);
  client->cease(10);
  EXPECT_EQ(log.messages().back(),
            "MultiprocessingPump-QueueDrain for RecordingClient is Complete with Result(Success::QueueEmpty).");
}

TEST_F(PumpTest, EmptyPackagesAreMarkedDoneWithoutASubmission) {
  pool.behaviour = [](const std::string&, const Json& args) {
    auto handle = std::make_shared<WorkerAsyncResult>();
    handle->set_value(args.at(0));
    return handle;
  };
  client->begin();
  // Seven packages count as empty, among them the numbers 0 and 0.0 and the value false. Packages
  // are taken in order, so the result of the eighth shows that these were dealt with.
  for (const Json& empty : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    (*client)(empty);
  }
  (*client)(Json{{"ScriptBlockText", "benign"}});
  ASSERT_TRUE(wait_until([&] { return client->results().size() == 1; }));
  EXPECT_EQ(pool.calls.load(), 1);
  EXPECT_EQ(pool.submitted.at(0), Json::array({Json{{"ScriptBlockText", "benign"}}}));
  client->cease(10);
  EXPECT_EQ(client->multiprocessing_queue(), nullptr);
}

TEST_F(PumpTest, EmptyResultsAreNotHandedOn) {
  const Json results[] = {nullptr, Json::object(), Json::array(), "", 0, Json{{"k", 1}}};
  std::atomic<int> next{0};
  pool.behaviour = [&](const std::string&, const Json&) {
    auto handle = std::make_shared<WorkerAsyncResult>();
    handle->set_value(results[next++]);
    return handle;
  };
  client->begin();
  // Six results, five of them empty; all six are submitted and only the mapping with k is handed
  // on.
  for (int i = 0; i < 6; ++i) (*client)(Json(i + 1));
  ASSERT_TRUE(wait_until([&] { return next.load() == 6 && client->results().size() == 1; }));
  client->cease(10);
  EXPECT_EQ(client->results(), (std::vector<Json>{Json{{"k", 1}}}));
}

TEST_F(PumpTest, WhitelistingHandsOnOnlySuspiciousScriptText) {
  struct Case {
    Json result;
    bool handed_on;
  };
  // The name is found plain, split by a text join, broken by backticks and written backwards.
  // Harmless text, a missing ScriptBlockText and one that is no text are held back.
  const Case cases[] = {
      {Json{{"ScriptBlockText", "Invoke-Webrequest http://x"}}, true},
      {Json{{"ScriptBlockText", "\"Invoke-Web\"+\"request\""}}, true},
      {Json{{"ScriptBlockText", "Inv`oke-Web`request"}}, true},
      {Json{{"ScriptBlockText", "tseuqerbeW-ekovnI"}}, true},
      {Json{{"ScriptBlockText", "Write-Host hello"}}, false},
      {Json{{"Other", "Invoke-Webrequest"}}, false},
      {Json{{"ScriptBlockText", 12}}, false},
  };
  std::atomic<int> next{0};
  pool.behaviour = [&](const std::string&, const Json&) {
    auto handle = std::make_shared<WorkerAsyncResult>();
    handle->set_value(cases[next++].result);
    return handle;
  };
  client->begin(true);
  EXPECT_TRUE(client->should_whitelist());
  for (std::size_t i = 0; i < std::size(cases); ++i) (*client)(Json(static_cast<int>(i) + 1));
  // Counts submissions, not results. The last one is made after the earlier results were handled,
  // so the four to be handed on are in by then.
  ASSERT_TRUE(wait_until([&] { return next.load() == static_cast<int>(std::size(cases)); }));
  client->cease(10);
  std::vector<Json> expected;
  for (const Case& c : cases) {
    if (c.handed_on) expected.push_back(c.result);
  }
  EXPECT_EQ(client->results(), expected);
}

TEST_F(PumpTest, TheMessageTableOfFailures) {
  // A failing submission (A7), a failing task (R3), a non-mapping result
  // while whitelisting (R3), then a good one.
  std::atomic<int> next{0};
  pool.behaviour = [&](const std::string&, const Json& args) -> WorkerResultPtr {
    const int n = next++;
    // Thrown by the submission itself, so there is no handle and the pump reports the step
    // ApplyCallable; the next two fail when the result is fetched and are reported under Retrieve.
    if (n == 0) throw ValueError("Pool not running");
    auto handle = std::make_shared<WorkerAsyncResult>();
    if (n == 1) handle->set_error("the task failed");
    if (n == 2) handle->set_value(Json::array({"not a mapping"}));
    if (n == 3) handle->set_value(Json{{"ScriptBlockText", "iex (x)"}, {"n", args.at(0)}});
    return handle;
  };
  client->begin(true);
  for (int i = 1; i <= 4; ++i) (*client)(Json(i));
  ASSERT_TRUE(wait_until([&] { return client->results().size() == 1; }));
  client->cease(10);
  const std::vector<std::string> expected = {
      "MultiprocessingPump-Anticipate for RecordingClient Progressing with LastStep(ApplyCallable) and "
      "StepResult(UnexpectedException::Pool not running).",
      "MultiprocessingPump-Retrieve for RecordingClient resulted in an UnexpectedException(the task failed).",
      "MultiprocessingPump-Retrieve for RecordingClient resulted in an UnexpectedException(the result offers no lookup "
      "by key).",
      "MultiprocessingPump-QueueDrain for RecordingClient Progressing with QueueSize(0).",
      "MultiprocessingPump-QueueDrain for RecordingClient is Complete with Result(Success::QueueEmpty).",
  };
  std::vector<std::string> pump_lines;
  for (const auto& m : log.messages()) {
    if (m.starts_with("MultiprocessingPump")) pump_lines.push_back(m);
  }
  EXPECT_EQ(pump_lines, expected);
  // The fourth package came through, so none of the three failures ended the pump.
  EXPECT_EQ(client->results().at(0)["n"], 4);
}

TEST_F(PumpTest, CeaseDrainsTheQueuedPackagesWithoutRunningThem) {
  client->begin();
  (*client)(Json("first"));  // stays in flight: its handle never completes
  ASSERT_TRUE(wait_until([&] { return pool.calls.load() == 1; }));
  for (int i = 0; i < 3; ++i) (*client)(Json(i + 1));
  client->cease(10);
  EXPECT_EQ(pool.calls.load(), 1);
  // Each pass logs the size before it takes a package, so three packages give the sizes 3, 2, 1
  // and a closing 0.
  std::vector<std::string> drain;
  for (const auto& m : log.messages()) {
    if (m.starts_with("MultiprocessingPump-QueueDrain")) drain.push_back(m);
  }
  const std::string p = "MultiprocessingPump-QueueDrain for RecordingClient ";
  EXPECT_EQ(drain, (std::vector<std::string>{
                       p + "Progressing with QueueSize(3).", p + "Progressing with IterationResult(Success::MarkedTaskDone).",
                       p + "Progressing with QueueSize(2).", p + "Progressing with IterationResult(Success::MarkedTaskDone).",
                       p + "Progressing with QueueSize(1).", p + "Progressing with IterationResult(Success::MarkedTaskDone).",
                       p + "Progressing with QueueSize(0).", p + "is Complete with Result(Success::QueueEmpty)."}));
  // Packages after the cease are dropped.
  (*client)(Json("late"));
  EXPECT_EQ(client->multiprocessing_queue(), nullptr);
}

TEST_F(PumpTest, AThreadJoinThatGivesUpLeavesTheDrainWithoutAQueue) {
  // The pump's wait for the result outlasts the whole cease, which drops
  // the queue before the pump looks again.
  client->set_timeout_seconds_for_testing(2.0);
  client->begin();
  (*client)(Json("in flight"));
  ASSERT_TRUE(wait_until([&] { return pool.calls.load() == 1; }));
  client->cease(0.0);  // the queue is empty, the pump still awaits the result
  ASSERT_TRUE(client->multiprocessing_thread()->join(60));
  EXPECT_EQ(log.count("MultiprocessingPump-QueueDrain for RecordingClient is Complete with Result(Success::QueueNone)."), 1u);
}

TEST_F(PumpTest, ASlowResultIsAwaitedAgainAndNothingElseIsSubmitted) {
  client->begin();
  (*client)(Json("slow"));
  (*client)(Json("next"));
  ASSERT_TRUE(wait_until([&] { return pool.calls.load() == 1; }));
  std::this_thread::sleep_for(200ms);  // several result waits time out
  EXPECT_EQ(pool.calls.load(), 1);
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.handles.at(0)->set_value(Json{{"done", 1}});
  }
  ASSERT_TRUE(wait_until([&] { return pool.calls.load() == 2; }));
  // The first result was handed on before the second submission, so no further wait is needed.
  EXPECT_EQ(client->results(), (std::vector<Json>{Json{{"done", 1}}}));
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    // Completes the second handle so that cease does not meet a result that stays out; null is not
    // handed on.
    pool.handles.at(1)->set_value(nullptr);
  }
  client->cease(10);
}

TEST(PoolClient, CeaseWithoutBeginAndPackagesWithoutAQueue) {
  LogCapture log;
  auto client = std::make_shared<RecordingClient>();
  (*client)(Json("dropped"));
  // The flag has three states: unset before the first begin, false after a begin and true after a
  // cease.
  EXPECT_EQ(client->_multiprocessing_get_cease_requested(), std::nullopt);
  client->cease(0.003);
  EXPECT_EQ(client->_multiprocessing_get_cease_requested(), std::optional<bool>(true));
  client->cease(0.003);
  EXPECT_TRUE(log.messages().empty());
}

TEST(PoolClient, APumpWithoutASupportEndsAndCeaseDoesNotWait) {
  LogCapture log;
  auto client = std::make_shared<RecordingClient>();
  client->begin();
  (*client)(Json("never run"));
  // No support was lent, so the pump fails as soon as it needs one. It is joined before the cease,
  // which then meets an ended pump and must not wait for the package.
  ASSERT_TRUE(client->multiprocessing_thread()->join(60));
  client->cease(10);
  EXPECT_EQ(log.count("MultiprocessingPump for RecordingClient resulted in an UnexpectedException('NoneType' object has "
                      "no attribute 'apply_async')."),
            1u);
}

// A client whose identification fails once on its pump thread: an error
// that escapes the pump's own guards.
class FailingOnThePumpClient final : public SubscriptionMultiprocessingInstrumentAbstract {
 public:
  std::string_view class_name() const override { return "FailingOnThePumpClient"; }
  std::string identification() const override {
    const auto thread = multiprocessing_thread();
    // Throws once and only on the pump's thread, so calls from the test's thread keep working.
    // exchange disarms it in the same step, and armed is mutable because this method is const.
    if (thread && thread->is_current() && armed.exchange(false)) throw std::bad_alloc();
    return SubscriptionMultiprocessingInstrumentAbstract::identification();
  }
  mutable std::atomic<bool> armed{false};
};

// However the pump ends, it lets go of its queue: a package that comes
// after is dropped and the client's cease does not wait for it.
TEST(PoolClient, APumpEndedByAnEscapedErrorDoesNotHoldTheCease) {
  LogCapture log;
  ScriptedPool pool;
  SubscriptionMultiprocessingInstrumentSupport support;
  auto client = std::make_shared<FailingOnThePumpClient>();
  wire_client(support, pool, *client);
  client->armed = true;  // the pump's first identification fails
  client->begin();
  ASSERT_TRUE(client->multiprocessing_thread()->join(60));
  (*client)(Json("after the pump's end"));
  const auto queue = client->multiprocessing_queue();
  ASSERT_TRUE(queue);
  // The queue is still there but owes nothing, so a wait for its packages ends at once.
  EXPECT_EQ(queue->unfinished(), 0u);
  // Run on another thread because a cease that waits for ever would otherwise hang the test.
  auto ceased = std::async(std::launch::async, [&] { client->cease(10); });
  const bool returned = ceased.wait_for(30s) == std::future_status::ready;
  // The future of std::async waits for its thread when destroyed, so a stuck cease must be freed
  // first.
  if (!returned) queue->abandon();  // let the test end
  EXPECT_TRUE(returned);
  EXPECT_EQ(pool.calls.load(), 0);
}

TEST(PoolClient, BeginAfterCeaseRunsPackagesAgain) {
  ScriptedPool pool;
  pool.behaviour = [](const std::string& callable, const Json& args) {
    auto handle = std::make_shared<WorkerAsyncResult>();
    handle->set_value(Json{{"callable", callable}, {"package", args.at(0)}});
    return handle;
  };
  SubscriptionMultiprocessingInstrumentSupport support;
  auto client = std::make_shared<RecordingClient>();
  wire_client(support, pool, *client);
  client->begin();
  client->cease(10);
  const auto first_thread = client->multiprocessing_thread();
  client->begin();
  // A new thread, with the cease flag taken back to false; the old pump is not reused.
  EXPECT_NE(client->multiprocessing_thread(), first_thread);
  EXPECT_EQ(client->_multiprocessing_get_cease_requested(), std::optional<bool>(false));
  (*client)(Json("again"));
  ASSERT_TRUE(wait_until([&] { return client->results().size() == 1; }));
  EXPECT_EQ(client->results()[0], (Json{{"callable", "test.echo"}, {"package", "again"}}));
  client->cease(10);
}

// A restarted support: the pump keeps the submission it took at its start,
// which the closed pool refuses (A7), and the package is still marked done.
TEST_F(PoolTest, APumpKeepsTheSubmissionOfTheSupportItStartedWith) {
  auto support = make_support(1);
  support->begin();
  auto client = std::make_shared<RecordingClient>();
  client->set_timeout_seconds_for_testing(0.05);
  support->post_register_hook(*client);
  client->begin();
  (*client)(Json("through the pool"));
  ASSERT_TRUE(wait_until([&] { return client->results().size() == 1; }));
  EXPECT_EQ(client->results()[0], "through the pool");
  support->cease_support();
  support->cease(3000);
  // Builds a new pool, but the client is not wired or begun again and still submits to the old
  // one.
  support->begin();
  (*client)(Json("after the restart"));
  ASSERT_TRUE(wait_until([&] {
    return log.count("MultiprocessingPump-Anticipate for RecordingClient Progressing with LastStep(ApplyCallable) and "
                     "StepResult(UnexpectedException::Pool not running).") == 1;
  }));
  client->cease(10);
  EXPECT_EQ(client->results().size(), 1u);
}

// The agent executable started with the helper command runs only the
// helper: 0 at the end of its channel, the start-up log untouched; a channel
// that is no descriptor is a failure (1, described on standard error).
TEST(WorkerHelperCommand, TheAgentRunsOnlyTheHelper) {
  const std::string agent = std::string(QOR_BINARY_DIR) + "/owk-obelon-agent";
  if (::access(agent.c_str(), X_OK) != 0) GTEST_SKIP() << "agent not built";
  test::TempDir root;
  struct Case {
    bool open_channel;
    int exit_code;
  };
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (c.open_channel) posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    // Closes the parent's end of the pair in the child too. If the child kept it, it would hold
    // its own channel open and not see the end. Without a channel, closing starts at 3, so the
    // number passed below names no descriptor.
    posix_spawn_file_actions_addclosefrom_np(&actions, c.open_channel ? 4 : 3);
    const std::string helper = worker_helper_argument(3);
    const std::string host_root = "QOR_HOST_ROOT=" + root.path().string();
    // The environment is this one entry, which points the program's host root at the empty
    // directory checked at the end.
    std::vector<char*> env{const_cast<char*>(host_root.c_str()), nullptr};
    std::vector<char*> argv{const_cast<char*>(agent.c_str()), const_cast<char*>(helper.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    ::close(pair[0]);  // the end of the channel: the helper returns
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "the helper wrote below the host root";
  }
}

}  // namespace
}  // namespace qor
