// The HTTPS client under the server interface: one connection per exchange,
// driven step by step (make, request, read the reply's head, let a handler
// read the body, close), and the failure vocabulary the transport sorts
// network failures by.
//
// `HttpsConnectionFactory` makes an unconnected `HttpsConnection` for a host
// ("name", "name:port" or "[v6]:port"; 443 when no port is given). The
// interface holds one factory for its whole life and calls it from several
// threads at once, so a factory keeps no mutable state but what it locks
// (the TLS sessions below); each connection belongs to the one thread that
// made it.
//
// `CurlHttpsConnectionFactory` is the real client, on libcurl with OpenSSL:
// HTTP/1.1 only, no proxy (the environment's proxy variables are ignored),
// no redirects, no connection reuse, curl's own "Accept:", "Expect:" and
// form Content-Type left out, the body sent in one piece, the host name
// resolved through the injected HostResolver (curl never asks the DNS
// itself), TLS 1.2 at least with the peer certificate checked against the
// certificates of the TLS context's CA file alone (no partial chains; the
// file was read once, when the context was built; no file or folder of the
// system's is read) and the host name checked.
// The time-out bounds the connection phase (TCP and TLS handshake) and each
// single wait for data afterwards; a deadline of a few time-outs
// (`deadline_factor`) bounds the exchange as a whole, from the request's
// first byte to the reply's last, interim 1xx replies included, so a peer
// that trickles its reply ends as one that falls silent does. A body
// streamed to a sink (the update archive) adds to the deadline the time its
// announced length takes at `stream_bytes_per_second`, the length counted up
// to `stream_deadline_bytes` at most. A reply body read into memory is
// capped; a body streamed to a sink is not (its sink counts). The wire trace
// goes to the DEBUG records of the logger "qor_HttpsTransport".
//
// Stop: an exchange registers a wake-up with the process's stop request
// (common/qor_StopRequest) for as long as it runs; a stop request wakes the
// wait at once and the exchange fails as stopped. An exchange begun after the
// request fails so before it connects.
//
// TLS sessions: a factory keeps the sessions its connections' handshakes
// established (eight at most, one per host and port) and offers them to the
// next connection to that host, so an exchange after the first resumes
// instead of repeating the full handshake. The sessions belong to the
// factory's TLS context, which never changes: a rebuilt context (new trust,
// new settings) comes with a new factory and starts with no session. (libcurl
// matches a cached session by host, port and its own options, not by the
// trust this transport gives each connection, and a resumed handshake
// checks no certificate: a cache shared by two contexts would let a server
// that the newer trust refuses through on the older one's session.) Only a
// handshake that passed every check stores a session; a refused one leaves
// none, and a server that does not resume is checked in full again.
//
// Blocking: `getresponse` blocks until the reply's head has arrived and the
// live reply's body readers until the body has (each within the exchange's
// deadline, and no longer than a stop request); nothing else blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"
#include "platform/qor_HostResolver.hpp"
#include "server/qor_ObelonServerExchange.hpp"
#include "settings/qor_SettingValue.hpp"

namespace qor {

// The network failures the transport tells apart, in the order it tries
// them. Every other failure of an exchange is "unexpected".
enum class HttpsFailureKind {
  Tls,                // handshake, certificate or host-name check, TLS protocol error
  Url,                // the client refused the URL
  ConnectionRefused,  // nothing listens on the port
  Connection,         // reset, aborted, broken pipe, closed without a reply
  NameResolution,     // the host name did not resolve
  Timeout,            // a wait longer than the connection's time-out, or the exchange past its deadline
  Stopped,            // the process's stop request ended the exchange
};

// A classified network failure. The text is what the transport's log line
// shows in its parentheses; for a TLS failure it reads "<reason> in <library>".
class HttpsTransportError : public OSError {
 public:
  HttpsTransportError(HttpsFailureKind kind, const std::string& text) : OSError(text), kind_(kind) {}
  HttpsFailureKind kind() const { return kind_; }
  // "SSLError", "URLError", "ConnectionRefusedError", "ConnectionError",
  // "gaierror", "TimeoutError", "InterruptedError".
  std::string_view type_name() const override;

 private:
  HttpsFailureKind kind_;
};

// One exchange on one connection, in the order of the calls below. Any call
// may throw: an HttpsTransportError for a classified network failure, any
// other exception for everything else (an invalid header, a malformed reply).
class HttpsConnection {
 public:
  virtual ~HttpsConnection() = default;
  // 1 switches the wire trace on for this connection (token values masked).
  virtual void set_debuglevel(int level) = 0;
  // The request line (HTTP/1.1, `target` unchanged), the Host header the
  // client makes for its host, every entry of `headers` in order and the
  // body in one piece (none: no body).
  virtual void request(const std::string& method, const std::string& target, const HeaderList& headers,
                       const std::optional<std::string>& body) = 0;
  // Sends what `request` prepared and reads the reply's status line and
  // headers. The reply stays valid until `close` or the connection's end.
  virtual ServerLiveReply& getresponse() = 0;
  // Ends the exchange; an unread body is dropped with the connection.
  virtual void close() = 0;
  // Whether the TLS handshake resumed an earlier session instead of a full
  // handshake; known once `getresponse` has returned.
  virtual bool tls_session_resumed() const { return false; }
};

class HttpsConnectionFactory {
 public:
  virtual ~HttpsConnectionFactory() = default;
  // A new, unconnected connection to `host`. A port part that is not a
  // number is an error of its own (not a network failure).
  virtual std::unique_ptr<HttpsConnection> make_connection(const std::string& host) const = 0;
};

// The name and port a host text names: "name" -> (name, 443), "name:8443",
// "[::1]:8443" -> ("::1", 8443), "name:" -> (name, 443). A port that is not
// a number in 0..65535 raises ValueError ("nonnumeric port: '...'").
std::pair<std::string, int> split_host_port(const std::string& host, int default_port = 443);

// A reply's status line and header lines as they arrive, one at a time.
struct ReplyHead {
  int status = 0;
  std::string reason;
  std::vector<HeaderList::Entry> headers;  // in the order received
  bool complete = false;
  // One line, with or without its line end. A status line ("HTTP/1.1 200 OK")
  // starts a new head, so an interim 1xx reply gives way to the final one;
  // the empty line completes a final head (lines after it are ignored:
  // trailers are no headers); a line that begins with a blank
  // continues the previous header's value; a line without a name before
  // ":" is ignored.
  void add_line(std::string_view line);
  // The length the last "Content-Length" header announces (any letter
  // case; blanks around the digits allowed), or none when there is no such
  // header or its value is not a plain decimal number that fits.
  std::optional<std::uint64_t> content_length() const;
};

struct CurlHttpsOptions {
  // Seconds; bounds the connection phase and each single wait for data.
  double timeout_seconds = 30.0;
  // The exchange's deadline in time-outs.
  double deadline_factor = 4.0;
  // The slowest rate a streamed body's announced length is given time for,
  // and the most of that length counted.
  double stream_bytes_per_second = 128.0 * 1024;
  std::uint64_t stream_deadline_bytes = std::uint64_t{512} << 20;
  // The trust of every connection: the certificates it read from its CA
  // file and whether the peer is verified at all. Required.
  std::shared_ptr<const TlsClientContext> tls_context;
  // Resolves host names; null: the process's default resolver.
  std::shared_ptr<HostResolver> resolver;
  // The most bytes a body read into memory may hold.
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

// The TLS sessions of one factory (a libcurl share handle), defined with the
// transport.
class CurlTlsSessions;

class CurlHttpsConnectionFactory : public HttpsConnectionFactory {
 public:
  explicit CurlHttpsConnectionFactory(CurlHttpsOptions options);
  ~CurlHttpsConnectionFactory() override;
  CurlHttpsConnectionFactory(const CurlHttpsConnectionFactory&) = delete;
  CurlHttpsConnectionFactory& operator=(const CurlHttpsConnectionFactory&) = delete;
  std::unique_ptr<HttpsConnection> make_connection(const std::string& host) const override;
  const CurlHttpsOptions& options() const { return options_; }

 private:
  CurlHttpsOptions options_;
  // Shared with every connection made, so that it outlives them all.
  std::shared_ptr<CurlTlsSessions> sessions_;
};

}  // namespace qor
