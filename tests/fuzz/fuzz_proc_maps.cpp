// Fuzzes the reader of /proc/<pid>/maps over recorded contents. A mapped
// file's path is chosen by whoever names the file: it may hold spaces, a
// " (deleted)" of its own and what looks like further fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/qor_ProcessTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> paths = qor::parse_proc_maps_paths(text);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // A path of one line, as the text holds it, given once in a row.
    if (path.empty() || path.front() != '/' || path.find('\n') != std::string::npos) __builtin_trap();
    if (text.find(path) == std::string_view::npos) __builtin_trap();
    if (i > 0 && paths[i - 1] == path) __builtin_trap();
  }
  return 0;
}
