// Helpers of the tests that run the agent executable, the server double and
// the run script as real child processes: a child in a process group of
// its own with its output in files, waits with a deadline, the site folders
// of a host root and the double's request log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "server/qor_pinning.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_override_files.hpp"
#include "support/qor_test_support.hpp"

extern char** environ;

namespace qor::test {

inline const std::filesystem::path kAgentProgram = std::filesystem::path(QOR_BINARY_DIR) / "owk-obelon-agent";
inline const std::filesystem::path kDevTrustDir = std::filesystem::path(QOR_BINARY_DIR) / "trust";

// The site folders below a host root.
inline std::filesystem::path site_data_dir(const std::filesystem::path& root) {
  return root / "Library/Application Support/OrmsteadWorks/Obelon/Agent";
}
inline std::filesystem::path site_logs_dir(const std::filesystem::path& root) {
  return root / "Library/Logs/OrmsteadWorks/Obelon/Agent";
}

// The folders and files of a process test: a temporary folder holding a
// laid stand-in host root, the double's request log, and the agent's disk
// backlog and log below the root.
struct AgentRunFolders {
  AgentRunFolders() { lay_fake_host_root(root); }
  TempDir dir;
  const std::filesystem::path root = dir / "host";
  const std::filesystem::path request_log = dir / "requests.jsonl";
  const std::filesystem::path backlog = site_data_dir(root) / "Cues";
  const std::filesystem::path agent_log = site_logs_dir(root) / "owk-obelon-agent.log";
};

// The honey-port seeds' settings of the process tests, as run-agent.sh
// sets them: listening on the loopback address only, after a delayed begin
// of 1 s instead of 120 s (the delayed begins hold the agent's start-up).
inline constexpr const char* kSeedOverridesJson =
    R"({"qor.Honeyport.ConnectionAttempt.Listener.HostAddress": "127.0.0.1",
        "qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds": 1.0})";

// Writes a local override file with `overrides_json` (a JSON object) into
// the data folder below `root`, signed with the development key and
// encrypted with the build's override key, as the agent of this build
// accepts it. The watcher's first pass reads it at start-up.
inline void write_overrides(const std::filesystem::path& root, const std::string& overrides_json) {
  const EvpPkeyPtr signer = load_private_pem(read_file(kDevTrustDir / "server-target-private.pem"));
  const std::string container = std::string(R"({"activation": "2020-01-01T00:00:00Z", )") +
                                R"("expiration": "2099-01-01T00:00:00+00:00", "overrides": )" + overrides_json + "}";
  write_file(site_data_dir(root) / "process-test.also",
             override_file_text(signer.get(), get_server_target_scrypt_key_as_bytes(), container));
}

// The override file of `kSeedOverridesJson`.
inline void write_seed_overrides(const std::filesystem::path& root) { write_overrides(root, kSeedOverridesJson); }

// A child process started with posix_spawn in a new process group, standard
// input from /dev/null and standard output and error into files; the
// environment is this process's with `env` ("NAME=value") put over it.
// A child still running at destruction is killed with its group.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const std::string& given : env) replaced = replaced || given.substr(0, given.find('=')) == name;
      if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), env.begin(), env.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    std::vector<char*> env_pointers;
    for (std::string& e : environment) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    const int rc = posix_spawn(&pid_, arg_pointers[0], &actions, &attributes, arg_pointers.data(),
                               env_pointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
  }
  ~ChildProcess() {
    if (!finished()) {
      kill_group();
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reaps the child when it has ended.
  bool finished() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  void signal(int signal_number) const {
    if (!status_) ::kill(pid_, signal_number);
  }
  // SIGKILL to the child and everything it started in its group.
  void kill_group() const {
    if (!status_) ::kill(-pid_, SIGKILL);
  }
  // The exit status (128 + the signal for a killed child), or none when the
  // child still runs after `deadline`.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline) {
    wait_until([this] { return finished(); }, deadline, std::chrono::milliseconds(10));
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The text of a file, or empty when it does not exist.
inline std::string text_of(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

// How often `needle` occurs in the file from byte `from` on (a cheap count
// of the raw text, for polling); 0 for a missing file.
inline std::size_t count_in_file(const std::filesystem::path& file, const std::string& needle,
                                 std::uintmax_t from = 0) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  in.seekg(static_cast<std::streamoff>(from));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t count = 0;
  for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++count;
  return count;
}

// The size of a file, or 0 when it does not exist.
inline std::uintmax_t file_size_or_zero(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// The server double of a process test as a child process: the development
// leaf, `server_token` and then `options`; its output goes to DIR/double.out
// and DIR/double.err.
class DoubleChild {
 public:
  DoubleChild(const std::filesystem::path& dir, const std::string& server_token,
              const std::vector<std::string>& options)
      : dir_(dir), process_(argv(server_token, options), {}, dir / "double.out", dir / "double.err") {}

  // Its port once it prints "Listening on 127.0.0.1:<port>" (or on
  // "[::1]:<port>") within 60 s, or empty when it ended or did not get
  // there; `error_text()` then tells.
  std::string wait_until_listening() {
    static const std::regex listening_line(R"(Listening on (?:127\.0\.0\.1|\[::1\]):(\d+))");
    std::smatch listening;
    std::string out;
    wait_until([&] { return std::regex_search(out = text_of(dir_ / "double.out"), listening, listening_line) ||
                            process_.finished(); },
               std::chrono::seconds(60));
    return listening.empty() ? std::string() : listening[1].str();
  }
  std::string error_text() const { return text_of(dir_ / "double.err"); }
  ChildProcess& process() { return process_; }

 private:
  static std::vector<std::string> argv(const std::string& server_token, const std::vector<std::string>& options) {
    std::vector<std::string> args{QOR_SERVER_DOUBLE_PROGRAM, "--dev-trust", kDevTrustDir.string(), "--server-token",
                                  server_token};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  std::filesystem::path dir_;
  ChildProcess process_;
};

// Writes the agent's enrolment record below `root`, private as the agent
// wants it: the double on `host`:`port` (host "[::1]" for the double on
// ::1), its `server_token` and one asset group.
inline void write_enrolment(const std::filesystem::path& root, const std::string& port,
                            const std::string& server_token, const std::string& asset_group,
                            const std::string& host = "127.0.0.1") {
  const std::filesystem::path record = site_data_dir(root) / "enrolment.json";
  write_file(record, "{\"fqdn\": \"" + host + ":" + port + "\", \"token\": \"" + server_token +
                         "\", \"asset_groups\": [\"" + asset_group + "\"]}\n");
  std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The complete lines of a text (a last line without its line feed is left out).
inline std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(text.substr(pos, end - pos));
  }
  return lines;
}

// The entries of the double's --request-log, in arrival order.
inline std::vector<Json> read_request_log(const std::filesystem::path& path) {
  std::vector<Json> entries;
  for (const std::string& line : complete_lines(text_of(path))) entries.push_back(json_loads(line));
  return entries;
}

// A header of a request-log entry, names compared without case.
inline std::optional<std::string> request_header(const Json& entry, const std::string& name) {
  for (const auto& [key, value] : entry.at("headers").items()) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return value.get<std::string>();
  }
  return std::nullopt;
}

// The first line that a sanitizer runtime wrote into `text`, or empty.
inline std::string sanitizer_report_line(const std::string& text) {
  static const std::regex report(R"((ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:))");
  for (const std::string& line : complete_lines(text + "\n")) {
    if (std::regex_search(line, report)) return line;
  }
  return {};
}

}  // namespace qor::test
