// The host's process table: enumerate processes, read their attributes, find
// parents and children, send them signals and list their sockets.
//
// Attributes that the table refuses to give (no access, or a defunct process
// that no longer has them) are held as std::nullopt and become the caller's
// substitute value ("unknown" for process records) in `as_dict`. A process
// that ends while it is being read raises NoSuchProcess; a zombie where a
// live process is needed raises ZombieProcess (a NoSuchProcess).
//
// The Linux implementation reads /proc/<pid>/{stat,status,cmdline,exe,cwd,fd}.
// Start times are boot time (read once per process) + start ticks / CLK_TCK,
// so the same process gives the same double on every scan. Enumerations that
// need only /proc/<pid>/stat keep that file open across scans (up to half
// the descriptor limit) and read it again in place: a held file of a process
// that has ended reads as an error, never as the process that took its pid,
// so such a pid is opened afresh. A record read from more files than stat
// opens the directory /proc/<pid> once and reads every file relative to it:
// the kernel refuses every file of a directory whose process has ended,
// whoever holds the pid by then, so each record is one process's or raises
// NoSuchProcess. A handle keeps the directory its open read opened, so all
// its reads are of that very process. A path link (exe, cwd) is given as a
// path that names, where the agent reads it, the file the link opens: the
// " (deleted)" mark stays only on a file really so named, and an exe path
// that names another file here (the process's own mount namespace) is
// given through /proc/<pid>/root, or unknown. Signals to a checked process go
// through a pidfd. Thread-safe (the held files under one mutex); calls
// block only for their /proc reads.
#pragma once

#include <atomic>
#include <csignal>
#include <exception>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_SocketTable.hpp"

namespace qor {

// Any failure of the process table. Type name "ProcessTableError".
class ProcessTableError : public PyError {
 public:
  using PyError::PyError;
  std::string_view type_name() const override { return "ProcessTableError"; }
};

// The process is gone (or never was). Carries its pid and, when known, name.
class NoSuchProcess : public ProcessTableError {
 public:
  explicit NoSuchProcess(int pid, std::optional<std::string> name = std::nullopt,
                         const std::string& what = "process no longer exists");
  std::string_view type_name() const override { return "NoSuchProcess"; }
  int pid() const { return pid_; }
  // The name, or "" when it was not known.
  const std::string& name() const { return name_; }

 private:
  int pid_;
  std::string name_;
};

// The process has ended but is not yet reaped by its parent.
class ZombieProcess : public NoSuchProcess {
 public:
  explicit ZombieProcess(int pid, std::optional<std::string> name = std::nullopt);
  std::string_view type_name() const override { return "ZombieProcess"; }
};

// The platform refused the operation for lack of privilege.
class AccessDenied : public ProcessTableError {
 public:
  explicit AccessDenied(std::optional<int> pid = std::nullopt,
                        std::optional<std::string> name = std::nullopt,
                        const std::string& what = "");
  std::string_view type_name() const override { return "AccessDenied"; }
  std::optional<int> pid() const { return pid_; }

 private:
  std::optional<int> pid_;
};

// The attributes a caller may ask for. Names are the process record keys.
enum class ProcessAttribute : std::uint32_t {
  Pid = 1u << 0,
  Ppid = 1u << 1,
  Name = 1u << 2,
  Exe = 1u << 3,
  Cmdline = 1u << 4,
  Cwd = 1u << 5,
  Username = 1u << 6,
  CreateTime = 1u << 7,
  Status = 1u << 8,
  Connections = 1u << 9,  // keys "connections" and "net_connections"
  Uids = 1u << 10,        // [real, effective, saved]
  Terminal = 1u << 11,    // "/dev/pts/3" or none
  NumThreads = 1u << 12,
  // Read only by the agent's own checks, never part of a process record:
  // the session id, the paths of the files the process holds open and of
  // the files it maps.
  Session = 1u << 13,
  OpenFiles = 1u << 14,
  // What tells the program a process runs: its mark (from the stat file)
  // and the identity of the file it executed.
  Program = 1u << 15,
  ExeFile = 1u << 16,
  MappedFiles = 1u << 17,
};

// A set of attributes as a bit mask.
class AttributeSet {
 public:
  constexpr AttributeSet() = default;
  constexpr AttributeSet(ProcessAttribute a) : bits_(static_cast<std::uint32_t>(a)) {}
  static AttributeSet all();
  // From record key names; an unknown name raises ValueError
  // ("invalid attr name 'foo'").
  static AttributeSet from_names(const std::vector<std::string>& names);
  bool has(ProcessAttribute a) const { return (bits_ & static_cast<std::uint32_t>(a)) != 0; }
  AttributeSet& operator|=(AttributeSet o) { bits_ |= o.bits_; return *this; }
  friend AttributeSet operator|(AttributeSet a, AttributeSet b) { a |= b; return a; }
  friend bool operator==(AttributeSet, AttributeSet) = default;

 private:
  std::uint32_t bits_ = 0;
};
AttributeSet operator|(ProcessAttribute a, ProcessAttribute b);

// The record key names every attribute is known by, in a fixed order.
const std::vector<std::string>& process_attribute_names();

// A file by its device and inode.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What exec changes in a process while its pid and start time stay. Where
// the table may follow /proc/<pid>/exe, the file the process runs (`file`,
// by device and inode: another program is another file, and a file's inode
// cannot pass to another file while a process runs it). Beside it, from the
// stat file: the command name and where the program's code, data, stack and
// arguments lie (`layout` mixes those addresses; 0 where the kernel does not
// show them: no address space, as for a zombie, or a reader without the
// right to see them).
struct ProgramMark {
  std::string comm;
  std::uint64_t layout = 0;
  std::optional<FileIdentity> file;
  friend bool operator==(const ProgramMark&, const ProgramMark&) = default;
};
// Whether `now` may be the program `before` was read from: the same file
// where both name it; else the same name and, where both show it, the same
// layout. A name changed by the process itself (prctl) then also reads as
// another program, which only costs a read.
bool same_program(const ProgramMark& before, const ProgramMark& now);

// What the table gave for one process. Each optional is std::nullopt when
// it was not asked for or could not be read.
struct ProcessInfo {
  int pid = 0;
  std::optional<int> ppid;
  std::optional<std::string> name;
  std::optional<std::string> exe;
  std::optional<std::vector<std::string>> cmdline;
  std::optional<std::string> cwd;
  std::optional<std::string> username;
  std::optional<double> create_time;
  // "running", "sleeping", "disk-sleep", "stopped", "tracing-stop",
  // "zombie", "dead", "wake-kill", "waking", "idle", "parked"
  std::optional<std::string> status;
  std::optional<std::vector<SocketConnection>> connections;  // without pid
  std::optional<std::vector<std::uint32_t>> uids;
  std::optional<std::string> terminal;  // set only when readable and present
  std::optional<int> num_threads;
  std::optional<int> session;
  // The targets of the open descriptors that are paths (no sockets, pipes
  // or other anonymous files), in descriptor order.
  std::optional<std::vector<std::string>> open_files;
  std::optional<ProgramMark> program;
  // The file the process runs, as /proc/<pid>/exe stands for it.
  std::optional<FileIdentity> exe_file;
  // The paths of the files mapped into its memory (its program, libraries,
  // mapped data), each once, in address order.
  std::optional<std::vector<std::string>> mapped_files;
  // Whether the kernel refused an attribute asked for, or the whole process
  // (EACCES, EPERM): an attribute left std::nullopt then is not known,
  // rather than absent (as the links of a process that is ending are).
  bool refused = false;
};

// The mapping of `names` (record keys, in the given order) from `info`;
// an attribute held as std::nullopt becomes `substitute` ("unknown" for
// process records, null for live reads). "terminal" of a process without a
// terminal is null. Connections are listed as connection_entry_json objects.
// Unknown names raise ValueError.
Json process_info_to_json(const ProcessInfo& info, const std::vector<std::string>& names,
                          const Json& substitute = Json("unknown"));

// A per-process connection entry as process records carry it:
// {"fd", "family", "type", "laddr": [ip, port] or [], "raddr": [ip, port]
// or [], "status"} and, when the entry names its owner, "pid" last.
Json connection_entry_json(const SocketConnection& connection);

// The table. All operations may raise ProcessTableError kinds as stated.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process id, ascending. AccessDenied / ProcessTableError when the
  // table cannot be listed.
  virtual std::vector<int> pids() const = 0;
  // Reads `attrs` of `pid` (pid is always set). NoSuchProcess when no such
  // process exists or it ends during the read; AccessDenied only when the
  // process may not be read at all; a single refused attribute stays nullopt.
  virtual ProcessInfo read(int pid, AttributeSet attrs) const = 0;
  // The sockets `pid` holds (without pid). NoSuchProcess / AccessDenied.
  virtual std::vector<SocketConnection> connections(int pid) const = 0;
  // Sends `signal` to `pid`: NoSuchProcess (ESRCH), ZombieProcess (the
  // process is a zombie), AccessDenied (EPERM), ProcessTableError otherwise.
  virtual void send_signal(int pid, int signal) = 0;
  // Sends `signal` to `pid` only while `pid` is the process that started at
  // `create_time`: NoSuchProcess when it is gone or another process holds
  // the pid now, then as send_signal. The default checks and then signals;
  // the Linux table pins the process with a pidfd before the check, so the
  // process checked is the process signalled.
  virtual void send_signal_checked(int pid, double create_time, int signal);
  // Reads `attrs` of every process in pid order; a process that vanishes
  // meanwhile is passed over, one that may not be read at all gives only
  // its pid. Any other failure of one process goes to `on_failure` and the
  // process is passed over (without a handler it reaches the caller). The
  // default lists and reads one by one.
  using ReadFailureHandler = std::function<void(int pid, const std::exception& error)>;
  virtual std::vector<ProcessInfo> read_all(AttributeSet attrs, const ReadFailureHandler& on_failure = {}) const;
  // What an opening read leaves for the handle's later reads: the table's
  // own text of the process and a descriptor that stands for that very
  // process (-1 for none), closed with the last copy of the handle.
  struct OpenedProcess {
    std::string text;
    int fd = -1;
    OpenedProcess() = default;
    OpenedProcess(const OpenedProcess&) = delete;
    OpenedProcess& operator=(const OpenedProcess&) = delete;
    ~OpenedProcess();
  };
  // `read` as Process::open does it: a table may leave in `opened` what it
  // read, for read_reusing to answer the handle's first record read from,
  // and what read_opened reads the process through. The default reads and
  // leaves nothing.
  virtual ProcessInfo read_opening(int pid, AttributeSet attrs, OpenedProcess& opened) const;
  // `read`, taking what read_opening left where it holds the answer. The
  // default reads afresh.
  virtual ProcessInfo read_reusing(int pid, AttributeSet attrs, const OpenedProcess& opened) const;
  // A later read of the process read_opening opened: NoSuchProcess once it
  // has ended, whoever holds its pid by then, where `opened` holds what
  // tells. The default reads the pid afresh.
  virtual ProcessInfo read_opened(int pid, AttributeSet attrs, const OpenedProcess& opened) const;
  // The start time a process starting now would read, in the clock and the
  // resolution of create_time: a process whose create_time is below it
  // started before this call. None where the table cannot tell (the default).
  virtual std::optional<double> start_time_now() const;

  // --- conveniences built on the four operations above ---
  bool pid_exists(int pid) const;
  // `read` rendered by process_info_to_json with `substitute`.
  Json as_dict(int pid, const std::vector<std::string>& names,
               const Json& substitute = Json("unknown")) const;
  // The enumeration: `read_all` of `names`, each process rendered as by
  // as_dict with `substitute`.
  std::vector<Json> iter_dicts(const std::vector<std::string>& names,
                               const Json& substitute = Json("unknown"),
                               const ReadFailureHandler& on_failure = {}) const;
  // The ancestors of `pid`, nearest first, up to (and without) pid 0; stops
  // quietly at a parent that cannot be read.
  std::vector<int> parents(int pid) const;
  // Children of `pid` (all descendants when `recursive`, breadth-first), by
  // one scan of the table; processes that vanish during it are skipped.
  std::vector<int> children(int pid, bool recursive = false) const;
  void terminate(int pid) { send_signal(pid, SIGTERM); }
  void kill(int pid) { send_signal(pid, SIGKILL); }
  void suspend(int pid) { send_signal(pid, SIGSTOP); }
  void resume(int pid) { send_signal(pid, SIGCONT); }
};

// A handle on one live process: its pid and start time, checked again before
// every signal so a reused pid is never signalled. Copyable; shares the table.
// The first record read of a handle (read or as_dict, through any copy)
// takes what open read of the process instead of reading it again; every
// later read reads afresh (through what open left, where the table left
// something) and raises NoSuchProcess when the pid is another process's by
// now (a handle without a start time cannot tell).
class Process {
 public:
  // Raises NoSuchProcess when no process has `pid`. A process that may not
  // be read opens without a start time (and is then always "running").
  static Process open(std::shared_ptr<ProcessTable> table, int pid);
  int pid() const { return pid_; }
  std::optional<double> create_time() const { return create_time_; }
  ProcessTable& table() const { return *table_; }
  const std::shared_ptr<ProcessTable>& table_ptr() const { return table_; }

  ProcessInfo read(AttributeSet attrs) const;
  Json as_dict(const std::vector<std::string>& names,
               const Json& substitute = Json("unknown")) const;
  // The relatives of this very process: NoSuchProcess once it has ended,
  // also when another process holds its pid by now (a handle without a
  // start time cannot tell). parent() is std::nullopt for pid 0/1 roots or
  // a vanished parent. Each relative's handle carries the start time its
  // listing read, so a relative that ended since reads NoSuchProcess.
  std::optional<Process> parent() const;
  std::vector<Process> parents() const;
  std::vector<Process> children(bool recursive = false) const;
  std::vector<SocketConnection> connections() const;
  bool is_running() const;  // same pid and same start time
  // Signals reach this very process (send_signal_checked with its start
  // time); a handle without a start time signals the pid.
  void terminate() const;
  void kill() const;
  void suspend() const;
  void resume() const;

 private:
  // What open read, for the first record read and the later ones.
  struct Opened {
    ProcessTable::OpenedProcess left;
    std::atomic<bool> taken{false};
  };
  Process(std::shared_ptr<ProcessTable> table, int pid, std::optional<double> create_time,
          std::shared_ptr<Opened> opened = nullptr)
      : table_(std::move(table)), pid_(pid), create_time_(create_time), opened_(std::move(opened)) {}
  // A fresh record of the pid, confirmed to be this process's.
  ProcessInfo read_afresh(AttributeSet attrs) const;
  // A fresh record, through what open left where it left something.
  ProcessInfo read_pid(AttributeSet attrs) const;
  void signal(int sig) const;
  std::shared_ptr<ProcessTable> table_;
  int pid_ = 0;
  std::optional<double> create_time_;
  std::shared_ptr<Opened> opened_;
};

// Handles on every process of the table in pid order; processes that vanish
// between listing and opening are skipped.
std::vector<Process> process_iter(const std::shared_ptr<ProcessTable>& table);

struct ProcStat;

class LinuxProcessTable : public ProcessTable {
 public:
  // `proc_root` is "/proc" except in tests; `sockets` finds the sockets of a
  // process (the Linux socket table over the same root by default).
  explicit LinuxProcessTable(std::string proc_root = "/proc",
                             std::shared_ptr<SocketTable> sockets = nullptr);
  ~LinuxProcessTable() override;
  LinuxProcessTable(const LinuxProcessTable&) = delete;
  LinuxProcessTable& operator=(const LinuxProcessTable&) = delete;

  std::vector<int> pids() const override;
  ProcessInfo read(int pid, AttributeSet attrs) const override;
  // The opening read leaves the stat file's text, which the first record
  // read parses instead of reading the file again, and the process's
  // directory, which every later read of the handle reads through.
  ProcessInfo read_opening(int pid, AttributeSet attrs, OpenedProcess& opened) const override;
  ProcessInfo read_reusing(int pid, AttributeSet attrs, const OpenedProcess& opened) const override;
  ProcessInfo read_opened(int pid, AttributeSet attrs, const OpenedProcess& opened) const override;
  // From the boot-time clock, which start times count in ticks (over the
  // host's /proc only).
  std::optional<double> start_time_now() const override;
  std::vector<SocketConnection> connections(int pid) const override;
  void send_signal(int pid, int signal) override;
  void send_signal_checked(int pid, double create_time, int signal) override;
  std::vector<ProcessInfo> read_all(AttributeSet attrs, const ReadFailureHandler& on_failure = {}) const override;

  // How many processes the table holds a file of between enumerations.
  std::size_t held_process_files() const;

 private:
  // "<pid>/<file>" opened for reading, -1 (errno set) when it cannot be.
  int open_file(int pid, const char* file) const;
  std::optional<std::string> read_text(int pid, const char* file) const;
  // The directory /proc/<pid> opened for reads relative to it, -1 (errno
  // set) when it cannot be.
  int open_process_dir(int pid) const;
  // /proc/<pid>/stat of the process the last enumeration found at `pid`
  // where it still runs, else afresh.
  std::optional<std::string> read_stat(int pid) const;
  // The stat file's text of the process the last enumeration found at
  // `pid`; none when it found none there or that process has ended (its
  // held file is then closed).
  std::optional<std::string> read_stat_held(int pid) const;
  // `attrs` of the process whose directory `dir` is: its stat file's text
  // is `stat_given` when at hand; else the held stat file where
  // `held_stat_ok` (the directory was opened after that file), else its own.
  ProcessInfo read_in_dir(int pid, int dir, AttributeSet attrs, const std::string* stat_given, bool held_stat_ok,
                          std::string* stat_out) const;
  // The process's sockets found through its directory's descriptor folder.
  std::vector<SocketConnection> connections_in_dir(int pid, int dir) const;
  double boot_time_here() const;
  double start_time_of(const ProcStat& st) const;
  std::string user_name(std::uint32_t uid) const;

  std::string proc_root_;
  std::shared_ptr<SocketTable> sockets_;
  const LinuxSocketTable* own_sockets_ = nullptr;  // the socket table when it is the table's own
  int proc_fd_ = -1;  // the held /proc directory, -1 when it could not be opened
  // A process an enumeration found, with a file of it held open so that
  // the next enumeration knows it again in one call, which fails once the
  // process has ended, whoever holds the pid by then: its directory where
  // its program file could be read (the call follows its exe link), else its
  // comm file (the call reads its name).
  struct HeldProcess {
    int fd = -1;
    std::uint64_t start_ticks = 0;
    double create_time = 0;
    ProgramMark mark;
    std::string comm_text;  // the comm file's text, for a held comm file
  };
  // Whether the held process still runs the program of its mark.
  bool still_runs(const HeldProcess& held) const;
  mutable std::recursive_mutex held_mutex_;  // enumeration falls back to read() under it
  mutable std::unordered_map<int, HeldProcess> held_;
  mutable std::mutex users_mutex_;
  mutable std::unordered_map<std::uint32_t, std::string> users_;
  mutable std::int64_t users_read_at_ = 0;  // steady seconds of the first cached name
  mutable std::optional<double> boot_time_;
};

// Boot time in seconds since the epoch ("btime" of /proc/stat), read once.
double boot_time();

// Pure parsers used by the Linux table (exposed for tests).
struct ProcStat {
  std::string comm;  // inside the parentheses, which may hold spaces and ')'
  char state = '?';
  int ppid = 0;
  std::uint64_t start_ticks = 0;
  int num_threads = 0;
  int tty_nr = 0;
  int session = 0;
  // The program's addresses mixed (see ProgramMark), 0 when not shown.
  std::uint64_t layout = 0;
};
// Parses /proc/<pid>/stat; std::nullopt when malformed. A line that ends
// before the address fields parses with layout 0.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// Splits /proc/<pid>/cmdline: NUL-separated. A process that rewrote its
// title may leave one text of space-separated words, with or without a NUL
// at its end: that is split at each space (one at its end dropped), empty
// words kept.
std::vector<std::string> parse_proc_cmdline(std::string_view data);
// The file paths of /proc/<pid>/maps: the path field of each mapping that
// names a file (it begins with "/"), without the kernel's " (deleted)" mark,
// a path repeated by consecutive mappings given once.
std::vector<std::string> parse_proc_maps_paths(std::string_view text);
// The status word for a /proc state letter ("R" -> "running", ...).
std::string process_status_text(char state);

// The process-wide table (the Linux one unless a test installed another).
std::shared_ptr<ProcessTable> default_process_table();
// Test hook: install a table; nullptr restores the real one.
void set_default_process_table_for_testing(std::shared_ptr<ProcessTable> table);

}  // namespace qor
