// Where every log record of the agent goes. The LoggingManager reads the
// "qor.Application.Log" settings when it is built (the level, rotation size
// and copies again at every change: follow_settings), gives the root logger the configured
// level and one queue handler, and owns the listener thread that takes the
// records off the queue in order and writes them to the console (optional)
// and the size-rotated log file, or, on the event-log branch, hands them to
// a JSON-lines event-log writer with a thread of its own.
//
// Ownership: the manager owns the queue (shared with the root logger's queue
// handler and with instruments that want it), the handlers and the threads.
// Thread-safety: producers on any thread only put finished records on the
// queue; the output handlers are used by the listener thread alone.
// Blocking: `neglect` blocks until the listener has written everything queued
// before it; the destructor stops a running listener the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/qor_logging.hpp"
#include "common/qor_logtools.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "settings/qor_PathRegister.hpp"

namespace qor {

class ObelonAgentSettings;

// A first-in-first-out queue of finished records; an empty slot is the end
// marker. The agent's own process uses InProcessLogQueue; a queue that
// crosses into worker processes implements the same interface (worker
// processes are not created on this platform yet).
class LogQueue {
 public:
  virtual ~LogQueue() = default;
  // Never blocks: the queue has no size bound.
  virtual void put(std::optional<LogRecord> record) = 0;
  // Waits while the queue is empty.
  virtual std::optional<LogRecord> get() = 0;
};

class InProcessLogQueue : public LogQueue {
 public:
  void put(std::optional<LogRecord> record) override;
  std::optional<LogRecord> get() override;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::optional<LogRecord>> items_;
};

// Marker of instruments that pass the log queue on to worker processes they
// create; the manager's post-register hook sets `log_queue`.
class WantsLogQueue {
 public:
  virtual ~WantsLogQueue() = default;
  std::shared_ptr<LogQueue> log_queue;
};

// Puts every record it is given on a queue; the record already carries its
// final message text.
class QueueHandler : public LogHandler {
 public:
  explicit QueueHandler(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::shared_ptr<LogQueue> queue_;
};

// Writes each formatted record and a line feed to a C stream (stderr by
// default) and flushes it.
class StreamHandler : public LogHandler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr) : stream_(stream) {}

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

// The logging manager's console writer: a stream writer that passes over
// the records below its least level (NOTSET: none). The queue listener
// ignores writers' levels, so the console's own level is kept here.
class ConsoleHandler : public StreamHandler {
 public:
  using StreamHandler::StreamHandler;
  void set_least_level(int level) { least_level_.store(level); }

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::atomic<int> least_level_{NOTSET};
};

// An append-only file that rotates by size: before a line is written, if the
// live file's size plus the line (line feed included) reaches `max_bytes`,
// ".{backup_count}" is dropped, each ".N" becomes ".N+1", the live file
// becomes ".1" and a new live file is started. `max_bytes` 0 or
// `backup_count` <= 0 never rotates. The file is opened with O_NOFOLLOW and
// created 0640. Not thread-safe beyond its own lock.
class RotatingFile {
 public:
  // Opens (creates) the live file; raises OSError when it cannot.
  RotatingFile(std::string path, long long max_bytes, long long backup_count);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `line` (which must end in its line feed), rotating first if due.
  void write_line(std::string_view line);
  // New limits for the next line on; a live file already past the new size
  // rotates at the next line.
  void set_limits(long long max_bytes, long long backup_count);
  long long max_bytes() const;
  long long backup_count() const;
  const std::string& path() const { return path_; }

 private:
  void open();
  void rotate();
  mutable std::mutex mutex_;
  std::string path_;
  long long max_bytes_;
  long long backup_count_;
  int fd_ = -1;
  long long size_ = 0;
};

class RotatingFileHandler : public LogHandler {
 public:
  RotatingFileHandler(std::string path, long long max_bytes, long long backup_count)
      : file_(std::move(path), max_bytes, backup_count) {}
  RotatingFile& file() { return file_; }

 protected:
  void emit(const LogRecord& record) override;

 private:
  RotatingFile file_;
};

// The structured event log: one JSON object per line, written by a thread of
// its own to a file rotated when it reaches MaxBytes. start/stop are driven
// by the application; events given before start wait, stop writes what was
// given before it and ends the thread.
class EventLogWriter {
 public:
  // Backups kept of the event log; the settings give no bound on this branch.
  static constexpr long long kBackupCount = 5;

  EventLogWriter(std::string path, long long max_bytes);
  ~EventLogWriter();
  EventLogWriter(const EventLogWriter&) = delete;
  EventLogWriter& operator=(const EventLogWriter&) = delete;

  void start();
  void stop();
  // Queues one event line (without its line feed).
  void write(std::string line);
  RotatingFile& file() { return file_; }

 private:
  void run();
  RotatingFile file_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::optional<std::string>> lines_;
  std::thread thread_;
};

// Turns each record into an event of the event log:
// {"timestamp": ..., "level": ..., "logger": ..., "thread": ..., "message": ...}.
// It uses neither a formatter nor a level.
class EventLogHandler : public LogHandler {
 public:
  explicit EventLogHandler(EventLogWriter& writer) : writer_(writer) {}
  static std::string event_line(const LogRecord& record);

 protected:
  void emit(const LogRecord& record) override;

 private:
  EventLogWriter& writer_;
};

// Takes records off a queue on a named thread and hands each to every
// handler in order, until the end marker arrives.
class QueueListener_ {
 public:
  QueueListener_(std::shared_ptr<LogQueue> queue, std::vector<std::shared_ptr<LogHandler>> handlers,
                 bool respect_handler_level = false, std::optional<std::string> name = std::nullopt);
  // Stops a running listener (see stop).
  ~QueueListener_();
  QueueListener_(const QueueListener_&) = delete;
  QueueListener_& operator=(const QueueListener_&) = delete;

  // Starts the listener thread; RuntimeError if one is running.
  void start();
  // Puts the end marker, then waits for the thread to end. Without a running
  // thread it raises RuntimeError after putting the marker.
  void stop();
  bool running() const { return thread_.joinable(); }
  const std::optional<std::string>& name() const { return name_; }

 private:
  void run();
  std::shared_ptr<LogQueue> queue_;
  std::vector<std::shared_ptr<LogHandler>> handlers_;
  bool respect_handler_level_;
  std::optional<std::string> name_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

class LoggingManager : public PostRegisterHookProvider, public LoggingClass {
 public:
  QOR_CLASS_NAME(LoggingManager)

  static constexpr std::string_view kShortTemplate = "%(asctime)s -/- %(message)s";
  static constexpr std::string_view kVerboseTemplate =
      "%(asctime)s [%(levelname)-8s] %(message)s <%(name)s> ~%(threadName)s~";

  // Reads the seven "qor.Application.Log" keys and builds everything;
  // starts nothing. `reactor` is accepted for the event-log branch and not
  // used. `console_stream` replaces stderr for the console handler.
  explicit LoggingManager(ObelonAgentSettings& settings, void* reactor = nullptr);
  LoggingManager(ObelonAgentSettings& settings, void* reactor, std::FILE* console_stream);
  // Stops a running listener and takes the queue handler off the root logger.
  ~LoggingManager() override;
  LoggingManager(const LoggingManager&) = delete;
  LoggingManager& operator=(const LoggingManager&) = delete;

  void post_register_hook(InstrumentAbstract& instrument) override;
  // Sets `log_queue` of an object that wants the log queue.
  void give_log_queue(WantsLogQueue& wants) const { wants.log_queue = queue_; }

  void listen();
  void neglect();
  // Gives the console writer a least level of its own: it then writes only
  // the records of `level` and above, while the log file keeps them all.
  // No effect without a console writer.
  void set_console_level(int level);

  // Reads "qor.Application.Log.Level", ".MaxBytes" and ".MaxCount" again
  // and gives the running writers what changed: the level of the root
  // logger and every writer, the file's rotation size and copies. A value
  // that cannot be used is refused with a WARNING line and the writers keep
  // what they had. Any thread.
  void follow_settings(ObelonAgentSettings& settings);
  // Whether `key` is one that follow_settings reads.
  static bool follows_key(std::string_view key);

  const std::shared_ptr<LogQueue>& queue() const { return queue_; }
  int level() const { return level_.load(); }
  // Present on the event-log branch only; the application starts and stops it.
  EventLogWriter* event_log_writer() const { return event_log_writer_.get(); }
  const std::string& listener_thread_name() const { return thread_name_; }

 private:
  void build_outputs(ObelonAgentSettings& settings, std::FILE* console_stream);
  void apply_level(int level);
  std::atomic<int> level_{DEBUG};
  bool use_event_log_ = false;
  std::shared_ptr<RotatingFileHandler> file_handler_;
  std::shared_ptr<LogQueue> queue_;
  std::shared_ptr<QueueHandler> queue_handler_;
  std::unique_ptr<EventLogWriter> event_log_writer_;
  std::shared_ptr<ConsoleHandler> console_handler_;
  std::string thread_name_;
  std::unique_ptr<QueueListener_> listener_;
  // The log file's path (and its numbered copies), held in the settings'
  // path register while this manager writes it.
  PathRegister::Hold log_path_hold_;
};

}  // namespace qor
