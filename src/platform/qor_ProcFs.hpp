// Small readers of the Linux /proc file system shared by the process and
// socket tables. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qor::procfs {

// The whole file, or std::nullopt with errno set when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// The target of a symbolic link, or std::nullopt with errno set.
std::optional<std::string> read_link(const std::string& path);
// Every numeric entry of `proc_root`, ascending. Raises AccessDenied when
// the directory may not be listed, ProcessTableError for other failures.
std::vector<int> list_pids(const std::string& proc_root);

}  // namespace qor::procfs
