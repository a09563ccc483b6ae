// The blacklisted executable consumer of process auditing: accepts each new
// process whose name the branch consumer's executable filter selects (on
// macOS: a name on "qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist")
// and reports it with its branch, through the branch consumer, as one
// "qor.Auditing.ProcessBranch" cue.
//
// The audit runs in four logged steps (get the id, convert the record,
// build the branch, hand it over); a failing step is logged at debug level
// and ends the audit quietly. The instrument keeps no state of its own:
// lists, filter, branch and cue belong to the branch consumer. Every
// operation runs on the auditing provider's thread; begin and cease do
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/qor_pytext.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"

namespace qor {

class BlacklistedBinaryNameProcessAuditingInstrument
    : public ProcessAuditingConsumerInstrumentAbstract,
      public Instrument<BlacklistedBinaryNameProcessAuditingInstrument,
                        Lazy<ProcessBranchAggregateProducerInstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "BlacklistedBinaryNameProcessAuditingInstrument";
  static constexpr std::string_view kFacility = "qor.Auditing.Processes.Blacklisted";
  static std::vector<std::string> DependencyList() { return {}; }

  // Its rules are the branch consumer's: never "updated" here.
  bool is_rule_set_updated() override { return false; }
  // True while the branch consumer is present and ready.
  bool ready_to_consume_process() override;
  // Converts the record and asks the consumer's blacklisted test.
  bool filter_process(const Json& process) override;
  // The four contained steps.
  void _audit_process(const Json& process);
  // The call operation on an accepted record.
  void consume(const Json& process) override;
};

}  // namespace qor
