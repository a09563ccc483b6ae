#include "instruments/qor_MultiprocessingInstrumentSupport.hpp"

#include <climits>
#include <cmath>
#include <exception>

#include "common/qor_logging.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "common/qor_state.hpp"
#include "common/qor_timetools.hpp"
#include "cues/qor_whitelist_cue.hpp"

namespace qor {
namespace {

class PumpThread final : public AgentThread {
 public:
  PumpThread(std::string name, std::shared_ptr<_MultiprocessingInstrumentAbstract> client)
      : AgentThread(std::move(name)), client_(std::move(client)) {}

 protected:
  void run() override {
    // The pump holds its client for its run; it ends once the cease flag is
    // seen, and then lets go.
    std::shared_ptr<_MultiprocessingInstrumentAbstract> client = std::move(client_);
    client->_multiprocessing_pump();
  }

 private:
  std::shared_ptr<_MultiprocessingInstrumentAbstract> client_;
};

int seconds_shown(double seconds) { return static_cast<int>(seconds); }

}  // namespace

// ---------------------------------------------------------------------------
// The worker side.

void _multiprocessing_initializer(const std::shared_ptr<LogQueue>& logger_queue) {
  // Other platforms lower the worker's priorities here; on this one there
  // is nothing to do.
  (void)platform_system_is_win();
  Logger& root = root_logger();
  root.add_handler(std::make_shared<QueueHandler>(logger_queue));
  root.set_level(DEBUG);
}

void run_multiprocessing_helper(int channel_fd) {
  register_worker_initializer("_multiprocessing_initializer", _multiprocessing_initializer);
  run_worker_helper(channel_fd);
}

// ---------------------------------------------------------------------------
// The package queue.

void JoinableQueue::put(Json item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return;
    items_.push_back(std::move(item));
    ++unfinished_;
  }
  items_cv_.notify_one();
}

Json JoinableQueue::get(double timeout_s) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(timeout_s, 0.0)));
  if (!items_cv_.wait_until(lock, deadline, [this] { return !items_.empty(); })) throw QueueEmpty();
  Json item = std::move(items_.front());
  items_.pop_front();
  return item;
}

Json JoinableQueue::get_nowait() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) throw QueueEmpty();
  Json item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void JoinableQueue::task_done() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unfinished_ == 0) throw ValueError("task_done() called too many times");
    --unfinished_;
    if (unfinished_ != 0) return;
  }
  done_cv_.notify_all();
}

std::size_t JoinableQueue::qsize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

std::size_t JoinableQueue::unfinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unfinished_;
}

void JoinableQueue::join() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_cv_.wait(lock, [this] { return unfinished_ == 0 || abandoned_; });
}

void JoinableQueue::abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  done_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// The support.

_MultiprocessingInstrumentSupportAbstract::~_MultiprocessingInstrumentSupportAbstract() = default;

void _MultiprocessingInstrumentSupportAbstract::post_register_hook(InstrumentAbstract& instrument) {
  (void)instrument;
  throw NotImplementedError("Abstract method post_register_hook must be implemented.");
}

long long _MultiprocessingInstrumentSupportAbstract::get_pool_size() {
  throw NotImplementedError("Abstract method get_pool_size must be implemented.");
}

std::shared_ptr<WorkerPool> _MultiprocessingInstrumentSupportAbstract::multiprocessing_pool() const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return _multiprocessing_pool;
}

ApplyAsync _MultiprocessingInstrumentSupportAbstract::apply_async() const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return _apply_async;
}

void _MultiprocessingInstrumentSupportAbstract::begin() {
  const std::string ident = identification();
  _logger_debug("Begin for %s Progressing.", ident);
  const long long pool_size = get_pool_size();
  _logger_debug("Begin for %s Progressing with PoolSize(%s).", ident, pool_size);
  WorkerPoolOptions options;
  options.initializer = "_multiprocessing_initializer";
  options.log_queue = log_queue;
  options.maxtasksperchild = kMaxTasksPerChild;
  options.program = worker_program_;
  std::shared_ptr<WorkerPool> pool;
  try {
    _logger_debug("Begin for %s Progressing with Step(Call Init).", ident);
    if (pool_size > INT_MAX) throw OverflowError("Python int too large to convert to C int");
    options.processes = static_cast<int>(pool_size);
    pool = std::make_shared<WorkerPool>(options);
    std::lock_guard<std::mutex> lock(pool_mutex_);
    _multiprocessing_pool = pool;
  } catch (const std::exception& e) {
    _logger_exception("Begin for %s resulted in an UnhandledException(%r).", ident, e);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    _apply_async = [pool](const std::string& callable, const Json& args) { return pool->apply_async(callable, args); };
  }
  _logger_debug("Begin for %s is Complete.", ident);
}

void _MultiprocessingInstrumentSupportAbstract::cease_support() {
  const std::string ident = identification();
  _logger_debug("CeaseSupport for %s Progressing.", ident);
  const std::shared_ptr<WorkerPool> pool = multiprocessing_pool();
  if (!pool) throw AttributeError("'NoneType' object has no attribute 'close'");
  pool->close();
  _logger_debug("CeaseSupport for %s is Complete.", ident);
}

void _MultiprocessingInstrumentSupportAbstract::cease(double timeout_s) {
  (void)timeout_s;  // the wait is for the workers, bounded by the grace period
  const std::string ident = identification();
  _logger_debug("Cease for %s Progressing.", ident);
  const std::shared_ptr<WorkerPool> pool = multiprocessing_pool();
  if (!pool) throw AttributeError("'NoneType' object has no attribute 'join'");
  if (!pool->join(worker_grace_s_)) {
    _logger_debug("Cease for %s Progressing with Step(Terminate Workers) and GraceSeconds(%s).", ident, worker_grace_s_);
    pool->terminate(kill_grace_s_);
    pool->join(std::nullopt);
  }
  _logger_debug("Cease for %s is Complete.", ident);
}

long long multiprocessing_pool_size_from_value(const Json& value, unsigned processor_count) {
  if (value.is_number_integer()) return value.get<long long>();
  const long long processors = processor_count == 0 ? 1 : processor_count;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "2xCPU") return 2 * processors;
    if (text == "1xCPU") return processors;
    try {
      return python_int_from_text(text);
    } catch (const std::exception&) {
      return 1;
    }
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return 1;
    return static_cast<long long>(std::trunc(number));
  }
  return 1;
}

void SubscriptionMultiprocessingInstrumentSupport::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* client = dynamic_cast<SubscriptionMultiprocessingInstrumentAbstract*>(&instrument)) {
    client->multiprocessing_pool = this;
  }
}

long long SubscriptionMultiprocessingInstrumentSupport::get_pool_size() {
  if (settings == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
  return multiprocessing_pool_size_from_value(settings->get(kPoolSizeKey), logical_processor_count_for_settings());
}

void ScanningMultiprocessingInstrumentSupport::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* client = dynamic_cast<ScanningMultiprocessingInstrumentAbstract*>(&instrument)) {
    client->multiprocessing_pool = this;
  }
}

long long ScanningMultiprocessingInstrumentSupport::get_pool_size() {
  if (settings == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
  return multiprocessing_pool_size_from_value(settings->get(kPoolSizeKey), logical_processor_count_for_settings());
}

// ---------------------------------------------------------------------------
// The client.

_MultiprocessingInstrumentAbstract::~_MultiprocessingInstrumentAbstract() = default;

void _MultiprocessingInstrumentAbstract::_multiprocessing_set_cease_requested(std::optional<bool> valu) {
  std::lock_guard<std::mutex> lock(_lock);
  _cease_requested = valu;
}

std::optional<bool> _MultiprocessingInstrumentAbstract::_multiprocessing_get_cease_requested() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _cease_requested;
}

std::shared_ptr<JoinableQueue> _MultiprocessingInstrumentAbstract::multiprocessing_queue() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return _multiprocessing_queue;
}

std::shared_ptr<AgentThread> _MultiprocessingInstrumentAbstract::multiprocessing_thread() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return _multiprocessing_thread;
}

void _MultiprocessingInstrumentAbstract::begin(bool should_whitelist) {
  InstrumentAbstract::begin();
  _should_whitelist = should_whitelist;
  const std::string ident = identification();
  _logger_verbose("MultiprocessingBegin for %s Progressing.", ident);
  _multiprocessing_set_cease_requested(false);
  auto queue = std::make_shared<JoinableQueue>();
  const std::string name = thread_name_for("MultiprocessingPump");
  auto self = std::static_pointer_cast<_MultiprocessingInstrumentAbstract>(shared_from_this());
  auto thread = std::make_shared<PumpThread>(name, std::move(self));
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    _multiprocessing_queue = std::move(queue);
    _multiprocessing_thread = thread;
  }
  thread->start();
  _logger_debug("MultiprocessingBegin for %s Progressing with ThreadName(%s) and ThreadId(%s).", ident, name,
                thread->ident());
  _logger_verbose("MultiprocessingBegin for %s is Complete.", ident);
}

WorkerResultPtr _MultiprocessingInstrumentAbstract::_multiprocessing_anticipate(
    double timeout_seconds, const std::function<WorkerResultPtr(const Json&)>& apply_callable) {
  const std::string ident = identification();
  const int shown = seconds_shown(timeout_seconds);
  _logger_verbose("MultiprocessingPump-Anticipate for %s Progressing.", ident);
  const std::shared_ptr<JoinableQueue> queue = multiprocessing_queue();
  Json package;
  try {
    _logger_verbose("MultiprocessingPump-Anticipate for %s Progressing with NextStep(GetPackage) and TimeoutSeconds(%i).",
                    ident, shown);
    if (!queue) throw AttributeError("'NoneType' object has no attribute 'get'");
    package = queue->get(timeout_seconds);
  } catch (const QueueEmpty&) {
    _logger_verbose("MultiprocessingPump-Anticipate for %s is Complete with LastStep(GetPackage) and TimeoutSeconds(%i) and Result(Success::Timeout).",
                    ident, shown);
    return nullptr;
  } catch (...) {
    _logger_exception("MultiprocessingPump-Anticipate for %s is Complete with LastStep(GetPackage) and TimeoutSeconds(%i) and Result(UnexpectedException::%s).",
                      ident, shown, exception_text(std::current_exception()));
    return nullptr;
  }
  _logger_verbose("MultiprocessingPump-Anticipate for %s Progressing with LastStep(GetPackage) and TimeoutSeconds(%i) and StepResult(Success).",
                  ident, shown);
  WorkerResultPtr handle;
  try {
    _logger_verbose("MultiprocessingPump-Anticipate for %s Progressing with NextStep(ApplyCallable).", ident);
    if (py_truthy(package)) handle = apply_callable(Json::array({package}));
    _logger_verbose("MultiprocessingPump-Anticipate for %s Progressing with LastStep(ApplyCallable) and StepResult(Success).",
                    ident);
  } catch (...) {
    handle = nullptr;
    _logger_exception("MultiprocessingPump-Anticipate for %s Progressing with LastStep(ApplyCallable) and StepResult(UnexpectedException::%s).",
                      ident, exception_text(std::current_exception()));
  }
  try {
    _logger_verbose("MultiprocessingPump-Anticipate for %s Progressing with NextStep(MarkTaskDone).", ident);
    queue->task_done();
    _logger_verbose("MultiprocessingPump-Anticipate for %s Progressing with LastStep(MarkTaskDone) and StepResult(Success).",
                    ident);
  } catch (...) {
    _logger_exception("MultiprocessingPump-Anticipate for %s Progressing with LastStep(MarkTaskDone) and StepResult(UnexpectedException::%s).",
                      ident, exception_text(std::current_exception()));
  }
  _logger_verbose("MultiprocessingPump-Anticipate for %s is Complete.", ident);
  return handle;
}

WorkerResultPtr _MultiprocessingInstrumentAbstract::_multiprocessing_retrieve(double timeout_seconds,
                                                                              const WorkerResultPtr& async_result) {
  const std::string ident = identification();
  _logger_verbose("MultiprocessingPump-Retrieve for %s Progressing with TimeoutSeconds(%i).", ident,
                  seconds_shown(timeout_seconds));
  Json result;
  try {
    result = async_result->get(timeout_seconds);
  } catch (const TimeoutError&) {
    _logger_verbose("MultiprocessingPump-Retrieve for %s resulted in Success with Reason(Timeout).", ident);
    return async_result;
  } catch (...) {
    _logger_exception("MultiprocessingPump-Retrieve for %s resulted in an UnexpectedException(%s).", ident,
                      exception_text(std::current_exception()));
    return nullptr;
  }
  _logger_verbose("MultiprocessingPump-Retrieve for %s resulted in Success with Result(%s).", ident, result);
  // A result that cannot be tested, or a failing hook, is logged like a
  // failed result and the pump goes on.
  try {
    if (py_truthy(result)) {
      bool should_send = false;
      if (_should_whitelist.load()) {
        const WhitelistRegex tester(SUSPICIOUS_STRING_REGEX());
        if (!result.is_object()) throw AttributeError("the result offers no lookup by key");
        const Json text = result.contains("ScriptBlockText") ? result.at("ScriptBlockText") : Json("");
        should_send = tester.whitelist_test_str(text.is_string() ? text.get<std::string>() : qor::py_str(text));
      } else {
        should_send = true;
      }
      if (should_send) _produce_multiprocessing_result(result);
    }
  } catch (...) {
    _logger_exception("MultiprocessingPump-Retrieve for %s resulted in an UnexpectedException(%s).", ident,
                      exception_text(std::current_exception()));
  }
  _logger_verbose("MultiprocessingPump-Retrieve for %s is Complete.", ident);
  return nullptr;
}

namespace {

// Abandons the last queue the pump took packages from when the pump ends,
// however it ends (an exception that escapes the pump included): the
// client's cease stops waiting for it, and late packages are dropped.
class AbandonAtPumpEnd {
 public:
  explicit AbandonAtPumpEnd(std::shared_ptr<JoinableQueue>& last_seen) : last_seen_(last_seen) {}
  ~AbandonAtPumpEnd() {
    if (last_seen_) last_seen_->abandon();
  }
  AbandonAtPumpEnd(const AbandonAtPumpEnd&) = delete;
  AbandonAtPumpEnd& operator=(const AbandonAtPumpEnd&) = delete;

 private:
  std::shared_ptr<JoinableQueue>& last_seen_;
};

}  // namespace

void _MultiprocessingInstrumentAbstract::_multiprocessing_pump() {
  std::shared_ptr<JoinableQueue> last_seen = multiprocessing_queue();
  const AbandonAtPumpEnd abandon_at_end(last_seen);
  const std::string ident = identification();
  // Set-up, once: the callable and the support's submission as they are now.
  std::function<WorkerResultPtr(const Json&)> apply_callable;
  try {
    if (multiprocessing_pool == nullptr) throw AttributeError("'NoneType' object has no attribute 'apply_async'");
    ApplyAsync apply = multiprocessing_pool->apply_async();
    if (!apply) throw TypeError("'NoneType' object is not callable");
    const std::string processing_callable = _get_multiprocessing_callable().value_or("");
    apply_callable = [apply, processing_callable](const Json& args) { return apply(processing_callable, args); };
  } catch (...) {
    // Without a pool nothing can run: the pump ends and lets the client's
    // cease go on.
    _logger_exception("MultiprocessingPump for %s resulted in an UnexpectedException(%s).", ident,
                      exception_text(std::current_exception()));
    return;
  }
  const double timeout_seconds = _timeout_seconds;
  WorkerResultPtr async_result;
  while (_multiprocessing_get_cease_requested() == std::optional<bool>(false)) {
    if (async_result) {
      async_result = _multiprocessing_retrieve(timeout_seconds, async_result);
    } else {
      if (auto queue = multiprocessing_queue()) last_seen = std::move(queue);
      async_result = _multiprocessing_anticipate(timeout_seconds, apply_callable);
    }
  }
  for (;;) {
    const std::shared_ptr<JoinableQueue> queue = multiprocessing_queue();
    if (!queue) {
      _logger_debug("MultiprocessingPump-QueueDrain for %s is Complete with Result(Success::QueueNone).", ident);
      break;
    }
    last_seen = queue;
    try {
      const std::size_t size = queue->qsize();
      _logger_debug("MultiprocessingPump-QueueDrain for %s Progressing with QueueSize(%i).", ident,
                    static_cast<long long>(size));
      (void)queue->get_nowait();
    } catch (const QueueEmpty&) {
      _logger_debug("MultiprocessingPump-QueueDrain for %s is Complete with Result(Success::QueueEmpty).", ident);
      break;
    } catch (...) {
      _logger_exception("MultiprocessingPump-QueueDrain for %s Progressing with IterationResult(UnexpectedException::%s).",
                        ident, exception_text(std::current_exception()));
      continue;
    }
    try {
      queue->task_done();
    } catch (...) {
      _logger_exception("MultiprocessingPump-QueueDrain for %s Progressing with IterationResult(UnexpectedException::%s).",
                        ident, exception_text(std::current_exception()));
      continue;
    }
    _logger_debug("MultiprocessingPump-QueueDrain for %s Progressing with IterationResult(Success::MarkedTaskDone).",
                  ident);
  }
  // Packages that come after the drain are dropped (the guard abandons the
  // queue), and the client's cease stops waiting for them.
}

void _MultiprocessingInstrumentAbstract::cease(double timeout_s) {
  const std::string ident = identification();
  _logger_verbose("MultiprocessingCease for %s Progressing.", ident);
  _multiprocessing_set_cease_requested(true);
  _logger_verbose("MultiprocessingCease-QueueJoin for %s Progressing.", ident);
  if (const std::shared_ptr<JoinableQueue> queue = multiprocessing_queue()) queue->join();
  _logger_verbose("MultiprocessingCease-QueueJoin for %s is Complete.", ident);
  _logger_verbose("MultiprocessingCease-ThreadJoin for %s Progressing.", ident);
  if (const std::shared_ptr<AgentThread> thread = multiprocessing_thread();
      thread && thread->is_started() && !thread->is_current()) {
    thread->join(timeout_s);
  }
  _logger_verbose("MultiprocessingCease-ThreadJoin for %s is Complete.", ident);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    _multiprocessing_queue.reset();
  }
  _logger_verbose("MultiprocessingCease for %s is Complete.", ident);
  InstrumentAbstract::cease(timeout_s);
}

void _MultiprocessingInstrumentAbstract::operator()(const Json& package) {
  if (const std::shared_ptr<JoinableQueue> queue = multiprocessing_queue()) queue->put(package);
}

}  // namespace qor
