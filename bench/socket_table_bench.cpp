// One system-wide listing of the host's internet sockets, as the outbound
// audit pass asks for it every few seconds: `connections("inet")` of the
// real table with the sockets the host holds at the time. Figures: CPU time
// per listing (the kernel's time reading its tables included) and the
// entries listed, for
// - a table that keeps the owners of the previous listing (each confirmed
//   by one descriptor link),
// - the same while one socket stays unowned (sent into a unix socket that
//   nobody reads): the descriptor tables are walked again on its turns,
// - a fresh table at every listing, which walks every descriptor table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/qor_SocketTable.hpp"

namespace socket_table_bench {

void BM_SystemSocketListing(benchmark::State& state) {
  const qor::LinuxSocketTable table;
  std::size_t entries = table.connections("inet").size();  // the owners are paired once
  for (auto _ : state) {
    auto all = table.connections("inet");
    entries = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SystemSocketListing)->Unit(benchmark::kMicrosecond);

// A UDP socket bound to 127.0.0.1 that no process holds: this process sent
// it into one end of a unix socket pair and closed its own descriptor.
class SocketInFlight {
 public:
  SocketInFlight() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    sent_ = ::sendmsg(pair_[0], &message, 0) == 1;
    ::close(fd);
  }
  ~SocketInFlight() {
    for (int fd : pair_)
      if (fd >= 0) ::close(fd);
  }
  bool sent() const { return sent_; }

 private:
  int pair_[2] = {-1, -1};
  bool sent_ = false;
};

void BM_SystemSocketListingWithAnUnownedSocket(benchmark::State& state) {
  const SocketInFlight unowned;
  if (!unowned.sent()) {
    state.SkipWithError("cannot send a socket into a unix socket");
    return;
  }
  const qor::LinuxSocketTable table;
  std::size_t entries = 0;
  // Past the first turns, where the unowned socket is looked for often.
  for (int i = 0; i < 64; ++i) entries = table.connections("inet").size();
  for (auto _ : state) {
    auto all = table.connections("inet");
    entries = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SystemSocketListingWithAnUnownedSocket)->Unit(benchmark::kMicrosecond);

void BM_SystemSocketListingWalkingEveryTable(benchmark::State& state) {
  std::size_t entries = 0;
  for (auto _ : state) {
    const qor::LinuxSocketTable table;
    auto all = table.connections("inet");
    entries = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SystemSocketListingWalkingEveryTable)->Unit(benchmark::kMicrosecond);

}  // namespace socket_table_bench
