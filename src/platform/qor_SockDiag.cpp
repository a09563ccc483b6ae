#include "platform/qor_SockDiag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qor {
namespace {

// The state bits of every TCP state up to TCP_NEW_SYN_RECV (12). The next
// bit (TCP_BOUND_INACTIVE, newer kernels) asks for the sockets that are
// only bound, listed in state CLOSE, which sit in none of the tables
// /proc/net/tcp walks; bits past it name no state of those tables either.
constexpr std::uint32_t kTcpStates = (1u << 13) - 1;
constexpr std::uint32_t kUdpStates = ~0u;

// A dump's datagrams are at most 32 KiB (the kernel sizes them by the
// reader's buffer up to that); a larger buffer never sees MSG_TRUNC.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// The kernel answers a dump at once; a reply that stops coming fails the
// dump instead of holding the caller.
constexpr int kReceiveTimeoutSeconds = 5;

std::string address_text(int family, const std::uint32_t words[4]) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, words, text, sizeof text)) return {};
  return text;
}

// The errno of a non-zero kernel error code (a negated errno); a code that
// names no errno (INT_MIN cannot even be negated) reads as EPROTO.
int errno_of(int code) {
  if (code < 0 && code != INT_MIN) return -code;
  return code > 0 ? code : EPROTO;
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends `request` (a netlink header and its body) and gathers the reply's
// socket records until NLMSG_DONE.
SockDiagDump run_dump(const void* request, std::size_t length) {
  SockDiagDump dump;
  NetlinkSocket socket;
  if (socket.fd() < 0) {
    dump.error = errno;
    return dump;
  }
  const timeval timeout{kReceiveTimeoutSeconds, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(socket.fd(), request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(length)) break;
    if (sent < 0 && errno == EINTR) continue;
    dump.error = sent < 0 ? errno : EPROTO;
    return dump;
  }
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    sockaddr_nl from{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(socket.fd(), &message, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      dump.error = errno;
      return dump;
    }
    // Only the kernel (port 0) answers a request; anything else that
    // reached this socket is not part of the reply.
    if (from.nl_pid != 0) continue;
    if (received == 0 || (message.msg_flags & MSG_TRUNC)) {
      dump.error = EPROTO;
      return dump;
    }
    const SockDiagChunk chunk =
        parse_sock_diag_chunk(std::span(buffer.data(), static_cast<std::size_t>(received)), &dump.tables);
    switch (chunk.status) {
      case SockDiagChunk::Status::more:
        continue;
      case SockDiagChunk::Status::done:
        return dump;
      case SockDiagChunk::Status::error:
        dump.error = chunk.error;
        return dump;
      case SockDiagChunk::Status::malformed:
        dump.error = EPROTO;
        return dump;
    }
  }
}

}  // namespace

SockDiagChunk parse_sock_diag_chunk(std::span<const std::uint8_t> bytes, SockDiagTables* tables) {
  SockDiagChunk chunk;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    nlmsghdr header{};
    if (left < sizeof header) {
      chunk.status = SockDiagChunk::Status::malformed;
      return chunk;
    }
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) {
      chunk.status = SockDiagChunk::Status::malformed;
      return chunk;
    }
    if (header.nlmsg_flags & NLM_F_DUMP_INTR) chunk.interrupted = true;
    const std::uint8_t* payload = bytes.data() + offset + sizeof header;
    const std::size_t payload_length = header.nlmsg_len - sizeof header;
    switch (header.nlmsg_type) {
      case NLMSG_DONE: {
        // The payload, where there is one, is the dump's own error code.
        int code = 0;
        if (payload_length >= sizeof code) std::memcpy(&code, payload, sizeof code);
        if (code < 0) {
          chunk.status = SockDiagChunk::Status::error;
          chunk.error = errno_of(code);
        } else {
          chunk.status = SockDiagChunk::Status::done;
        }
        return chunk;
      }
      case NLMSG_ERROR: {
        int code = 0;
        if (payload_length < sizeof code) {
          chunk.status = SockDiagChunk::Status::malformed;
          return chunk;
        }
        std::memcpy(&code, payload, sizeof code);
        if (code != 0) {
          chunk.status = SockDiagChunk::Status::error;
          chunk.error = errno_of(code);
          return chunk;
        }
        break;
      }
      case NLMSG_OVERRUN:
        chunk.status = SockDiagChunk::Status::error;
        chunk.error = ENOBUFS;
        return chunk;
      case SOCK_DIAG_BY_FAMILY:
      case TCPDIAG_GETSOCK: {
        inet_diag_msg record{};
        if (payload_length < sizeof record) {
          chunk.status = SockDiagChunk::Status::malformed;
          return chunk;
        }
        std::memcpy(&record, payload, sizeof record);
        std::vector<ProcNetSocketLine>* table = record.idiag_family == AF_INET    ? &tables->inet4
                                                : record.idiag_family == AF_INET6 ? &tables->inet6
                                                                                  : nullptr;
        if (!table) break;
        ProcNetSocketLine line;
        line.local = {address_text(record.idiag_family, record.id.idiag_src), ntohs(record.id.idiag_sport)};
        line.remote = {address_text(record.idiag_family, record.id.idiag_dst), ntohs(record.id.idiag_dport)};
        line.state = record.idiag_state;
        line.inode = record.idiag_inode;
        table->push_back(std::move(line));
        break;
      }
      default:
        break;  // NLMSG_NOOP and anything newer
    }
    // Messages start on 4-byte boundaries; the last one may end unpadded.
    offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
  }
  return chunk;
}

SockDiagDump dump_tcp_sockets() {
  // The legacy request: the kernel answers it with sdiag_family AF_UNSPEC,
  // so one walk of its tables gives the sockets of both families.
  struct {
    nlmsghdr header;
    inet_diag_req body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = TCPDIAG_GETSOCK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.idiag_family = AF_INET;
  request.body.idiag_states = kTcpStates;
  return run_dump(&request, sizeof request);
}

SockDiagDump dump_udp_sockets(int family) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_UDP;
  request.body.idiag_states = kUdpStates;
  return run_dump(&request, sizeof request);
}

}  // namespace qor
