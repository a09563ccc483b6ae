// Worker-process pools for instruments: support instruments own a pool of
// worker processes (platform/qor_WorkerPool) and lend themselves to client
// instruments of their kind; a client queues work packages and its pump
// thread submits them one at a time, awaits each result and hands
// qualifying results to its hook. No instrument of this agent registers a
// support or a client: the classes serve instruments of other platforms.
//
// A package and a result are JSON; the callable a worker runs is the NAME
// of a registered worker task (`_get_multiprocessing_callable`). Every
// worker runs `_multiprocessing_initializer`, which sends its log records
// back over its channel for the agent to put on its log queue.
//
// Teardown cannot hang on a pool: the support's cease waits for the workers
// for at most `kWorkerGraceSeconds` (30 s), then sends SIGTERM, SIGKILL after
// 5 s, and reaps them; a client's queue join returns once its pump has ended
// (late packages are dropped then).
//
// Threads: `begin`, `cease_support` and `cease` of a support run on the
// manager's threads (never at once for one support); `apply_async` may be
// called from any thread. A client's pump runs on its own thread, named
// "{class}-{facility}-MultiprocessingPump"; producers call the client from
// any thread. `_lock` guards the cease flag only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_LoggingManager.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "platform/qor_WorkerPool.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// The set-up every worker runs once before its first task: a queue handler
// for `logger_queue` on the root logger, whose level becomes DEBUG.
void _multiprocessing_initializer(const std::shared_ptr<LogQueue>& logger_queue);
// The worker helper of the agent executable: registers the initializer and
// serves the channel (platform/qor_WorkerPool).
void run_multiprocessing_helper(int channel_fd);

// An unbounded first-in-first-out queue that counts unfinished items.
class QueueEmpty : public PyError {
 public:
  QueueEmpty() : PyError("") {}
  std::string_view type_name() const override { return "Empty"; }
};

class JoinableQueue {
 public:
  // Never blocks. Dropped once the queue is abandoned.
  void put(Json item);
  // Waits at most `timeout_s`; raises QueueEmpty when nothing came.
  Json get(double timeout_s);
  // Raises QueueEmpty when the queue is empty.
  Json get_nowait();
  // Raises ValueError("task_done() called too many times").
  void task_done();
  std::size_t qsize() const;
  // Waits until every item put has been marked done, or the queue was
  // abandoned.
  void join();
  // The consumer has ended: join returns, later puts are dropped.
  void abandon();
  std::size_t unfinished() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable items_cv_;
  std::condition_variable done_cv_;
  std::deque<Json> items_;
  std::size_t unfinished_ = 0;
  bool abandoned_ = false;
};

// The pool's submission, as the support stores it.
using ApplyAsync = std::function<WorkerResultPtr(const std::string& callable, const Json& args)>;

// ---------------------------------------------------------------------------
class _MultiprocessingInstrumentSupportAbstract : public WantsLogQueue,
                                                  public WantsSettings,
                                                  public InstrumentSupportProvider,
                                                  public PostRegisterHookProvider,
                                                  public InstrumentAbstract {
 public:
  static constexpr std::string_view kClassName = "_MultiprocessingInstrumentSupportAbstract";
  static constexpr int kMaxTasksPerChild = 12;
  static constexpr double kWorkerGraceSeconds = 30.0;
  static constexpr double kKillGraceSeconds = 5.0;

  _MultiprocessingInstrumentSupportAbstract() = default;
  ~_MultiprocessingInstrumentSupportAbstract() override;
  std::string_view class_name() const override { return kClassName; }

  // Raise NotImplementedError("Abstract method <name> must be implemented.").
  void post_register_hook(InstrumentAbstract& instrument) override;
  virtual long long get_pool_size();

  void begin() override;
  void cease_support() override;
  void cease(double timeout_s) override;

  // The pool and its submission (none until a begin succeeds); read from
  // pump threads, so kept under a small lock of their own.
  std::shared_ptr<WorkerPool> multiprocessing_pool() const;
  ApplyAsync apply_async() const;

  // Test hooks: a submission in place of a pool's, the worker program and
  // the two grace periods.
  void set_apply_async_for_testing(ApplyAsync apply) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    _apply_async = std::move(apply);
  }
  void set_worker_program_for_testing(std::string program) { worker_program_ = std::move(program); }
  void set_grace_for_testing(double workers_s, double kill_s) {
    worker_grace_s_ = workers_s;
    kill_grace_s_ = kill_s;
  }

 private:
  mutable std::mutex pool_mutex_;
  std::shared_ptr<WorkerPool> _multiprocessing_pool;
  ApplyAsync _apply_async;
  std::string worker_program_;
  double worker_grace_s_ = kWorkerGraceSeconds;
  double kill_grace_s_ = kKillGraceSeconds;
};

// The pool-size rule: integers unchanged, "2xCPU" and "1xCPU" from the
// processor count (1 when unknown), else Python's int() of the value, 1 when
// that fails.
long long multiprocessing_pool_size_from_value(const Json& value, unsigned processor_count);

class SubscriptionMultiprocessingInstrumentSupport;
class ScanningMultiprocessingInstrumentSupport;

// ---------------------------------------------------------------------------
class _MultiprocessingInstrumentAbstract : public InstrumentAbstract {
 public:
  static constexpr std::string_view kClassName = "_MultiprocessingInstrumentAbstract";

  _MultiprocessingInstrumentAbstract() = default;
  ~_MultiprocessingInstrumentAbstract() override;
  std::string_view class_name() const override { return kClassName; }

  // The registered worker task each package is run with; none in the base.
  virtual std::optional<std::string> _get_multiprocessing_callable() const { return std::nullopt; }

  void _multiprocessing_set_cease_requested(std::optional<bool> valu);
  std::optional<bool> _multiprocessing_get_cease_requested() const;

  void begin() override { begin(false); }
  virtual void begin(bool should_whitelist);

  // One package cycle: the handle of the package submitted, or none.
  WorkerResultPtr _multiprocessing_anticipate(double timeout_seconds, const std::function<WorkerResultPtr(const Json&)>& apply_callable);
  // One result cycle: the same handle after a time-out, else none.
  WorkerResultPtr _multiprocessing_retrieve(double timeout_seconds, const WorkerResultPtr& async_result);
  void _multiprocessing_pump();
  virtual void _produce_multiprocessing_result(const Json& multiprocessing_result) { (void)multiprocessing_result; }

  void cease(double timeout_s) override;
  // Queues one package; dropped when there is no queue.
  void operator()(const Json& package);
  void operator()() override {}

  // The support that lends its pool (set by its post-register hook).
  _MultiprocessingInstrumentSupportAbstract* multiprocessing_pool = nullptr;
  std::shared_ptr<JoinableQueue> multiprocessing_queue() const;
  std::shared_ptr<AgentThread> multiprocessing_thread() const;
  bool should_whitelist() const { return _should_whitelist.load(); }
  double timeout_seconds() const { return _timeout_seconds; }
  // Test hook: the bound of the pump's waits.
  void set_timeout_seconds_for_testing(double seconds) { _timeout_seconds = seconds; }

 private:
  mutable std::mutex queue_mutex_;  // guards the two references below
  std::shared_ptr<JoinableQueue> _multiprocessing_queue;
  std::shared_ptr<AgentThread> _multiprocessing_thread;
  double _timeout_seconds = 3;
  mutable std::mutex _lock;
  std::optional<bool> _cease_requested;
  std::atomic<bool> _should_whitelist{false};
};

// ---------------------------------------------------------------------------
class ScanningMultiprocessingInstrumentAbstract : public _MultiprocessingInstrumentAbstract {};
class SubscriptionMultiprocessingInstrumentAbstract : public _MultiprocessingInstrumentAbstract {};

class SubscriptionMultiprocessingInstrumentSupport
    : public Instrument<SubscriptionMultiprocessingInstrumentSupport, _MultiprocessingInstrumentSupportAbstract> {
 public:
  static constexpr std::string_view kClassName = "SubscriptionMultiprocessingInstrumentSupport";
  static constexpr std::string_view kFacility = "qor.Application.Multiprocessing";
  static constexpr std::string_view kPoolSizeKey = "qor.Application.Multiprocessing.Subscription.PoolSize";
  static std::vector<std::string> DependencyList() { return {std::string(kPoolSizeKey)}; }

  void post_register_hook(InstrumentAbstract& instrument) override;
  long long get_pool_size() override;
};

class ScanningMultiprocessingInstrumentSupport
    : public Instrument<ScanningMultiprocessingInstrumentSupport, _MultiprocessingInstrumentSupportAbstract> {
 public:
  static constexpr std::string_view kClassName = "ScanningMultiprocessingInstrumentSupport";
  static constexpr std::string_view kFacility = "qor.Application.Multiprocessing";
  static constexpr std::string_view kPoolSizeKey = "qor.Application.Multiprocessing.Scanning.PoolSize";
  static std::vector<std::string> DependencyList() { return {std::string(kPoolSizeKey)}; }

  void post_register_hook(InstrumentAbstract& instrument) override;
  long long get_pool_size() override;
};

}  // namespace qor
