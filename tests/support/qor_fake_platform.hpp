// Test doubles of the platform layer: process table, socket table,
// interfaces, login sessions, name resolution and command runner, each
// scriptable with answers and with failures of the kinds the real ones
// raise. All fakes are internally locked, so tests may drive them from
// several threads. Test code only.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_HostResolver.hpp"
#include "platform/qor_InterfaceTable.hpp"
#include "platform/qor_LoginSessions.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"

namespace qor::test {

// The failure kinds a fake can be told to raise.
enum class FakeFailure {
  NoSuchProcess,
  ZombieProcess,
  AccessDenied,
  ProcessTableError,
  Unexpected,  // a plain std::runtime_error, no platform error at all
};

// Raises `kind` (for `pid`, `name` where the kind carries them).
[[noreturn]] void raise_fake_failure(FakeFailure kind, int pid = 0, const std::string& name = "");

// A process table of processes the test adds. A read returns the asked
// attributes of the stored info; attributes stored as std::nullopt, or
// denied with deny_attribute, read as unknown.
class FakeProcessTable : public ProcessTable {
 public:
  // A complete process: every attribute set (name "proc<pid>", exe
  // "/usr/bin/proc<pid>", cmdline {exe}, cwd "/", username "root",
  // create_time 1000 + pid, status "running", no connections, a session of
  // its own, no open files).
  static ProcessInfo make_info(int pid, int ppid);

  void add(ProcessInfo info);
  void add(int pid, int ppid) { add(make_info(pid, ppid)); }
  void remove(int pid);
  void clear();
  // Later reads of `attribute` of `pid` give unknown.
  void deny_attribute(int pid, ProcessAttribute attribute);
  // Later reads of `pid` raise `kind`; the pid stays listed. std::nullopt clears.
  void fail_read(int pid, std::optional<FakeFailure> kind);
  // Later listings raise `kind`; std::nullopt clears.
  void fail_pids(std::optional<FakeFailure> kind);
  // Later signals to `pid` raise `kind`; std::nullopt clears.
  void fail_signal(int pid, std::optional<FakeFailure> kind);
  // Called before each read (after failures are checked); lets a test
  // change the table while a scan runs.
  void on_read(std::function<void(int pid)> hook);
  // What start_time_now answers (none, as a table that cannot tell, until set).
  void set_start_time_now(std::optional<double> now);

  struct SentSignal {
    int pid;
    int signal;
  };
  std::vector<SentSignal> signals() const;
  int pids_calls() const;
  int read_calls() const;
  // Every read so far: the pid and the attributes asked for.
  struct Read {
    int pid;
    AttributeSet attrs;
  };
  std::vector<Read> reads() const;
  // Reads of `pid` that asked for its command line (full record reads).
  int full_reads(int pid) const;

  std::vector<int> pids() const override;
  ProcessInfo read(int pid, AttributeSet attrs) const override;
  std::vector<SocketConnection> connections(int pid) const override;
  void send_signal(int pid, int signal) override;
  std::optional<double> start_time_now() const override;

 private:
  mutable std::mutex mutex_;
  std::optional<double> start_time_now_;
  std::map<int, ProcessInfo> processes_;
  std::map<int, std::set<ProcessAttribute>> denied_;
  std::map<int, FakeFailure> read_failures_;
  std::map<int, FakeFailure> signal_failures_;
  std::optional<FakeFailure> pids_failure_;
  std::function<void(int)> on_read_;
  std::vector<SentSignal> signals_;
  mutable int pids_calls_ = 0;
  mutable int read_calls_ = 0;
  mutable std::vector<Read> reads_;
};

// System-wide sockets the test sets; process_connections gives the entries
// whose pid matches, without pid. Kinds filter by family and type.
class FakeSocketTable : public SocketTable {
 public:
  void set_connections(std::vector<SocketConnection> connections);
  void fail(std::optional<FakeFailure> kind);
  std::vector<std::string> kinds_asked() const;

  std::vector<SocketConnection> connections(std::string_view kind = "inet") const override;
  std::vector<SocketConnection> process_connections(int pid, std::string_view kind = "inet") const override;

 private:
  mutable std::mutex mutex_;
  std::vector<SocketConnection> connections_;
  std::optional<FakeFailure> failure_;
  mutable std::vector<std::string> kinds_;
};

// A TCP connection record in one line: tcp_connection(AF_INET, "127.0.0.1", 80, "", 0, "LISTEN", 812).
SocketConnection tcp_connection(int family, std::string lip, int lport, std::string rip, int rport,
                                std::string status, std::optional<int> pid, int fd = 3);

class FakeInterfaceTable : public InterfaceTable {
 public:
  void set_interfaces(std::vector<NetworkInterface> interfaces);
  void fail(std::exception_ptr error);  // nullptr clears
  std::vector<NetworkInterface> interfaces() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<NetworkInterface> interfaces_;
  std::exception_ptr error_;
};

class FakeLoginSessions : public LoginSessions {
 public:
  void set_sessions(std::vector<LoginSession> sessions);
  void fail(std::exception_ptr error);  // nullptr clears
  std::vector<LoginSession> sessions() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<LoginSession> sessions_;
  std::exception_ptr error_;
};

// Answers names from a table. An unknown name raises the resolver's
// "[Errno -2] Name or service not known" gaierror.
class FakeHostResolver : public HostResolver {
 public:
  FakeHostResolver();  // host name "testhost"
  void set_hostname(std::string name);
  void fail_hostname(std::exception_ptr error);  // nullptr clears
  // The forward entry of `name`: host_entry_by_name gives it, addresses()
  // gives its addresses of the asked family (IPv4 and IPv6 told apart by a ':').
  void set_entry(const std::string& name, HostEntry entry);
  // The reverse entry of `address` (or of a name, as fqdn asks).
  void set_reverse_entry(const std::string& address, HostEntry entry);
  // Every lookup of `name` raises `error` (nullptr clears).
  void fail(const std::string& name, std::exception_ptr error);
  // The next `count` lookups of `name` raise `error`, later ones answer.
  void fail_next(const std::string& name, int count, std::exception_ptr error);
  // Every name looked up, in order ("reverse:" prefixed for reverse lookups).
  std::vector<std::string> lookups() const;

  std::string hostname() const override;
  std::vector<std::string> addresses(const std::string& name, int family) const override;
  HostEntry host_entry_by_name(const std::string& name) const override;
  HostEntry host_entry_by_address(const std::string& address) const override;

 private:
  void check(const std::string& name) const;
  mutable std::mutex mutex_;
  std::string hostname_;
  std::exception_ptr hostname_error_;
  std::map<std::string, HostEntry> entries_;
  std::map<std::string, HostEntry> reverse_;
  std::map<std::string, std::exception_ptr> failures_;
  mutable std::map<std::string, std::pair<int, std::exception_ptr>> next_failures_;
  mutable std::vector<std::string> lookups_;
};

// Runs nothing: answers scripted results per path. Relative paths are
// refused as the real runner refuses them; an unscripted path raises
// FileNotFoundError.
class FakeCommandRunner : public CommandRunner {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string input;
    std::chrono::milliseconds timeout{0};
    bool detached = false;
  };
  using Handler = std::function<CommandResult(const Call&)>;

  // Every later run of `path` answers `result`.
  void script(const std::string& path, CommandResult result);
  // ... or is answered by `handler` (which may throw).
  void script(const std::string& path, Handler handler);
  // Every later run of `path` raises `error`.
  void fail(const std::string& path, std::exception_ptr error);
  // Results handed out once each before the steady script (in order).
  void script_once(const std::string& path, CommandResult result);
  std::vector<Call> calls() const;

  CommandResult run(const std::string& path, const std::vector<std::string>& args,
                    const CommandOptions& options = {}) override;
  pid_t start_detached(const std::string& path, const std::vector<std::string>& args,
                       const DetachedOptions& options = {}) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<CommandResult>> once_;
  std::map<std::string, std::exception_ptr> failures_;
  std::vector<Call> calls_;
};

// A result that exited with `exit_code` and printed `out` / `err`.
CommandResult command_result(int exit_code, std::string out = "", std::string err = "");

// Installs fresh fakes as the process-wide defaults for its lifetime and
// restores the real ones after.
class ScopedFakePlatform {
 public:
  ScopedFakePlatform();
  ~ScopedFakePlatform();
  ScopedFakePlatform(const ScopedFakePlatform&) = delete;
  ScopedFakePlatform& operator=(const ScopedFakePlatform&) = delete;

  std::shared_ptr<FakeProcessTable> processes = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeSocketTable> sockets = std::make_shared<FakeSocketTable>();
  std::shared_ptr<FakeInterfaceTable> interfaces = std::make_shared<FakeInterfaceTable>();
  std::shared_ptr<FakeLoginSessions> sessions = std::make_shared<FakeLoginSessions>();
  std::shared_ptr<FakeHostResolver> resolver = std::make_shared<FakeHostResolver>();
  std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
};

// Lays a stand-in macOS host root under `root` (tools/fake-macos/
// lay-host-root.sh): sw_vers and pfctl at their host paths, the licence
// text, /etc/hosts, /etc/pf.conf and the site directories. Idempotent.
// Raises std::runtime_error when the script fails.
void lay_fake_host_root(const std::filesystem::path& root);

}  // namespace qor::test
