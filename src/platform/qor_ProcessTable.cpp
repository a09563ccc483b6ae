#include "platform/qor_ProcessTable.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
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
      case ProcessAttribute::Connections:
        if (!info.connections) {
          out[n] = substitute;
        } else {
          Json list = Json::array();
          for (const auto& c : *info.connections) list.push_back(socket_connection_to_json(c, false));
          out[n] = std::move(list);
        }
        break;
    }
  }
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

}  // namespace

std::vector<int> ProcessTable::parents(int pid) const {
  std::vector<int> out;
  std::set<int> seen{pid};
  ProcessInfo info = read(pid, ProcessAttribute::Ppid | ProcessAttribute::CreateTime);
  while (auto parent = parent_of(*this, info)) {
    if (!seen.insert(parent->pid).second) break;
    out.push_back(parent->pid);
    info = *parent;
  }
  return out;
}

std::vector<int> ProcessTable::children(int pid, bool recursive) const {
  ProcessInfo self = read(pid, ProcessAttribute::CreateTime);
  std::map<int, std::vector<std::pair<int, std::optional<double>>>> by_parent;
  std::map<int, std::optional<double>> created;
  for (int p : pids()) {
    try {
      ProcessInfo info = read(p, ProcessAttribute::Ppid | ProcessAttribute::CreateTime);
      if (info.ppid) by_parent[*info.ppid].emplace_back(p, info.create_time);
      created[p] = info.create_time;
    } catch (const NoSuchProcess&) {
    } catch (const AccessDenied&) {
    }
  }
  std::vector<int> out;
  std::set<int> seen{pid};
  std::deque<std::pair<int, std::optional<double>>> queue{{pid, self.create_time}};
  while (!queue.empty()) {
    auto [parent, parent_time] = queue.front();
    queue.pop_front();
    for (const auto& [child, child_time] : by_parent[parent]) {
      // A child older than its "parent" belongs to an earlier holder of the pid.
      if (parent_time && child_time && *child_time < *parent_time) continue;
      if (!seen.insert(child).second) continue;
      out.push_back(child);
      if (recursive) queue.emplace_back(child, child_time);
    }
  }
  return out;
}

// ---------------------------------------------------------------- handle

Process Process::open(std::shared_ptr<ProcessTable> table, int pid) {
  if (!table) throw ValueError("process table cannot be None");
  if (pid < 0) throw NoSuchProcess(pid, std::nullopt, "no process found with pid");
  try {
    ProcessInfo info = table->read(pid, ProcessAttribute::CreateTime);
    return Process(std::move(table), pid, info.create_time);
  } catch (const AccessDenied&) {
    // A process we may not read is still a process; its identity stays
    // unknown and later checks cannot tell a reused pid.
    return Process(std::move(table), pid, std::nullopt);
  }
}

ProcessInfo Process::read(AttributeSet attrs) const { return table_->read(pid_, attrs); }

Json Process::as_dict(const std::vector<std::string>& names, const Json& substitute) const {
  return table_->as_dict(pid_, names, substitute);
}

std::optional<Process> Process::parent() const {
  ProcessInfo info = table_->read(pid_, ProcessAttribute::Ppid | ProcessAttribute::CreateTime);
  auto parent = parent_of(*table_, info);
  if (!parent) return std::nullopt;
  return Process(table_, parent->pid, parent->create_time);
}

std::vector<Process> Process::parents() const {
  std::vector<Process> out;
  for (int p : table_->parents(pid_)) {
    try {
      out.push_back(open(table_, p));
    } catch (const NoSuchProcess&) {
      break;
    }
  }
  return out;
}

std::vector<Process> Process::children(bool recursive) const {
  std::vector<Process> out;
  for (int p : table_->children(pid_, recursive)) {
    try {
      out.push_back(open(table_, p));
    } catch (const NoSuchProcess&) {
    } catch (const AccessDenied&) {
    }
  }
  return out;
}

std::vector<SocketConnection> Process::connections() const { return table_->connections(pid_); }

bool Process::is_running() const {
  try {
    return table_->read(pid_, ProcessAttribute::CreateTime).create_time == create_time_;
  } catch (const NoSuchProcess&) {
    return false;
  } catch (const AccessDenied&) {
    return true;
  }
}

void Process::signal(int sig) const {
  // Never signal a process that merely reuses the pid.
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
  std::vector<std::string_view> f;  // fields after comm: f[0] = state (field 3)
  std::size_t i = close + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) f.push_back(text.substr(i, j - i));
    i = j;
  }
  // state(3) ppid(4) pgrp(5) session(6) tty_nr(7) ... num_threads(20) itrealvalue(21) starttime(22)
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  auto num = [](std::string_view s, auto* out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  st.state = f[0][0];
  if (!num(f[1], &st.ppid) || !num(f[4], &st.tty_nr) || !num(f[17], &st.num_threads) ||
      !num(f[19], &st.start_ticks))
    return std::nullopt;
  return st;
}

std::vector<std::string> parse_proc_cmdline(std::string_view data) {
  std::vector<std::string> out;
  if (data.empty()) return out;
  bool terminated = data.back() == '\0';
  if (terminated) data.remove_suffix(1);
  char sep = '\0';
  // A process that rewrote its title may leave one space-separated text.
  if (!terminated && data.find('\0') == std::string_view::npos && data.find(' ') != std::string_view::npos)
    sep = ' ';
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
  if (sep == ' ')
    out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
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

std::string user_name(unsigned uid) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result) return pw.pw_name;
  return std::to_string(uid);
}

std::optional<std::vector<int>> parse_uids(std::string_view status) {
  auto pos = status.find("\nUid:");
  if (pos == std::string_view::npos) return std::nullopt;
  std::vector<int> out;
  std::size_t i = pos + 5;
  while (out.size() < 3 && i < status.size() && status[i] != '\n') {
    while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
    int v = 0;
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

}  // namespace

double boot_time() {
  static const double value = read_boot_time("/proc");
  return value;
}

LinuxProcessTable::LinuxProcessTable(std::string proc_root, std::shared_ptr<SocketTable> sockets)
    : proc_root_(std::move(proc_root)),
      sockets_(sockets ? std::move(sockets) : std::make_shared<LinuxSocketTable>(proc_root_)) {}

std::vector<int> LinuxProcessTable::pids() const { return procfs::list_pids(proc_root_); }

ProcessInfo LinuxProcessTable::read(int pid, AttributeSet attrs) const {
  const std::string dir = proc_root_ + "/" + std::to_string(pid);
  auto stat_text = pid > 0 ? procfs::read_file(dir + "/stat") : std::nullopt;
  if (!stat_text) {
    if (pid > 0 && denied(errno)) throw AccessDenied(pid);
    throw NoSuchProcess(pid);
  }
  auto st = parse_proc_stat(*stat_text);
  if (!st) throw ProcessTableError("cannot parse " + dir + "/stat");

  ProcessInfo info;
  info.pid = pid;
  const bool zombie = st->state == 'Z';
  bool vanished = false;  // a read failed as if the process had gone
  auto note_failure = [&](int err) {
    if (err == ENOENT || err == ESRCH) vanished = true;
  };

  if (attrs.has(ProcessAttribute::Ppid)) info.ppid = st->ppid;
  if (attrs.has(ProcessAttribute::Status)) info.status = process_status_text(st->state);
  if (attrs.has(ProcessAttribute::NumThreads)) info.num_threads = st->num_threads;
  if (attrs.has(ProcessAttribute::Terminal)) info.terminal = terminal_name(st->tty_nr);
  if (attrs.has(ProcessAttribute::CreateTime)) {
    double boot = proc_root_ == "/proc" ? boot_time() : read_boot_time(proc_root_);
    info.create_time = boot + static_cast<double>(st->start_ticks) / clock_ticks();
  }

  std::optional<std::vector<std::string>> cmdline;
  const bool want_cmdline = attrs.has(ProcessAttribute::Cmdline);
  // The kernel keeps only 15 characters of the name; the command line
  // holds the full one.
  const bool long_name = attrs.has(ProcessAttribute::Name) && st->comm.size() >= 15;
  if ((want_cmdline || long_name) && !zombie) {
    if (auto data = procfs::read_file(dir + "/cmdline")) cmdline = parse_proc_cmdline(*data);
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
  if (attrs.has(ProcessAttribute::Exe) && !zombie) {
    if (auto link = procfs::read_link(dir + "/exe")) {
      info.exe = *link;
    } else {
      int err = errno;
      // Kernel threads have no executable: an empty path, as for a live
      // process whose link is simply absent.
      if (err == ENOENT && st->ppid == 2) info.exe = std::string();
      else if (err == ENOENT && pid == 2) info.exe = std::string();
      else note_failure(err);
    }
  }
  if (attrs.has(ProcessAttribute::Cwd) && !zombie) {
    if (auto link = procfs::read_link(dir + "/cwd")) info.cwd = *link;
    else note_failure(errno);
  }
  if (attrs.has(ProcessAttribute::Username) || attrs.has(ProcessAttribute::Uids)) {
    if (auto status = procfs::read_file(dir + "/status")) {
      auto uids = parse_uids(*status);
      if (attrs.has(ProcessAttribute::Uids)) info.uids = uids;
      if (uids && attrs.has(ProcessAttribute::Username)) info.username = user_name(static_cast<unsigned>((*uids)[0]));
    } else {
      note_failure(errno);
    }
  }
  if (attrs.has(ProcessAttribute::Connections) && !zombie) {
    try {
      info.connections = sockets_->process_connections(pid, "inet");
    } catch (const AccessDenied&) {
    } catch (const NoSuchProcess&) {
      vanished = true;
    }
  }

  if (vanished) {
    // Tell a process that ended during the read (or became a zombie, or
    // whose pid was taken by a new process) from a merely absent link.
    auto again = procfs::read_file(dir + "/stat");
    auto st2 = again ? parse_proc_stat(*again) : std::nullopt;
    if (!st2 || st2->start_ticks != st->start_ticks || st2->state == 'Z' || st2->state == 'X')
      throw NoSuchProcess(pid, st->comm);
  }
  return info;
}

std::vector<SocketConnection> LinuxProcessTable::connections(int pid) const {
  return sockets_->process_connections(pid, "inet");
}

void LinuxProcessTable::send_signal(int pid, int sig) {
  if (pid <= 0) throw ValueError("pid must be a positive integer (got " + std::to_string(pid) + ")");
  auto text = procfs::read_file(proc_root_ + "/" + std::to_string(pid) + "/stat");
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

namespace {
DefaultInstance<ProcessTable, LinuxProcessTable> g_default_process_table;
}  // namespace

std::shared_ptr<ProcessTable> default_process_table() { return g_default_process_table.get(); }

void set_default_process_table_for_testing(std::shared_ptr<ProcessTable> table) { g_default_process_table.set_for_testing(std::move(table)); }

}  // namespace qor
