// Small readers of the Linux /proc file system shared by the process and
// socket tables. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::procfs {

// The whole file, or std::nullopt with errno set when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// The lines of a /proc text without their line feeds (a last line without
// one counts; an empty text has none). They point into `text`.
std::vector<std::string_view> lines(std::string_view text);
// The target of a symbolic link, or std::nullopt with errno set.
std::optional<std::string> read_link(const std::string& path);
// Every numeric entry of `proc_root`, ascending. Raises AccessDenied when
// the directory may not be listed, ProcessTableError for other failures.
std::vector<int> list_pids(const std::string& proc_root);

}  // namespace qor::procfs
