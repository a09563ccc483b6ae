#include "app/qor_application.hpp"

#include <exception>
#include <memory>

#include "app/qor_CommandLine.hpp"
#include "app/qor_StartupLog.hpp"
#include "app/qor_TeardownRequest.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_state.hpp"
#include "instruments/qor_MultiprocessingInstrumentSupport.hpp"
#include "platform/qor_WorkerPool.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_SettingsSitePaths.hpp"

namespace qor::application {
namespace {

std::string failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

std::string bool_text(bool value) { return value ? "True" : "False"; }

// A failure line of the start: the agent's own logging does not exist yet
// (or never saw the failure), so besides the start-up log the line goes to
// standard error, where whoever started the agent sees why it stopped.
void write_line(std::FILE* err, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

void write_failure_line(std::FILE* err, const std::string& line) {
  _write_log(line);
  write_line(err, "owk-obelon-agent: " + line);
}

// "Exception: <text>." for a failure's text; a text that already ends with
// a full stop gets no second one.
std::string exception_line(const std::string& text) {
  std::string line = "Exception: " + text;
  if (text.empty() || text.back() != '.') line.push_back('.');
  return line;
}

}  // namespace

bool is_frozen_executable(const std::string& executable) {
  const std::size_t slash = executable.rfind('/');
  const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
  if (name != kInstalledExecutableName) return false;
  const std::string installed = host_path(get_site_data_path("bin", std::string(kInstalledExecutableName)));
  return executable == installed;
}

MainDeps MainDeps::standard(std::vector<std::string> argv) {
  MainDeps d;
  d.argv = std::move(argv);
  d.system = [] { return platform_facts().system; };
  d.executable = [] { return platform_facts().executable; };
  d.preload_codecs = [] {};
  d.load_mac_state = [] {};
  d.install_signal_handling = [] {
    static SignalThread signal_thread;
    signal_thread.start();
  };
  d.read_use_eliot = [] {
    ObelonAgentSettings settings;
    return py_truthy(settings.get("qor.Application.Log.UseEliot"));
  };
  d.print_instrument_report = [] { application::print_instrument_report(); };
  const std::vector<std::string> args = d.argv;
  d.begin = [args](bool frozen) { return application::begin(AgentRunDeps::standard(args, frozen), frozen); };
  d.run_worker_helper = [](int channel_fd) { run_multiprocessing_helper(channel_fd); };
  return d;
}

int run_main(const MainDeps& deps) {
  const std::string system = deps.system();
  if (system == "Darwin") {
    if (const std::optional<int> channel = worker_helper_channel_in(deps.argv)) {
      try {
        deps.run_worker_helper(*channel);
      } catch (const std::exception& e) {
        const std::string line = std::string("owk-obelon-agent: worker helper: ") + exception_type_name(e) + ": " +
                                 e.what() + "\n";
        std::fwrite(line.data(), 1, line.size(), deps.err);
        return kExitBeforeDispatch;
      } catch (...) {
        const std::string line = "owk-obelon-agent: worker helper: unexpected failure\n";
        std::fwrite(line.data(), 1, line.size(), deps.err);
        return kExitBeforeDispatch;
      }
      return kExitSuccess;
    }
  }
  // Read before anything touches a file or the network: a mistake in it, or
  // the request for the usage, ends the process here.
  CommandLine command_line;
  try {
    command_line = read_command_line(deps.argv);
  } catch (const UnknownOptionError& e) {
    write_line(deps.err, std::string("owk-obelon-agent: ") + e.what());
    return kExitUnexpectedFailure;
  } catch (const ValueError& e) {
    write_line(deps.err, "owk-obelon-agent: " + exception_line(e.what()));
    return kExitUnexpectedFailure;
  }
  if (command_line.help) {
    std::fwrite(command_line_usage().data(), 1, command_line_usage().size(), deps.out);
    std::fflush(deps.out);
    return kExitSuccess;
  }

  const bool frozen = is_frozen_executable(deps.executable());
  _write_log("Starting on PlatformSystem(" + system + ") with Frozen(" + bool_text(frozen) + ").");

  try {
    deps.preload_codecs();
    _write_log("Loading(encodings) resulted in Success.");
  } catch (...) {
    write_failure_line(deps.err, "Loading(encodings) resulted in an UnexpectedException(" + failure_text() + ").");
    _write_log_exception();
    return kExitCodecsFailed;
  }

  const bool is_mac = system == "Darwin";
  const bool is_nix = system == "Linux";
  if (is_mac) {
    try {
      deps.load_mac_state();
      _write_log("Loading(qor.mac.state) resulted in Success.");
    } catch (...) {
      write_failure_line(deps.err,
                         "Loading(qor.mac.state) resulted in an UnexpectedException(" + failure_text() + ").");
      _write_log_exception();
      return kExitMacStateFailed;
    }
  }
  if (is_mac || is_nix) {
    // Blocked and taken by the signal thread before the line says so: a
    // SIGTERM from the line on is a teardown request, never the default end.
    deps.install_signal_handling();
    _write_log("Signal Handling Enabled.");
  }

  int exit_code = kExitBeforeDispatch;
  try {
    (void)deps.read_use_eliot();
  } catch (const std::exception& e) {
    const std::string line = std::string("owk-obelon-agent: ") + exception_type_name(e) + ": " + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), deps.err);
    return exit_code;
  }

  try {
    if (command_line.instrument_report) {
      deps.print_instrument_report();
      exit_code = kExitSuccess;
    } else {
      exit_code = deps.begin(frozen);
    }
  } catch (...) {
    _write_log("Exception Occurred.");
    write_failure_line(deps.err, exception_line(failure_text()));
    _write_log_exception();
    exit_code = kExitUnexpectedFailure;
  }
  _write_log("Exiting(" + std::to_string(exit_code) + ").", true, "\n\n");
  return exit_code;
}

}  // namespace qor::application
