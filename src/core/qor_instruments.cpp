/*
 * Holds the ordered table of instrument rows and walks it lazily, handing out one instance per
 * call of next. A row either creates a single instance or opens a batch that is drained before the
 * walk moves on, and a row whose support check says no is passed over. The walk keeps its whole
 * position in the sequence object, so a new sequence starts from the first row. The helpers at the
 * end write the debug lines and can be used without a sequence.
 */
#include "core/qor_instruments.hpp"

#include <cctype>

#include "common/qor_personality.hpp"
#include "common/qor_state.hpp"
#include "common/qor_util.hpp"
#include "cues/qor_AgentObserverInterfaceInstrument.hpp"
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"
#include "cues/qor_CueSendingInstrumentSupport.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"
#include "instruments/qor_BlacklistedBinaryNameProcessAuditingInstrument.hpp"
#include "instruments/qor_ConnectedUsersInformerInstrument.hpp"
#include "instruments/qor_ContainmentInstrument.hpp"
#include "instruments/qor_HoneyPortInstruments.hpp"
#include "instruments/qor_HostNameInformerInstrument.hpp"
#include "instruments/qor_HostNetworkUsageInformerInstrument.hpp"
#include "instruments/qor_HostPlatformInformerInstrument.hpp"
#include "instruments/qor_ListeningPortAuditingInstrument.hpp"
#include "instruments/qor_OutboundConnectionAuditingInstrument.hpp"
#include "instruments/qor_MemoryProfiler.hpp"
#include "instruments/qor_NetworkInterfaceInformerInstrument.hpp"
#include "instruments/qor_ObelonAgentHeartbeatInstrument.hpp"
#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"
#include "instruments/qor_PowerShellProcessAuditingInstrument.hpp"
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"
#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "instruments/qor_ProtectionRuleHandlingProcessAuditingInstrument.hpp"
#include "settings/qor_ObelonAgentSupportedSettingsInformerInstrument.hpp"

namespace qor {
namespace {

// A function-local static, so the logger is built at its first use and does not depend on the
// order in which globals are initialized.
const LoggingModule& mod_logger() {
  static const LoggingModule logger("qor_instruments");
  return logger;
}

const InstrumentSupportCheckResult kDefaultSupport{true, "Default"};

// Wraps get_response so that it runs when the first next asks for the text, not when the sequence
// is built.
std::function<std::string()> default_personality() {
  return [] { return get_response(); };
}

}  // namespace

const std::vector<InstrumentRow>& registry_rows() {
  // Rows in registry order; each instrument class adds its own line here as
  // it joins the agent:
  //   "Application": prefilter provider, cue sender, tip sets, heartbeat,
  //                  update, supported-settings informer
  //   "Supporting": observer interface
  //   "Informers": host name, connected users, host platform, interfaces,
  //                network usage
  //   "Auditing": branch consumer, outbound connections, listening ports,
  //               process auditing provider, protection rules, PowerShell
  //               (support-checked), blacklisted binary names
  //   "Deception": honey-port aggregator, honey-port seeds (batch)
  //   "Countermeasures": containment, containment watcher
  //   "MemoryProfiling": memory profiler
  static const std::vector<InstrumentRow> rows = [] {
    // Filled once, at the first call, and shared as a constant afterwards. The order here is the
    // order of creation. Rows of one category must stay adjacent: the sequence logs a category
    // whenever it differs from the previous row's, so a split group would be announced twice.
    std::vector<InstrumentRow> r;
    r.push_back(make_row<CuePrefilteringProviderInstrument>("Application"));
    r.push_back(make_row<CueSendingInstrumentSupport>("Application"));
    r.push_back(make_row<TipSetProviderInstrument>("Application"));
    r.push_back(make_row<ObelonAgentHeartbeatInstrument>("Application"));
    r.push_back(make_row<ObelonAgentUpdateInstrument>("Application"));
    r.push_back(make_row<ObelonAgentSupportedSettingsInformerInstrument>("Application"));
    r.push_back(make_row<AgentObserverInterfaceInstrument>("Supporting"));
    r.push_back(make_row<HostNameInformerInstrument>("Informers"));
    r.push_back(make_row<ConnectedUsersInformerInstrument>("Informers"));
    r.push_back(make_row<HostPlatformInformerInstrument>("Informers"));
    r.push_back(make_row<NetworkInterfaceInformerInstrument>("Informers"));
    r.push_back(make_row<HostNetworkUsageInformerInstrument>("Informers"));
    r.push_back(make_row<ProcessBranchAggregateConsumerInstrument>("Auditing"));
    r.push_back(make_row<OutboundConnectionAuditingInstrument>("Auditing"));
    r.push_back(make_row<ListeningPortAuditingInstrument>("Auditing"));
    r.push_back(make_row<ProcessAuditingProviderInstrument>("Auditing"));
    r.push_back(make_row<ProtectionRuleHandlingProcessAuditingInstrument>("Auditing"));
    r.push_back(make_row<PowerShellProcessAuditingInstrument>("Auditing"));  // support-checked: Windows only
    r.push_back(make_row<BlacklistedBinaryNameProcessAuditingInstrument>("Auditing"));
    r.push_back(make_row<HoneyPortAggregatorInstrument>("Deception"));
    r.push_back(make_row<HoneyPortSeedInstrument>("Deception"));
    r.push_back(make_row<ContainmentInstrument>("Countermeasures"));
    r.push_back(make_row<ContainmentWatcherInstrument>("Countermeasures"));
    r.push_back(make_row<MemoryProfiler>("MemoryProfiling"));
    return r;
  }();
  return rows;
}

// Only stores its inputs; null functions are replaced by the defaults. The settings are kept as a
// pointer, so they must outlive the sequence, while the rows are owned by it.
InstrumentSequence::InstrumentSequence(ObelonAgentSettings& settings, std::vector<InstrumentRow> rows,
                                       std::function<Json()> system_mappings,
                                       std::function<std::string()> personality)
    : settings_(&settings),
      rows_(std::move(rows)),
      system_mappings_fn_(system_mappings ? std::move(system_mappings) : std::function<Json()>(get_system_mappings)),
      personality_(personality ? std::move(personality) : default_personality()) {}

InstrumentPtr InstrumentSequence::next() {
  if (finished_) return nullptr;
  try {
    if (!started_) {
      started_ = true;
      // Fetched once per sequence, at the first next, and then passed to every batch row, so all
      // batches work from the same mappings.
      system_mappings_ = system_mappings_fn_();
      report_category("Cross-Platform");
      mod_logger().debug("Register Instrument(Personality) Progressing.");
      mod_logger().debug(personality_());
      mod_logger().debug("Register Instrument(Personality) resulted in Complete.");
    }
    while (true) {
      if (batch_) {
        // Null from a batch means only that this batch is drained, while null from next means the
        // whole list is. An empty batch therefore loops on to the next row instead of returning.
        if (InstrumentPtr instance = batch_()) return instance;
        batch_ = nullptr;
        continue;
      }
      if (next_row_ >= rows_.size()) {
        finished_ = true;
        return nullptr;
      }
      // The index moves on before the row is tried, so each continue below leads to the following
      // row and not to this one again.
      const InstrumentRow& row = rows_[next_row_++];
      // Announced ahead of the support check, so a category appears in the log even when none of
      // its rows is supported.
      if (!last_category_ || *last_category_ != row.category) {
        report_category(row.category);
        last_category_ = row.category;
      }
      if (row.check_support && !check_and_report_support(row, *settings_)) continue;
      // Opening a batch yields nothing yet; the next turn of the loop draws its first instance.
      if (row.batch_iter) {
        batch_ = row.batch_iter(*settings_, system_mappings_);
        continue;
      }
      return row.create();
    }
  } catch (...) {
    // Without this, a caller that caught the exception and asked again would resume at the row
    // after the failed one. Now later calls return null.
    finished_ = true;
    throw;
  }
}

InstrumentSequence iter_instruments(ObelonAgentSettings& settings) {
  // The registry is copied into the sequence, so drawing from it leaves the shared table
  // untouched.
  return iter_instruments(settings, registry_rows());
}

InstrumentSequence iter_instruments(ObelonAgentSettings& settings, std::vector<InstrumentRow> rows,
                                    std::function<Json()> system_mappings,
                                    std::function<std::string()> personality) {
  return InstrumentSequence(settings, std::move(rows), std::move(system_mappings), std::move(personality));
}

void report_category(std::string_view category_name) {
  mod_logger().debug("Register Instrument Category(%s) Progressing.", category_name);
}

namespace {
// Drops one trailing "Instrument", puts a space before each capital and trims the ends:
// "HostNameInformerInstrument" becomes " Host Name Informer" and then "Host Name Informer". The
// word stays when it is not at the end, so "CueSendingInstrumentSupport" gives "Cue Sending
// Instrument Support".
std::string readable_instrument_name(std::string_view class_name) {
  constexpr std::string_view suffix = "Instrument";
  if (class_name.size() >= suffix.size() && class_name.substr(class_name.size() - suffix.size()) == suffix) {
    class_name.remove_suffix(suffix.size());
  }
  std::string spaced;
  for (char c : class_name) {
    // The cast is needed because std::isupper is undefined for negative values, which a plain char
    // can hold.
    if (std::isupper(static_cast<unsigned char>(c))) spaced.push_back(' ');
    spaced.push_back(c);
  }
  const auto first = spaced.find_first_not_of(' ');
  // Reached when nothing is left to show, as for the bare name "Instrument" or an empty one.
  if (first == std::string::npos) return "";
  const auto last = spaced.find_last_not_of(' ');
  return spaced.substr(first, last - first + 1);
}
}  // namespace

std::string _get_instrument_name(std::string_view class_name) {
  // The report and the support lines ask for the same few names again.
  static LruCache<std::string, std::string> memo(64);
  // The readable name depends on the class name alone, so a remembered entry cannot go stale.
  return memo.get_or_make(std::string(class_name),
                          [](const std::string& name) { return readable_instrument_name(name); });
}

void report_support(std::string_view instrument_name, const InstrumentSupportCheckResult& result) {
  std::string description = result.supported ? "Supported" : "Not Supported";
  // A reason is written only for a refusal. The default result's "Default" thus never shows, and a
  // missing or empty reason leaves plain "Not Supported".
  if (!result.supported && result.reason && !result.reason->empty()) {
    description += " with Reason(" + *result.reason + ")";
  }
  // A finished message: no format arguments, so "%" in a name stays.
  mod_logger().debug(std::string(instrument_name) + " is " + description + ".");
}

bool check_and_report_support(const InstrumentRow& row, ObelonAgentSettings& settings) {
  const std::string instrument_name = _get_instrument_name(row.class_name);
  // The sequence calls this only for rows that have a check; the default serves other callers that
  // pass a row without one.
  const InstrumentSupportCheckResult result = row.check_support ? row.check_support(settings) : kDefaultSupport;
  report_support(instrument_name, result);
  return result.supported;
}

}  // namespace qor
