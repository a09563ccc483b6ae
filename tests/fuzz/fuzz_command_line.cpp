// Fuzzes the agent's command-line reader: the input is the argument list,
// one argument per NUL-separated piece, after the program path. It returns
// or refuses with the two kinds of failure only; an unknown option's line
// stays one line (an argument's line break is quoted) and names the
// argument; a console level is only ever read with the console option.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/qor_CommandLine.hpp"
#include "common/qor_errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{"owk-obelon-agent"};
  std::string piece;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(piece);
  try {
    const qor::application::CommandLine line = qor::application::read_command_line(argv);
    if (line.console_level && !line.log_to_console) std::abort();
  } catch (const qor::application::UnknownOptionError& e) {
    const std::string text = e.what();
    if (!text.starts_with("Unknown option ") || text.find('\n') != std::string::npos) std::abort();
  } catch (const qor::ValueError& e) {
    if (!std::string(e.what()).starts_with("Unknown level: ")) std::abort();
  }
  return 0;
}
