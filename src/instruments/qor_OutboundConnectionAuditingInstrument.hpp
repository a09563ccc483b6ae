// Outbound connection auditing: on a chain of one-shot timers (15 s on
// macOS, measured from the end of the previous pass) one audit pass over the
// host's Internet sockets offers every process holding a connection in a
// configured state to the process branch consumer, and hands the selected
// ids with their branches to it once per pass (also when empty). A command
// line that keeps talking to one remote address is offered again only after
// 12 hours (`_DuplicationCache`). A process that ends during the pass
// costs its own entry only: it is skipped (also once its record is read,
// when its branch can no longer be listed), and a pair its check entered in
// the cache is taken out again.
//
// The end of a pass (cease test and re-arm) is one step under the
// instrument's mutex with respect to `cease` and `begin`: every begin and
// cease raises a generation, and a pass arms its successor only when its
// chain's generation is still current and no cease was requested. Once
// `cease` returns nothing is armed; after a restart exactly one chain runs.
// Timers taken out under the mutex are cancelled and dropped outside it.
// The pass reads the instrument's state afresh at each use.
//
// For its reads the pass parses the kernel's socket tables once: every
// record's connections come from the pass's one enumeration. Each process
// is read once per pass (by pid and create time), however many of its
// sockets the table lists and however often it is a parent: a process that
// holds n connections costs one read and one list of n records, not n.
//
// The table names a socket's owner by pid, and the pass opens that pid
// later: the process opened is taken as the owner only when it started
// before the table was read (it held the pid all along), and a process
// opened by the child's parent pid as its parent only when it is not younger
// than the child. Otherwise the entry is passed over as one whose owner has
// ended, and the parent is none as one that has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_threadingtools.hpp"
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// The outbound duplication cache: for each command line (by the SHA-256
// digest of its space-joined elements, the bytes as stored) the remote
// addresses seen with it, each with an expiry 12 hours after the check
// that recorded it. While a pair's expiry has not passed the pair is a
// duplicate. The window does not slide: a duplicate check leaves the
// expiry alone; the first check after it removes the address (false), the
// next records it again (false), and it is a duplicate again from then on.
// `sweep` (at the start of each pass) drops the addresses whose expiry lies
// more than 12 hours in the past and the command hashes left without
// addresses. One plain mutex guards the maps; the digest and the clock
// reading are taken outside it. Any thread.

class _DuplicationCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using UtcClock = std::function<TimePoint()>;
  static constexpr std::chrono::hours kEntryTtl{12};

  // `utc_clock` (tests) replaces the system wall clock.
  explicit _DuplicationCache(UtcClock utc_clock = nullptr);

  TimePoint _get_duplication_cache_expiration(TimePoint now) const { return now + _cache_entry_ttl; }
  // The raw 32-byte SHA-256 digest of the elements joined by single spaces.
  static std::string _get_hash(const std::vector<std::string>& cmdline);
  // True when the pair is recorded and its expiry has not passed; false
  // when this check recorded it or found its expiry passed (and removed it).
  bool is_duplicate(const std::vector<std::string>& command_line, const std::string& remote_address);
  // Removes the pair (and its command hash when no address is left): a
  // pair that a check entered for a connection that was not reported after
  // all is new again at the next check.
  void forget(const std::vector<std::string>& command_line, const std::string& remote_address);
  // Drops addresses expired more than 12 hours before now, and empty hashes.
  void sweep();

  std::size_t hash_count() const;
  std::size_t address_count() const;

 private:
  TimePoint now() const;

  std::unordered_map<std::string, std::unordered_map<std::string, TimePoint>> _cache;
  mutable std::mutex _cache_lock;
  const std::chrono::microseconds _cache_entry_ttl = kEntryTtl;
  UtcClock utc_clock_;
};

}  // namespace qor

namespace qor {

// What a pass needs of the process branch consumer. The instrument reaches
// the registered consumer through an adapter; tests hand in doubles.
class OutboundAuditConsumer {
 public:
  virtual ~OutboundAuditConsumer() = default;
  virtual bool ready_to_consume_process_branch_aggregate() = 0;
  // Whether a filter selects the connection (filters after the first that
  // selects are not run).
  virtual bool selected_for_outbound_connection(const std::string& remote_address, ProcessSchemaPtr process_schema,
                                                ProcessSchemaPtr parent_process_schema) = 0;
  virtual ProcessBranchAggregatePtr aggregate_from_process_schema_for_outbound_addresses(
      ProcessBranchAggregatePtr dominant_aggregate, const Process& process, ProcessSchemaPtr process_schema,
      ProcessSchemaPtr parent_process_schema) = 0;
  // The hand-off of one pass.
  virtual void consume(const SourceProcessIds& source_process_ids, const ProcessBranchAggregate& aggregate) = 0;
};

// 15 seconds on macOS; other platforms' TCP timed-wait delay lies outside
// this agent, so they take its fallback of 90 seconds.
std::chrono::microseconds get_outbound_connection_auditing_interval();

class OutboundConnectionAuditingInstrument
    : public WantsSettings,
      public Instrument<OutboundConnectionAuditingInstrument, ProcessBranchAggregateProducerInstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "OutboundConnectionAuditingInstrument";
  static constexpr std::string_view kFacility = "qor.Auditing.OutboundConnections";
  static constexpr std::string_view kDisabledKey = "qor.Auditing.OutboundConnections.Disabled";
  static constexpr std::string_view kStatusFilterListKey = "qor.Filtering.OutboundConnections.StatusFilterList";
  static std::vector<std::string> DependencyList() {
    return {std::string(kDisabledKey), std::string(kStatusFilterListKey)};
  }

  // The registry makes it with no arguments; tests hand in fake timers, a
  // UTC clock for the duplication caches and tables.
  // Without a factory, the passes run on a thread of the instrument's own.
  explicit OutboundConnectionAuditingInstrument(std::shared_ptr<TimerFactory> timers = nullptr,
                                                _DuplicationCache::UtcClock utc_clock = nullptr);
  ~OutboundConnectionAuditingInstrument() override;

  // "OutboundConnectionAuditingInstrument[CeaseRequested=False, IntervalSeconds=15.0]".
  std::string identification() const override;
  void begin() override;
  // One pass: the consumer checks, the audit and hand-off, the re-arm.
  void operator()() override;
  // Cancels the armed timer; waits for no pass. `timeout_s` goes on unused.
  void cease(double timeout_s) override;

  // One audit: the selected ids and their branches.
  std::pair<SourceProcessIds, ProcessBranchAggregatePtr> _audit_outbound_connections(OutboundAuditConsumer& consumer);
  // The audit and the hand-off, each failure logged and swallowed.
  void _inner_call(OutboundAuditConsumer& consumer);

  // Tests: a consumer double in place of the registered consumer; tables in
  // place of the process-wide ones.
  void set_consumer_for_testing(std::shared_ptr<OutboundAuditConsumer> consumer);
  void set_tables_for_testing(std::shared_ptr<ProcessTable> processes, std::shared_ptr<SocketTable> sockets);
  std::shared_ptr<_DuplicationCache> duplication_cache() const;
  Json status_filter_list() const;
  bool cease_requested() const;
  TimerPtr current_timer() const;

 private:
  std::shared_ptr<OutboundAuditConsumer> consumer() const;
  void run_pass(std::uint64_t generation);
  TimerPtr arm_locked(std::uint64_t generation);
  // What one pass has read (defined with the pass).
  struct PassReads;
  // The record of an opened process: read once per pass for each pid and
  // create time, later entries of the same process share it.
  ProcessSchemaPtr read_schema(const Process& process, PassReads& reads) const;

  const std::shared_ptr<TimerFactory> timers_;
  const _DuplicationCache::UtcClock utc_clock_;
  const std::string _net_connection_kind = "inet";
  const std::chrono::microseconds _interval;

  mutable std::mutex mutex_;
  Json _status_filter_list = nullptr;
  std::shared_ptr<_DuplicationCache> _duplication_cache;
  bool _cease_requested = false;
  TimerPtr _timer;
  bool ever_armed_ = false;
  std::uint64_t generation_ = 0;
  std::shared_ptr<OutboundAuditConsumer> test_consumer_;
  std::shared_ptr<ProcessTable> processes_;
  std::shared_ptr<SocketTable> sockets_;
};

}  // namespace qor
