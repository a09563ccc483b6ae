// The process auditing provider and the contract of its process consumers.
//
// ProcessAuditingProviderInstrument watches the process table on its own
// periodic thread. Each tick asks every collected consumer whether it is
// ready, asks the ready ones (in order, until one says yes) whether their
// rules changed, enumerates the processes by identity ("812~600.0"), reads a
// full process record for each process the last completed tick did not
// record running the program it runs now (for every process after a rule
// change, and on the first tick after each begin; exec keeps the identity,
// so the identity pass also reads what exec changes, from the same file), offers each record to the first ready consumer that
// accepts it, and only after the whole scan calls each chosen consumer with
// its record, one after the other. Every consumer call runs on that thread.
// A record is read only of the process the identity names: when the pid's
// start time has changed by the time it is opened (another process took
// it), the pid is passed over and left out of the seen identities, so the
// next tick reads the new process once, by its own identity.
//
// Consumers are collected by the post-register hook on the registering
// thread while the tick may already run: the list is guarded by a mutex and
// each tick works on a copy. The seen identities are replaced by `begin`
// and by each completed tick under their own mutex. No lock is held while a
// consumer runs. The provider shares ownership of the consumers it collects
// (the manager owns them too); nothing is ever removed from the list.
//
// The process record mapping handed to consumers holds the nine keys of
// kProcessRecordAttributes in that order; an attribute the table would not
// give is the text "unknown" (pid is always given). Connections are the
// table's per-process entries (connection_entry_json).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/qor_pytext.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_IntervalFloor.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// What a process consumer answers. A side interface of an instrument (found
// with dynamic_cast); all four operations run on the provider's thread.
class ProcessAuditingConsumerInstrumentAbstract {
 public:
  virtual ~ProcessAuditingConsumerInstrumentAbstract() = default;
  // Whether the consumer's rules changed since it last answered true (it may
  // refresh its rules while it answers).
  virtual bool is_rule_set_updated() = 0;
  // Whether the consumer takes part in the current tick.
  virtual bool ready_to_consume_process() = 0;
  // Whether the consumer wants this process record.
  virtual bool filter_process(const Json& process) = 0;
  // The call operation: consumes a record this consumer accepted.
  virtual void consume(const Json& process) = 0;
};

// One collected consumer: the instrument and its consumer side.
struct ProcessConsumerRef {
  std::shared_ptr<InstrumentAbstract> instrument;
  ProcessAuditingConsumerInstrumentAbstract* operations = nullptr;
  std::string identification() const { return instrument->identification(); }
  friend bool operator==(const ProcessConsumerRef& a, const ProcessConsumerRef& b) {
    return a.instrument == b.instrument;
  }
};

// The first consumer whose filter_process accepts `process`, or none. A
// failing filter ends the selection: the error reaches the caller.
std::optional<ProcessConsumerRef> _select_consumer_or_none(const std::vector<ProcessConsumerRef>& consumers,
                                                           const Json& process);

// The record attributes, in record order.
const std::vector<std::string>& process_record_attributes();

class ProcessAuditingProviderInstrument
    : public WantsSettings,
      public PostRegisterHookProvider,
      public Instrument<ProcessAuditingProviderInstrument, PeriodicThreaded<InstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "ProcessAuditingProviderInstrument";
  static constexpr std::string_view kFacility = "qor.Auditing.Processes";
  static std::vector<std::string> DependencyList() {
    return {"qor.Auditing.Processes.Disabled", "qor.Auditing.Processes.IntervalSeconds"};
  }
  // The value of a process attribute that could not be read.
  static constexpr std::string_view psutil_process_ad_value = "unknown";

  // One scan result: the chosen consumer (or none), the process identity
  // and the full record (or, for a process passed over as seen, its
  // identity mapping).
  struct ScanTriple {
    std::optional<ProcessConsumerRef> consumer;
    std::string identity;
    Json mapping;
    // The program the identity pass saw the process run (none where the
    // table does not tell).
    std::optional<ProgramMark> program = std::nullopt;
  };
  // The identities a tick recorded, each with the program it ran then.
  using SeenPrograms = std::unordered_map<std::string, std::optional<ProgramMark>>;
  // Whether the process of `identity`, running `program` now, was recorded
  // running that program: a process that executed another program since is
  // new to the consumers, though its identity stays.
  static bool consumed_before(const SeenPrograms& seen, const std::string& identity,
                              const std::optional<ProgramMark>& program);

  // `table` null: the process-wide table, looked up at each use.
  explicit ProcessAuditingProviderInstrument(std::shared_ptr<ProcessTable> table = nullptr);

  // Collects every registered process consumer, in registration order.
  void post_register_hook(InstrumentAbstract& instrument) override;
  // Disabled: one debug line and nothing runs. Otherwise empties the seen
  // identities and starts the periodic thread.
  void begin() override;
  // One tick.
  void operator()() override;

  // The scan: one triple per enumerated process, in enumeration order.
  std::vector<ScanTriple> _iter_filtered_process_consumers(const std::vector<ProcessConsumerRef>& ready_consumers,
                                                           const SeenPrograms& prev_seen_process_ids,
                                                           bool are_rules_updated);

  // For tests and reports: the collected consumers and the seen identities
  // (none before the first begin that started the thread).
  std::vector<ProcessConsumerRef> consumers() const;
  std::optional<std::unordered_set<std::string>> seen_process_ids() const;

 protected:
  Json _interval_seconds() const override;
  bool _run_on_start() const override { return true; }

 private:
  std::shared_ptr<ProcessTable> table() const;

  std::shared_ptr<ProcessTable> table_;
  // A pass lists every process of the host: an interval of 0 would run
  // them back to back on a whole core.
  static constexpr double kMinIntervalSeconds = 1.0;
  mutable IntervalFloor interval_floor_{"qor.Auditing.Processes.IntervalSeconds", kMinIntervalSeconds};
  mutable std::mutex consumers_mutex_;
  std::vector<ProcessConsumerRef> _consumers;
  mutable std::mutex seen_mutex_;
  std::optional<SeenPrograms> _prev_seen_processes;
};

}  // namespace qor
