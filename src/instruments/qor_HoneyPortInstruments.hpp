// The honey ports: decoy TCP listeners on randomly drawn ports that note
// every connection and report the attempts in batches.
//
// Road of one connection: HoneyPortSeedInstrument (one per drawn port) runs
// a HoneyPortThread after its delayed begin; the thread runs a
// HoneyPortThreadingTcpServer, which accepts each connection and hands it,
// on a connection thread of its own (at most kMaxHandlerThreads at once; the
// listener thread handles any connection beyond that itself), to a
// HoneyPortRequestHandler. The handler calls the listener's
// `attempt_handler`, which calls the seed under the listener's lock; the
// seed builds a qorHoneyPortConnectionAttempt and hands it to the
// aggregator instrument's `inform`, which records it in the current
// HoneyPortAggregator store. The handler then closes the connection: not
// one byte is read or written. Every batch interval the
// HoneyPortAggregatorInstrument takes the store's batch and produces one
// cue per remote address.
//
// Locks: a listener's `_lock`, then the store's `_lock`; never the other
// way round. The aggregator instrument's pointer lock is held only to copy
// the store pointer. Connection threads own what they touch (the
// connection, a shared reference to the server and its consumer); they
// reach the seed through a weak reference.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_IdentifyingClass.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_IntervalFloor.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "core/qor_instruments.hpp"
#include "core/qor_threadingtools.hpp"
#include "cues/qor_FilterResult.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

inline constexpr std::string_view kHoneyPortModule = "qor_HoneyPortInstruments";

// ---------------------------------------------------------------- records
// One end of an accepted connection. `address` and `port` are null together
// for a local end whose query failed.
struct qorHoneyPortConnectionAttemptAddressInfo {
  Json address;
  Json port;
  qorHoneyPortConnectionAttemptAddressInfo(Json address_, Json port_)
      : address(std::move(address_)), port(std::move(port_)) {}

  static constexpr std::string_view qor_record_module() { return kHoneyPortModule; }
  static constexpr std::string_view qor_record_type() { return "qorHoneyPortConnectionAttemptAddressInfo"; }
  static constexpr auto fields() { return std::array<std::string_view, 2>{"address", "port"}; }
  auto qor_record_values() const { return std::tie(address, port); }
  Json as_dict() const { return as_dict_recursive(*this); }
  // "<qor_HoneyPortInstruments.qorHoneyPortConnectionAttemptAddressInfo with Address(a) and Port(p)>"
  std::string py_repr() const;
  std::string py_str() const { return py_repr(); }
};

// One accepted connection: the honey-port end and the peer's end.
struct qorHoneyPortConnectionAttempt {
  qorHoneyPortConnectionAttemptAddressInfo local;
  qorHoneyPortConnectionAttemptAddressInfo remote;
  qorHoneyPortConnectionAttempt(qorHoneyPortConnectionAttemptAddressInfo local_,
                                qorHoneyPortConnectionAttemptAddressInfo remote_)
      : local(std::move(local_)), remote(std::move(remote_)) {}

  static constexpr std::string_view qor_record_module() { return kHoneyPortModule; }
  static constexpr std::string_view qor_record_type() { return "qorHoneyPortConnectionAttempt"; }
  static constexpr auto fields() { return std::array<std::string_view, 2>{"local", "remote"}; }
  auto qor_record_values() const { return std::tie(local, remote); }
  Json as_dict() const { return as_dict_recursive(*this); }
  // "<qor_HoneyPortInstruments.qorHoneyPortConnectionAttempt with Local(..) and Remote(..)>"
  std::string py_repr() const;
  std::string py_str() const { return py_repr(); }
};
// Attempts are immutable once built and shared between threads.
using HoneyPortAttemptPtr = std::shared_ptr<const qorHoneyPortConnectionAttempt>;

// The data of one aggregation cue: the attempts of one remote address.
struct qorHoneyPortConnectionAttemptAggregation {
  std::vector<HoneyPortAttemptPtr> attempts;
  explicit qorHoneyPortConnectionAttemptAggregation(std::vector<HoneyPortAttemptPtr> attempts_)
      : attempts(std::move(attempts_)) {}

  static constexpr std::string_view qor_record_module() { return kHoneyPortModule; }
  static constexpr std::string_view qor_record_type() { return "qorHoneyPortConnectionAttemptAggregation"; }
  static constexpr auto fields() { return std::array<std::string_view, 1>{"attempts"}; }
  auto qor_record_values() const { return std::tie(attempts); }
  Json as_dict() const { return as_dict_recursive(*this); }
  // "<qor_HoneyPortInstruments.qorHoneyPortConnectionAttemptAggregation with Attempts([..., ...])>"
  std::string py_repr() const;
  std::string py_str() const { return py_repr(); }
};

// ---------------------------------------------------------------- store
// The attempt store shared by every seed: per remote address (in the order
// first seen) the attempts, folded by local address and port. `inform` from
// any thread; `get_batch` from one thread at a time. A batch moves the
// lists out, so no attempt goes out twice. `close` takes the last batch and
// makes the store refuse every later attempt, in one step, so each attempt
// is either in that batch or refused (its informer reports it itself).
class HoneyPortAggregator : public LoggingClass {
 public:
  QOR_CLASS_NAME(HoneyPortAggregator)
  using BatchPair = std::pair<std::string, std::vector<HoneyPortAttemptPtr>>;
  using Batch = std::vector<BatchPair>;

  explicit HoneyPortAggregator(long long batch_attempt_max);

  static bool _match_attempt(const qorHoneyPortConnectionAttempt& a, const qorHoneyPortConnectionAttempt& b);
  // "update" (new remote address), "append", "exists" (folded), "flunked"
  // (no attempt) or "closed" (refused: the store is closed).
  std::string _upend_attempt(const HoneyPortAttemptPtr& connection_attempt);
  // False when the store is closed and took nothing.
  bool inform(const HoneyPortAttemptPtr& connection_attempt);
  // Every pair recorded since the last batch, in first-seen order; the store
  // is left empty. A failed preparation keeps the attempts for the next
  // batch, up to `batch_attempt_max` failures in a row.
  Batch get_batch();
  // Closes the store and takes everything it holds (no preparation that
  // could keep attempts back: nothing would report them later).
  Batch close();

  // Test seam: runs at the start of every preparation's copy (with the
  // lock held); what it throws counts as a failed copy.
  void set_prepare_fault_for_testing(std::function<void()> fault);
  long long batch_attempt_num() const;
  std::size_t remote_address_count() const;

 private:
  void _reset_aggregation_dict();
  void _prepare_batch();

  mutable std::mutex _lock;
  std::vector<BatchPair> _aggregation_dict;
  std::unordered_map<std::string, std::size_t> index_;
  Batch _batch_list;
  bool closed_ = false;
  long long _batch_attempt_num = 0;
  const long long _batch_attempt_max;
  std::function<void()> prepare_fault_;
};

// ---------------------------------------------------------------- server
// (host text, port)
struct HoneyPortAddress {
  std::string host;
  int port = 0;
};

// An accepted connection; closed by `close` or at destruction.
class HoneyPortConnection {
 public:
  explicit HoneyPortConnection(int fd) : fd_(fd) {}
  ~HoneyPortConnection() { close(); }
  HoneyPortConnection(const HoneyPortConnection&) = delete;
  HoneyPortConnection& operator=(const HoneyPortConnection&) = delete;
  int fileno() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_;
};

// Consumer of accepted connections: the open connection and the peer's
// address from the accept.
using HoneyPortConsumer = std::function<void(HoneyPortConnection&, const HoneyPortAddress&)>;

class HoneyPortThreadingTcpServer : public IdentifyingClass,
                                    public LoggingClass,
                                    public std::enable_shared_from_this<HoneyPortThreadingTcpServer> {
 public:
  QOR_CLASS_NAME(HoneyPortThreadingTcpServer)
  static constexpr int kListenBacklog = 128;
  static constexpr int kMaxHandlerThreads = 8;

  // Creates the IPv4 stream socket, unbound and non-blocking, and the loop's
  // wake-up descriptor (OSError on failure). Hold it in a std::shared_ptr:
  // connection threads share it.
  HoneyPortThreadingTcpServer(HoneyPortAddress server_address, HoneyPortConsumer consumer);
  ~HoneyPortThreadingTcpServer() override;

  // "HoneyPortThreadingTcpServer[host:port]".
  std::string identification() const override;
  // Binds (address reuse on), listens and serves until `shutdown`. Bind and
  // listen failures pass to the caller; a failure of the loop is logged.
  // The loop sleeps until a connection or a stop request arrives; only after
  // an accept that failed for want of descriptors or memory does it wait
  // `poll_interval` seconds (a stop ends that wait) before it looks at the
  // listening socket again. The listening socket is closed when the loop
  // ends.
  void serve_forever(double poll_interval = 0.5);
  // Handles one connection (on its own thread, or on the listener thread
  // when kMaxHandlerThreads are busy).
  void finish_request(HoneyPortConnection& request, const HoneyPortAddress& client_address);
  // Requests the loop to stop and waits until it has ended, at most
  // `timeout_s` seconds (none: no limit); returns whether it has ended.
  // Returns at once when the loop has ended or bind / listen failed.
  bool shutdown(std::optional<double> timeout_s = std::nullopt);
  // Requests the stop and wakes the loop, without waiting; never blocks.
  // In force also before the loop runs.
  void request_shutdown();
  // Test seam: replaces accept4 (same arguments and result, errno set on a
  // failure). Set before serve_forever.
  using AcceptFunction = std::function<int(int socket, sockaddr_in* peer, socklen_t* length)>;
  void set_accept_for_testing(AcceptFunction accept) { accept_ = std::move(accept); }

  HoneyPortAddress server_address() const;
  bool allow_reuse_address = true;
  // Connection threads alive now, and the most alive at once.
  int live_handler_threads() const { return live_handlers_.load(); }
  int most_live_handler_threads() const { return most_live_handlers_.load(); }

 private:
  enum class LoopState { NotStarted, Serving, Ended, Failed };
  void server_bind();
  void server_activate();
  void serve_loop(double poll_interval);
  int accept_connection(sockaddr_in& peer);
  // Waits until a stop is requested or `seconds` have passed.
  void wait_for_stop(double seconds);
  void dispatch(int fd, HoneyPortAddress client_address);
  void process_request(HoneyPortConnection& request, const HoneyPortAddress& client_address);
  void close_socket();
  void set_state(LoopState state);

  friend class HoneyPortConnectionThread;

  mutable std::mutex address_mutex_;
  HoneyPortAddress server_address_;
  int socket_ = -1;
  // An eventfd in the loop's poll set: `request_shutdown` writes it. Open
  // for the life of the server, so a late stop request never writes to a
  // closed or reused descriptor.
  int wake_fd_ = -1;
  const HoneyPortConsumer produce_request_;
  AcceptFunction accept_;

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  LoopState state_ = LoopState::NotStarted;
  std::atomic<bool> stop_requested_{false};

  std::atomic<int> live_handlers_{0};
  std::atomic<int> most_live_handlers_{0};
};

class HoneyPortRequestHandler : public IdentifyingClass, public LoggingClass {
 public:
  QOR_CLASS_NAME(HoneyPortRequestHandler)
  // Handles the connection completely (setup, handle, finish) and closes it.
  HoneyPortRequestHandler(HoneyPortConnection& request, HoneyPortAddress client_address,
                          const HoneyPortThreadingTcpServer& server, HoneyPortConsumer consumer);
  // "HoneyPortRequestHandler[peer:port->host:port]".
  std::string identification() const override;
  void setup() {}
  void handle();
  void finish() {}

 private:
  HoneyPortConsumer produce_request_;
  HoneyPortConnection& request_;
  HoneyPortAddress client_address_;
  const HoneyPortThreadingTcpServer& server_;
};

// ---------------------------------------------------------------- listener
// One honey port's listener thread. The consumer gets the connection and the
// peer as call arguments, under `_lock`; `attempt` keeps the latest peer.
// The poll interval paces the serving loop only after a failed accept (see
// `serve_forever`); a stop never waits for it.
class HoneyPortThread : public IdentifyingClass, public LoggingClass, public AgentThread {
 public:
  QOR_CLASS_NAME(HoneyPortThread)
  HoneyPortThread(std::string addr, int port, double poll_interval, HoneyPortConsumer consumer, std::string name);
  ~HoneyPortThread() override;

  // "HoneyPortThread[host, port]".
  std::string identification() const override;
  void attempt_handler(HoneyPortConnection& request, const HoneyPortAddress& client_address);
  // Stops the serving loop (when one was built) and waits at most
  // `timeout_s` in all for the loop and the thread to end (none: no limit;
  // 0: no wait). Returns whether the thread has ended.
  bool join(std::optional<double> timeout_s = std::nullopt) override;
  // Requests the stop and wakes the serving loop; never blocks.
  void request_stop() override;

  std::optional<HoneyPortAddress> attempt() const;
  std::shared_ptr<HoneyPortThreadingTcpServer> server() const;
  double poll_interval() const { return _poll_interval; }

 protected:
  void run() override;

 private:
  const HoneyPortAddress _server_address;
  const double _poll_interval;
  mutable std::mutex server_mutex_;
  std::shared_ptr<HoneyPortThreadingTcpServer> _server;
  bool stop_requested_ = false;
  mutable std::mutex _lock;
  const HoneyPortConsumer _consumer;
  std::optional<HoneyPortAddress> attempt_;
};

// ---------------------------------------------------------------- selection
// One port per range, drawn when asked, never a denied port. A range whose
// every port is denied is skipped with one debug line.
class HoneyPortDraw {
 public:
  // Null lists raise TypeError at the first `next`.
  HoneyPortDraw(Json ranges, Json denied_ports);
  // The next port, or none after the last range. A malformed range raises
  // (TypeError / ValueError) and ends the sequence.
  std::optional<int> next();

 private:
  Json ranges_;
  Json denied_;
  std::size_t position_ = 0;
  bool failed_ = false;
  std::mt19937_64 random_;
};
HoneyPortDraw _iter_honey_ports(Json ranges, Json denied_ports);

// ---------------------------------------------------------------- instruments
class HoneyPortSeedInstrument : public WantsSettings,
                                public Batched,
                                public DelayedBegin,
                                public Instrument<HoneyPortSeedInstrument, Threaded<InstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "HoneyPortSeedInstrument";
  static constexpr std::string_view kFacility = "qor.Honeyport.ConnectionAttempt.Listener";
  static constexpr std::string_view kDisabledKey = "qor.Honeyport.ConnectionAttempt.Disabled";
  static constexpr std::string_view kDelayedBeginKey = "qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds";
  static constexpr std::string_view kHostAddressKey = "qor.Honeyport.ConnectionAttempt.Listener.HostAddress";
  static constexpr std::string_view kPollIntervalKey = "qor.Honeyport.ConnectionAttempt.Listener.PollIntervalSeconds";
  static constexpr std::string_view kWhitelistKey = "qor.Honeyport.ConnectionAttempt.RemoteAddressWhitelist";
  static constexpr std::string_view kRangeTupleListKey = "qor.Honeyport.RangeTupleList";
  static constexpr std::string_view kRangeBlacklistKey = "qor.Honeyport.RangeBlacklist";
  static constexpr double kDefaultPollIntervalSeconds = 0.3;
  static constexpr double kMinPollIntervalSeconds = 0.1;
  // Start-up waits for every delayed begin, so the delay is held to a
  // bound: five times the built-in 120 s.
  static constexpr double kDefaultDelayedBeginSeconds = 120.0;
  static constexpr double kMaxDelayedBeginSeconds = 600.0;
  static std::vector<std::string> DependencyList();
  // The listeners inform the aggregator: they cease before it, so its last
  // report comes after their last attempt.
  static std::vector<std::string> FeedsList();

  using AttemptAggregator = std::function<void(const HoneyPortAttemptPtr&)>;

  explicit HoneyPortSeedInstrument(int port);

  // One new seed per drawn port, drawn when asked ("qor.Honeyport.RangeTupleList"
  // less "qor.Honeyport.RangeBlacklist"); `mappings` is not used.
  static InstrumentGenerator batch_iter(ObelonAgentSettings& settings, const Json& mappings = nullptr);

  Json batch_item_list_path() const override { return std::string(kRangeTupleListKey); }
  Json batch_item_identifier() const override { return _port; }
  // The delayed-begin setting as seconds (a number or its text; anything
  // else raises TypeError / ValueError). A value above
  // kMaxDelayedBeginSeconds gives the bound, one below zero gives 0 (begin
  // at once) and NaN the default, each with a debug line.
  std::optional<double> delayed_begin_seconds() override;
  // "HoneyPortSeedInstrument[40]".
  std::string identification() const override;

  void begin() override;
  static EventFilterResult filter_ip_address(const Json& raddr, ObelonAgentSettings& settings);
  // One accepted connection (from the listener thread, under its lock).
  void on_connection(HoneyPortConnection& connection, const HoneyPortAddress& client_address);

  int port() const { return _port; }
  // Set once by the aggregator instrument's hook at registration.
  AttemptAggregator attempt_aggregator;

 protected:
  std::shared_ptr<AgentThread> _construct_thread() override;

 private:
  const int _port;
};

class HoneyPortAggregatorInstrument
    : public WantsSettings,
      public PostRegisterHookProvider,
      public Instrument<HoneyPortAggregatorInstrument, PeriodicThreaded<CueProducerInstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "HoneyPortAggregatorInstrument";
  static constexpr std::string_view kFacility = "qor.Honeyport.ConnectionAttempt.Aggregation";
  static constexpr int kVersion = 2;
  static constexpr std::string_view kBatchAttemptMaxKey = "qor.Honeyport.ConnectionAttempt.Aggregation.BatchAttemptMax";
  static constexpr std::string_view kBatchIntervalKey =
      "qor.Honeyport.ConnectionAttempt.Aggregation.BatchIntervalSeconds";
  static constexpr std::string_view kDisabledKey = "qor.Honeyport.ConnectionAttempt.Disabled";
  static constexpr double kDefaultBatchIntervalSeconds = 240.0;
  static constexpr double kMinBatchIntervalSeconds = 1.0;
  static std::vector<std::string> DependencyList();

  HoneyPortAggregatorInstrument() = default;

  std::optional<int> version() const override { return kVersion; }
  void post_register_hook(InstrumentAbstract& instrument) override;
  // A restart's begin first reports the batch the earlier store holds.
  void begin() override;
  // One batch: one cue per remote address, handed over together.
  void operator()() override;
  // Stops the batch thread, then closes the store and reports what it
  // held: the attempts never wait out a stop or a restart unreported.
  void cease(double timeout_s) override;

  // What a seed calls; empty before the first begin. Records into the store
  // of the latest begin; an attempt that comes once that store is closed
  // (a connection thread that outlasted its listener's cease) is reported
  // at once, in a cue of its own.
  HoneyPortSeedInstrument::AttemptAggregator inform() const;
  std::shared_ptr<HoneyPortAggregator> aggregator() const;

 protected:
  Json _interval_seconds() const override;
  bool _run_on_start() const override { return false; }

 private:
  // One cue per remote address of a batch, handed over in one call.
  void report_batch(HoneyPortAggregator::Batch batch);

  mutable IntervalFloor batch_interval_floor_{std::string(kBatchIntervalKey), kMinBatchIntervalSeconds};
  mutable std::mutex aggregator_mutex_;
  std::shared_ptr<HoneyPortAggregator> _aggregator;
  HoneyPortSeedInstrument::AttemptAggregator inform_;
};

}  // namespace qor
