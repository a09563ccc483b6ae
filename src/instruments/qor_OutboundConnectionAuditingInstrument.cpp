/*
 * Repeats an audit of the host's sockets and gives the selected processes, with their branches, to
 * a consumer. Control runs in a ring: begin arms a one-shot timer, the timer runs a pass, and the
 * pass arms the next timer once its work is done, until cease breaks the chain. Inside a pass each
 * socket entry goes through ever costlier tests, and one aggregate is threaded from entry to entry
 * through the consumer. Timer, generation, filter list and cache pointer are shared under the
 * instrument's mutex, while the cache has its own lock. Settings must be in place before begin,
 * and a shared_ptr must own the instrument, because timers reach it through a weak pointer.
 */
#include "instruments/qor_OutboundConnectionAuditingInstrument.hpp"

#include "core/qor_SerialTimers.hpp"

#include <openssl/evp.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_state.hpp"

namespace qor {

_DuplicationCache::_DuplicationCache(UtcClock utc_clock) : utc_clock_(std::move(utc_clock)) {}

_DuplicationCache::TimePoint _DuplicationCache::now() const {
  // An empty std::function tests false, so a cache built without a clock falls back to the system
  // clock; calling the empty function would throw.
  const TimePoint moment = utc_clock_ ? utc_clock_() : std::chrono::system_clock::now();
  // Expiries are kept to the microsecond.
  return std::chrono::time_point_cast<std::chrono::microseconds>(moment);
}

std::string _DuplicationCache::_get_hash(const std::vector<std::string>& cmdline) {
  std::string joined;
  for (std::size_t i = 0; i < cmdline.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += cmdline[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and writes the size to length. The check for 32 keeps every
  // key the same width.
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  // The digest may hold zero bytes, so the string is built with an explicit length; without it the
  // key would end at the first zero.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Test and record happen under one hold of the lock, so two threads checking the same new pair
// cannot both see it as new. Example: a check at 00:00 records expiry 12:00 and returns false, one
// at 11:00 returns true, one at 13:00 removes the pair and returns false, and one at 13:05 records
// it until 01:05.
bool _DuplicationCache::is_duplicate(const std::vector<std::string>& command_line, const std::string& remote_address) {
  const std::string key = _get_hash(command_line);
  const TimePoint moment = now();
  std::lock_guard<std::mutex> lock(_cache_lock);
  auto found = _cache.find(key);
  if (found == _cache.end()) {
    _cache[key].emplace(remote_address, _get_duplication_cache_expiration(moment));
    return false;
  }
  auto& addresses = found->second;
  auto address = addresses.find(remote_address);
  if (address == addresses.end()) {
    addresses.emplace(remote_address, _get_duplication_cache_expiration(moment));
    return false;
  }
  // The comparison is strict: a check at the exact moment of expiry still counts as a duplicate.
  if (moment > address->second) {
    // This may leave the hash with an empty address map. The next check then takes the
    // missing-address branch above, and sweep or forget can drop the hash.
    addresses.erase(address);
    return false;
  }
  return true;
}

// A pair that is not recorded is ignored, so callers need not know whether the check really stored
// it.
void _DuplicationCache::forget(const std::vector<std::string>& command_line, const std::string& remote_address) {
  const std::string key = _get_hash(command_line);
  std::lock_guard<std::mutex> lock(_cache_lock);
  auto found = _cache.find(key);
  if (found == _cache.end()) return;
  found->second.erase(remote_address);
  if (found->second.empty()) _cache.erase(found);
}

// Example: a pair recorded at 00:00 expires at 12:00. A sweep at 24:00 has its horizon at 12:00
// and keeps the pair, since only earlier expiries go; a sweep a moment later drops it.
void _DuplicationCache::sweep() {
  const TimePoint horizon = now() - _cache_entry_ttl;
  std::lock_guard<std::mutex> lock(_cache_lock);
  for (auto hash = _cache.begin(); hash != _cache.end();) {
    std::erase_if(hash->second, [&](const auto& entry) { return entry.second < horizon; });
    // The loop header has no increment because erase already returns the following element;
    // advancing again would skip one or step past the end.
    hash = hash->second.empty() ? _cache.erase(hash) : std::next(hash);
  }
}

// Counts hashes whose last address was removed by an expired check as well, until they are swept.
std::size_t _DuplicationCache::hash_count() const {
  std::lock_guard<std::mutex> lock(_cache_lock);
  return _cache.size();
}

// Walks every hash under the lock. Expired addresses count until a check or a sweep removes them.
std::size_t _DuplicationCache::address_count() const {
  std::lock_guard<std::mutex> lock(_cache_lock);
  std::size_t count = 0;
  for (const auto& [key, addresses] : _cache) count += addresses.size();
  return count;
}

}  // namespace qor

namespace qor {

namespace {

// The eight attributes read of a process; its connections come from the
// pass's own enumeration.
const std::vector<std::string>& record_attributes() {
  // A function-local static is built once, even with several threads, and the returned reference
  // stays valid.
  static const std::vector<std::string> names{"pid", "ppid", "create_time", "name", "exe", "cmdline", "cwd", "username"};
  return names;
}

// A list that is no array, such as the null held before begin, matches nothing. The comparison is
// exact, so case matters.
bool listed(const Json& list, const Json& status) {
  if (!list.is_array()) return false;
  for (const Json& item : list)
    if (item == status) return true;
  return false;
}

// The registered consumer as the pass sees it.
class ConsumerAdapter final : public OutboundAuditConsumer {
 public:
  // The shared pointer keeps the consumer alive for as long as the adapter, which covers the whole
  // pass.
  explicit ConsumerAdapter(std::shared_ptr<ProcessBranchAggregateConsumerInstrument> consumer)
      : consumer_(std::move(consumer)) {}
  bool ready_to_consume_process_branch_aggregate() override {
    return consumer_->ready_to_consume_process_branch_aggregate();
  }
  bool selected_for_outbound_connection(const std::string& remote_address, ProcessSchemaPtr process_schema,
                                        ProcessSchemaPtr parent_process_schema) override {
    FilterSelections selections = consumer_->yield_filter_selected_for_outbound_connection(
        remote_address, std::move(process_schema), std::move(parent_process_schema));
    // One step answers the question; the rest of the selections is dropped on return.
    return selections.next();
  }
  ProcessBranchAggregatePtr aggregate_from_process_schema_for_outbound_addresses(
      ProcessBranchAggregatePtr dominant_aggregate, const Process& process, ProcessSchemaPtr process_schema,
      ProcessSchemaPtr parent_process_schema) override {
    return consumer_->aggregate_from_process_schema_for_outbound_addresses(
        std::move(dominant_aggregate), process, std::move(process_schema), std::move(parent_process_schema));
  }
  void consume(const SourceProcessIds& source_process_ids, const ProcessBranchAggregate& aggregate) override {
    (*consumer_)(source_process_ids, aggregate);
  }

 private:
  std::shared_ptr<ProcessBranchAggregateConsumerInstrument> consumer_;
};

}  // namespace

std::chrono::microseconds get_outbound_connection_auditing_interval() {
  // The choice rests on the Windows test alone. Whole seconds convert to microseconds without
  // loss: 15 s becomes 15000000.
  if (!platform_system_is_win()) return std::chrono::seconds(15);
  return std::chrono::seconds(90);
}

OutboundConnectionAuditingInstrument::OutboundConnectionAuditingInstrument(std::shared_ptr<TimerFactory> timers,
                                                                           _DuplicationCache::UtcClock utc_clock)
    // The chain of passes runs on one thread that lives as long as the
    // instrument: a pass re-arms without starting a thread.
    : timers_(timers ? std::move(timers)
                     : std::make_shared<SerialTimerFactory>(std::string(kClassName) + "-" + std::string(kFacility) +
                                                            "-Timer")),
      utc_clock_(std::move(utc_clock)),
      _interval(get_outbound_connection_auditing_interval()) {}

// Once destruction has begun, a timer that fires finds its weak pointer expired and does nothing,
// so the cancel here only spares a useless wake-up.
OutboundConnectionAuditingInstrument::~OutboundConnectionAuditingInstrument() {
  TimerPtr timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer = std::move(_timer);
  }
  if (timer) timer->cancel();
}

// Takes mutex_ itself, and std::mutex is not recursive: calling this, or logging with it, while
// holding mutex_ would deadlock. That is why the log calls in this class stand outside the locked
// blocks.
std::string OutboundConnectionAuditingInstrument::identification() const {
  bool cease_requested = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cease_requested = _cease_requested;
  }
  Json details = Json::object();
  details["CeaseRequested"] = cease_requested;
  // The conversion to a floating-point duration gives seconds, 15.0, instead of the stored
  // microsecond count.
  details["IntervalSeconds"] = std::chrono::duration<double>(_interval).count();
  return _format_identification(details);
}

// The caller must hold mutex_ and must already have moved the old timer out of _timer, since the
// assignment below would otherwise drop it under the mutex. A timer that fires at once still has
// to wait for the mutex before it can re-arm.
TimerPtr OutboundConnectionAuditingInstrument::arm_locked(std::uint64_t generation) {
  const std::string name = thread_name_for("Timer");
  // A strong pointer here would close a ring, from instrument to timer to callback and back, and
  // the instrument would never be destroyed.
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  auto fire = [weak, generation] {
    // The locked pointer keeps the instrument alive until the pass returns, so the destructor
    // cannot run in the middle of it.
    if (auto self = weak.lock()) static_cast<OutboundConnectionAuditingInstrument&>(*self).run_pass(generation);
  };
  TimerPtr timer = timers_->make_timer(std::chrono::duration<double>(_interval).count(), std::move(fire), name);
  _timer = timer;
  // Stays true from now on, which lets cease tell an instrument that was never armed from one
  // whose timer was already taken.
  ever_armed_ = true;
  timer->start();
  return timer;
}

void OutboundConnectionAuditingInstrument::begin() {
  _logger_verbose("Begin for %s Progressing.", identification());
  // Thrown before any state changes, so a failed begin leaves the instrument as it was.
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  // The default of false means auditing runs unless the setting is truthy. A disabled instrument
  // returns here with nothing armed and its earlier state untouched.
  if (py_truthy(settings->get(kDisabledKey, false))) {
    _logger_debug("Begin for %r is Complete with Result(Instrument Disabled).", *this);
    return;
  }
  Json status_filter_list = settings->get(kStatusFilterListKey);
  // Tested before the list is moved into the member, because the local value cannot be relied on
  // afterwards.
  const bool empty = !py_truthy(status_filter_list);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored even when empty, so status_filter_list shows what begin read although no timer is
    // armed.
    _status_filter_list = std::move(status_filter_list);
  }
  if (empty) {
    _logger_debug(
        "Begin for %s is Complete with Result(Failure) and Reason(Empty Connection Status Filter List).",
        identification());
    return;
  }
  TimerPtr previous, armed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each start gets a fresh cache, so pairs seen before a restart are new again. A pass still
    // running holds its own reference to the old cache for the pairs it entered.
    _duplication_cache = std::make_shared<_DuplicationCache>(utc_clock_);
    _cease_requested = false;
    // Must come before arm_locked, so that the new timer carries the new number and a pass of the
    // earlier chain no longer matches.
    ++generation_;
    previous = std::move(_timer);
    armed = arm_locked(generation_);
  }
  // Begin follows a cease, so no earlier timer counts down; should one, it
  // is stopped here.
  if (previous) previous->cancel();
  previous.reset();
  _logger_debug("Begin for %s Progressing with TimerName(%s) and ThreadId(%s).", identification(), armed->name(),
                armed->ident());
  _logger_verbose("Begin for %s is Complete.", identification());
}

// A direct call joins the current chain: it runs a pass on the calling thread and then replaces
// the timer counting down with a new one. Before any begin the generation is 0 and no cease is
// requested, so such a call arms a timer too.
void OutboundConnectionAuditingInstrument::operator()() {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = generation_;
  }
  run_pass(generation);
}

// All three consumer outcomes reach the re-arm: a missing or unready consumer skips the audit but
// keeps the chain going, and _inner_call lets no audit failure out.
void OutboundConnectionAuditingInstrument::run_pass(std::uint64_t generation) {
  _logger_verbose("Call for %s Progressing.", identification());
  const std::shared_ptr<OutboundAuditConsumer> audit_consumer = consumer();
  if (!audit_consumer) {
    _logger_debug(
        "Call for %s Progressing with LastStep(Check ProcessBranchAggregate Consumer) and StepResult(Failure, "
        "Consumer is Empty).",
        identification());
  } else if (!audit_consumer->ready_to_consume_process_branch_aggregate()) {
    _logger_debug(
        "Call for %s Progressing with LastStep(Check ProcessBranchAggregate Consumer) and StepResult(Failure, "
        "Consumer Not Ready).",
        identification());
  } else {
    _inner_call(*audit_consumer);
  }
  TimerPtr previous, armed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag alone would not do. If a pass of generation 3 is running while cease and begin
    // follow each other, the flag is false again, but the generation is 5, so the old pass arms
    // nothing and only the new chain goes on.
    if (!_cease_requested && generation == generation_) {
      previous = std::move(_timer);
      armed = arm_locked(generation);
    }
  }
  // The expired timer is normally this pass's own (cancelling it then does
  // nothing); it is let go outside the mutex.
  if (previous) previous->cancel();
  previous.reset();
  // Null when the chain was ended during the pass; there is then no timer to report.
  if (armed) {
    _logger_debug("Call for %s Progressing with TimerName(%s) and ThreadId(%s).", identification(), armed->name(),
                  armed->ident());
  }
  _logger_verbose("Call for %s is Complete.", identification());
}

void OutboundConnectionAuditingInstrument::cease(double timeout_s) {
  _logger_verbose("Cease for %s Progressing.", identification());
  TimerPtr taken;
  bool ever_armed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Flag, generation and timer change in one step, so a running pass either re-armed before it,
    // and that timer is taken here, or finds the change and stops. The running pass still finishes
    // its audit and hand-off.
    _cease_requested = true;
    ++generation_;
    taken = std::move(_timer);
    ever_armed = ever_armed_;
  }
  // Cancelled and dropped outside the mutex: a finished timer thread is
  // joined here rather than left behind.
  try {
    // Reached when nothing was ever armed. The handler below logs it and the base class is still
    // told to cease. A second cease after a start passes quietly, as ever_armed stays true and
    // taken is null.
    if (!ever_armed) throw AttributeError("'NoneType' object has no attribute 'cancel'");
    if (taken) taken->cancel();
    _logger_verbose("Cease for %s is Complete.", identification());
  } catch (const std::exception& e) {
    _logger_exception("Cease for %s is Progressing with UnexpectedException(%s).", identification(), e);
  }
  taken.reset();
  Instrument::cease(timeout_s);
}

void OutboundConnectionAuditingInstrument::_inner_call(OutboundAuditConsumer& audit_consumer) {
  std::pair<SourceProcessIds, ProcessBranchAggregatePtr> result;
  try {
    result = _audit_outbound_connections(audit_consumer);
  } catch (...) {
    _logger_debug(
        "InnerCall for %s Progressing with LastStep(Audit and Aggregate) and StepResult(Exception:\"%s\").",
        identification(), exception_text(std::current_exception()));
    // Nothing is handed off after a failed audit, not even an empty result.
    return;
  }
  try {
    // The consumer takes a reference, so a null aggregate is replaced by an empty one.
    const ProcessBranchAggregate empty;
    audit_consumer.consume(result.first, result.second ? *result.second : empty);
  } catch (...) {
    _logger_debug("InnerCall for %s Progressing with LastStep(Handoff) and StepResult(Exception:\"%s\").",
                  identification(), exception_text(std::current_exception()));
  }
}

// The records of one pass. A record read here is shared by every entry of
// its process and by every child it is the parent of. The consumer adds
// attributions only to records it gathers, and a gathered process's later
// entries end at the already-gathered test before its record is asked for
// again; as a parent its record is only read.
struct OutboundConnectionAuditingInstrument::PassReads {
  explicit PassReads(const std::vector<SocketConnection>& entries) : snapshot(entries) {}
  // Only a reference: the entries must outlive this object. In the audit both are locals, with the
  // entries declared first and so destroyed last.
  const std::vector<SocketConnection>& snapshot;
  // The connection records per owner, built when the first record needs them.
  std::optional<std::unordered_map<int, std::vector<ConnectionSchema>>> by_pid;
  // The create time in the key keeps two processes apart when one took over the other's pid during
  // the pass. Where it is unknown, the pid alone decides.
  std::map<std::pair<int, std::optional<double>>, ProcessSchemaPtr> records;
};

ProcessSchemaPtr OutboundConnectionAuditingInstrument::read_schema(const Process& process, PassReads& reads) const {
  // Inserts a null slot on first use. If the read throws, the slot stays null and the next request
  // for this process tries again. References into a std::map survive later insertions.
  ProcessSchemaPtr& schema = reads.records[{process.pid(), process.create_time()}];
  if (schema) return schema;
  Json record = process.as_dict(record_attributes(), Json());
  // Connections are not among the attributes read, so the conversion gets an empty list; the real
  // ones are filled in below.
  record["net_connections"] = Json::array();
  auto read = std::make_shared<ProcessSchema>(process_schema_from_process_dict(record, *this));
  // The whole table is grouped by owner once, on the first record of the pass, and later records
  // only look up their pid.
  if (!reads.by_pid) {
    reads.by_pid.emplace();
    for (const SocketConnection& entry : reads.snapshot) {
      if (!entry.pid) continue;
      // Guarded entry by entry, so one that cannot be translated is logged and missing from its
      // owner's list while the rest remain.
      try {
        (*reads.by_pid)[*entry.pid].push_back(connection_schema_from_psutil_connection(entry));
      } catch (const std::exception& error) {
        _logger_exception(
            "ProcessSchemaFromProcessDict Progressing with Step(TranslateConnection) and UnexpectedException(%s).",
            error);
      }
    }
  }
  auto found = reads.by_pid->find(process.pid());
  // The list is copied into the record. A process without sockets, as a parent may be, keeps what
  // the conversion gave it.
  if (found != reads.by_pid->end() && !found->second.empty()) read->connections = found->second;
  // Filled last, so a half-built record is never shared.
  schema = std::move(read);
  return schema;
}

std::pair<SourceProcessIds, ProcessBranchAggregatePtr> OutboundConnectionAuditingInstrument::_audit_outbound_connections(
    OutboundAuditConsumer& audit_consumer) {
  _logger_verbose("AuditOutboundConnections for %s Progressing.", identification());
  SourceProcessIds source_process_ids;
  ProcessBranchAggregatePtr process_branch_aggregate = std::make_shared<ProcessBranchAggregate>();
  std::shared_ptr<ProcessTable> processes;
  std::shared_ptr<SocketTable> sockets;
  {
    // Both tables are copied under the lock and used without it; a change made during the pass
    // takes effect in the next one.
    std::lock_guard<std::mutex> lock(mutex_);
    processes = processes_;
    sockets = sockets_;
  }
  if (!processes) processes = default_process_table();
  if (!sockets) sockets = default_socket_table();
  // The cache is null until a begin has got as far as creating it.
  if (auto cache = duplication_cache()) cache->sweep();

  // The socket table names each socket's owner by pid. The process opened
  // by that pid later is the owner only when it started before the table
  // was read: it then held the pid all along. One that started since took
  // the pid of an owner that ended.
  const std::optional<double> read_from = processes->start_time_now();
  const std::vector<SocketConnection> entries = sockets->connections(_net_connection_kind);
  PassReads reads(entries);
  // The pairs this pass entered in the duplicate cache for the sources it
  // is to hand off, and for the entry under way. A pass that ends before
  // its hand-off takes them out again: none of them was reported.
  struct EnteredPair {
    // Remembered per pair, so the removal reaches the cache that holds the pair even if begin has
    // installed another one since.
    std::shared_ptr<_DuplicationCache> cache;
    std::vector<std::string> command_line;
    std::string remote_address;
  };
  struct EnteredPairs : std::vector<EnteredPair> {
    bool pass_complete = false;
    // Runs on every way out, including an exception, and so undoes the pairs of a pass that was
    // cut short without a handler at each throwing call.
    ~EnteredPairs() {
      if (pass_complete) return;
      for (const EnteredPair& pair : *this) pair.cache->forget(pair.command_line, pair.remote_address);
    }
  } entered;
  for (const SocketConnection& entry : entries) {
    if (!entry.pid) {
      _logger_verbose("AuditOutboundConnections for %s Progressing with Discarded(No Process Id).", identification());
      continue;
    }
    const int process_id = *entry.pid;
    ConnectionSchema connection;
    try {
      connection = connection_schema_from_psutil_connection(entry);
    } catch (const std::exception& e) {
      _logger_debug(
          "AuditOutboundConnections for %s Progressing with LastIterationStep(TranslateConnection) and "
          "IterationStepResult(Exception:%s).",
          identification(), e);
      continue;
    }
    // Status and remote address are tested before the process is opened, so unwanted sockets cost
    // no process read.
    if (!listed(status_filter_list(), connection.status)) continue;
    if (!connection.remote) continue;
    const Json& remote = connection.remote->address;
    if (remote.is_null() || (remote.is_string() && remote.get_ref<const std::string&>().empty())) {
      _logger_debug(
          "AuditOutboundConnections for %s Progressing with IterationStep(CheckRemoteAddress) and "
          "IterationResult(Discarded::RemoteAddress is None).",
          identification());
      continue;
    }
    // Only the address goes into the pair, not the port: two connections of one command line to
    // different ports of one host are the same pair.
    const std::string remote_address = qor::py_str(remote);
    // Looks in the whole aggregate, not just among the source ids. It comes before the duplicate
    // check, so an entry dropped here puts nothing in the cache.
    if (process_branch_aggregate->contains_process_with_id(Json(process_id))) {
      _logger_debug(
          "AuditOutboundConnections for %s Progressing with IterationStep(CheckExistingProcess) and "
          "IterationResult(Discarded::Process:%i has already been Gathered).",
          identification(), process_id);
      continue;
    }
    // Held in an optional so the handler below can tell a failed open, which costs one entry, from
    // a failed read, which ends the pass.
    std::optional<Process> process;
    ProcessSchemaPtr process_schema;
    try {
      process.emplace(Process::open(processes, process_id));
      // Example: with the table read from 100.0, a process started at 99.9 is accepted, while one
      // started at 100.0 or 100.2 is refused. If either time is unknown the test is skipped.
      if (read_from && process->create_time() && *process->create_time() >= *read_from) {
        throw NoSuchProcess(process_id);
      }
      process_schema = read_schema(*process, reads);
    } catch (const NoSuchProcess& e) {
      // Ended before or while its record was read: this entry only.
      _logger_debug(
          "AuditOutboundConnections for %s Progressing with LastIterationStep(GetProcessById) and "
          "IterationStepResult(Exception:%s).",
          identification(), e);
      continue;
    } catch (const std::exception& e) {
      if (process) throw;  // reading the record failed otherwise: the pass ends
      _logger_debug(
          "AuditOutboundConnections for %s Progressing with LastIterationStep(GetProcessById) and "
          "IterationStepResult(Exception:%s).",
          identification(), e);
      continue;
    }
    const Json& command_line = process_schema->command_line;
    bool entered_pair = false;  // this entry's pair is the last of `entered`
    // A process without a command line bypasses the cache, so it goes on to the filters in each
    // pass where it has a matching socket.
    if (command_line.is_array() && !command_line.empty()) {
      std::vector<std::string> cmdline;
      cmdline.reserve(command_line.size());
      for (const Json& argument : command_line) cmdline.push_back(qor::py_str(argument));
      const std::shared_ptr<_DuplicationCache> cache = duplication_cache();
      if (!cache) throw AttributeError("'NoneType' object has no attribute 'is_duplicate'");
      // The check is not a pure question: a false answer normally means the pair has just been
      // recorded. It must therefore be noted in the list right after, or a failing pass could not
      // take it back.
      if (cache->is_duplicate(cmdline, remote_address)) continue;
      entered.push_back({cache, std::move(cmdline), remote_address});
      entered_pair = true;
    }
    // The entry ends here without a hand-off of its own: a first sighting
    // stays entered (the cache holds pairs whether or not they are selected).
    const auto settle = [&] {
      // Removes the pair from the undo list only, not from the cache, so it stays recorded even if
      // the pass fails later.
      if (entered_pair) entered.pop_back();
    };
    ProcessSchemaPtr parent_process_schema;
    const Json& parent_id = process_schema->parent_process_id;
    // With no integer parent id the entry goes on with a null parent.
    if (parent_id.is_number_integer()) {
      std::optional<Process> parent;
      try {
        parent.emplace(Process::open(processes, parent_id.get<int>()));
        // A parent younger than the child took the pid of one that ended.
        if (parent->create_time() && process->create_time() && *parent->create_time() > *process->create_time()) {
          // Example: a child started at 100 refuses a parent started at 150 but accepts one
          // started at 100 or earlier. The throw lands in the handler just below.
          throw NoSuchProcess(parent->pid());
        }
        parent_process_schema = read_schema(*parent, reads);
      } catch (const NoSuchProcess&) {
        _logger_debug(
            "AuditOutboundConnections for %s Progressing with LastIterationStep(GetParentProcessById) and "
            "IterationStepResult(NoSuchProcess:%i).",
            identification(), parent_id);
        // A parent that has ended does not cost the entry, which goes on without one; other
        // failures to open the parent drop it.
        parent_process_schema = nullptr;
      } catch (const std::exception& e) {
        if (parent) throw;  // reading the parent's record failed otherwise: the pass ends
        _logger_debug(
            "AuditOutboundConnections for %s Progressing with LastIterationStep(GetParentProcessById) and "
            "IterationStepResult(Exception:%s).",
            identification(), e);
        settle();
        continue;
      }
    }
    if (!audit_consumer.selected_for_outbound_connection(remote_address, process_schema, parent_process_schema)) {
      settle();
      continue;
    }
    ProcessBranchAggregatePtr gathered;
    try {
      // The consumer gets the aggregate so far and returns the one to carry on with, so branches
      // build up over the entries.
      gathered = audit_consumer.aggregate_from_process_schema_for_outbound_addresses(
          process_branch_aggregate, *process, process_schema, parent_process_schema);
    } catch (const NoSuchProcess& e) {
      // The source ended after its record was read, before its branch was
      // listed (the aggregate is left as it was): this entry only. Its pair
      // is taken out of the cache again, as it was never reported.
      if (entered_pair) {
        // A reference to the last element, so forget has to run before pop_back destroys it.
        const EnteredPair& pair = entered.back();
        pair.cache->forget(pair.command_line, pair.remote_address);
        entered.pop_back();
      }
      _logger_debug(
          "AuditOutboundConnections for %s Progressing with LastIterationStep(GetProcessById) and "
          "IterationStepResult(Exception:%s).",
          identification(), e);
      continue;
    }
    // Inserted only once aggregation has succeeded, so a source that ended in the meantime leaves
    // no id behind.
    source_process_ids.insert(process_id);
    // A null result becomes an empty aggregate, because the next entry dereferences the pointer
    // without a test.
    process_branch_aggregate = gathered ? std::move(gathered) : std::make_shared<ProcessBranchAggregate>();
  }
  // Set after the last step that can drop or fail an entry; from here the destructor leaves the
  // pairs in the cache.
  entered.pass_complete = true;
  _logger_verbose("AuditOutboundConnections for %s is Complete.", identification());
  return {std::move(source_process_ids), std::move(process_branch_aggregate)};
}

std::shared_ptr<OutboundAuditConsumer> OutboundConnectionAuditingInstrument::consumer() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A test double takes precedence over the registered consumer; setting it to null brings the
    // registered one back.
    if (test_consumer_) return test_consumer_;
  }
  if (!process_branch_aggregate_consumer) return nullptr;
  return std::make_shared<ConsumerAdapter>(process_branch_aggregate_consumer);
}

void OutboundConnectionAuditingInstrument::set_consumer_for_testing(std::shared_ptr<OutboundAuditConsumer> consumer) {
  std::lock_guard<std::mutex> lock(mutex_);
  test_consumer_ = std::move(consumer);
}

// A null table makes the next pass fall back to the default one.
void OutboundConnectionAuditingInstrument::set_tables_for_testing(std::shared_ptr<ProcessTable> processes,
                                                                  std::shared_ptr<SocketTable> sockets) {
  std::lock_guard<std::mutex> lock(mutex_);
  processes_ = std::move(processes);
  sockets_ = std::move(sockets);
}

// Returns a shared reference, so a caller's cache stays valid when begin replaces it.
std::shared_ptr<_DuplicationCache> OutboundConnectionAuditingInstrument::duplication_cache() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _duplication_cache;
}

// Returns a copy, so the caller can walk the list while begin stores another.
Json OutboundConnectionAuditingInstrument::status_filter_list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _status_filter_list;
}

// True from a cease until a begin that really arms; one that returns early leaves it as it was.
bool OutboundConnectionAuditingInstrument::cease_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _cease_requested;
}

// Null before the first arming and from a cease until the next one.
TimerPtr OutboundConnectionAuditingInstrument::current_timer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _timer;
}

}  // namespace qor
