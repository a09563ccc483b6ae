// The agent run: creates the agent's services in their fixed order, blocks
// the main thread on the application condition until a teardown request,
// then tears the agent down in order and returns the exit code (0 after the
// main wait, 4 when creating the exporter, the server interface or the
// instrument manager failed). A failure in an earlier step propagates
// without a teardown.
//
// "--log-to-console" among the arguments also logs every record to the
// console; "--log-to-console=LEVEL" (a level name, "WARNING") only the
// records of that level and above, the log file keeping them all. The
// arguments are read as qor_CommandLine reads them (an argument that is no
// option raises).
//
// Every host answer and service comes through `AgentRunDeps`, whose
// defaults are the real ones, so each failure path can be tested. Runs once,
// on the main thread; only the teardown requests come from other threads.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/qor_AgentServices.hpp"
#include "app/qor_InstrumentManagerStart.hpp"
#include "common/qor_logging.hpp"

namespace qor::application {

// What instrument_manager_begin receives, gathered.
struct ManagerBeginArgs {
  bool frozen;
  const Logger& logger;
  ObelonAgentSettings& settings;
  const ServerEnrolment& server_enrolment;
  PostRegisterHookProvider* server_interface;
  PostRegisterHookProvider* logging_manager;
  PostRegisterHookProvider* exporter;
};

struct AgentRunDeps {
  // The process's arguments, the program path first.
  std::vector<std::string> argv;
  // The main program's frozen flag, handed to the instrument manager start.
  bool frozen = false;
  ServiceFactories services = ServiceFactories::standard();
  // The built-in certificate bundle as base64 text; absent when this build
  // has none (the bundle file is then left alone).
  std::function<std::optional<std::string>()> ca_bundle_base64;
  std::function<std::string()> machine;   // default: platform_facts().machine
  std::function<std::string()> hostname;  // default: the host resolver's gethostname
  std::function<void(const Logger&)> log_current_state;
  // Takes the one-agent-per-host lock (qor_AgentLock); none: no lock.
  std::function<void()> hold_agent_lock;
  // Creates and starts the override watcher; returns its cease.
  std::function<std::function<void()>(ObelonAgentSettings&)> start_watcher;
  std::function<void(const std::string& host)> resolve_hostname;
  std::function<std::function<void()>(const ManagerBeginArgs&)> manager_begin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;

  // The defaults of this build, with the given arguments.
  static AgentRunDeps standard(std::vector<std::string> argv, bool frozen);
};

// The product line's fixed part: "OWK Obelon Agent: 4.23.0+<commit> (<machine>) on: <host> ".
std::string product_line_prefix(const std::string& machine, const std::string& hostname);

// Writes the decoded bundle to the file's host path: directories created
// 0700 as needed, a temporary file (0600, O_NOFOLLOW) in the same directory
// renamed over the old one. Raises OSError / ValueError.
void write_certificate_bundle(const std::string& logical_path, const std::string& base64_text);

int begin(const AgentRunDeps& deps, bool is_frozen);

// How long a stop may take, from the run's teardown to the process's end.
inline constexpr std::chrono::milliseconds kStopBudget{5000};

// Runs the end-of-process actions of the services the runs have kept (the
// server interface takes its backlog's lock for good), each waiting at most
// until the stop's budget ends: `kStopBudget` after the last run's teardown
// began (from now when no run tore down). The last step before `_exit`:
// threads still running then stop where they are.
void before_exit();

}  // namespace qor::application
