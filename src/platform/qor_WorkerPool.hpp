// A pool of worker processes, and the helper those processes run.
//
// C++ cannot send a closure to another process, so a task is a NAME in a
// registry that the worker program fills (`register_worker_task`), and its
// arguments and result are JSON. A worker is the worker program (by default
// the running executable) started with posix_spawn and one argument, the
// helper command "--qor-worker-helper=<fd>", where <fd> is the descriptor of
// its task channel (one end of a Unix stream socket pair). The program's
// main recognises that command and runs `run_worker_helper(fd)` only.
//
// Channel frames are a 4-byte big-endian length and compact JSON text:
//   pool -> worker  {"initializer": name|null, "log_queue": bool,
//                    "maxtasksperchild": n|null}   once, first
//                   {"id": n, "task": name, "args": [...]}
//   worker -> pool  {"log": {name, levelno, levelname, message, created,
//                    threadName}}
//                   {"id": n, "result": value} | {"id": n, "error": text}
// A worker ends at the end of its channel, or after `maxtasksperchild`
// tasks, and the pool starts a fresh one in its place (which runs the
// initializer again). Log records of a worker are put on the pool's log
// queue, so they reach the agent's log with its own records.
//
// Threads: one slot thread per worker process ("WorkerPool-Slot-<n>"),
// which starts the worker, hands it one task at a time, passes its records
// on, and reaps it (waitpid for its own pid only). Each slot keeps one
// replacement started ahead (it runs the initializer and waits), so a
// worker's start-up does not stall the tasks after its last one; it takes
// no task before it is the slot's worker. A slot that cannot start a worker
// tries again after a few pauses, then is lost; the other slots take the
// tasks, and when the last slot is lost the queued tasks fail and new ones
// are refused, so no handle stays pending for ever. All public members are
// thread-safe; `apply_async` never blocks. `join` waits at most its time-out;
// `terminate` sends SIGTERM, then SIGKILL after a grace period, and reaps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_LoggingManager.hpp"
#include "common/qor_json.hpp"
#include "core/qor_threadingtools.hpp"

namespace qor {

// ---- the registries of the worker program ---------------------------------
using WorkerTask = std::function<Json(const Json& args)>;
using WorkerInitializer = std::function<void(const std::shared_ptr<LogQueue>& log_queue)>;
void register_worker_task(const std::string& name, WorkerTask task);
void register_worker_initializer(const std::string& name, WorkerInitializer initializer);
std::optional<WorkerTask> find_worker_task(std::string_view name);
std::optional<WorkerInitializer> find_worker_initializer(std::string_view name);

// ---- the helper command ---------------------------------------------------
inline constexpr std::string_view kWorkerHelperPrefix = "--qor-worker-helper=";
std::string worker_helper_argument(int channel_fd);
// The channel descriptor when `argument` is, as a whole, the helper command
// (the prefix and a decimal number that fits an int), else none.
std::optional<int> worker_helper_channel(std::string_view argument);
// The first argument of `argv` (the program path included) that is the
// helper command.
std::optional<int> worker_helper_channel_in(const std::vector<std::string>& argv);
// The worker's side: serves the channel until its end or its task limit.
// Raises when the channel fails or the first frame is not an init frame.
void run_worker_helper(int channel_fd);

// ---- framing (both sides) -------------------------------------------------
// Writes one frame; raises OSError on failure. Never raises SIGPIPE.
void write_worker_frame(int fd, const Json& message);
// Reads one frame; none at the end of the channel. Raises OSError on a
// failed read, ValueError on a frame that is too long or not JSON.
std::optional<Json> read_worker_frame(int fd);
inline constexpr std::uint32_t kWorkerFrameMaxBytes = 64u << 20;

// ---- results --------------------------------------------------------------
class WorkerAsyncResult {
 public:
  // The task's result. Raises TimeoutError("") when none came within
  // `timeout_s` (the handle stays pending), WorkerTaskError with the task's
  // failure text, or when the worker ended before it answered.
  Json get(double timeout_s);
  bool ready() const;

  void set_value(Json value);
  void set_error(std::string text);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  Json value_;
  std::optional<std::string> error_;
};
using WorkerResultPtr = std::shared_ptr<WorkerAsyncResult>;

class WorkerTaskError : public PyError {
 public:
  using PyError::PyError;
  std::string_view type_name() const override { return "WorkerTaskError"; }
};

// ---- the pool -------------------------------------------------------------
struct WorkerPoolOptions {
  int processes = 1;
  std::string initializer;                // registered name; empty: none
  std::shared_ptr<LogQueue> log_queue;    // records of the workers go here
  std::optional<int> maxtasksperchild;    // none: no limit
  std::string program;                    // empty: the running executable
  // The pauses before each further try when a slot cannot start a worker
  // in the place of one that ended; after the last the slot is lost.
  std::vector<double> respawn_pauses_s{0.1, 0.5, 2.0};
};

class WorkerPool {
 public:
  // Starts the workers. Raises ValueError("Number of processes must be at
  // least 1") for a size below 1 and OSError when a worker cannot start.
  explicit WorkerPool(WorkerPoolOptions options);
  // Ends what still runs: terminate, then join.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` with its positional `args`; raises ValueError("Pool not
  // running") once the pool is closed, and OSError once every slot is lost.
  WorkerResultPtr apply_async(const std::string& task, const Json& args);
  // No new task from now on; queued tasks still run, then the workers end.
  void close();
  // Waits for the end of every worker process (none: no limit); true when
  // they all ended.
  bool join(std::optional<double> timeout_s = std::nullopt);
  // SIGTERM to every live worker, SIGKILL after `grace_s`, then reaped;
  // tasks not yet run fail.
  void terminate(double grace_s = 5.0);

  int processes() const { return options_.processes; }
  // The pids of the workers that take tasks (tests).
  std::vector<pid_t> worker_pids() const;
  // How many worker processes were started in all (tests).
  int workers_started() const;
  // Every worker process started and not yet reaped, the ones started ahead
  // included (tests).
  std::vector<pid_t> live_pids() const;

 private:
  struct Task {
    std::uint64_t id;
    std::string name;
    Json args;
    WorkerResultPtr result;
  };
  void serve_slot(int slot, pid_t pid, int channel);
  // A worker in the place of one that ended, tried again after each pause;
  // none when the pool stopped meanwhile or every try failed (`failure`
  // then holds the last error's text).
  std::optional<pid_t> spawn_replacement(int slot, int* channel, std::string* failure);
  // A slot's end: with the last one, the tasks still queued fail.
  void end_slot(int slot, const std::string& failure);
  std::optional<Task> next_task();
  pid_t spawn_worker(int* channel);

  WorkerPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable stop_cv_;  // wakes the pauses between tries to start
  std::deque<Task> tasks_;
  bool closed_ = false;
  bool terminating_ = false;
  int serving_slots_ = 0;     // slots whose thread still serves
  std::string lost_failure_;  // why the last slot was lost
  std::uint64_t next_id_ = 1;
  int workers_started_ = 0;
  std::map<pid_t, int> live_;    // every worker process started and not yet reaped -> slot
  std::map<int, pid_t> active_;  // slot -> the worker that takes its tasks
  std::vector<std::shared_ptr<AgentThread>> slots_;
};

}  // namespace qor
