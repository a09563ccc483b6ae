// Helpers of the benchmarks that run the management-server double.
//
// BenchTempDir: a private temporary folder, removed with everything in it.
//
// BenchDoubleProcess: the double for the benchmarks: the program
// "obelon-server-double" beside the benchmark, serving the development leaf
// of the build's "trust" folder on a free port of 127.0.0.1, as a child
// process stopped with SIGTERM. Its output goes to "double.out" in the
// given folder, read for the "Listening on" line: a pipe nobody reads would
// fill with its per-request lines and block it. When the program or the
// trust folder is missing, or the double reports no port, error() says so.
// The double may run on every core even when the benchmark is pinned to
// one, so a pinned client does not share its core with the server.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace qor::bench {

class BenchTempDir {
 public:
  explicit BenchTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  BenchTempDir(const BenchTempDir&) = delete;
  BenchTempDir& operator=(const BenchTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class BenchDoubleProcess {
 public:
  // `extra_args` follow "--port 0 --dev-trust <trust>" on the command line.
  BenchDoubleProcess(const std::filesystem::path& dir, const std::vector<std::string>& extra_args) {
    namespace fs = std::filesystem;
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path program = own / "obelon-server-double";
    trust_ = own / "trust";
    if (!fs::exists(program) || !fs::exists(trust_ / "root-ca.pem")) {
      error_ = "no " + program.string() + " or no " + (trust_ / "root-ca.pem").string();
      return;
    }
    const std::string out_file = (dir / "double.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {program.string(), "--port", "0", "--dev-trust", trust_.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = "spawn failed";
      return;
    }
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
    ::sched_setaffinity(pid_, sizeof every, &every);
    // "Listening on 127.0.0.1:<port>"
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host_.empty() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(out_file);
      std::string line;
      while (std::getline(in, line)) {
        const auto at = line.find("Listening on ");
        if (at != std::string::npos) {
          host_ = line.substr(at + 13);
          break;
        }
      }
      if (host_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (host_.empty()) error_ = "the double did not report its port";
  }
  ~BenchDoubleProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  BenchDoubleProcess(const BenchDoubleProcess&) = delete;
  BenchDoubleProcess& operator=(const BenchDoubleProcess&) = delete;

  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  std::filesystem::path ca_file() const { return trust_ / "root-ca.pem"; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path trust_;
  std::string host_;
  std::string error_;
};

}  // namespace qor::bench
