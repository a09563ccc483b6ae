// The log's own settings take effect while the agent runs: a level, rotation
// size or copy count stored by the server or affixed by an operator's
// override reaches the running writers through the settings' change hook
// the instrument manager's start installs.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/qor_InstrumentManagerStart.hpp"
#include "common/qor_LoggingManager.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_test_support.hpp"

namespace qor::application {
namespace {

namespace fs = std::filesystem;

class NoHooks : public PostRegisterHookProvider {
 public:
  void post_register_hook(InstrumentAbstract&) override {}
};

enum class Source { Server, Override };

struct LogKeyCase {
  const char* label;
  const char* key;
  Json value;
  Source source;
  int level;                 // the writers' level after the change
  bool debug_written;        // a DEBUG line after the change reaches the file
  // Log files after 60 lines of about 70 bytes, the live one and its
  // copies; 0: more than one, none past 600 bytes.
  std::size_t files;
};

class LogSettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.set("qor.Application.Log.Path", (tmp / "owk-obelon-agent.log").string());
    settings.set("qor.Application.Log.MaxBytes", 20000000);
    settings.set("qor.Application.Log.MaxCount", 12);
    settings.set("qor.Application.Log.Level", 10);
    settings.set("qor.Application.Log.ToConsole", false);
    settings.set("qor.Application.Log.UseEliot", false);
    saved_level = root_logger().level();
  }
  void TearDown() override { root_logger().set_level(saved_level); }

  std::size_t log_files() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path())) n += entry.path().filename().string().starts_with("owk-obelon-agent.log") ? 1 : 0;
    return n;
  }
  std::string all_text() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(tmp.path())) text += test::read_file(entry.path());
    return text;
  }

  test::TempDir tmp;
  ObelonAgentSettings settings;
  int saved_level = NOTSET;
};

class LogSettingsFollow : public LogSettingsFixture, public ::testing::WithParamInterface<LogKeyCase> {};

TEST_P(LogSettingsFollow, TheRunningWritersTakeTheChange) {
  const LogKeyCase& c = GetParam();
  // The row's companions: a size small enough to rotate when the count is
  // the change, a count above one when the size is.
  if (std::string(c.key) == "qor.Application.Log.MaxCount") {
    settings.set("qor.Application.Log.MaxBytes", 600);
  }
  LoggingManager manager(settings);
  manager.listen();
  NoHooks server;
  NoHooks exporter;
  const std::function<void()> cease = instrument_manager_begin(
      false, get_logger("qor"), settings, nullptr, &server, &manager, &exporter,
      [](ObelonAgentSettings& s) { return iter_instruments(s, {}, [] { return Json::object(); }, [] { return std::string("h"); }); },
      [] { return false; });
  if (c.source == Source::Server) {
    settings.set(c.key, c.value);
  } else {
    settings.affix_local_override(c.key, c.value, std::chrono::system_clock::now() + std::chrono::hours(1));
  }
  EXPECT_EQ(manager.level(), c.level) << c.label;
  const LoggingModule logger("qor");
  for (int i = 0; i < 60; ++i) logger.warning("a warning line to fill the file, number %02d", i);
  logger.debug("a debug line after the change");
  manager.neglect();
  cease();
  EXPECT_EQ(all_text().find("a debug line after the change") != std::string::npos, c.debug_written) << c.label;
  if (c.files != 0) {
    EXPECT_EQ(log_files(), c.files) << c.label;
  } else {
    EXPECT_GT(log_files(), 1u) << c.label;
    // The oldest copy holds what was written before the change (the start's
    // own lines, more or fewer as the threads ran); every file written since
    // keeps to the new size.
    const fs::path oldest = tmp / ("owk-obelon-agent.log." + std::to_string(log_files() - 1));
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      if (entry.path() == oldest) continue;
      EXPECT_LE(fs::file_size(entry.path()), 600u) << entry.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogSettingsFollow,
    ::testing::Values(
        LogKeyCase{"level 30 from the server", "qor.Application.Log.Level", Json(30), Source::Server, 30, false, 1},
        LogKeyCase{"level WARNING by override", "qor.Application.Log.Level", Json("WARNING"), Source::Override, 30,
                   false, 1},
        LogKeyCase{"max bytes 600 from the server", "qor.Application.Log.MaxBytes", Json(600), Source::Server, 10, true,
                   0},
        LogKeyCase{"max bytes 600 by override", "qor.Application.Log.MaxBytes", Json(600), Source::Override, 10, true,
                   0},
        LogKeyCase{"max count 3 from the server", "qor.Application.Log.MaxCount", Json(3), Source::Server, 10, true, 3},
        LogKeyCase{"max count 2 by override", "qor.Application.Log.MaxCount", Json(2), Source::Override, 10, true, 2},
        // Refused: the writers keep what they had, with one WARNING line.
        LogKeyCase{"unknown level name", "qor.Application.Log.Level", Json("LOUD"), Source::Server, 10, true, 1},
        LogKeyCase{"max bytes as text", "qor.Application.Log.MaxBytes", Json("small"), Source::Override, 10, true,
                   1}),
    [](const ::testing::TestParamInfo<LogKeyCase>& info) {
      std::string name;
      for (const char ch : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST_F(LogSettingsFixture, ARefusedValueIsAWarningLine) {
  LoggingManager manager(settings);
  test::LogCapture log;
  settings.set("qor.Application.Log.Level", Json("LOUD"));
  manager.follow_settings(settings);
  EXPECT_EQ(manager.level(), 10);
  std::size_t warnings = 0;
  for (const auto& record : log.records()) {
    warnings += record.levelno == WARNING &&
                record.message.starts_with("Refused Setting(qor.Application.Log.Level) of Value('LOUD') for LoggingManager:");
  }
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace qor::application
