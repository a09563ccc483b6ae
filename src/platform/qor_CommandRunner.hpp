// Runs host commands safely: an ABSOLUTE program path with an argument
// vector, no shell, no search path, a clean environment (an explicit list),
// standard output and error captured up to a size cap, and a deadline after
// which the command's process group is killed and reaped. Also starts a
// program detached in a new session (for the update script), not waited for.
//
// The real runner keeps no state and is thread-safe; `run` blocks the
// calling thread until the command ends or its deadline passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor {

// The environment a command gets unless the caller gives one.
const std::vector<std::string>& default_command_environment();  // {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}

struct CommandOptions {
  // "NAME=value" entries; nothing of the agent's own environment leaks in.
  std::vector<std::string> environment = default_command_environment();
  // Killed (SIGKILL to its process group) when still running after this.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Bytes kept of each stream; the rest is read and dropped.
  std::size_t output_limit = 4u << 20;
  // Written to the command's standard input, which is then closed
  // (/dev/null when empty).
  std::string input;
};

struct CommandResult {
  int exit_code = -1;  // the exit status when the command exited, else -1
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  pid_t pid = 0;
  bool exited() const { return signal == 0 && exit_code >= 0; }
  bool succeeded() const { return !timed_out && exited() && exit_code == 0; }
  // "exit status 1", "killed by signal 9", "timed out after 30s".
  std::string describe() const;
};

struct DetachedOptions {
  std::vector<std::string> environment = default_command_environment();
  // Standard output and error are appended to this file (created 0600 with
  // O_NOFOLLOW); /dev/null when absent. Standard input is /dev/null.
  std::optional<std::string> log_file;
  // The program's working directory; a failed chdir is a start failure.
  std::optional<std::string> working_directory;
  // The agent's own environment in place of `environment`.
  bool inherit_environment = false;
  // The agent's standard input, output and error in place of /dev/null and
  // `log_file`.
  bool inherit_standard_streams = false;
  // The (device, inode) `path` must still name right before the program is
  // executed; anything else there is a start failure.
  std::optional<std::pair<dev_t, ino_t>> expected_identity;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `path` with `args` (argv[0] is `path`; `args` are the rest).
  // Raises ValueError for a relative path, FileNotFoundError /
  // PermissionError / OSError ("[Errno 2] No such file or directory:
  // '/usr/bin/x'") when the program cannot be started. A non-zero exit is
  // a result, not an error.
  virtual CommandResult run(const std::string& path, const std::vector<std::string>& args,
                            const CommandOptions& options = {}) = 0;
  // Starts `path` with `args` in a new session, detached from this process
  // (re-parented to init, never a zombie of ours); returns its pid, which
  // is also the id of that session (the program leads it, and what it
  // starts stays in it unless it makes a session of its own). Raises as
  // `run` does when it cannot be started.
  virtual pid_t start_detached(const std::string& path, const std::vector<std::string>& args,
                               const DetachedOptions& options = {}) = 0;

  // `run` of a logical host path ("/usr/bin/sw_vers") resolved by host_path.
  CommandResult run_host(std::string_view logical_path, const std::vector<std::string>& args,
                         const CommandOptions& options = {});
};

class PosixCommandRunner : public CommandRunner {
 public:
  CommandResult run(const std::string& path, const std::vector<std::string>& args,
                    const CommandOptions& options = {}) override;
  pid_t start_detached(const std::string& path, const std::vector<std::string>& args,
                       const DetachedOptions& options = {}) override;
};

std::shared_ptr<CommandRunner> default_command_runner();
void set_default_command_runner_for_testing(std::shared_ptr<CommandRunner> runner);

}  // namespace qor
