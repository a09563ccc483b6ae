#include "common/qor_logging.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <thread>

#include "common/qor_errors.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

class CaptureHandler : public LogHandler {
 public:
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void emit(const LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

class ThrowingHandler : public LogHandler {
 protected:
  void emit(const LogRecord&) override { throw std::runtime_error("disk on fire"); }
};

// Counts how often a record asked for its text.
class LoggingCountingArg : public PyObject {
 public:
  std::string py_repr() const override {
    ++calls;
    return "counted";
  }
  mutable int calls = 0;
};

// The root logger is process-wide: each test gets a capture handler on it
// and leaves the root as it found it.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = root_logger().level();
    root_logger().set_level(NOTSET);
    root_logger().add_handler(capture_);
  }
  void TearDown() override {
    root_logger().remove_handler(capture_);
    root_logger().set_level(saved_level_);
  }
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  int saved_level_ = NOTSET;
};

TEST_F(LoggingTest, RegistryReturnsOneLoggerPerNameAndRootUnderTwoNames) {
  EXPECT_EQ(&get_logger("qor.Alpha"), &get_logger("qor.Alpha"));
  EXPECT_NE(&get_logger("qor.Alpha"), &get_logger("qor.Beta"));
  EXPECT_EQ(&get_logger(""), &root_logger());
  EXPECT_EQ(&get_logger("root"), &root_logger());

  root_logger().log(WARNING, "from the root");
  get_logger("qor.Alpha").log(WARNING, "from alpha");
  auto records = capture_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "root");
  EXPECT_EQ(records[1].name, "qor.Alpha");
  EXPECT_EQ(records[1].levelname, "WARNING");
}

TEST_F(LoggingTest, RecordsBelowTheRootLevelAreNeitherMadeNorFormatted) {
  root_logger().set_level(INFO);
  Logger& logger = get_logger("qor.Filtered");
  LoggingCountingArg arg;
  logger.log(DEBUG, "hidden %s", arg);
  EXPECT_EQ(arg.calls, 0);
  EXPECT_TRUE(capture_->records().empty());

  logger.log(INFO, "shown %s", arg);
  EXPECT_EQ(arg.calls, 1);
  ASSERT_EQ(capture_->records().size(), 1u);
  EXPECT_EQ(capture_->records()[0].message, "shown counted");
}

TEST_F(LoggingTest, OwnLevelWinsOverTheRootLevel) {
  Logger& logger = get_logger("qor.OwnLevel");
  root_logger().set_level(CRITICAL);
  logger.set_level(DEBUG);
  logger.log(DEBUG, "passes on its own level");
  logger.set_level(NOTSET);
  logger.log(WARNING, "root decides again");
  ASSERT_EQ(capture_->records().size(), 1u);
  EXPECT_EQ(capture_->records()[0].message, "passes on its own level");
}

TEST_F(LoggingTest, MessageIsMergedOnlyWhenThereAreArguments) {
  Logger& logger = get_logger("qor.Merge");
  logger.log(DEBUG, "100% done %s %d");
  logger.log(DEBUG, "%s is %i%%", "disk", 90);
  auto records = capture_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "100% done %s %d");
  EXPECT_EQ(records[1].message, "disk is 90%");
}

TEST_F(LoggingTest, BadTemplateIsReportedOnStderrAndDropped) {
  Logger& logger = get_logger("qor.BadTemplate");
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(logger.log(DEBUG, "%s and %s", "only one"));
  EXPECT_NO_THROW(logger.log(DEBUG, "%d", "not a number"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(capture_->records().empty());
  EXPECT_NE(err.find("--- Logging error ---"), std::string::npos) << err;
  EXPECT_NE(err.find("not enough arguments"), std::string::npos) << err;
}

TEST_F(LoggingTest, FailingHandlerIsReportedAndTheOthersStillRun) {
  auto bad = std::make_shared<ThrowingHandler>();
  Logger& logger = get_logger("qor.FailingHandler");
  logger.add_handler(bad);
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(logger.log(WARNING, "survives"));
  std::string err = ::testing::internal::GetCapturedStderr();
  logger.remove_handler(bad);
  EXPECT_NE(err.find("--- Logging error ---"), std::string::npos);
  EXPECT_NE(err.find("disk on fire"), std::string::npos);
  ASSERT_EQ(capture_->records().size(), 1u);
}

TEST_F(LoggingTest, HandlerLevelFiltersWhatTheLoggerHandsIt) {
  capture_->set_level(WARNING);
  get_logger("qor.HandlerLevel").log(INFO, "too low");
  get_logger("qor.HandlerLevel").log(ERROR, "high enough");
  capture_->set_level(NOTSET);
  ASSERT_EQ(capture_->records().size(), 1u);
  EXPECT_EQ(capture_->records()[0].message, "high enough");
}

TEST_F(LoggingTest, ExcInfoAppendsTheTracebackOfTheFailureBeingHandled) {
  Logger& logger = get_logger("qor.ExcInfo");
  try {
    throw ValueError("bad value");
  } catch (const std::exception&) {
    logger.log(exc_info, DEBUG, "Failed with %s", "detail");
  }
  logger.log(exc_info, DEBUG, "Nothing in hand");
  auto records = capture_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "Failed with detail\nTraceback (most recent call last):\nValueError: bad value");
  EXPECT_EQ(records[1].message, "Nothing in hand\nNoneType: None");
}

TEST_F(LoggingTest, RecordsCarryTheNameOfTheThreadThatMadeThem) {
  Logger& logger = get_logger("qor.Threads");
  logger.log(DEBUG, "main");
  std::thread([&] { logger.log(DEBUG, "unnamed"); }).join();
  std::thread([&] {
    set_current_thread_name("Worker-qor.X-Thread");
    logger.log(DEBUG, "named");
  }).join();
  auto records = capture_->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].thread_name, "MainThread");
  EXPECT_EQ(records[1].thread_name.rfind("Thread-", 0), 0u) << records[1].thread_name;
  EXPECT_GT(records[1].thread_name.size(), 7u);
  EXPECT_EQ(records[2].thread_name, "Worker-qor.X-Thread");
}

TEST_F(LoggingTest, CreatedCarriesMicroseconds) {
  double before = static_cast<double>(std::time(nullptr));
  get_logger("qor.Created").log(DEBUG, "now");
  double created = capture_->records().at(0).created;
  EXPECT_GE(created, before - 1);
  EXPECT_LE(created, before + 5);
}

TEST(LogLevels, FromJsonAcceptsNumbersAndKnownNamesOnly) {
  EXPECT_EQ(level_from_json(Json(10)), DEBUG);
  EXPECT_EQ(level_from_json(Json(25)), 25);
  EXPECT_EQ(level_from_json(Json("INFO")), INFO);
  EXPECT_EQ(level_from_json(Json("WARNING")), WARNING);
  EXPECT_EQ(level_from_json(Json("CRITICAL")), CRITICAL);
  try {
    level_from_json(Json("Info"));
    FAIL() << "a name in the wrong case was accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown level: 'Info'");
  }
  EXPECT_THROW(level_from_json(Json("20")), ValueError);
  EXPECT_THROW(level_from_json(Json(1.5)), TypeError);
  EXPECT_THROW(level_from_json(Json()), TypeError);
}

TEST(LogLevels, NamesOfKnownAndOtherLevels) {
  EXPECT_EQ(level_name(DEBUG), "DEBUG");
  EXPECT_EQ(level_name(CRITICAL), "CRITICAL");
  EXPECT_EQ(level_name(NOTSET), "NOTSET");
  EXPECT_EQ(level_name(25), "Level 25");
}

// A fixed record in a fixed zone, so the time stamp is known.
class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  void TearDown() override { tz_.reset(); ::tzset(); }
  static LogRecord record(int level) {
    LogRecord r;
    r.name = "qor";
    r.levelno = level;
    r.levelname = level_name(level);
    r.message = "Teardown Progressing";
    r.created = 1709647629.042;  // 2024-03-05 14:07:09.042 UTC
    r.thread_name = "MainThread";
    return r;
  }
  std::optional<test::ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
};

TEST_F(FormatterTest, LineTemplates) {
  struct Case {
    std::string tmpl;
    int level;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"%(asctime)s -/- %(message)s", DEBUG, "2024-03-05 14:07:09,042 -/- Teardown Progressing"},
      {"%(asctime)s [%(levelname)-8s] %(message)s <%(name)s> ~%(threadName)s~", DEBUG,
       "2024-03-05 14:07:09,042 [DEBUG   ] Teardown Progressing <qor> ~MainThread~"},
      {"%(asctime)s [%(levelname)-8s] %(message)s <%(name)s> ~%(threadName)s~", CRITICAL,
       "2024-03-05 14:07:09,042 [CRITICAL] Teardown Progressing <qor> ~MainThread~"},
      {"%(levelname)8s|%(levelno)d|%(msecs)03d|100%%", WARNING, " WARNING|30|042|100%"},
      {"%(message)s", INFO, "Teardown Progressing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFormatter(c.tmpl).format(record(c.level)), c.expected) << c.tmpl;
  }
}

TEST_F(FormatterTest, UnknownPlaceholderFails) {
  EXPECT_THROW(LogFormatter("%(nosuch)s").format(record(DEBUG)), KeyError);
}

TEST_F(FormatterTest, AsctimeIsLocalTimeWithMilliseconds) {
  EXPECT_EQ(LogFormatter::asctime(1709647629.042), "2024-03-05 14:07:09,042");
  EXPECT_EQ(LogFormatter::asctime(1709647629.9995), "2024-03-05 14:07:09,999");
  tz_.reset();
  tz_.emplace("TZ", "CET-1");
  ::tzset();
  EXPECT_EQ(LogFormatter::asctime(1709647629.042), "2024-03-05 15:07:09,042");
}

}  // namespace
}  // namespace qor
