// The logging facility: named loggers under one root, levels 10..50,
// records built from a %-template and arguments only when the level passes,
// handlers with levels and formatters. Python logging semantics, our core.
//
// Loggers live for the whole process (get_logger returns the same object for
// a name every time). All operations are thread-safe; handlers are called on
// the logging thread and must serialise their own output.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_pytext.hpp"

namespace qor {

enum LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG" ... "CRITICAL", "NOTSET", else "Level %d".
std::string level_name(int level);
// A level given as a number or a level name ("INFO", "20" is not a name);
// raises ValueError("Unknown level: 'X'") for unknown names and TypeError
// for other kinds.
int level_from_json(const Json& level);

// What travels to the handlers: the message is already final text.
struct LogRecord {
  std::string name;          // logger name ("root" for the root logger)
  int levelno = NOTSET;
  std::string levelname;
  std::string message;       // template merged with its arguments, traceback appended
  double created = 0.0;      // seconds since the Unix epoch, microsecond precision
  std::string thread_name;   // name of the thread that made the record
};

// The name log records carry for the calling thread ("MainThread" for the
// process's first thread, "Thread-N" for unnamed ones). AgentThread sets it.
void set_current_thread_name(std::string name);
const std::string& current_thread_name();

class LogFormatter {
 public:
  // A %(name)s-style line template: asctime, levelname, levelno, message,
  // name, threadName, created, msecs.
  explicit LogFormatter(std::string line_template = "%(message)s");
  std::string format(const LogRecord& record) const;
  // "2024-03-05 14:07:09,042" in local time.
  static std::string asctime(double created);

 private:
  std::string template_;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  void set_level(int level) { level_.store(level); }
  int level() const { return level_.load(); }
  void set_formatter(std::shared_ptr<const LogFormatter> f);
  std::shared_ptr<const LogFormatter> formatter() const;
  // Formats and writes one record; failures are reported on stderr and the
  // record is dropped, never raised.
  void handle(const LogRecord& record);

 protected:
  virtual void emit(const LogRecord& record) = 0;
  std::string format(const LogRecord& record) const;

 private:
  std::atomic<int> level_{NOTSET};
  mutable std::mutex mutex_;
  std::shared_ptr<const LogFormatter> formatter_;
};

// Marker for the exc_info=True named argument: the traceback of the
// exception being handled is appended to the message.
struct ExcInfo {};
inline constexpr ExcInfo exc_info{};

class Logger {
 public:
  explicit Logger(std::string name);
  const std::string& name() const { return name_; }

  void set_level(int level) { level_.store(level); }
  int level() const { return level_.load(); }
  // The first level set on this logger or the root, NOTSET passes all.
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }

  void add_handler(std::shared_ptr<LogHandler> handler);
  void remove_handler(const std::shared_ptr<LogHandler>& handler);
  std::vector<std::shared_ptr<LogHandler>> handlers() const;

  template <class... A>
  void log(int level, std::string_view tmpl, const A&... args) const {
    if (!is_enabled_for(level)) return;
    emit_args(level, tmpl, make_args(args...), false);
  }
  template <class... A>
  void log(ExcInfo, int level, std::string_view tmpl, const A&... args) const {
    if (!is_enabled_for(level)) return;
    emit_args(level, tmpl, make_args(args...), true);
  }

  // Builds the record (template % args when there are arguments, so a
  // template without arguments keeps its "%" signs) and hands it to this
  // logger's handlers and then the root's. A template that fails to format
  // is reported on stderr ("--- Logging error ---") and dropped.
  void emit_args(int level, std::string_view tmpl, std::span<const PyArg> args,
                 bool with_traceback) const;
  // Hands a finished record to the handlers (used by the queue listener for
  // records that come from elsewhere).
  void handle(const LogRecord& record) const;

 private:
  template <class... A>
  static auto make_args(const A&... args) {
    return std::array<PyArg, sizeof...(A)>{PyArg(args)...};
  }
  std::string name_;
  std::atomic<int> level_{NOTSET};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// The logger of a dotted name; "" (or "root") is the root logger.
Logger& get_logger(std::string_view name = "");
Logger& root_logger();

}  // namespace qor
