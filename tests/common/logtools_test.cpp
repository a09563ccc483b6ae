#include "common/qor_logtools.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/qor_errors.hpp"

namespace qor {
namespace {

class LogtoolsCaptureHandler : public LogHandler {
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

class LogtoolsTest : public ::testing::Test {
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
  std::vector<LogRecord> records() const { return capture_->records(); }
  std::shared_ptr<LogtoolsCaptureHandler> capture_ = std::make_shared<LogtoolsCaptureHandler>();
  int saved_level_ = NOTSET;
};

class PeriodicThing : public LoggingClass {
 public:
  QOR_CLASS_NAME(PeriodicThing)
  void step() const { _logger_debug("Step for %s Progressing.", class_name()); }
};

class SpecialPeriodicThing : public PeriodicThing {
 public:
  QOR_CLASS_NAME(SpecialPeriodicThing)
};

// ---------------------------------------------------------------------------
// Mix-ins

TEST_F(LogtoolsTest, ClassLoggerIsNamedAfterTheMostDerivedClass) {
  PeriodicThing a;
  PeriodicThing b;
  SpecialPeriodicThing special;
  EXPECT_EQ(a.logger_name(), "PeriodicThing");
  EXPECT_EQ(&a._logger(), &b._logger());
  EXPECT_EQ(&a._logger(), &get_logger("PeriodicThing"));
  EXPECT_EQ(special.logger_name(), "SpecialPeriodicThing");

  a.step();
  special.step();
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].name, "PeriodicThing");
  EXPECT_EQ(recs[1].name, "SpecialPeriodicThing");
  EXPECT_EQ(recs[1].message, "Step for SpecialPeriodicThing Progressing.");
}

TEST_F(LogtoolsTest, ConstructionWritesNothing) {
  LoggingModule module("qor_SomeModule");
  PeriodicThing object;
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(&module._logger(), &get_logger("qor_SomeModule"));
  EXPECT_EQ(module.logger_name(), "qor_SomeModule");
}

TEST_F(LogtoolsTest, EachOperationWritesAtItsFixedLevel) {
  LoggingModule m("qor_Levels");
  struct Case {
    std::string name;
    std::function<void()> call;
    std::optional<int> level;  // none: writes nothing
  };
  const std::vector<Case> cases = {
      {"debug", [&] { m.debug("x %s", 1); }, DEBUG},
      {"exception", [&] { m.exception("x %s", 1); }, DEBUG},
      {"task_result", [&] { m.task_result("x", 1); }, DEBUG},
      {"warning", [&] { m.warning("x %s", 1); }, WARNING},
      {"critical", [&] { m.critical("x %s", 1); }, CRITICAL},
      {"_logger_debug", [&] { m._logger_debug("x %s", 1); }, DEBUG},
      {"_logger_exception", [&] { m._logger_exception("x %s", 1); }, DEBUG},
      {"_logger_task_result", [&] { m._logger_task_result("x", 1); }, DEBUG},
      {"verbose", [&] { m.verbose("x %s", 1); }, std::nullopt},
      {"verbose_exception", [&] { m.verbose_exception("x %s", 1); }, std::nullopt},
      {"_logger_verbose", [&] { m._logger_verbose("x %s", 1); }, std::nullopt},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    c.call();
    auto recs = records();
    if (!c.level) {
      EXPECT_EQ(recs.size(), seen) << c.name << " wrote a record";
      continue;
    }
    ASSERT_EQ(recs.size(), seen + 1) << c.name;
    EXPECT_EQ(recs.back().levelno, *c.level) << c.name;
    EXPECT_EQ(recs.back().name, "qor_Levels") << c.name;
    seen = recs.size();
  }
}

TEST_F(LogtoolsTest, AboveDebugOnlyWarningAndCriticalReachTheLog) {
  root_logger().set_level(INFO);
  PeriodicThing object;
  object.debug("d");
  object.exception("e %s", "x");
  object.task_result("t", "r");
  object.warning("w");
  object.critical("c");
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "w");
  EXPECT_EQ(recs[1].message, "c");
}

TEST_F(LogtoolsTest, TaskResultAndExceptionTexts) {
  LoggingModule m("qor_Texts");
  m.task_result("Cease", "Success");
  try {
    throw ValueError("bad");
  } catch (const std::exception& e) {
    m.exception("Call for %s resulted in an UnexpectedException(%s).", "X", e);
    m.exception(exc_info, "Call for %s resulted in an UnexpectedException(%s).", "X", e);
  }
  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "Cease resulted in Success.");
  EXPECT_EQ(recs[1].message.find('\n'), std::string::npos) << "no traceback without exc_info";
  EXPECT_EQ(recs[2].message.rfind(recs[1].message + "\nTraceback (most recent call last):\n", 0), 0u)
      << recs[2].message;
  EXPECT_NE(recs[2].message.find("ValueError: bad"), std::string::npos);
}

TEST_F(LogtoolsTest, LoggerOrDefaultHandsOnTheCallersLoggerOrAModuleLogger) {
  PeriodicThing caller;
  auto given = logger_or_default(&caller, "qor_TipSetProviderInstrument");
  EXPECT_EQ(&*given, &caller);
  EXPECT_EQ(given->logger_name(), "PeriodicThing");

  auto own = logger_or_default(nullptr, "qor_TipSetProviderInstrument");
  EXPECT_EQ(own->logger_name(), "qor_TipSetProviderInstrument");
  own->debug("from the module");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].name, "qor_TipSetProviderInstrument");
}

TEST(VerboseMask, IsEmptyOnEveryCall) {
  auto first = get_verbose_logging_mask();
  EXPECT_TRUE(first.empty());
  first.push_back("qor.LoggingBase");
  EXPECT_TRUE(get_verbose_logging_mask().empty());
}

// ---------------------------------------------------------------------------
// Failure text

TEST(PiecesOneline, QuotesEachPieceAsPythonRepr) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"a\n", "b\tc\n"}, R"(['a\n', 'b\tc\n'])"},
      {{"it's\n"}, R"(["it's\n"])"},
      {{"both ' and \"\n"}, R"(['both \' and "\n'])"},
      {{"say \"hi\"\n"}, R"(['say "hi"\n'])"},
      {{"C:\\dir\r\n"}, R"(['C:\\dir\r\n'])"},
      {{"del\x7f bell\x07"}, R"(['del\x7f bell\x07'])"},
      {{"nbsp\u00a0zwsp\u200b"}, R"(['nbsp\xa0zwsp\u200b'])"},
      {{"caf\u00e9 \u65e5"}, "['caf\u00e9 \u65e5']"},
      {{}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_oneline(c.pieces), c.expected);
}

TEST(ExceptionText, OneLineFormOfTheFailureBeingHandled) {
  EXPECT_EQ(current_exception_formatted(), R"(['NoneType: None\n'])");
  try {
    throw ValueError("x 'quoted'");
  } catch (...) {
    EXPECT_EQ(current_exception_formatted(),
              R"(['Traceback (most recent call last):\n', "ValueError: x 'quoted'\n"])");
    EXPECT_EQ(current_exception_formatted(false),
              "Traceback (most recent call last):\nValueError: x 'quoted'\n");
  }
  try {
    throw RuntimeError("");
  } catch (...) {
    EXPECT_EQ(current_exception_formatted(), R"(['Traceback (most recent call last):\n', 'RuntimeError\n'])");
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(current_exception_formatted(), R"(['Traceback (most recent call last):\n', 'UnknownException\n'])");
  }
}

TEST(ExceptionText, EarlierFailureComesFirstWithTheLinkingPiece) {
  try {
    try {
      throw KeyError("first");
    } catch (...) {
      std::throw_with_nested(ValueError("second"));
    }
  } catch (...) {
    auto pieces = exception_report_pieces(std::current_exception());
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0], "Traceback (most recent call last):\n");
    EXPECT_EQ(pieces[1], "KeyError: first\n");
    EXPECT_EQ(pieces[2], "\nDuring handling of the above exception, another exception occurred:\n\n");
    EXPECT_EQ(pieces[3], "Traceback (most recent call last):\n");
    EXPECT_EQ(pieces[4], "ValueError: second\n");
    EXPECT_EQ(current_exception_formatted().find('\n'), std::string::npos);
  }
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      std::throw_with_nested(std::out_of_range("outer"));
    }
  } catch (...) {
    auto pieces = exception_report_pieces(std::current_exception());
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[1], "invalid_argument: inner\n");
    EXPECT_EQ(pieces[4], "out_of_range: outer\n") << "the wrapped type's name, not the wrapper's";
  }
}

TEST(ExceptionText, MessageOfEachKindOfFailure) {
  EXPECT_EQ(exception_text(nullptr), "None");
  EXPECT_EQ(exception_text(std::make_exception_ptr(ValueError("bad value"))), "bad value");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::out_of_range("past the end"))), "past the end");
  // A failure that is not a std::exception: the default text, or the
  // caller's own.
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42), "unknown exception"), "unknown exception");
  EXPECT_EQ(exception_text(std::make_exception_ptr(ValueError("kept")), "unknown exception"), "kept");
}

TEST(ExceptionText, PrintedFormWritesEachPieceOnce) {
  try {
    throw ValueError("printed");
  } catch (...) {
    ::testing::internal::CaptureStdout();
    print_current_exception_formatted();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Traceback (most recent call last):\nValueError: printed\n");
  }
}

// ---------------------------------------------------------------------------
// Lazy arguments

TEST(LazyArgs, Base64OfBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(py_sprintf("base64<|%s", lazy_b64encode(bytes)), "base64<|" + expected);
  }
}

TEST(LazyArgs, LenIsAnIntegerReadWhenRendered) {
  std::vector<int> values;
  lazy_len length(values);
  values = {1, 2, 3, 4};  // the state at rendering counts
  EXPECT_EQ(py_sprintf("%i", length), "4");
  EXPECT_EQ(py_sprintf("%d", lazy_len(std::vector<std::string>{})), "0");
  EXPECT_EQ(py_sprintf("%i", lazy_len(std::string("abc"))), "3");
}

TEST(LazyArgs, StrFillsOnlyWithArguments) {
  EXPECT_EQ(lazy_str("100% of %s").py_str(), "100% of %s");
  EXPECT_EQ(lazy_str("%s has %i keys", "settings", 3)(), "settings has 3 keys");
  EXPECT_EQ(py_sprintf("<%s>", lazy_str("%r", "a")), "<'a'>");
}

TEST(LazyArgs, TimedeltaFormats) {
  using std::chrono::microseconds;
  using namespace std::chrono_literals;
  struct Case {
    microseconds value;
    std::string format_spec;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {5s, "v", "TimeDelta(0:00:05)"},
      {5s, "s", "0:00:05"},
      {5s, "", "0:00:05"},
      {0s, "s", "0:00:00"},
      {24h + 2h + 3min + 4500ms, "s", "1 day, 2:03:04.500000"},
      {-48h, "s", "-2 days, 0:00:00"},
      {-1s, "s", "-1 day, 23:59:59"},
      {24h + 5s, "r", py_timedelta_repr(24h + 5s)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lazy_timedelta(c.value).format(c.format_spec), c.expected) << c.format_spec;
  }
  EXPECT_THROW(lazy_timedelta(5s).format("x"), ValueError);
}

TEST(LazyArgs, TimedeltaCallUsesItsSpecAndStrUsesText) {
  using namespace std::chrono_literals;
  EXPECT_EQ(lazy_timedelta(5s)(), "TimeDelta(0:00:05)");
  EXPECT_EQ(lazy_timedelta(5s, "")(), "TimeDelta(0:00:05)");
  EXPECT_EQ(lazy_timedelta(5s, "s")(), "0:00:05");
  EXPECT_EQ(py_sprintf("took %s", lazy_timedelta(5s, "v")), "took 0:00:05");
}

}  // namespace
}  // namespace qor
