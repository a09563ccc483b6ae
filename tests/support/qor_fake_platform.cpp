/*
 * Stands in for the operating system with tables, scripted answers and planned failures that a
 * test sets up. Setters store state under each fake's mutex, and the query methods record the call
 * where they keep a log, then apply a planned failure, then answer from the stored data. Recording
 * comes first, so failed calls show up in the logs too. ScopedFakePlatform installs one set of
 * fakes as the process-wide defaults for its lifetime. The exception is lay_fake_host_root, which
 * runs a real script.
 */
#include "support/qor_fake_platform.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "platform/qor_InterfaceTable.hpp"
#include "platform/qor_LoginSessions.hpp"

namespace qor::test {

// Never returns. An empty name is passed on as no name, and Unexpected leaves the switch to reach
// the plain runtime_error, which carries neither pid nor name.
void raise_fake_failure(FakeFailure kind, int pid, const std::string& name) {
  std::optional<std::string> n = name.empty() ? std::nullopt : std::optional<std::string>(name);
  switch (kind) {
    case FakeFailure::NoSuchProcess: throw NoSuchProcess(pid, n);
    case FakeFailure::ZombieProcess: throw ZombieProcess(pid, n);
    case FakeFailure::AccessDenied: throw AccessDenied(pid, n);
    case FakeFailure::ProcessTableError: throw ProcessTableError("fake process table failure");
    case FakeFailure::Unexpected: break;
  }
  throw std::runtime_error("fake unexpected failure");
}

// ------------------------------------------------------------ processes

ProcessInfo FakeProcessTable::make_info(int pid, int ppid) {
  ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.name = "proc" + std::to_string(pid);
  p.exe = "/usr/bin/proc" + std::to_string(pid);
  p.cmdline = std::vector<std::string>{*p.exe};
  p.cwd = "/";
  p.username = "root";
  // Follows the pid so that processes differ in start time: pid 42 gives 1042.0.
  p.create_time = 1000.0 + pid;
  p.status = "running";
  // Empty rather than absent: connections() turns an absent list into AccessDenied.
  p.connections = std::vector<SocketConnection>{};
  p.uids = std::vector<std::uint32_t>{0, 0, 0};
  p.num_threads = 1;
  p.session = pid;
  p.open_files = std::vector<std::string>{};
  p.mapped_files = std::vector<std::string>{*p.exe};
  return p;
}

// Replaces an entry with the same pid. Denials and planned failures live in maps of their own, so
// they also apply to a process added later.
void FakeProcessTable::add(ProcessInfo info) {
  std::lock_guard lock(mutex_);
  processes_[info.pid] = std::move(info);
}

void FakeProcessTable::remove(int pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

// Drops the processes only; denials, planned failures, the hook and the recorded calls stay.
void FakeProcessTable::clear() {
  std::lock_guard lock(mutex_);
  processes_.clear();
}

// Denials add up per pid. They don't make read() throw: the attribute is left out and the result
// is marked refused.
void FakeProcessTable::deny_attribute(int pid, ProcessAttribute attribute) {
  std::lock_guard lock(mutex_);
  denied_[pid].insert(attribute);
}

void FakeProcessTable::fail_read(int pid, std::optional<FakeFailure> kind) {
  std::lock_guard lock(mutex_);
  if (kind) read_failures_[pid] = *kind;
  else read_failures_.erase(pid);
}

void FakeProcessTable::fail_pids(std::optional<FakeFailure> kind) {
  std::lock_guard lock(mutex_);
  pids_failure_ = kind;
}

void FakeProcessTable::fail_signal(int pid, std::optional<FakeFailure> kind) {
  std::lock_guard lock(mutex_);
  if (kind) signal_failures_[pid] = *kind;
  else signal_failures_.erase(pid);
}

void FakeProcessTable::on_read(std::function<void(int)> hook) {
  std::lock_guard lock(mutex_);
  on_read_ = std::move(hook);
}

void FakeProcessTable::set_start_time_now(std::optional<double> now) {
  std::lock_guard lock(mutex_);
  start_time_now_ = now;
}

std::optional<double> FakeProcessTable::start_time_now() const {
  std::lock_guard lock(mutex_);
  return start_time_now_;
}

std::vector<FakeProcessTable::SentSignal> FakeProcessTable::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

int FakeProcessTable::pids_calls() const {
  std::lock_guard lock(mutex_);
  return pids_calls_;
}

int FakeProcessTable::read_calls() const {
  std::lock_guard lock(mutex_);
  return read_calls_;
}

std::vector<FakeProcessTable::Read> FakeProcessTable::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int FakeProcessTable::full_reads(int pid) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Asking for Cmdline is what makes a read count as full. Reads that then failed are included,
  // since read() records before it fails.
  for (const auto& r : reads_) n += r.pid == pid && r.attrs.has(ProcessAttribute::Cmdline) ? 1 : 0;
  return n;
}

std::vector<int> FakeProcessTable::pids() const {
  std::lock_guard lock(mutex_);
  ++pids_calls_;
  if (pids_failure_) raise_fake_failure(*pids_failure_);
  std::vector<int> out;
  for (const auto& [pid, info] : processes_) out.push_back(pid);
  // A pid with a planned read failure is listed even without a process, like one that vanishes
  // between listing and reading. With processes 10 and 30 and a failure for 20, the result is 10,
  // 20, 30; the sort is needed because 20 is appended last.
  for (const auto& [pid, kind] : read_failures_)
    if (!processes_.count(pid)) out.push_back(pid);
  std::sort(out.begin(), out.end());
  return out;
}

// Works in two locked steps with the hook between them: first record the read and apply a planned
// failure, then look the process up and copy the wanted attributes. A planned failure therefore
// wins over a missing process, and the hook does not run for it.
ProcessInfo FakeProcessTable::read(int pid, AttributeSet attrs) const {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(mutex_);
    ++read_calls_;
    reads_.push_back({pid, attrs});
    auto f = read_failures_.find(pid);
    if (f != read_failures_.end()) {
      auto p = processes_.find(pid);
      raise_fake_failure(f->second, pid, p != processes_.end() && p->second.name ? *p->second.name : "");
    }
    hook = on_read_;
  }
  // Runs unlocked, so the hook may change this table. The process is looked up only afterwards: a
  // hook that calls remove(pid) makes this very read throw NoSuchProcess.
  if (hook) hook(pid);
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) throw NoSuchProcess(pid);
  const ProcessInfo& s = it->second;
  const std::set<ProcessAttribute> none;
  auto d = denied_.find(pid);
  const auto& denied = d == denied_.end() ? none : d->second;
  auto want = [&](ProcessAttribute a) { return attrs.has(a) && !denied.count(a); };
  ProcessInfo out;
  out.pid = pid;
  // Set only when a denied attribute was asked for: with Exe denied, a read of Name alone is not
  // refused, while a read of Name and Exe is, and returns just the name.
  out.refused = std::any_of(denied.begin(), denied.end(), [&](ProcessAttribute a) { return attrs.has(a); });
  if (want(ProcessAttribute::Ppid)) out.ppid = s.ppid;
  if (want(ProcessAttribute::Name)) out.name = s.name;
  if (want(ProcessAttribute::Exe)) out.exe = s.exe;
  if (want(ProcessAttribute::Cmdline)) out.cmdline = s.cmdline;
  if (want(ProcessAttribute::Cwd)) out.cwd = s.cwd;
  if (want(ProcessAttribute::Username)) out.username = s.username;
  if (want(ProcessAttribute::CreateTime)) out.create_time = s.create_time;
  if (want(ProcessAttribute::Status)) out.status = s.status;
  if (want(ProcessAttribute::Connections)) out.connections = s.connections;
  if (want(ProcessAttribute::Uids)) out.uids = s.uids;
  if (want(ProcessAttribute::Terminal)) out.terminal = s.terminal;
  if (want(ProcessAttribute::NumThreads)) out.num_threads = s.num_threads;
  if (want(ProcessAttribute::Session)) out.session = s.session;
  if (want(ProcessAttribute::OpenFiles)) out.open_files = s.open_files;
  if (want(ProcessAttribute::MappedFiles)) out.mapped_files = s.mapped_files;
  return out;
}

std::vector<SocketConnection> FakeProcessTable::connections(int pid) const {
  // Being an ordinary read, this counts in read_calls(), runs the hook and meets the failures
  // planned with fail_read().
  ProcessInfo info = read(pid, ProcessAttribute::Connections);
  // The list is absent when the attribute is denied, or when the process was added without one.
  if (!info.connections) throw AccessDenied(pid);
  return *info.connections;
}

// Only signals that get through are recorded. The process stays in the table whatever the signal,
// so a test that wants it gone must call remove() itself.
void FakeProcessTable::send_signal(int pid, int signal) {
  std::lock_guard lock(mutex_);
  auto f = signal_failures_.find(pid);
  if (f != signal_failures_.end()) raise_fake_failure(f->second, pid);
  if (!processes_.count(pid)) throw NoSuchProcess(pid);
  signals_.push_back({pid, signal});
}

// ------------------------------------------------------------ sockets

SocketConnection tcp_connection(int family, std::string lip, int lport, std::string rip, int rport,
                                std::string status, std::optional<int> pid, int fd) {
  SocketConnection c;
  // Without an owning pid the given fd is ignored and -1 is stored.
  c.fd = pid ? fd : -1;
  c.family = family;
  c.type = SOCK_STREAM;
  c.laddr = {std::move(lip), lport};
  // An empty remote address means no peer, as for a listening socket; rport is then dropped as
  // well.
  c.raddr = rip.empty() ? SocketAddress{} : SocketAddress{std::move(rip), rport};
  c.status = std::move(status);
  c.pid = pid;
  return c;
}

void FakeSocketTable::set_connections(std::vector<SocketConnection> connections) {
  std::lock_guard lock(mutex_);
  connections_ = std::move(connections);
}

void FakeSocketTable::fail(std::optional<FakeFailure> kind) {
  std::lock_guard lock(mutex_);
  failure_ = kind;
}

std::vector<std::string> FakeSocketTable::kinds_asked() const {
  std::lock_guard lock(mutex_);
  return kinds_;
}

namespace {
bool kind_matches(const ConnectionKind& k, const SocketConnection& c) {
  bool tcp = c.type == SOCK_STREAM, udp = c.type == SOCK_DGRAM;
  bool v4 = c.family == AF_INET, v6 = c.family == AF_INET6;
  return (k.tcp4 && tcp && v4) || (k.tcp6 && tcp && v6) || (k.udp4 && udp && v4) || (k.udp6 && udp && v6);
}
}  // namespace

std::vector<SocketConnection> FakeSocketTable::connections(std::string_view kind) const {
  // Parsed ahead of the lock and the record, so a kind that parse() throws on never reaches
  // kinds_asked().
  ConnectionKind k = ConnectionKind::parse(kind);
  std::lock_guard lock(mutex_);
  kinds_.emplace_back(kind);
  if (failure_) raise_fake_failure(*failure_);
  std::vector<SocketConnection> out;
  for (const auto& c : connections_)
    if (kind_matches(k, c)) out.push_back(c);
  return out;
}

std::vector<SocketConnection> FakeSocketTable::process_connections(int pid, std::string_view kind) const {
  ConnectionKind k = ConnectionKind::parse(kind);
  std::lock_guard lock(mutex_);
  kinds_.emplace_back(kind);
  if (failure_) raise_fake_failure(*failure_, pid);
  std::vector<SocketConnection> out;
  // Iterates by value because the copy is changed and moved out below; the stored connection keeps
  // its pid.
  for (auto c : connections_) {
    // A connection without a pid compares unequal to every number, so sockets with no known owner
    // are skipped.
    if (c.pid != pid || !kind_matches(k, c)) continue;
    // The caller named the process, so the results carry no pid, unlike those of connections().
    c.pid.reset();
    out.push_back(std::move(c));
  }
  return out;
}

// ------------------------------------------------------------ interfaces, sessions

void FakeInterfaceTable::set_interfaces(std::vector<NetworkInterface> interfaces) {
  std::lock_guard lock(mutex_);
  interfaces_ = std::move(interfaces);
}

// A null pointer ends the failure; the stored interfaces are kept meanwhile and are returned
// again.
void FakeInterfaceTable::fail(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<NetworkInterface> FakeInterfaceTable::interfaces() const {
  std::lock_guard lock(mutex_);
  if (error_) std::rethrow_exception(error_);
  return interfaces_;
}

void FakeLoginSessions::set_sessions(std::vector<LoginSession> sessions) {
  std::lock_guard lock(mutex_);
  sessions_ = std::move(sessions);
}

// Lasts until called with null, and leaves the stored sessions untouched.
void FakeLoginSessions::fail(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<LoginSession> FakeLoginSessions::sessions() const {
  std::lock_guard lock(mutex_);
  if (error_) std::rethrow_exception(error_);
  return sessions_;
}

// ------------------------------------------------------------ resolver

FakeHostResolver::FakeHostResolver() : hostname_("testhost") {}

// Changes only what hostname() returns; looking that name up still needs a set_entry().
void FakeHostResolver::set_hostname(std::string name) {
  std::lock_guard lock(mutex_);
  hostname_ = std::move(name);
}

void FakeHostResolver::fail_hostname(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  hostname_error_ = std::move(error);
}

void FakeHostResolver::set_entry(const std::string& name, HostEntry entry) {
  std::lock_guard lock(mutex_);
  entries_[name] = std::move(entry);
}

void FakeHostResolver::set_reverse_entry(const std::string& address, HostEntry entry) {
  std::lock_guard lock(mutex_);
  reverse_[address] = std::move(entry);
}

// Fails every lookup of the name until called again with null. Reverse lookups use the same map,
// keyed by the bare address.
void FakeHostResolver::fail(const std::string& name, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (error) failures_[name] = std::move(error);
  else failures_.erase(name);
}

// Replaces what is left of an earlier count instead of adding to it. With a count above zero the
// error must not be null, because check() rethrows it.
void FakeHostResolver::fail_next(const std::string& name, int count, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  next_failures_[name] = {count, std::move(error)};
}

std::vector<std::string> FakeHostResolver::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

// The caller must hold mutex_, as this reads the failure maps and counts down without locking. A
// lasting failure comes first and uses up none of the count. After fail_next with a count of 2,
// the first two lookups throw and the third goes on to the entries.
void FakeHostResolver::check(const std::string& name) const {
  auto f = failures_.find(name);
  if (f != failures_.end()) std::rethrow_exception(f->second);
  auto n = next_failures_.find(name);
  if (n != next_failures_.end() && n->second.first > 0) {
    // Counted down before the throw, since nothing after the rethrow would run.
    --n->second.first;
    std::rethrow_exception(n->second.second);
  }
}

namespace {
[[noreturn]] void not_known() { throw HostResolverError("gaierror", -2, "Name or service not known"); }
}  // namespace

std::string FakeHostResolver::hostname() const {
  std::lock_guard lock(mutex_);
  if (hostname_error_) std::rethrow_exception(hostname_error_);
  return hostname_;
}

std::vector<std::string> FakeHostResolver::addresses(const std::string& name, int family) const {
  std::lock_guard lock(mutex_);
  lookups_.push_back(name);
  check(name);
  auto it = entries_.find(name);
  if (it == entries_.end()) not_known();
  std::vector<std::string> out;
  for (const auto& a : it->second.addresses) {
    // A colon marks an IPv6 address, as no dotted IPv4 address contains one.
    bool v6 = a.find(':') != std::string::npos;
    // Keeps an address when "IPv6 wanted" equals "is IPv6": "::1" asked with AF_INET compares
    // false with true and is dropped. AF_UNSPEC keeps both kinds.
    if (family == AF_UNSPEC || (family == AF_INET6) == v6) out.push_back(a);
  }
  // A known name without an address of the wanted family fails just like an unknown name, so
  // callers never get an empty list.
  if (out.empty()) not_known();
  return out;
}

// Returns the entry as it was set, without the family filter of addresses(), so its address list
// may be empty.
HostEntry FakeHostResolver::host_entry_by_name(const std::string& name) const {
  std::lock_guard lock(mutex_);
  lookups_.push_back(name);
  check(name);
  auto it = entries_.find(name);
  if (it == entries_.end()) not_known();
  return it->second;
}

HostEntry FakeHostResolver::host_entry_by_address(const std::string& address) const {
  std::lock_guard lock(mutex_);
  // The prefix tells reverse lookups from forward ones in lookups(); the maps are searched with
  // the bare address.
  lookups_.push_back("reverse:" + address);
  check(address);
  auto it = reverse_.find(address);
  if (it == reverse_.end()) throw HostResolverError("herror", 1, "Unknown host");
  return it->second;
}

// ------------------------------------------------------------ commands

CommandResult command_result(int exit_code, std::string out, std::string err) {
  CommandResult r;
  r.exit_code = exit_code;
  r.stdout_text = std::move(out);
  r.stderr_text = std::move(err);
  return r;
}

void FakeCommandRunner::script(const std::string& path, CommandResult result) {
  // Wraps the result in a handler that returns a fresh copy per call. Naming Handler explicitly
  // selects the other overload, which takes the lock, so none is taken here.
  script(path, Handler([result](const Call&) { return result; }));
}

void FakeCommandRunner::script(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
  // run() looks at failures first, so an earlier fail() would otherwise hide the new script.
  failures_.erase(path);
}

void FakeCommandRunner::fail(const std::string& path, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  // Handlers and queued results are kept but stay out of reach until script() lifts the failure;
  // script_once() does not lift it.
  failures_[path] = std::move(error);
}

void FakeCommandRunner::script_once(const std::string& path, CommandResult result) {
  std::lock_guard lock(mutex_);
  // Results queue up per path and are used oldest first, ahead of the lasting script: with A and B
  // queued and C scripted, four runs give A, B, C, C.
  once_[path].push_back(std::move(result));
}

std::vector<FakeCommandRunner::Call> FakeCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Answers in a fixed order: planned failure, queued result, handler, then FileNotFoundError. A
// relative or empty path is rejected before the call is recorded; any other call appears in
// calls(), even if it fails.
CommandResult FakeCommandRunner::run(const std::string& path, const std::vector<std::string>& args,
                                     const CommandOptions& options) {
  if (path.empty() || path.front() != '/')
    throw ValueError("command path must be absolute: " + py_repr(Json(path)));
  Handler handler;
  Call call{path, args, options.environment, options.input, options.timeout, false};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    auto f = failures_.find(path);
    if (f != failures_.end()) std::rethrow_exception(f->second);
    auto o = once_.find(path);
    if (o != once_.end() && !o->second.empty()) {
      CommandResult r = o->second.front();
      o->second.erase(o->second.begin());
      return r;
    }
    auto h = handlers_.find(path);
    if (h == handlers_.end())
      throw FileNotFoundError("[Errno 2] No such file or directory: " + py_repr(Json(path)));
    // Copied under the lock, so a script() call made while the handler runs can replace the map
    // entry without harming it.
    handler = h->second;
  }
  return handler(call);  // outside the lock: a handler may call back in
}

// Shares the call list and the planned failures with run(), but ignores scripts and queued
// results: a path nobody scripted succeeds here.
pid_t FakeCommandRunner::start_detached(const std::string& path, const std::vector<std::string>& args,
                                        const DetachedOptions& options) {
  if (path.empty() || path.front() != '/')
    throw ValueError("command path must be absolute: " + py_repr(Json(path)));
  std::lock_guard lock(mutex_);
  // The final true marks the call as detached, where run() records false; input and timeout have
  // no counterpart here and are filled with empty values.
  calls_.push_back({path, args, options.environment, "", std::chrono::milliseconds(0), true});
  auto f = failures_.find(path);
  if (f != failures_.end()) std::rethrow_exception(f->second);
  // No process is started, and each call returns this same number, so tests cannot tell two
  // detached commands apart by pid.
  return 4242;
}

// ------------------------------------------------------------ defaults, host root

ScopedFakePlatform::ScopedFakePlatform() {
  // The defaults are shared by the whole process, so code under test that asks for a default gets
  // these fakes without being handed them.
  set_default_process_table_for_testing(processes);
  set_default_socket_table_for_testing(sockets);
  set_default_interface_table_for_testing(interfaces);
  set_default_login_sessions_for_testing(sessions);
  set_default_host_resolver_for_testing(resolver);
  set_default_command_runner_for_testing(runner);
}

ScopedFakePlatform::~ScopedFakePlatform() {
  // Passes null instead of the defaults found at construction, so these scopes do not nest: when
  // an inner one ends, the fakes of the outer one are no longer installed.
  set_default_process_table_for_testing(nullptr);
  set_default_socket_table_for_testing(nullptr);
  set_default_interface_table_for_testing(nullptr);
  set_default_login_sessions_for_testing(nullptr);
  set_default_host_resolver_for_testing(nullptr);
  set_default_command_runner_for_testing(nullptr);
}

void lay_fake_host_root(const std::filesystem::path& root) {
  // Names the real runner directly instead of asking for the default, so the script runs even
  // while a ScopedFakePlatform is alive.
  PosixCommandRunner runner;
  CommandOptions options;
  options.timeout = std::chrono::seconds(60);
  // The root is an argument of its own, so a path with spaces reaches the script in one piece.
  auto r = runner.run("/bin/bash", {std::string(QOR_SOURCE_DIR) + "/tools/fake-macos/lay-host-root.sh", root.string()},
                      options);
  // Turns a failed script into an exception carrying its error output, so a test stops here
  // instead of going on with a half-laid root.
  if (!r.succeeded())
    throw std::runtime_error("lay-host-root.sh " + r.describe() + ": " + r.stderr_text);
}

}  // namespace qor::test
