// Process branch detection and its process model.
//
// The process model: the records of a process, its connections and their
// ends, the version facts of its executable, and the data of a
// process-branch cue; their construction from process record mappings,
// live processes and connection entries; and the process branch aggregate,
// which gathers processes and answers a source process's branch (the
// source, its ancestors nearest first, then its descendants in preorder).
//
// Records are plain values whose JSON member order and text form follow
// their field order. Aggregates hold shared records (a later merge of
// attributions is seen through them), are built and read on one thread and
// take no lock. The converters keep no state; on this agent the executable
// version facts exist only on Windows hosts, so the lookup answers none.
//
// Detection: five stateless filters (remote address, executable with an
// outbound connection, parent of child, executable name, file-version
// information) with their built-in lists; the branch consumer instrument,
// which binds four of them to their setting lists at begin, tests and
// gathers branches for its producers and sends one "qor.Auditing.
// ProcessBranch" cue per suspicious process; and the producer base.
//
// Threads: the consumer owns no thread and holds no lock across a call.
// Each bound filter is published whole through its own slot (a shared
// pointer copied under a short mutex), so a producer thread sees the old
// binding or the new one while begin rebinds on another thread. Records
// and aggregates belong to the call or pass that builds them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "cues/qor_FilterResult.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"
#include "cues/qor_whitelist_cue.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// One end of a connection.
struct FullAddressSchema {
  Json address;
  Json port;
  QOR_RECORD(FullAddressSchema, address, port)
};

// One connection of a process.
struct ConnectionSchema {
  Json protocol;
  Json status;
  FullAddressSchema local;
  std::optional<FullAddressSchema> remote;
  std::optional<std::vector<std::string>> attributions;
  QOR_RECORD(ConnectionSchema, protocol, status, local, remote, attributions)
};

// The version facts of an executable (Windows hosts only).
struct FileVersionInfoSchema {
  Json locale_id;
  Json locale_name;
  Json internal_name;
  Json original_filename;

  static constexpr std::string_view qor_record_module() { return "qor_ProcessBranchAggregateInstruments"; }
  static constexpr std::string_view qor_record_type() { return "FileVersionInfoSchema"; }
  static constexpr auto fields() {
    return std::array<std::string_view, 4>{"locale_id", "locale_name", "internal_name", "original_filename"};
  }
  auto qor_record_values() const { return std::tie(locale_id, locale_name, internal_name, original_filename); }
  Json as_dict() const { return as_dict_recursive(*this); }
  std::string py_repr() const;
  std::string py_str() const { return py_repr(); }
};

// One process.
struct ProcessSchema {
  Json process_id;
  std::optional<std::string> create_time;
  Json parent_process_id;
  Json name;
  Json full_name;
  Json command_line;
  Json current_working_directory;
  Json username;
  std::optional<std::vector<ConnectionSchema>> connections;
  std::optional<std::vector<FileVersionInfoSchema>> file_version_info;
  std::optional<std::vector<std::string>> attributions;
  QOR_RECORD(ProcessSchema, process_id, create_time, parent_process_id, name, full_name, command_line,
             current_working_directory, username, connections, file_version_info, attributions)
};

using ProcessSchemaPtr = std::shared_ptr<ProcessSchema>;

// The data of one process-branch cue.
struct ProcessBranchCueDataSchema {
  Json suspicious_pid;
  std::vector<ProcessSchemaPtr> processes;

  static constexpr std::string_view qor_record_module() { return "qor_ProcessBranchAggregateInstruments"; }
  static constexpr std::string_view qor_record_type() { return "ProcessBranchCueDataSchema"; }
  static constexpr auto fields() { return std::array<std::string_view, 2>{"suspicious_pid", "processes"}; }
  auto qor_record_values() const { return std::tie(suspicious_pid, processes); }
  Json as_dict() const { return as_dict_recursive(*this); }
  std::string py_repr() const;
  std::string py_str() const { return py_repr(); }
};

// The version facts of an executable as a mapping, or none (always none
// off Windows).
std::optional<Json> _get_file_version_info_dict_from_process(const std::optional<std::string>& full_name,
                                                             const Json& process_id,
                                                             const std::optional<std::string>& process_create_time);
std::optional<FileVersionInfoSchema> _file_version_info_schema_from_process_dict(
    const Json& process_dict, const std::optional<std::string>& create_time_str);

// A connection entry as process records carry it (connection_entry_json)
// as a record. Refused: a value that is not a connection entry (TypeError
// "connection[...] has invalid type[...]"), a local or remote end that is
// not a pair (TypeError "laddr/raddr for connection[...] ..."), an empty
// local end (IndexError) and an address family and socket type outside the
// protocol table (ValueError "family, type for connection[...] has unmapped
// value[...]"). The owner pid is not carried.
ConnectionSchema connection_schema_from_psutil_connection(const Json& connection);
ConnectionSchema connection_schema_from_psutil_connection(const SocketConnection& connection);

// A process record mapping (nine keys; "unknown" or null for unreadable
// attributes, a missing key reads as null) as a record. Connections that
// cannot be converted are logged through `logger` and left out; fails only
// when the create time is not a number (TypeError).
ProcessSchema process_schema_from_process_dict(const Json& process_dict, const LoggingBase& logger);
// One read of the nine attributes of a live process (null for unreadable
// ones), converted as above. A null process: TypeError "process cannot be
// None"; errors of the read reach the caller.
ProcessSchema process_schema_from_psutil_process(const Process* process, const LoggingBase& logger);

// Merges `additional_attributions` into the host's names: a host without
// names takes the list as given; otherwise the distinct names of both, the
// present ones first in their order, then the new ones in theirs.
ProcessSchema& _update_attribution_set(ProcessSchema& attribution_host,
                                       const std::vector<std::string>& additional_attributions);
ConnectionSchema& _update_attribution_set(ConnectionSchema& attribution_host,
                                          const std::vector<std::string>& additional_attributions);

class ProcessBranchAggregate : public PyObject {
 public:
  ProcessBranchAggregate() = default;

  std::vector<ProcessSchemaPtr>::const_iterator begin() const { return _collection.begin(); }
  std::vector<ProcessSchemaPtr>::const_iterator end() const { return _collection.end(); }
  std::size_t size() const { return _collection.size(); }
  explicit operator bool() const { return !_collection.empty(); }
  // "<ProcessBranchAggregate Length=3>"
  std::string py_repr() const override;

  bool contains_process_with_id(const Json& process_id) const;
  // Appends the record unless its id is present (or it is null).
  void add_process_schema(ProcessSchemaPtr process_schema);
  // Converts and appends a live process unless its id is present (then the
  // process is not read at all). Conversion errors reach the caller.
  void add_psutil_process(const Process& process, const LoggingBase& logger);
  ProcessSchemaPtr get_by_process_id(const Json& process_id) const;
  std::vector<ProcessSchemaPtr> yield_by_parent_process_id(const Json& parent_process_id) const;
  // Each member with its parent member (null when not a member).
  std::vector<std::pair<ProcessSchemaPtr, ProcessSchemaPtr>> yield_child_and_parent() const;
  // The descendants of `process_id` in preorder, siblings in collection
  // order; ids in `child_already_yielded` are passed over with everything
  // below them, and every id walked is added to it.
  std::vector<ProcessSchemaPtr> _yield_child_processes_of(const Json& process_id,
                                                          std::set<Json>& child_already_yielded) const;
  // The source, its ancestors nearest first, then its descendants; each
  // process once.
  std::vector<ProcessSchemaPtr> yield_branch_by_source_process_id(const Json& process_id) const;
  std::vector<ProcessSchemaPtr> get_branch_by_source_process_id(const Json& process_id) const {
    return yield_branch_by_source_process_id(process_id);
  }

 private:
  std::vector<ProcessSchemaPtr> _collection;
};


using ProcessBranchAggregatePtr = std::shared_ptr<ProcessBranchAggregate>;

// ===================================================================== filters

// The verdict kinds, one per filter.
QOR_ATTRIBUTED_VERDICT(BlacklistedExecutableFromFileInfoFilterResult);
QOR_ATTRIBUTED_VERDICT(BlacklistedRemoteAddressFromOutboundConnectionFilterResult);
QOR_ATTRIBUTED_VERDICT(BlacklistedExecutableWithOutboundConnectionFilterResult);
QOR_ATTRIBUTED_VERDICT(BlacklistedParentOfChildWithOutboundConnectionFilterResult);
QOR_ATTRIBUTED_VERDICT(BlacklistedExecutableFilterResult);

// Internal names from executable version information that count as
// blacklisted (handed to the file-version filter on Windows hosts only).
inline const std::vector<std::string> OUTBOUND_CONNECTION_BLACKLISTED_EXECUTABLE_FROM_FILEINFO_INTERNAL_NAME_LIST{
    "rundll", "DiagWizard"};
inline const std::vector<std::string> OUTBOUND_CONNECTION_BLACKLISTED_PARENT_EXECUTABLE_FROM_FILEINFO_INTERNAL_NAME_LIST{
    "rundll", "DiagWizard"};
inline const std::vector<std::string> BLACKLISTED_EXECUTABLE_FROM_FILEINFO_INTERNAL_NAME_LIST{"mavinject64.exe"};

// The path of the agent's own update script on Windows hosts; matched at the
// start of a command-line element, anything may follow.
inline constexpr std::string_view OBELON_AGENT_UPDATE_PATTERN =
    R"(C\:\\ProgramData\\OrmsteadWorks\\Obelon\\Agent\\Updates\\owk_obelon_agent-[0-9]+\.[0-9]+\.[0-9]+-[a-f0-9]+-win-(32|64)bit-update\\update\.cmd)";
// OBELON_AGENT_UPDATE_PATTERN compiled once, anchored at the start of the
// subject (PCRE2, case-sensitive, with match and depth limits): its
// `search(element)` is true when the element begins with a match.
extern const RegexPattern OBELON_AGENT_UPDATE_RE;

// The built-in trusted networks: 156 IPv4 then 16 IPv6 networks in CIDR
// form, parsed once into address and mask.
extern const std::vector<std::string> REMOTE_ADDRESS_WHITELIST;

// The first entry of REMOTE_ADDRESS_WHITELIST whose network holds the
// address, as written there, or none. An IPv4-mapped IPv6 address counts as
// IPv6; a zone suffix ("%en0") is dropped before parsing. A text that is no
// IP address raises ValueError "'x' does not appear to be an IPv4 or IPv6
// address".
std::optional<std::string> _match_remote_address_whitelist(std::string_view remote_address);

// Where the file-version filter gets its facts and path tests from. This
// build has no reader of Windows version resources: the default answers
// none for the facts and asks this host's file system for the path tests.
struct FileInfoFacts {
  std::function<std::optional<Json>(const std::optional<std::string>& full_name, const Json& process_id,
                                    const std::optional<std::string>& create_time)>
      version_facts;
  std::function<bool(const std::string& path)> is_absolute;
  std::function<bool(const std::string& path)> is_regular_file;
};
// Test hook: replaces the facts source; std::nullopt restores the default.
void set_file_info_facts_for_testing(std::optional<FileInfoFacts> facts);

// The entries without their extensions (the last dot of the final path
// component and what follows, a dot that only dots precede excepted), in
// order, duplicates kept. Memoised process-wide for the 128 most recently
// used inputs; thread-safe.
std::vector<std::string> map_blacklist_to_internal_name_blacklist(const std::vector<std::string>& blacklist);

// Whether an executable is blacklisted by the names its version information
// records. `target_fullname` and `process_create_time` must be text or null
// (TypeError otherwise); off Windows the answer is always "Platform Not
// Supported", nothing read.
BlacklistedExecutableFromFileInfoFilterResult filter_for_blacklisted_executable_from_fileinfo(
    const Json& target_fullname, const Json& process_id, const Json& process_create_time,
    const std::vector<std::string>& executable_blacklist, const std::vector<std::string>& internal_name_blacklist);

// Whether an entry of a whitelist from the settings (a JSON list of texts)
// is exactly `text`. The filters read their whitelists this way: null, or a
// value of another kind (the settings refuse one from outside), spares
// nothing, and entries that are no text are passed over, so a bad whitelist
// never fails a filter and detection stays on.
bool whitelist_contains(const Json& whitelist, std::string_view text);

// Whether a remote address is held by a tip set and not named by the
// whitelist (compared as whole texts).
// `tipper_instrument` is anything with `query_all(address)`; null gives
// "Tipper is Unavailable". A null address is held by no tip set.
template <class Tipper>
BlacklistedRemoteAddressFromOutboundConnectionFilterResult filter_for_blacklisted_remote_address_from_outbound_connection(
    const Json& remote_address_whitelist, const Tipper* tipper_instrument,
    const std::optional<std::string>& remote_address) {
  using Verdict = BlacklistedRemoteAddressFromOutboundConnectionFilterResult;
  const std::string shown = remote_address ? *remote_address : std::string("None");
  if (remote_address && whitelist_contains(remote_address_whitelist, *remote_address)) {
    return Verdict::Discard("RemoteAddress:\"" + shown + "\" is Whitelisted",
                            std::vector<std::string>{"Ormstead Works Remote Address Whitelist"});
  }
  if (tipper_instrument == nullptr) return Verdict::Discard("Tipper is Unavailable");
  std::vector<std::string> attributions;
  if (remote_address) attributions = tipper_instrument->query_all(*remote_address);
  if (attributions.empty()) return Verdict::Discard("RemoteAddress:\"" + shown + "\" is not Blacklisted");
  return Verdict::Retain("RemoteAddress:\"" + shown + "\" is Blacklisted", std::move(attributions));
}

// Whether a process runs an executable of `child_executable_blacklist`
// (lower-case names) and its command is not spared by
// `process_command_whitelist` (a JSON list: "x.*" entries are prefixes,
// others whole commands; a bad list spares nothing, as above). A command
// line that is the text "unknown" counts as none for the whitelist.
BlacklistedExecutableWithOutboundConnectionFilterResult filter_for_blacklisted_executable_with_outbound_connection(
    const std::vector<std::string>& child_executable_blacklist, const Json& process_command_whitelist,
    const ProcessSchema* process);

// Whether an outbound connection's process has a blacklisted parent
// (lower-case names) and is not itself on `child_process_executable_whitelist`
// (a JSON list, compared with the lower-cased child name). Connections to
// the built-in trusted networks and the agent's update script are spared.
// A remote address that is no IP address raises ValueError.
BlacklistedParentOfChildWithOutboundConnectionFilterResult filter_for_blacklisted_parent_of_child_with_outbound_connection(
    const std::vector<std::string>& parent_process_executable_blacklist, const Json& child_process_executable_whitelist,
    const std::optional<std::string>& remote_address, const ProcessSchema* child_process,
    const ProcessSchema* parent_process);

// Whether a process's name (lower-cased) is on `executable_blacklist`
// (lower-case names), or, on Windows hosts, its version information names a
// blacklisted executable.
BlacklistedExecutableFilterResult filter_for_blacklisted_executable(const std::vector<std::string>& executable_blacklist,
                                                                    const ProcessSchema* process);

// ============================================================ consumer, producer

// The bound filters: a filter function with its list arguments fixed.
using RemoteAddressFilter =
    std::function<BlacklistedRemoteAddressFromOutboundConnectionFilterResult(const std::optional<std::string>&)>;
using ExecutableWithOutboundConnectionFilter =
    std::function<BlacklistedExecutableWithOutboundConnectionFilterResult(const ProcessSchema*)>;
using ParentOfChildFilter = std::function<BlacklistedParentOfChildWithOutboundConnectionFilterResult(
    const std::optional<std::string>&, const ProcessSchema*, const ProcessSchema*)>;
using ExecutableFilter = std::function<BlacklistedExecutableFilterResult(const ProcessSchema*)>;

// One published binding: replaced whole, read as a shared copy, so a
// caller keeps the binding it read while another thread replaces it. A
// mutex held only for the pointer copy (the libstdc++ atomic shared
// pointer of this toolchain is opaque to ThreadSanitizer).
template <class T>
class PublishedSlot {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.swap(value);
    }
    // The previous binding (in `value`) is released outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

// A lazy test: each `next()` runs the following filters until one selects.
// Holds the consumer by reference: use it while the consumer lives.
class FilterSelections {
 public:
  using Step = std::function<bool()>;
  explicit FilterSelections(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // True for the next item (a filter selected); false once the steps are
  // used up. A failing filter's error reaches the caller.
  bool next();
  // Whether at least one more item comes (draws at most one).
  bool any() { return next(); }

 private:
  std::vector<Step> steps_;
  std::size_t next_step_ = 0;
};

// The ids of the suspicious processes of one hand-off.
using SourceProcessIds = std::set<int>;

class ProcessBranchAggregateConsumerInstrument;

// The base of every instrument that hands suspicious processes and their
// branches to the branch consumer.
class ProcessBranchAggregateProducerInstrumentAbstract : public InstrumentAbstract {
 public:
  ProcessBranchAggregateProducerInstrumentAbstract() = default;
  // The base has no facility of its own.
  std::optional<std::string> facility() const override { return std::nullopt; }

  // The one branch consumer, set by its post-register hook when this
  // producer is registered after it; null before. Written once at
  // registration, only read afterwards.
  std::shared_ptr<ProcessBranchAggregateConsumerInstrument> process_branch_aggregate_consumer;
};

class ProcessBranchAggregateConsumerInstrument
    : public WantsSettings,
      public WantsTipSets,
      public PostRegisterHookProvider,
      public Instrument<ProcessBranchAggregateConsumerInstrument, CueProducerInstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "ProcessBranchAggregateConsumerInstrument";
  static constexpr std::string_view kFacility = "qor.Auditing.ProcessBranch";
  static constexpr int kVersion = 2;
  static std::vector<std::string> DependencyList() {
    return {"qor.Filtering.OutboundConnections.RemoteAddressWhitelist",
            "qor.Filtering.OutboundConnections.ProcessBinaryBlacklist",
            "qor.Filtering.OutboundConnections.ProcessCommandWhitelist",
            "qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist",
            "qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist",
            "qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist"};
  }

  // `table` null: the process-wide table, looked up at each use (the
  // blacklisted build opens its source there).
  explicit ProcessBranchAggregateConsumerInstrument(std::shared_ptr<ProcessTable> table = nullptr)
      : table_(std::move(table)) {}

  std::optional<int> version() const override { return kVersion; }

  // Gives this consumer to every producer registered after it (the
  // consumer must be held by a shared_ptr).
  void post_register_hook(InstrumentAbstract& instrument) override;
  // True when the tip-set provider and all four bound filters are present.
  bool ready_to_consume_process_branch_aggregate() const;
  // Binds the four filters from the six keys (without a tip-set provider:
  // one debug line, nothing bound). Read failures propagate; filters bound
  // before the failure keep their new binding.
  void begin() override;

  // Runs the four bound filters on one record and merges the names of the
  // selecting ones: remote-address names onto that connection, the rest
  // onto the record. Returns the record.
  ProcessSchema& _apply_attributions(ProcessSchema& process_schema, const ProcessSchema* parent_process_schema);
  // Lazily: remote address, executable with outbound connection, parent of
  // child; one item per selecting filter.
  FilterSelections yield_filter_selected_for_outbound_connection(std::optional<std::string> remote_address,
                                                                 ProcessSchemaPtr process_schema,
                                                                 ProcessSchemaPtr parent_process_schema);
  // One item when the executable filter selects the record.
  FilterSelections yield_filter_selected_for_blacklisted_process(ProcessSchemaPtr process_schema);

  // Lists the live ancestors and descendants of `process`, adds them to the
  // transitory aggregate (a relative that has ended meanwhile is passed
  // over) and puts each attributed record the dominant aggregate lacks into
  // it. A null or empty dominant aggregate is replaced by a new one; the
  // aggregate that received the records is returned. NoSuchProcess when
  // `process` itself has ended, raised before the dominant aggregate or any
  // record is touched.
  [[nodiscard]] ProcessBranchAggregatePtr _aggregate_into_aggregate(ProcessBranchAggregate& transitory_aggregate,
                                                                    const Process& process,
                                                                    ProcessBranchAggregatePtr dominant_aggregate = nullptr);
  // The branch of a process holding an outbound connection, attributed,
  // gathered into the caller's aggregate (or a new one when that is null or
  // empty): use the aggregate returned. NoSuchProcess when the process has
  // ended; the caller's aggregate is then as it was.
  [[nodiscard]] ProcessBranchAggregatePtr aggregate_from_process_schema_for_outbound_addresses(
      ProcessBranchAggregatePtr process_aggregate, const Process& process, ProcessSchemaPtr process_schema,
      ProcessSchemaPtr parent_process_schema);
  // A new attributed aggregate around one blacklisted process, opened live
  // by its id. NoSuchProcess when the process has ended, or when the live
  // process under that id started at another time than the record says (the
  // id was reused).
  [[nodiscard]] ProcessBranchAggregatePtr aggregate_from_process_schema_for_blacklisted_process(
      ProcessSchemaPtr process_schema);

  // One "qor.Auditing.ProcessBranch" cue per id, in set order, with the
  // id's branch in `process_aggregate`. Catches nothing.
  using Instrument::operator();
  void operator()(const SourceProcessIds& source_process_ids, const ProcessBranchAggregate& process_aggregate);
  // Does nothing: the filters stay bound.
  void cease(double timeout_s) override { (void)timeout_s; }

  // The bound filters (null when not bound), each replaced whole.
  std::shared_ptr<const RemoteAddressFilter> _filter_for_blacklisted_remote_address_from_outbound_connection() const {
    return remote_address_filter_.load();
  }
  std::shared_ptr<const ExecutableWithOutboundConnectionFilter>
  _filter_for_blacklisted_executable_with_outbound_connection() const {
    return executable_with_outbound_connection_filter_.load();
  }
  std::shared_ptr<const ParentOfChildFilter> _filter_for_blacklisted_parent_of_child_with_outbound_connection() const {
    return parent_of_child_filter_.load();
  }
  std::shared_ptr<const ExecutableFilter> _filter_for_blacklisted_executable() const {
    return executable_filter_.load();
  }
  // Tests: installs filters of their own (spies) in place of begin's.
  void bind_filters_for_testing(std::shared_ptr<const RemoteAddressFilter> remote_address,
                                std::shared_ptr<const ExecutableWithOutboundConnectionFilter> executable_with_outbound,
                                std::shared_ptr<const ParentOfChildFilter> parent_of_child,
                                std::shared_ptr<const ExecutableFilter> executable);

 private:
  std::shared_ptr<ProcessTable> table() const;

  std::shared_ptr<ProcessTable> table_;
  PublishedSlot<RemoteAddressFilter> remote_address_filter_;
  PublishedSlot<ExecutableWithOutboundConnectionFilter> executable_with_outbound_connection_filter_;
  PublishedSlot<ParentOfChildFilter> parent_of_child_filter_;
  PublishedSlot<ExecutableFilter> executable_filter_;
};

}  // namespace qor
