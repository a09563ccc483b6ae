/*
 * Carries out one HTTPS exchange per connection object over libcurl, with the name lookup,
 * certificate trust, time limits and error classes decided here. A factory splits the host text
 * and hands its connections one cache of TLS sessions. On a connection, request() stores the
 * checked request, getresponse() starts the transfer and runs it until the header block is
 * complete, and one body read then lets the paused transfer run to its end. The libcurl callbacks
 * feed the reply head, the chosen body sink and the activity clock, while drive() turns their
 * stored errors, a stop request and expired limits into exceptions.
 */
#include "server/qor_HttpsTransport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_logging.hpp"
#include "platform/qor_PlatformFacts.hpp"

namespace qor {

// Maps a failure kind to the Python exception name it is reported under. The switch has no
// default, so a compiler with switch warnings points at a kind added later; a value outside the
// enum falls through to "OSError".
std::string_view HttpsTransportError::type_name() const {
  switch (kind_) {
    case HttpsFailureKind::Tls: return "SSLError";
    case HttpsFailureKind::Url: return "URLError";
    case HttpsFailureKind::ConnectionRefused: return "ConnectionRefusedError";
    case HttpsFailureKind::Connection: return "ConnectionError";
    case HttpsFailureKind::NameResolution: return "gaierror";
    case HttpsFailureKind::Timeout: return "TimeoutError";
    case HttpsFailureKind::Stopped: return "InterruptedError";
  }
  return "OSError";
}

// Splits "name", "name:port", "[v6]" or "[v6]:port" and returns the name without brackets.
// "[::1]:8443" gives "::1" and 8443; "host:" gives "host" and the default port. Raises ValueError
// for a port that is not a decimal number up to 65535.
std::pair<std::string, int> split_host_port(const std::string& host, int default_port) {
  std::string name = host;
  int port = default_port;
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  // A colon starts a port only when it stands after the closing bracket. In "[::1]" the last colon
  // is at 2 and the bracket at 4, so the colon belongs to the address and the default port stays.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string port_text = host.substr(colon + 1);
    if (!port_text.empty()) {
      // At most five digits reach strtol, so the conversion cannot overflow; "70000" passes this
      // test and is refused by the range check below.
      const bool digits = port_text.size() <= 5 &&
                          std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
      const long value = digits ? std::strtol(port_text.c_str(), nullptr, 10) : -1;
      if (!digits || value > 65535) throw ValueError("nonnumeric port: " + py_str_repr(port_text));
      port = static_cast<int>(value);
    }
    name = host.substr(0, colon);
  }
  // The brackets go because inet_pton and the certificate check take the bare address. start()
  // puts them back for the URL.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return {name, port};
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// May be called from several threads and any number of times. When the initialisation throws,
// call_once leaves the flag unset, so the next caller tries again.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw RuntimeError("libcurl could not be initialised");
  });
}

// The SSL_CTX slot through which the verify callback finds its connection.
int connection_ex_index() {
  // One index serves the whole process: on_ssl_ctx stores the connection under it and on_verify
  // reads it back. The static makes the registration happen once, even with several threads.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// True for an IPv4 or an unbracketed IPv6 address. The buffer has the size of the larger IPv6
// form, so both parses fit. `v6` is written only when the result is true, so the caller must
// initialise it.
bool is_ip_literal(const std::string& name, bool* v6 = nullptr) {
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1) {
    if (v6) *v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, name.c_str(), buf) == 1) {
    if (v6) *v6 = true;
    return true;
  }
  return false;
}

std::string errno_text(long error_number) { return os_error_text(static_cast<int>(error_number)); }

// What may stand in a request line or a header: no control character, no
// line break (a header value could otherwise smuggle in further headers).
void validate_request_text(const std::string& method, const std::string& target) {
  // An empty text counts as bad too, which also lets getresponse() take an empty method as "no
  // request yet". The space is refused because it separates the parts of a request line; bytes
  // from 0x80 up pass.
  auto bad = [](const std::string& s) {
    return s.empty() || std::any_of(s.begin(), s.end(), [](char c) {
             const auto u = static_cast<unsigned char>(c);
             return u <= 0x20 || u == 0x7f;
           });
  };
  if (bad(method)) throw ValueError("method can't contain control characters: " + py_str_repr(method));
  if (bad(target)) throw ValueError("URL can't contain control characters: " + py_str_repr(target));
}

// The name may hold no blank, control character or colon, since the colon ends it on the wire. An
// empty value is allowed and gets its own form in append_header.
void validate_header(const std::string& name, const std::string& value) {
  const bool name_ok = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == ':';
  });
  if (!name_ok) throw ValueError("Invalid header name " + py_bytes_repr(name));
  // A zero byte is refused along with the line breaks because the header goes to libcurl as a C
  // string, which would end there and lose the rest of the value.
  const bool value_ok = std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  // The value may be a token: name the header, never show the value.
  if (!value_ok) throw ValueError("Invalid header value for " + py_str_repr(name));
}

// Header names compare without regard to case. The casts to unsigned char are needed because
// tolower is undefined for negative char values.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HeaderList::Entry& e) {
    return e.first.size() == name.size() &&
           std::equal(e.first.begin(), e.first.end(), name.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  });
}

// Removes every trailing CR and LF, not just one line end, so an empty header line becomes an
// empty string, which add_line takes as the end of the block.
std::string rstrip_crlf(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Returns a view into the argument, so the text passed in must outlive the result.
std::string_view strip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A block of header lines with the values of the token headers masked.
std::string mask_header_block(std::string_view block) {
  // Works line by line and keeps each line's own ending, so the masked block has the same lines as
  // the original. A line without a colon, such as "GET /a HTTP/1.1", is copied unchanged.
  std::string out;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    end = end == std::string_view::npos ? block.size() : end + 1;
    const std::string_view line = block.substr(pos, end - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && is_token_header_name(line.substr(0, colon))) {
      out.append(line.substr(0, colon)).append(": ").append(kSecretMask);
      if (line.ends_with("\r\n")) out.append("\r\n");
      else if (line.ends_with("\n")) out.append("\n");
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

}  // namespace

// libcurl keeps the TLS sessions of the connections attached to one share
// handle in one cache, keyed by host, port and TLS options, and calls these
// locks around every use of it; connections on several threads use it at
// once. libcurl also locks the share itself while a connection attaches or
// leaves, hence one mutex per kind of data.
class CurlTlsSessions {
 public:
  CurlTlsSessions() : share_(curl_share_init()) {
    if (!share_) throw std::bad_alloc();
    if (curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTlsSessions::lock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTlsSessions::unlock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      // A constructor that throws gets no destructor call, so the handle must be freed here.
      curl_share_cleanup(share_);
      throw RuntimeError("libcurl cannot share TLS sessions");
    }
  }
  // Every connection has left (each holds the sessions while it lives).
  ~CurlTlsSessions() { curl_share_cleanup(share_); }
  // libcurl holds `this` as the user pointer of the lock callbacks, so the object has to stay at
  // its address.
  CurlTlsSessions(const CurlTlsSessions&) = delete;
  CurlTlsSessions& operator=(const CurlTlsSessions&) = delete;

  CURLSH* handle() const { return share_; }

 private:
  // The lock kind is the index into the array, which has CURL_LOCK_DATA_LAST entries, one for each
  // kind libcurl can name.
  static std::mutex& mutex_of(void* user, curl_lock_data data) {
    auto* self = static_cast<CurlTlsSessions*>(user);
    return self->mutexes_[static_cast<std::size_t>(data)];
  }
  // The requested access, shared or single, is ignored: readers take the same exclusive mutex as
  // writers, which is stricter than libcurl asks for.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) { mutex_of(user, data).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* user) { mutex_of(user, data).unlock(); }

  CURLSH* const share_;
  // curl_share_cleanup still calls the lock functions, and members are destroyed after the
  // destructor's body, so the mutexes are alive for that last use.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

namespace {

Logger& trace_logger() {
  static Logger& logger = get_logger("qor_HttpsTransport");
  return logger;
}

// One object serves one exchange and is its own reply, so the reference from getresponse() is
// valid only while the connection lives. The callbacks run inside the libcurl calls this object
// makes, on the caller's thread, so the fields carry no lock; curl_multi_wakeup is the one call
// meant to come from another thread.
class CurlHttpsConnection final : public HttpsConnection, public ServerLiveReply {
 public:
  // The limits get floors: a time-out of 0 becomes 1 ms, and a factor below 1 counts as 1, so the
  // deadline is never shorter than the time-out. A time-out of 30 s with factor 4 gives 120 s for
  // the exchange. The rate floor of 1 byte per second keeps the later division away from zero.
  CurlHttpsConnection(const CurlHttpsOptions& options, std::shared_ptr<CurlTlsSessions> sessions, std::string name,
                      int port)
      : timeout_(std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(std::max(options.timeout_seconds, 0.001)))),
        deadline_span_(std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(std::max(options.timeout_seconds, 0.001) *
                                          std::max(options.deadline_factor, 1.0)))),
        stream_bytes_per_second_(std::max(options.stream_bytes_per_second, 1.0)),
        stream_deadline_bytes_(options.stream_deadline_bytes),
        tls_(options.tls_context),
        sessions_(std::move(sessions)),
        resolver_(options.resolver ? options.resolver : default_host_resolver()),
        max_body_bytes_(options.max_body_bytes),
        name_(std::move(name)),
        port_(port) {
    errbuf_[0] = '\0';
  }
  ~CurlHttpsConnection() override { release(); }
  CurlHttpsConnection(const CurlHttpsConnection&) = delete;
  CurlHttpsConnection& operator=(const CurlHttpsConnection&) = delete;

  void set_debuglevel(int level) override { debuglevel_ = level; }

  void request(const std::string& method, const std::string& target, const HeaderList& headers,
               const std::optional<std::string>& body) override {
    // Checks everything before storing anything, so a refused request leaves the stored one as it
    // was. Nothing is sent here; the network is first used in getresponse().
    validate_request_text(method, target);
    for (const auto& [name, value] : headers) validate_header(name, value);
    method_ = method;
    target_ = target;
    headers_ = headers;
    body_ = body;
  }

  ServerLiveReply& getresponse() override {
    if (method_.empty()) throw RuntimeError("getresponse before request");
    start();
    // Body bytes that arrive together with the headers are not lost: on_body pauses the transfer
    // while the sink is Hold, and libcurl delivers the same bytes again after the pause.
    drive([this] { return head_.complete; });
    // A transfer that failed after a complete header block still yields the reply here. Its
    // failure is kept in result_ and raised when the body is read.
    if (!head_.complete) {
      if (result_ != CURLE_OK) throw_transfer_failure();
      throw OSError("the reply ended before its headers were complete");
    }
    return *this;
  }

  // Status, reason and headers stay readable after this, as they are copies in head_. The body
  // does not: a first read now raises, and url() gives none.
  void close() override { release(); }

  // Has a meaning only once the first reply line has arrived; before that it is false.
  bool tls_session_resumed() const override { return resumed_; }

  // ---- the live reply ----------------------------------------------------
  int status() const override { return head_.status; }
  std::string reason() const override { return head_.reason; }
  const std::vector<HeaderList::Entry>& header_pairs() const override { return head_.headers; }

  std::string read_body() override {
    std::string body;
    take_body(Sink::Memory, &body, nullptr);
    return body;
  }

  // The sink is called on the caller's thread with views that are valid during that call only. An
  // exception it throws ends the transfer and comes out of this method.
  void read_body_into(const std::function<void(std::string_view)>& sink) override {
    take_body(Sink::Stream, nullptr, &sink);
  }

  // libcurl's effective URL. The request goes to the origin with the
  // target set apart, so the origin URL is completed with that target.
  std::optional<std::string> url() const override {
    if (!easy_) return std::nullopt;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return std::nullopt;
    std::string text(effective);
    if (text == url_ && !target_.empty() && target_.front() == '/') text.replace(text.size() - 1, 1, target_);
    return text;
  }

 private:
  enum class Sink { Hold, Memory, Stream };

  // Prepares the handles and options and adds the transfer, without moving a byte yet. If a step
  // throws, what was allocated so far stays in the members and release() frees it.
  void start() {
    ensure_curl_initialised();
    if (stop_requested()) throw HttpsTransportError(HttpsFailureKind::Stopped, "stop requested");
    // The deadline starts before the name lookup, so the time the resolver takes is part of the
    // exchange's budget.
    deadline_ = SteadyClock::now() + deadline_span_;
    if (!tls_) throw RuntimeError("no TLS context for the connection");
    bool v6 = false;
    const bool literal = is_ip_literal(name_, &v6);
    if (name_.empty()) throw HttpsTransportError(HttpsFailureKind::NameResolution, "[Errno -2] Name or service not known");
    if (!literal) {
      // No conversion of international names takes place here, so such a name must arrive in its
      // ASCII form.
      if (std::any_of(name_.begin(), name_.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw ValueError("host name is not ASCII: " + py_str_repr(name_));
      }
      std::vector<std::string> addresses;
      try {
        addresses = resolver_->addresses(name_, AF_UNSPEC);
      } catch (const HostResolverError& e) {
        throw HttpsTransportError(HttpsFailureKind::NameResolution, e.what());
      }
      if (addresses.empty()) throw HttpsTransportError(HttpsFailureKind::NameResolution, "[Errno -2] Name or service not known");
      std::string entry = name_ + ":" + std::to_string(port_) + ":";
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ",";
        entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
      }
      resolve_ = curl_slist_append(nullptr, entry.c_str());
      if (!resolve_) throw std::bad_alloc();
    }

    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) throw std::bad_alloc();
    // From here on a stop request wakes the wait in drive().
    stop_wake_ = std::make_unique<StopWake>([multi = multi_] { curl_multi_wakeup(multi); });

    const std::string authority = literal && v6 ? "[" + name_ + "]" : name_;
    url_ = "https://" + authority + ":" + std::to_string(port_) + "/";
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_REQUEST_TARGET, target_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    set(CURLOPT_PROXY, "");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count())));
    // libcurl does not copy this list, nor the header list below, so both must live until the easy
    // handle is gone.
    if (resolve_) set(CURLOPT_RESOLVE, resolve_);

    // The record's headers in order; curl's own defaults only where the
    // record has none of that name, and then left out.
    for (const auto& [name, value] : headers_) append_header(name + ": " + value, name, value.empty());
    if (!has_header(headers_, "Accept")) append_header("Accept:");
    if (!has_header(headers_, "Expect")) append_header("Expect:");
    if (body_ && !has_header(headers_, "Content-Type")) append_header("Content-Type:");
    if (header_list_) set(CURLOPT_HTTPHEADER, header_list_);

    // POSTFIELDS takes the pointer without copying, so body_ must not change while the transfer
    // runs. The size is given apart from the data, so a body with zero bytes in it goes out whole.
    // POST mode is used for any method with a body, and CUSTOMREQUEST then replaces just the
    // method word.
    if (body_) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
      set(CURLOPT_POSTFIELDS, body_->data());
      if (method_ != "POST") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    set(CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    // The trust is the TLS context's, read from its CA file once when the
    // context was built; on_ssl_ctx gives it to the connection. curl reads
    // no file or folder of its own (its built-in bundle and folder are
    // named off) and keeps no store between exchanges.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // The sessions of this context's earlier handshakes.
    set(CURLOPT_SHARE, sessions_->handle());
    // Without peer verification the host name is not checked either, and on_ssl_ctx then leaves
    // store and verify callback alone. With it, a chain has to reach a root certificate; an
    // intermediate in the trust store does not end it.
    if (tls_->verify_peer()) {
      set(CURLOPT_SSL_VERIFYPEER, 1L);
      set(CURLOPT_SSL_VERIFYHOST, tls_->check_hostname() ? 2L : 0L);
      set(CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NO_PARTIALCHAIN});
    } else {
      set(CURLOPT_SSL_VERIFYPEER, 0L);
      set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    set(CURLOPT_SSL_CTX_FUNCTION, &CurlHttpsConnection::on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, this);

    set(CURLOPT_HEADERFUNCTION, &CurlHttpsConnection::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlHttpsConnection::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CurlHttpsConnection::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    // Read once, at this point, so set_debuglevel() has an effect only before getresponse().
    if (debuglevel_ > 0) {
      set(CURLOPT_VERBOSE, 1L);
      set(CURLOPT_DEBUGFUNCTION, &CurlHttpsConnection::on_debug);
      set(CURLOPT_DEBUGDATA, this);
    }

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw RuntimeError("libcurl refused the transfer");
    // Tells release() that the easy handle must leave the multi handle first; an exception earlier
    // in this method leaves it false.
    added_ = true;
    last_activity_ = SteadyClock::now();
  }

  // A refused option raises instead of being skipped, so no transfer starts with a setting
  // missing. The value's type must be the one libcurl expects for the option (long, pointer or
  // curl_off_t), as its variadic call cannot convert it.
  template <class T>
  void set(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (rc != CURLE_OK) throw RuntimeError(std::string("libcurl option refused: ") + curl_easy_strerror(rc));
  }

  void append_header(const std::string& line, const std::string& name = {}, bool empty_value = false) {
    // curl sends "Name;" for a header whose value is empty ("Name:" would
    // remove one of its own headers instead).
    const std::string text = empty_value ? name + ";" : line;
    // On failure curl_slist_append returns null and leaves the old list whole, so header_list_ is
    // replaced only after the check and release() can still free it.
    curl_slist* next = curl_slist_append(header_list_, text.c_str());
    if (!next) throw std::bad_alloc();
    header_list_ = next;
  }

  // Runs the transfer until `until` holds or the transfer has ended.
  void drive(const std::function<bool()>& until) {
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) throw RuntimeError(std::string("libcurl: ") + curl_multi_strerror(mc));
      int queued = 0;
      // The multi handle holds a single transfer, so a DONE message is about this one. Its result
      // must be copied out now, because the message does not outlive the handle's removal.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          transfer_done_ = true;
          result_ = msg->data.result;
        }
      }
      // Comes before the end-of-transfer test: a callback that stored an error has also made
      // libcurl fail the transfer, and the stored error says more than libcurl's general write
      // error. The exchange clears it, so it is raised once.
      if (callback_error_) std::rethrow_exception(std::exchange(callback_error_, nullptr));
      if (until() || transfer_done_) return;
      if (stop_requested()) throw HttpsTransportError(HttpsFailureKind::Stopped, "stop requested");

      const auto now = SteadyClock::now();
      // However often the peer sends a byte, a header line or an interim
      // reply, the exchange ends at its deadline.
      if (now >= deadline_) throw HttpsTransportError(HttpsFailureKind::Timeout, "The read operation timed out");
      // APPCONNECT_TIME stays 0 until the TLS handshake is done. Up to then libcurl's connect
      // time-out and the deadline apply, not the inactivity limit, and the idle clock starts
      // afresh here so that the handshake does not count as silence.
      if (!connected_) {
        curl_off_t connected_at = 0;
        if (curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &connected_at) == CURLE_OK && connected_at > 0) {
          connected_ = true;
          last_activity_ = now;
        }
      }
      long wait_ms = 1000;
      if (connected_) {
        const auto idle = now - last_activity_;
        if (idle >= timeout_) throw HttpsTransportError(HttpsFailureKind::Timeout, "The read operation timed out");
        // The added 1 makes up for the rounding down, so the wait ends just after the limit and
        // not just before it, where the loop would spin. With 200 ms of idle time left the wait is
        // 201 ms; a deadline 50 ms away then cuts it to 51.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_ - idle).count() + 1;
        wait_ms = std::clamp<long>(static_cast<long>(left), 1, 1000);
      }
      const auto to_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1;
      wait_ms = std::clamp<long>(static_cast<long>(to_deadline), 1, wait_ms);
      int numfds = 0;
      // Returns early on socket activity or a wake-up from stop_wake_. Otherwise it lasts at most
      // one second, after which the loop looks at the stop request and the limits again.
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), &numfds);
    }
  }

  // Shared by both ways to read the body, which can be taken once. A transfer that already ended
  // during getresponse(), as for a reply without a body, skips the loop and only has its result
  // checked. `memory` and `stream` must stay valid for the whole call, as the callback uses them
  // through the members.
  void take_body(Sink sink, std::string* memory, const std::function<void(std::string_view)>* stream) {
    if (body_taken_) throw RuntimeError("the reply body was read already");
    if (!easy_) throw RuntimeError("the connection is closed");
    body_taken_ = true;
    sink_ = sink;
    memory_ = memory;
    stream_ = stream;
    if (sink == Sink::Memory) reserve_body_memory();
    // The caller's own pause between getresponse() and this read must not count as silence of the
    // peer. The overall deadline does keep running in that time.
    last_activity_ = SteadyClock::now();
    if (sink == Sink::Stream) extend_deadline_for_stream();
    if (!transfer_done_) {
      // Unpausing may deliver the held bytes from within this very call, so the sink fields have
      // to be set before it and a callback error is looked for right after it.
      curl_easy_pause(easy_, CURLPAUSE_CONT);
      if (callback_error_) std::rethrow_exception(std::exchange(callback_error_, nullptr));
      drive([this] { return transfer_done_; });
    }
    sink_ = Sink::Hold;
    if (result_ != CURLE_OK) throw_transfer_failure();
    // A short body keeps only what it holds; a long one keeps its room
    // (copying it would hold it twice for a moment).
    if (sink == Sink::Memory && memory_->capacity() - memory_->size() > (std::size_t{1} << 20) &&
        memory_->size() <= max_body_bytes_ / 2) {
      memory_->shrink_to_fit();
    }
  }

  // A body read into memory gets its room once, before its first byte: the
  // announced length, or else the cap. A string that grew by doubling would
  // hold the old and the new copy at each step (and leave the smaller steps
  // behind in the allocator), so an endless body cost twice the cap and
  // more; the room of the cap is only address space until bytes arrive.
  void reserve_body_memory() {
    const std::optional<std::uint64_t> announced = head_.content_length();
    // With a cap of 1 MiB, an announced length of 5000 reserves 5000 bytes; no length, an
    // unreadable one or one of 2 MiB reserves the cap. The announced length is only a hint here,
    // on_body enforces the cap.
    const std::size_t room = announced && *announced < max_body_bytes_ ? static_cast<std::size_t>(*announced)
                                                                      : max_body_bytes_;
    memory_->reserve(memory_->size() + room);
  }

  // A streamed body may be long: its announced length (up to the count
  // allowed) at the slowest rate allowed is added to the deadline.
  void extend_deadline_for_stream() {
    // An announced 10,000,000 bytes at 1000 bytes per second add 10,000 s, unless
    // stream_deadline_bytes_ is lower and takes the place of the length. A reply without a length
    // adds nothing and must end within the first deadline.
    const std::uint64_t announced = std::min(head_.content_length().value_or(0), stream_deadline_bytes_);
    deadline_ += std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(static_cast<double>(announced) / stream_bytes_per_second_));
  }

  // Used by close() and the destructor, and may run twice or before start(), since each pointer is
  // null until set and again after it is freed. The easy handle leaves the multi handle before
  // either is cleaned up, and the lists are freed last because the easy handle refers to them.
  void release() {
    stop_wake_.reset();  // before the handle it wakes goes
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
    curl_slist_free_all(header_list_);
    curl_slist_free_all(resolve_);
    header_list_ = nullptr;
    resolve_ = nullptr;
  }

  // ---- failures -------------------------------------------------------------
  long os_errno() const {
    long value = 0;
    if (easy_) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &value);
    return value;
  }

  // Prefers the detailed text libcurl wrote to errbuf_ and falls back to the general text for the
  // result code when that buffer is empty.
  std::string curl_text() const {
    std::string text = rstrip_crlf(errbuf_);
    return text.empty() ? std::string(curl_easy_strerror(result_)) : text;
  }

  // "<reason> in <library>" as OpenSSL names them.
  std::string tls_text() const {
    const unsigned long ssl_lib = ERR_PACK(ERR_LIB_SSL, 0, 0);
    // A recorded verify error wins over libcurl's text, because it names the exact certificate
    // problem, such as an expired certificate.
    if (verify_error_ != X509_V_OK) {
      const char* reason = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED));
      return std::string(reason ? reason : "certificate verify failed") + ": " +
             X509_verify_cert_error_string(verify_error_) + " in " + ERR_lib_error_string(ssl_lib);
    }
    const std::string text = curl_text();
    const auto at = text.find("error:");
    if (at != std::string::npos) {
      // The 6 skips "error:"; strtoul then reads the hexadecimal OpenSSL code and stops at the
      // next colon. OpenSSL's own tables turn the code into reason and library; when they know
      // neither, the whole text is used below.
      const unsigned long code = std::strtoul(text.c_str() + at + 6, nullptr, 16);
      const char* reason = ERR_reason_error_string(code);
      const char* lib = ERR_lib_error_string(code);
      if (reason && lib) return std::string(reason) + " in " + lib;
    }
    return text + " in " + ERR_lib_error_string(ssl_lib);
  }

  // Call only when result_ holds an error. The kinds chosen here decide the type name the caller
  // sees, and where libcurl's code is too broad the system's errno settles the case.
  [[noreturn]] void throw_transfer_failure() const {
    const long error_number = os_errno();
    switch (result_) {
      case CURLE_OPERATION_TIMEDOUT:
        throw HttpsTransportError(HttpsFailureKind::Timeout, "timed out");
      case CURLE_COULDNT_RESOLVE_HOST:
        throw HttpsTransportError(HttpsFailureKind::NameResolution, curl_text());
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        throw HttpsTransportError(HttpsFailureKind::Url, curl_text());
      case CURLE_COULDNT_CONNECT:
        if (error_number == ECONNREFUSED) throw HttpsTransportError(HttpsFailureKind::ConnectionRefused, errno_text(error_number));
        if (error_number == ECONNRESET || error_number == ECONNABORTED) {
          throw HttpsTransportError(HttpsFailureKind::Connection, errno_text(error_number));
        }
        if (error_number == ETIMEDOUT) throw HttpsTransportError(HttpsFailureKind::Timeout, "timed out");
        throw OSError(error_number ? errno_text(error_number) : curl_text());
      case CURLE_GOT_NOTHING:
        throw HttpsTransportError(HttpsFailureKind::Connection, "Remote end closed connection without response");
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR: {
        const std::string text = curl_text();
        // Both codes cover plain socket errors and TLS errors. An "error:" text comes from OpenSSL
        // and means TLS, except an unexpected end of file, which is the peer dropping the
        // connection and is reported as such.
        if (text.find("error:") != std::string::npos && text.find("unexpected eof") == std::string::npos) {
          throw HttpsTransportError(HttpsFailureKind::Tls, tls_text());
        }
        throw HttpsTransportError(HttpsFailureKind::Connection, error_number ? errno_text(error_number) : text);
      }
      case CURLE_SSL_CONNECT_ERROR:
        // A reset during the handshake counts as a connection failure. When a certificate was
        // refused first, the TLS error is kept, even if the socket reports a reset as well.
        if (verify_error_ == X509_V_OK &&
            (error_number == ECONNRESET || error_number == EPIPE || error_number == ECONNABORTED)) {
          throw HttpsTransportError(HttpsFailureKind::Connection, errno_text(error_number));
        }
        throw HttpsTransportError(HttpsFailureKind::Tls, tls_text());
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_USE_SSL_FAILED:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CLIENTCERT:
        throw HttpsTransportError(HttpsFailureKind::Tls, tls_text());
      default:
        throw OSError(curl_text());
    }
  }

  void mark_activity() { last_activity_ = SteadyClock::now(); }

  // ---- libcurl callbacks ------------------------------------------------------
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<CurlHttpsConnection*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The lower limit is set on the context itself, whether or not the peer is verified. Any
    // return value but CURLE_OK makes libcurl give up the connection before the handshake.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CONNECT_ERROR;
    if (self->tls_->verify_peer()) {
      // The context's store of trusted certificates becomes this
      // connection's store, by reference: whatever curl put in the store it
      // made goes with it, and nothing is copied. Verifying only reads the
      // store, which OpenSSL guards for connections on several threads; the
      // checks that differ per connection (the host name) sit in the
      // connection's own parameters below.
      X509_STORE* trusted = SSL_CTX_get_cert_store(self->tls_->native());
      if (!trusted) return CURLE_SSL_CACERT_BADFILE;
      SSL_CTX_set1_cert_store(ctx, trusted);
      SSL_CTX_set_ex_data(ctx, connection_ex_index(), self);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &CurlHttpsConnection::on_verify);
      if (self->tls_->check_hostname()) {
        // The name is checked during the handshake already, so a mismatch
        // is reported like every other certificate failure.
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        // A wildcard must stand for a whole label: "*.example.com" can match, "www*.example.com"
        // cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is compared with the certificate's IP entries and a name with its DNS
        // entries, so the two need different calls.
        const int ok = is_ip_literal(self->name_) ? X509_VERIFY_PARAM_set1_ip_asc(param, self->name_.c_str())
                                                   : X509_VERIFY_PARAM_set1_host(param, self->name_.c_str(), 0);
        if (ok != 1) return CURLE_SSL_CONNECT_ERROR;
      }
    }
    return CURLE_OK;
  }

  static int on_verify(int ok, X509_STORE_CTX* store) {
    if (!ok) {
      auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
      auto* self = ssl ? static_cast<CurlHttpsConnection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connection_ex_index()))
                       : nullptr;
      // Keeps the first error only, as OpenSSL may call this again for later certificates of the
      // same chain. tls_text() builds its message from it.
      if (self && self->verify_error_ == X509_V_OK) self->verify_error_ = X509_STORE_CTX_get_error(store);
    }
    // The verdict is passed on unchanged: the callback records a failure and never turns it into a
    // success.
    return ok;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlHttpsConnection*>(user);
    const std::size_t total = size * count;
    self->mark_activity();
    if (!self->handshake_read_) {
      // The reply's first line: the handshake is over and its connection
      // still open (it is gone once the transfer ends).
      self->handshake_read_ = true;
      const curl_tlssessioninfo* info = nullptr;
      if (curl_easy_getinfo(self->easy_, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
          info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
        self->resumed_ = SSL_session_reused(static_cast<SSL*>(info->internals)) == 1;
      }
    }
    // libcurl passes one whole header line per call, and the head joins them into a reply.
    self->head_.add_line(std::string_view(data, total));
    return total;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlHttpsConnection*>(user);
    const std::size_t total = size * count;
    switch (self->sink_) {
      case Sink::Hold:
        // Asks libcurl to keep these bytes and stop reading, so a body nobody has asked for yet
        // does not pile up in memory. It is not marked as activity.
        return CURL_WRITEFUNC_PAUSE;
      case Sink::Memory:
        self->mark_activity();
        // Checked before the append, so the string never passes the cap. With a cap of 10 and 6
        // bytes held, 4 more are taken and 5 more are refused. Returning 0 makes libcurl end the
        // transfer, and drive() raises the stored error.
        if (self->memory_->size() + total > self->max_body_bytes_) {
          self->callback_error_ = std::make_exception_ptr(
              OSError("the reply body exceeds " + std::to_string(self->max_body_bytes_) + " bytes"));
          return 0;
        }
        self->memory_->append(data, total);
        return total;
      case Sink::Stream:
        self->mark_activity();
        try {
          (*self->stream_)(std::string_view(data, total));
        } catch (...) {
          // An exception must not pass through libcurl's C frames, so it is kept here and thrown
          // again once libcurl has returned.
          self->callback_error_ = std::current_exception();
          return 0;
        }
        return total;
    }
    return 0;
  }

  // libcurl calls this regularly even when nothing moves, so only a changed byte count is
  // activity. This is what keeps a long upload from running into the inactivity limit. A result
  // other than 0 would abort the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<CurlHttpsConnection*>(user);
    if (dlnow != self->progress_down_ || ulnow != self->progress_up_) {
      self->progress_down_ = dlnow;
      self->progress_up_ = ulnow;
      self->mark_activity();
    }
    return 0;
  }

  // Writes the trace without secrets in the token headers: header blocks go through the mask in
  // both directions, and of a request body only the size is logged.
  static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    const std::string_view text(data, size);
    Logger& logger = trace_logger();
    switch (type) {
      case CURLINFO_TEXT:
        logger.log(DEBUG, "* %s", rstrip_crlf(text));
        break;
      case CURLINFO_HEADER_OUT:
        logger.log(DEBUG, "send: %s", py_bytes_repr(mask_header_block(text)));
        break;
      case CURLINFO_DATA_OUT:
        logger.log(DEBUG, "send: %s body bytes", size);
        break;
      case CURLINFO_HEADER_IN: {
        const std::string line = rstrip_crlf(text);
        // The status line is logged with its line end visible; the empty line that closes the
        // block is left out.
        if (line.starts_with("HTTP/")) {
          logger.log(DEBUG, "reply: %s", py_str_repr(std::string(text)));
        } else if (!line.empty()) {
          logger.log(DEBUG, "header: %s", rstrip_crlf(mask_header_block(line)));
        }
        break;
      }
      default:  // reply body and TLS records stay out of the trace
        break;
    }
    return 0;
  }

  // configuration
  const SteadyClock::duration timeout_;
  const SteadyClock::duration deadline_span_;
  const double stream_bytes_per_second_;
  const std::uint64_t stream_deadline_bytes_;
  const std::shared_ptr<const TlsClientContext> tls_;
  // Kept while this connection's handle is attached to it.
  const std::shared_ptr<CurlTlsSessions> sessions_;
  const std::shared_ptr<HostResolver> resolver_;
  const std::size_t max_body_bytes_;
  const std::string name_;
  const int port_;
  int debuglevel_ = 0;

  // the request
  std::string method_;
  std::string target_;
  HeaderList headers_;
  std::optional<std::string> body_;
  std::string url_;

  // libcurl state
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_ = nullptr;
  // libcurl writes here through a plain pointer, and the callbacks get `this`, so the object must
  // keep its address while the easy handle exists.
  char errbuf_[CURL_ERROR_SIZE];
  bool transfer_done_ = false;
  CURLcode result_ = CURLE_OK;
  int verify_error_ = X509_V_OK;
  bool handshake_read_ = false;
  bool resumed_ = false;

  // the reply
  ReplyHead head_;
  bool body_taken_ = false;
  Sink sink_ = Sink::Hold;
  // Borrowed from the caller of take_body() and used by on_body only while sink_ is Memory;
  // stream_ is the same for Stream.
  std::string* memory_ = nullptr;
  const std::function<void(std::string_view)>* stream_ = nullptr;
  std::exception_ptr callback_error_;

  // inactivity, the deadline and the stop
  SteadyClock::time_point last_activity_{};
  SteadyClock::time_point deadline_{};
  std::unique_ptr<StopWake> stop_wake_;
  bool connected_ = false;
  curl_off_t progress_down_ = 0;
  curl_off_t progress_up_ = 0;
};

}  // namespace

// Takes one raw line at a time and builds the head of the final reply. `complete` turns true at
// the empty line that ends a block with a status of 200 or more.
void ReplyHead::add_line(std::string_view raw) {
  if (complete) return;  // trailers after a chunked body are not headers
  const std::string line = rstrip_crlf(raw);
  if (line.starts_with("HTTP/")) {
    // A new status line drops what came before, so an interim reply leaves no trace: after
    // "HTTP/1.1 100 Continue" and its headers, "HTTP/1.1 200 OK" starts from nothing.
    headers.clear();
    complete = false;
    status = 0;
    reason.clear();
    const auto sp = line.find(' ');
    if (sp == std::string::npos) return;
    const std::string_view rest = std::string_view(line).substr(sp + 1);
    const std::string_view code = rest.substr(0, rest.find(' '));
    int value = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    // The code must be three characters long and parse as a whole number; otherwise the status
    // stays 0 and the block never counts as complete. "HTTP/1.1 200 OK" gives 200 and the reason
    // "OK"; without a second blank the reason stays empty.
    if (ec == std::errc() && end == code.data() + code.size() && code.size() == 3) status = value;
    if (code.size() < rest.size()) reason = std::string(strip_blanks(rest.substr(code.size() + 1)));
  } else if (line.empty()) {
    // The empty line after a 1xx block does not finish the head, as the final reply is still to
    // come.
    if (status >= 200) complete = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // A line that starts with a blank continues the previous header, and is joined to its value
    // with one space.
    headers.back().second += " " + std::string(strip_blanks(line));
  } else {
    const auto colon = line.find(':');
    // A line without a colon or without a name is dropped. Repeated headers stay separate entries
    // in the order they arrived.
    if (colon != std::string::npos && colon > 0) {
      headers.emplace_back(line.substr(0, colon), std::string(strip_blanks(std::string_view(line).substr(colon + 1))));
    }
  }
}

// None when the header is missing or its value is not a plain decimal number that fits 64 bits;
// signs and trailing text are refused. With several such headers the last one decides, so "5"
// followed by "x" gives none.
std::optional<std::uint64_t> ReplyHead::content_length() const {
  std::optional<std::uint64_t> announced;
  for (const auto& [name, value] : headers) {
    if (!std::equal(name.begin(), name.end(), std::string_view("content-length").begin(),
                    std::string_view("content-length").end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      continue;
    }
    const std::string_view text = strip_blanks(value);
    std::uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    announced = !text.empty() && ec == std::errc() && end == text.data() + text.size()
                    ? std::optional<std::uint64_t>(parsed)
                    : std::nullopt;
  }
  return announced;
}

CurlHttpsConnectionFactory::CurlHttpsConnectionFactory(CurlHttpsOptions options) : options_(std::move(options)) {
  // Must come first: the share handle made in the next line needs an initialised libcurl.
  ensure_curl_initialised();
  sessions_ = std::make_shared<CurlTlsSessions>();
}

CurlHttpsConnectionFactory::~CurlHttpsConnectionFactory() = default;

// A bad port raises here, before any network use. The connection gets its own reference to the
// session cache, so it may outlive the factory.
std::unique_ptr<HttpsConnection> CurlHttpsConnectionFactory::make_connection(const std::string& host) const {
  auto [name, port] = split_host_port(host);
  return std::make_unique<CurlHttpsConnection>(options_, sessions_, std::move(name), port);
}

}  // namespace qor
