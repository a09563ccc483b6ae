#include "platform/qor_CommandRunner.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_PlatformFacts.hpp"

namespace qor {

const std::vector<std::string>& default_command_environment() {
  static const std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  return env;
}

std::string CommandResult::describe() const {
  if (timed_out) return "timed out";
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exit_code);
}

namespace {

constexpr int kStarted = 1, kForkFailed = 2, kExecFailed = 3, kChdirFailed = 4, kIdentityChanged = 5;

void check_path(const std::string& path) {
  if (path.empty() || path.front() != '/')
    throw ValueError("command path must be absolute: " + py_repr(Json(path)));
  if (path.find('\0') != std::string::npos) throw ValueError("command path holds a NUL character");
}

// argv / envp as the C calls want them; the strings stay owned by the caller.
std::vector<char*> c_array(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd* read_end, Fd* write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    throw OSError(os_error_text(errno));
  }
  read_end->fd = p[0];
  write_end->fd = p[1];
}

void decode_status(int status, CommandResult* r) {
  if (WIFEXITED(status)) {
    r->exit_code = WEXITSTATUS(status);
    r->signal = 0;
  } else if (WIFSIGNALED(status)) {
    r->exit_code = -1;
    r->signal = WTERMSIG(status);
  }
}

// Appends what can be read now; false at end of stream.
bool drain(int fd, std::string* out, std::size_t limit, bool* truncated) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t keep = out->size() < limit ? std::min(limit - out->size(), static_cast<std::size_t>(n)) : 0;
      out->append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) *truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Blocks SIGPIPE on this thread while input is written to a command that
// may close its end early; a pending SIGPIPE is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

CommandResult PosixCommandRunner::run(const std::string& path, const std::vector<std::string>& args,
                                      const CommandOptions& options) {
  check_path(path);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_array(argv_s);
  auto envp = c_array(options.environment);

  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  make_pipe(&out_r, &out_w);
  make_pipe(&err_r, &err_w);
  const bool has_input = !options.input.empty();
  if (has_input) make_pipe(&in_r, &in_w);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (has_input) posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the agent opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all_default;
  sigemptyset(&empty);
  sigfillset(&all_default);
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  // Its own process group, so a deadline also ends what the command started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) raise_os_error(rc, path);
  out_w.reset();
  err_w.reset();
  in_r.reset();

  CommandResult result;
  result.pid = pid;
  fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  fcntl(err_r.fd, F_SETFL, O_NONBLOCK);
  std::optional<SigpipeGuard> sigpipe;
  if (has_input) {
    fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    sigpipe.emplace();
  }
  std::size_t input_written = 0;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool reaped = false;
  int status = 0;
  for (;;) {
    if (!reaped) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    if (out_r.fd < 0 && err_r.fd < 0 && reaped) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (!reaped) result.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // With every stream closed only the exit is awaited: look again soon.
    int slice = static_cast<int>(std::min<long long>(left, n == 0 ? 5 : 100));
    int pr = n ? ::poll(fds, n, slice) : (::usleep(static_cast<useconds_t>(slice) * 1000), 0);
    if (pr < 0 && errno != EINTR) break;
    if (out_r.fd >= 0 && !drain(out_r.fd, &result.stdout_text, options.output_limit, &result.stdout_truncated))
      out_r.reset();
    if (err_r.fd >= 0 && !drain(err_r.fd, &result.stderr_text, options.output_limit, &result.stderr_truncated))
      err_r.reset();
    if (in_w.fd >= 0) {
      while (input_written < options.input.size()) {
        ssize_t w = ::write(in_w.fd, options.input.data() + input_written, options.input.size() - input_written);
        if (w > 0) {
          input_written += static_cast<std::size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        input_written = options.input.size();  // EPIPE: the command stopped reading
      }
      if (input_written >= options.input.size()) in_w.reset();
    }
  }
  if (!reaped) {
    // Past the deadline (or the streams stayed open): end the whole group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (out_r.fd >= 0 || err_r.fd >= 0) {
    // The command ended but something it started still holds its output.
    ::kill(-pid, SIGKILL);
  }
  decode_status(status, &result);
  return result;
}

pid_t PosixCommandRunner::start_detached(const std::string& path, const std::vector<std::string>& args,
                                         const DetachedOptions& options) {
  check_path(path);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_array(argv_s);
  auto envp = c_array(options.environment);
  char** const child_env = options.inherit_environment ? environ : envp.data();
  const char* const work_dir = options.working_directory ? options.working_directory->c_str() : nullptr;
  const bool check_identity = options.expected_identity.has_value();
  const dev_t expected_dev = check_identity ? options.expected_identity->first : 0;
  const ino_t expected_ino = check_identity ? options.expected_identity->second : 0;
  const bool keep_streams = options.inherit_standard_streams;

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out;
  if (keep_streams) {
    out.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else if (options.log_file) {
    out.fd = ::open(options.log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) raise_os_error(errno, *options.log_file);
  } else {
    out.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  if (null_in.fd < 0 || out.fd < 0) raise_os_error(errno, "/dev/null");
  Fd report_r, report_w;
  make_pipe(&report_r, &report_w);

  // Everything the children need is prepared above: between fork and exec
  // only async-signal-safe calls are made.
  pid_t middle = fork();
  if (middle < 0) raise_os_error(errno, path);
  if (middle == 0) {
    pid_t child = fork();
    if (child != 0) {
      int message[2] = {child > 0 ? kStarted : kForkFailed, child > 0 ? static_cast<int>(child) : errno};
      (void)!::write(report_w.fd, message, sizeof message);
      _exit(0);
    }
    // The program leads a session of its own: its pid is the session's id,
    // by which whatever it starts can be found.
    setsid();
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    if (!keep_streams) {
      ::dup2(null_in.fd, 0);
      ::dup2(out.fd, 1);
      ::dup2(out.fd, 2);
    }
#ifdef SYS_close_range
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    if (work_dir && ::chdir(work_dir) != 0) {
      int message[2] = {kChdirFailed, errno};
      (void)!::write(report_w.fd, message, sizeof message);
      _exit(127);
    }
    if (check_identity) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || st.st_dev != expected_dev || st.st_ino != expected_ino) {
        int message[2] = {kIdentityChanged, 0};
        (void)!::write(report_w.fd, message, sizeof message);
        _exit(127);
      }
    }
    execve(path.c_str(), argv.data(), child_env);
    int message[2] = {kExecFailed, errno};
    (void)!::write(report_w.fd, message, sizeof message);
    _exit(127);
  }
  report_w.reset();
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Two small messages at most (each written whole): the start report of
  // the middle process and, when exec fails, the errno of the program's
  // process. End of stream comes when exec succeeded.
  int messages[4] = {0, 0, 0, 0};
  std::size_t got = 0;
  char* dst = reinterpret_cast<char*>(messages);
  for (;;) {
    ssize_t n = ::read(report_r.fd, dst + got, sizeof messages - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (got == sizeof messages) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  pid_t started = 0;
  for (std::size_t i = 0; i + 2 <= got / sizeof(int); i += 2) {
    if (messages[i] == kExecFailed || messages[i] == kForkFailed) raise_os_error(messages[i + 1], path);
    if (messages[i] == kChdirFailed) raise_os_error(messages[i + 1], *options.working_directory);
    if (messages[i] == kIdentityChanged) throw OSError("the program changed after it was checked: " + py_repr(Json(path)));
    if (messages[i] == kStarted) started = static_cast<pid_t>(messages[i + 1]);
  }
  if (started <= 0) raise_os_error(ECHILD, path);
  return started;
}

CommandResult CommandRunner::run_host(std::string_view logical_path, const std::vector<std::string>& args,
                                      const CommandOptions& options) {
  return run(host_path(logical_path), args, options);
}

QOR_DEFINE_DEFAULT_INSTANCE(CommandRunner, PosixCommandRunner, default_command_runner, set_default_command_runner_for_testing)

}  // namespace qor
