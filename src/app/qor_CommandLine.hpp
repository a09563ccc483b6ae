// The agent's command line: the options the operator may give, read in one
// place before anything touches a file or the network. An argument that is
// none of them, or a console level that is no level, ends the start with
// exit 2 and one line on standard error; "--help" prints the usage.
//
// The options: "--help", "--instrument-report", "--log-to-console" and
// "--log-to-console=LEVEL" (a level name: DEBUG, INFO, WARNING, ERROR,
// CRITICAL). The worker-pool helper command ("--qor-worker-helper=<fd>") is
// the agent's own and taken as well; it is not shown to the operator.
// Pure functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/qor_errors.hpp"

namespace qor::application {

// An argument that is none of the options. Its text is the line standard
// error gets: the argument and the options.
class UnknownOptionError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct CommandLine {
  bool help = false;
  bool instrument_report = false;
  // "--log-to-console" or "--log-to-console=LEVEL" given.
  bool log_to_console = false;
  // The console's least level of the last "--log-to-console=LEVEL".
  std::optional<int> console_level;
};

// Reads the arguments after the program path (`argv`'s first entry).
// Raises UnknownOptionError for the first argument that is no option, and
// ValueError "Unknown level: 'X'" for a level that is no level name.
CommandLine read_command_line(const std::vector<std::string>& argv);

// What "--help" prints: the usage and one line per option.
const std::string& command_line_usage();

}  // namespace qor::application
