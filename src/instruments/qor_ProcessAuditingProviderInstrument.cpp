/*
 * Scans the process table once per tick and hands each new or re-executed process to the first
 * ready consumer that accepts it. The tick in operator() copies the consumer list and the seen map
 * under their locks, lets _iter_filtered_process_consumers build one triple per process it could
 * handle, stores the new seen map and only then calls the consumers. What ends up in that map
 * decides what the next tick skips, so a process that failed on the way is kept out of it or
 * erased from it and comes up again. begin has to empty the map before the thread starts.
 */
#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"

#include <exception>
#include <utility>

#include "common/qor_mapping.hpp"

namespace qor {

std::optional<ProcessConsumerRef> _select_consumer_or_none(const std::vector<ProcessConsumerRef>& consumers,
                                                           const Json& process) {
  for (const ProcessConsumerRef& consumer : consumers) {
    if (consumer.operations->filter_process(process)) return consumer;
  }
  return std::nullopt;
}

const std::vector<std::string>& process_record_attributes() {
  static const std::vector<std::string> names{"cmdline", "net_connections", "create_time", "cwd",     "exe",
                                              "name",    "pid",             "ppid",        "username"};
  return names;
}

namespace {

// Names both what the identity pass reads and what its mapping holds; the identity text is built
// from that mapping, as in "812~600.0".
const std::vector<std::string>& identity_attributes() {
  static const std::vector<std::string> names{"create_time", "pid"};
  return names;
}

// Whether `process` started when the identity pass says the process it
// listed started (or neither start time is known).
bool is_listed_process(const Json& identity_mapping, const Process& process) {
  const auto listed = identity_mapping.find("create_time");
  const bool listed_known = listed != identity_mapping.end() && listed->is_number();
  // With only one start time known the processes count as different; with both unknown they count
  // as the same. A listed time that could not be read is the text "unknown", hence the number test
  // above.
  if (!listed_known || !process.create_time()) return !listed_known && !process.create_time();
  return listed->get<double>() == *process.create_time();
}

std::vector<std::string> identifications(const std::vector<ProcessConsumerRef>& consumers) {
  std::vector<std::string> out;
  out.reserve(consumers.size());
  for (const auto& c : consumers) out.push_back(c.identification());
  return out;
}

}  // namespace

ProcessAuditingProviderInstrument::ProcessAuditingProviderInstrument(std::shared_ptr<ProcessTable> table)
    : table_(std::move(table)) {}

std::shared_ptr<ProcessTable> ProcessAuditingProviderInstrument::table() const {
  return table_ ? table_ : default_process_table();
}

void ProcessAuditingProviderInstrument::post_register_hook(InstrumentAbstract& instrument) {
  auto* operations = dynamic_cast<ProcessAuditingConsumerInstrumentAbstract*>(&instrument);
  if (!operations) return;
  std::lock_guard lock(consumers_mutex_);
  // The shared pointer keeps the instrument alive, and with it the raw operations pointer, which
  // points into the same object.
  _consumers.push_back(ProcessConsumerRef{instrument.shared_from_this(), operations});
}

std::vector<ProcessConsumerRef> ProcessAuditingProviderInstrument::consumers() const {
  std::lock_guard lock(consumers_mutex_);
  return _consumers;
}

std::optional<std::unordered_set<std::string>> ProcessAuditingProviderInstrument::seen_process_ids() const {
  std::lock_guard lock(seen_mutex_);
  // None means no map was ever set up, which differs from the empty set found right after begin.
  if (!_prev_seen_processes) return std::nullopt;
  std::unordered_set<std::string> ids;
  for (const auto& [identity, program] : *_prev_seen_processes) ids.insert(identity);
  return ids;
}

bool ProcessAuditingProviderInstrument::consumed_before(const SeenPrograms& seen, const std::string& identity,
                                                        const std::optional<ProgramMark>& program) {
  const auto it = seen.find(identity);
  if (it == seen.end()) return false;
  // An unknown program on either side cannot prove an exec, so the identity alone decides and the
  // process counts as consumed. Only two known marks that differ make a recorded identity new
  // again.
  return !program || !it->second || same_program(*it->second, *program);
}

Json ProcessAuditingProviderInstrument::_interval_seconds() const {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  // The setting is read anew at each call and passed through the floor, which is built with a
  // minimum of 1.0 second.
  return interval_floor_.apply(settings->get("qor.Auditing.Processes.IntervalSeconds"), *this, identification());
}

void ProcessAuditingProviderInstrument::begin() {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  if (py_truthy(settings->get("qor.Auditing.Processes.Disabled", false))) {
    _logger_debug("Begin for %r is Complete with Result(Instrument Disabled).", *this);
    return;
  }
  {
    std::lock_guard lock(seen_mutex_);
    // Replaces any map of an earlier run with an empty one, so the first tick treats every process
    // as new. It must come before the thread starts, since a tick runs on start and would
    // otherwise work from the old map.
    _prev_seen_processes.emplace();
  }
  Instrument::begin();
}

std::vector<ProcessAuditingProviderInstrument::ScanTriple>
ProcessAuditingProviderInstrument::_iter_filtered_process_consumers(
    const std::vector<ProcessConsumerRef>& ready_consumers,
    const SeenPrograms& prev_seen_process_ids, bool are_rules_updated) {
  // Holding one table for the whole pass makes the listing and the later opens use the same one,
  // even if the default table is looked up anew elsewhere.
  const std::shared_ptr<ProcessTable> processes = table();
  const Json ad_value(psutil_process_ad_value);
  auto identity_failed = [&](int, const std::exception& error) {
    _logger_exception("IterFilteredProcessConsumer for %s Progressing with UnexpectedException(%s) and "
                      "Step(GetProcessInfo).",
                      identification(), error);
  };
  std::vector<ScanTriple> triples;
  for (ProcessInfo& listed :
       processes->read_all(AttributeSet::from_names(identity_attributes()) | ProcessAttribute::Program,
                           identity_failed)) {
    Json identity_mapping = process_info_to_json(listed, identity_attributes(), ad_value);
    std::string identity = get_unique_id_for_process_dict(identity_mapping);
    if (!are_rules_updated && consumed_before(prev_seen_process_ids, identity, listed.program)) {
      _logger_verbose("IterFilteredProcessConsumer for %s resulted in Success with Decision(Process Previously "
                      "Consumed) and ProcessDictId(%s).",
                      identification(), identity);
      // The program recorded stays the one the consumers were offered.
      std::optional<ProgramMark> recorded = prev_seen_process_ids.at(identity);
      // Where the earlier tick could not tell the program, the mark read now fills the gap, so
      // that a later exec can be noticed. The lookup above cannot fail, because consumed_before
      // has just found the identity.
      if (!recorded) recorded = std::move(listed.program);
      // A skipped process still needs a triple without a consumer: the next seen map is built from
      // the triples alone, and a process left out would look new at the next tick.
      triples.push_back(ScanTriple{std::nullopt, std::move(identity), std::move(identity_mapping), std::move(recorded)});
      continue;
    }
    try {
      const Process process = Process::open(processes, identity_mapping["pid"].get<int>());
      // The record must be the listed process's: a pid that another process
      // took since the listing is passed over until the next tick, which
      // lists that process by its own identity.
      if (!is_listed_process(identity_mapping, process)) throw NoSuchProcess(process.pid());
      // The program mark (the stat line the opening read read and the file
      // the process runs) is read before any other file of the record: a
      // later exec shows at the next tick.
      ProcessInfo read = process.read(AttributeSet::from_names(process_record_attributes()) | ProcessAttribute::Program);
      // The mark read along with the record is the newer one and replaces the listing's; if that
      // read gave none, the listing's mark stays.
      if (read.program) listed.program = std::move(read.program);
      Json record = process_info_to_json(read, process_record_attributes(), ad_value);
      // A filter that throws lands in the catch below, so the process gets no triple, is not
      // recorded as seen and is tried again at the next tick.
      std::optional<ProcessConsumerRef> consumer = _select_consumer_or_none(ready_consumers, record);
      if (consumer) {
        _logger_verbose("IterFilteredProcessConsumer for %s resulted in Success with Decision(Consumer Selected) "
                        "and Consumer(%s) and ProcessDictId(%s).",
                        identification(), consumer->identification(), identity);
      }
      // A record that no consumer accepted is pushed as well. It is then recorded as seen and not
      // read again until the rules change, the process runs another program or begin empties the
      // map.
      triples.push_back(ScanTriple{std::move(consumer), std::move(identity), std::move(record), std::move(listed.program)});
    } catch (const std::exception& error) {
      _logger_exception("IterFilteredProcessConsumer for %s Progressing with UnexpectedException(%s) and "
                        "Step(Select Consumer).",
                        identification(), error);
    }
  }
  return triples;
}

void ProcessAuditingProviderInstrument::operator()() {
  _logger_verbose("Audit for %s Progressing.", identification());
  const std::vector<ProcessConsumerRef> consumers = this->consumers();
  if (consumers.empty()) {
    _logger_verbose("Audit for %s is Complete with Result(Skipped) and Reason(No Registered Consumers).",
                    identification());
    return;
  }
  std::vector<ProcessConsumerRef> ready_consumers;
  for (const auto& consumer : consumers) {
    if (consumer.operations->ready_to_consume_process()) ready_consumers.push_back(consumer);
  }
  // Returning here leaves the seen map untouched, so processes that start while no consumer is
  // ready are still new once one is.
  if (ready_consumers.empty()) {
    _logger_verbose("Audit for %s is Complete with Result(Skipped) and Reason(No Consumers Ready).",
                    identification());
    return;
  }
  _logger_verbose("Audit for %s Progressing with RegisteredConsumerCount(%i) and RegisteredConsumerNames(%s) and "
                  "ReadyConsumerCount(%i) and ReadyConsumerNames(%s).",
                  identification(), consumers.size(), identifications(consumers), ready_consumers.size(),
                  identifications(ready_consumers));
  bool are_rules_updated = false;
  for (const auto& consumer : ready_consumers) {
    if (consumer.operations->is_rule_set_updated()) {
      are_rules_updated = true;
      // Consumers after the first yes are not asked in this tick. Their own change shows at a
      // later tick, which then reads every process again.
      break;
    }
  }
  SeenPrograms snapshot;
  {
    std::lock_guard lock(seen_mutex_);
    // Works on a copy, so the lock is not held during the scan. Without a map the snapshot stays
    // empty and every process is new.
    if (_prev_seen_processes) snapshot = *_prev_seen_processes;
  }
  // The whole scan ends before any consumer is called, so slow consumer work
  // never stretches the enumeration.
  std::vector<ScanTriple> triples = _iter_filtered_process_consumers(ready_consumers, snapshot, are_rules_updated);
  if (triples.empty()) {
    _logger_verbose("Audit for %s is Complete with Reason(No Processes After Filtering).", identification());
    return;
  }
  _logger_verbose("Audit for %s Progressing with SeenProcessesCount(%i).", identification(), triples.size());
  SeenPrograms seen;
  seen.reserve(triples.size());
  // Building the map afresh drops processes that have ended, so it does not grow with the uptime
  // of the host.
  for (const auto& triple : triples) seen.emplace(triple.identity, triple.program);
  const std::size_t total_seen = seen.size();
  {
    std::lock_guard lock(seen_mutex_);
    // Stored before the consumers run, so that the catch below can erase single entries. Storing
    // it afterwards would put a failed process back among the seen ones.
    _prev_seen_processes = std::move(seen);
  }
  long long consumed = 0;
  for (const auto& triple : triples) {
    if (!triple.consumer) continue;
    try {
      triple.consumer->operations->consume(triple.mapping);
      ++consumed;
      _logger_verbose("Audit for %s Progressing with Step(Consume Successful) and ConsumerInstrument(%s).",
                      identification(), triple.consumer->identification());
    } catch (const std::exception& error) {
      _logger_debug("Audit for %s Progressing with UnexpectedException(%s) from ConsumerInstrument(%s).",
                    identification(), error, triple.consumer->identification());
      // A consumer that failed is not done with the process: the next tick
      // offers it again.
      std::lock_guard lock(seen_mutex_);
      // For example, if the consumer throws on "812~600.0", that key goes, consumed_before answers
      // false at the next tick and the record is read and offered again. If begin has replaced the
      // map meanwhile, erasing an absent key does nothing.
      if (_prev_seen_processes) _prev_seen_processes->erase(triple.identity);
    }
  }
  // Only calls that returned normally are counted, while total_seen still includes a process whose
  // consumer failed, as it was taken before the erasing.
  if (consumed > 0) {
    _logger_verbose("Audit for %s is Complete with ConsumedCount(%i) and TotalSeen(%i).", identification(), consumed,
                    total_seen);
  } else {
    _logger_verbose("Audit for %s is Complete with TotalSeen(%i).", identification(), total_seen);
  }
}

}  // namespace qor
