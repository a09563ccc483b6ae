#include "app/qor_application.hpp"
#include "app/qor_CommandLine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "common/qor_errors.hpp"

namespace qor::application {
namespace {

struct Recorder {
  std::vector<std::string> calls;
};

MainDeps fake_main(Recorder& r, std::vector<std::string> argv = {"/opt/dev/owk-obelon-agent"}) {
  MainDeps d;
  d.argv = std::move(argv);
  d.system = [] { return std::string("Darwin"); };
  d.executable = [] { return std::string("/opt/dev/owk-obelon-agent"); };
  d.preload_codecs = [&r] { r.calls.push_back("codecs"); };
  d.load_mac_state = [&r] { r.calls.push_back("mac state"); };
  d.install_signal_handling = [&r] { r.calls.push_back("signals"); };
  d.read_use_eliot = [&r] {
    r.calls.push_back("settings");
    return false;
  };
  d.print_instrument_report = [&r] { r.calls.push_back("report"); };
  d.begin = [&r](bool frozen) {
    r.calls.push_back(std::string("begin ") + (frozen ? "frozen" : "dev"));
    return 0;
  };
  d.run_worker_helper = [&r](int fd) { r.calls.push_back("helper " + std::to_string(fd)); };
  return d;
}

const std::string kStart = "Starting on PlatformSystem(Darwin) with Frozen(False).";
const std::string kCodecs = "Loading(encodings) resulted in Success.";
const std::string kMac = "Loading(qor.mac.state) resulted in Success.";
const std::string kSignals = "Signal Handling Enabled.";

struct Scenario {
  const char* name;
  std::function<void(MainDeps&)> inject;
  int exit_code;
  std::vector<std::string> log;  // the start-up log's lines without time stamps
  std::vector<std::string> calls;
  std::string err = "";  // what standard error receives
  std::string out = "";  // what standard output receives
};

class RunMain : public ::testing::TestWithParam<Scenario> {};

TEST_P(RunMain, ExitCodeAndStartupLog) {
  const Scenario& s = GetParam();
  test::AppHostRoot host;
  Recorder r;
  test::CapturedStream err;
  test::CapturedStream out;
  MainDeps deps = fake_main(r);
  deps.err = err.get();
  deps.out = out.get();
  if (s.inject) s.inject(deps);
  EXPECT_EQ(run_main(deps), s.exit_code);
  EXPECT_EQ(host.startup_lines(), s.log);
  EXPECT_EQ(r.calls, s.calls);
  EXPECT_EQ(err.text(), s.err);
  EXPECT_EQ(out.text(), s.out);
}

const std::string kOptions =
    "the options are --help, --instrument-report, --log-to-console and --log-to-console=LEVEL.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RunMain,
    ::testing::Values(
        Scenario{"agent_run",
                 nullptr,
                 0,
                 {kStart, kCodecs, kMac, kSignals, "Exiting(0).", ""},
                 {"codecs", "mac state", "signals", "settings", "begin dev"}},
        Scenario{"report",
                 [](MainDeps& d) { d.argv = {"agent", "--log-to-console", "--instrument-report"}; },
                 0,
                 {kStart, kCodecs, kMac, kSignals, "Exiting(0).", ""},
                 {"codecs", "mac state", "signals", "settings", "report"}},
        // An option is the whole argument in its letter case; anything else
        // ends the start before the start-up log, naming the first one.
        Scenario{"report_flag_must_match_whole",
                 [](MainDeps& d) { d.argv = {"agent", "--instrument-reportX", "--Instrument-Report"}; },
                 2,
                 {},
                 {},
                 "owk-obelon-agent: Unknown option '--instrument-reportX'; " + kOptions},
        Scenario{"an_unknown_option_after_the_report",
                 [](MainDeps& d) { d.argv = {"agent", "--instrument-report", "--log-to-consol"}; },
                 2,
                 {},
                 {},
                 "owk-obelon-agent: Unknown option '--log-to-consol'; " + kOptions},
        Scenario{"an_argument_with_a_line_break_stays_one_line",
                 [](MainDeps& d) { d.argv = {"agent", "run\nnow"}; },
                 2,
                 {},
                 {},
                 "owk-obelon-agent: Unknown option 'run\\nnow'; " + kOptions},
        Scenario{"a_level_that_is_no_level",
                 [](MainDeps& d) { d.argv = {"agent", "--log-to-console=LOUD"}; },
                 2,
                 {},
                 {},
                 "owk-obelon-agent: Exception: Unknown level: 'LOUD'.\n"},
        Scenario{"help_prints_the_usage",
                 [](MainDeps& d) { d.argv = {"agent", "--log-to-console", "--help"}; },
                 0,
                 {},
                 {},
                 "",
                 command_line_usage()},
        Scenario{"a_mistake_beside_help_is_told",
                 [](MainDeps& d) { d.argv = {"agent", "--help", "-h"}; },
                 2,
                 {},
                 {},
                 "owk-obelon-agent: Unknown option '-h'; " + kOptions},

        Scenario{"services_failed",
                 [](MainDeps& d) { d.begin = [](bool) { return 4; }; },
                 4,
                 {kStart, kCodecs, kMac, kSignals, "Exiting(4).", ""},
                 {"codecs", "mac state", "signals", "settings"}},
        Scenario{"agent_run_throws",
                 [](MainDeps& d) { d.begin = [](bool) -> int { throw ValueError("boom"); }; },
                 2,
                 {kStart, kCodecs, kMac, kSignals, "Exception Occurred.", "Exception: boom.", "ValueError: boom",
                  "Exiting(2).", ""},
                 {"codecs", "mac state", "signals", "settings"},
                 "owk-obelon-agent: Exception: boom.\n"},
        Scenario{"agent_run_throws_a_sentence",
                 [](MainDeps& d) {
                   d.begin = [](bool) -> int { throw FileNotFoundError("Enrolment File(/x) does not exist."); };
                 },
                 2,
                 {kStart, kCodecs, kMac, kSignals, "Exception Occurred.", "Exception: Enrolment File(/x) does not exist.",
                  "FileNotFoundError: Enrolment File(/x) does not exist.", "Exiting(2).", ""},
                 {"codecs", "mac state", "signals", "settings"},
                 "owk-obelon-agent: Exception: Enrolment File(/x) does not exist.\n"},
        Scenario{"report_throws_with_empty_text",
                 [](MainDeps& d) {
                   d.argv = {"agent", "--instrument-report"};
                   d.print_instrument_report = [] { throw RuntimeError(""); };
                 },
                 2,
                 {kStart, kCodecs, kMac, kSignals, "Exception Occurred.", "Exception: .", "RuntimeError",
                  "Exiting(2).", ""},
                 {"codecs", "mac state", "signals", "settings"},
                 "owk-obelon-agent: Exception: .\n"},
        Scenario{"codecs_fail",
                 [](MainDeps& d) { d.preload_codecs = [] { throw ValueError("no idna"); }; },
                 64,
                 {kStart, "Loading(encodings) resulted in an UnexpectedException(no idna).", "ValueError: no idna"},
                 {},
                 "owk-obelon-agent: Loading(encodings) resulted in an UnexpectedException(no idna).\n"},
        Scenario{"mac_state_fails",
                 [](MainDeps& d) { d.load_mac_state = [] { throw RuntimeError("no sw_vers"); }; },
                 8,
                 {kStart, kCodecs, "Loading(qor.mac.state) resulted in an UnexpectedException(no sw_vers).",
                  "RuntimeError: no sw_vers"},
                 {"codecs"},
                 "owk-obelon-agent: Loading(qor.mac.state) resulted in an UnexpectedException(no sw_vers).\n"},
        Scenario{"settings_fail",
                 [](MainDeps& d) { d.read_use_eliot = []() -> bool { throw KeyError("no catalogue"); }; },
                 1,
                 {kStart, kCodecs, kMac, kSignals},
                 {"codecs", "mac state", "signals"},
                 "owk-obelon-agent: KeyError: no catalogue\n"},
        Scenario{"linux_has_signals_but_no_mac_state",
                 [](MainDeps& d) { d.system = [] { return std::string("Linux"); }; },
                 0,
                 {"Starting on PlatformSystem(Linux) with Frozen(False).", kCodecs, kSignals, "Exiting(0).", ""},
                 {"codecs", "signals", "settings", "begin dev"}},
        Scenario{"worker_helper_runs_only_the_helper",
                 [](MainDeps& d) { d.argv = {"agent", "--log-to-console", "--qor-worker-helper=7"}; },
                 0,
                 {},
                 {"helper 7"}},
        Scenario{"worker_helper_as_the_program_path",
                 [](MainDeps& d) { d.argv = {"--qor-worker-helper=12"}; },
                 0,
                 {},
                 {"helper 12"}},
        Scenario{"worker_helper_fails",
                 [](MainDeps& d) {
                   d.argv = {"agent", "--qor-worker-helper=3"};
                   d.run_worker_helper = [](int) { throw OSError("[Errno 9] Bad file descriptor"); };
                 },
                 1,
                 {},
                 {},
                 "owk-obelon-agent: worker helper: OSError: [Errno 9] Bad file descriptor\n"},
        Scenario{"worker_helper_command_must_match_whole",
                 [](MainDeps& d) { d.argv = {"agent", "--qor-worker-helper=", "--qor-worker-helper=3x", "x--qor-worker-helper=3"}; },
                 2,
                 {},
                 {},
                 "owk-obelon-agent: Unknown option '--qor-worker-helper='; " + kOptions},
        Scenario{"no_worker_helper_guard_off_macos",
                 [](MainDeps& d) {
                   d.system = [] { return std::string("Linux"); };
                   d.argv = {"agent", "--qor-worker-helper=3"};
                 },
                 0,
                 {"Starting on PlatformSystem(Linux) with Frozen(False).", kCodecs, kSignals, "Exiting(0).", ""},
                 {"codecs", "signals", "settings", "begin dev"}},
        Scenario{"other_systems_have_neither",
                 [](MainDeps& d) { d.system = [] { return std::string("Plan9"); }; },
                 0,
                 {"Starting on PlatformSystem(Plan9) with Frozen(False).", kCodecs, "Exiting(0).", ""},
                 {"codecs", "settings", "begin dev"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunMain, ASettingsFailureIsDescribedOnStandardError) {
  test::AppHostRoot host;
  Recorder r;
  test::CapturedStream err;
  MainDeps deps = fake_main(r);
  deps.err = err.get();
  deps.read_use_eliot = []() -> bool { throw KeyError("no catalogue"); };
  EXPECT_EQ(run_main(deps), 1);
  EXPECT_EQ(err.text(), "owk-obelon-agent: KeyError: no catalogue\n");
}

TEST(RunMain, AWorkerHelperFailureIsDescribedOnStandardError) {
  test::AppHostRoot host;
  Recorder r;
  test::CapturedStream err;
  MainDeps deps = fake_main(r, {"agent", "--qor-worker-helper=3"});
  deps.err = err.get();
  deps.run_worker_helper = [](int) { throw OSError("[Errno 9] Bad file descriptor"); };
  EXPECT_EQ(run_main(deps), 1);
  EXPECT_EQ(err.text(), "owk-obelon-agent: worker helper: OSError: [Errno 9] Bad file descriptor\n");
}

TEST(RunMain, TwoRunsShareTheLogSeparatedByABlankLine) {
  test::AppHostRoot host;
  Recorder r;
  run_main(fake_main(r));
  run_main(fake_main(r));
  const auto lines = host.startup_lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[4], "Exiting(0).");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], kStart);
}

TEST(RunMain, FrozenOnlyForTheInstalledExecutable) {
  test::AppHostRoot host;
  const std::string installed =
      (host.data() / "bin/owk-obelon-agent").string();
  EXPECT_TRUE(is_frozen_executable(installed));
  EXPECT_FALSE(is_frozen_executable("/work/main/build/plain/owk-obelon-agent"));
  EXPECT_FALSE(is_frozen_executable((host.data() / "bin/owk-obelon-agent-dev").string()));
  Recorder r;
  MainDeps deps = fake_main(r);
  deps.executable = [installed] { return installed; };
  run_main(deps);
  EXPECT_EQ(host.startup_lines()[0], "Starting on PlatformSystem(Darwin) with Frozen(True).");
  EXPECT_EQ(r.calls.back(), "begin frozen");
}

}  // namespace
}  // namespace qor::application
