#include "app/qor_StartupLog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "app_test_support.hpp"
#include "common/qor_errors.hpp"

namespace qor::application {
namespace {

struct EntryCase {
  const char* name;
  const char* message;
  bool timestamp;
  const char* end;
  const char* bytes;  // after the time stamp prefix, if any
};

class StartupLogEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(StartupLogEntries, AppendsTheBytes) {
  const EntryCase& c = GetParam();
  test::AppHostRoot host;
  test::write_file(host.startup_log(), "before\n");
  _write_log(c.message, c.timestamp, c.end);
  const std::string text = host.startup_log_text();
  ASSERT_EQ(text.substr(0, 7), "before\n");
  const std::string entry = text.substr(7);
  if (c.timestamp) {
    // "%Y-%m-%d %H:%M:%S -/- ": 19 characters of time, then " -/- ".
    ASSERT_GE(entry.size(), 24u);
    EXPECT_TRUE(std::regex_match(entry.substr(0, 24), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d -/- )")))
        << entry;
    EXPECT_EQ(entry.substr(24), c.bytes);
  } else {
    EXPECT_EQ(entry, c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StartupLogEntries,
                         ::testing::Values(EntryCase{"one_word", "Ready", true, "\n", "Ready\n"},
                                           EntryCase{"empty_message", "", true, "\n", "\n"},
                                           EntryCase{"bare", "bare", false, "", "bare"},
                                           EntryCase{"exit_line", "Exiting(0).", true, "\n\n", "Exiting(0).\n\n"},
                                           EntryCase{"message_with_line_break", "piece\n", true, "\n", "piece\n\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupLog, CreatedPrivateAndNeverItsDirectory) {
  test::AppHostRoot host;
  _write_log("first");
  struct stat st{};
  ASSERT_EQ(::stat(host.startup_log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::remove_all(host.logs());
  testing::internal::CaptureStdout();
  _write_log("lost", true, "\n\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "lost\n");
  EXPECT_FALSE(std::filesystem::exists(host.logs()));
}

TEST(StartupLog, ALinkInPlaceOfTheFileIsNotFollowed) {
  test::AppHostRoot host;
  const auto target = host.root() / "elsewhere";
  test::write_file(target, "untouched");
  std::filesystem::create_symlink(target, host.startup_log());
  testing::internal::CaptureStdout();
  _write_log("entry");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "entry\n");
  EXPECT_EQ(test::read_file(target), "untouched");
}

TEST(StartupLog, ExceptionEntries) {
  test::AppHostRoot host;
  _write_log_exception();
  EXPECT_EQ(host.startup_log_text(), "");
  try {
    throw ValueError("boom");
  } catch (...) {
    _write_log_exception();
  }
  // One entry per line of the report: no blank entries, and no frameless
  // "Traceback (most recent call last):" header.
  EXPECT_EQ(host.startup_lines(), (std::vector<std::string>{"ValueError: boom"}));
}

TEST(StartupLog, AChainOfFailuresEarliestFirst) {
  test::AppHostRoot host;
  try {
    try {
      throw ValueError("first");
    } catch (...) {
      std::throw_with_nested(RuntimeError("second"));
    }
  } catch (...) {
    _write_log_exception();
  }
  EXPECT_EQ(host.startup_lines(),
            (std::vector<std::string>{"ValueError: first",
                                      "During handling of the above exception, another exception occurred:",
                                      "RuntimeError: second"}));
}

}  // namespace
}  // namespace qor::application
