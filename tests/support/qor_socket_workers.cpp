/*
 * Runs worker processes that open, pass, close and hide sockets on a test's command.
 * SocketWorker::start forks a worker joined to the test by a packet socket pair. The public steps
 * go through call(), which sends one Request and blocks for one Answer, while the worker loops in
 * serve() and carries the request out in step(). Descriptor numbers in the answers belong to the
 * worker's table, not the test's. One request is under way at a time, and the change of the
 * worker's serving thread depends on that.
 */
#include "support/qor_socket_workers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace qor::test {
namespace {

// Sent as raw bytes, which works because the worker is a fork of this program and shares the
// layout. The letter decides what the numbers mean: for 's', argument is the channel and second
// the descriptor to pass on.
struct Request {
  char step = 0;
  int argument = -1;
  int second = -1;
};

// A negative value means failure, and error then carries the worker's errno, which would not cross
// the process border by itself. port is filled by the connect and listen steps only.
struct Answer {
  int value = -1;
  int port = 0;
  int error = 0;
};

// One message with at most one descriptor attached (-1: none).
bool send_message(int channel, const void* data, std::size_t size, int descriptor) {
  iovec part{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // The kernel gives the receiver a duplicate under a number of its own; the sender's descriptor
  // stays open.
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the padding at the end, which CMSG_SPACE includes for the buffer.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  }
  ssize_t sent;
  // With MSG_NOSIGNAL a vanished peer makes the call fail; SIGPIPE would by default end the
  // process.
  while ((sent = ::sendmsg(channel, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(size);
}

// The descriptor attached (not closed on exec), -1 when none came.
bool receive_message(int channel, void* data, std::size_t size, int* descriptor) {
  iovec part{data, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = ::recvmsg(channel, &message, 0)) < 0 && errno == EINTR) {
  }
  // Zero means the other side has closed; the descriptor output is not touched in that case.
  if (got <= 0) return false;
  *descriptor = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(descriptor, CMSG_DATA(header), sizeof(int));
  }
  return true;
}

// Port 0 makes a later bind choose a free port, which local_port then reads back.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

int local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// --- the worker's side: system calls only, on its own stack ---

void* serve(void* channel_pointer);

struct HiddenTable {
  int fd;
  int ready;  // written once the thread has its own table
};

// unshare gives this thread its own copy of the descriptor table, so the socket stays open here
// after the main thread closes its number. The copy covers every descriptor open at that moment,
// and they stay open until the worker ends. The endless pause keeps the thread, and with it the
// table, alive.
void* keep_table(void* pointer) {
  const HiddenTable hidden = *static_cast<HiddenTable*>(pointer);
  const char byte = ::unshare(CLONE_FILES) == 0 ? 'y' : 'n';
  (void)!::write(hidden.ready, &byte, 1);
  for (;;) ::pause();
}

Answer step(int channel, const Request& request, int descriptor, bool* end_main_thread) {
  Answer answer;
  // errno is read only for a negative value, so some cases set it beforehand for failures that no
  // system call reports.
  auto result = [&](int value) {
    answer.value = value;
    if (value < 0) answer.error = errno;
  };
  switch (request.step) {
    case 'c':
    case 'l': {
      // Made without close-on-exec, so a sleeper forked later holds the socket as well.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in to = loopback(request.step == 'c' ? request.argument : 0);
      const auto* address = reinterpret_cast<const sockaddr*>(&to);
      const bool made = fd >= 0 && (request.step == 'c' ? ::connect(fd, address, sizeof to) == 0
                                                        : ::bind(fd, address, sizeof to) == 0 && ::listen(fd, 16) == 0);
      if (!made && fd >= 0) {
        // Saved because close may change it before result() reads it.
        const int error = errno;
        ::close(fd);
        errno = error;
      }
      result(made ? fd : -1);
      if (made) answer.port = local_port(fd);
      break;
    }
    case 't':
      // The descriptor came attached to the request; EBADF answers a request that carried none.
      errno = EBADF;
      result(descriptor);
      break;
    case 's': {
      const char byte = 's';
      errno = EIO;
      result(send_message(request.argument, &byte, 1, request.second) ? 0 : -1);
      break;
    }
    case 'r': {
      char byte = 0;
      int received = -1;
      // Covers a byte that arrives without a descriptor and a channel that has ended.
      errno = EBADF;
      result(receive_message(request.argument, &byte, 1, &received) ? received : -1);
      break;
    }
    case 'x':
      result(::close(request.argument));
      break;
    case 'f': {
      // A successful exec closes the pipe and the read returns 0; a failed one sends its errno. So
      // the pid is answered only once the child has become /bin/sleep.
      int started[2];
      if (::pipe2(started, O_CLOEXEC) != 0) {
        result(-1);
        break;
      }
      const pid_t child = ::fork();
      if (child == 0) {
        char program[] = "/bin/sleep", length[] = "1000";
        char* argv[] = {program, length, nullptr};
        char* envp[] = {nullptr};
        ::execve(program, argv, envp);
        const int error = errno;
        (void)!::write(started[1], &error, sizeof error);
        ::_exit(127);
      }
      ::close(started[1]);
      int error = 0;
      ssize_t n;
      while ((n = ::read(started[0], &error, sizeof error)) < 0 && errno == EINTR) {
      }
      ::close(started[0]);
      if (child < 0 || n > 0) {
        errno = child < 0 ? errno : error;
        result(-1);
        break;
      }
      result(child);
      break;
    }
    case 'm': {
      // Static, because the new thread reads it when this call's stack may already be gone.
      static int carried_on;  // the channel, for the thread that takes over
      carried_on = channel;
      pthread_t thread;
      // The new thread waits on the channel at once, but the test sends nothing before it has this
      // step's answer, so the two threads never compete for a request.
      errno = pthread_create(&thread, nullptr, serve, &carried_on);
      result(errno == 0 ? 0 : -1);
      *end_main_thread = answer.value == 0;
      break;
    }
    case 'h': {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) {
        result(-1);
        break;
      }
      static HiddenTable hidden;
      hidden = {request.argument, ready[1]};
      pthread_t thread;
      // Stays 'n' when no thread could be created, which ends in EPERM below.
      char byte = 'n';
      errno = pthread_create(&thread, nullptr, keep_table, &hidden);
      if (errno == 0) {
        // The socket may be closed only after this answer: while both threads share one table, the
        // close would take it from both. The wait also means the thread has copied hidden, so a
        // later 'h' may overwrite it.
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
      }
      ::close(ready[0]);
      ::close(ready[1]);
      errno = EPERM;
      result(byte == 'y' ? ::close(request.argument) : -1);
      break;
    }
    default:
      errno = EINVAL;
      result(-1);
  }
  return answer;
}

void* serve(void* channel_pointer) {
  const int channel = *static_cast<int*>(channel_pointer);
  for (;;) {
    Request request;
    int descriptor = -1;
    // The test's end is closed or the read failed. _exit skips the exit handlers inherited from
    // the test program.
    if (!receive_message(channel, &request, sizeof request, &descriptor)) ::_exit(0);
    bool end_main_thread = false;
    const Answer answer = step(channel, request, descriptor, &end_main_thread);
    // Sent before the main thread ends, since the thread that takes over knows nothing of this
    // request.
    if (!send_message(channel, &answer, sizeof answer, -1)) ::_exit(0);
    // The thread alone ends, unwinding nothing (the main thread's stack
    // holds the test program's frames).
    if (end_main_thread) ::syscall(SYS_exit, 0);
  }
}

}  // namespace

bool enter_own_network_namespace(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first, so that the second ioctl adds to them.
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!up) *why = std::string("bringing up lo: ") + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return up;
}

// Throws nothing on failure: fd is negative without a socket, and port is assigned only after a
// successful listen.
LoopbackListener::LoopbackListener() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = loopback(0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 64) == 0)
    port = local_port(fd);
}

LoopbackListener::~LoopbackListener() {
  if (fd >= 0) ::close(fd);
}

SocketWorker SocketWorker::start(pid_t pid) {
  if (pid > 0) {
    const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    // For pid 500 this is 499, as the kernel tries the next number up.
    const std::string previous = std::to_string(pid - 1);
    const bool chosen =
        last >= 0 && ::write(last, previous.data(), previous.size()) == static_cast<ssize_t>(previous.size());
    if (last >= 0) ::close(last);
    if (!chosen) throw std::runtime_error(std::string("cannot choose a pid: ") + std::strerror(errno));
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  const pid_t child = ::fork();
  // The fork also copies the test's ends of earlier workers' channels. Closing them here lets
  // those workers notice when the test closes its side. With the channel at 900, the closed ranges
  // are 3 to 899 and 901 upwards.
  if (child == 0) {
    // Only the command socket stays, at a high number, so the worker's
    // steps make descriptors from 3 on.
    int channel = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 900);
    if (channel < 0) ::_exit(127);
    ::close_range(3, static_cast<unsigned>(channel) - 1, 0);
    ::close_range(static_cast<unsigned>(channel) + 1, ~0U, 0);
    serve(&channel);
    ::_exit(0);
  }
  const int fork_error = errno;
  ::close(ends[1]);
  if (child < 0) {
    ::close(ends[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
  }
  SocketWorker worker(child, ends[0]);
  // The kernel passes over a pid in use, so the result is compared. The handle already owns
  // process and channel when this throws.
  if (pid > 0 && child != pid)
    throw std::runtime_error("pid " + std::to_string(pid) + " is taken: the worker got " + std::to_string(child));
  return worker;
}

// The source is emptied, so that one handle alone closes the channel and kills the worker.
SocketWorker::SocketWorker(SocketWorker&& other) noexcept : pid_(other.pid_), channel_(other.channel_) {
  other.pid_ = -1;
  other.channel_ = -1;
}

SocketWorker& SocketWorker::operator=(SocketWorker&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    channel_ = std::exchange(other.channel_, -1);
  }
  return *this;
}

// SIGKILL also ends a worker that is blocked in a step, and waitpid then frees its pid. Only the
// worker is killed; a process made by fork_sleeper lives on. A second call does nothing.
void SocketWorker::end() {
  if (channel_ >= 0) ::close(channel_);
  channel_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Throws in two cases: the channel is gone or did not answer, or the worker answered with a
// negative value and its errno. Answers carry no descriptor, so none only fills the parameter.
SocketWorker::Reply SocketWorker::call(char step, int argument, int second, int descriptor) {
  const Request request{step, argument, second};
  Answer answer;
  int none = -1;
  if (channel_ < 0 || !send_message(channel_, &request, sizeof request, descriptor) ||
      !receive_message(channel_, &answer, sizeof answer, &none)) {
    throw std::runtime_error(std::string("the worker did not answer step '") + step + "'");
  }
  if (answer.value < 0)
    throw std::runtime_error(std::string("the worker's step '") + step + "' failed: " + std::strerror(answer.error));
  return {answer.value, answer.port};
}

WorkerSocket SocketWorker::connect_to(int port) {
  const Reply reply = call('c', port);
  return {reply.value, reply.port};
}

WorkerSocket SocketWorker::listen() {
  const Reply reply = call('l');
  return {reply.value, reply.port};
}

// fd is the test's number and the result is the worker's number for the same open file; the test's
// own copy stays open.
int SocketWorker::take(int fd) { return call('t', -1, -1, fd).value; }
// Both numbers belong to the worker's table.
void SocketWorker::send_descriptor(int channel, int fd) { call('s', channel, fd); }
// Blocks until something arrives on the channel, so the sending worker has to be told first; in
// the other order the test would wait here and never reach the send.
int SocketWorker::receive_descriptor(int channel) { return call('r', channel).value; }
void SocketWorker::close(int fd) { call('x', fd); }
pid_t SocketWorker::fork_sleeper() { return call('f').value; }
// The process keeps its pid, and later calls are answered by the new thread.
void SocketWorker::end_main_thread() { call('m'); }
void SocketWorker::keep_in_own_table(int fd) { call('h', fd); }

// Returns a's number first and b's second. The test closes its own ends on both paths, so the
// channel's life depends on the workers' copies alone.
std::pair<int, int> unix_channel_between(SocketWorker& a, SocketWorker& b) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  std::pair<int, int> channel{-1, -1};
  try {
    channel = {a.take(ends[0]), b.take(ends[1])};
  } catch (...) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw;
  }
  ::close(ends[0]);
  ::close(ends[1]);
  return channel;
}

}  // namespace qor::test
