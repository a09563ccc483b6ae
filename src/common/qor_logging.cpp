/*
 * Turns log calls into records and hands them to handlers. Logger::emit_args builds the message
 * and fills in the record, then Logger::handle offers it to the logger's own handlers and after
 * them to the root's; LogHandler::handle runs emit, which can use LogFormatter to lay out the
 * line. The hierarchy has two levels, a named logger and the root, and dots in a name create no
 * parents. A failure to build the message or in a handler's emit is written to stderr instead of
 * reaching the code that logged. Loggers live until the process ends, so references to them stay
 * valid.
 */
#include "common/qor_logging.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"

namespace qor {

namespace {

// The table maps names to levels in one direction: "WARN" reads as WARNING, but level_name gives
// back "WARNING". Matching is case-sensitive.
struct LevelNameEntry {
  std::string_view name;
  int level;
};

// The names a level may be given by; "WARN" and "FATAL" are the facility's
// historical aliases.
constexpr LevelNameEntry kLevelNames[] = {
    {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}, {"ERROR", ERROR}, {"WARN", WARNING},
    {"WARNING", WARNING},   {"INFO", INFO},      {"DEBUG", DEBUG}, {"NOTSET", NOTSET},
};

// Reports a failure of the facility itself; the record is dropped.
void report_logging_error(std::string_view what) {
  std::string text = "--- Logging error ---\n";
  text.append(what);
  if (text.back() != '\n') text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Must run inside a catch block, because a bare throw with no active exception ends the process.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string text = exception_type_name(e);
    if (*e.what()) text.append(": ").append(e.what());
    return text;
  } catch (...) {
    return "unknown failure";
  }
}

double now_created() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<double>(us) / 1e6;
}

// On Linux the main thread's kernel id equals the process id.
bool is_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

// Numbers are given out when a thread's name is first asked for, not when the thread starts; the
// first is "Thread-1".
std::atomic<int> g_thread_counter{0};

// `set` is separate from the text so that an explicitly chosen empty name is kept and not replaced
// by a generated one.
struct ThreadName {
  std::string name;
  bool set = false;
};
thread_local ThreadName t_thread_name;

}  // namespace

// ---------------------------------------------------------------------------
// Levels

std::string level_name(int level) {
  switch (level) {
    case CRITICAL: return "CRITICAL";
    case ERROR: return "ERROR";
    case WARNING: return "WARNING";
    case INFO: return "INFO";
    case DEBUG: return "DEBUG";
    case NOTSET: return "NOTSET";
    default: return "Level " + std::to_string(level);
  }
}

// True and false count as 1 and 0, as in Python. A float such as 20.0 is a TypeError, and the
// string "20" is a ValueError because strings are looked up by name.
int level_from_json(const Json& level) {
  if (level.is_boolean()) return level.get<bool>() ? 1 : 0;
  if (level.is_number_integer()) return level.get<int>();
  if (level.is_string()) {
    const auto& text = level.get_ref<const std::string&>();
    for (const auto& entry : kLevelNames) {
      if (entry.name == text) return entry.level;
    }
    throw ValueError("Unknown level: " + py_str_repr(text));
  }
  throw TypeError("Level not an integer or a valid string: " + py_repr(level));
}

// ---------------------------------------------------------------------------
// Thread names

void set_current_thread_name(std::string name) {
  t_thread_name.name = std::move(name);
  t_thread_name.set = true;
}

// The reference points to the calling thread's own storage: it ends with the thread, and a later
// set_current_thread_name changes the text behind it.
const std::string& current_thread_name() {
  if (!t_thread_name.set) {
    t_thread_name.name =
        is_main_thread() ? "MainThread" : "Thread-" + std::to_string(++g_thread_counter);
    t_thread_name.set = true;
  }
  return t_thread_name.name;
}

// ---------------------------------------------------------------------------
// Formatter

LogFormatter::LogFormatter(std::string line_template) : template_(std::move(line_template)) {}

std::string LogFormatter::asctime(double created) {
  // Rounding to whole microseconds first keeps a time such as 12.345, which a double may hold
  // slightly low, from printing as 344 ms.
  long long us = std::llround(created * 1e6);
  long long secs = us / 1000000;
  long long rest = us % 1000000;
  // Division truncates toward zero, so times before 1970 borrow a second: -0.25 gives rest
  // -250000, which becomes 750000 with secs -1, printed as ",750".
  if (rest < 0) {
    rest += 1000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(rest / 1000));
  return buf;
}

namespace {

// Pads `text` to `width` code points, on the right when `left` is set.
void append_padded(std::string& out, std::string_view text, int width, bool left) {
  int length = 0;
  for (unsigned char c : text) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so "é" counts as one although it takes two bytes.
    if ((c & 0xC0) != 0x80) ++length;
  }
  int fill = width > length ? width - length : 0;
  if (!left) out.append(static_cast<size_t>(fill), ' ');
  out.append(text);
  if (left) out.append(static_cast<size_t>(fill), ' ');
}

}  // namespace

// Copies literal text and expands each "%(key)..." placeholder in one pass. The constructor does
// not check the template, so a bad one throws here, when a record is formatted: ValueError for
// broken syntax, KeyError for an unknown key.
std::string LogFormatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(template_.size() + record.message.size() + 32);
  std::string_view t = template_;
  size_t i = 0;
  while (i < t.size()) {
    size_t pct = t.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, pct - i));
    if (pct + 1 < t.size() && t[pct + 1] == '%') {
      out.push_back('%');
      i = pct + 2;
      continue;
    }
    if (pct + 1 >= t.size() || t[pct + 1] != '(') {
      throw ValueError("unsupported format character in log line template");
    }
    size_t close = t.find(')', pct + 2);
    if (close == std::string_view::npos) throw ValueError("incomplete format key");
    std::string_view key = t.substr(pct + 2, close - pct - 2);
    // The conversion directive after the key: flags, width, precision, conversion.
    size_t j = close + 1;
    while (j < t.size() && std::string_view("-+ 0#").find(t[j]) != std::string_view::npos) ++j;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j < t.size() && t[j] == '.') {
      ++j;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    }
    if (j >= t.size()) throw ValueError("incomplete format");
    // For "%(levelname)-8s" this is "-8s": the length j - close counts the characters after ")" up
    // to and including the conversion at j.
    std::string_view directive = t.substr(close + 1, j - close);  // includes the conversion

    std::string text_value;
    bool is_text = true;
    double number = 0.0;
    long long integer = 0;
    bool is_integer = false;
    if (key == "message") {
      text_value = record.message;
    } else if (key == "asctime") {
      text_value = asctime(record.created);
    } else if (key == "levelname") {
      text_value = record.levelname;
    } else if (key == "name") {
      text_value = record.name;
    } else if (key == "threadName") {
      text_value = record.thread_name;
    } else if (key == "levelno") {
      is_text = false;
      is_integer = true;
      integer = record.levelno;
    } else if (key == "created") {
      is_text = false;
      number = record.created;
    } else if (key == "msecs") {
      is_text = false;
      long long us = std::llround(record.created * 1e6);
      // The double modulo keeps the result in 0 to 999.999 for negative times too: 12.345678 gives
      // 345.678, and -0.25 gives 750.0.
      number = static_cast<double>(((us % 1000000) + 1000000) % 1000000) / 1000.0;
    } else if (key == "process") {
      is_text = false;
      is_integer = true;
      integer = ::getpid();
    } else {
      throw KeyError(py_str_repr(key));
    }

    // Fast path for the plain and padded text placeholders of the line templates.
    bool simple = is_text && t[j] == 's';
    bool left = false;
    int width = 0;
    if (simple) {
      // "-8" means left-aligned in 8 columns, and an empty string means width 0. Anything else,
      // such as a precision in ".5s", clears `simple` and goes through py_format.
      std::string_view flags_width = directive.substr(0, directive.size() - 1);
      if (!flags_width.empty() && flags_width[0] == '-') {
        left = true;
        flags_width.remove_prefix(1);
      }
      for (char c : flags_width) {
        if (c < '0' || c > '9') {
          simple = false;
          break;
        }
        width = width * 10 + (c - '0');
      }
    }
    if (simple) {
      append_padded(out, text_value, width, left);
    } else {
      // The key is already resolved, so it is dropped and the value goes in as the one positional
      // argument: "%(levelno)03d" becomes "%03d".
      std::string one = "%";
      one.append(directive);
      if (is_text) {
        const PyArg arg(text_value);
        out.append(py_format(one, std::span<const PyArg>(&arg, 1)));
      } else if (is_integer) {
        const PyArg arg(integer);
        out.append(py_format(one, std::span<const PyArg>(&arg, 1)));
      } else {
        const PyArg arg(number);
        out.append(py_format(one, std::span<const PyArg>(&arg, 1)));
      }
    }
    i = j + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Handler

void LogHandler::set_formatter(std::shared_ptr<const LogFormatter> f) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(f);
}

std::shared_ptr<const LogFormatter> LogHandler::formatter() const {
  std::lock_guard lock(mutex_);
  return formatter_;
}

std::string LogHandler::format(const LogRecord& record) const {
  // Takes a shared copy under the lock and formats outside it, so set_formatter can swap the
  // formatter meanwhile without destroying the one in use. With no formatter, the line is the bare
  // message.
  auto f = formatter();
  if (!f) return record.message;
  return f->format(record);
}

// Catches everything, so one failing handler does not keep the record from the handlers after it.
// The handler's level is not tested here; Logger::handle does that.
void LogHandler::handle(const LogRecord& record) {
  try {
    emit(record);
  } catch (...) {
    report_logging_error(describe_current_exception() + "\nMessage: " + py_str_repr(record.message) +
                         "\nLogged from logger " + py_str_repr(record.name));
  }
}

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(std::string name) : name_(std::move(name)) {}

// NOTSET means inherit, and the root is the one place to inherit from: "a.b" does not consult "a".
// Relaxed loads suffice because the level publishes no other data.
int Logger::effective_level() const {
  int own = level_.load(std::memory_order_relaxed);
  if (own != NOTSET) return own;
  const Logger& root = root_logger();
  if (&root == this) return NOTSET;
  return root.level_.load(std::memory_order_relaxed);
}

// Null is ignored, and so is a handler already present, compared by pointer. The same handler on
// both a named logger and the root still receives a named logger's record twice.
void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
  if (!handler) return;
  std::lock_guard lock(mutex_);
  for (const auto& h : handlers_) {
    if (h == handler) return;
  }
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<LogHandler>& handler) {
  std::lock_guard lock(mutex_);
  std::erase(handlers_, handler);
}

// Returns a copy so that handle can loop without holding the mutex; a handler may then log or
// change the list without deadlock. One removed during the loop may still receive that record.
std::vector<std::shared_ptr<LogHandler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

// Does not consult effective_level; the level tests on this path are those of the handlers. With
// with_traceback the call belongs inside a catch block, since the traceback comes from the current
// exception.
void Logger::emit_args(int level, std::string_view tmpl, std::span<const PyArg> args,
                       bool with_traceback) const {
  LogRecord record;
  try {
    // Without arguments the template is taken literally, so "100%" is valid and "%%" stays two
    // characters.
    record.message = args.empty() ? std::string(tmpl) : py_format(tmpl, args);
  } catch (...) {
    report_logging_error(describe_current_exception() + "\nMessage: " + py_str_repr(tmpl) +
                         "\nLogged from logger " + py_str_repr(name_));
    return;
  }
  if (with_traceback) {
    std::string traceback = exception_formatted(std::current_exception(), false);
    if (!traceback.empty() && traceback.back() == '\n') traceback.pop_back();
    record.message.push_back('\n');
    record.message.append(traceback);
  }
  record.name = name_;
  record.levelno = level;
  record.levelname = level_name(level);
  record.created = now_created();
  record.thread_name = current_thread_name();
  handle(record);
}

void Logger::handle(const LogRecord& record) const {
  auto call = [&record](const Logger& logger) {
    for (const auto& h : logger.handlers()) {
      if (record.levelno >= h->level()) h->handle(record);
    }
  };
  call(*this);
  // The root's handlers test just their own levels, so a named logger's record can reach them even
  // when it is below the root logger's level. The address check keeps the root's own records from
  // being delivered twice.
  const Logger& root = root_logger();
  if (&root != this) call(root);
}

// ---------------------------------------------------------------------------
// Registry

namespace {

// std::less<> lets find take a string_view without building a string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
  // Never destroyed: records may be logged from static destructors and
  // threads that outlive main.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

// The root is kept outside the registry; effective_level and handle recognise it by its address.
Logger& root_logger() {
  static Logger* root = new Logger("root");
  return *root;
}

Logger& get_logger(std::string_view name) {
  if (name.empty() || name == "root") return root_logger();
  Registry& r = registry();
  // Held across both lookup and insertion, so two threads asking for a new name get the same
  // logger.
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  auto [pos, inserted] = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name)));
  (void)inserted;
  return *pos->second;
}

}  // namespace qor
