// The agent executable's main program: the command line (see
// qor_CommandLine: an unknown option or level ends it with exit 2 and one
// line on standard error, "--help" prints the usage on standard output and
// exits 0, both before any file is touched), the start line and the loading
// steps of the start-up log, the teardown signals, then either the
// instrument report ("--instrument-report") or the agent run, and the exit
// code with the final "Exiting(<code>)." entry.
//
// `run_main` does all of it and returns the exit code; the executable's
// `main` only flushes and ends the process with `_exit`. Every step that
// touches the host comes through `MainDeps`, whose defaults are the real
// ones, so each exit path can be tested. Runs once, on the main thread.
//
// A start that fails (the codecs, the macOS host state, or a failure that
// escapes the report or the agent run, such as a missing enrolment record)
// writes its failure line to the start-up log and the same line, after
// "owk-obelon-agent: ", to standard error.
//
// Started as the worker-process helper (its command among the arguments,
// on macOS), the process runs only the helper and leaves the start-up log
// alone: 0 when the helper returns, 1 when it fails.
//
// A development run is recognised by the executable's file name: only the
// installed executable "owk-obelon-agent" in the site's install directory
// counts as frozen (see `is_frozen_executable`).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/qor_AgentRun.hpp"
#include "app/qor_InstrumentReport.hpp"

namespace qor::application {

// Exit codes of the process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitBeforeDispatch = 1;
inline constexpr int kExitUnexpectedFailure = 2;
inline constexpr int kExitServicesFailed = 4;
inline constexpr int kExitMacStateFailed = 8;
inline constexpr int kExitWinStateFailed = 16;  // other platforms
inline constexpr int kExitComFailed = 32;       // other platforms
inline constexpr int kExitCodecsFailed = 64;

// The installed executable: "/Library/Application Support/OrmsteadWorks/Obelon/Agent/bin/owk-obelon-agent".
inline constexpr std::string_view kInstalledExecutableName = "owk-obelon-agent";
// True when `executable` (an absolute path) is the installed agent: its file
// name is the installed name and it lies in the site data directory's "bin"
// folder (as the host sees it). Any other path is a development run.
bool is_frozen_executable(const std::string& executable);

struct MainDeps {
  std::vector<std::string> argv;
  std::function<std::string()> system;        // default: platform_facts().system
  std::function<std::string()> executable;    // default: platform_facts().executable
  std::function<void()> preload_codecs;       // nothing to load in this build
  std::function<void()> load_mac_state;       // nothing to load in this build
  // Blocks SIGINT and SIGTERM and starts the signal thread.
  std::function<void()> install_signal_handling;
  std::function<bool()> read_use_eliot;       // a new settings object's "qor.Application.Log.UseEliot"
  std::function<void()> print_instrument_report;
  // The agent run with the frozen flag; returns its exit code.
  std::function<int(bool frozen)> begin;
  // The worker-process helper with its channel descriptor.
  std::function<void(int channel_fd)> run_worker_helper;
  std::FILE* out = stdout;  // the usage
  std::FILE* err = stderr;

  static MainDeps standard(std::vector<std::string> argv);
};

int run_main(const MainDeps& deps);

}  // namespace qor::application
