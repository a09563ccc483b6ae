/*
 * Turns the process's arguments into a CommandLine in one left-to-right pass and keeps the usage
 * text. Exact matches are tried first, then the form with a level, then the worker helper's own
 * argument; whatever none of them accepts throws, so a caller gets a complete result or an
 * exception. The agent run copies the console fields into its settings and logging manager.
 */
#include "app/qor_CommandLine.hpp"

#include <string_view>

#include "common/qor_logging.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_WorkerPool.hpp"

namespace qor::application {
namespace {

constexpr std::string_view kHelp = "--help";
constexpr std::string_view kInstrumentReport = "--instrument-report";
constexpr std::string_view kLogToConsole = "--log-to-console";

// Ends the message for an unknown option. It is separate from the usage text and from the
// comparisons below, so a new option has to be added in all three places.
constexpr std::string_view kOptions =
    "the options are --help, --instrument-report, --log-to-console and --log-to-console=LEVEL";

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& argv) {
  CommandLine line;
  // Entry 0 is the program path. An empty argv skips the loop and yields the defaults.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& argument = argv[i];
    if (argument == kHelp) {
      line.help = true;
    } else if (argument == kInstrumentReport) {
      line.instrument_report = true;
    } else if (argument == kLogToConsole) {
      // Leaves console_level alone: a bare option after "--log-to-console=ERROR" keeps the ERROR
      // limit.
      line.log_to_console = true;
    } else if (argument.starts_with(kLogToConsole) && argument.size() > kLogToConsole.size() &&
               argument[kLogToConsole.size()] == '=') {
      line.log_to_console = true;
      // For "--log-to-console=WARNING" the '=' is at index 16 and the level text starts at 17. A
      // repeated option overwrites the earlier level.
      line.console_level = level_from_json(Json(argument.substr(kLogToConsole.size() + 1)));
    } else if (!worker_helper_channel(argument)) {
      // Quoted as Python does: a line break in it stays on the one line.
      throw UnknownOptionError("Unknown option " + py_str_repr(argument) + "; " + std::string(kOptions) + ".");
    }
  }
  return line;
}

const std::string& command_line_usage() {
  static const std::string usage =
      "Usage: owk-obelon-agent [--log-to-console | --log-to-console=LEVEL]\n"
      "       owk-obelon-agent --instrument-report\n"
      "       owk-obelon-agent --help\n"
      "\n"
      "Runs the endpoint agent until SIGTERM or SIGINT; one agent runs per host.\n"
      "\n"
      "Options:\n"
      "  --log-to-console        also log every record to standard error\n"
      "  --log-to-console=LEVEL  also log the records of LEVEL and above to standard\n"
      "                          error (DEBUG, INFO, WARNING, ERROR or CRITICAL)\n"
      "  --instrument-report     list the instruments this host supports on standard\n"
      "                          output instead of running the agent\n"
      "  --help                  this text\n";
  return usage;
}

}  // namespace qor::application
