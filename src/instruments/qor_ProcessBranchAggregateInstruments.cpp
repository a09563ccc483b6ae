/*
 * Turns live process and connection data into process records, gathers the relatives of a process
 * into one branch, and judges names, commands and remote addresses against configured lists. Raw
 * dictionaries become records first; an aggregate keeps them unique by process id, and the filters
 * answer with Retain or Discard verdicts that carry a reason and attributions. begin() reads six
 * settings, wraps them into four filter closures and stores these in slots; later calls load the
 * slots and raise TypeError if one is still unbound. Attributions from retained verdicts are
 * merged into the records before these enter the resulting aggregate, from which operator()
 * finally produces one cue per source process id.
 */
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"

#include <arpa/inet.h>
#ifndef PCRE2_CODE_UNIT_WIDTH
// pcre2.h needs the code unit width settled before it is included. The guard lets a build that
// already defines the macro keep its value without a redefinition.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/qor_errors.hpp"
#include "common/qor_mapping.hpp"
#include "common/qor_state.hpp"
#include "common/qor_stringtools.hpp"
#include "common/qor_util.hpp"

namespace qor {

namespace {

constexpr std::string_view kModule = "qor_ProcessBranchAggregateInstruments";
// A named object rather than a temporary, so that the command whitelist can be bound by reference
// to either the setting or this empty list without copying.
const Json kNoEntries = Json::array();

// Elements past the second are ignored; fewer than two raise IndexError. An empty remote address
// therefore has to be handled before calling this, as the connection translation does.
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

// These names are the request side of a contract: process_schema_from_process_dict reads the same
// keys out of the resulting dictionary. A new record field fed from a live process needs its name
// here and its read there, otherwise the field stays null.
const std::vector<std::string>& live_attributes() {
  static const std::vector<std::string> names{"pid", "ppid", "create_time", "name", "exe",
                                              "cmdline", "cwd", "username", "net_connections"};
  return names;
}

// A missing key, a null value and a mapping that is no object all come back as null, so callers
// cannot tell them apart. The value is returned as a copy and does not depend on the mapping
// staying alive.
Json branch_member_or_none(const Json& mapping, const char* key) {
  if (!mapping.is_object()) return Json();
  const auto it = mapping.find(key);
  return it == mapping.end() ? Json() : *it;
}

// Union in order of first appearance: present [a, b] and more [b, c] give [a, b, c]. When nothing
// is present yet the new list is taken over as it is, so an empty one still turns an unset field
// into a set, empty field.
void merge_attributions(std::optional<std::vector<std::string>>& present, const std::vector<std::string>& more) {
  if (!present || present->empty()) {
    present = more;
    return;
  }
  std::vector<std::string> merged;
  // The cast gives both pointers the same const type, which the braced list needs to deduce its
  // element type. The result is built in a separate vector because the loop is still reading the
  // present one.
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
  // A null or absent executable path is passed on as no name, while any other non-text value
  // raises TypeError. No facts at all gives no schema; facts that lack a key give a schema with
  // null in that field.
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

// Translates one connection entry, checking in a fixed order: the presence of the five keys, the
// local address, the remote address, then the pair of family and type. The first failed check
// decides the exception, and each message quotes the whole entry, except the IndexError for a
// local address with fewer than two elements.
ConnectionSchema connection_schema_from_psutil_connection(const Json& connection) {
  const bool entry = connection.is_object() && connection.contains("family") && connection.contains("type") &&
                     connection.contains("laddr") && connection.contains("raddr") && connection.contains("status");
  if (!entry) {
    throw TypeError("connection[" + py_repr(connection) + "] has invalid type[" + json_type_name(connection) + "]");
  }
  const Json& laddr = connection["laddr"];
  const Json& raddr = connection["raddr"];
  if (!laddr.is_array())
    throw TypeError("laddr for connection[" + py_repr(connection) + "] has invalid type[" + json_type_name(laddr) + "]");
  FullAddressSchema local = address_of(laddr);
  if (!raddr.is_array())
    throw TypeError("raddr for connection[" + py_repr(connection) + "] has invalid type[" + json_type_name(raddr) + "]");
  const Json& family = connection["family"];
  const Json& type = connection["type"];
  const auto& table = protocol_type_map();
  // The integer checks come before the conversions, so a null or textual family or type is never
  // converted; it takes the same path as an unknown pair and ends in the ValueError below.
  const auto it = family.is_number_integer() && type.is_number_integer()
                      ? table.find({family.get<int>(), type.get<int>()})
                      : table.end();
  if (it == table.end()) {
    throw ValueError("family, type for connection[" + py_repr(connection) + "] has unmapped value[" +
                     py_repr(family) + ", " + py_repr(type) + "]");
  }
  std::optional<FullAddressSchema> remote;
  // An empty remote array means that the socket has no peer. The record then has no remote part,
  // which later makes _apply_attributions skip the connection.
  if (!raddr.empty()) remote = address_of(raddr);
  return ConnectionSchema{it->second, connection["status"], std::move(local), std::move(remote), std::nullopt};
}

ConnectionSchema connection_schema_from_psutil_connection(const SocketConnection& connection) {
  // Goes through the dictionary form on purpose, so both overloads share one set of checks and one
  // mapping.
  return connection_schema_from_psutil_connection(connection_entry_json(connection));
}

// Builds a record from a dictionary and tolerates partial data: a connection that cannot be
// translated, or failing version information, is logged and left out while the rest of the record
// is kept. The creation time is formatted outside those try blocks, so an exception from that step
// reaches the caller.
ProcessSchema process_schema_from_process_dict(const Json& process_dict, const LoggingBase& logger) {
  const std::optional<std::string> create_time = isoformat_process_create_time(process_dict);

  std::optional<std::vector<ConnectionSchema>> connections;
  const Json entries = branch_member_or_none(process_dict, "net_connections");
  if (entries.is_array() && !entries.empty()) {
    // Connections stay unset when the entries are missing or empty. Once there was at least one
    // entry the list is set, even if every translation fails, so an empty list means that entries
    // existed but none could be used.
    connections.emplace();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      try {
        // The try block sits inside the loop so that one bad entry costs only itself: with three
        // entries of which the second throws, the record still gets the first and the third.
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
  // Neither a null path nor the text "unknown" names a file, so the lookup is not attempted for
  // them. Both values still reach the record unchanged as its full name.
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
  // The null check has to come first, because the next line dereferences the pointer. Exceptions
  // from reading the live process are not caught here; _aggregate_into_aggregate relies on seeing
  // NoSuchProcess.
  if (!process) throw TypeError("process cannot be None");
  return process_schema_from_process_dict(process->as_dict(live_attributes(), Json()), logger);
}

// Changes the host in place and returns the same object, so the result is an alias and not a copy.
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

// The first record for an id wins: a null pointer or an id already held is dropped silently.
// Callers use this by adding the record they were given before the live relatives, which keeps
// theirs in place of a newly read one.
void ProcessBranchAggregate::add_process_schema(ProcessSchemaPtr process_schema) {
  if (!process_schema || contains_process_with_id(process_schema->process_id)) return;
  _collection.push_back(std::move(process_schema));
}

void ProcessBranchAggregate::add_psutil_process(const Process& process, const LoggingBase& logger) {
  // The id is checked before the process is read, so a relative that is already held costs no
  // attribute lookup and cannot fail for having ended.
  if (contains_process_with_id(Json(process.pid()))) return;
  _collection.push_back(std::make_shared<ProcessSchema>(process_schema_from_psutil_process(&process, logger)));
}

// A linear scan by JSON equality that returns the shared record itself, not a copy, or nullptr
// when there is none. Changes made through the result are seen by everyone who holds the record.
ProcessSchemaPtr ProcessBranchAggregate::get_by_process_id(const Json& process_id) const {
  for (const auto& member : _collection)
    if (member->process_id == process_id) return member;
  return nullptr;
}

// Keeps insertion order, which fixes the sibling order of the descendant walk. A record that names
// itself as parent is among its own children, so walks built on this need a guard against cycles.
std::vector<ProcessSchemaPtr> ProcessBranchAggregate::yield_by_parent_process_id(const Json& parent_process_id) const {
  std::vector<ProcessSchemaPtr> out;
  for (const auto& member : _collection)
    if (member->parent_process_id == parent_process_id) out.push_back(member);
  return out;
}

// The second element is nullptr when the parent is not in the aggregate. Parents are looked up at
// the time of the call, so this should run only after all relatives have been added.
std::vector<std::pair<ProcessSchemaPtr, ProcessSchemaPtr>> ProcessBranchAggregate::yield_child_and_parent() const {
  std::vector<std::pair<ProcessSchemaPtr, ProcessSchemaPtr>> out;
  for (const auto& member : _collection) out.emplace_back(member, get_by_process_id(member->parent_process_id));
  return out;
}

// Lists the descendants in preorder. With records written as pid/ppid 2/1, 3/1 and 4/2, starting
// from 1 gives 2, 4, 3. The caller's set is both read and extended, and it ends cycles caused by
// self-parenting or reused ids. The starting id is not put into it, so in a cycle the start itself
// can appear in the result; the branch method removes it again.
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
    // This reference is valid only until the push at the end of the loop body, which may
    // reallocate the stack. The position is therefore advanced and the member copied out
    // beforehand, and level is not touched after the push.
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    ProcessSchemaPtr member = level.children[level.next++];
    // A repeated id is skipped together with its subtree, because no new level is pushed for it.
    // That is what makes the loop end on cyclic parent links.
    if (child_already_yielded.count(member->process_id)) continue;
    out.push_back(member);
    child_already_yielded.insert(member->process_id);
    stack.push_back(Level{yield_by_parent_process_id(member->process_id)});
  }
  return out;
}

// Returns the source, then its ancestors from nearest to furthest, then its descendants in
// preorder. For pid/ppid records 10/5, 5/1, 1/0, 11/10 and 12/11 the branch of 10 is 10, 5, 1, 11,
// 12. If the source has no record the ancestor part is empty, yet records that name it as their
// parent are still returned.
std::vector<ProcessSchemaPtr> ProcessBranchAggregate::yield_branch_by_source_process_id(const Json& process_id) const {
  std::vector<ProcessSchemaPtr> out;
  std::set<Json> already_yielded;
  if (ProcessSchemaPtr current = get_by_process_id(process_id)) {
    out.push_back(current);
    already_yielded.insert(current->process_id);
    // The climb ends in three ways: at a record that is its own parent, at a parent without a
    // record, or at an id already visited. The last one stops a loop such as 5/7 and 7/5.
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
    // The descendant walk keeps a set of its own, so an ancestor or the source can turn up there
    // when parent links form a cycle. Inserting into the first set lets such a record through only
    // once.
    if (already_yielded.insert(member->process_id).second) out.push_back(std::move(member));
  }
  return out;
}


// ===================================================================== filters

namespace {
namespace branch_detail {

const std::string kNetworkWhitelist = "Ormstead Works Network Whitelist";

// An address as two 64-bit words (an IPv4 address in the low word).
struct Words {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

Words words_of(const std::array<std::uint8_t, 16>& bytes, int family) {
  Words w;
  if (family == AF_INET) {
    for (std::size_t i = 0; i < 4; ++i) w.low = (w.low << 8) | bytes[i];
    return w;
  }
  for (std::size_t i = 0; i < 8; ++i) w.high = (w.high << 8) | bytes[i];
  for (std::size_t i = 8; i < 16; ++i) w.low = (w.low << 8) | bytes[i];
  return w;
}

// One trusted network: family, address and mask in network byte order,
// and the same as words for the walk.
struct Network {
  int family = AF_INET;
  std::array<std::uint8_t, 16> address{};
  std::array<std::uint8_t, 16> mask{};
  std::size_t length = 4;  // bytes compared: 4 or 16
  // Points at the text handed to parse_network and does not own it, so that string must outlive
  // the network. trusted_networks meets this by iterating over the constant whitelist by
  // reference; a loop over copies would leave the pointer dangling.
  const std::string* text = nullptr;
  Words address_words;
  Words mask_words;
};

// Strict CIDR parse; throws for texts that are no network or have host bits.
Network parse_network(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) throw ValueError("'" + text + "' is not a network");
  const std::string host = text.substr(0, slash);
  // A prefix that does not start with a number makes std::stoi throw its own standard exception
  // rather than a ValueError. Either way, the exception leaves trusted_networks and reaches
  // whoever asked for the match.
  const int prefix = std::stoi(text.substr(slash + 1));
  Network net;
  net.text = &text;
  if (inet_pton(AF_INET, host.c_str(), net.address.data()) == 1) {
    net.family = AF_INET;
    net.length = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), net.address.data()) == 1) {
    net.family = AF_INET6;
    net.length = 16;
  } else {
    throw ValueError("'" + text + "' is not a network");
  }
  if (prefix < 0 || static_cast<std::size_t>(prefix) > net.length * 8) throw ValueError("bad prefix in " + text);
  for (std::size_t i = 0; i < net.length; ++i) {
    // Each byte receives its share of the prefix. For /11 the shares are 8, 3, 0 and 0 bits, which
    // gives the mask bytes 0xFF, 0xE0, 0x00 and 0x00. The final & 0xFF cuts off what the shift
    // pushes beyond the byte.
    const int bits = std::clamp(prefix - static_cast<int>(i * 8), 0, 8);
    net.mask[i] = static_cast<std::uint8_t>(bits == 0 ? 0 : (0xFF << (8 - bits)) & 0xFF);
    // The match compares a masked address with the stored network address. A stored address with
    // bits outside its mask could never be equal to that, so such an entry is rejected here
    // instead of silently matching nothing.
    if ((net.address[i] & ~net.mask[i]) != 0) throw ValueError(text + " has host bits set");
  }
  net.address_words = words_of(net.address, net.family);
  net.mask_words = words_of(net.mask, net.family);
  return net;
}

// Parsed on first use and then kept for the life of the program; the language makes the
// initialization of a local static safe across threads. If one entry throws, the list stays
// uninitialized and the next call parses again. It reads the namespace-scope whitelist, so it must
// not run before that one is constructed.
const std::vector<Network>& trusted_networks() {
  static const std::vector<Network> networks = [] {
    std::vector<Network> out;
    out.reserve(REMOTE_ADDRESS_WHITELIST.size());
    for (const std::string& text : REMOTE_ADDRESS_WHITELIST) out.push_back(parse_network(text));
    return out;
  }();
  return networks;
}

[[noreturn]] void invalid_address(std::string_view remote_address) {
  throw ValueError(py_repr(Json(std::string(remote_address))) + " does not appear to be an IPv4 or IPv6 address");
}

// The lower-cased text of a name field, none for null or "" (a name that
// is no text fails as Python's lower() would).
std::optional<std::string> lowered_name(const Json& name) {
  if (name.is_null()) return std::nullopt;
  if (!name.is_string()) throw AttributeError("'" + json_type_name(name) + "' object has no attribute 'lower'");
  const std::string& text = name.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return unicode_lower(text);
}

bool contains_text(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A text-or-null argument as an optional text; TypeError otherwise.
std::optional<std::string> text_or_none(const Json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  throw TypeError(std::string(name) + " must be a text or None, not " + json_type_name(value));
}

Json create_time_json(const ProcessSchema& process) {
  return process.create_time ? Json(*process.create_time) : Json();
}

std::string name_as_recorded(const Json& name) { return name.is_string() ? name.get<std::string>() : py_str(name); }

FileInfoFacts default_file_info_facts() {
  FileInfoFacts facts;
  facts.version_facts = [](const std::optional<std::string>& full_name, const Json& process_id,
                           const std::optional<std::string>& create_time) {
    return _get_file_version_info_dict_from_process(full_name, process_id, create_time);
  };
  facts.is_absolute = [](const std::string& path) { return std::filesystem::path(path).is_absolute(); };
  // The overload with an error code turns a failing lookup, such as a missing path or a directory
  // that may not be read, into false. The other overload would throw for some of these.
  facts.is_regular_file = [](const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
  };
  return facts;
}

std::mutex& file_info_facts_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Both the reader and the setter hold the mutex above while they touch this value. Any new access
// has to do the same.
std::optional<FileInfoFacts>& file_info_facts_override() {
  static std::optional<FileInfoFacts> facts;
  return facts;
}
// Returns a copy, so the facts are called after the lock is released and a replacement made
// meanwhile does not affect a check already under way.
FileInfoFacts current_file_info_facts() {
  std::lock_guard<std::mutex> lock(file_info_facts_mutex());
  if (file_info_facts_override()) return *file_info_facts_override();
  return default_file_info_facts();
}

// The Windows rule of splitting off an extension (both separators).
std::string root_of(const std::string& entry) {
  const std::size_t separator = entry.find_last_of("/\\");
  const std::size_t component = separator == std::string::npos ? 0 : separator + 1;
  // The extension is cut only when the last dot lies in the last path component and something
  // other than dots stands before it. So "tool.v2.exe" becomes "tool.v2", while "dir.d/tool" and
  // "..exe" stay as they are.
  const std::size_t dot = entry.rfind('.');
  if (dot == std::string::npos || dot < component) return entry;
  for (std::size_t i = component; i < dot; ++i)
    if (entry[i] != '.') return entry.substr(0, dot);
  return entry;  // only dots before it: a name such as ".profile"
}

// The length prefix keeps different lists apart: ["a", "b"] gives "1:a1:b" and ["ab"] gives
// "2:ab". Plain concatenation would give both the same key, and with it the same memoized result.
std::string memo_key(const std::vector<std::string>& list) {
  std::string key;
  for (const auto& entry : list) {
    key += std::to_string(entry.size());
    key += ':';
    key += entry;
  }
  return key;
}

}  // namespace branch_detail
}  // namespace

// With the anchored option a match has to begin at the start of the text, even though the pattern
// is used through search(). A command argument that merely contains the wanted text further on
// does not match.
const RegexPattern OBELON_AGENT_UPDATE_RE{std::string(OBELON_AGENT_UPDATE_PATTERN), PCRE2_ANCHORED};

// Every entry needs a prefix length and zero host bits, because one bad entry makes
// trusted_networks throw and so fails each address check that gets that far. The order decides
// only which network is reported when several contain an address: the first one wins.
const std::vector<std::string> REMOTE_ADDRESS_WHITELIST{
    "13.64.0.0/11", "13.96.0.0/13", "13.104.0.0/14", "20.36.0.0/14", "20.40.0.0/13", "20.128.0.0/16",
    "20.140.0.0/15", "20.144.0.0/14", "20.160.0.0/12", "20.176.0.0/14", "20.180.0.0/14", "20.184.0.0/13",
    "23.96.0.0/13", "40.64.0.0/10", "42.159.0.0/16", "51.4.0.0/15", "51.8.0.0/16", "51.10.0.0/15",
    "51.12.0.0/15", "51.18.0.0/16", "51.51.0.0/16", "51.53.0.0/16", "51.103.0.0/16", "51.104.0.0/15",
    "51.107.0.0/16", "51.116.0.0/16", "51.120.0.0/16", "51.124.0.0/16", "51.132.0.0/16", "51.136.0.0/15",
    "51.138.0.0/16", "51.140.0.0/14", "51.144.0.0/15", "52.96.0.0/12", "52.112.0.0/14", "52.120.0.0/14",
    "52.125.0.0/16", "52.126.0.0/15", "52.130.0.0/15", "52.132.0.0/14", "52.136.0.0/13", "52.145.0.0/16",
    "52.146.0.0/15", "52.148.0.0/14", "52.152.0.0/13", "52.160.0.0/11", "52.224.0.0/11", "64.4.0.0/18",
    "65.52.0.0/14", "66.119.144.0/20", "70.37.0.0/17", "70.37.128.0/18", "91.190.216.0/21", "94.245.64.0/18",
    "103.9.8.0/22", "103.25.156.0/24", "103.25.157.0/24", "103.25.158.0/23", "103.36.96.0/22",
    "103.255.140.0/22", "104.40.0.0/13", "104.146.0.0/15", "104.208.0.0/13", "111.221.16.0/20",
    "111.221.64.0/18", "129.75.0.0/16", "131.253.1.0/24", "131.253.3.0/24", "131.253.5.0/24",
    "131.253.6.0/24", "131.253.8.0/24", "131.253.12.0/22", "131.253.16.0/23", "131.253.18.0/24",
    "131.253.21.0/24", "131.253.22.0/23", "131.253.24.0/21", "131.253.32.0/20", "131.253.61.0/24",
    "131.253.62.0/23", "131.253.64.0/18", "131.253.128.0/17", "132.245.0.0/16", "134.170.0.0/16",
    "134.177.0.0/16", "137.116.0.0/15", "137.135.0.0/16", "138.91.0.0/16", "138.196.0.0/16", "139.217.0.0/16",
    "139.219.0.0/16", "141.251.0.0/16", "146.147.0.0/16", "147.243.0.0/16", "150.171.0.0/16",
    "150.242.48.0/22", "157.54.0.0/15", "157.56.0.0/14", "157.60.0.0/16", "167.220.0.0/16", "168.61.0.0/16",
    "168.62.0.0/15", "191.232.0.0/13", "192.32.0.0/16", "192.48.225.0/24", "192.84.159.0/24",
    "192.84.160.0/23", "192.100.102.0/24", "192.100.103.0/24", "192.197.157.0/24", "193.149.64.0/19",
    "193.221.113.0/24", "194.69.96.0/19", "194.110.197.0/24", "198.49.8.0/24", "198.105.232.0/22",
    "198.200.130.0/24", "198.206.164.0/24", "199.60.28.0/24", "199.74.210.0/24", "199.103.90.0/23",
    "199.103.122.0/24", "199.242.32.0/20", "199.242.48.0/21", "202.89.224.0/20", "204.13.120.0/21",
    "204.14.180.0/22", "204.79.135.0/24", "204.79.179.0/24", "204.79.181.0/24", "204.79.188.0/24",
    "204.79.195.0/24", "204.79.196.0/23", "204.79.252.0/24", "204.152.18.0/23", "204.152.140.0/23",
    "204.231.192.0/24", "204.231.194.0/23", "204.231.197.0/24", "204.231.198.0/23", "204.231.200.0/21",
    "204.231.208.0/20", "204.231.236.0/24", "205.174.224.0/20", "206.138.168.0/21", "206.191.224.0/19",
    "207.46.0.0/16", "207.68.128.0/18", "208.68.136.0/21", "208.76.44.0/22", "208.84.0.0/21",
    "209.240.192.0/19", "213.199.128.0/18", "216.32.180.0/22", "216.220.208.0/20", "104.100.93.0/24",
    "2001:67c:1020::/48", "2001:df0:7::/48", "2001:df0:d7::/48", "2001:df0:d8::/48", "2001:df0:d9::/48",
    "2001:4898::/32", "2001:489a:2000::/35", "2404:f801::/32", "2603:1000::/24", "2620:0:30::/45",
    "2620:10c:5000::/44", "2620:1ec::/36", "2801:80:1d0::/48", "2a01:110::/32", "2a01:111::/32",
    "2a01:4180::/32"};

std::optional<std::string> _match_remote_address_whitelist(std::string_view remote_address) {
  // Parsed once per call, before the walk. A zone ("fe80::1%en0") names a
  // link, not a network: it is dropped.
  std::string text(remote_address);
  // inet_pton reads a C string and would stop at an embedded null character, so text after it
  // would go unseen. Such input is refused before c_str() is used.
  if (text.find('\0') != std::string::npos) branch_detail::invalid_address(remote_address);
  std::array<std::uint8_t, 16> address{};
  int family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), address.data()) != 1) {
    const std::size_t zone = text.find('%');
    if (zone != std::string::npos) {
      if (zone + 1 == text.size() || text.find(':') == std::string::npos) branch_detail::invalid_address(remote_address);
      text.resize(zone);
    }
    if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) branch_detail::invalid_address(remote_address);
    family = AF_INET6;
  }
  const branch_detail::Words words = branch_detail::words_of(address, family);
  for (const branch_detail::Network& net : branch_detail::trusted_networks()) {
    // Without the family check the words could collide. The IPv6 address ::d40:0 has a high word
    // of 0 and a low word of 0x0D400000, the same as the IPv4 network 13.64.0.0.
    if (net.family != family) continue;
    if ((words.high & net.mask_words.high) == net.address_words.high &&
        (words.low & net.mask_words.low) == net.address_words.low) {
      return *net.text;
    }
  }
  return std::nullopt;
}

// A whitelist that is no array contains nothing, and entries that are no text are skipped instead
// of raising. The comparison is exact, including case.
bool whitelist_contains(const Json& whitelist, std::string_view text) {
  if (!whitelist.is_array()) return false;
  return std::any_of(whitelist.begin(), whitelist.end(), [text](const Json& entry) {
    return entry.is_string() && entry.get_ref<const std::string&>() == text;
  });
}

// Passing no value restores the default facts, since the override is consulted only while it is
// set.
void set_file_info_facts_for_testing(std::optional<FileInfoFacts> facts) {
  std::lock_guard<std::mutex> lock(branch_detail::file_info_facts_mutex());
  branch_detail::file_info_facts_override() = std::move(facts);
}

// Result i belongs to blacklist entry i: order and duplicates are kept, and case is not changed.
// The memo is keyed by the contents of the list, so an edited blacklist gets a key of its own.
std::vector<std::string> map_blacklist_to_internal_name_blacklist(const std::vector<std::string>& blacklist) {
  if (blacklist.empty()) return blacklist;
  static LruCache<std::string, std::vector<std::string>> memo(128);
  return memo.get_or_make(branch_detail::memo_key(blacklist), [&blacklist](const std::string&) {
    std::vector<std::string> roots;
    roots.reserve(blacklist.size());
    for (const auto& entry : blacklist) roots.push_back(branch_detail::root_of(entry));
    return roots;
  });
}

// Decides from a file's version facts whether it is a listed executable; Retain means that it is.
// The guards run from cheap to costly, ending with the version lookup, and each Discard names the
// guard that stopped it. Outside Windows the answer is Discard for any arguments of valid type, so
// the callers' name checks then decide alone.
BlacklistedExecutableFromFileInfoFilterResult filter_for_blacklisted_executable_from_fileinfo(
    const Json& target_fullname, const Json& process_id, const Json& process_create_time,
    const std::vector<std::string>& executable_blacklist, const std::vector<std::string>& internal_name_blacklist) {
  using Verdict = BlacklistedExecutableFromFileInfoFilterResult;
  // Both conversions stand before the platform check, so a path or creation time that is neither
  // text nor null raises TypeError on every platform.
  const std::optional<std::string> full_name = branch_detail::text_or_none(target_fullname, "target_fullname");
  const std::optional<std::string> create_time =
      branch_detail::text_or_none(process_create_time, "process_create_time");
  if (!platform_system_is_win()) return Verdict::Discard("Platform Not Supported");
  if (!full_name || full_name->empty()) return Verdict::Discard("ExecutableFullName is Empty");
  if (*full_name == "unknown") return Verdict::Discard("ExecutableFullName:\"unknown\" is Permission Denied Value");
  // One copy serves all three questions, so the path tests and the version lookup come from the
  // same set of facts even if the override changes in between.
  const FileInfoFacts facts = branch_detail::current_file_info_facts();
  if (!facts.is_absolute(*full_name))
    return Verdict::Discard("ExecutableFullName:\"" + *full_name + "\" is not Absolute Path");
  if (!facts.is_regular_file(*full_name))
    return Verdict::Discard("ExecutableFullName:\"" + *full_name + "\" Path does not Exist");
  const std::optional<Json> file_info = facts.version_facts(full_name, process_id, create_time);
  if (!file_info) return Verdict::Discard("ExecutableFullName:\"" + *full_name + "\" File Info was not Found");

  // Missing and null values count as absent, and facts that are no object yield nothing. A value
  // of another type raises AttributeError instead of being treated as not blacklisted.
  const auto member = [&file_info](const char* key) -> std::optional<std::string> {
    if (!file_info->is_object()) return std::nullopt;
    const auto it = file_info->find(key);
    if (it == file_info->end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw AttributeError("'" + json_type_name(*it) + "' object has no attribute 'lower'");
    return it->get<std::string>();
  };
  const std::optional<std::string> internal_name = member("internal_name");
  if (internal_name) {
    const std::string lowered = unicode_lower(*internal_name);
    const std::string reason = "ExecutableInternalName:\"" + *internal_name + "\" is Blacklisted";
    // executable_blacklist is compared as it stands, so its entries must already be lower-cased,
    // which begin() does through lowered_list. The internal name list is lower-cased entry by
    // entry further down and may use any case.
    if (branch_detail::contains_text(executable_blacklist, lowered)) {
      return Verdict::Retain(
          reason, std::vector<std::string>{
                      "Ormstead Works Executable Blacklist From Internal Name with File Extension From File Info"});
    }
    // Internal names often lack the extension. With "tool.exe" listed and the internal name
    // "TOOL", the first test fails on "tool", while this one finds it among the roots and retains.
    // The separate attribution texts record which comparison succeeded.
    if (branch_detail::contains_text(map_blacklist_to_internal_name_blacklist(executable_blacklist), lowered)) {
      return Verdict::Retain(
          reason, std::vector<std::string>{
                      "Ormstead Works Executable Blacklist From Internal Name without File Extension From File Info"});
    }
    for (const auto& entry : internal_name_blacklist) {
      if (unicode_lower(entry) == lowered) {
        return Verdict::Retain(
            reason, std::vector<std::string>{"Ormstead Works Executable Blacklist From Internal Name From File Info"});
      }
    }
  }
  const std::optional<std::string> original_name = member("original_filename");
  if (original_name && branch_detail::contains_text(executable_blacklist, unicode_lower(*original_name))) {
    return Verdict::Retain(
        "ExecutableOriginalFilename:\"" + *original_name + "\" is Blacklisted",
        std::vector<std::string>{"Ormstead Works Executable Blacklist From Original Filename From File Info"});
  }
  return Verdict::Discard("ExecutableFullName:\"" + *full_name + "\" is not Blacklisted");
}

// Retains a process whose name, or failing that its file information, is listed and whose command
// is not whitelisted. Discard covers a null process, an empty name, an unlisted executable and a
// whitelisted command. The connection itself is not examined here; judging only processes that
// have one is up to the caller.
BlacklistedExecutableWithOutboundConnectionFilterResult filter_for_blacklisted_executable_with_outbound_connection(
    const std::vector<std::string>& child_executable_blacklist, const Json& process_command_whitelist,
    const ProcessSchema* process) {
  using Verdict = BlacklistedExecutableWithOutboundConnectionFilterResult;
  if (process == nullptr) return Verdict::Discard("Process is Empty");
  const std::optional<std::string> lowered = branch_detail::lowered_name(process->name);
  if (!lowered) return Verdict::Discard("ProcessName is Empty");
  const std::string name = branch_detail::name_as_recorded(process->name);
  std::vector<std::string> attributions;
  if (!branch_detail::contains_text(child_executable_blacklist, *lowered)) {
    const std::vector<std::string> internal_names =
        platform_system_is_win() ? OUTBOUND_CONNECTION_BLACKLISTED_EXECUTABLE_FROM_FILEINFO_INTERNAL_NAME_LIST
                                 : std::vector<std::string>{};
    const BlacklistedExecutableFromFileInfoFilterResult by_file_info = filter_for_blacklisted_executable_from_fileinfo(
        process->full_name, process->process_id, branch_detail::create_time_json(*process), child_executable_blacklist,
        internal_names);
    // Reached only when the recorded name is not listed, so the file information can add a match
    // but never cancel one by name. Its attributions are put first and the general one is appended
    // at the end.
    if (!by_file_info.selected) return Verdict::Discard("ProcessName:\"" + name + "\" is not Blacklisted");
    if (by_file_info.attributions)
      attributions.insert(attributions.end(), by_file_info.attributions->begin(), by_file_info.attributions->end());
  }

  // The command whitelist. A command line the table would not give
  // ("unknown") cannot show a whitelisted command: it counts as none.
  const Json& command_line = process->command_line;
  const bool unreadable = command_line.is_string() && command_line.get_ref<const std::string&>() == "unknown";
  // The empty text has a test of its own because empty() on a JSON value reports on containers and
  // null, not on the length of a text. Without a command the whitelist is skipped altogether, so a
  // listed executable is then retained.
  const bool has_command = !unreadable && !command_line.is_null() && !command_line.empty() &&
                           !(command_line.is_string() && command_line.get_ref<const std::string&>().empty());
  if (has_command) {
    std::string command;
    if (command_line.is_string()) {
      // A text is a sequence of one-letter arguments.
      const std::string& text = command_line.get_ref<const std::string&>();
      std::size_t pos = 0;
      while (pos < text.size()) {
        // The letters are cut at UTF-8 boundaries and joined by spaces, so the text "ls" is
        // compared as "l s". An array ["ls", "-a"] gives "ls -a".
        const std::size_t from = pos;
        (void)utf8_next(text, pos);
        if (from != 0) command += ' ';
        command.append(text, from, pos - from);
      }
    } else if (command_line.is_array()) {
      bool first = true;
      for (const Json& argument : command_line) {
        if (!argument.is_string())
          throw TypeError("sequence item: expected str instance, " + json_type_name(argument) + " found");
        if (!first) command += ' ';
        command += argument.get_ref<const std::string&>();
        first = false;
      }
    } else {
      throw TypeError("can only join an iterable");
    }
    // A whitelist that is no list, and entries that are no text, spare nothing.
    const Json& whitelist = process_command_whitelist.is_array() ? process_command_whitelist : kNoEntries;
    for (const Json& entry : whitelist) {
      if (!entry.is_string()) continue;
      const std::string& text = entry.get_ref<const std::string&>();
      // Only a trailing ".*" acts as a wildcard; everything else is literal and case-sensitive,
      // not a regular expression. "svc -run.*" spares "svc -run --fast", and the entry ".*" alone
      // has an empty prefix and spares every command.
      const bool prefix = text.size() >= 2 && text.compare(text.size() - 2, 2, ".*") == 0;
      const bool matches = prefix ? command.compare(0, text.size() - 2, text, 0, text.size() - 2) == 0 &&
                                        command.size() >= text.size() - 2
                                  : command == text;
      if (matches) return Verdict::Discard("ProcessCommand:\"" + command + "\" is Whitelisted");
    }
  }
  attributions.emplace_back("Ormstead Works Executable with Outbound Connections Blacklist");
  const std::string shown_command =
      command_line.is_string() ? command_line.get<std::string>() : py_repr(command_line);
  return Verdict::Retain("ProcessName:\"" + name + "\" is Blacklisted and ProcessCommand:\"" + shown_command +
                             "\" is not Whitelisted",
                         std::move(attributions));
}

// Judges a connection by the parent of the process that made it. The exemptions are tried in
// order: a whitelisted network, an unlisted parent, the agent update command, then a whitelisted
// child name. The first that applies gives the Discard, and what remains is retained.
BlacklistedParentOfChildWithOutboundConnectionFilterResult filter_for_blacklisted_parent_of_child_with_outbound_connection(
    const std::vector<std::string>& parent_process_executable_blacklist, const Json& child_process_executable_whitelist,
    const std::optional<std::string>& remote_address, const ProcessSchema* child_process,
    const ProcessSchema* parent_process) {
  using Verdict = BlacklistedParentOfChildWithOutboundConnectionFilterResult;
  if (!remote_address) throw ValueError("None does not appear to be an IPv4 or IPv6 address");
  // The address comes before the parent checks, so a malformed one raises ValueError even when
  // there is no parent, and a whitelisted network settles the matter without any file lookup.
  if (const std::optional<std::string> network = _match_remote_address_whitelist(*remote_address)) {
    return Verdict::Discard("RemoteAddress:\"" + *remote_address + "\" is Whitelisted by Network:\"" + *network + "\"",
                            std::vector<std::string>{branch_detail::kNetworkWhitelist});
  }
  if (parent_process == nullptr) return Verdict::Discard("ParentProcess is Empty");
  const std::optional<std::string> parent_name = branch_detail::lowered_name(parent_process->name);
  if (!parent_name) return Verdict::Discard("ParentProcessName is Empty");
  if (!branch_detail::contains_text(parent_process_executable_blacklist, *parent_name)) {
    const std::vector<std::string> internal_names =
        platform_system_is_win() ? OUTBOUND_CONNECTION_BLACKLISTED_PARENT_EXECUTABLE_FROM_FILEINFO_INTERNAL_NAME_LIST
                                 : std::vector<std::string>{};
    const BlacklistedExecutableFromFileInfoFilterResult by_file_info = filter_for_blacklisted_executable_from_fileinfo(
        parent_process->full_name, parent_process->process_id, branch_detail::create_time_json(*parent_process),
        parent_process_executable_blacklist, internal_names);
    if (!by_file_info.selected) {
      // The verdict's reason is embedded in the new one, so the log shows which guard of the file
      // information check led to the Discard.
      return Verdict::Discard("FileInfoFilterResult(" + verdict_render(by_file_info.reason) +
                              ") established ParentProcessName(" + *parent_name + ") is not Blacklisted");
    }
  }
  if (*parent_name == "cmd.exe") {
    const Json& command_line = parent_process->command_line;
    // Only a command line given as an array is searched, one element at a time, and the anchor
    // applies to each element separately. One that is a plain text or null skips this exemption.
    if (command_line.is_array()) {
      for (const Json& element : command_line) {
        if (!element.is_string()) throw TypeError("expected string or bytes-like object");
        if (OBELON_AGENT_UPDATE_RE.search(element.get_ref<const std::string&>())) {
          return Verdict::Discard("ParentProcess is AgentUpdate",
                                  std::vector<std::string>{"Ormstead Works Obelon Agent Update Whitelist"});
        }
      }
    }
  }
  // A missing child or a child without a name does not lead to a Discard; it only means that the
  // child whitelist cannot apply, and the connection is retained.
  if (child_process != nullptr) {
    const std::optional<std::string> child_name = branch_detail::lowered_name(child_process->name);
    if (child_name && whitelist_contains(child_process_executable_whitelist, *child_name)) {
      return Verdict::Discard("ChildProcessName is Whitelisted",
                              std::vector<std::string>{"Ormstead Works Child Process Whitelist"});
    }
  }
  return Verdict::Retain(
      "ParentProcessName(" + *parent_name + ") is Blacklisted and ChildProcessName is not Whitelisted",
      std::vector<std::string>{"Ormstead Works Executable with Outbound Connections and Specific Parent Blacklist"});
}

// Tries three sources in order: the recorded name, the last component of the executable path, then
// the version facts. The first match retains, so the file lookup runs only when both names are
// unlisted.
BlacklistedExecutableFilterResult filter_for_blacklisted_executable(const std::vector<std::string>& executable_blacklist,
                                                                    const ProcessSchema* process) {
  using Verdict = BlacklistedExecutableFilterResult;
  if (process == nullptr) return Verdict::Discard("Process is Empty");
  const std::optional<std::string> lowered = branch_detail::lowered_name(process->name);
  if (lowered && branch_detail::contains_text(executable_blacklist, *lowered)) {
    return Verdict::Retain("ProcessName:\"" + branch_detail::name_as_recorded(process->name) + "\" is Blacklisted",
                           std::vector<std::string>{"Ormstead Works Executable Blacklist"});
  }
  // The kernel's name of the file executed: a chosen argv[0] or command
  // name does not hide a listed file.
  if (process->full_name.is_string()) {
    const std::string& full_name = process->full_name.get_ref<const std::string&>();
    const std::size_t slash = full_name.rfind('/');
    // "/usr/bin/Tool" is judged as "tool", while a path that ends in a slash or has none offers no
    // base name. Only the forward slash separates here, unlike in root_of.
    if (slash != std::string::npos && slash + 1 < full_name.size()) {
      const std::string base = full_name.substr(slash + 1);
      if (branch_detail::contains_text(executable_blacklist, unicode_lower(base))) {
        return Verdict::Retain("ExecutableName:\"" + base + "\" is Blacklisted",
                               std::vector<std::string>{"Ormstead Works Executable Blacklist"});
      }
    }
  }
  // The missing name is reported only now, after the path check, so a process without a name is
  // still caught by its executable path.
  if (!lowered) return Verdict::Discard("ProcessName is Empty");
  const std::string name = branch_detail::name_as_recorded(process->name);
  const std::vector<std::string> internal_names =
      platform_system_is_win() ? BLACKLISTED_EXECUTABLE_FROM_FILEINFO_INTERNAL_NAME_LIST : std::vector<std::string>{};
  BlacklistedExecutableFromFileInfoFilterResult by_file_info = filter_for_blacklisted_executable_from_fileinfo(
      process->full_name, process->process_id, branch_detail::create_time_json(*process), executable_blacklist,
      internal_names);
  if (by_file_info.selected)
    return Verdict::Retain("ProcessName:\"" + name + "\" is Blacklisted", std::move(by_file_info.attributions));
  return Verdict::Discard("ProcessName:\"" + name + "\" is not Blacklisted");
}

// ============================================================ consumer, producer

bool FilterSelections::next() {
  // Each step runs at most once, and only when asked for: a caller content with one selection can
  // stop at the first true, and the later filters never run. The index moves on before the step is
  // called, so after a throwing step the next call continues with the one behind it. Once
  // exhausted, the result stays false.
  while (next_step_ < steps_.size()) {
    if (steps_[next_step_++]()) return true;
  }
  return false;
}

std::shared_ptr<ProcessTable> ProcessBranchAggregateConsumerInstrument::table() const {
  return table_ ? table_ : default_process_table();
}

void ProcessBranchAggregateConsumerInstrument::post_register_hook(InstrumentAbstract& instrument) {
  // Other kinds of instruments can be registered too; the cast yields null for them and the hook
  // leaves them alone. shared_from_this requires that this consumer is itself owned by a
  // shared_ptr by the time of registration.
  auto* producer = dynamic_cast<ProcessBranchAggregateProducerInstrumentAbstract*>(&instrument);
  if (producer == nullptr) return;
  producer->process_branch_aggregate_consumer =
      std::static_pointer_cast<ProcessBranchAggregateConsumerInstrument>(shared_from_this());
}

// Ready means that the tipper and all four slots are set. The slots are loaded one after another,
// so the answer is not one common snapshot of them.
bool ProcessBranchAggregateConsumerInstrument::ready_to_consume_process_branch_aggregate() const {
  return tipper_instrument != nullptr && remote_address_filter_.load() != nullptr &&
         executable_with_outbound_connection_filter_.load() != nullptr && parent_of_child_filter_.load() != nullptr &&
         executable_filter_.load() != nullptr;
}

namespace {
namespace branch_detail {

// A settings value as a new list of its texts, each lower-cased.
std::vector<std::string> lowered_list(const Json& value) {
  // A setting that is missing or of the wrong type raises here, which ends begin() at that point
  // rather than letting a filter run with an empty list.
  if (!value.is_array()) throw TypeError("'" + json_type_name(value) + "' object is not iterable");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& entry : value) {
    if (!entry.is_string()) throw AttributeError("'" + json_type_name(entry) + "' object has no attribute 'lower'");
    out.push_back(unicode_lower(entry.get_ref<const std::string&>()));
  }
  return out;
}

std::string list_text(const std::vector<std::string>& list) {
  Json array = Json::array();
  for (const auto& entry : list) array.push_back(entry);
  return py_repr(array);
}

}  // namespace branch_detail
}  // namespace

// Binds the four filters, each as soon as its settings are read. If a later setting raises, the
// earlier slots keep their new filters and the later ones their former content; on a first call
// these are empty, so the consumer does not become ready. Without a tipper nothing is changed.
void ProcessBranchAggregateConsumerInstrument::begin() {
  if (tipper_instrument == nullptr) {
    _logger_debug("Begin for %s is Complete with Result(Failure) and Reason(Tipper Instrument is None).",
                  identification());
    return;
  }
  if (settings == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
  // The settings are addressed by position, so the order of DependencyList is part of the
  // contract: remote address whitelist, child blacklist, command whitelist, parent blacklist,
  // child whitelist, executable blacklist. Reordering that list would feed the wrong setting into
  // a filter without any error of its own.
  const std::vector<std::string> keys = DependencyList();

  const Json remote_address_whitelist = settings->get(keys[0]);
  // The closure owns this pointer, which keeps the tipper alive as long as the filter exists.
  // Replacing tipper_instrument later takes effect only after another begin().
  std::shared_ptr<TipSetProviderInstrument> tipper = tipper_instrument;
  remote_address_filter_.store(std::make_shared<const RemoteAddressFilter>(
      [remote_address_whitelist, tipper](const std::optional<std::string>& remote_address) {
        return filter_for_blacklisted_remote_address_from_outbound_connection(remote_address_whitelist, tipper.get(),
                                                                               remote_address);
      }));

  const std::vector<std::string> child_executable_blacklist = branch_detail::lowered_list(settings->get(keys[1]));
  _logger_verbose("Begin for %s Progressing with BlacklistedExecutableWithOutboundConnectionList(%s).",
                  identification(), branch_detail::list_text(child_executable_blacklist));
  const Json process_command_whitelist = settings->get(keys[2]);
  // The lists are captured by value and the filter is stored as a finished constant object. A
  // changed setting therefore shows only after the next begin(), and a call already running keeps
  // the filter that it loaded.
  executable_with_outbound_connection_filter_.store(std::make_shared<const ExecutableWithOutboundConnectionFilter>(
      [child_executable_blacklist, process_command_whitelist](const ProcessSchema* process) {
        return filter_for_blacklisted_executable_with_outbound_connection(child_executable_blacklist,
                                                                          process_command_whitelist, process);
      }));

  const std::vector<std::string> parent_process_executable_blacklist =
      branch_detail::lowered_list(settings->get(keys[3]));
  _logger_verbose("Begin for %s Progressing with BlacklistedParentOfChildWithOutboundConnectionList(%s).",
                  identification(), branch_detail::list_text(parent_process_executable_blacklist));
  const Json child_process_executable_whitelist = settings->get(keys[4]);
  parent_of_child_filter_.store(std::make_shared<const ParentOfChildFilter>(
      [parent_process_executable_blacklist, child_process_executable_whitelist](
          const std::optional<std::string>& remote_address, const ProcessSchema* child_process,
          const ProcessSchema* parent_process) {
        return filter_for_blacklisted_parent_of_child_with_outbound_connection(
            parent_process_executable_blacklist, child_process_executable_whitelist, remote_address, child_process,
            parent_process);
      }));

  const std::vector<std::string> executable_blacklist = branch_detail::lowered_list(settings->get(keys[5]));
  executable_filter_.store(std::make_shared<const ExecutableFilter>([executable_blacklist](const ProcessSchema* process) {
    return filter_for_blacklisted_executable(executable_blacklist, process);
  }));
}

// Replaces all four slots, and a null argument unbinds its slot: the readiness check then turns
// false and a call through that slot raises TypeError.
void ProcessBranchAggregateConsumerInstrument::bind_filters_for_testing(
    std::shared_ptr<const RemoteAddressFilter> remote_address,
    std::shared_ptr<const ExecutableWithOutboundConnectionFilter> executable_with_outbound,
    std::shared_ptr<const ParentOfChildFilter> parent_of_child, std::shared_ptr<const ExecutableFilter> executable) {
  remote_address_filter_.store(std::move(remote_address));
  executable_with_outbound_connection_filter_.store(std::move(executable_with_outbound));
  parent_of_child_filter_.store(std::move(parent_of_child));
  executable_filter_.store(std::move(executable));
}

namespace {
namespace branch_detail {

// The bound filter of a slot; calling an unbound one fails as calling none.
template <class F>
std::shared_ptr<const F> bound(std::shared_ptr<const F> filter) {
  // The filter is passed through as a shared pointer and not as a reference. The callers
  // dereference the returned temporary within one expression, so it keeps the filter alive until
  // the call ends, even if the slot is replaced meanwhile.
  if (!filter) throw TypeError("'NoneType' object is not callable");
  return filter;
}

// No remote part, a null address and an empty text all count as no remote address. A value of
// another type is rendered as text, so the address filters get to judge it.
std::optional<std::string> remote_text_of(const ConnectionSchema& connection) {
  if (!connection.remote) return std::nullopt;
  const Json& address = connection.remote->address;
  if (address.is_null()) return std::nullopt;
  std::string text = address.is_string() ? address.get<std::string>() : py_str(address);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace branch_detail
}  // namespace

// Changes the record in place. The address verdict is noted on the single connection, while the
// verdicts on parent, command and name are noted on the process. Merging keeps an attribution from
// being added again when several connections of one process lead to the same parent verdict.
ProcessSchema& ProcessBranchAggregateConsumerInstrument::_apply_attributions(
    ProcessSchema& process_schema, const ProcessSchema* parent_process_schema) {
  if (process_schema.connections) {
    for (ConnectionSchema& connection : *process_schema.connections) {
      const std::optional<std::string> remote_address = branch_detail::remote_text_of(connection);
      // The parent filter raises ValueError for a missing address, so connections without a peer,
      // such as listening sockets, have to be left out before either address filter is called.
      if (!remote_address) continue;
      const auto by_address = (*branch_detail::bound(remote_address_filter_.load()))(remote_address);
      if (by_address.selected && by_address.attributions) _update_attribution_set(connection, *by_address.attributions);
      const auto by_parent =
          (*branch_detail::bound(parent_of_child_filter_.load()))(remote_address, &process_schema, parent_process_schema);
      if (by_parent.selected && by_parent.attributions) _update_attribution_set(process_schema, *by_parent.attributions);
    }
  }
  // The last two filters depend on the process alone, so they run once each and outside the loop,
  // also for a process without recorded connections.
  const auto by_executable = (*branch_detail::bound(executable_with_outbound_connection_filter_.load()))(&process_schema);
  if (by_executable.selected && by_executable.attributions)
    _update_attribution_set(process_schema, *by_executable.attributions);
  const auto by_name = (*branch_detail::bound(executable_filter_.load()))(&process_schema);
  if (by_name.selected && by_name.attributions) _update_attribution_set(process_schema, *by_name.attributions);
  return process_schema;
}

// Only prepares the steps; no filter runs before next() is called. The records are captured as
// shared pointers and stay alive with the result, but this is captured as a plain pointer, so the
// instrument must outlive the returned object. Each step loads its slot when it runs and so sees
// the filter bound at that moment.
FilterSelections ProcessBranchAggregateConsumerInstrument::yield_filter_selected_for_outbound_connection(
    std::optional<std::string> remote_address, ProcessSchemaPtr process_schema, ProcessSchemaPtr parent_process_schema) {
  // Static and constexpr, so the lambdas can name it without a capture and it still exists when
  // they run after this function has returned.
  static constexpr std::string_view kLine =
      "YieldFilterSelectedForOutboundAddresses for %s is Progressing with FilterResult(%s).";
  std::vector<FilterSelections::Step> steps;
  steps.emplace_back([this, remote_address] {
    const auto verdict = (*branch_detail::bound(remote_address_filter_.load()))(remote_address);
    if (verdict.selected) _logger_verbose(kLine, identification(), verdict.py_repr());
    return verdict.selected;
  });
  steps.emplace_back([this, process_schema] {
    const auto verdict = (*branch_detail::bound(executable_with_outbound_connection_filter_.load()))(process_schema.get());
    if (verdict.selected) _logger_verbose(kLine, identification(), verdict.py_repr());
    return verdict.selected;
  });
  steps.emplace_back([this, remote_address, process_schema, parent_process_schema] {
    const auto verdict = (*branch_detail::bound(parent_of_child_filter_.load()))(remote_address, process_schema.get(),
                                                                                 parent_process_schema.get());
    if (verdict.selected) _logger_verbose(kLine, identification(), verdict.py_repr());
    return verdict.selected;
  });
  return FilterSelections(std::move(steps));
}

FilterSelections ProcessBranchAggregateConsumerInstrument::yield_filter_selected_for_blacklisted_process(
    ProcessSchemaPtr process_schema) {
  std::vector<FilterSelections::Step> steps;
  steps.emplace_back([this, process_schema] {
    const auto verdict = (*branch_detail::bound(executable_filter_.load()))(process_schema.get());
    if (verdict.selected) {
      _logger_verbose("YieldFilterSelectedForBlacklistedExecutables for %s is Progressing with FilterResult(%s).",
                      identification(), verdict.py_repr());
    }
    return verdict.selected;
  });
  // A single step is still wrapped in the same type, so callers pull from both selection methods
  // alike through next().
  return FilterSelections(std::move(steps));
}

// Adds the relatives of the process to the transitory aggregate, then carries its records over
// into the dominant one. The two passes are needed because the filters want each record's parent,
// which can be looked up only once everything is gathered.
ProcessBranchAggregatePtr ProcessBranchAggregateConsumerInstrument::_aggregate_into_aggregate(
    ProcessBranchAggregate& transitory_aggregate, const Process& process, ProcessBranchAggregatePtr dominant_aggregate) {
  // A null or empty aggregate is replaced by a new one, so an empty aggregate passed in is not the
  // one that gets filled. Callers must go on with the returned pointer.
  if (!dominant_aggregate || dominant_aggregate->size() == 0) dominant_aggregate = std::make_shared<ProcessBranchAggregate>();
  // Both lists are taken before any relative is read. Each confirms the
  // process itself, so a source that has ended (its pid perhaps another
  // process's by now) raises NoSuchProcess here, while nothing has been
  // gathered yet.
  const std::vector<Process> ancestors = process.parents();
  const std::vector<Process> descendants = process.children(true);
  // Ancestors go in before descendants, and records the caller has already added stay first. This
  // order carries over to the dominant aggregate.
  for (const std::vector<Process>* relatives : {&ancestors, &descendants}) {
    for (const Process& relative : *relatives) {
      try {
        transitory_aggregate.add_psutil_process(relative, *this);
      } catch (const NoSuchProcess&) {
        // A relative that ended after the listing (a short-lived child, a
        // zombie) leaves the branch; the rest of it is still reported.
      }
    }
  }
  for (const auto& [record, parent] : transitory_aggregate.yield_child_and_parent()) {
    // A record that the dominant aggregate already holds is kept, and the transitory one for the
    // same id is neither attributed nor added. New records are shared, not copied, so the
    // attributions also show in the record that the caller passed in.
    if (dominant_aggregate->contains_process_with_id(record->process_id)) continue;
    _apply_attributions(*record, parent.get());
    dominant_aggregate->add_process_schema(record);
  }
  return dominant_aggregate;
}

ProcessBranchAggregatePtr ProcessBranchAggregateConsumerInstrument::aggregate_from_process_schema_for_outbound_addresses(
    ProcessBranchAggregatePtr process_aggregate, const Process& process, ProcessSchemaPtr process_schema,
    ProcessSchemaPtr parent_process_schema) {
  ProcessBranchAggregate transitory_aggregate;
  // The given records go in before any live reading, so the later pass over the relatives skips
  // their ids and keeps the connections and other facts recorded earlier. A null source is ignored
  // by the add.
  transitory_aggregate.add_process_schema(std::move(process_schema));
  if (parent_process_schema) transitory_aggregate.add_process_schema(std::move(parent_process_schema));
  return _aggregate_into_aggregate(transitory_aggregate, process, std::move(process_aggregate));
}

// Builds a fresh branch around one recorded process, which must carry an integer id: a null record
// raises AttributeError and an id of another type raises TypeError before the process is opened.
ProcessBranchAggregatePtr ProcessBranchAggregateConsumerInstrument::aggregate_from_process_schema_for_blacklisted_process(
    ProcessSchemaPtr process_schema) {
  if (!process_schema) throw AttributeError("'NoneType' object has no attribute 'process_id'");
  ProcessBranchAggregate transitory_aggregate;
  transitory_aggregate.add_process_schema(process_schema);
  const Json& pid = process_schema->process_id;
  if (!pid.is_number_integer()) throw TypeError("process_id must be an integer, not " + json_type_name(pid));
  const Process process = Process::open(table(), pid.get<int>());
  // The pid may have been given to another process since the record was
  // read: only the process that started when the record says is its source.
  if (process_schema->create_time && process.create_time()) {
    // The live creation time goes through the same formatter as the recorded one, so equal times
    // give equal texts. When either side has no time the comparison is left out and the process is
    // accepted by its id alone.
    const Json live{{"create_time", *process.create_time()}};
    if (isoformat_process_create_time(live) != process_schema->create_time) throw NoSuchProcess(process.pid());
  }
  return _aggregate_into_aggregate(transitory_aggregate, process, nullptr);
}

void ProcessBranchAggregateConsumerInstrument::operator()(const SourceProcessIds& source_process_ids,
                                                          const ProcessBranchAggregate& process_aggregate) {
  // A cue is produced for each source id in turn, with no test of whether its branch holds any
  // records. Sources in the same tree each get their own branch, so a common ancestor can appear
  // in several cues.
  for (const int process_id : source_process_ids) {
    ProcessBranchCueDataSchema data{process_id, process_aggregate.get_branch_by_source_process_id(process_id)};
    _produce_cue(data);
  }
}

}  // namespace qor
