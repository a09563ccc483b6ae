/*
 * Listens on TCP ports drawn at random from configured ranges and turns connections to them into
 * cues, grouped by remote address. A seed builds a listener thread; the server inside it accepts a
 * connection and gives it to a handler thread, or handles it itself at the handler limit. The call
 * then passes through the request handler and the listener back to the seed, which drops
 * whitelisted peers and hands the attempt to the aggregator instrument. That instrument keeps
 * attempts in a locked store, drains it periodically and closes it on cease. The callbacks on this
 * path hold weak pointers, so a late connection cannot keep an ended owner alive.
 */
#include "instruments/qor_HoneyPortInstruments.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_timetools.hpp"

namespace qor {

namespace {

// Serves code that has no logging methods of its own, such as HoneyPortDraw. The function-local
// static is built at the first call, so it does not depend on the order in which globals are
// initialised.
const LoggingModule& mod_logger() {
  static const LoggingModule logger("qor_HoneyPortInstruments");
  return logger;
}

// What a failure that is not a std::exception reads as in these lines.
constexpr std::string_view kUnknownException = "unknown exception";

// Milliseconds for poll: at least 1 for any positive wait, at most INT_MAX.
int poll_milliseconds(double seconds) {
  // Written as a negated comparison so that NaN also gives 0. Rounding up matters below one
  // millisecond: 0.0004 s becomes 1, where truncation would give 0 and make the loop in
  // wait_for_stop spin until its deadline.
  if (!(seconds > 0)) return 0;
  return static_cast<int>(std::min(std::ceil(seconds * 1000.0), static_cast<double>(INT_MAX)));
}

// An accept that fails for want of descriptors or memory leaves the
// connection queued, so the listening socket stays readable: polling it
// again at once would spin until the shortage ends.
bool is_resource_shortage(int error) {
  // The caller passes errno straight after a failed accept. Other errors mean that one connection
  // is gone, and the loop goes back to poll without a pause.
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The address of a sockaddr_in as (dotted text, port).
HoneyPortAddress address_of(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  // sin_port is in network byte order, hence ntohs. The zero-filled buffer reads as an empty text
  // should inet_ntop fail.
  return HoneyPortAddress{text, ntohs(sa.sin_port)};
}

// A positive, finite number of seconds, or none.
std::optional<double> positive_seconds(const Json& value) {
  // Used for both configured intervals, whose callers put their default in place of an empty
  // result. 0.25 is returned as it is; 0, -1, true, infinity and the text "5" all give none.
  if (!value.is_number() || value.is_boolean()) return std::nullopt;
  const double seconds = value.get<double>();
  if (!std::isfinite(seconds) || seconds <= 0.0) return std::nullopt;
  return seconds;
}

}  // namespace

// ---------------------------------------------------------------- records

std::string qorHoneyPortConnectionAttemptAddressInfo::py_repr() const {
  return "<" + std::string(kHoneyPortModule) + ".qorHoneyPortConnectionAttemptAddressInfo with Address(" +
         qor::py_str(address) + ") and Port(" + qor::py_str(port) + ")>";
}

std::string qorHoneyPortConnectionAttempt::py_repr() const {
  return "<" + std::string(kHoneyPortModule) + ".qorHoneyPortConnectionAttempt with Local(" + local.py_repr() +
         ") and Remote(" + remote.py_repr() + ")>";
}

// Builds a Python-style list, so two attempts read as "[<...>, <...>]" and no attempts as "[]". A
// null pointer in the list is printed as None instead of being dereferenced.
std::string qorHoneyPortConnectionAttemptAggregation::py_repr() const {
  std::string list = "[";
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (i) list += ", ";
    list += attempts[i] ? attempts[i]->py_repr() : "None";
  }
  list += "]";
  return "<" + std::string(kHoneyPortModule) + ".qorHoneyPortConnectionAttemptAggregation with Attempts(" + list +
         ")>";
}

// ---------------------------------------------------------------- store

HoneyPortAggregator::HoneyPortAggregator(long long batch_attempt_max) : _batch_attempt_max(batch_attempt_max) {}

// Compares the local side alone. The remote address is already equal, because it is the key of the
// list being searched, and the remote port is left out because a client usually gets a new one for
// each connection. Repeated probes of one port thus count as one attempt.
bool HoneyPortAggregator::_match_attempt(const qorHoneyPortConnectionAttempt& a,
                                         const qorHoneyPortConnectionAttempt& b) {
  const bool ports = a.local.port == b.local.port;
  const bool addresses = a.local.address == b.local.address;
  return ports && addresses;
}

// Files an attempt under its remote address and names the outcome. One host that probes ports 22,
// 22 and 23 within a batch gives "update" (new address), "exists" (same local address and port)
// and "append". The null check stands before the closed check, so "closed" is returned for a real
// attempt only, and the caller may dereference it then.
std::string HoneyPortAggregator::_upend_attempt(const HoneyPortAttemptPtr& connection_attempt) {
  if (!connection_attempt) return "flunked";
  const std::string key = qor::py_str(connection_attempt->remote.address);
  std::lock_guard<std::mutex> lock(_lock);
  if (closed_) return "closed";
  // index_ maps an address to its position in _aggregation_dict, which keeps the addresses in
  // order of first appearance. Positions stay valid because entries are only appended and both
  // containers are cleared together.
  auto found = index_.find(key);
  if (found != index_.end()) {
    std::vector<HoneyPortAttemptPtr>& list = _aggregation_dict[found->second].second;
    for (const HoneyPortAttemptPtr& held : list) {
      if (_match_attempt(*held, *connection_attempt)) return "exists";
    }
    list.push_back(connection_attempt);
    return "append";
  }
  _aggregation_dict.emplace_back(key, std::vector<HoneyPortAttemptPtr>{connection_attempt});
  index_.emplace(key, _aggregation_dict.size() - 1);
  return "update";
}

// False means that the store is closed and has not taken the attempt, so the caller has to report
// it another way. A duplicate or a null attempt returns true, as nothing remains to be done for
// it.
bool HoneyPortAggregator::inform(const HoneyPortAttemptPtr& connection_attempt) {
  const std::string outcome = _upend_attempt(connection_attempt);
  _logger_verbose("Inform for %s is Complete with Result(%s).", class_name(), outcome);
  return outcome != "closed";
}

// The caller holds _lock. The retry count goes back to 0 with the data, since it counts failures
// for the attempts held now.
void HoneyPortAggregator::_reset_aggregation_dict() {
  _aggregation_dict.clear();
  index_.clear();
  _batch_attempt_num = 0;
}

// The lists are moved into the batch, which cannot fail once the batch has
// room for them; so a failed preparation has handed out nothing and the
// next one takes every attempt exactly once.
void HoneyPortAggregator::_prepare_batch() {
  std::lock_guard<std::mutex> lock(_lock);
  const std::size_t count = _aggregation_dict.size();
  if (count == 0) return;
  if (_batch_attempt_num > 0) {
    _logger_debug("Call to %s_Batch with Count(%s) and Retry(%s)...", class_name(), count, _batch_attempt_num);
  }
  // Everything that may fail comes before the first move. With a maximum of 3, failures one to
  // three leave the attempts in place for the next call; the fourth raises the count to 4, which
  // exceeds the maximum, and the attempts are dropped so that they cannot pile up without end.
  try {
    if (prepare_fault_) prepare_fault_();
    _batch_list.reserve(_batch_list.size() + count);
  } catch (const std::exception& e) {
    _logger_debug("Call to %s_Batch with Count(%s) and Retry(%s) resulted in an UnexpectedException(%s).",
                  class_name(), count, _batch_attempt_num, e);
    _batch_attempt_num += 1;
    if (_batch_attempt_max < _batch_attempt_num) {
      _logger_debug("Call to %s Batch with Count(%s) and Retry(%s) resulted in reaching RetryMax(%s).", class_name(),
                    count, _batch_attempt_num, _batch_attempt_max);
      _reset_aggregation_dict();
    }
    return;
  }
  for (BatchPair& pair : _aggregation_dict) _batch_list.push_back(std::move(pair));
  _reset_aggregation_dict();
}

// _prepare_batch takes and releases _lock itself, and the mutex is not recursive, so the lock here
// must come after the call. An attempt that arrives between the two locked sections stays in the
// dictionary for the next batch. With nothing collected, or after a failed preparation, the result
// holds just what _batch_list already had.
HoneyPortAggregator::Batch HoneyPortAggregator::get_batch() {
  _prepare_batch();
  std::lock_guard<std::mutex> lock(_lock);
  Batch taken;
  taken.swap(_batch_list);
  return taken;
}

// Sets closed_ and drains the store under one lock, so an attempt is either in the returned batch
// or refused with "closed", never lost between the two. It bypasses _prepare_batch and its
// retries, because no later batch would pick up what is left. A second call returns an empty
// batch.
HoneyPortAggregator::Batch HoneyPortAggregator::close() {
  std::lock_guard<std::mutex> lock(_lock);
  closed_ = true;
  Batch taken;
  taken.swap(_batch_list);
  for (BatchPair& pair : _aggregation_dict) taken.push_back(std::move(pair));
  _reset_aggregation_dict();
  return taken;
}

// The fault runs inside _prepare_batch with _lock held, so it must not call back into the store. A
// std::exception from it counts as a failed preparation.
void HoneyPortAggregator::set_prepare_fault_for_testing(std::function<void()> fault) {
  std::lock_guard<std::mutex> lock(_lock);
  prepare_fault_ = std::move(fault);
}

long long HoneyPortAggregator::batch_attempt_num() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _batch_attempt_num;
}

std::size_t HoneyPortAggregator::remote_address_count() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _aggregation_dict.size();
}

// ---------------------------------------------------------------- server

void HoneyPortConnection::close() {
  // May be called repeatedly: both the request handler and process_request close the connection.
  // Setting fd_ to -1 keeps a second call from closing a descriptor number that the system has
  // meanwhile given to something else.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// A connection thread: owns the connection and a share of the server.
class HoneyPortConnectionThread final : public AgentThread {
 public:
  // Takes over fd: once this object exists, dispatch no longer closes the descriptor itself. The
  // share of the server keeps process_request and live_handlers_ valid even after the listener
  // thread has let go of the server.
  HoneyPortConnectionThread(std::shared_ptr<HoneyPortThreadingTcpServer> server, int fd,
                            HoneyPortAddress client_address)
      : server_(std::move(server)), connection_(fd), client_address_(std::move(client_address)) {}

 protected:
  void run() override {
    // Gives back the slot that dispatch counted before the start. As a destructor it runs after
    // process_request has closed the connection, however run is left. A thread that fails to start
    // never gets here, so dispatch gives the slot back in that case.
    struct Release {
      HoneyPortThreadingTcpServer& server;
      ~Release() { server.live_handlers_.fetch_sub(1); }
    } release{*server_};
    server_->process_request(connection_, client_address_);
  }

 private:
  std::shared_ptr<HoneyPortThreadingTcpServer> server_;
  HoneyPortConnection connection_;
  HoneyPortAddress client_address_;
};

HoneyPortThreadingTcpServer::HoneyPortThreadingTcpServer(HoneyPortAddress server_address, HoneyPortConsumer consumer)
    : server_address_(std::move(server_address)), produce_request_(std::move(consumer)) {
  // Non-blocking: a peer that resets between the poll and the accept makes
  // the accept fail at once instead of holding the loop.
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) throw OSError(os_error_text(errno));
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    // errno is saved first because closing the socket may overwrite it. The socket is closed by
    // hand, since a destructor does not run for an object whose constructor throws.
    const int error = errno;
    close_socket();
    throw OSError(os_error_text(error));
  }
}

HoneyPortThreadingTcpServer::~HoneyPortThreadingTcpServer() {
  close_socket();
  ::close(wake_fd_);
}

void HoneyPortThreadingTcpServer::close_socket() {
  // Only the serving thread and the destructor close the socket, never at
  // the same time.
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

std::string HoneyPortThreadingTcpServer::identification() const {
  const HoneyPortAddress address = server_address();
  return std::string(class_name()) + "[" + address.host + ":" + std::to_string(address.port) + "]";
}

// Returns a copy under the lock, because server_bind replaces the address on the serving thread
// while other threads read it for their log lines.
HoneyPortAddress HoneyPortThreadingTcpServer::server_address() const {
  std::lock_guard<std::mutex> lock(address_mutex_);
  return server_address_;
}

void HoneyPortThreadingTcpServer::server_bind() {
  // SO_REUSEADDR must be set before bind to have an effect on it. It lets a restarted listener
  // take the port while old connections to it are still in TIME_WAIT.
  if (allow_reuse_address) {
    const int on = 1;
    if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw OSError(os_error_text(errno));
  }
  const HoneyPortAddress wanted = server_address();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Checked before the cast to 16 bits, which would turn 65536 into 0 and so ask the kernel for a
  // port of its choice.
  if (wanted.port < 0 || wanted.port > 65535) throw OverflowError("bind(): port must be 0-65535.");
  sa.sin_port = htons(static_cast<uint16_t>(wanted.port));
  // inet_pton takes dotted IPv4 text and does no name lookup, so a host name such as "localhost"
  // ends in this error.
  if (::inet_pton(AF_INET, wanted.host.c_str(), &sa.sin_addr) != 1) {
    throw OSError("[Errno -2] Name or service not known");
  }
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) throw OSError(os_error_text(errno));
  // With port 0 the kernel picks the port, so the bound address is read back and published for log
  // lines and for callers of server_address. If the read fails, the requested address stays in
  // place.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    std::lock_guard<std::mutex> lock(address_mutex_);
    server_address_ = address_of(bound);
  }
}

void HoneyPortThreadingTcpServer::server_activate() {
  if (::listen(socket_, kListenBacklog) != 0) throw OSError(os_error_text(errno));
}

// The state changes under the mutex that shutdown holds while it checks its condition, so a waiter
// cannot miss the change between its check and its sleep.
void HoneyPortThreadingTcpServer::set_state(LoopState state) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = state;
  }
  state_cv_.notify_all();
}

// Treats two kinds of failure differently. When bind or listen fails, the state becomes Failed and
// the exception goes on to HoneyPortThread::run, which drops the server. When the running loop
// fails, the error is logged here and the call returns normally with the state Ended.
void HoneyPortThreadingTcpServer::serve_forever(double poll_interval) {
  try {
    _logger_verbose("ServeForever for %s Progressing with Step(Bind).", identification());
    server_bind();
    _logger_verbose("ServeForever for %s Progressing with Step(Activate).", identification());
    server_activate();
  } catch (...) {
    // The loop never runs: a waiting shutdown returns.
    close_socket();
    set_state(LoopState::Failed);
    throw;
  }
  _logger_verbose("ServeForever for %s Progressing with Step(Serve).", identification());
  try {
    serve_loop(poll_interval);
    _logger_verbose("ServeForever for %s resulted in Success.", identification());
  } catch (...) {
    // The socket is closed before the state changes, so a caller whose shutdown returns true finds
    // the port already released.
    close_socket();
    set_state(LoopState::Ended);
    _logger_exception("ServeForever for " + identification() + " resulted in Failure with UnexpectedException(" +
                      exception_text(std::current_exception(), kUnknownException) + ").");
  }
}

// The loop sleeps in poll with no time-out until a connection arrives or
// `request_shutdown` writes the wake-up descriptor, so an idle listener
// never wakes and a stop ends the loop at once.
void HoneyPortThreadingTcpServer::serve_loop(double poll_interval) {
  set_state(LoopState::Serving);
  try {
    while (!stop_requested_.load()) {
      pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw OSError(os_error_text(errno));
      }
      // Checked again after poll, since both descriptors may be ready at once; a stop then wins
      // over a connection that is still waiting to be accepted.
      if (stop_requested_.load()) break;
      if (fds[0].revents == 0) continue;
      sockaddr_in peer{};
      const int fd = accept_connection(peer);
      if (fd >= 0) {
        dispatch(fd, address_of(peer));
      } else if (is_resource_shortage(errno)) {
        // This pause is the only use of the poll interval. Waiting connections stay queued
        // meanwhile, and a stop request cuts the pause short.
        wait_for_stop(poll_interval);
      }
      // Any other failure: the peer gave up before the accept.
    }
  } catch (...) {
    stop_requested_.store(false);
    throw;
  }
  // No handshake completes unaccepted once the loop is over, and a new
  // server can bind the port.
  close_socket();
  // Ended is set last because it releases the threads waiting in shutdown, which may rely on the
  // socket being closed by then.
  stop_requested_.store(false);
  set_state(LoopState::Ended);
}

// accept_, when set, replaces the system call and must report failure the same way, with a
// negative result and errno. The accepted socket is a blocking one: on Linux it does not inherit
// the non-blocking mode of the listener, and that flag is not passed here.
int HoneyPortThreadingTcpServer::accept_connection(sockaddr_in& peer) {
  socklen_t length = sizeof peer;
  if (accept_) return accept_(socket_, &peer, &length);
  return ::accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
}

void HoneyPortThreadingTcpServer::wait_for_stop(double seconds) {
  using Clock = std::chrono::steady_clock;
  if (!(seconds > 0)) return;
  // Capped at about 30 years, so the deadline cannot overflow.
  const auto wait = std::chrono::duration<double>(std::min(seconds, 1e9));
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  // The remaining time is worked out anew in each round, because a poll may end early on a signal
  // or at the INT_MAX limit. A wait of 30 days therefore takes at least two polls, the first
  // ending after just under 25 days. A stop request makes the wake-up descriptor readable and sets
  // the flag, which ends the loop.
  while (!stop_requested_.load()) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd wake{wake_fd_, POLLIN, 0};
    if (::poll(&wake, 1, poll_milliseconds(left)) < 0 && errno != EINTR) return;
  }
}

// Owns fd from here on and closes it, directly or through a HoneyPortConnection, on each path. The
// slot is counted before the thread exists, so the limit holds even while threads are still
// starting. Over the limit the serving thread does the work itself; new connections wait in the
// listen backlog until it is done.
void HoneyPortThreadingTcpServer::dispatch(int fd, HoneyPortAddress client_address) {
  const int live = live_handlers_.fetch_add(1) + 1;
  if (live > kMaxHandlerThreads) {
    // Every handler thread is busy: this thread handles the connection.
    live_handlers_.fetch_sub(1);
    HoneyPortConnection connection(fd);
    process_request(connection, client_address);
    return;
  }
  // Raises the recorded maximum without a lock. A failed exchange reloads most, so the loop tries
  // again while live is still larger. With live 5 and a recorded 3 it writes 5; if the record has
  // become 6 in the meantime, it stops.
  int most = most_live_handlers_.load();
  while (live > most && !most_live_handlers_.compare_exchange_weak(most, live)) {
  }
  std::shared_ptr<HoneyPortConnectionThread> thread;
  // shared_from_this needs a server that is held by a shared_ptr, which is how
  // HoneyPortThread::run creates it. Should this step throw, no object owns the descriptor yet, so
  // it is closed here.
  try {
    thread = std::make_shared<HoneyPortConnectionThread>(shared_from_this(), fd, std::move(client_address));
  } catch (...) {
    ::close(fd);
    live_handlers_.fetch_sub(1);
    return;
  }
  try {
    thread->start();
  } catch (...) {
    // Not started: dropping the thread object closes the connection.
    live_handlers_.fetch_sub(1);
  }
}

// Lets no exception out. On the serving thread one would end the accept loop and with it the whole
// listener, because of a single connection. The close stands after the catch so that a failed
// request is closed as well.
void HoneyPortThreadingTcpServer::process_request(HoneyPortConnection& request,
                                                  const HoneyPortAddress& client_address) {
  try {
    finish_request(request, client_address);
  } catch (...) {
  }
  request.close();
}

void HoneyPortThreadingTcpServer::finish_request(HoneyPortConnection& request,
                                                 const HoneyPortAddress& client_address) {
  _logger_verbose("FinishRequest for %s Progressing.", identification());
  // The temporary object does all its work in its constructor, which runs setup, handle and
  // finish. When this statement ends, the request has been handled.
  HoneyPortRequestHandler(request, client_address, *this, produce_request_);
  _logger_verbose("FinishRequest for %s is Complete.", identification());
}

void HoneyPortThreadingTcpServer::request_shutdown() {
  // The flag is stored before the descriptor is written, so a loop woken by the write finds the
  // flag set.
  stop_requested_.store(true);
  // The counter only grows: the descriptor stays readable, so a loop that
  // is about to poll returns at once too.
  const std::uint64_t one = 1;
  // The result can be ignored: a non-blocking eventfd refuses this write when its counter is full,
  // and then it is readable anyway.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

// Asks the loop to stop and waits for Ended or Failed. Without a timeout it waits as long as
// needed; with 0 or less it sends the request and returns false at once; otherwise the result
// tells whether the loop ended in time. A request made before serve_forever is not lost: the loop
// finds the flag set and ends before its first poll.
bool HoneyPortThreadingTcpServer::shutdown(std::optional<double> timeout_s) {
  const auto ended = [this] { return state_ == LoopState::Ended || state_ == LoopState::Failed; };
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (ended()) return true;
  // Called with state_mutex_ held, which works because request_shutdown takes no lock.
  request_shutdown();
  if (!timeout_s) {
    state_cv_.wait(lock, ended);
    return true;
  }
  if (*timeout_s <= 0) return false;
  const auto limit = std::chrono::duration<double>(*timeout_s);
  return state_cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit), ended);
}

HoneyPortRequestHandler::HoneyPortRequestHandler(HoneyPortConnection& request, HoneyPortAddress client_address,
                                                 const HoneyPortThreadingTcpServer& server,
                                                 HoneyPortConsumer consumer)
    : produce_request_(std::move(consumer)),
      request_(request),
      client_address_(std::move(client_address)),
      server_(server) {
  // setup stands outside the try block, so finish does not run when setup throws. After handle it
  // runs in both cases, before the exception goes on.
  setup();
  try {
    handle();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

std::string HoneyPortRequestHandler::identification() const {
  const HoneyPortAddress server = server_.server_address();
  return std::string(class_name()) + "[" + client_address_.host + ":" + std::to_string(client_address_.port) + "->" +
         server.host + ":" + std::to_string(server.port) + "]";
}

// An error in the consumer ends here as a log entry, and the connection is closed either way. A
// missing consumer is thrown inside the try block so that it takes the same path.
void HoneyPortRequestHandler::handle() {
  _logger_verbose("Handle for %s Progressing.", identification());
  try {
    if (!produce_request_) throw TypeError("'NoneType' object is not callable");
    produce_request_(request_, client_address_);
    _logger_debug("Handle for " + identification() + " resulted in Success.");
  } catch (...) {
    _logger_exception("Handle for %s is Complete with Failure(UnexpectedException:%s).", identification(),
                      exception_text(std::current_exception(), kUnknownException));
  }
  request_.close();
}

// ---------------------------------------------------------------- listener

HoneyPortThread::HoneyPortThread(std::string addr, int port, double poll_interval, HoneyPortConsumer consumer,
                                 std::string name)
    : AgentThread(std::move(name)),
      _server_address{std::move(addr), port},
      _poll_interval(poll_interval),
      _consumer(std::move(consumer)) {}

HoneyPortThread::~HoneyPortThread() = default;

std::string HoneyPortThread::identification() const {
  return _format_identification(Json::array({_server_address.host, std::to_string(_server_address.port)}));
}

// _lock is held while the consumer runs, so the connections of one listener reach the consumer one
// at a time, even though they have separate threads. The consumer must not call attempt(), which
// takes the same non-recursive lock.
void HoneyPortThread::attempt_handler(HoneyPortConnection& request, const HoneyPortAddress& client_address) {
  std::lock_guard<std::mutex> lock(_lock);
  attempt_ = client_address;
  if (!_consumer) throw TypeError("'NoneType' object is not callable");
  _consumer(request, client_address);
}

std::optional<HoneyPortAddress> HoneyPortThread::attempt() const {
  std::lock_guard<std::mutex> lock(_lock);
  return attempt_;
}

std::shared_ptr<HoneyPortThreadingTcpServer> HoneyPortThread::server() const {
  std::lock_guard<std::mutex> lock(server_mutex_);
  return _server;
}

// Creates the server, publishes it and serves until a stop. After a normal end _server stays set,
// so its bound address can still be read; after a failed bind or listen it is reset and server()
// returns null.
void HoneyPortThread::run() {
  std::shared_ptr<HoneyPortThreadingTcpServer> server;
  try {
    // The server reaches this thread through a weak reference: connection
    // threads may outlive it.
    std::weak_ptr<AgentThread> weak = weak_from_this();
    HoneyPortConsumer handler = [weak](HoneyPortConnection& request, const HoneyPortAddress& client_address) {
      auto self = std::static_pointer_cast<HoneyPortThread>(weak.lock());
      // The handler logs this error and closes the connection, so a connection that outlives the
      // listener is dropped without touching freed memory.
      if (!self) throw RuntimeError("the listener has ended");
      self->attempt_handler(request, client_address);
    };
    server = std::make_shared<HoneyPortThreadingTcpServer>(_server_address, std::move(handler));
  } catch (...) {
    _logger_exception("Call to Init on Server on %s resulted in an UnexpectedException(%s).", identification(),
                      exception_text(std::current_exception(), kUnknownException));
    return;
  }
  {
    // Publishing the server and reading stop_requested_ under one lock leaves no gap. Either join
    // or request_stop finds _server and stops it, or this thread finds the flag already set. With
    // two separate locks, a stop arriving in between could be missed by both sides.
    std::lock_guard<std::mutex> lock(server_mutex_);
    _server = server;
    // A join that came before the server existed still stops it.
    if (stop_requested_) server->request_shutdown();
  }
  try {
    server->serve_forever(_poll_interval);
  } catch (const std::exception& e) {
    _logger_exception("Call to ServeForever with PollInterval(%g) on %s resulted in an UnexpectedException(%s).",
                      _poll_interval, identification(), e);
    std::lock_guard<std::mutex> lock(server_mutex_);
    _server.reset();
    return;
  }
  _logger_verbose("Run for %s is Complete.", identification());
}

// Sends the request without waiting for the loop or the thread to end; join does that. The call to
// the server is made after the lock is released, on a local share that keeps the server alive.
void HoneyPortThread::request_stop() {
  std::shared_ptr<HoneyPortThreadingTcpServer> server;
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    stop_requested_ = true;
    server = _server;
  }
  if (server) server->request_shutdown();
}

bool HoneyPortThread::join(std::optional<double> timeout_s) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  const std::string timeout = (timeout_s && *timeout_s != 0.0) ? py_sprintf("%g", *timeout_s) : "None";
  _logger_verbose("Call to Join on %s with Timeout(%s) Progressing.", identification(), timeout);
  std::shared_ptr<HoneyPortThreadingTcpServer> server;
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    stop_requested_ = true;
    server = _server;
  }
  // There may be no server: the thread may not have created it yet, its creation may have failed,
  // or the bind may have failed. The flag set above covers the first case, and in the others the
  // thread ends on its own.
  if (server) {
    try {
      server->shutdown(timeout_s);
    } catch (const std::exception& e) {
      _logger_exception("Call to Join on %s with Timeout(%s) resulted in an UnexpectedException(%s).",
                        identification(), timeout, e);
    }
  }
  // One timeout bounds the stop and the wait for the thread together.
  std::optional<double> left = timeout_s;
  // With a timeout of 5 s and a server that took 2 s to stop, the thread gets the remaining 3 s.
  // Without a timeout both waits are unlimited. The returned value is that of the thread's join,
  // not of the server's shutdown.
  if (left) *left -= std::chrono::duration<double>(Clock::now() - started).count();
  const bool ended = AgentThread::join(left);
  _logger_verbose("Call to Join on %s with Timeout(%s) is Complete.", identification(), timeout);
  return ended;
}

// ---------------------------------------------------------------- selection

HoneyPortDraw::HoneyPortDraw(Json ranges, Json denied_ports)
    : ranges_(std::move(ranges)), denied_(std::move(denied_ports)), random_(std::random_device{}()) {}

// Returns one random port per range, in the order of the ranges, and nothing once they are used
// up. Like a Python generator it is finished after an exception: failed_ makes later calls return
// nothing, even if ranges are left.
std::optional<int> HoneyPortDraw::next() {
  if (failed_) return std::nullopt;
  try {
    if (ranges_.is_null()) throw TypeError("'NoneType' object is not iterable");
    if (denied_.is_null()) throw TypeError("argument of type 'NoneType' is not iterable");
    if (!ranges_.is_array()) throw TypeError("the port ranges are not a list");
    if (!denied_.is_array()) throw TypeError("the denied ports are not a list");
    while (position_ < ranges_.size()) {
      const Json& range = ranges_[position_++];
      if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() || !range[1].is_number_integer()) {
        throw TypeError("port range " + qor::py_repr(range) + " is not a pair of whole numbers");
      }
      const long long low = range[0].get<long long>();
      const long long high = range[1].get<long long>();
      // The message copies Python's half-open form: the pair (10, 5) reads "(10, 6, -4)".
      if (low > high) {
        throw ValueError("empty range for randrange() (" + std::to_string(low) + ", " + std::to_string(high + 1) +
                         ", " + std::to_string(high + 1 - low) + ")");
      }
      // A set limited to this range, so duplicates and ports outside it do not distort the count
      // below. For the range 8000 to 8002 and the denied ports 8001, 8001 and 9000 it holds just
      // 8001. Entries that are not whole numbers are passed over.
      std::set<long long> denied_in_range;
      for (const Json& port : denied_) {
        if (port.is_number_integer()) {
          const long long p = port.get<long long>();
          if (p >= low && p <= high) denied_in_range.insert(p);
        }
      }
      // Needed before the draw, which repeats until it hits a port that is not denied and would
      // never end if there were none. The range 22 to 22 with 22 denied gives 1 == 1 and is
      // skipped.
      if (static_cast<long long>(denied_in_range.size()) == high - low + 1) {
        mod_logger().debug("IterHoneyPorts with Range(%s, %s) is Complete with Result(Skipped, Every Port Denied).",
                           low, high);
        continue;
      }
      std::uniform_int_distribution<long long> draw(low, high);
      long long port = draw(random_);
      while (denied_in_range.count(port)) port = draw(random_);
      // Guards the conversion to int and nothing more. A value such as 70000 passes here and is
      // refused later by server_bind.
      if (port < INT_MIN || port > INT_MAX) throw OverflowError("Python int too large to convert to C int");
      return static_cast<int>(port);
    }
    return std::nullopt;
  } catch (...) {
    failed_ = true;
    throw;
  }
}

HoneyPortDraw _iter_honey_ports(Json ranges, Json denied_ports) {
  return HoneyPortDraw(std::move(ranges), std::move(denied_ports));
}

// ---------------------------------------------------------------- seed

std::vector<std::string> HoneyPortSeedInstrument::DependencyList() {
  return {std::string(kDisabledKey), std::string(kDelayedBeginKey), std::string(kHostAddressKey),
          std::string(kPollIntervalKey), std::string(kWhitelistKey)};
}

std::vector<std::string> HoneyPortSeedInstrument::FeedsList() {
  return {std::string(HoneyPortAggregatorInstrument::kFacility)};
}

HoneyPortSeedInstrument::HoneyPortSeedInstrument(int port) : _port(port) {}

// Reads both lists once, when the generator is made. Copies of the returned function share one
// draw through the shared_ptr, so they continue at the same position and do not start over. A null
// pointer ends the sequence: the ranges 8000 to 8002 and 22 to 22, with 22 denied, give one seed
// and then null.
InstrumentGenerator HoneyPortSeedInstrument::batch_iter(ObelonAgentSettings& settings, const Json& mappings) {
  (void)mappings;
  Json ranges = settings.get(kRangeTupleListKey);
  Json denied = settings.get(kRangeBlacklistKey);
  auto draw = std::make_shared<HoneyPortDraw>(std::move(ranges), std::move(denied));
  return [draw]() -> InstrumentPtr {
    const std::optional<int> port = draw->next();
    if (!port) return nullptr;
    return std::make_shared<HoneyPortSeedInstrument>(*port);
  };
}

// Brings the configured delay into the range from 0 to the maximum. -3 and negative infinity
// become 0, positive infinity becomes the maximum and NaN becomes the default; each replacement is
// logged.
std::optional<double> HoneyPortSeedInstrument::delayed_begin_seconds() {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  const Json value = settings->get(kDelayedBeginKey);
  // A boolean is no number of seconds here.
  if (value.is_boolean()) {
    throw TypeError("float() argument must be a string or a real number, not " + qor::py_repr(value));
  }
  const double seconds = python_float_from_json(value);
  std::string_view replaced_by;
  double used = seconds;
  // NaN is tested first because it compares false with both limits and would otherwise come out
  // unchanged.
  if (std::isnan(seconds)) {
    replaced_by = "Default";
    used = kDefaultDelayedBeginSeconds;
  } else if (seconds > kMaxDelayedBeginSeconds) {
    replaced_by = "Maximum";
    used = kMaxDelayedBeginSeconds;
  } else if (seconds < 0.0) {
    replaced_by = "Minimum";
    used = 0.0;
  }
  if (!replaced_by.empty()) {
    _logger_debug("DelayedBeginSeconds for %s Progressing with DelayedBeginSeconds(%r) Replaced by %s(%s).",
                  identification(), value, replaced_by, used);
  }
  return used;
}

std::string HoneyPortSeedInstrument::identification() const {
  return std::string(kClassName) + "[" + std::to_string(_port) + "]";
}

// A disabled seed returns normally without reaching Instrument::begin. A missing setting counts as
// not disabled.
void HoneyPortSeedInstrument::begin() {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  if (py_truthy(settings->get(kDisabledKey, false))) {
    _logger_debug("Begin for %r is Complete with Result(Instrument Disabled).", *this);
    return;
  }
  Instrument::begin();
}

std::shared_ptr<AgentThread> HoneyPortSeedInstrument::_construct_thread() {
  const Json address = settings->get(kHostAddressKey);
  const std::string host = qor::py_str(address);
  const std::string name = py_sprintf("%s-%s-%s", kClassName, kFacility, host + ":" + std::to_string(_port));
  const Json configured = settings->get(kPollIntervalKey);
  double poll_interval = kDefaultPollIntervalSeconds;
  if (const std::optional<double> seconds = positive_seconds(configured)) {
    // One floor for every seed: one line for a value, not one per port.
    static IntervalFloor poll_interval_floor(std::string(kPollIntervalKey), kMinPollIntervalSeconds);
    poll_interval = poll_interval_floor.apply(*seconds, *this, identification());
  } else {
    // A zero or negative interval would spin the serving loop.
    _logger_debug("ConstructThread for %s Progressing with PollIntervalSeconds(%r) Replaced by Default(%s).",
                  identification(), configured, kDefaultPollIntervalSeconds);
  }
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  // The consumer runs on connection threads, possibly after the seed is gone, so it locks the weak
  // pointer for the length of the call. The cast holds because the pointer was taken from this
  // very object.
  HoneyPortConsumer consumer = [weak](HoneyPortConnection& connection, const HoneyPortAddress& client_address) {
    auto self = weak.lock();
    if (!self) throw RuntimeError("the honey port seed has ended");
    static_cast<HoneyPortSeedInstrument&>(*self).on_connection(connection, client_address);
  };
  return std::make_shared<HoneyPortThread>(host, _port, poll_interval, std::move(consumer), name);
}

// A list matches by equality of a whole entry, and an empty list retains all peers. A whitelist
// that is a single text is searched for the address as a substring, as Python's "in" does. Other
// kinds raise TypeError, which the request handler logs, and the attempt is then not recorded.
EventFilterResult HoneyPortSeedInstrument::filter_ip_address(const Json& raddr, ObelonAgentSettings& settings) {
  const Json whitelist = settings.get(kWhitelistKey);
  if (!whitelist.is_array()) {
    if (whitelist.is_null()) throw TypeError("argument of type 'NoneType' is not iterable");
  }
  bool listed = false;
  if (whitelist.is_array()) {
    for (const Json& entry : whitelist) {
      if (entry == raddr) {
        listed = true;
        break;
      }
    }
  } else if (whitelist.is_string() && raddr.is_string()) {
    listed = whitelist.get<std::string>().find(raddr.get<std::string>()) != std::string::npos;
  } else {
    throw TypeError("argument of type " + qor::py_repr(whitelist) + " is not iterable");
  }
  if (listed) return EventFilterResult::Discard("RemoteAddress:\"" + qor::py_str(raddr) + "\" is Whitelisted");
  return EventFilterResult::Retain();
}

// Runs inside HoneyPortThread::attempt_handler with that listener's lock held. It exchanges no
// data with the peer: it reads the two addresses, filters and passes the attempt on, and the
// request handler closes the connection afterwards.
void HoneyPortSeedInstrument::on_connection(HoneyPortConnection& connection, const HoneyPortAddress& client_address) {
  Json local_address = nullptr, local_port = nullptr;
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  // Asked of the connection and not of the listener, because a listener bound to the wildcard
  // address does not know which local address the peer reached. If it fails, the local side stays
  // null and the attempt is still recorded.
  if (::getsockname(connection.fileno(), reinterpret_cast<sockaddr*>(&sa), &length) == 0 && sa.sin_family == AF_INET) {
    const HoneyPortAddress local = address_of(sa);
    local_address = local.host;
    local_port = local.port;
  } else {
    const OSError error(os_error_text(errno));
    _logger_exception("Call to getsockname for %s resulted in an UnexpectedException(%s).", identification(), error);
  }
  // The address from the accept is the fallback: getpeername fails when the peer has already reset
  // the connection, and the attempt should still carry its source.
  Json remote_address = client_address.host, remote_port = client_address.port;
  sa = sockaddr_in{};
  length = sizeof sa;
  if (::getpeername(connection.fileno(), reinterpret_cast<sockaddr*>(&sa), &length) == 0 && sa.sin_family == AF_INET) {
    const HoneyPortAddress peer = address_of(sa);
    remote_address = peer.host;
    remote_port = peer.port;
  } else {
    const OSError error(os_error_text(errno));
    _logger_exception("Call to getpeername for %s resulted in an UnexpectedException(%s).", identification(), error);
  }
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  const EventFilterResult verdict = filter_ip_address(remote_address, *settings);
  if (!verdict.selected) {
    _logger_debug("Call for %s is Complete with %s.", identification(), verdict.reason);
    return;
  }
  auto attempt = std::make_shared<const qorHoneyPortConnectionAttempt>(
      qorHoneyPortConnectionAttemptAddressInfo(local_address, local_port),
      qorHoneyPortConnectionAttemptAddressInfo(remote_address, remote_port));
  // The function is set by the aggregator instrument in post_register_hook. Without it the attempt
  // is logged and dropped.
  if (!attempt_aggregator) {
    _logger_debug("Call for %s is Complete with Failure(AttemptAggregator is not Set).", identification());
    return;
  }
  attempt_aggregator(attempt);
}

// ---------------------------------------------------------------- aggregator

std::vector<std::string> HoneyPortAggregatorInstrument::DependencyList() {
  return {std::string(kBatchAttemptMaxKey), std::string(kBatchIntervalKey), std::string(kDisabledKey)};
}

// Takes a usable number through the floor and replaces everything else, such as 0, -5, true, a
// text or missing settings, by the default.
Json HoneyPortAggregatorInstrument::_interval_seconds() const {
  const Json configured = settings ? settings->get(kBatchIntervalKey) : Json(nullptr);
  if (positive_seconds(configured)) return batch_interval_floor_.apply(configured, *this, identification());
  // Zero or a negative interval would spin the periodic thread.
  _logger_debug("IntervalSeconds for %s Progressing with BatchIntervalSeconds(%r) Replaced by Default(%s).",
                identification(), configured, kDefaultBatchIntervalSeconds);
  return kDefaultBatchIntervalSeconds;
}

// Reacts to seeds and ignores other instruments. The seed gets a copy of the function that begin
// created, which stays useful after a later begin because it looks up the store at each call.
void HoneyPortAggregatorInstrument::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* seed = dynamic_cast<HoneyPortSeedInstrument*>(&instrument)) seed->attempt_aggregator = inform();
}

void HoneyPortAggregatorInstrument::begin() {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  // The maximum is read and checked before anything is replaced, so a bad value throws while the
  // earlier store is still in place. A fraction is cut off: 2.9 becomes 2.
  const Json batch_attempt_max = settings->get(kBatchAttemptMaxKey);
  long long maximum = 0;
  if (batch_attempt_max.is_number()) {
    maximum = batch_attempt_max.is_number_integer() ? batch_attempt_max.get<long long>()
                                                    : static_cast<long long>(batch_attempt_max.get<double>());
  } else {
    throw TypeError("BatchAttemptMax must be a number, not " + qor::py_repr(batch_attempt_max));
  }
  auto store = std::make_shared<HoneyPortAggregator>(maximum);
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  std::shared_ptr<HoneyPortAggregator> earlier;
  {
    std::lock_guard<std::mutex> lock(aggregator_mutex_);
    // The new store goes in before the earlier one is closed, so new attempts have a place to go
    // during a restart. A caller that fetched the earlier store just before finds it closed, and
    // its attempt is reported alone.
    earlier = std::exchange(_aggregator, std::move(store));
    inform_ = [weak](const HoneyPortAttemptPtr& connection_attempt) {
      auto self = weak.lock();
      if (!self) return;
      auto& instrument = static_cast<HoneyPortAggregatorInstrument&>(*self);
      // aggregator() locks aggregator_mutex_, so this function must not be called with that mutex
      // held.
      const std::shared_ptr<HoneyPortAggregator> current = instrument.aggregator();
      if (!current || current->inform(connection_attempt)) return;
      // The store was closed and reported: this attempt goes alone, now.
      HoneyPortAggregator::Batch alone;
      alone.emplace_back(qor::py_str(connection_attempt->remote.address),
                         std::vector<HoneyPortAttemptPtr>{connection_attempt});
      instrument.report_batch(std::move(alone));
    };
  }
  // What the earlier store took and never reported (it was not ceased).
  if (earlier) report_batch(earlier->close());
  // Checked after the exchange, so attempts left in the earlier store are reported even when the
  // restart was caused by disabling the instrument.
  if (py_truthy(settings->get(kDisabledKey, false))) {
    _logger_debug("Begin for %r is Complete with Result(Instrument Disabled).", *this);
    return;
  }
  Instrument::begin();
}

void HoneyPortAggregatorInstrument::operator()() {
  // The local share keeps the store alive if a begin on another thread replaces it meanwhile. That
  // begin then closes the old store, and the store's own lock ensures that an attempt is handed
  // out by get_batch or by close, not by both.
  const std::shared_ptr<HoneyPortAggregator> store = aggregator();
  if (!store) throw AttributeError("'NoneType' object has no attribute 'get_batch'");
  report_batch(store->get_batch());
}

// Makes one record per remote address, in batch order. The address used as key is dropped, since
// the attempts carry it themselves. Three attempts from two hosts give two records; an empty batch
// passes an empty list on.
void HoneyPortAggregatorInstrument::report_batch(HoneyPortAggregator::Batch batch) {
  std::vector<qorHoneyPortConnectionAttemptAggregation> records;
  records.reserve(batch.size());
  for (HoneyPortAggregator::BatchPair& pair : batch) records.emplace_back(std::move(pair.second));
  _produce_cues(records);
}

void HoneyPortAggregatorInstrument::cease(double timeout_s) {
  // The periodic work is stopped first and the store closed after it, so what was collected since
  // the last run goes out as a final batch. Attempts that arrive after the close are reported one
  // by one through the function made in begin.
  Instrument::cease(timeout_s);
  // The cues go to the sender in one call, which keeps them in the backlog
  // with one save when it is stopping already (support instruments cease
  // after this one, the listeners before it).
  if (const std::shared_ptr<HoneyPortAggregator> store = aggregator()) {
    try {
      report_batch(store->close());
    } catch (const std::exception& error) {
      _logger_exception("Cease for %r could not report the pending Batch with UnexpectedException(%s).", *this,
                        std::string(error.what()));
    }
  }
}

// Returns a copy so that the caller can invoke it without the lock, which the function takes
// itself when it looks up the store.
HoneyPortSeedInstrument::AttemptAggregator HoneyPortAggregatorInstrument::inform() const {
  std::lock_guard<std::mutex> lock(aggregator_mutex_);
  return inform_;
}

std::shared_ptr<HoneyPortAggregator> HoneyPortAggregatorInstrument::aggregator() const {
  std::lock_guard<std::mutex> lock(aggregator_mutex_);
  return _aggregator;
}

}  // namespace qor
