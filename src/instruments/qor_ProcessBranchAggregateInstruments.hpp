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
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"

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

}  // namespace qor
