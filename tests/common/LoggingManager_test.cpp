#include "common/qor_LoggingManager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(test::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when `line` is a time stamp "2024-03-05 14:07:09,042", a blank and `rest`.
bool stamped(const std::string& line, const std::string& rest) {
  constexpr std::string_view shape = "0000-00-00 00:00:00,000 ";
  if (line.size() != shape.size() + rest.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), std::string::npos, rest) == 0;
}

// The text after the time stamp of a short-template line.
std::string message_of(const std::string& line) {
  auto pos = line.find(" -/- ");
  return pos == std::string::npos ? line : line.substr(pos + 5);
}

class CountingArg : public PyObject {
 public:
  std::string py_repr() const override {
    ++calls;
    return "counted";
  }
  mutable std::atomic<int> calls{0};
};

// Every test gets its own settings with the log under a temporary folder;
// the root logger is put back as it was.
class LoggingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = root_logger().level();
    saved_handlers_ = root_logger().handlers().size();
    settings_.set("qor.Application.Log.Path", log_path_.string());
    settings_.set("qor.Application.Log.MaxBytes", 20000000);
    settings_.set("qor.Application.Log.MaxCount", 12);
    settings_.set("qor.Application.Log.Level", 10);
    settings_.set("qor.Application.Log.UseVerboseFormatTemplate", false);
    settings_.set("qor.Application.Log.ToConsole", false);
    settings_.set("qor.Application.Log.UseEliot", false);
  }
  void TearDown() override {
    EXPECT_EQ(root_logger().handlers().size(), saved_handlers_) << "a queue handler was left behind";
    root_logger().set_level(saved_level_);
  }
  std::vector<std::string> messages(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& line : read_lines(path)) out.push_back(message_of(line));
    return out;
  }

  test::TempDir tmp_;
  fs::path log_path_ = tmp_ / "logs/sub/owk-obelon-agent.log";
  ObelonAgentSettings settings_;
  LoggingModule logger_{"qor"};
  int saved_level_ = NOTSET;
  size_t saved_handlers_ = 0;
};

TEST_F(LoggingManagerTest, DefaultLineFormatAndDirectoryModes) {
  {
    LoggingManager manager(settings_);
    manager.listen();
    logger_.debug("Teardown Progressing");
    manager.neglect();
  }
  auto lines = read_lines(log_path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(stamped(lines[0], "-/- Teardown Progressing")) << lines[0];
  struct stat st{};
  ASSERT_EQ(::stat(log_path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "the log directory is writable by its owner only";
  ASSERT_EQ(::stat(log_path_.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "a parent made on the way is private";
  ASSERT_EQ(::stat(log_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "the log file is not world-readable";
}

TEST_F(LoggingManagerTest, TheLogPathIsALogicalHostPath) {
  // The default path is logical ("/Library/Logs/..."); the file is written
  // under the host root.
  test::ScopedEnv root("QOR_HOST_ROOT", tmp_.path().string());
  settings_.set("qor.Application.Log.Path", "/Library/Logs/Agent/owk-obelon-agent.log");
  {
    LoggingManager manager(settings_);
    manager.listen();
    logger_.debug("Under the host root");
    manager.neglect();
  }
  EXPECT_EQ(messages(tmp_ / "Library/Logs/Agent/owk-obelon-agent.log"),
            (std::vector<std::string>{"Under the host root"}));
}

TEST_F(LoggingManagerTest, VerboseTemplatePadsTheLevelName) {
  settings_.set("qor.Application.Log.UseVerboseFormatTemplate", true);
  {
    LoggingManager manager(settings_);
    manager.listen();
    logger_.debug("Teardown Progressing");
    logger_.critical("Gone");
    manager.neglect();
  }
  auto lines = read_lines(log_path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(stamped(lines[0], "[DEBUG   ] Teardown Progressing <qor> ~MainThread~")) << lines[0];
  EXPECT_TRUE(stamped(lines[1], "[CRITICAL] Gone <qor> ~MainThread~")) << lines[1];
}

TEST_F(LoggingManagerTest, ConsoleLineComesFirstWithTheSameText) {
  settings_.set("qor.Application.Log.ToConsole", true);
  fs::create_directories(log_path_.parent_path());
  // The console stream appends to the log file itself, so the file shows
  // the order in which the two handlers wrote.
  std::FILE* console = std::fopen(log_path_.c_str(), "a");
  ASSERT_NE(console, nullptr);
  {
    LoggingManager manager(settings_, nullptr, console);
    manager.listen();
    logger_.debug("one");
    logger_.warning("two");
    manager.neglect();
  }
  std::fclose(console);
  auto lines = read_lines(log_path_);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[2], lines[3]);
  EXPECT_EQ(message_of(lines[0]), "one");
  EXPECT_EQ(message_of(lines[2]), "two");
}

TEST_F(LoggingManagerTest, AConsoleLevelOfItsOwnLeavesTheFileWhole) {
  settings_.set("qor.Application.Log.ToConsole", true);
  test::TempDir dir;
  const fs::path console_path = dir / "console";
  std::FILE* console = std::fopen(console_path.c_str(), "w");
  ASSERT_NE(console, nullptr);
  {
    LoggingManager manager(settings_, nullptr, console);
    manager.set_console_level(WARNING);
    manager.listen();
    logger_.debug("one");
    logger_._logger().log(INFO, "two");
    logger_.warning("three");
    logger_.critical("four");
    manager.neglect();
  }
  std::fclose(console);
  EXPECT_EQ(messages(console_path), (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(messages(log_path_), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST_F(LoggingManagerTest, LevelByNameOrNumberDropsDebugUnformatted) {
  for (const Json& level : {Json("INFO"), Json(20)}) {
    fs::remove(log_path_);
    settings_.set("qor.Application.Log.Level", level);
    CountingArg arg;
    {
      LoggingManager manager(settings_);
      EXPECT_EQ(manager.level(), INFO);
      manager.listen();
      logger_.debug("hidden %s", arg);
      logger_.warning("shown %s", arg);
      manager.neglect();
    }
    EXPECT_EQ(arg.calls.load(), 1) << level;
    EXPECT_EQ(messages(log_path_), std::vector<std::string>{"shown counted"}) << level;
  }
}

TEST_F(LoggingManagerTest, RecordFromAnotherProcessIsWrittenWhateverTheLevel) {
  settings_.set("qor.Application.Log.Level", "CRITICAL");
  {
    LoggingManager manager(settings_);
    LogRecord worker;
    worker.name = "qor_Worker";
    worker.levelno = DEBUG;
    worker.levelname = "DEBUG";
    worker.message = "from a worker";
    worker.thread_name = "MainThread";
    manager.queue()->put(worker);
    manager.listen();
    manager.neglect();
  }
  EXPECT_EQ(messages(log_path_), std::vector<std::string>{"from a worker"});
}

TEST_F(LoggingManagerTest, BadSettingsFailConstructionAndLeaveTheRootAlone) {
  struct Case {
    std::string key;
    Json value;
    std::string expected_type;
  };
  const std::vector<Case> cases = {
      {"qor.Application.Log.Level", "LOUD", "ValueError"},
      {"qor.Application.Log.Level", 2.5, "TypeError"},
      {"qor.Application.Log.Path", 17, "TypeError"},
      {"qor.Application.Log.Path", "no-directory-part.log", "FileNotFoundError"},
      {"qor.Application.Log.MaxCount", "many", "TypeError"},
      {"qor.Application.Log.MaxBytes", "big", "TypeError"},
  };
  for (const auto& c : cases) {
    SetUp();
    settings_.set(c.key, c.value);
    try {
      LoggingManager manager(settings_);
      ADD_FAILURE() << c.key << "=" << c.value << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(exception_type_name(e), c.expected_type) << c.key << ": " << e.what();
    }
    EXPECT_EQ(root_logger().handlers().size(), saved_handlers_) << c.key;
  }
}

TEST_F(LoggingManagerTest, DirectoryBlockedByAFileFails) {
  test::write_file(tmp_ / "logs", "not a directory");
  EXPECT_THROW(LoggingManager manager(settings_), OSError);
}

TEST_F(LoggingManagerTest, SymlinkedLogPathIsRefused) {
  fs::create_directories(log_path_.parent_path());
  const fs::path target = tmp_ / "elsewhere.txt";
  test::write_file(target, "");
  fs::create_symlink(target, log_path_);
  EXPECT_THROW(LoggingManager manager(settings_), OSError);
  EXPECT_EQ(test::read_file(target), "");
}

TEST_F(LoggingManagerTest, RotationKeepsMaxCountFilesNewestFirst) {
  settings_.set("qor.Application.Log.MaxBytes", 100);
  settings_.set("qor.Application.Log.MaxCount", 3);
  {
    LoggingManager manager(settings_);
    manager.listen();
    for (int i = 0; i < 30; ++i) logger_.debug("record %02d", i);
    manager.neglect();
  }
  const fs::path p1 = log_path_.string() + ".1";
  const fs::path p2 = log_path_.string() + ".2";
  EXPECT_FALSE(fs::exists(log_path_.string() + ".3"));
  ASSERT_TRUE(fs::exists(p1));
  ASSERT_TRUE(fs::exists(p2));
  for (const auto& p : {log_path_, p1, p2}) EXPECT_LT(fs::file_size(p), 100u) << p;
  // Oldest to newest: .2, .1, live, with no gap between them.
  std::vector<std::string> all;
  for (const auto& p : {p2, p1, log_path_}) {
    for (const auto& m : messages(p)) all.push_back(m);
  }
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "record 29");
  const int first = std::stoi(all.front().substr(7));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(std::stoi(all[i].substr(7)), first + static_cast<int>(i));
  }
}

TEST_F(LoggingManagerTest, RestartAppendsToTheLiveFile) {
  for (const char* text : {"first run", "second run"}) {
    LoggingManager manager(settings_);
    manager.listen();
    logger_.debug(text);
    manager.neglect();
  }
  EXPECT_EQ(messages(log_path_), (std::vector<std::string>{"first run", "second run"}));
}

TEST_F(LoggingManagerTest, NoBackupsOrNoSizeNeverRotates) {
  for (auto [max_bytes, max_count] : {std::pair{100, 1}, std::pair{0, 3}}) {
    fs::remove(log_path_);
    settings_.set("qor.Application.Log.MaxBytes", max_bytes);
    settings_.set("qor.Application.Log.MaxCount", max_count);
    {
      LoggingManager manager(settings_);
      manager.listen();
      for (int i = 0; i < 30; ++i) logger_.debug("record %02d", i);
      manager.neglect();
    }
    EXPECT_FALSE(fs::exists(log_path_.string() + ".1")) << max_bytes << "/" << max_count;
    EXPECT_EQ(read_lines(log_path_).size(), 30u);
  }
}

TEST_F(LoggingManagerTest, QueuedBeforeListenIsWrittenFirstAndNeglectDrainsAll) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  {
    LoggingManager manager(settings_);
    logger_.debug("early %d", 1);
    logger_.debug("early %d", 2);
    manager.listen();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([this, t] {
        set_current_thread_name("Producer-" + std::to_string(t));
        for (int i = 0; i < kPerThread; ++i) logger_.debug("t%d %d", t, i);
      });
    }
    for (auto& p : producers) p.join();
    manager.neglect();
    logger_.debug("after neglect");  // stays in the queue
  }
  auto all = messages(log_path_);
  ASSERT_EQ(all.size(), 2u + kThreads * kPerThread);
  EXPECT_EQ(all[0], "early 1");
  EXPECT_EQ(all[1], "early 2");
  std::vector<int> next(kThreads, 0);
  for (size_t i = 2; i < all.size(); ++i) {
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(all[i].c_str(), "t%d %d", &t, &n), 2) << all[i];
    EXPECT_EQ(n, next[t]++) << "records of one thread keep their order";
  }
}

TEST_F(LoggingManagerTest, PercentWithoutArgumentsIsWrittenUnchanged) {
  {
    LoggingManager manager(settings_);
    manager.listen();
    logger_.debug("100% done %s %(x)s");
    manager.neglect();
  }
  EXPECT_EQ(messages(log_path_), std::vector<std::string>{"100% done %s %(x)s"});
}

TEST_F(LoggingManagerTest, NeglectWithoutListenFailsAfterPuttingTheMarker) {
  LoggingManager manager(settings_);
  logger_.debug("never written");
  EXPECT_THROW(manager.neglect(), RuntimeError);
  auto* queue = dynamic_cast<InProcessLogQueue*>(manager.queue().get());
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->size(), 2u) << "the record and the end marker";
}

TEST_F(LoggingManagerTest, ListenerThreadCarriesItsName) {
  LoggingManager manager(settings_);
  EXPECT_EQ(manager.listener_thread_name(), "LoggingManager-qor.Application.Log-QueueListener");
  manager.listen();
  auto listener_seen = [] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "LoggingManager-") return true;
    }
    return false;
  };
  EXPECT_TRUE(test::wait_until(listener_seen));
  manager.neglect();
}

class QueueWantingInstrument : public InstrumentAbstract, public WantsLogQueue {
 public:
  QOR_CLASS_NAME(QueueWantingInstrument)
};

class PlainInstrument : public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(PlainInstrument)
};

TEST_F(LoggingManagerTest, PostRegisterHookGivesTheQueueToThoseWhoWantIt) {
  LoggingManager manager(settings_);
  auto wanting = std::make_shared<QueueWantingInstrument>();
  auto plain = std::make_shared<PlainInstrument>();
  PostRegisterHookProvider& provider = manager;
  ASSERT_EQ(wanting->log_queue, nullptr);
  provider.post_register_hook(*plain);
  provider.post_register_hook(*wanting);
  ASSERT_NE(manager.queue(), nullptr);
  EXPECT_EQ(wanting->log_queue, manager.queue());
}

TEST_F(LoggingManagerTest, EventLogBranchWritesJsonLinesOnItsOwnThread) {
  settings_.set("qor.Application.Log.UseEliot", true);
  settings_.set("qor.Application.Log.UseVerboseFormatTemplate", true);
  {
    LoggingManager manager(settings_);
    ASSERT_NE(manager.event_log_writer(), nullptr);
    manager.event_log_writer()->start();
    manager.listen();
    logger_.warning("Begin for %s Progressing.", "X");
    manager.neglect();
    manager.event_log_writer()->stop();
  }
  auto lines = read_lines(log_path_);
  ASSERT_EQ(lines.size(), 1u);
  Json event = json_loads(lines[0]);
  EXPECT_EQ(event["message"], "Begin for X Progressing.") << "no line template applies";
  EXPECT_EQ(event["level"], "WARNING");
  EXPECT_EQ(event["logger"], "qor");
  EXPECT_EQ(event["thread"], "MainThread");
  EXPECT_TRUE(event["timestamp"].is_number());
}

TEST_F(LoggingManagerTest, FileBranchHasNoEventLogWriter) {
  LoggingManager manager(settings_);
  EXPECT_EQ(manager.event_log_writer(), nullptr);
}

// The listener on its own: a handler that fails does not stop the others or
// the records after it.
class FailingHandler : public LogHandler {
 protected:
  void emit(const LogRecord& record) override {
    if (record.message == "bad") throw std::runtime_error("cannot write");
  }
};

class CollectingHandler : public LogHandler {
 public:
  std::vector<std::string> messages;

 protected:
  void emit(const LogRecord& record) override { messages.push_back(record.message); }
};

TEST(QueueListener, FailingHandlerIsReportedAndTheListenerGoesOn) {
  auto queue = std::make_shared<InProcessLogQueue>();
  auto collecting = std::make_shared<CollectingHandler>();
  QueueListener_ listener(queue, {std::make_shared<FailingHandler>(), collecting}, false, "L");
  for (const char* text : {"bad", "good"}) {
    LogRecord r;
    r.message = text;
    queue->put(r);
  }
  ::testing::internal::CaptureStderr();
  listener.start();
  listener.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(collecting->messages, (std::vector<std::string>{"bad", "good"}));
  EXPECT_NE(err.find("--- Logging error ---"), std::string::npos);
  EXPECT_NE(err.find("cannot write"), std::string::npos);
  EXPECT_THROW(listener.stop(), RuntimeError);
}

TEST(QueueListener, RespectHandlerLevelSkipsLowRecords) {
  auto queue = std::make_shared<InProcessLogQueue>();
  auto collecting = std::make_shared<CollectingHandler>();
  collecting->set_level(WARNING);
  QueueListener_ listener(queue, {collecting}, true);
  for (int level : {DEBUG, ERROR}) {
    LogRecord r;
    r.levelno = level;
    r.message = level_name(level);
    queue->put(r);
  }
  listener.start();
  listener.stop();
  EXPECT_EQ(collecting->messages, std::vector<std::string>{"ERROR"});
}

}  // namespace
}  // namespace qor
