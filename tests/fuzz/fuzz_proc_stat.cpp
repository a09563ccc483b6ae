// Fuzzes the readers of /proc/<pid>/stat and /proc/<pid>/cmdline over
// recorded contents. The input is the stat text; its NUL-separated form is
// also read as a command line. A process name may hold spaces, parentheses
// and newlines: a stat text that parses has its name inside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/qor_ProcessTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto st = qor::parse_proc_stat(text)) {
    if (text.find("(" + st->comm + ")") == std::string_view::npos) __builtin_trap();
    (void)qor::process_status_text(st->state);
    // A program is always the program it is.
    const qor::ProgramMark mark{st->comm, st->layout, std::nullopt};
    if (!qor::same_program(mark, mark)) __builtin_trap();
  }
  std::size_t total = 0;
  for (const std::string& arg : qor::parse_proc_cmdline(text)) total += arg.size();
  if (total > text.size()) __builtin_trap();
  return 0;
}
