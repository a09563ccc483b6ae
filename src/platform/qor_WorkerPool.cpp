/*
 * Runs named tasks in child processes and brings their answers and log records back to the caller.
 * A pool keeps one thread per slot, and that thread holds one end of a socket pair whose other end
 * is its worker's channel; length-prefixed JSON frames pass over it. The first frame configures
 * the worker, then the slot sends one task at a time and reads log frames until the answer comes,
 * so answers need no matching by id. The mutex guards the task queue, the stop flags and the pid
 * maps that callers and slots share. Stopping goes from close to join, with terminate for work
 * that does not end in time.
 */
#include "platform/qor_WorkerPool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_logging.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_PlatformFacts.hpp"

extern char** environ;

namespace qor {
namespace {

// The descriptor the channel has in a worker.
constexpr int kWorkerChannelFd = 3;

// The transparent comparator lets the find functions look up a string_view without building a
// string. Both maps are touched under the one mutex.
struct WorkerRegistries {
  std::mutex mutex;
  std::map<std::string, WorkerTask, std::less<>> tasks;
  std::map<std::string, WorkerInitializer, std::less<>> initializers;
};
// The static is built at the first call, so registrations made by static initializers elsewhere
// find it ready whatever the order of initialization.
WorkerRegistries& worker_registries() {
  static WorkerRegistries r;
  return r;
}

// One send may take fewer bytes than asked, so the loop advances until the whole buffer is out.
// MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default end
// the process.
void worker_send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      qor::raise_os_error(errno, "worker channel");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// False at the end of the channel before the first byte.
bool worker_recv_all(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      qor::raise_os_error(errno, "worker channel");
    }
    // A zero from recv is the peer's orderly end. Before the first byte it is a normal end of the
    // channel; after some bytes a frame was cut, which is an error.
    if (n == 0) {
      if (got == 0) return false;
      throw OSError("the worker channel ended inside a frame");
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The keys here are the ones worker_record_from_json requires on the pool's side, so the two must
// change together.
Json worker_record_to_json(const LogRecord& record) {
  Json out = Json::object();
  out["name"] = record.name;
  out["levelno"] = record.levelno;
  out["levelname"] = record.levelname;
  out["message"] = record.message;
  out["created"] = record.created;
  out["threadName"] = record.thread_name;
  return out;
}

// A missing key or a value of the wrong type gives nullopt, so one bad record is dropped and the
// slot that reads it goes on.
std::optional<LogRecord> worker_record_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  LogRecord record;
  try {
    record.name = value.at("name").get<std::string>();
    record.levelno = value.at("levelno").get<int>();
    record.levelname = value.at("levelname").get<std::string>();
    record.message = value.at("message").get<std::string>();
    record.created = value.at("created").get<double>();
    record.thread_name = value.at("threadName").get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return record;
}

// The worker's view of the agent's log queue: every record goes over the
// channel; frames from several threads do not interleave.
class ChannelLogQueue final : public LogQueue {
 public:
  // The mutex is shared with run_worker_helper, which holds it while writing an answer, so a
  // record logged by another thread cannot land inside an answer frame.
  ChannelLogQueue(int fd, std::shared_ptr<std::mutex> write_mutex) : fd_(fd), write_mutex_(std::move(write_mutex)) {}
  void put(std::optional<LogRecord> record) override {
    if (!record) return;
    Json frame = Json::object();
    frame["log"] = worker_record_to_json(*record);
    std::lock_guard<std::mutex> lock(*write_mutex_);
    try {
      write_worker_frame(fd_, frame);
    } catch (const std::exception&) {
      // The pool has gone; the record has nowhere to go.
    }
  }
  std::optional<LogRecord> get() override { throw NotImplementedError("a worker does not read the log queue"); }

 private:
  int fd_;
  std::shared_ptr<std::mutex> write_mutex_;
};

class WorkerSlotThread final : public AgentThread {
 public:
  WorkerSlotThread(std::string name, std::function<void()> body) : AgentThread(std::move(name)), body_(std::move(body)) {}

 protected:
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

// Waits until the child has ended, going on after a signal interrupts the wait. Without this wait
// an ended child would stay behind as a zombie.
void worker_reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void register_worker_task(const std::string& name, WorkerTask task) {
  std::lock_guard<std::mutex> lock(worker_registries().mutex);
  // Registering a name again replaces the earlier task.
  worker_registries().tasks[name] = std::move(task);
}

void register_worker_initializer(const std::string& name, WorkerInitializer initializer) {
  std::lock_guard<std::mutex> lock(worker_registries().mutex);
  worker_registries().initializers[name] = std::move(initializer);
}

// Hands out a copy, so the task runs without the registry lock and may itself register or look up
// tasks.
std::optional<WorkerTask> find_worker_task(std::string_view name) {
  std::lock_guard<std::mutex> lock(worker_registries().mutex);
  const auto it = worker_registries().tasks.find(name);
  if (it == worker_registries().tasks.end()) return std::nullopt;
  return it->second;
}

std::optional<WorkerInitializer> find_worker_initializer(std::string_view name) {
  std::lock_guard<std::mutex> lock(worker_registries().mutex);
  const auto it = worker_registries().initializers.find(name);
  if (it == worker_registries().initializers.end()) return std::nullopt;
  return it->second;
}

std::string worker_helper_argument(int channel_fd) {
  return std::string(kWorkerHelperPrefix) + std::to_string(channel_fd);
}

std::optional<int> worker_helper_channel(std::string_view argument) {
  if (!argument.starts_with(kWorkerHelperPrefix)) return std::nullopt;
  const std::string_view digits = argument.substr(kWorkerHelperPrefix.size());
  // Nine digits at most keep the number within an int (999999999 is below 2147483647), so the
  // conversion below cannot overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int fd = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  return fd;
}

std::optional<int> worker_helper_channel_in(const std::vector<std::string>& argv) {
  for (const std::string& argument : argv) {
    if (const auto fd = worker_helper_channel(argument)) return fd;
  }
  return std::nullopt;
}

// A frame is a four-byte big-endian length followed by compact JSON: a text of 300 bytes starts
// with 00 00 01 2C. The size is checked before it is narrowed to 32 bits. This function takes no
// lock, so threads sharing a channel must hold a common mutex around the call.
void write_worker_frame(int fd, const Json& message) {
  const std::string text = json_dumps(message, json_compact_options());
  if (text.size() > kWorkerFrameMaxBytes) throw ValueError("a worker frame is too long");
  const auto n = static_cast<std::uint32_t>(text.size());
  const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
  std::string frame(head, 4);
  frame += text;
  worker_send_all(fd, frame.data(), frame.size());
}

// Gives nullopt when the channel ends between two frames; an end inside a frame throws. Callers
// rely on this to tell a finished peer from a broken one.
std::optional<Json> read_worker_frame(int fd) {
  unsigned char head[4];
  if (!worker_recv_all(fd, reinterpret_cast<char*>(head), 4)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Checked before the buffer is allocated, so a wrong length cannot ask for up to 4 GiB.
  if (n > kWorkerFrameMaxBytes) throw ValueError("a worker frame is too long");
  std::string text(n, '\0');
  // The receive returns false when the channel ends right after the header. No body byte has come
  // then, but the frame is still incomplete, so this counts as an error too.
  if (n > 0 && !worker_recv_all(fd, text.data(), n)) throw OSError("the worker channel ended inside a frame");
  return json_loads(text);
}

// The worker's main loop: one init frame, then task frames until the pool ends the channel or the
// task limit is reached. An unknown initializer, or one that throws, ends the loop before any task
// runs, whereas an unknown or throwing task becomes an error answer and the worker goes on.
void run_worker_helper(int channel_fd) {
  const std::optional<Json> init = read_worker_frame(channel_fd);
  if (!init) return;  // the pool went away before it said anything
  if (!init->is_object() || !init->contains("initializer")) throw ValueError("the first worker frame is no init frame");
  auto write_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<LogQueue> log_queue;
  if (init->value("log_queue", false)) log_queue = std::make_shared<ChannelLogQueue>(channel_fd, write_mutex);
  const Json& initializer = init->at("initializer");
  // A null initializer, which the pool sends when none is configured, is skipped.
  if (initializer.is_string()) {
    const auto found = find_worker_initializer(initializer.get<std::string>());
    if (!found) throw KeyError("no worker initializer " + py_str_repr(initializer.get<std::string>()));
    (*found)(log_queue);
  }
  std::optional<long long> limit;
  if (init->contains("maxtasksperchild") && init->at("maxtasksperchild").is_number_integer()) {
    limit = init->at("maxtasksperchild").get<long long>();
  }
  long long done = 0;
  for (;;) {
    const std::optional<Json> frame = read_worker_frame(channel_fd);
    if (!frame) return;
    Json reply = Json::object();
    reply["id"] = frame->value("id", Json(nullptr));
    try {
      const std::string name = frame->at("task").get<std::string>();
      const auto task = find_worker_task(name);
      if (!task) throw KeyError("no worker task " + py_str_repr(name));
      reply["result"] = (*task)(frame->value("args", Json::array()));
    } catch (const std::exception& e) {
      reply.erase("result");
      reply["error"] = std::string(e.what());
    }
    {
      // Only the write is locked; the task itself runs unlocked, since its own log records need
      // this mutex and would otherwise deadlock.
      std::lock_guard<std::mutex> lock(*write_mutex);
      write_worker_frame(channel_fd, reply);
    }
    ++done;
    // Failed tasks count too. The slot keeps the same count for its worker, so both sides agree on
    // the last task: with a limit of 2 the worker returns after its second answer and the slot
    // sends it no third task.
    if (limit && *limit > 0 && done >= *limit) return;
  }
}

// ---------------------------------------------------------------------------

Json WorkerAsyncResult::get(double timeout_s) {
  // A negative timeout counts as zero and just checks the present state. The predicate covers an
  // outcome set before the wait began as well as spurious wakeups. The value is returned as a
  // copy, so get can be called again.
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(timeout_s, 0.0)));
  if (!cv_.wait_until(lock, deadline, [this] { return ready_; })) throw TimeoutError("");
  if (error_) throw WorkerTaskError(*error_);
  return value_;
}

bool WorkerAsyncResult::ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

void WorkerAsyncResult::set_value(Json value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first outcome wins; a later value or error is ignored, so a caller that has seen a
    // result cannot see it change.
    if (ready_) return;
    value_ = std::move(value);
    ready_ = true;
  }
  cv_.notify_all();
}

void WorkerAsyncResult::set_error(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) return;
    error_ = std::move(text);
    ready_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {
  if (options_.processes < 1) throw ValueError("Number of processes must be at least 1");
  if (options_.program.empty()) options_.program = platform_facts().executable;
  // The first workers start here, so a pool that cannot start fails now.
  std::vector<std::pair<pid_t, int>> first;
  // If the third of four spawns fails, the two running workers are closed, killed and reaped here,
  // because the destructor does not run for an object whose constructor threw.
  try {
    for (int i = 0; i < options_.processes; ++i) {
      int channel = -1;
      const pid_t pid = spawn_worker(&channel);
      first.emplace_back(pid, channel);
    }
  } catch (...) {
    for (const auto& [pid, channel] : first) {
      ::close(channel);
      ::kill(pid, SIGKILL);
      worker_reap(pid);
    }
    throw;
  }
  // The slot count and the maps are filled before any thread starts. A slot ending early would
  // otherwise bring the count to zero while others were still to come, and the maps are written
  // here without the mutex.
  serving_slots_ = options_.processes;
  for (int i = 0; i < options_.processes; ++i) {
    const auto [first_pid, first_channel] = first[static_cast<std::size_t>(i)];
    live_[first_pid] = i;
    active_[i] = first_pid;
    auto body = [this, i, pid = first_pid, channel = first_channel]() mutable { serve_slot(i, pid, channel); };
    slots_.push_back(std::make_shared<WorkerSlotThread>("WorkerPool-Slot-" + std::to_string(i), std::move(body)));
  }
  for (const auto& thread : slots_) thread->start();
}

// Slots that are already finished are just joined. Otherwise tasks still queued are failed and
// workers get one second before SIGKILL; the last join has no limit, because the slot threads use
// this object until they end.
WorkerPool::~WorkerPool() {
  close();
  if (!join(0.0)) terminate(1.0);
  join(std::nullopt);
}

// One slot: hands its worker one task at a time, passes its records on, and
// puts the replacement started ahead in place of a worker that ended.
void WorkerPool::serve_slot(int slot, pid_t pid, int channel) {
  // However the slot ends (an escaped exception included), the pool learns
  // of it, so its tasks cannot wait for a slot that is gone.
  std::string failure;
  // Declared after `failure`, so it is destroyed first and still reads the last text written
  // there.
  struct SlotEnd {
    WorkerPool* pool;
    int slot;
    const std::string& failure;
    ~SlotEnd() { pool->end_slot(slot, failure); }
  } slot_end{this, slot, failure};
  const auto pass_record = [this](const Json& reply) {
    if (!options_.log_queue) return;
    if (const auto record = worker_record_from_json(reply.at("log"))) options_.log_queue->put(*record);
  };
  // Ends a worker's channel, takes its last records and reaps it.
  const auto retire = [this, &pass_record](pid_t retired, int retired_channel) {
    ::shutdown(retired_channel, SHUT_WR);
    // The half-closed channel makes the worker's next read see the end, while its remaining frames
    // can still arrive. Reading until the worker's own end closes therefore also waits for a
    // running task to finish; answers met here are dropped and log records are passed on.
    try {
      while (const std::optional<Json> reply = read_worker_frame(retired_channel)) {
        if (reply->contains("log")) pass_record(*reply);
      }
    } catch (const std::exception&) {
    }
    ::close(retired_channel);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.erase(retired);
    }
    worker_reap(retired);
  };
  // Starts the next worker while the current one still serves, so reaching the task limit costs no
  // start-up wait. A failed start is not an error: the standby stays 0 and spawn_replacement tries
  // again when a worker is needed.
  const auto start_standby = [this, slot](pid_t* standby, int* standby_channel) {
    *standby = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (terminating_ || closed_) return;
    }
    try {
      *standby = spawn_worker(standby_channel);
    } catch (const std::exception&) {
      *standby = 0;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A standby is listed as live though it serves no slot yet, so terminate signals it as well.
    live_[*standby] = slot;
  };
  const bool limited = options_.maxtasksperchild && *options_.maxtasksperchild > 0;
  pid_t standby = 0;
  int standby_channel = -1;
  if (limited) start_standby(&standby, &standby_channel);
  for (;;) {
    int tasks_done = 0;
    bool worker_ended = false;
    while (!worker_ended) {
      // Waits for a task; nullopt means the pool is stopping, and leaves the loop with the worker
      // still running.
      std::optional<Task> task = next_task();
      if (!task) break;
      Json frame = Json::object();
      frame["id"] = task->id;
      frame["task"] = task->name;
      frame["args"] = task->args;
      bool answered = false;
      try {
        write_worker_frame(channel, frame);
        // Log frames may come in any number before the answer, so reading goes on until a result
        // or an error arrives or the channel ends.
        while (!answered) {
          const std::optional<Json> reply = read_worker_frame(channel);
          if (!reply) break;
          if (reply->contains("log")) {
            pass_record(*reply);
          } else if (reply->contains("error")) {
            const Json& error = reply->at("error");
            task->result->set_error(error.is_string() ? error.get<std::string>() : json_dumps(error));
            answered = true;
          } else {
            task->result->set_value(reply->value("result", Json(nullptr)));
            answered = true;
          }
        }
      } catch (const std::exception&) {
      }
      // Reached when the channel ended or a read or write threw. The task is failed and not handed
      // to another worker, since it may already have run in part.
      if (!answered) {
        task->result->set_error("the worker process ended before it answered");
        worker_ended = true;
      }
      // A worker at its task limit ends by itself after its answer.
      ++tasks_done;
      if (limited && tasks_done >= *options_.maxtasksperchild) worker_ended = true;
    }
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A closed pool with tasks left is not done: a slot whose worker just ended must get another
      // one to help empty the queue.
      done = terminating_ || (closed_ && tasks_.empty());
      if (!done && standby > 0) active_[slot] = standby;
      else active_.erase(slot);
    }
    // `pid` and `channel` still name the old worker here, so it must be retired before they are
    // overwritten with the replacement.
    retire(pid, channel);
    if (done) break;
    if (standby > 0) {
      pid = standby;
      channel = standby_channel;
    } else {
      const std::optional<pid_t> replacement = spawn_replacement(slot, &channel, &failure);
      if (!replacement) return;  // the other slots take the tasks left
      pid = *replacement;
    }
    // The standby has become the current worker. Without this reset a failed start, or the retire
    // after the loop, would act on the wrong process.
    standby = 0;
    if (limited) start_standby(&standby, &standby_channel);
  }
  // A standby that was never put to work is ended like any other worker.
  if (standby > 0) retire(standby, standby_channel);
}

// Makes one attempt more than there are pauses: with pauses of 1 and 2 seconds it tries, waits 1,
// tries, waits 2, tries a last time and gives up. On giving up, `failure` holds the last error for
// end_slot; a stop clears it, as ending is then no fault of the spawn.
std::optional<pid_t> WorkerPool::spawn_replacement(int slot, int* channel, std::string* failure) {
  for (std::size_t tries = 0;; ++tries) {
    try {
      const pid_t pid = spawn_worker(channel);
      std::lock_guard<std::mutex> lock(mutex_);
      live_[pid] = slot;
      active_[slot] = pid;
      failure->clear();
      return pid;
    } catch (const std::exception& e) {
      *failure = e.what();
    }
    if (tries >= options_.respawn_pauses_s.size()) return std::nullopt;
    const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(options_.respawn_pauses_s[tries], 0.0)));
    // The pause has its own condition variable because apply_async wakes a single waiter on `cv_`.
    // A slot pausing here has no worker, and if it took that wakeup an idle slot could sleep on
    // beside a queued task.
    std::unique_lock<std::mutex> lock(mutex_);
    // A stop ends the pause; with nothing left to run the slot is done.
    if (stop_cv_.wait_for(lock, pause, [this] { return terminating_ || (closed_ && tasks_.empty()); })) {
      failure->clear();
      return std::nullopt;
    }
  }
}

void WorkerPool::end_slot(int slot, const std::string& failure) {
  std::deque<Task> orphaned;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.erase(slot);
    // While other slots serve, they take the queue. The last one to end must fail what is left, or
    // callers would wait for answers nobody can give.
    if (--serving_slots_ > 0) return;
    lost_failure_ = failure.empty() ? std::string("the slot ended") : failure;
    text = "the pool has no worker process left: " + lost_failure_;
    // Emptied under the same lock that brought the count to zero, so apply_async either queued its
    // task before this swap or sees zero slots and throws. The errors are set after the lock is
    // released.
    orphaned.swap(tasks_);
  }
  for (Task& task : orphaned) task.result->set_error(text);
}

pid_t WorkerPool::spawn_worker(int* channel) {
  int pair[2];
  // Close-on-exec keeps both ends out of processes that other threads spawn meanwhile. A stray
  // copy of a worker's end would hold the channel open after that worker died, and its slot would
  // go on waiting.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) qor::raise_os_error(errno, "socketpair");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The file actions run in the order they are added. The channel must be copied to its fixed
  // number, which also drops close-on-exec from the copy, before the next action closes every
  // descriptor from 4 up, the original perhaps among them.
  posix_spawn_file_actions_adddup2(&actions, pair[1], kWorkerChannelFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerChannelFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A child inherits the spawning thread's signal mask, and ignored signals stay ignored across
  // exec. The empty mask and the default actions let SIGTERM from terminate reach the worker
  // whatever this process has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags the mask and the default set stored above would have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string helper = worker_helper_argument(kWorkerChannelFd);
  std::vector<char*> argv{const_cast<char*>(options_.program.c_str()), const_cast<char*>(helper.c_str()), nullptr};
  pid_t pid = 0;
  // The parent's copy of the worker's end is closed right after this, on success and failure
  // alike; kept open, it would hide the worker's end from the slot's reads.
  const int rc = posix_spawn(&pid, options_.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  // posix_spawn returns its error number and does not report it through errno.
  if (rc != 0) {
    ::close(pair[0]);
    qor::raise_os_error(rc, options_.program);
  }
  Json init = Json::object();
  init["initializer"] = options_.initializer.empty() ? Json(nullptr) : Json(options_.initializer);
  init["log_queue"] = options_.log_queue != nullptr;
  init["maxtasksperchild"] = options_.maxtasksperchild ? Json(*options_.maxtasksperchild) : Json(nullptr);
  // The worker is in neither pid map yet, so if the init frame cannot be sent no one else would
  // end it; it is killed and reaped here.
  try {
    write_worker_frame(pair[0], init);
  } catch (...) {
    ::close(pair[0]);
    ::kill(pid, SIGKILL);
    worker_reap(pid);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++workers_started_;
  }
  *channel = pair[0];
  return pid;
}

std::optional<WorkerPool::Task> WorkerPool::next_task() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Closing does not stop the handing out of tasks: the queue is emptied first, and nullopt comes
  // once nothing is left. Termination returns nullopt even with tasks queued.
  cv_.wait(lock, [this] { return terminating_ || closed_ || !tasks_.empty(); });
  if (terminating_ || tasks_.empty()) return std::nullopt;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

WorkerResultPtr WorkerPool::apply_async(const std::string& task, const Json& args) {
  auto result = std::make_shared<WorkerAsyncResult>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || terminating_) throw ValueError("Pool not running");
    if (serving_slots_ == 0) throw OSError("the pool has no worker process left: " + lost_failure_);
    // A bare argument is wrapped into a list, so 5 reaches the task as [5]; an array is passed as
    // it is.
    tasks_.push_back(Task{next_id_++, task, args.is_array() ? args : Json::array({args}), result});
  }
  cv_.notify_one();
  return result;
}

void WorkerPool::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // Idle slots wait on `cv_` and slots between spawn attempts on `stop_cv_`, so both need waking
  // to notice the flag.
  cv_.notify_all();
  stop_cv_.notify_all();
}

// The timeout covers all slots together: of 10 seconds, if the first thread takes 4, the second
// gets 6. Once it is used up, the remaining threads are still checked with a wait of zero. No
// timeout means waiting without limit, and that returns only after a stop, since slots otherwise
// wait for tasks.
bool WorkerPool::join(std::optional<double> timeout_s) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& thread : slots_) {
    std::optional<double> left;
    if (timeout_s) {
      const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      left = std::max(0.0, *timeout_s - spent);
    }
    if (!thread->join(left)) return false;
  }
  return true;
}

void WorkerPool::terminate(double grace_s) {
  std::deque<Task> dropped;
  std::vector<pid_t> pids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before any signal goes out, so a slot that sees its worker die finds the flag and ends
    // without starting a replacement.
    terminating_ = true;
    dropped.swap(tasks_);
    for (const auto& [pid, slot] : live_) pids.push_back(pid);
  }
  cv_.notify_all();
  stop_cv_.notify_all();
  // These are the tasks no slot had taken. One already running is failed by its slot when the
  // worker's channel ends without an answer.
  for (Task& task : dropped) task.result->set_error("the pool was terminated");
  // A slot drops its pid from `live_` before it reaps it, so no pid here
  // can have been reused.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [pid, slot] : live_) ::kill(pid, SIGTERM);
  }
  // Waits without the mutex, which the slots need in order to retire their workers. Those still
  // live after the grace time get SIGKILL, and a later join collects their threads.
  if (join(grace_s)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [pid, slot] : live_) ::kill(pid, SIGKILL);
}

// Lists the workers now serving a slot, without standbys; live_pids also has the standbys and the
// workers being retired.
std::vector<pid_t> WorkerPool::worker_pids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pid_t> out;
  for (const auto& [slot, pid] : active_) out.push_back(pid);
  return out;
}

// Counts every worker that was started and sent its init frame, replacements and standbys
// included, so it can exceed the number of slots.
int WorkerPool::workers_started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_started_;
}

std::vector<pid_t> WorkerPool::live_pids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pid_t> out;
  for (const auto& [pid, slot] : live_) out.push_back(pid);
  return out;
}

}  // namespace qor
