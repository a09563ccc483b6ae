/*
 * Serves loopback TCP connections from one thread per peer, recording what each client sends and
 * then staying silent, closing or sending fixed bytes. The constructor binds, learns the port and
 * starts run(), which accepts one connection at a time and passes it to serve(). The recorded
 * bytes, the descriptor in service and the completion count are shared under one mutex, while the
 * blocking reads happen outside it. The destructor sets a flag and shuts the sockets down, so that
 * the thread leaves its blocking calls and can be joined.
 */
#include "support/qor_raw_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

// A peer that closes while the client still writes must not kill the test
// program; OpenSSL writes through write(2), which has no MSG_NOSIGNAL.
void ignore_sigpipe_once() {
  // A static initialiser runs once, also when several threads build peers together; the setting
  // holds for the whole process.
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Reads errno, so a caller that cleans up first has to restore it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("raw peer: " + what + ": " + std::strerror(errno));
}

// The Content-Length of a request head, 0 when absent or unreadable.
std::size_t content_length(std::string_view head) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Header names ignore case, so names are compared in lower case; the first match decides.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "content-length") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Digits count up to the first other character: 12;x gives 1, then 1 * 10 + 2 = 12. A value
    // that starts with no digit gives 0.
    std::size_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return length;
  }
  return 0;
}

}  // namespace

RawPeer::RawPeer(Behaviour behaviour, std::string reply, std::optional<PeerTls> tls)
    : behaviour_(behaviour), reply_(std::move(reply)) {
  ignore_sigpipe_once();
  // The silent peer ignores tls: ctx_ stays null and no certificate is loaded.
  if (tls && behaviour_ != Behaviour::AcceptAndSilence) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1 ||
        (tls->max_version != 0 && SSL_CTX_set_max_proto_version(ctx_, tls->max_version) != 1)) {
      ERR_clear_error();
      SSL_CTX_free(ctx_);
      throw std::runtime_error("raw peer: cannot load " + tls->cert.string() + " / " + tls->key.string());
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname below puts the chosen one into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so socket and context are released
    // here, with errno kept for fail().
    int saved = errno;
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    errno = saved;
    fail("bind/listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the fields set above at once.
  thread_ = std::thread([this] { run(); });
}

RawPeer::~RawPeer() {
  // Set before the mutex is taken: either run() sees the flag after its accept, or it has already
  // stored current_fd_ and that connection is shut down here. listen_fd_ is closed after the join,
  // so its number cannot be reused while accept still needs it.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes a blocked accept
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);  // wakes a blocked read
  }
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

std::size_t RawPeer::connection_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An entry is added at the accept, so a connection that sent nothing counts.
  return requests_.size();
}

std::vector<std::string> RawPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// complete_ grows once a connection has been served and closed, so failed handshakes and requests
// cut short count as well.
bool RawPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  return wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return complete_ >= count;
      },
      deadline);
}

void RawPeer::run() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR && !stopping_) continue;
      return;  // shut down by the destructor (or a hard error: nothing to serve)
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      current_fd_ = fd;
      requests_.emplace_back();
    }
    serve(fd);
    // Resetting current_fd_ and closing share one lock, so the destructor cannot shut down a
    // number that already belongs to another file.
    std::lock_guard<std::mutex> lock(mutex_);
    current_fd_ = -1;
    ::close(fd);
    ++complete_;
  }
}

void RawPeer::serve(int fd) {
  if (behaviour_ == Behaviour::AcceptAndSilence) {
    // Take in whatever the client sends (the TLS hello, say) and never answer.
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.back().append(buf, static_cast<std::size_t>(n));
    }
  }
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    // SSL_accept blocks on the same socket, so the destructor's shutdown ends a stalled handshake
    // too.
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;  // the client gave up on the handshake
    }
  }
  if (read_request(fd, ssl) && behaviour_ == Behaviour::ReplyWithBytes) {
    std::size_t sent = 0;
    while (sent < reply_.size() && !stopping_) {
      const char* data = reply_.data() + sent;
      const std::size_t left = reply_.size() - sent;
      // A send may take only a part: if 4000 of 10000 bytes went out, the next turn starts at 4000
      // with 6000 left.
      long n = ssl ? SSL_write(ssl, data, static_cast<int>(left)) : ::send(fd, data, left, MSG_NOSIGNAL);
      if (n <= 0) {
        // errno describes the plain send only; a failed SSL_write ends the reply.
        if (!ssl && errno == EINTR) continue;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);  // close_notify: a clean end of the reply
    SSL_free(ssl);
    ERR_clear_error();
  }
}

// Reads one request (head, then Content-Length bytes of body); false when
// the connection ended first.
bool RawPeer::read_request(int fd, SSL* ssl) {
  std::string received;
  char buf[4096];
  for (;;) {
    // Checked again after each read, as head and body may arrive in pieces. A head ending at
    // offset 40 with Content-Length 10 is complete at 40 + 4 + 10 = 54 bytes.
    std::size_t head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos &&
        received.size() >= head_end + 4 + content_length(std::string_view(received).substr(0, head_end)))
      return true;
    long n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && !ssl && errno == EINTR) continue;
    if (n <= 0) return false;
    received.append(buf, static_cast<std::size_t>(n));
    // The last entry is this connection's, as run() added it and serves no other meanwhile. Over
    // TLS the bytes are the decrypted ones.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.back().append(buf, static_cast<std::size_t>(n));
  }
}

int connect_from(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace qor::test
