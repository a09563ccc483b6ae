// Processes that hand sockets on the way programs do, for the socket
// owner tests of a pid namespace case (qor_pid_namespace.hpp): a
// `SocketWorker` is a child of the case that connects, listens, forks,
// passes descriptors over unix sockets (SCM_RIGHTS), closes, ends its main
// thread or moves a socket into a thread with a descriptor table of its
// own, one step per call, each call returning once the step is done.
//
//   QOR_IN_PID_NAMESPACE();
//   ASSERT_TRUE(test::enter_own_network_namespace(&why)) << why;
//   test::SocketWorker a = test::SocketWorker::start();
//   const test::WorkerSocket s = a.connect_to(listener_port);
//   const pid_t b = a.fork_sleeper();   // b keeps s
//   a.close(s.fd);
//
// A worker has no descriptor above 2 but the ones its steps make (the
// first is 3) and its command socket (a high number, closed on exec).
// Ending it (or destroying the handle) kills it with SIGKILL and reaps it.
// Only the case's own thread may start workers. Test code only.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace qor::test {

// Moves this process into a network namespace of its own with its
// loopback interface up (127.0.0.1 and ::1 then reach only its own
// sockets). False, with the reason in `why`, when the kernel refuses.
bool enter_own_network_namespace(std::string* why);

// A TCP listener of the case on 127.0.0.1 at a port the kernel picks
// (port 0 when none could be made); connections wait in its queue.
struct LoopbackListener {
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd = -1;
  int port = 0;
};

// A socket of a worker: its descriptor there and its local port.
struct WorkerSocket {
  int fd = -1;
  int port = 0;
};

class SocketWorker {
 public:
  // Forks the worker; with `pid` > 0 (in a pid namespace case) at that pid.
  // Raises std::runtime_error when that pid is taken.
  static SocketWorker start(pid_t pid = 0);
  SocketWorker() = default;
  SocketWorker(SocketWorker&& other) noexcept;
  SocketWorker& operator=(SocketWorker&& other) noexcept;
  SocketWorker(const SocketWorker&) = delete;
  SocketWorker& operator=(const SocketWorker&) = delete;
  ~SocketWorker() { end(); }

  pid_t pid() const { return pid_; }
  void end();

  // A TCP connection to 127.0.0.1:`port`.
  WorkerSocket connect_to(int port);
  // A TCP listener on 127.0.0.1 at a port the kernel picks.
  WorkerSocket listen();
  // A copy of descriptor `fd` of the case; its number in the worker.
  int take(int fd);
  // Sends descriptor `fd` over the unix socket `channel` (both the worker's).
  void send_descriptor(int channel, int fd);
  // Receives one descriptor from the unix socket `channel`; its number.
  int receive_descriptor(int channel);
  void close(int fd);
  // Forks a child that executes /bin/sleep 1000 with the worker's
  // descriptors; its pid once it runs sleep. The child is the worker's:
  // it is left to the case when the worker ends.
  pid_t fork_sleeper();
  // Ends the main thread; another thread goes on with the steps.
  void end_main_thread();
  // Starts a thread that takes a descriptor table of its own
  // (unshare(CLONE_FILES)) and keeps it, then closes `fd` in the table of
  // the other threads.
  void keep_in_own_table(int fd);

 private:
  explicit SocketWorker(pid_t pid, int channel) : pid_(pid), channel_(channel) {}
  struct Reply {
    int value = -1;
    int port = 0;
  };
  Reply call(char step, int argument = -1, int second = -1, int descriptor = -1);

  pid_t pid_ = -1;
  int channel_ = -1;
};

// A unix stream socket between two workers: the descriptors of its ends in
// `a` and in `b`.
std::pair<int, int> unix_channel_between(SocketWorker& a, SocketWorker& b);

}  // namespace qor::test
