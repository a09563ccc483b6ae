// Small loopback TCP peers for transport tests, each served by one real
// thread on 127.0.0.1 (port 0: the kernel picks one, `port()` reports it):
//
//   SilentPeer              accepts and never answers (a read time-out);
//   CloseAfterRequestPeer   reads the request, then closes without a reply;
//   ReplyingPeer            reads the request head (and a body of the given
//                           Content-Length), writes the given bytes, closes.
//
// and the client side of a peer that touches a listener from an address of
// its own (`connect_from`).
//
// With `PeerTls` the peer speaks TLS after the accept (the close-after-
// request and replying peers; the silent one never answers, not even the
// handshake), so an HTTPS client's request arrives decrypted. Every peer
// records the raw bytes of each connection exactly as sent, in wire order
// (cpp-httplib's server sorts headers, so assert header order here).
// Connections are served one after another. The destructor stops the
// thread promptly, also while a connection is held open. Public members
// are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace qor::test {

// Server certificate and key (PEM files) a TLS peer presents.
struct PeerTls {
  std::filesystem::path cert;
  std::filesystem::path key;
  // The highest protocol version spoken (an OpenSSL version number such as
  // TLS1_2_VERSION); 0: the library's highest.
  int max_version = 0;
};

class RawPeer {
 public:
  enum class Behaviour { AcceptAndSilence, CloseAfterRequest, ReplyWithBytes };

  RawPeer(Behaviour behaviour, std::string reply, std::optional<PeerTls> tls);
  virtual ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t connection_count() const;
  // The bytes received on each connection, in accept order; the last entry
  // grows while its connection is open.
  std::vector<std::string> requests() const;
  // Waits (polling, generous default) until `count` requests are complete
  // (head and body read, or connection closed by the client).
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

 private:
  void run();
  void serve(int fd);
  bool read_request(int fd, ssl_st* ssl);

  const Behaviour behaviour_;
  const std::string reply_;
  ssl_ctx_st* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  int current_fd_ = -1;  // the connection being served, for the stop
  std::vector<std::string> requests_;
  std::size_t complete_ = 0;
  std::thread thread_;
};

class SilentPeer : public RawPeer {
 public:
  SilentPeer() : RawPeer(Behaviour::AcceptAndSilence, {}, std::nullopt) {}
};

class CloseAfterRequestPeer : public RawPeer {
 public:
  explicit CloseAfterRequestPeer(std::optional<PeerTls> tls = std::nullopt)
      : RawPeer(Behaviour::CloseAfterRequest, {}, std::move(tls)) {}
};

class ReplyingPeer : public RawPeer {
 public:
  explicit ReplyingPeer(std::string reply, std::optional<PeerTls> tls = std::nullopt)
      : RawPeer(Behaviour::ReplyWithBytes, std::move(reply), std::move(tls)) {}
};

// A client socket bound to `source` (a loopback address, port chosen by
// the kernel) and connected to 127.0.0.1:`port`; -1 with errno set when the
// bind or the connect failed.
int connect_from(const std::string& source, int port);

}  // namespace qor::test
