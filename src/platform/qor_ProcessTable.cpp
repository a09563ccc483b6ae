#include "platform/qor_ProcessTable.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/qor_ProcFs.hpp"

namespace qor {
namespace {

std::string describe(const char* what, int pid, const std::optional<std::string>& name) {
  std::string out = std::string(what) + " (pid=" + std::to_string(pid);
  if (name) out += ", name=" + py_repr(Json(*name));
  return out + ")";
}

}  // namespace

NoSuchProcess::NoSuchProcess(int pid, std::optional<std::string> name, const std::string& what)
    : ProcessTableError(describe(what.c_str(), pid, name)), pid_(pid), name_(name.value_or("")) {}

ZombieProcess::ZombieProcess(int pid, std::optional<std::string> name)
    : NoSuchProcess(pid, std::move(name), "process still exists but it's a zombie") {}

AccessDenied::AccessDenied(std::optional<int> pid, std::optional<std::string> name,
                           const std::string& what)
    : ProcessTableError(pid ? describe(what.empty() ? "access denied" : what.c_str(), *pid, name)
                            : (what.empty() ? std::string("access denied") : what)),
      pid_(pid) {}

namespace {

struct AttributeName {
  const char* name;
  ProcessAttribute attribute;
};

const AttributeName kAttributeNames[] = {
    {"pid", ProcessAttribute::Pid},
    {"ppid", ProcessAttribute::Ppid},
    {"name", ProcessAttribute::Name},
    {"exe", ProcessAttribute::Exe},
    {"cmdline", ProcessAttribute::Cmdline},
    {"cwd", ProcessAttribute::Cwd},
    {"username", ProcessAttribute::Username},
    {"create_time", ProcessAttribute::CreateTime},
    {"status", ProcessAttribute::Status},
    {"connections", ProcessAttribute::Connections},
    {"net_connections", ProcessAttribute::Connections},
    {"uids", ProcessAttribute::Uids},
    {"terminal", ProcessAttribute::Terminal},
    {"num_threads", ProcessAttribute::NumThreads},
};

std::optional<ProcessAttribute> attribute_of(std::string_view name) {
  for (const auto& a : kAttributeNames)
    if (name == a.name) return a.attribute;
  return std::nullopt;
}

}  // namespace

AttributeSet operator|(ProcessAttribute a, ProcessAttribute b) {
  return AttributeSet(a) | AttributeSet(b);
}

AttributeSet AttributeSet::all() {
  AttributeSet s;
  for (const auto& a : kAttributeNames) s |= a.attribute;
  return s;
}

AttributeSet AttributeSet::from_names(const std::vector<std::string>& names) {
  AttributeSet s;
  for (const auto& n : names) {
    auto a = attribute_of(n);
    if (!a) throw ValueError("invalid attr name " + py_repr(Json(n)));
    s |= *a;
  }
  return s;
}

const std::vector<std::string>& process_attribute_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& a : kAttributeNames) v.emplace_back(a.name);
    return v;
  }();
  return names;
}

Json process_info_to_json(const ProcessInfo& info, const std::vector<std::string>& names,
                          const Json& substitute) {
  Json out = Json::object();
  auto opt = [&](const auto& value) -> Json { return value ? Json(*value) : substitute; };
  for (const auto& n : names) {
    auto a = attribute_of(n);
    if (!a) throw ValueError("invalid attr name " + py_repr(Json(n)));
    switch (*a) {
      case ProcessAttribute::Pid: out[n] = info.pid; break;
      case ProcessAttribute::Ppid: out[n] = opt(info.ppid); break;
      case ProcessAttribute::Name: out[n] = opt(info.name); break;
      case ProcessAttribute::Exe: out[n] = opt(info.exe); break;
      case ProcessAttribute::Cmdline: out[n] = opt(info.cmdline); break;
      case ProcessAttribute::Cwd: out[n] = opt(info.cwd); break;
      case ProcessAttribute::Username: out[n] = opt(info.username); break;
      case ProcessAttribute::CreateTime: out[n] = opt(info.create_time); break;
      case ProcessAttribute::Status: out[n] = opt(info.status); break;
      case ProcessAttribute::Uids: out[n] = opt(info.uids); break;
      case ProcessAttribute::NumThreads: out[n] = opt(info.num_threads); break;
      case ProcessAttribute::Terminal: out[n] = info.terminal ? Json(*info.terminal) : Json(); break;
      case ProcessAttribute::Session:
      case ProcessAttribute::OpenFiles:
      case ProcessAttribute::Program:
      case ProcessAttribute::ExeFile:
      case ProcessAttribute::MappedFiles:
        break;  // no record key names them
      case ProcessAttribute::Connections:
        if (!info.connections) {
          out[n] = substitute;
        } else {
          Json list = Json::array();
          for (const auto& c : *info.connections) list.push_back(connection_entry_json(c));
          out[n] = std::move(list);
        }
        break;
    }
  }
  return out;
}

Json connection_entry_json(const SocketConnection& c) {
  auto addr = [](const SocketAddress& a) {
    if (a.empty()) return Json::array();
    return Json::array({a.ip, a.port});
  };
  Json out = Json::object();
  out["fd"] = c.fd;
  out["family"] = c.family;
  out["type"] = c.type;
  out["laddr"] = addr(c.laddr);
  out["raddr"] = addr(c.raddr);
  out["status"] = c.status;
  if (c.pid) out["pid"] = *c.pid;
  return out;
}

// ---------------------------------------------------------------- base

bool ProcessTable::pid_exists(int pid) const {
  if (pid < 0) return false;
  try {
    read(pid, ProcessAttribute::Pid);
    return true;
  } catch (const NoSuchProcess&) {
    return false;
  } catch (const AccessDenied&) {
    return true;
  }
}

Json ProcessTable::as_dict(int pid, const std::vector<std::string>& names, const Json& substitute) const {
  return process_info_to_json(read(pid, AttributeSet::from_names(names)), names, substitute);
}

namespace {

// One read of the enumeration, by its rules: a vanished process gives
// nothing, a denied one its pid, other failures go to the handler.
std::optional<ProcessInfo> read_one(const ProcessTable& table, int pid, AttributeSet attrs,
                                    const ProcessTable::ReadFailureHandler& on_failure) {
  try {
    return table.read(pid, attrs);
  } catch (const NoSuchProcess&) {
  } catch (const AccessDenied&) {
    ProcessInfo only_pid;
    only_pid.pid = pid;
    only_pid.refused = true;
    return only_pid;
  } catch (const std::exception& error) {
    if (!on_failure) throw;
    on_failure(pid, error);
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProcessInfo> ProcessTable::read_all(AttributeSet attrs, const ReadFailureHandler& on_failure) const {
  std::vector<ProcessInfo> out;
  for (int pid : pids())
    if (auto info = read_one(*this, pid, attrs, on_failure)) out.push_back(std::move(*info));
  return out;
}

std::vector<Json> ProcessTable::iter_dicts(const std::vector<std::string>& names, const Json& substitute,
                                           const ReadFailureHandler& on_failure) const {
  const AttributeSet attrs = AttributeSet::from_names(names);
  std::vector<Json> out;
  for (const ProcessInfo& info : read_all(attrs, on_failure))
    out.push_back(process_info_to_json(info, names, substitute));
  return out;
}

ProcessTable::OpenedProcess::~OpenedProcess() {
  if (fd >= 0) ::close(fd);
}

ProcessInfo ProcessTable::read_opening(int pid, AttributeSet attrs, OpenedProcess&) const { return read(pid, attrs); }

ProcessInfo ProcessTable::read_reusing(int pid, AttributeSet attrs, const OpenedProcess&) const {
  return read(pid, attrs);
}

ProcessInfo ProcessTable::read_opened(int pid, AttributeSet attrs, const OpenedProcess&) const {
  return read(pid, attrs);
}

std::optional<double> ProcessTable::start_time_now() const { return std::nullopt; }

void ProcessTable::send_signal_checked(int pid, double create_time, int signal) {
  std::optional<double> now;
  try {
    now = read(pid, ProcessAttribute::CreateTime).create_time;
  } catch (const AccessDenied&) {
    throw AccessDenied(pid);
  }
  if (!now || *now != create_time) throw NoSuchProcess(pid);
  send_signal(pid, signal);
}

namespace {

// The parent of `info` when it is older than the child (a younger process
// with that pid took the place of an ended parent).
std::optional<ProcessInfo> parent_of(const ProcessTable& table, const ProcessInfo& info) {
  if (!info.ppid || *info.ppid <= 0 || *info.ppid == info.pid) return std::nullopt;
  try {
    ProcessInfo parent = table.read(*info.ppid, ProcessAttribute::Ppid | ProcessAttribute::CreateTime);
    if (parent.create_time && info.create_time && *parent.create_time > *info.create_time)
      return std::nullopt;
    return parent;
  } catch (const NoSuchProcess&) {
    return std::nullopt;
  } catch (const AccessDenied&) {
    return std::nullopt;
  }
}

// The ancestors of the process `info` was read from, nearest first, each
// with the start time read of it.
std::vector<ProcessInfo> ancestors_from(const ProcessTable& table, ProcessInfo info) {
  std::vector<ProcessInfo> out;
  std::set<int> seen{info.pid};
  while (auto parent = parent_of(table, info)) {
    if (!seen.insert(parent->pid).second) break;
    out.push_back(*parent);
    info = *parent;
  }
  return out;
}

// The children of `pid`, which started at `started` where known (all
// descendants when `recursive`, breadth-first), each with the start time
// the scan read of it.
std::vector<std::pair<int, std::optional<double>>> children_of(const ProcessTable& table, int pid,
                                                               std::optional<double> started, bool recursive) {
  std::map<int, std::vector<std::pair<int, std::optional<double>>>> by_parent;
  for (int p : table.pids()) {
    try {
      ProcessInfo info = table.read(p, ProcessAttribute::Ppid | ProcessAttribute::CreateTime);
      if (info.ppid) by_parent[*info.ppid].emplace_back(p, info.create_time);
    } catch (const NoSuchProcess&) {
    } catch (const AccessDenied&) {
    }
  }
  std::vector<std::pair<int, std::optional<double>>> out;
  std::set<int> seen{pid};
  std::deque<std::pair<int, std::optional<double>>> queue{{pid, started}};
  while (!queue.empty()) {
    auto [parent, parent_time] = queue.front();
    queue.pop_front();
    for (const auto& [child, child_time] : by_parent[parent]) {
      // A child older than its "parent" belongs to an earlier holder of the pid.
      if (parent_time && child_time && *child_time < *parent_time) continue;
      if (!seen.insert(child).second) continue;
      out.emplace_back(child, child_time);
      if (recursive) queue.emplace_back(child, child_time);
    }
  }
  return out;
}

}  // namespace

std::vector<int> ProcessTable::parents(int pid) const {
  std::vector<int> out;
  for (const ProcessInfo& parent : ancestors_from(*this, read(pid, ProcessAttribute::Ppid | ProcessAttribute::CreateTime)))
    out.push_back(parent.pid);
  return out;
}

std::vector<int> ProcessTable::children(int pid, bool recursive) const {
  std::vector<int> out;
  for (const auto& child : children_of(*this, pid, read(pid, ProcessAttribute::CreateTime).create_time, recursive))
    out.push_back(child.first);
  return out;
}

// ---------------------------------------------------------------- handle

Process Process::open(std::shared_ptr<ProcessTable> table, int pid) {
  if (!table) throw ValueError("process table cannot be None");
  if (pid < 0) throw NoSuchProcess(pid, std::nullopt, "no process found with pid");
  try {
    auto opened = std::make_shared<Opened>();
    ProcessInfo info = table->read_opening(pid, ProcessAttribute::CreateTime, opened->left);
    if (opened->left.text.empty() && opened->left.fd < 0) opened.reset();
    return Process(std::move(table), pid, info.create_time, std::move(opened));
  } catch (const AccessDenied&) {
    // A process we may not read is still a process; its identity stays
    // unknown and later checks cannot tell a reused pid.
    return Process(std::move(table), pid, std::nullopt);
  }
}

ProcessInfo Process::read(AttributeSet attrs) const {
  if (opened_ && !opened_->taken.exchange(true)) return table_->read_reusing(pid_, attrs, opened_->left);
  return read_afresh(attrs);
}

ProcessInfo Process::read_pid(AttributeSet attrs) const {
  return opened_ ? table_->read_opened(pid_, attrs, opened_->left) : table_->read(pid_, attrs);
}

ProcessInfo Process::read_afresh(AttributeSet attrs) const {
  if (!create_time_) return read_pid(attrs);
  // The start time comes from the stat file that every record reads.
  ProcessInfo info = read_pid(attrs | ProcessAttribute::CreateTime);
  if (info.create_time && *info.create_time != *create_time_) throw NoSuchProcess(pid_);
  if (!attrs.has(ProcessAttribute::CreateTime)) info.create_time.reset();
  return info;
}

Json Process::as_dict(const std::vector<std::string>& names, const Json& substitute) const {
  return process_info_to_json(read(AttributeSet::from_names(names)), names, substitute);
}

std::optional<Process> Process::parent() const {
  ProcessInfo info = read_afresh(ProcessAttribute::Ppid | ProcessAttribute::CreateTime);
  auto parent = parent_of(*table_, info);
  if (!parent) return std::nullopt;
  return Process(table_, parent->pid, parent->create_time);
}

std::vector<Process> Process::parents() const {
  std::vector<Process> out;
  for (const ProcessInfo& parent :
       ancestors_from(*table_, read_afresh(ProcessAttribute::Ppid | ProcessAttribute::CreateTime)))
    out.push_back(Process(table_, parent.pid, parent.create_time));
  return out;
}

std::vector<Process> Process::children(bool recursive) const {
  const std::vector<std::pair<int, std::optional<double>>> listed =
      children_of(*table_, pid_, create_time_, recursive);
  // The listing reads the table process by process: the process may have
  // ended meanwhile and another taken its pid, whose children those are.
  // It lived through the listing when it is still there afterwards.
  (void)read_afresh(ProcessAttribute::CreateTime);
  std::vector<Process> out;
  for (const auto& [pid, create_time] : listed) out.push_back(Process(table_, pid, create_time));
  return out;
}

std::vector<SocketConnection> Process::connections() const { return table_->connections(pid_); }

bool Process::is_running() const {
  try {
    return read_pid(ProcessAttribute::CreateTime).create_time == create_time_;
  } catch (const NoSuchProcess&) {
    return false;
  } catch (const AccessDenied&) {
    return true;
  }
}

void Process::signal(int sig) const {
  // Never signal a process that merely reuses the pid.
  if (create_time_) {
    table_->send_signal_checked(pid_, *create_time_, sig);
    return;
  }
  if (!is_running()) throw NoSuchProcess(pid_);
  table_->send_signal(pid_, sig);
}

void Process::terminate() const { signal(SIGTERM); }
void Process::kill() const { signal(SIGKILL); }
void Process::suspend() const { signal(SIGSTOP); }
void Process::resume() const { signal(SIGCONT); }

std::vector<Process> process_iter(const std::shared_ptr<ProcessTable>& table) {
  std::vector<Process> out;
  for (int pid : table->pids()) {
    try {
      out.push_back(Process::open(table, pid));
    } catch (const NoSuchProcess&) {
    }
  }
  return out;
}

// ---------------------------------------------------------------- parsers

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "pid (comm) S ppid ..." where comm may hold spaces and parentheses:
  // the name ends at the last ')'.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  // The fields after comm up to env_end: f[0] = state (field 3). The
  // fields after those are never read.
  std::string_view f[49];
  std::size_t count = 0;
  std::size_t i = close + 1;
  while (i < text.size() && count < std::size(f)) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) f[count++] = text.substr(i, j - i);
    i = j;
  }
  // state(3) ppid(4) pgrp(5) session(6) tty_nr(7) ... num_threads(20) itrealvalue(21) starttime(22)
  if (count < 20 || f[0].size() != 1) return std::nullopt;
  auto num = [](std::string_view s, auto* out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  st.state = f[0][0];
  if (!num(f[1], &st.ppid) || !num(f[3], &st.session) || !num(f[4], &st.tty_nr) || !num(f[17], &st.num_threads) ||
      !num(f[19], &st.start_ticks))
    return std::nullopt;
  // startcode(26) endcode(27) startstack(28), start_data(45) end_data(46)
  // start_brk(47) arg_start(48) arg_end(49) env_start(50) env_end(51): exec
  // places them anew. Older kernels end the line before some of them.
  if (count == std::size(f)) {
    std::uint64_t mix = 0;
    bool shown = false;
    for (std::size_t k : {23u, 24u, 25u, 42u, 43u, 44u, 45u, 46u, 47u, 48u}) {
      std::uint64_t v = 0;
      if (!num(f[k], &v)) {
        shown = false;
        break;
      }
      shown = shown || v != 0;
      mix = (mix ^ v) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    if (shown) st.layout = mix | 1u;
  }
  return st;
}

bool same_program(const ProgramMark& before, const ProgramMark& now) {
  if (before.file && now.file) return *before.file == *now.file;
  if (before.comm != now.comm) return false;
  return before.layout == 0 || now.layout == 0 || before.layout == now.layout;
}

std::vector<std::string> parse_proc_cmdline(std::string_view data) {
  std::vector<std::string> out;
  if (data.empty()) return out;
  char sep = '\0';
  if (data.back() == '\0') {
    data.remove_suffix(1);
    // One text holding spaces: a process that rewrote its title over its
    // arguments and kept the NUL at their end.
    if (data.find('\0') == std::string_view::npos && data.find(' ') != std::string_view::npos) sep = ' ';
  } else if (data.find('\0') == std::string_view::npos) {
    // A rewritten title without the NUL: words separated by spaces.
    sep = ' ';
    if (data.back() == ' ') data.remove_suffix(1);
  }
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = data.find(sep, pos);
    if (end == std::string_view::npos) {
      out.emplace_back(data.substr(pos));
      break;
    }
    out.emplace_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> parse_proc_maps_paths(std::string_view text) {
  // "start-end perms offset dev inode" and, after padding, the path to the
  // end of the line (it may hold spaces; the kernel writes a newline in it
  // as "\012").
  constexpr std::string_view deleted_mark = " (deleted)";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    for (int field = 0; field < 5 && !line.empty(); ++field) {
      const std::size_t gap = line.find(' ');
      line = gap == std::string_view::npos ? std::string_view() : line.substr(gap);
      const std::size_t next = line.find_first_not_of(' ');
      line = next == std::string_view::npos ? std::string_view() : line.substr(next);
    }
    if (line.empty() || line.front() != '/') continue;
    if (line.ends_with(deleted_mark)) line.remove_suffix(deleted_mark.size());
    if (!out.empty() && out.back() == line) continue;
    out.emplace_back(line);
  }
  return out;
}

std::string process_status_text(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'Z': return "zombie";
    case 'X': case 'x': return "dead";
    case 'K': return "wake-kill";
    case 'W': return "waking";
    case 'I': return "idle";
    case 'P': return "parked";
    default: return "?";
  }
}

namespace {

double read_boot_time(const std::string& proc_root) {
  auto text = procfs::read_file(proc_root + "/stat");
  if (!text) throw ProcessTableError("cannot read " + proc_root + "/stat: " + std::strerror(errno));
  auto pos = text->find("\nbtime ");
  if (pos == std::string::npos) throw ProcessTableError("no btime in " + proc_root + "/stat");
  return std::strtod(text->c_str() + pos + 7, nullptr);
}

double clock_ticks() {
  static const double ticks = [] {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  return ticks;
}

bool denied(int err) { return err == EACCES || err == EPERM; }

// The agent (or the host) has no descriptor to spare: the file was not
// read, which tells nothing about its process.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

[[noreturn]] void throw_out_of_descriptors(const std::string& what, int err) {
  throw ProcessTableError(what + ": " + std::strerror(err));
}

std::optional<std::vector<std::uint32_t>> parse_uids(std::string_view status) {
  auto pos = status.find("\nUid:");
  if (pos == std::string_view::npos) return std::nullopt;
  std::vector<std::uint32_t> out;
  std::size_t i = pos + 5;
  while (out.size() < 3 && i < status.size() && status[i] != '\n') {
    while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
    std::uint32_t v = 0;
    auto r = std::from_chars(status.data() + i, status.data() + status.size(), v);
    if (r.ec != std::errc()) break;
    out.push_back(v);
    i = static_cast<std::size_t>(r.ptr - status.data());
  }
  if (out.size() < 3) return std::nullopt;
  return out;
}

std::optional<std::string> terminal_name(int tty_nr) {
  if (tty_nr == 0) return std::nullopt;
  unsigned maj = major(static_cast<dev_t>(tty_nr)), min = minor(static_cast<dev_t>(tty_nr));
  if (maj >= 136 && maj <= 143) return "/dev/pts/" + std::to_string((maj - 136) * 256 + min);
  if (maj == 4 && min < 64) return "/dev/tty" + std::to_string(min);
  if (maj == 4) return "/dev/ttyS" + std::to_string(min - 64);
  if (maj == 5 && min == 1) return std::string("/dev/console");
  return std::nullopt;
}

// The record layout getdents64 fills.
struct linux_dirent64_view {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// A descriptor closed when it goes out of scope; -1 holds none.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// "<pid>/<file>" without allocating.
struct RelPath {
  char text[48];
  RelPath(int pid, const char* file) { std::snprintf(text, sizeof text, "%d/%s", pid, file); }
};

// The whole content of an open /proc file: /proc hands a small file over in
// one read, so one read into a stack buffer usually does.
std::optional<std::string> read_open_file(int fd) {
  char buf[4096];
  std::string out;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // A short read has given everything the kernel had for us.
    if (static_cast<std::size_t>(n) < sizeof buf) break;
  }
  return out;
}

// The descriptors this process has open now, or none when they cannot be
// counted.
std::optional<std::size_t> open_descriptor_count() {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  std::size_t count = 0;
  alignas(8) char entries[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const linux_dirent64_view*>(entries + off);
      off += e->d_reclen;
      if (e->d_name[0] != '.') ++count;
    }
  }
  ::close(dir);
  return count > 0 ? count - 1 : 0;  // not the listing's own descriptor
}

// The process files an enumeration may keep open, `held` of them already: half
// of the descriptors the rest of the agent leaves free, so that its other
// work (and an action on a process) always has as much room again.
std::size_t held_file_budget(std::size_t held) {
  constexpr std::size_t kCap = 16384;
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 512;
  const std::size_t limit = static_cast<std::size_t>(rl.rlim_cur);
  const std::optional<std::size_t> open = open_descriptor_count();
  if (!open) return std::min(limit / 2, kCap);
  const std::size_t others = *open > held ? *open - held : 0;
  return others >= limit ? 0 : std::min((limit - others) / 2, kCap);
}

// Attributes that /proc/<pid>/stat alone answers.
bool stat_only(AttributeSet attrs) {
  const AttributeSet stat_attrs = ProcessAttribute::Pid | ProcessAttribute::Ppid | ProcessAttribute::CreateTime |
                                  ProcessAttribute::Status | ProcessAttribute::NumThreads |
                                  ProcessAttribute::Terminal | ProcessAttribute::Session;
  return (attrs | stat_attrs) == stat_attrs;
}

// Attributes that the file an enumeration holds of a process answers.
bool identity_only(AttributeSet attrs) {
  const AttributeSet identity = ProcessAttribute::Pid | ProcessAttribute::CreateTime | ProcessAttribute::Program;
  return (attrs | identity) == identity;
}

int pidfd_open_of(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

double boot_time() {
  static const double value = read_boot_time("/proc");
  return value;
}

LinuxProcessTable::LinuxProcessTable(std::string proc_root, std::shared_ptr<SocketTable> sockets)
    : proc_root_(std::move(proc_root)), sockets_(std::move(sockets)) {
  if (!sockets_) {
    auto own = std::make_shared<LinuxSocketTable>(proc_root_);
    own_sockets_ = own.get();
    sockets_ = std::move(own);
  }
  proc_fd_ = ::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

LinuxProcessTable::~LinuxProcessTable() {
  for (const auto& [pid, held] : held_) ::close(held.fd);
  if (proc_fd_ >= 0) ::close(proc_fd_);
}

std::size_t LinuxProcessTable::held_process_files() const {
  std::lock_guard lock(held_mutex_);
  return held_.size();
}

int LinuxProcessTable::open_file(int pid, const char* file) const {
  RelPath rel(pid, file);
  return proc_fd_ >= 0 ? ::openat(proc_fd_, rel.text, O_RDONLY | O_CLOEXEC)
                       : ::open((proc_root_ + "/" + rel.text).c_str(), O_RDONLY | O_CLOEXEC);
}

std::optional<std::string> LinuxProcessTable::read_text(int pid, const char* file) const {
  int fd = open_file(pid, file);
  if (fd < 0) return std::nullopt;
  auto out = read_open_file(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return out;
}

int LinuxProcessTable::open_process_dir(int pid) const {
  char name[16];
  std::snprintf(name, sizeof name, "%d", pid);
  constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  return proc_fd_ >= 0 ? ::openat(proc_fd_, name, flags) : ::open((proc_root_ + "/" + name).c_str(), flags);
}

namespace {
std::optional<std::string> read_text_in(int dir, const char* name);
// The file that a link of the process directory `dir` ("exe", "cwd")
// opens.
std::optional<FileIdentity> running_file_in(int dir, const char* link = "exe");
}  // namespace

std::optional<std::string> LinuxProcessTable::read_stat_held(int pid) const {
  // Read through the held directory, the file is that process's; read
  // afresh, it is when the held comm file still reads after it: a pid passes
  // to another process only once its holder has ended.
  std::lock_guard lock(held_mutex_);
  auto it = held_.find(pid);
  if (it == held_.end()) return std::nullopt;
  const HeldProcess& held = it->second;
  std::optional<std::string> text = held.mark.file ? read_text_in(held.fd, "stat") : read_text(pid, "stat");
  if (!text && out_of_descriptors(errno)) return std::nullopt;  // not read is not ended
  std::optional<ProcStat> st = text ? parse_proc_stat(*text) : std::nullopt;
  if (st && st->start_ticks == held.start_ticks && (held.mark.file || still_runs(held))) return text;
  ::close(held.fd);
  held_.erase(it);
  return std::nullopt;
}

std::optional<std::string> LinuxProcessTable::read_stat(int pid) const {
  if (auto held = read_stat_held(pid)) return held;
  return read_text(pid, "stat");
}

std::vector<SocketConnection> LinuxProcessTable::connections_in_dir(int pid, int dir) const {
  const int fd_dir = ::openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) {
    if (denied(errno)) throw AccessDenied(pid);
    if (out_of_descriptors(errno)) throw_out_of_descriptors("cannot list the descriptors of " + std::to_string(pid), errno);
    throw NoSuchProcess(pid);
  }
  OwnedFd closer;
  closer.fd = fd_dir;
  // Raw directory reads: no stat or flag calls of a DIR stream per process.
  alignas(8) char entries[8192];
  char link[64];
  std::map<std::uint64_t, SocketOwner> owners;
  // The largest entry a directory read can hand over: a read that left at
  // least this much of the buffer free has given every entry there was.
  constexpr long kLargestEntry = static_cast<long>(offsetof(linux_dirent64_view, d_name)) + 256 + 8;
  for (bool last = false; !last;) {
    long n = ::syscall(SYS_getdents64, fd_dir, entries, sizeof entries);
    if (n <= 0) break;
    last = static_cast<long>(sizeof entries) - n >= kLargestEntry;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const linux_dirent64_view*>(entries + off);
      off += e->d_reclen;
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      ssize_t len = ::readlinkat(fd_dir, e->d_name, link, sizeof link);
      if (len < 10 || std::memcmp(link, "socket:[", 8) != 0 || link[len - 1] != ']') continue;
      std::uint64_t inode = 0;
      auto r = std::from_chars(link + 8, link + len - 1, inode);
      if (r.ec != std::errc() || r.ptr != link + len - 1) continue;
      int fd = 0;
      (void)std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
      owners.emplace(inode, SocketOwner{pid, fd});
    }
  }
  // Most processes hold no socket and need no walk of the kernel's tables.
  if (owners.empty()) return {};
  return own_sockets_->owned_connections(owners, "inet");
}

double LinuxProcessTable::boot_time_here() const {
  if (proc_root_ == "/proc") return boot_time();
  std::lock_guard lock(users_mutex_);
  if (!boot_time_) boot_time_ = read_boot_time(proc_root_);
  return *boot_time_;
}

double LinuxProcessTable::start_time_of(const ProcStat& st) const {
  return boot_time_here() + static_cast<double>(st.start_ticks) / clock_ticks();
}

std::optional<double> LinuxProcessTable::start_time_now() const {
  if (proc_root_ != "/proc") return std::nullopt;
  // The kernel counts a start time in whole ticks of the boot-time clock,
  // rounded down; the same count of the clock now, through the same sum.
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto hz = static_cast<std::uint64_t>(clock_ticks());
  ProcStat st;
  st.start_ticks = static_cast<std::uint64_t>(now.tv_sec) * hz +
                   static_cast<std::uint64_t>(now.tv_nsec) / (1000000000u / hz);
  return start_time_of(st);
}

std::string LinuxProcessTable::user_name(std::uint32_t uid) const {
  // Looking a user up reads the account database each time; names are kept
  // for a minute so a scan pays for each user once.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  {
    std::lock_guard lock(users_mutex_);
    if (now - users_read_at_ > 60) {
      users_.clear();
      users_read_at_ = now;
    }
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
  }
  std::string name = std::to_string(uid);
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result) == 0 && result) name = pw.pw_name;
  std::lock_guard lock(users_mutex_);
  users_.emplace(uid, name);
  return name;
}

std::vector<int> LinuxProcessTable::pids() const { return procfs::list_pids(proc_root_); }

namespace {

// The failure of opening a process's directory: a process that may not be
// read at all, or one that is not there.
[[noreturn]] void throw_unopened(int pid, int err) {
  if (denied(err)) throw AccessDenied(pid);
  if (out_of_descriptors(err)) throw_out_of_descriptors("cannot open process " + std::to_string(pid), err);
  throw NoSuchProcess(pid);
}

}  // namespace

ProcessInfo LinuxProcessTable::read(int pid, AttributeSet attrs) const {
  if (pid <= 0) throw NoSuchProcess(pid);
  // The stat file alone is one read of one process.
  if (stat_only(attrs)) return read_in_dir(pid, -1, attrs, nullptr, true, nullptr);
  OwnedFd dir;
  dir.fd = open_process_dir(pid);
  if (dir.fd < 0) throw_unopened(pid, errno);
  return read_in_dir(pid, dir.fd, attrs, nullptr, true, nullptr);
}

ProcessInfo LinuxProcessTable::read_opening(int pid, AttributeSet attrs, OpenedProcess& opened) const {
  if (pid <= 0) throw NoSuchProcess(pid);
  OwnedFd dir;
  dir.fd = open_process_dir(pid);
  if (dir.fd < 0) {
    const int err = errno;
    // No descriptor to spare: a handle that knows its process by pid and
    // start time alone.
    if ((err == EMFILE || err == ENFILE) && stat_only(attrs))
      return read_in_dir(pid, -1, attrs, nullptr, true, &opened.text);
    throw_unopened(pid, err);
  }
  ProcessInfo info = read_in_dir(pid, dir.fd, attrs, nullptr, true, &opened.text);
  opened.fd = std::exchange(dir.fd, -1);
  return info;
}

ProcessInfo LinuxProcessTable::read_reusing(int pid, AttributeSet attrs, const OpenedProcess& opened) const {
  if (opened.fd >= 0) return read_in_dir(pid, opened.fd, attrs, &opened.text, false, nullptr);
  // Opened without its directory: a fresh record, of the process that
  // started when the opening read's did.
  auto st = parse_proc_stat(opened.text);
  ProcessInfo info = read(pid, attrs | ProcessAttribute::CreateTime);
  if (!st || info.create_time != start_time_of(*st)) throw NoSuchProcess(pid);
  if (!attrs.has(ProcessAttribute::CreateTime)) info.create_time.reset();
  return info;
}

ProcessInfo LinuxProcessTable::read_opened(int pid, AttributeSet attrs, const OpenedProcess& opened) const {
  // The process the last enumeration found at the pid may be a later
  // holder: that enumeration ran after the opening read.
  if (opened.fd >= 0) return read_in_dir(pid, opened.fd, attrs, nullptr, false, nullptr);
  return read(pid, attrs);
}

namespace {

// The whole of file `name` of the process directory `dir`.
std::optional<std::string> read_text_in(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = read_open_file(fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return out;
}

// The whole of file `name` of the process directory `dir`, read to its end:
// a generated file such as "maps" may hand its lines over in reads shorter
// than asked before the last.
std::optional<std::string> read_long_text_in(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  OwnedFd closer;
  closer.fd = fd;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The target of link `name` of the process directory `dir`.
std::optional<std::string> read_link_in(int dir, const char* name) {
  char first[4096];
  const ssize_t got = ::readlinkat(dir, name, first, sizeof first);
  if (got < 0) return std::nullopt;
  if (static_cast<std::size_t>(got) < sizeof first) return std::string(first, static_cast<std::size_t>(got));
  std::string buf(2 * sizeof first, '\0');  // a path longer than the buffer
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The path targets of the open descriptors of the process directory `dir`,
// in descriptor order; none (errno set) when they may not be listed.
std::optional<std::vector<std::string>> open_file_paths_in(int dir) {
  const int fd_dir = ::openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return std::nullopt;
  OwnedFd closer;
  closer.fd = fd_dir;
  std::vector<std::pair<long, std::string>> found;
  alignas(8) char entries[8192];
  char link[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd_dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const linux_dirent64_view*>(entries + off);
      off += e->d_reclen;
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const ssize_t len = ::readlinkat(fd_dir, e->d_name, link, sizeof link);
      // The list may be readable where the links are not: then the files
      // are not known.
      if (len < 0 && denied(errno)) return std::nullopt;
      // Sockets, pipes and anonymous files read "socket:[...]" and the
      // like; only a target that begins with "/" is a path.
      if (len <= 0 || link[0] != '/') continue;
      found.emplace_back(std::strtol(e->d_name, nullptr, 10), std::string(link, static_cast<std::size_t>(len)));
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& [fd, path] : found) paths.push_back(std::move(path));
  return paths;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileIdentity> running_file_in(int dir, const char* link) {
  struct stat st {};
  if (::fstatat(dir, link, &st, 0) != 0) return std::nullopt;
  return identity_of(st);
}

// Whether `path` names, where the agent reads it, the file `running`; 0 no
// (errno set when it could not be told), 1 yes.
bool names_file(const char* path, const FileIdentity& running) {
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  errno = 0;
  return identity_of(st) == running;
}

// A path link of the process directory `dir` (exe, cwd) as a path that
// names, where the agent reads it, the very file the link stands for
// (`running`, its identity through the link). The kernel marks the path of
// a file that was removed or replaced with " (deleted)": the mark stays only
// when a file of the marked name is that file, else the path is the one the
// process started from. A path that names another file here is the
// process's own, in a mount namespace of its own: with `through_root` it is
// resolved through the process's root ("<proc>/<pid>/root<path>"), else
// given as it is. Unknown (errno EACCES) when that cannot be told.
std::optional<std::string> path_of_link(int dir, std::string path, const FileIdentity& running,
                                        const std::string* through_root) {
  constexpr std::string_view mark = " (deleted)";
  if (names_file(path.c_str(), running)) return path;
  if (denied(errno)) return std::nullopt;
  if (path.ends_with(mark)) {
    path.resize(path.size() - mark.size());
    return path;
  }
  if (!through_root || path.empty() || path[0] != '/') return path;
  struct stat st {};
  const std::string in_root = "root" + path;
  if (::fstatat(dir, in_root.c_str(), &st, 0) == 0 && identity_of(st) == running) return *through_root + path;
  errno = EACCES;
  return std::nullopt;
}

}  // namespace

ProcessInfo LinuxProcessTable::read_in_dir(int pid, int dir, AttributeSet attrs, const std::string* stat_given,
                                           bool held_stat_ok, std::string* stat_out) const {
  // A record takes attributes from several files, read one after another;
  // the process may end and its pid pass to another process in between.
  // Every file is read through the process's directory, which the kernel
  // refuses once its process has ended, so each file read is that process's.
  std::optional<std::string> stat_read;
  if (!stat_given) {
    // The process the last enumeration found at the pid, when it still
    // runs, held the pid since, so also when the directory was opened.
    if (dir < 0 || held_stat_ok) stat_read = read_stat_held(pid);
    if (!stat_read) stat_read = dir < 0 ? read_text(pid, "stat") : read_text_in(dir, "stat");
    if (!stat_read) throw_unopened(pid, errno);
  }
  const std::string& stat_text = stat_given ? *stat_given : *stat_read;
  auto st = parse_proc_stat(stat_text);
  if (!st) throw ProcessTableError("cannot parse " + proc_root_ + "/" + std::to_string(pid) + "/stat");

  ProcessInfo info;
  info.pid = pid;
  const bool zombie = st->state == 'Z';
  if (attrs.has(ProcessAttribute::Program))
    info.program = ProgramMark{st->comm, st->layout, dir >= 0 && !zombie ? running_file_in(dir) : std::nullopt};
  bool vanished = false;  // a read failed as if the process had gone
  auto note_failure = [&](int err) {
    if (err == ENOENT || err == ESRCH) vanished = true;
    // A file left unread for want of a descriptor is no unknown attribute.
    if (out_of_descriptors(err)) throw_out_of_descriptors("cannot read process " + std::to_string(pid), err);
    if (denied(err)) info.refused = true;
  };

  if (attrs.has(ProcessAttribute::Ppid)) info.ppid = st->ppid;
  if (attrs.has(ProcessAttribute::Status)) info.status = process_status_text(st->state);
  if (attrs.has(ProcessAttribute::NumThreads)) info.num_threads = st->num_threads;
  if (attrs.has(ProcessAttribute::Terminal)) info.terminal = terminal_name(st->tty_nr);
  if (attrs.has(ProcessAttribute::CreateTime)) info.create_time = start_time_of(*st);
  if (attrs.has(ProcessAttribute::Session)) info.session = st->session;
  if (stat_out) *stat_out = stat_text;
  if (dir < 0) return info;  // stat alone was asked for

  std::optional<std::vector<std::string>> cmdline;
  const bool want_cmdline = attrs.has(ProcessAttribute::Cmdline);
  // The kernel keeps only 15 characters of the name; the command line
  // holds the full one.
  const bool long_name = attrs.has(ProcessAttribute::Name) && st->comm.size() >= 15;
  if ((want_cmdline || long_name) && !zombie) {
    if (auto data = read_text_in(dir, "cmdline")) cmdline = parse_proc_cmdline(*data);
    else note_failure(errno);
  }
  if (want_cmdline) info.cmdline = cmdline;
  if (attrs.has(ProcessAttribute::Name)) {
    info.name = st->comm;
    if (long_name && cmdline && !cmdline->empty()) {
      const std::string& first = cmdline->front();
      std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
      if (base.rfind(st->comm, 0) == 0) info.name = base;
    }
  }
  // Kernel threads have no executable and no folder: their links are absent.
  const bool kernel_thread = st->ppid == 2 || pid == 2;
  // A link's text is what its file was called, in the process's mount
  // namespace; the file itself is what the link opens.
  if ((attrs.has(ProcessAttribute::Exe) || attrs.has(ProcessAttribute::ExeFile)) && !zombie) {
    std::optional<std::string> link = read_link_in(dir, "exe");
    std::optional<FileIdentity> running;
    if (link) running = running_file_in(dir, "exe");
    if (running) {
      if (attrs.has(ProcessAttribute::ExeFile)) info.exe_file = running;
      if (attrs.has(ProcessAttribute::Exe)) {
        const std::string through_root = proc_root_ + "/" + std::to_string(pid) + "/root";
        info.exe = path_of_link(dir, std::move(*link), *running, &through_root);
        if (!info.exe) info.refused = true;
      }
    } else if (link && errno == ENOENT) {
      // A link that opens nothing: the process ended since the text was
      // read (which the stat file tells below), or a recorded tree.
      if (attrs.has(ProcessAttribute::Exe)) info.exe = std::move(link);
      note_failure(ENOENT);
    } else {
      const int err = errno;
      // An empty path, as for a live process whose link is simply absent.
      if (err == ENOENT && kernel_thread) {
        if (attrs.has(ProcessAttribute::Exe)) info.exe = std::string();
      } else {
        note_failure(err);
      }
    }
  }
  if (attrs.has(ProcessAttribute::Cwd) && !zombie) {
    if (auto link = read_link_in(dir, "cwd")) {
      // Only a marked path needs the folder's identity.
      if (!link->ends_with(" (deleted)")) info.cwd = std::move(link);
      else if (auto running = running_file_in(dir, "cwd")) {
        info.cwd = path_of_link(dir, std::move(*link), *running, nullptr);
        if (!info.cwd) info.refused = true;
      } else {
        note_failure(errno);
      }
    } else if (!(errno == ENOENT && kernel_thread)) {
      note_failure(errno);
    }
  }
  if (attrs.has(ProcessAttribute::Username) || attrs.has(ProcessAttribute::Uids)) {
    if (auto status = read_text_in(dir, "status")) {
      auto uids = parse_uids(*status);
      if (attrs.has(ProcessAttribute::Uids)) info.uids = uids;
      if (uids && attrs.has(ProcessAttribute::Username)) info.username = user_name((*uids)[0]);
    } else {
      note_failure(errno);
    }
  }
  if (attrs.has(ProcessAttribute::OpenFiles) && !zombie) {
    info.open_files = open_file_paths_in(dir);
    if (!info.open_files) note_failure(errno);
  }
  if (attrs.has(ProcessAttribute::MappedFiles) && !zombie) {
    if (auto maps = read_long_text_in(dir, "maps")) info.mapped_files = parse_proc_maps_paths(*maps);
    else note_failure(errno);
  }
  if (attrs.has(ProcessAttribute::Connections) && !zombie) {
    try {
      // A socket table of another kind finds the sockets by pid.
      info.connections = own_sockets_ ? connections_in_dir(pid, dir) : sockets_->process_connections(pid, "inet");
    } catch (const AccessDenied&) {
    } catch (const NoSuchProcess&) {
      vanished = true;
    }
  }

  if (vanished) {
    // A failed read of a process that ended (or became a zombie) meanwhile,
    // or a link that is merely absent: the stat file tells which.
    auto again = read_text_in(dir, "stat");
    auto st2 = again ? parse_proc_stat(*again) : std::nullopt;
    if (!st2 || st2->start_ticks != st->start_ticks || st2->state == 'Z' || st2->state == 'X')
      throw NoSuchProcess(pid, st->comm);
  }
  return info;
}

bool LinuxProcessTable::still_runs(const HeldProcess& held) const {
  if (held.mark.file) return running_file_in(held.fd) == held.mark.file;
  char buf[64];
  const ssize_t n = ::pread(held.fd, buf, sizeof buf, 0);
  return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == held.comm_text;
}

std::vector<ProcessInfo> LinuxProcessTable::read_all(AttributeSet attrs, const ReadFailureHandler& on_failure) const {
  if (!identity_only(attrs) || proc_fd_ < 0) return ProcessTable::read_all(attrs, on_failure);
  // The identity pass of every scan: a process found before is known again
  // by one call on the file of it held since, and read afresh only when it
  // has ended or runs another program.
  std::lock_guard lock(held_mutex_);
  std::vector<int> listed;
  try {
    listed = pids();
  } catch (const ProcessTableError&) {
    // The listing itself needs a descriptor: the held files are only a
    // saving, so they make room for it.
    if (held_.empty()) throw;
    for (const auto& [pid, held] : held_) ::close(held.fd);
    held_.clear();
    listed = pids();
  }
  // The files of processes that are no longer listed are closed before any
  // new one is opened, so that churn never adds the two up.
  for (auto it = held_.begin(); it != held_.end();) {
    if (std::binary_search(listed.begin(), listed.end(), it->first)) {
      ++it;
    } else {
      ::close(it->second.fd);
      it = held_.erase(it);
    }
  }
  auto info_of = [&](int pid, const HeldProcess& held) {
    ProcessInfo info;
    info.pid = pid;
    if (attrs.has(ProcessAttribute::CreateTime)) info.create_time = held.create_time;
    if (attrs.has(ProcessAttribute::Program)) info.program = held.mark;
    return info;
  };
  // How many files may be held: counted when a new one is first to be kept.
  std::optional<std::size_t> budget;
  // A descriptor given back for a file this pass must open at `pid`: one of
  // a process found already (a lower pid; the next pass reads it afresh),
  // else one held for a later pid.
  auto give_one_back = [&](int pid) {
    auto given = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first == pid) continue;
      given = it;
      if (it->first < pid) break;
    }
    if (given == held_.end()) return false;
    ::close(given->second.fd);
    held_.erase(given);
    return true;
  };
  std::vector<ProcessInfo> out;
  out.reserve(listed.size());
  for (int pid : listed) {
    if (auto it = held_.find(pid); it != held_.end()) {
      if (still_runs(it->second)) {
        out.push_back(info_of(pid, it->second));
        continue;
      }
      // Ended (a later process may hold the pid), or it runs another program.
      ::close(it->second.fd);
      held_.erase(it);
    }
    OwnedFd dir;
    std::optional<std::string> text;
    for (int attempt = 0; attempt < 2 && !text; ++attempt) {
      if (dir.fd < 0) dir.fd = open_process_dir(pid);
      if (dir.fd >= 0) text = read_text_in(dir.fd, "stat");
      if (text || !out_of_descriptors(errno)) break;
      // Other work holds the rest: from here on nothing more is kept.
      budget = held_.size();
      if (!give_one_back(pid)) break;
      budget = held_.size();
    }
    if (!text) {
      const int err = errno;
      // Not read is not gone: the pass ends, and whoever asked keeps what it
      // knew of every process.
      if (out_of_descriptors(err)) throw_out_of_descriptors(proc_root_ + "/" + std::to_string(pid), err);
      if (denied(err)) {
        ProcessInfo only_pid;
        only_pid.pid = pid;
        only_pid.refused = true;
        out.push_back(std::move(only_pid));
      }
      continue;  // gone since the listing
    }
    std::optional<ProcStat> st = parse_proc_stat(*text);
    if (!st) {
      // An unusual stat line: the general reader decides.
      if (auto info = read_one(*this, pid, attrs, on_failure)) out.push_back(std::move(*info));
      continue;
    }
    HeldProcess held;
    held.start_ticks = st->start_ticks;
    held.create_time = start_time_of(*st);
    held.mark = ProgramMark{std::move(st->comm), st->layout,
                            st->state != 'Z' ? running_file_in(dir.fd) : std::nullopt};
    out.push_back(info_of(pid, held));
    if (!budget) budget = held_file_budget(held_.size());
    if (held_.size() >= *budget) continue;
    if (held.mark.file) {
      held.fd = std::exchange(dir.fd, -1);
    } else {
      // No program file to follow (a kernel thread, a zombie, a process
      // this reader may not inspect): its name, which exec changes, is the
      // mark, read from a file that fails once the process has ended.
      held.fd = ::openat(dir.fd, "comm", O_RDONLY | O_CLOEXEC);
      char buf[64];
      const ssize_t n = held.fd >= 0 ? ::pread(held.fd, buf, sizeof buf, 0) : -1;
      if (n <= 0) {
        if (held.fd >= 0) ::close(held.fd);
        continue;
      }
      held.comm_text.assign(buf, static_cast<std::size_t>(n));
    }
    held_.emplace(pid, std::move(held));
  }
  return out;
}

std::vector<SocketConnection> LinuxProcessTable::connections(int pid) const {
  return sockets_->process_connections(pid, "inet");
}

void LinuxProcessTable::send_signal(int pid, int sig) {
  if (pid <= 0) throw ValueError("pid must be a positive integer (got " + std::to_string(pid) + ")");
  auto text = read_stat(pid);
  std::optional<ProcStat> st = text ? parse_proc_stat(*text) : std::nullopt;
  if (st && st->state == 'Z') throw ZombieProcess(pid, st->comm);
  std::optional<std::string> name;
  if (st) name = st->comm;
  if (::kill(pid, sig) == 0) return;
  int err = errno;
  if (err == ESRCH) throw NoSuchProcess(pid, name);
  if (denied(err)) throw AccessDenied(pid, name);
  throw ProcessTableError("kill(" + std::to_string(pid) + ", " + std::to_string(sig) + "): " + std::strerror(err));
}

void LinuxProcessTable::send_signal_checked(int pid, double create_time, int sig) {
  if (pid <= 0) throw ValueError("pid must be a positive integer (got " + std::to_string(pid) + ")");
  // Pin whatever process holds the pid now, then check that it is the one
  // asked for: a pid taken over after the pin cannot be the pinned process.
  int pidfd = pidfd_open_of(pid);
  if (pidfd < 0) {
    int err = errno;
    if (err == ESRCH) throw NoSuchProcess(pid);
    if (err == ENOSYS || err == EINVAL) {  // an older kernel: check, then signal by pid
      ProcessTable::send_signal_checked(pid, create_time, sig);
      return;
    }
    if (denied(err)) throw AccessDenied(pid);
    throw ProcessTableError("pidfd_open(" + std::to_string(pid) + "): " + std::strerror(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{pidfd};
  auto text = read_stat(pid);
  if (!text) throw_unopened(pid, errno);
  std::optional<ProcStat> st = parse_proc_stat(*text);
  if (!st) throw ProcessTableError("cannot parse " + proc_root_ + "/" + std::to_string(pid) + "/stat");
  if (start_time_of(*st) != create_time) throw NoSuchProcess(pid, st->comm);
  // A zombie takes signals without a word; say what it is instead.
  if (st->state == 'Z') throw ZombieProcess(pid, st->comm);
  if (pidfd_send(pidfd, sig) == 0) return;
  int err = errno;
  if (err == ESRCH) throw NoSuchProcess(pid, st->comm);
  if (denied(err)) throw AccessDenied(pid, st->comm);
  throw ProcessTableError("pidfd_send_signal(" + std::to_string(pid) + ", " + std::to_string(sig) +
                          "): " + std::strerror(err));
}

QOR_DEFINE_DEFAULT_INSTANCE(ProcessTable, LinuxProcessTable, default_process_table, set_default_process_table_for_testing)

}  // namespace qor
