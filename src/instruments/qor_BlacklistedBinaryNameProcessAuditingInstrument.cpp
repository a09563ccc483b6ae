/*
 * Takes one process record through four steps: read its pid, turn it into a schema, let the
 * consumer build an aggregate from that, and hand the aggregate back to the consumer with the pid.
 * consume drives this and logs a failing step instead of raising it, whereas filter_process lets
 * its exceptions reach the caller. The consumer has to be set for both; ready_to_consume_process
 * answers false while it is not.
 */
#include "instruments/qor_BlacklistedBinaryNameProcessAuditingInstrument.hpp"

#include <exception>
#include <memory>
#include <optional>

#include "common/qor_errors.hpp"

namespace qor {

namespace {
namespace blacklisted_detail {

// The messages of one audit step.
struct StepLines {
  const char* next;
  const char* success;
  // Takes two arguments, the identification and then the error; the other two lines take the
  // identification alone.
  const char* failure;
};

constexpr StepLines kGetProcessId{
    "AuditProcess for %s Progressing with NextStep(Get Process Id).",
    "AuditProcess for %s Progressing with LastStep(Get Process Id) and StepResult(Success).",
    "AuditProcess for %s Progressing with LastStep(Get Process Id) and StepResult(Exception:\"%s\")."};
constexpr StepLines kTransform{
    "AuditProcess for %s Progressing with NextStep(Transform Process Dict).",
    "AuditProcess for %s Progressing with LastStep(Transform Process Dict) and StepResult(Success).",
    "AuditProcess for %s Progressing with LastStep(Transform Process Dict) and StepResult(Exception:\"%s\")."};
constexpr StepLines kAggregate{
    "AuditProcess for %s Progressing with NextStep(Aggregate).",
    "AuditProcess for %s Progressing with LastStep(Aggregate) and StepResult(Success).",
    "AuditProcess for %s Progressing with LastStep(Aggregate) and StepResult(Exception:\"%s\")."};
constexpr StepLines kProduce{
    "AuditProcess for %s Progressing with NextStep(Produce).",
    "AuditProcess for %s Progressing with LastStep(Produce) and StepResult(Success).",
    "AuditProcess for %s Progressing with LastStep(Produce) and StepResult(Exception:\"%s\")."};

// Turns a missing consumer into an exception that the audit steps can log, in place of a null
// dereference. The returned copy keeps the consumer alive for the duration of the call made on it.
std::shared_ptr<ProcessBranchAggregateConsumerInstrument> consumer_or_fail(
    const std::shared_ptr<ProcessBranchAggregateConsumerInstrument>& consumer) {
  if (!consumer) throw AttributeError("'NoneType' object has no attribute 'ready_to_consume_process_branch_aggregate'");
  return consumer;
}

}  // namespace blacklisted_detail
}  // namespace

bool BlacklistedBinaryNameProcessAuditingInstrument::ready_to_consume_process() {
  if (!process_branch_aggregate_consumer) return false;
  return process_branch_aggregate_consumer->ready_to_consume_process_branch_aggregate();
}

bool BlacklistedBinaryNameProcessAuditingInstrument::filter_process(const Json& process) {
  // Fetched first, so a missing consumer raises before the record is converted.
  auto consumer = blacklisted_detail::consumer_or_fail(process_branch_aggregate_consumer);
  auto process_schema = std::make_shared<ProcessSchema>(process_schema_from_process_dict(process, *this));
  return consumer->yield_filter_selected_for_blacklisted_process(std::move(process_schema)).any();
}

void BlacklistedBinaryNameProcessAuditingInstrument::_audit_process(const Json& process) {
  using namespace blacklisted_detail;
  SourceProcessIds source_process_ids;
  // Runs one step: its failure is logged and ends the audit (false).
  const auto step = [this](const StepLines& lines, auto&& work) -> bool {
    try {
      _logger_verbose(lines.next, identification());
      work();
    } catch (const std::exception& error) {
      // Only exceptions derived from std::exception end here; others pass through to the caller of
      // consume.
      _logger_exception(lines.failure, identification(), error);
      return false;
    }
    return true;
  };

  int process_id = 0;
  if (!step(kGetProcessId, [&] {
        // The key is tested first because operator[] on a const JSON object must not be used with
        // a missing key.
        if (!process.is_object() || !process.contains("pid")) throw KeyError("'pid'");
        const Json& pid = process["pid"];
        // A pid of 4.0 or "4" is refused, not converted: the step logs the TypeError and nothing
        // is produced.
        if (!pid.is_number_integer()) throw TypeError("pid must be an integer, not " + std::string(pid.type_name()));
        process_id = pid.get<int>();
      })) {
    return;
  }
  // Success lines are written after the step has returned true, outside its try block.
  _logger_verbose(kGetProcessId.success, identification());
  source_process_ids.insert(process_id);

  // Declared outside the step because the next step needs the result; it is filled through the
  // lambda's reference capture.
  ProcessSchemaPtr process_schema;
  if (!step(kTransform, [&] {
        process_schema = std::make_shared<ProcessSchema>(process_schema_from_process_dict(process, *this));
      })) {
    return;
  }
  _logger_verbose(kTransform.success, identification());

  ProcessBranchAggregatePtr process_aggregate;
  if (!step(kAggregate, [&] {
        process_aggregate = consumer_or_fail(process_branch_aggregate_consumer)
                                ->aggregate_from_process_schema_for_blacklisted_process(process_schema);
      })) {
    return;
  }
  _logger_verbose(kAggregate.success, identification());

  if (!step(kProduce, [&] { (*consumer_or_fail(process_branch_aggregate_consumer))(source_process_ids, *process_aggregate); })) {
    return;
  }
  _logger_verbose(kProduce.success, identification());
}

void BlacklistedBinaryNameProcessAuditingInstrument::consume(const Json& process) {
  _logger_verbose("Call for %s Progressing.", identification());
  _audit_process(process);
  // Also written after a failed step, since _audit_process then returns normally. The success line
  // of the Produce step is what shows that the aggregate was handed over.
  _logger_verbose("Call for %s is Complete.", identification());
}

}  // namespace qor
