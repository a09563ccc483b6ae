// The protection-rule consumer: matches each process the auditing provider
// offers against the server's exemption, termination, suspension and
// notification rules ("qor.Protecting.Rules"), kills or suspends the
// matched process where a rule says so, and reports every outcome but an
// exemption as a "qor.Protecting.RuleHandler" cue (version 2).
//
// A rule set is read whole and checked once where it is read (begin and the
// change test): rules, lists and members that break the rule format are
// dropped with one log line, so one malformed rule cannot stop process
// auditing. A dropped exemption is the exception: it may be the one that
// overrides a kill or stop rule, so while any is dropped no Terminate or
// Suspension match is acted on (the filter refuses it with one log line). Rule lists set by local overrides of the four leaf keys take
// effect when the node key holds no value of its own. Names and paths are
// compared after full Unicode lower-casing (ICU). A "filename" entry matches
// the record's name or its executable's base name (a name the process or
// its starter chose does not hide the file it runs); a "fullpath" entry
// matches the executable's path or, where a file is at the entry's path, a
// process that runs that very file (a renamed, linked or bound copy).
//
// The action only ever reaches the process that was matched: the handle
// opened after the scan must carry the record's start time, and the signal
// goes through the table's checked send. It never acts on pid 1, on the
// agent or on the agent's parent (such a match is reported as access
// denied).
//
// Threads: filter, change test, readiness and the call operation run on the
// provider's thread; begin and cease on the registering or restarting
// thread. The rule set and the match cache are each replaced whole under a
// mutex, and each cache operation is atomic. The kill or suspend blocks the
// provider's thread until the table answers.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/qor_pytext.hpp"
#include "common/qor_stringtools.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// True when the two texts are equal after full Unicode lower-casing. Each
// keeps a memo of its last 32 answers.
bool match_spec_filename_default(std::string_view spec_filename, std::string_view process_name);
bool match_spec_fullpath_default(std::string_view spec_fullpath, std::string_view process_exe);

// The base name of an executable's path (the kernel's name of the file it
// executed), none for an empty path or one without a '/'.
std::optional<std::string_view> executable_base_name(std::string_view exe);

// The rule that matched: the list it stood in less "List", and the rule's
// "identifier" and "scope" (null when absent).
struct RuleMatch {
  std::string rule_trigger;
  Json rule_identifier;
  Json rule_scope;
  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// A rule mapping checked against the rule format, ready for matching.
struct ProtectionRuleSet {
  struct Spec {
    std::optional<std::string> filename;  // lower-cased
    std::optional<std::string> fullpath;  // lower-cased
    std::optional<std::string> fullpath_given;  // as the rule gives it
    // The file at `fullpath_given` when the rules were last read, none when
    // there was none: a process running that very file matches, under
    // whatever name it was started.
    std::optional<FileIdentity> file;
  };
  struct Rule {
    Json identifier;
    Json scope;
    std::vector<Spec> specs;
  };
  // The mapping as checked (what was dropped is gone).
  Json mapping;
  // The four lists in precedence order.
  std::array<std::vector<Rule>, 4> lists;
  // Entries of every member (the readiness count).
  long long aggregate_rule_count = 0;
  // How many rules, lists and members were dropped, and what they were.
  long long dropped = 0;
  std::vector<std::string> dropped_reasons;
  // True when an exemption rule, or the exemption list itself, was dropped.
  // An exemption that cannot be read may be the one that overrides a kill or
  // stop rule, so matching then refuses every Terminate and Suspension match.
  bool exemptions_damaged = false;

  // Checks `rules` (any JSON): a rule that is not an object, whose "specs"
  // is not a list, or that holds a "specs" entry that is not an object or whose
  // "filename"/"fullpath" is not text is dropped; a list member that is not
  // a list is dropped; any other member without an entry count (a number, a
  // boolean) is dropped. A value that is not an object keeps nothing.
  // Whatever is dropped from "ExemptionList" sets `exemptions_damaged`.
  static ProtectionRuleSet from_json(const Json& rules);
};

// The trigger of each list, in precedence order.
inline constexpr std::array<std::string_view, 4> kRuleListPrecedence{"ExemptionList", "TerminateList",
                                                                     "SuspensionList", "NotificationList"};

// The failure texts of the action's error kinds.
inline constexpr std::string_view kZombieProcessFailure = "ProcessTable.ZombieProcess";
inline constexpr std::string_view kNoSuchProcessFailure = "ProcessTable.NoSuchProcess";
inline constexpr std::string_view kAccessDeniedFailure = "ProcessTable.AccessDenied";
// Any other failure of the table (no descriptor to spare, for one): the
// action was not taken, and the process is offered again at the next tick.
inline constexpr std::string_view kProcessTableErrorFailure = "ProcessTable.ProcessTableError";

class ProtectionRuleHandlingProcessAuditingInstrument
    : public WantsSettings,
      public ProcessAuditingConsumerInstrumentAbstract,
      public Instrument<ProtectionRuleHandlingProcessAuditingInstrument, CueProducerInstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "ProtectionRuleHandlingProcessAuditingInstrument";
  static constexpr std::string_view kFacility = "qor.Protecting.RuleHandler";
  static constexpr int kVersion = 2;
  static std::vector<std::string> DependencyList() {
    return {"qor.Auditing.Processes.Provider",          "qor.Protecting.Rules",
            "qor.Protecting.Rules.ExemptionList",       "qor.Protecting.Rules.TerminateList",
            "qor.Protecting.Rules.SuspensionList",      "qor.Protecting.Rules.NotificationList"};
  }

  // `table` null: the process-wide table, looked up at each use.
  explicit ProtectionRuleHandlingProcessAuditingInstrument(std::shared_ptr<ProcessTable> table = nullptr);

  std::optional<int> version() const override { return kVersion; }
  // Reads the rules and empties the match cache.
  void begin() override;
  // Does nothing.
  void cease(double timeout_s) override;

  // The process identity of a record, "812~600.0".
  static std::string _get_attempt_id(const Json& process);

  bool is_rule_set_updated() override;
  bool ready_to_consume_process() override;
  bool filter_process(const Json& process) override;
  // The match of `process` under the current rules, or none. Fails with a
  // ValueError for a Terminate or Suspension match while the exemptions are
  // damaged, as a filter that meets a broken rule fails: nothing is acted on.
  // `filter_process` answers false for it with one log line.
  std::optional<RuleMatch> _filter_process(const Json& process) const;
  // Acts on an accepted process and reports it.
  void consume(const Json& process) override;

  // For tests: the rule mapping last read (none before any read) and the
  // match cache (none before the first begin).
  std::optional<Json> rules() const;
  std::optional<std::unordered_map<std::string, RuleMatch>> cache() const;

 private:
  // The rule mapping as the settings give it, leaf overrides honoured.
  Json read_rules() const;
  // Checks, logs what was dropped and installs a freshly read rule set.
  void install_rules(const Json& raw);
  std::shared_ptr<const ProtectionRuleSet> current_rules() const;
  std::optional<RuleMatch> take_cached(const std::string& attempt_id);
  // The file the process of `process` runs, none when it cannot be read or
  // the pid is another process's by now.
  std::optional<FileIdentity> running_file_of(const Json& process) const;
  // {"success": null} or {"failure": [kind]} of acting on `process`;
  // `not_taken` holds the table's error when the action could not be tried.
  Json act(const Json& process, int pid, int signal, std::exception_ptr& not_taken) const;
  std::shared_ptr<ProcessTable> table() const;

  std::shared_ptr<ProcessTable> table_;
  mutable std::mutex rules_mutex_;
  std::shared_ptr<const ProtectionRuleSet> _rules;  // null: nothing read yet
  std::string _str_rules_old = "None";
  // The text of the last rule mapping whose dropped parts were logged.
  std::string _str_rules_dropped_logged;
  mutable std::mutex cache_mutex_;
  std::optional<std::unordered_map<std::string, RuleMatch>> _cache;
};

}  // namespace qor
