#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"

#include <algorithm>

#include "common/qor_errors.hpp"
#include "common/qor_mapping.hpp"
#include "common/qor_state.hpp"

namespace qor {

namespace {

constexpr std::string_view kModule = "qor_ProcessBranchAggregateInstruments";

// Python's name of a value's type, as the refusal texts show it.
std::string py_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float";
    case Json::value_t::binary: return "bytes";
    default: return "int";
  }
}

FullAddressSchema address_of(const Json& pair) {
  if (pair.size() < 2) throw IndexError("tuple index out of range");
  return FullAddressSchema{pair[0], pair[1]};
}

std::string representation(std::string_view type, std::string_view parts,
                           const std::vector<std::pair<std::string, std::string>>& values) {
  return fill_representation_format("<" + std::string(kModule) + "." + std::string(type) + " with " +
                                        std::string(parts) + ">",
                                    values);
}

const std::vector<std::string>& live_attributes() {
  static const std::vector<std::string> names{"pid", "ppid", "create_time", "name", "exe",
                                              "cmdline", "cwd", "username", "net_connections"};
  return names;
}

Json branch_member_or_none(const Json& mapping, const char* key) {
  if (!mapping.is_object()) return Json();
  const auto it = mapping.find(key);
  return it == mapping.end() ? Json() : *it;
}

void merge_attributions(std::optional<std::vector<std::string>>& present, const std::vector<std::string>& more) {
  if (!present || present->empty()) {
    present = more;
    return;
  }
  std::vector<std::string> merged;
  for (const std::vector<std::string>* list : {static_cast<const std::vector<std::string>*>(&*present), &more}) {
    for (const auto& name : *list)
      if (std::find(merged.begin(), merged.end(), name) == merged.end()) merged.push_back(name);
  }
  present = std::move(merged);
}

}  // namespace

std::string FileVersionInfoSchema::py_repr() const {
  return representation("FileVersionInfoSchema",
                        "LocaleID({locale_id}) and LocaleName({locale_name}) and InternalName({internal_name}) and "
                        "OriginalFilename({original_filename})",
                        record_detail::representation_pairs(*this));
}

std::string ProcessBranchCueDataSchema::py_repr() const {
  return representation("ProcessBranchCueDataSchema", "SuspiciousPID({suspicious_pid}) and Processes({processes})",
                        record_detail::representation_pairs(*this));
}

std::optional<Json> _get_file_version_info_dict_from_process(const std::optional<std::string>& full_name,
                                                             const Json& process_id,
                                                             const std::optional<std::string>& process_create_time) {
  (void)full_name;
  (void)process_id;
  (void)process_create_time;
  // The version resource is a Windows facility; this agent has none.
  return std::nullopt;
}

std::optional<FileVersionInfoSchema> _file_version_info_schema_from_process_dict(
    const Json& process_dict, const std::optional<std::string>& create_time_str) {
  const Json exe = branch_member_or_none(process_dict, "exe");
  std::optional<std::string> full_name;
  if (exe.is_string()) full_name = exe.get<std::string>();
  else if (!exe.is_null()) throw TypeError("full_name must be a text or None");
  const std::optional<Json> facts =
      _get_file_version_info_dict_from_process(full_name, branch_member_or_none(process_dict, "pid"), create_time_str);
  if (!facts) return std::nullopt;
  return FileVersionInfoSchema{branch_member_or_none(*facts, "locale_id"), branch_member_or_none(*facts, "locale_name"),
                               branch_member_or_none(*facts, "internal_name"),
                               branch_member_or_none(*facts, "original_filename")};
}

ConnectionSchema connection_schema_from_psutil_connection(const Json& connection) {
  const bool entry = connection.is_object() && connection.contains("family") && connection.contains("type") &&
                     connection.contains("laddr") && connection.contains("raddr") && connection.contains("status");
  if (!entry) {
    throw TypeError("connection[" + py_repr(connection) + "] has invalid type[" + py_type_name(connection) + "]");
  }
  const Json& laddr = connection["laddr"];
  const Json& raddr = connection["raddr"];
  if (!laddr.is_array())
    throw TypeError("laddr for connection[" + py_repr(connection) + "] has invalid type[" + py_type_name(laddr) + "]");
  FullAddressSchema local = address_of(laddr);
  if (!raddr.is_array())
    throw TypeError("raddr for connection[" + py_repr(connection) + "] has invalid type[" + py_type_name(raddr) + "]");
  const Json& family = connection["family"];
  const Json& type = connection["type"];
  const auto& table = protocol_type_map();
  const auto it = family.is_number_integer() && type.is_number_integer()
                      ? table.find({family.get<int>(), type.get<int>()})
                      : table.end();
  if (it == table.end()) {
    throw ValueError("family, type for connection[" + py_repr(connection) + "] has unmapped value[" +
                     py_repr(family) + ", " + py_repr(type) + "]");
  }
  std::optional<FullAddressSchema> remote;
  if (!raddr.empty()) remote = address_of(raddr);
  return ConnectionSchema{it->second, connection["status"], std::move(local), std::move(remote), std::nullopt};
}

ConnectionSchema connection_schema_from_psutil_connection(const SocketConnection& connection) {
  return connection_schema_from_psutil_connection(connection_entry_json(connection));
}

ProcessSchema process_schema_from_process_dict(const Json& process_dict, const LoggingBase& logger) {
  const std::optional<std::string> create_time = isoformat_process_create_time(process_dict);

  std::optional<std::vector<ConnectionSchema>> connections;
  const Json entries = branch_member_or_none(process_dict, "net_connections");
  if (entries.is_array() && !entries.empty()) {
    connections.emplace();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      try {
        connections->push_back(connection_schema_from_psutil_connection(entries[i]));
      } catch (const std::exception& error) {
        logger._logger_exception(
            "ProcessSchemaFromProcessDict Progressing with Iteration(%i/%i) and Step(TranslateConnection) and "
            "UnexpectedException(%s).",
            i, entries.size(), error);
      }
    }
  }

  std::vector<FileVersionInfoSchema> file_version_info;
  const Json exe = branch_member_or_none(process_dict, "exe");
  if (!exe.is_null() && !(exe.is_string() && exe.get_ref<const std::string&>() == "unknown")) {
    try {
      if (auto facts = _file_version_info_schema_from_process_dict(process_dict, create_time)) {
        logger._logger_verbose("ProcessSchemaFromProcessDict Progressing with Step(FileVersionInfo::%s).",
                               facts->py_repr());
        file_version_info.push_back(std::move(*facts));
      } else {
        logger._logger_verbose("ProcessSchemaFromProcessDict Progressing with Step(FileVersionInfo::NotFound).");
      }
    } catch (const std::exception& error) {
      logger._logger_exception(
          "ProcessSchemaFromProcessDict Progressing with Step(FileVersionInfo) and UnexpectedException(%s).", error);
    }
  }

  ProcessSchema out;
  out.process_id = branch_member_or_none(process_dict, "pid");
  out.create_time = create_time;
  out.parent_process_id = branch_member_or_none(process_dict, "ppid");
  out.name = branch_member_or_none(process_dict, "name");
  out.full_name = exe;
  out.command_line = branch_member_or_none(process_dict, "cmdline");
  out.current_working_directory = branch_member_or_none(process_dict, "cwd");
  out.username = branch_member_or_none(process_dict, "username");
  out.connections = std::move(connections);
  out.file_version_info = std::move(file_version_info);
  return out;
}

ProcessSchema process_schema_from_psutil_process(const Process* process, const LoggingBase& logger) {
  if (!process) throw TypeError("process cannot be None");
  return process_schema_from_process_dict(process->as_dict(live_attributes(), Json()), logger);
}

ProcessSchema& _update_attribution_set(ProcessSchema& attribution_host,
                                       const std::vector<std::string>& additional_attributions) {
  merge_attributions(attribution_host.attributions, additional_attributions);
  return attribution_host;
}

ConnectionSchema& _update_attribution_set(ConnectionSchema& attribution_host,
                                          const std::vector<std::string>& additional_attributions) {
  merge_attributions(attribution_host.attributions, additional_attributions);
  return attribution_host;
}

// ---------------------------------------------------------------- aggregate

std::string ProcessBranchAggregate::py_repr() const {
  return "<ProcessBranchAggregate Length=" + std::to_string(_collection.size()) + ">";
}

bool ProcessBranchAggregate::contains_process_with_id(const Json& process_id) const {
  return get_by_process_id(process_id) != nullptr;
}

void ProcessBranchAggregate::add_process_schema(ProcessSchemaPtr process_schema) {
  if (!process_schema || contains_process_with_id(process_schema->process_id)) return;
  _collection.push_back(std::move(process_schema));
}

void ProcessBranchAggregate::add_psutil_process(const Process& process, const LoggingBase& logger) {
  if (contains_process_with_id(Json(process.pid()))) return;
  _collection.push_back(std::make_shared<ProcessSchema>(process_schema_from_psutil_process(&process, logger)));
}

ProcessSchemaPtr ProcessBranchAggregate::get_by_process_id(const Json& process_id) const {
  for (const auto& member : _collection)
    if (member->process_id == process_id) return member;
  return nullptr;
}

std::vector<ProcessSchemaPtr> ProcessBranchAggregate::yield_by_parent_process_id(const Json& parent_process_id) const {
  std::vector<ProcessSchemaPtr> out;
  for (const auto& member : _collection)
    if (member->parent_process_id == parent_process_id) out.push_back(member);
  return out;
}

std::vector<std::pair<ProcessSchemaPtr, ProcessSchemaPtr>> ProcessBranchAggregate::yield_child_and_parent() const {
  std::vector<std::pair<ProcessSchemaPtr, ProcessSchemaPtr>> out;
  for (const auto& member : _collection) out.emplace_back(member, get_by_process_id(member->parent_process_id));
  return out;
}

std::vector<ProcessSchemaPtr> ProcessBranchAggregate::_yield_child_processes_of(
    const Json& process_id, std::set<Json>& child_already_yielded) const {
  // Process trees have no depth bound: an explicit stack of sibling lists
  // keeps the preorder without recursion.
  struct Level {
    std::vector<ProcessSchemaPtr> children;
    std::size_t next = 0;
  };
  std::vector<ProcessSchemaPtr> out;
  std::vector<Level> stack;
  stack.push_back(Level{yield_by_parent_process_id(process_id)});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    ProcessSchemaPtr member = level.children[level.next++];
    if (child_already_yielded.count(member->process_id)) continue;
    out.push_back(member);
    child_already_yielded.insert(member->process_id);
    stack.push_back(Level{yield_by_parent_process_id(member->process_id)});
  }
  return out;
}

std::vector<ProcessSchemaPtr> ProcessBranchAggregate::yield_branch_by_source_process_id(const Json& process_id) const {
  std::vector<ProcessSchemaPtr> out;
  std::set<Json> already_yielded;
  if (ProcessSchemaPtr current = get_by_process_id(process_id)) {
    out.push_back(current);
    already_yielded.insert(current->process_id);
    while (current->process_id != current->parent_process_id) {
      ProcessSchemaPtr parent = get_by_process_id(current->parent_process_id);
      if (!parent || already_yielded.count(parent->process_id)) break;
      out.push_back(parent);
      already_yielded.insert(parent->process_id);
      current = parent;
    }
  }
  std::set<Json> child_already_yielded;
  for (auto& member : _yield_child_processes_of(process_id, child_already_yielded)) {
    if (already_yielded.insert(member->process_id).second) out.push_back(std::move(member));
  }
  return out;
}

}  // namespace qor
