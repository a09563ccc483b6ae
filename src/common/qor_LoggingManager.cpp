#include "common/qor_LoggingManager.hpp"
#include "platform/qor_PlatformFacts.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_json.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

#include "core/qor_InstrumentAbstract.hpp"

namespace qor {

namespace {

void report_handler_failure(std::string_view where) {
  std::string text = "--- Logging error ---\n";
  try {
    throw;
  } catch (const std::exception& e) {
    text += exception_type_name(e);
    if (*e.what()) text.append(": ").append(e.what());
  } catch (...) {
    text += "unknown failure";
  }
  text.append("\n").append(where).append("\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Creates `dir` and every missing parent: the directory itself 0755 (it is
// read by administrators), parents made on its way 0700. An existing
// directory is no error.
void make_log_directory(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    const std::string p = prefix.string();
    if (p.empty() || p == "/") continue;
    mode_t mode = (prefix == dir) ? 0755 : 0700;
    if (::mkdir(p.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    raise_os_error(err == EEXIST ? ENOTDIR : err, p);
  }
}

long long integer_setting(const Json& value, std::string_view key) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) return static_cast<long long>(value.get<double>());
  throw TypeError(std::string(key) + " must be a number, not " + py_repr(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue

void InProcessLogQueue::put(std::optional<LogRecord> record) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(record));
  }
  ready_.notify_one();
}

std::optional<LogRecord> InProcessLogQueue::get() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

size_t InProcessLogQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void QueueHandler::emit(const LogRecord& record) { queue_->put(record); }

void StreamHandler::emit(const LogRecord& record) {
  std::string line = format(record);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

// ---------------------------------------------------------------------------
// Rotating file

RotatingFile::RotatingFile(std::string path, long long max_bytes, long long backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  open();
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::open() {
  // O_NOFOLLOW: a symbolic link planted at the log path is refused rather
  // than followed to a file of the attacker's choosing.
  // O_NONBLOCK keeps a FIFO planted there from blocking the open.
  int fd = ::open(path_.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
  if (fd < 0) raise_os_error(errno, path_);
  struct stat st{};
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (err != 0) {
    ::close(fd);
    raise_os_error(err, path_);
  }
  fd_ = fd;
  size_ = st.st_size;
}

void RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  shift_numbered_files(path_, backup_count_);
  open();
}

void RotatingFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) open();  // a failed rotation left no live file open
  const auto length = static_cast<long long>(line.size());
  // An empty live file is not rotated: that would only push a backup with
  // real lines out of the set to make room for an empty one.
  if (max_bytes_ > 0 && backup_count_ > 0 && size_ > 0 && size_ + length >= max_bytes_) rotate();
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path_);
    }
    data += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
}

void RotatingFile::set_limits(long long max_bytes, long long backup_count) {
  std::lock_guard lock(mutex_);
  max_bytes_ = max_bytes;
  backup_count_ = backup_count;
}

long long RotatingFile::max_bytes() const {
  std::lock_guard lock(mutex_);
  return max_bytes_;
}

long long RotatingFile::backup_count() const {
  std::lock_guard lock(mutex_);
  return backup_count_;
}

void RotatingFileHandler::emit(const LogRecord& record) {
  std::string line = format(record);
  line.push_back('\n');
  file_.write_line(line);
}

// ---------------------------------------------------------------------------
// Event log

EventLogWriter::EventLogWriter(std::string path, long long max_bytes)
    : file_(std::move(path), max_bytes, kBackupCount) {}

EventLogWriter::~EventLogWriter() {
  try {
    stop();
  } catch (...) {
  }
}

void EventLogWriter::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) throw RuntimeError("event log writer already started");
  thread_ = std::thread([this] { run(); });
}

void EventLogWriter::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    lines_.emplace_back(std::nullopt);
    thread = std::move(thread_);
  }
  ready_.notify_one();
  thread.join();
}

void EventLogWriter::write(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(std::move(line));
  }
  ready_.notify_one();
}

void EventLogWriter::run() {
  set_current_thread_name("EventLogWriter");
  for (;;) {
    std::optional<std::string> line;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !lines_.empty(); });
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    if (!line) return;
    try {
      line->push_back('\n');
      file_.write_line(*line);
    } catch (...) {
      report_handler_failure("while writing the event log");
    }
  }
}

std::string EventLogHandler::event_line(const LogRecord& record) {
  Json event = Json::object();
  event["timestamp"] = record.created;
  event["level"] = record.levelname;
  event["logger"] = record.name;
  event["thread"] = record.thread_name;
  event["message"] = record.message;
  return json_dumps(event);
}

void EventLogHandler::emit(const LogRecord& record) { writer_.write(event_line(record)); }

// ---------------------------------------------------------------------------
// Listener

QueueListener_::QueueListener_(std::shared_ptr<LogQueue> queue,
                               std::vector<std::shared_ptr<LogHandler>> handlers,
                               bool respect_handler_level, std::optional<std::string> name)
    : queue_(std::move(queue)),
      handlers_(std::move(handlers)),
      respect_handler_level_(respect_handler_level),
      name_(std::move(name)) {}

QueueListener_::~QueueListener_() {
  if (running()) {
    try {
      stop();
    } catch (...) {
    }
  }
}

void QueueListener_::start() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) throw RuntimeError("threads can only be started once");
  thread_ = std::thread([this] { run(); });
}

void QueueListener_::stop() {
  queue_->put(std::nullopt);
  std::thread thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) throw RuntimeError("QueueListener_ has no running thread to stop");
  thread.join();
}

void QueueListener_::run() {
  if (name_) {
    set_current_thread_name(*name_);
    // The kernel keeps 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), name_->substr(0, 15).c_str());
  }
  for (;;) {
    std::optional<LogRecord> record;
    try {
      record = queue_->get();
    } catch (...) {
      report_handler_failure("while reading the log queue");
      continue;
    }
    if (!record) return;
    for (const auto& handler : handlers_) {
      if (respect_handler_level_ && record->levelno < handler->level()) continue;
      try {
        handler->handle(*record);
      } catch (...) {
        report_handler_failure("while handling a queued record");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Manager

LoggingManager::LoggingManager(ObelonAgentSettings& settings, void* reactor)
    : LoggingManager(settings, reactor, stderr) {}

LoggingManager::LoggingManager(ObelonAgentSettings& settings, void* reactor,
                               std::FILE* console_stream) {
  (void)reactor;  // the event-log branch writes on its own thread, not the caller's loop
  const Json level_setting = settings.get("qor.Application.Log.Level");
  use_event_log_ = py_truthy(settings.get("qor.Application.Log.UseEliot"));
  level_ = level_from_json(level_setting);  // an unknown name fails before the root is touched

  queue_ = std::make_shared<InProcessLogQueue>();
  queue_handler_ = std::make_shared<QueueHandler>(queue_);
  queue_handler_->set_level(level_);
  Logger& root = root_logger();
  root.set_level(level_);
  root.add_handler(queue_handler_);
  try {
    build_outputs(settings, console_stream);
  } catch (...) {
    // Nobody would ever read the queue: records would pile up in memory.
    root.remove_handler(queue_handler_);
    throw;
  }
}

void LoggingManager::build_outputs(ObelonAgentSettings& settings, std::FILE* console_stream) {
  const bool verbose = py_truthy(settings.get("qor.Application.Log.UseVerboseFormatTemplate"));
  auto formatter = std::make_shared<const LogFormatter>(
      std::string(verbose ? kVerboseTemplate : kShortTemplate));

  std::vector<std::shared_ptr<LogHandler>> handlers;
  if (py_truthy(settings.get("qor.Application.Log.ToConsole"))) {
    auto console = std::make_shared<ConsoleHandler>(console_stream ? console_stream : stderr);
    console->set_formatter(formatter);
    console->set_level(level_);
    console_handler_ = console;
    handlers.push_back(std::move(console));
  }

  const Json max_bytes_setting = settings.get("qor.Application.Log.MaxBytes");
  const Json max_count_setting = settings.get("qor.Application.Log.MaxCount");
  const Json path_setting = settings.get("qor.Application.Log.Path");
  if (!path_setting.is_string()) {
    throw TypeError("qor.Application.Log.Path must be text, not " + py_repr(path_setting));
  }
  // The setting holds the logical path; the file lives under the host root.
  const std::string path = host_path(path_setting.get<std::string>());
  log_path_hold_ = settings.hold_path("qor.Application.Log.Path", path_setting.get<std::string>());
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) {
    throw FileNotFoundError("[Errno 2] No such file or directory: ''");
  }
  make_log_directory(dir);

  if (!use_event_log_) {
    const long long max_bytes = integer_setting(max_bytes_setting, "qor.Application.Log.MaxBytes");
    const long long max_count = integer_setting(max_count_setting, "qor.Application.Log.MaxCount");
    auto file = std::make_shared<RotatingFileHandler>(path, max_bytes, max_count - 1);
    file->set_formatter(formatter);
    file->set_level(level_);
    file_handler_ = file;
    handlers.push_back(std::move(file));
  } else {
    // MaxCount has no effect on this branch.
    const long long max_bytes = integer_setting(max_bytes_setting, "qor.Application.Log.MaxBytes");
    event_log_writer_ = std::make_unique<EventLogWriter>(path, max_bytes);
    handlers.push_back(std::make_shared<EventLogHandler>(*event_log_writer_));
  }

  thread_name_ = std::string(class_name()) + "-qor.Application.Log-QueueListener";
  listener_ = std::make_unique<QueueListener_>(queue_, std::move(handlers), false, thread_name_);
}

LoggingManager::~LoggingManager() {
  if (listener_ && listener_->running()) {
    try {
      listener_->stop();
    } catch (...) {
    }
  }
  listener_.reset();
  if (event_log_writer_) event_log_writer_->stop();
  if (queue_handler_) root_logger().remove_handler(queue_handler_);
}

void LoggingManager::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* wants = dynamic_cast<WantsLogQueue*>(&instrument)) give_log_queue(*wants);
}

void LoggingManager::listen() { listener_->start(); }

void LoggingManager::neglect() { listener_->stop(); }

bool LoggingManager::follows_key(std::string_view key) {
  return key == "qor.Application.Log.Level" || key == "qor.Application.Log.MaxBytes" ||
         key == "qor.Application.Log.MaxCount";
}

void LoggingManager::apply_level(int level) {
  level_.store(level);
  root_logger().set_level(level);
  if (queue_handler_) queue_handler_->set_level(level);
  if (console_handler_) console_handler_->set_level(level);
  if (file_handler_) file_handler_->set_level(level);
}

void LoggingManager::follow_settings(ObelonAgentSettings& settings) {
  const auto refuse = [this](std::string_view key, const Json& value, const std::exception& error) {
    warning("Refused Setting(%s) of Value(%r) for %s: %s.", key, value, class_name(), error.what());
  };
  const Json level_setting = settings.get("qor.Application.Log.Level");
  try {
    const int level = level_from_json(level_setting);
    if (level != level_.load()) {
      apply_level(level);
      debug("FollowSettings for %s Progressing with Level(%s).", class_name(), level);
    }
  } catch (const std::exception& error) {
    refuse("qor.Application.Log.Level", level_setting, error);
  }
  RotatingFile* file = file_handler_ ? &file_handler_->file() : event_log_writer_ ? &event_log_writer_->file() : nullptr;
  if (file == nullptr) return;
  const Json max_bytes_setting = settings.get("qor.Application.Log.MaxBytes");
  long long max_bytes = file->max_bytes();
  try {
    max_bytes = integer_setting(max_bytes_setting, "qor.Application.Log.MaxBytes");
  } catch (const std::exception& error) {
    refuse("qor.Application.Log.MaxBytes", max_bytes_setting, error);
  }
  long long backup_count = file->backup_count();
  if (file_handler_) {
    // MaxCount has no effect on the event-log branch.
    const Json max_count_setting = settings.get("qor.Application.Log.MaxCount");
    try {
      backup_count = integer_setting(max_count_setting, "qor.Application.Log.MaxCount") - 1;
    } catch (const std::exception& error) {
      refuse("qor.Application.Log.MaxCount", max_count_setting, error);
    }
  }
  if (max_bytes != file->max_bytes() || backup_count != file->backup_count()) {
    file->set_limits(max_bytes, backup_count);
    debug("FollowSettings for %s Progressing with MaxBytes(%s) and BackupCount(%s).", class_name(), max_bytes,
          backup_count);
  }
}

void LoggingManager::set_console_level(int level) {
  if (console_handler_) console_handler_->set_least_level(level);
}

void ConsoleHandler::emit(const LogRecord& record) {
  if (record.levelno >= least_level_.load()) StreamHandler::emit(record);
}

}  // namespace qor
